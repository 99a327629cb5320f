#pragma once
// The server API as plain functions of a parsed request: no sockets here. The
// HTTP side (net.cpp) reads a request, asks for the fault plan, waits when the
// plan says so, calls handle() and writes the reply (or streams events).
#include "block_files.hpp"
#include "db.hpp"
#include "hub.hpp"
#include "text.hpp"

#include <lockwren/client/wire/account_replies.hpp>
#include <lockwren/client/wire/reply_envelopes.hpp>
#include <lockwren/client/wire/shared_records.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <cstdint>
#include <vector>

namespace lockwren::testserver {

using Json = nlohmann::ordered_json;
namespace wire = client::wire;

// Lifetimes of the server's tokens and windows, on the server clock.
inline constexpr std::int64_t kChallengeLifetimeMs = 10 * 60 * 1000;
inline constexpr std::int64_t kRegistrationLifetimeMs = 15 * 60 * 1000;
inline constexpr std::int64_t kEnrolmentLifetimeMs = 24 * 3600 * 1000;
inline constexpr std::int64_t kAccessLifetimeMs = 15 * 60 * 1000;
inline constexpr std::int64_t kRefreshLifetimeMs = 30LL * 24 * 3600 * 1000;
inline constexpr std::int64_t kStepUpWindowMs = 5 * 60 * 1000;
inline constexpr std::int64_t kRecoveryLifetimeMs = 30 * 60 * 1000;
inline constexpr std::int64_t kResetLifetimeMs = 30 * 60 * 1000;

struct Request {
  std::string method;
  std::string path;  // without the query
  std::string target;  // as sent, with the query
  std::map<std::string, std::string> query;
  std::string content_type;
  std::string accept;
  std::optional<std::string> bearer;
  std::string body;
  std::string remote;  // the peer's address
};

// A query parameter in plain decimal: `absent` when it is not given, nullopt
// when it is not a number.
std::optional<std::uint64_t> query_u64(const Request& r, const std::string& name,
                                       std::uint64_t absent);

struct Reply {
  enum class Mode { Normal, Drop, EventStream };
  int status = 200;
  std::string content_type;
  std::string body;
  Mode mode = Mode::Normal;
  std::shared_ptr<Subscriber> stream;  // Mode::EventStream: first events are queued
};

// One clock for token expiry, TOTP and link expiry; tests may freeze or move it.
class Clock {
 public:
  std::int64_t now_ms() const;
  void set(std::int64_t unix_ms);
  void advance(std::int64_t ms);

 private:
  static constexpr std::int64_t kNotFrozen = INT64_MIN;
  std::atomic<std::int64_t> frozen_{kNotFrozen};
  std::atomic<std::int64_t> offset_{0};
};

struct FaultRule {
  std::string method;
  std::string path;
  std::optional<Id> user_id;
  std::int64_t skip = 0;
  std::int64_t times = -1;  // -1: until cleared
  std::string action;
  Json params;
};

// What the HTTP side must do before handle(): wait, or nothing.
struct FaultPlan {
  std::optional<FaultRule> rule;
  std::int64_t delay_ms = 0;
};

struct ServedLink {
  Bytes signed_change;
  std::optional<Bytes> payload;
};
struct ServeOverride {
  std::optional<std::uint64_t> truncate_to;
  std::map<std::uint64_t, ServedLink> replace;
  std::set<std::uint64_t> drop_payload;
};

struct LogEntry {
  std::string method;
  std::string path;
  std::string target;
  std::string content_type;
  std::string accept;
  bool bearer = false;
  std::size_t body_size = 0;
  std::optional<std::int64_t> session;
  std::optional<Id> user_id;
  std::string body_blake3;
  int status = 0;
};

class Body;

struct ApiConfig {
  std::filesystem::path data_dir;
  bool test_controls = false;
  bool request_log = true;
  std::size_t db_connections = 8;
};

struct Caller {
  Id user{};
  Id writer{};
  std::int64_t session = 0;
  std::int64_t token_expires_ms = 0;
  std::int64_t step_up_ms = 0;
};

struct FolderRow {
  Id id{};
  Id owner{};
  bool is_root = false;
  std::uint32_t generation = 1;
  std::uint64_t head_seq = 0;
  Hash head_hash{};
  Bytes ring_blob;
  std::optional<Bytes> owner_grant;
  bool rotation_owed = false;
};

class Api {
 public:
  explicit Api(ApiConfig config);

