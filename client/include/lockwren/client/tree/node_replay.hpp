#pragma once
// A folder's nodes rebuilt from its content links (kind 1) and append links
// (kind 9): every version opened and checked, in chain order. Nothing fails:
// an unreadable version is skipped, counted and reported in one notice.
#include <lockwren/client/tree/unit_view.hpp>

#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::client::tree {

struct BuiltView {
  UnitView view;
  std::set<NodeId> moved_nodes;
};

// A fresh view of a whole chain (links from the genesis on); payloads as
// replay_content_links takes them.
BuiltView build_loaded_folder(const FolderId& folder_id, const core::FolderState& state, core::FolderKeyRing key_ring,
                              std::span<const VerifiedLink> links, wire::FolderInfo folder_info, NoticeSink& sink,
                              std::vector<LinkPayload>* payloads = nullptr);

// Replays links onto the view's nodes; the nodes whose place, version or
// trashed state changed, that came or went, and the old and new root when
// the root changed. With payloads, each readable payload's versions are
// added to it in chain order.
std::set<NodeId> replay_content_links(UnitView& view, std::span<const VerifiedLink> links, NoticeSink& sink,
                                      std::vector<LinkPayload>* payloads = nullptr);

// The same replay fed a run of links at a time, in chain order, so that a
// link's payload may be let go once its versions are opened. Every link fed
// is opened with the view's key ring as it stands at the feed. From its
// start to its finish (or its end) the replay holds the view's versions,
// unreadable entries and removal seqs. The work is spread over the threads
// of `cpu` beside the calling one; without it the calling thread does it.
class ContentReplay {
 public:
  explicit ContentReplay(UnitView& view, boost::asio::thread_pool* cpu = nullptr);
  ~ContentReplay();
  ContentReplay(const ContentReplay&) = delete;
  ContentReplay& operator=(const ContentReplay&) = delete;

  // With payloads, each readable payload's versions are added to it, its
  // index counted over every link fed so far.
  void feed(std::span<const VerifiedLink> links, std::vector<LinkPayload>* payloads = nullptr);
  // Rebuilds the records; what replay_content_links returns.
  std::set<NodeId> finish(NoticeSink& sink);
  // After the finish: the versions the view holds, counted as its nodes
  // were rebuilt, so that a large view is not walked again for it.
  std::size_t versions() const;

 private:
  struct Run;
  std::unique_ptr<Run> run_;
};

// Owners, authors and whether the folder was ever shared, from the whole
// chain (links from the genesis on).
void set_history(UnitView& view, std::span<const VerifiedLink> links);

NodeVersion make_version(const VerifiedLink& link, std::vector<BlockId> chunk_ids, core::NodeMeta meta,
                         std::shared_ptr<const core::Key32> node_key, std::uint32_t wrap_generation, bool appended);

std::optional<NodeRecord> node_from_versions(const NodeId& node_id, std::span<const NodeVersion> versions);

// "%d-%m-%Y" of a time in ms since 1970 (add the local offset for a local
// date); empty beyond the calendar's last year.
std::string calendar_date(std::uint64_t timestamp_ms);

// "stem (conflict van first, second[, counter]).ext"
std::string format_conflict_name(std::string_view name, std::string_view first, std::string_view second,
                                 std::uint64_t counter);

}  // namespace lockwren::client::tree
