/*
 * Builds outbox operations, turns their enum codes into names, and decodes stored rows back into
 * OutboxOp values. read_outbox_row first fills the plain fields, then hands the raw kind and state
 * numbers to set_stored_codes, which checks them and recovers the mounted unit from extra. That
 * unit has no column of its own, so new_outbox_op writes it into extra at the start.
 */
#include <lockwren/sync/tables/outbox_op.hpp>

#include <optional>
#include <type_traits>

#include <lockwren/core/node_extra.hpp>

namespace lockwren::sync {

namespace {

sqlite::Result<void> bad_value() { return sqlite::fail(sqlite::FailureKind::bad_column_value); }

}  // namespace

std::string_view op_kind_name(OpKind kind) {
  switch (kind) {
    case OpKind::CreateFile: return "create_file";
    case OpKind::CreateFolder: return "create_folder";
    case OpKind::Modify: return "modify";
    case OpKind::Rename: return "rename";
    case OpKind::Delete: return "delete";
    case OpKind::Restore: return "restore";
    case OpKind::CreateMount: return "create_mount";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can still
  // warn when a new kind has no name here.
  return "?";
}

std::string_view op_state_name(OpState state) {
  switch (state) {
    case OpState::queued: return "queued";
    case OpState::uploading: return "uploading";
    case OpState::committing: return "committing";
    case OpState::done: return "done";
    case OpState::conflict: return "conflict";
    case OpState::failed: return "failed";
    case OpState::cancelled: return "cancelled";
  }
  return "?";
}

OutboxOp new_outbox_op(const Uuid& folder_id, const Uuid& node_id, OpKind kind, std::int64_t created_ms,
                       const std::optional<Uuid>& mounted_unit) {
  OutboxOp op;
  op.folder_id = folder_id;
  op.node_id = node_id;
  op.kind = kind;
  op.created_ms = created_ms;
  // For other kinds the mounted_unit argument is ignored. Here mounted_unit and extra must agree,
  // since only extra is stored.
  if (kind == OpKind::CreateMount) {
    op.mounted_unit = mounted_unit.value_or(Uuid{});
    op.extra = core::encode_node_extra({core::MountEntry{*op.mounted_unit}});
  }
  return op;
}

sqlite::Result<OutboxOp> read_outbox_row(const sqlite::Row& row) {
  // Each column goes straight into its field, in the order of kOutboxColumns;
  // the first column that does not read is the answer.
  OutboxOp op;
  std::uint8_t kind = 0;
  std::uint8_t state = 0;
  std::int64_t successor = 0;
  sqlite::RowFields take(row);
  take(op.op_id);
  take(op.folder_id);
  take(op.node_id);
  take(op.effective_node_id);
  take(kind);
  take(op.base_version);
  take(op.base_content_hash);
  take(op.parent_id);
  take(op.name);
  take(op.spool_name);
  take(op.content_hash);
  take(op.size);
  take(op.modified_ms);
  take(op.wrapped_node_key);
  take(op.wrap_generation);
  take(state);
  take(op.attempts);
  take(op.created_ms);
  take(op.outcome_json);
  take(op.error);
  take(successor);
  take(op.extra);
  if (auto read = take.done(); !read) return tl::unexpected(std::move(read.error()));
  // The successor mark is taken as it is stored, without a range check.
  op.successor = static_cast<std::uint8_t>(successor);
  // Has to follow the reads: for a mount, set_stored_codes looks into op.extra.
  auto coded = set_stored_codes(op, kind, state);
  if (!coded) return tl::unexpected(coded.error());
  return op;
}

// Casts only after the range check, so 0 or 8 fails instead of becoming an unnamed enumerator. On
// failure op may be half set, so callers drop it.
sqlite::Result<void> set_stored_codes(OutboxOp& op, std::uint8_t kind, std::uint8_t state) {
  if (kind < 1 || kind > 7) return bad_value();
  op.kind = static_cast<OpKind>(kind);
  if (op.kind == OpKind::CreateMount) {
    if (!op.extra) return bad_value();
    auto unit = core::mount_unit_of_extra(*op.extra);
    // Two ways to fail: extra does not decode, or it decodes but names no mount.
    if (!unit || !*unit) return bad_value();
    op.mounted_unit = **unit;
  }
  if (state < 1 || state > 7) return bad_value();
  op.state = static_cast<OpState>(state);
  return {};
}

}  // namespace lockwren::sync