  FaultPlan plan(const Request& request);
  Reply handle(const Request& request, const FaultPlan& plan);

  // Event streams: whether the stream may go on, and its periodic check.
  bool stream_valid(const Subscriber& sub);
  Hub& hub() { return hub_; }
  Clock& clock() { return clock_; }

 private:
  Reply route(const Request& r);
  Reply route_test(const Request& r);
  Reply apply_fault(const Request& r, const FaultRule& rule);

  // Accounts, login, enrolment, tokens, devices.
  Reply prelogin(const Request& r);
  Reply password(const Request& r);
  Reply second_factor(const Request& r);
  Reply device_login(const Request& r);
  Reply invitation_lookup(const Request& r);
  Reply invitation_accept(const Request& r);
  Reply totp_start(const Request& r);
  Reply totp_finish(const Request& r);
  Reply refresh(const Request& r);
  Reply logout(const Request& r);
  Reply reauth_start(const Request& r);
  Reply reauth_finish(const Request& r);
  Reply list_devices(const Request& r);
  Reply revoke_device(const Request& r, const Id& writer);

  // Folders, chains, heads.
  Reply list_folders(const Request& r);
  Reply create_folder(const Request& r);
  Reply folder_info(const Request& r, const Id& folder);
  Reply get_changes(const Request& r, const Id& folder);
  Reply append_change(const Request& r, const Id& folder);
  Reply get_heads(const Request& r, const Id& folder);
  Reply put_head(const Request& r, const Id& folder);

  // Blocks and purged versions.
  Reply head_block(const Request& r, const Id& folder, const Hash& id);
  Reply put_block(const Request& r, const Id& folder, const Hash& id);
  Reply get_block(const Request& r, const Id& folder, const Hash& id);
  Reply get_purged(const Request& r, const Id& folder);

  Reply open_events(const Request& r);

  // Recovery, password, contacts.
  Reply recovery_start(const Request& r);
  Reply recovery_second_factor(const Request& r);
  Reply recovery_complete(const Request& r);
  Reply renew_recovery_code(const Request& r);
  Reply change_password(const Request& r);
  Reply contact_lookup(const Request& r);

  // Invitation links and app keys.
  tl::expected<std::pair<FolderRow, int>, Reply> owner_access(Conn& c, const Caller& caller,
                                                               const Id& folder);
  Reply list_links(const Request& r, const Id& folder);
  Reply create_link(const Request& r, const Id& folder);
  Reply update_link(const Request& r, const Id& folder, const Id& link);
  Reply revoke_pseudo(const Request& r, const Id& folder, const Id& id, const char* kind);
  Reply list_app_keys(const Request& r, const Id& folder);
  Reply create_app_key(const Request& r, const Id& folder);

  // Rate limits: five failures in fifteen minutes per key lock it for the rest
  // of the window; a success clears it.
  bool limited(const std::string& key);
  void failed(const std::string& key);
  void succeeded(const std::string& key);
  bool stream_opens_exceeded(const Id& user);
  Reply purge(const Id& folder, const Body& b);

