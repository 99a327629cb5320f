/*
 * Builders that fill plain records in memory, without a store or a server. File content is
 * represented by a single byte repeated over a 32-byte hash, so two records have the same content
 * hash exactly when their bytes are equal.
 */
#pragma once
// A unit view built by hand: live nodes, trash records and version history,
// for the pure decisions of the commit path.
#include <string>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "outbox_fixture.hpp"

namespace lockwren::sync::test {

inline core::ByteArray<32> hash_of(std::uint8_t fill) {
  core::ByteArray<32> hash{};
  hash.fill(fill);
  return hash;
}

inline client::tree::NodeRecord node_record(const Uuid& id, std::string name, std::optional<Uuid> parent,
                                            std::uint64_t version, std::uint8_t content = 0,
                                            core::NodeKind kind = core::NodeKind::File) {
  client::tree::NodeRecord record;
  record.node_id = id;
  record.meta.name = std::move(name);
  record.meta.parent = parent;
  record.meta.kind = kind;
  record.meta.content_hash = hash_of(content);
  record.version = version;
  return record;
}

inline void add_live(client::tree::UnitView& view, client::tree::NodeRecord record) {
  // std::move is only a cast, so node_id is still intact when it is used as the key. A node
  // already held under that id is replaced.
  view.nodes[record.node_id] = std::move(record);
}

inline void add_version(client::tree::UnitView& view, const Uuid& node, std::uint64_t seq, std::uint8_t content,
                        const Uuid& author, const Uuid& writer) {
  client::tree::NodeVersion version;
  version.seq = seq;
  version.meta.content_hash = hash_of(content);
  version.author = author;
  version.author_writer = writer;
  // Versions are appended in call order without sorting by seq, so callers add them in the order
  // the history should have.
  view.versions[node].push_back(std::move(version));
}

inline OutboxOp op_of(OpKind kind, const Uuid& unit, const Uuid& node, std::string_view name = {},
                      std::optional<Uuid> parent = std::nullopt) {
  OutboxOp op = new_outbox_op(unit, node, kind, 0);
  // An empty name leaves op.name as new_outbox_op made it, while the parent is always assigned,
  // also when it is nullopt.
  if (!name.empty()) op.name = name_bytes(name);
  op.parent_id = parent;
  return op;
}

}  // namespace lockwren::sync::test
