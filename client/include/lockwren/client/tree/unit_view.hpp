#pragma once
// The verified, loaded state of one folder unit: what a chain load hands the
// engine, what the engine keeps between rounds and what the next load from a
// known state starts from.
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/verified_link.hpp>
#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/core/content_payload.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/folder_state.hpp>
#include <lockwren/core/node_meta.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lockwren::client::tree {

using NodeId = core::ByteArray<16>;
using BlockId = core::ByteArray<32>;

// One version of a node as the replay opened it.
struct NodeVersion {
  core::NodeMeta meta;
  std::vector<BlockId> chunk_ids;
  std::shared_ptr<const core::Key32> node_key;  // shared with the record built from it
  std::uint64_t seq = 0;                        // of its link; also the version number
  std::uint64_t timestamp_ms = 0;
  UserId author{};
  core::ByteArray<16> author_writer{};
  core::ByteArray<32> key_hash{};  // BLAKE3 of the node key
  std::uint32_t wrap_generation = 0;
  bool appended = false;
};

// A node's current state: its last version, with what follows from all of them.
struct NodeRecord {
  core::NodeMeta meta;
  std::vector<BlockId> chunk_ids;
  std::shared_ptr<const core::Key32> node_key;
  bool appended = false;
  NodeId node_id{};
  std::uint64_t version = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint32_t key_generation = 0;
  std::optional<core::ByteArray<16>> mount;
};

struct Unreadable {
  UserId author{};
  std::uint64_t seq = 0;
  core::ByteArray<16> author_writer{};
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

struct UnitView {
  core::FolderKeyRing key_ring;
  std::vector<NodeRecord> trashed_nodes;  // ascending node id
  wire::FolderInfo folder_info;
  std::vector<UserId> owners;  // the first owner, then each later one
  core::FolderState state;
  FolderId folder_id{};
  std::map<NodeId, NodeRecord> nodes;  // live nodes
  std::map<NodeId, std::vector<NodeVersion>> versions;
  std::map<NodeId, std::vector<Unreadable>> unreadable;
  std::set<UserId> authors;
  std::set<std::pair<NodeId, std::uint64_t>> purged;
  std::map<NodeId, std::uint64_t> removed_at;
  std::optional<NodeId> root_node;
  bool ever_shared = false;
};

// The root node's name cleaned for display, or "(naamloos)".
std::string display_name_or_unnamed(const UnitView& view);

// The starting point of a load from a known state.
struct ChainAnchor {
  UnitView view;
  std::map<std::uint64_t, LinkHash> link_hashes;  // every link the view was built from
};

// The versions of a content or append link's payload as the replay decoded
// them, so that they are not decoded again.
struct LinkPayload {
  std::size_t link = 0;  // index of the link among those replayed
  std::vector<core::NodeVersion> versions;
};

struct LoadedChain {
  UnitView view;
  std::vector<VerifiedLink> new_links;
  std::optional<core::Bytes> my_grant;
  std::set<NodeId> moved_nodes;
  std::vector<LinkPayload> payloads;  // of new_links, each readable one in order
};

}  // namespace lockwren::client::tree