  // Shared steps.
  tl::expected<Caller, Reply> authenticate(Conn& c, const Request& r);
  tl::expected<std::pair<FolderRow, int>, Reply> folder_access(Conn& c, const Caller& caller,
                                                                const Id& folder);
  std::optional<FolderRow> load_folder(Conn& c, const Id& folder);
  bool rotation_required(Conn& c, const FolderRow& f);
  std::int64_t folder_used_bytes(Conn& c, const Id& folder);
  std::int64_t owner_used_bytes(Conn& c, const Id& owner);
  std::optional<std::int64_t> owner_quota(Conn& c, const Id& owner);
  bool account_read_only(Conn& c, const Id& user);
  // Whether the pair is revoked in this folder's chain; nullopt when it is not
  // one of its writers.
  std::optional<bool> writer_revoked(Conn& c, const Id& folder, const Id& user, const Id& writer);
  // The folder holds the block and it is not under purge.
  bool block_held(Conn& c, const Id& folder, const Hash& id);
  wire::SessionResponse session_response(Conn& c, const Id& user, const Id& writer);
  wire::AccountInfo account_info(Conn& c, const Id& user);
  std::vector<wire::FolderSummary> folder_list(Conn& c, const Caller& caller);
  void end_sessions(Conn& c, const std::string& where, const Id& key);
  void notify_sessions_changed();
  void publish_folder(Conn& c, const Id& folder, std::uint64_t seq, const Hash& hash,
                      const std::vector<Id>& resync_users);
  std::optional<std::int64_t> totp_check(Conn& c, const Id& user, const std::string& code);
  void load_server_key(const std::filesystem::path& file);
  Bytes seal_secret(ByteView plain) const;
  std::optional<core::SecretBytes> open_secret(ByteView sealed) const;
  Hash token_hash(std::string_view token) const;
  Hash key_hash(ByteView secret) const;
  Bytes fake_kdf_params(const std::string& email) const;
  std::shared_ptr<std::mutex> folder_lock(const Id& folder);
  // The head and links as served, after the tampering a test asked for.
  std::pair<std::uint64_t, Hash> served_head(Conn& c, const FolderRow& row);

  ApiConfig config_;
  Clock clock_;
  std::unique_ptr<DbPool> db_;
  std::unique_ptr<BlockFiles> blocks_;
  Hub hub_;
  ByteArray<32> server_key_{};

  std::mutex folder_locks_mutex_;
  std::map<Id, std::shared_ptr<std::mutex>> folder_locks_;

  // Test controls: in memory only.
  std::mutex test_mutex_;
  std::vector<FaultRule> faults_;
  std::map<Id, ServeOverride> serve_;
  std::vector<LogEntry> log_;
  std::map<std::string, std::vector<std::string>> mail_;
  std::map<Id, std::vector<std::pair<Id, std::uint64_t>>> held_purges_;
  bool totp_replay_check_ = true;

  std::mutex limits_mutex_;
  bool rate_limits_ = true;
  std::map<std::string, std::vector<std::int64_t>> failures_;
  std::map<Id, std::vector<std::int64_t>> stream_opens_;
};

// Replies: the API's records through the client's own record writers; the
// test controls and event data through plain JSON.
Reply json_reply(int status, const Json& body);
template <class T>
Reply record_reply(int status, const T& record) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = wire::to_json(record);
  return r;
}
Reply empty_ok();
Reply error_reply(int status, std::string_view kind, std::string_view message,
                  std::optional<std::string_view> reason = std::nullopt,
                  std::optional<std::pair<std::uint64_t, Hash>> head = std::nullopt);
Reply err_unauthorized();
Reply err_invalid(std::string_view what = {});
Reply err_not_found();
Reply err_forbidden();
Reply err_conflict();
Reply err_read_only();
Reply err_rejected(std::string_view reason);
Reply err_chain_conflict(std::uint64_t seq, const Hash& hash);
Reply too_many_attempts();
wire::HeadJson wire_head(std::uint64_t seq, ByteView hash);
std::string role_word(int role);

// Request bodies: lenient about order and unknown members, strict about types.
class Body {
 public:
  explicit Body(const std::string& text);
  bool ok() const { return ok_; }
  bool has(const char* name) const;
  std::optional<std::string> text(const char* name) const;
  std::optional<Bytes> bytes(const char* name) const;
  std::optional<bool> boolean(const char* name) const;
  std::optional<std::int64_t> integer(const char* name) const;
  const Json* object(const char* name) const;
  const Json& json() const { return j_; }

 private:
  Json j_;
  bool ok_ = false;
};

std::string normalise_email(std::string_view email);

}  // namespace lockwren::testserver
