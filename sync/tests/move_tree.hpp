#pragma once
// A source unit holding a folder tree of a chosen size and a target unit the
// account writes to, for the move plan tests and the move plan benchmark.
#include <cstdint>
#include <map>
#include <stdexcept>

#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>

namespace lockwren::sync::test {

inline Uuid numbered_id(std::uint8_t tag, std::uint64_t n) {
  Uuid id{};
  id[0] = tag;
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

struct MoveTree {
  Uuid source = numbered_id(0x51, 0);
  Uuid target = numbered_id(0x7a, 0);
  Uuid user = numbered_id(0xaa, 1);
  Uuid source_root = numbered_id(0x52, 0);
  Uuid target_root = numbered_id(0x7b, 0);
  Uuid item = numbered_id(0x53, 0);  // the folder to move
};

inline void must(const tl::expected<void, SyncError>& done) {
  if (!done) throw std::runtime_error(sync_error_text(done.error()));
}

inline NodeRow tree_node(const Uuid& unit, const Uuid& node, const Uuid& parent, std::uint8_t kind, std::uint64_t n) {
  NodeRow row;
  row.folder_id = unit;
  row.node_id = node;
  row.version = 2;
  row.parent_id = parent;
  const std::string name = (kind == 2 ? "map " : "bestand ") + std::to_string(n);
  row.name = core::Bytes(name.begin(), name.end());
  row.kind = kind;
  row.size = kind == 1 ? 10 : 0;
  row.content_hash.fill(static_cast<std::uint8_t>(n));
  row.wrapped_node_key = {1};
  row.wrap_generation = 1;
  row.key_generation = 1;
  return row;
}

inline FolderRow unit_row(const Uuid& unit, const Uuid& root, const Uuid& user) {
  core::FolderState state;
  state.folder_id = unit;
  state.owner = user;
  state.members = {{user, core::Role::Owner}};
  state.generation = 3;
  FolderRow row;
  row.folder_id = unit;
  row.known_seq = 2;
  row.snapshot = encode_snapshot(state, root, false, {}, {}, {});
  row.info_json = "{}";
  return row;
}

// Units, their roots, and the folder `item` in the source with items - 1
// things below it: sub-folders of 99 files each, the rest as files of its own.
// The source's outbox holds finished_ops done operations on other items.
inline MoveTree build_move_tree(sqlite::Connection& db, std::uint64_t items, std::uint64_t finished_ops = 0) {
  MoveTree tree;
  must(upsert_folder(db, unit_row(tree.source, tree.source_root, tree.user)));
  must(upsert_folder(db, unit_row(tree.target, tree.target_root, tree.user)));
  NodeRow source_root = tree_node(tree.source, tree.source_root, tree.source_root, 2, 0);
  source_root.parent_id.reset();
  must(upsert_node(db, source_root));
  NodeRow target_root = tree_node(tree.target, tree.target_root, tree.target_root, 2, 0);
  target_root.parent_id.reset();
  must(upsert_node(db, target_root));
  must(upsert_node(db, tree_node(tree.source, tree.item, tree.source_root, 2, 0)));
  std::uint64_t n = 1;
  std::uint64_t remaining = items - 1;
  while (remaining > 0) {
    if (remaining >= 100) {
      const Uuid folder = numbered_id(0x54, n++);
      must(upsert_node(db, tree_node(tree.source, folder, tree.item, 2, n)));
      for (int i = 0; i < 99; ++i, ++n)
        must(upsert_node(db, tree_node(tree.source, numbered_id(0x55, n), folder, 1, n)));
      remaining -= 100;
    } else {
      must(upsert_node(db, tree_node(tree.source, numbered_id(0x55, n), tree.item, 1, n)));
      ++n;
      --remaining;
    }
  }
  for (std::uint64_t i = 0; i < finished_ops; ++i) {
    OutboxOp op = new_outbox_op(tree.source, numbered_id(0x66, i), OpKind::Modify, 1);
    op.state = OpState::done;
    op.outcome_json = R"({"kind":"done","version":1})";
    if (auto id = insert_op(db, op); !id) throw std::runtime_error(sync_error_text(id.error()));
  }
  return tree;
}

}  // namespace lockwren::sync::test
