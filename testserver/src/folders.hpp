#pragma once
// Folders and chains: listing, genesis, folder information, changes and heads
// (api_folders.cpp); offering a link (api_offer.cpp); invitation links and app
// keys (api_links.cpp); and the event stream that announces new heads.
#include "layouts.hpp"
#include "server_state.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lockwren::testserver {

// An offered link, decoded and hashed.
struct Offer {
  bool body_ok = false;  // a JSON object whose byte fields decode
  Bytes signed_change;
  std::optional<Bytes> payload;
  std::optional<Bytes> ring_blob;
  std::optional<core::Change> change;
  Hash link_hash{};
  Hash payload_hash{};
  Hash ring_hash{};
  std::optional<MembershipView> membership;
  std::optional<ContentView> content;
  LinkKind kind() const { return change->link_kind(); }
};
Offer parse_offer(std::string_view body);

// Makes `user` a current member with `role`.
void set_member(Conn& c, const Id& folder, const Id& user, core::Role role);

class Folders {
 public:
  explicit Folders(ServerState& s) : s_(s) {}

  Reply list_folders(const Request& r);
  Reply create_folder(const Request& r);
  Reply folder_info(const Request& r, const Id& folder);
  Reply get_changes(const Request& r, const Id& folder);
  Reply append_change(const Request& r, const Id& folder);
  Reply get_heads(const Request& r, const Id& folder);
  Reply put_head(const Request& r, const Id& folder);
  Reply open_events(const Request& r);

  Reply list_links(const Request& r, const Id& folder);
  Reply create_link(const Request& r, const Id& folder);
  Reply update_link(const Request& r, const Id& folder, const Id& link);
  Reply revoke_pseudo(const Request& r, const Id& folder, const Id& id, const char* kind);
  Reply list_app_keys(const Request& r, const Id& folder);
  Reply create_app_key(const Request& r, const Id& folder);

 private:
  // An offer is checked in the contract's order, then applied.
  std::optional<Reply> check_offer(FolderCall& call, const Offer& o);
  std::optional<Reply> check_link_sanity(const FolderCall& call, const Offer& o);
  std::optional<Reply> check_writer_standing(FolderCall& call, const Offer& o);
  std::optional<Reply> check_membership_rules(FolderCall& call, const Offer& o);
  std::vector<Id> apply_offer(FolderCall& call, const Offer& o);

  std::vector<wire::FolderSummary> folder_list(Conn& c, const Caller& caller);
  void publish_folder(Conn& c, const Id& folder, std::uint64_t seq, const Hash& hash,
                      const std::vector<Id>& resync_users);
  // The head and links as served, after the tampering a test asked for.
  std::pair<std::uint64_t, Hash> served_head(Conn& c, const FolderRow& row);

  ServerState& s_;
};

}  // namespace lockwren::testserver
