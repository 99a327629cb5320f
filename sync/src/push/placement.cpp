/*
 * Decides where an op's item lands in the unit and under which name, and builds the entries, texts
 * and keys the push needs for that. effective_parent settles the folder, find_name_clash looks for
 * a node there whose name collides, and free_name_in_folder repeats that look with numbered
 * conflict names until one is free. The functions keep no state: they read the view, remaps and
 * sets they are given. Names are bytes in the tree and become text through name_text.
 */
#include <lockwren/sync/push/placement.hpp>

#include <lockwren/client/tree/node_replay.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/engine/engine_parts.hpp>
#include <lockwren/sync/tables/move_settling.hpp>
#include "push/conflict_indexes.hpp"

namespace lockwren::sync {
namespace {

// Bounds the search for a free conflict name, so a folder full of clashes cannot keep the loop
// running.
constexpr std::uint64_t kConflictNameTries = 100'000;

std::string_view as_chars(core::ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

core::Bytes as_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

}  // namespace

// Remaps are followed first, so the sets and the view are asked about the node that now stands for
// the parent. Created is tested before removed: a folder in both sets keeps its children. A parent
// that is unset, removed, unknown or not a folder gives the unit's root. With a remap from A to B
// and B a live folder, parent A yields B.
std::optional<Uuid> effective_parent(const client::tree::UnitView& view, const RemapMap& remaps, const IdSet& created,
                                     const IdSet& removed, const std::optional<Uuid>& parent) {
  if (!parent) return view.root_node;
  const Uuid resolved = follow_remaps(*parent, remaps);
  if (created.contains(resolved)) return resolved;
  if (removed.contains(resolved)) return view.root_node;
  auto live = view.nodes.find(resolved);
  if (live != view.nodes.end() && live->second.meta.kind == core::NodeKind::Folder) return resolved;
  return view.root_node;
}

std::optional<Uuid> find_name_clash(const client::tree::UnitView& view, const Uuid& parent, core::ByteView name) {
  // Names are compared by name_key and not by their raw bytes, so two different spellings with the
  // same key clash.
  const auto occupants = collect_name_occupants(view.nodes, parent, name_key(name), std::nullopt, IdSet{});
  if (occupants.empty()) return std::nullopt;
  return occupants.front().id;
}

core::Bytes free_name_in_folder(const client::tree::UnitView& view, const Uuid& parent, core::ByteView name,
                                std::string_view device_name, std::string_view date_text) {
  // A free name goes back byte for byte; a clashing one passes through text before its candidates
  // are formatted, with the counter starting at 1.
  if (!find_name_clash(view, parent, name)) return core::Bytes(name.begin(), name.end());
  const std::string text = name_text(name);
  for (std::uint64_t i = 1; i <= kConflictNameTries; ++i) {
    core::Bytes candidate = as_bytes(client::tree::format_conflict_name(text, device_name, date_text, i));
    if (!find_name_clash(view, parent, candidate)) return candidate;
  }
  return core::Bytes(name.begin(), name.end());
}

// Keeps the record's key, blocks and generation, since a move or rename touches metadata alone. As
// an existing_node entry it still gets new blocks in push_op when the record was appended to or
// its key generation is behind.
NodeEntry moved_node_entry(const client::tree::NodeRecord& record, std::string name, std::optional<Uuid> parent) {
  NodeEntry entry;
  entry.node_id = record.node_id;
  entry.meta = record.meta;
  entry.meta.name = std::move(name);
  entry.meta.parent = parent;
  entry.node_key = record.node_key;
  entry.chunk_ids = record.chunk_ids;
  entry.kind = NodeEntryKind::metadata_only;
  entry.key_generation = record.key_generation;
  entry.appended = record.appended;
  entry.source = EntrySource::existing_node;
  return entry;
}

OpOutcome remote_wins_outcome(const Uuid& unit, const Uuid& node, std::string reason, core::ByteView name) {
  std::string text = name_text(name);
  return OpOutcome{OpOutcome::RemoteWins{unit, node, std::move(reason), text, text}};
}

std::string_view remote_wins_reason_text(OpKind kind) {
  switch (kind) {
    case OpKind::Rename: return kRenameLapsedText;
    case OpKind::Delete: return kAlreadyDeletedText;
    case OpKind::Restore: return "Dit onderdeel staat niet meer in de prullenbak of is definitief opgeruimd.";
    case OpKind::CreateFile:
    case OpKind::CreateFolder:
    case OpKind::Modify:
    case OpKind::CreateMount: break;
  }
  return kSameContentText;
}

std::string name_text(std::string_view name) { return core::lossy_utf8(name); }

std::string name_text(core::ByteView name) { return name_text(as_chars(name)); }

std::string name_text(const core::Bytes& name) { return name_text(core::ByteView(name)); }

std::string name_text(const std::optional<core::Bytes>& name) { return name ? name_text(*name) : std::string(); }

tl::expected<core::OpenedNodeKey, SyncError> open_op_key(const OutboxOp& op, const core::FolderKeyRing& ring) {
  if (!op.wrapped_node_key) return tl::unexpected(SyncError(SyncError::Crypto{std::string(kOpKeyUnopenedText)}));
  // The key may be wrapped for the effective node or still for the op's own, so both are tried, in
  // that order.
  const Uuid first = op.effective_node_id.value_or(op.node_id);
  auto opened = core::open_node_key(ring, op.folder_id, first, *op.wrapped_node_key);
  if (!opened && first != op.node_id)
    opened = core::open_node_key(ring, op.folder_id, op.node_id, *op.wrapped_node_key);
  if (!opened) return tl::unexpected(SyncError(SyncError::Crypto{std::string(kOpKeyUnopenedText)}));
  return std::move(*opened);
}

core::ByteArray<32> key_digest(const core::Key32& key) { return core::primitives::blake3(key.view()); }

RemoteWinsTexts folder_changed_outcome(const OutboxOp& op, core::ByteView current_name) {
  return remote_wins_texts(kFolderChangedText, op, current_name);
}

RemoteWinsTexts remote_wins_texts(std::string_view reason, const OutboxOp& op, core::ByteView current_name) {
  std::string current = name_text(current_name);
  // An op without a name of its own, such as one that changes no name, shows the current name on
  // both sides.
  std::string old_name = op.name ? name_text(*op.name) : current;
  return RemoteWinsTexts{std::string(reason), std::move(old_name), std::move(current)};
}

}  // namespace lockwren::sync
