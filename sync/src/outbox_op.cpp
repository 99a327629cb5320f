/*
 * Builds outbox ops, reads them back from their rows and names their kinds and states. A row is
 * checked while it is read: a kind or state outside its range, or a mount op without a usable
 * unit, fails with bad_column_value. A mount op carries its unit inside the encoded extra field,
 * which new_outbox_op writes and read_outbox_row decodes again.
 */
#include "lockwren/sync/outbox_op.hpp"

#include <tuple>

#include "lockwren/core/node_extra.hpp"

namespace lockwren::sync {

namespace {

sqlite::Result<void> bad_value() { return sqlite::fail(sqlite::FailureKind::bad_column_value); }

}  // namespace

// There is no default case, so a compiler that checks switches over enums can point out a kind
// without a name. A value outside the enum reads as a question mark.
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

// Fields not set here keep the defaults of OutboxOp. mounted_unit is used for CreateMount only and
// ignored for the other kinds.
OutboxOp new_outbox_op(const Uuid& folder_id, const Uuid& node_id, OpKind kind, std::int64_t created_ms,
                       const std::optional<Uuid>& mounted_unit) {
  OutboxOp op;
  op.folder_id = folder_id;
  op.node_id = node_id;
  op.kind = kind;
  op.created_ms = created_ms;
  if (kind == OpKind::CreateMount) {
    op.mounted_unit = mounted_unit.value_or(Uuid{});
    op.extra = core::encode_node_extra({core::MountEntry{*op.mounted_unit}});
  }
  return op;
}

// Columns are matched by position: the query's column order, the Columns tuple and the std::tie
// list must stay in step. Two neighbours of the same type, such as folder_id and node_id, would
// swap without an error.
sqlite::Result<OutboxOp> read_outbox_row(const sqlite::Row& row) {
  using Columns =
      std::tuple<std::int64_t, Uuid, Uuid, std::optional<Uuid>, std::uint8_t, std::optional<std::uint64_t>,
                 std::optional<Hash32>, std::optional<Uuid>, std::optional<core::Bytes>, std::optional<std::string>,
                 std::optional<Hash32>, std::optional<std::uint64_t>, std::optional<std::int64_t>,
                 std::optional<core::Bytes>, std::optional<std::uint32_t>, std::uint8_t, std::uint32_t, std::int64_t,
                 std::optional<std::string>, std::optional<std::string>, std::int64_t, std::optional<core::Bytes>>;
  auto columns = sqlite::detail::RowReader<Columns>::read(row);
  if (!columns) return tl::unexpected(std::move(columns.error()));
  OutboxOp op;
  // Kind and state are read as plain numbers first, so that their range is checked before the cast
  // to an enum.
  std::uint8_t kind = 0;
  std::uint8_t state = 0;
  std::int64_t successor = 0;
  std::tie(op.op_id, op.folder_id, op.node_id, op.effective_node_id, kind, op.base_version, op.base_content_hash,
           op.parent_id, op.name, op.spool_name, op.content_hash, op.size, op.modified_ms, op.wrapped_node_key,
           op.wrap_generation, state, op.attempts, op.created_ms, op.outcome_json, op.error, successor, op.extra) =
      std::move(*columns);
  // The successor mark is taken as it is stored, without a range check.
  op.successor = static_cast<std::uint8_t>(successor);
  // Kinds are stored as 1 to 7, so 0 or 8 is refused. A kind added with a higher number needs this
  // bound raised, or its rows can no longer be read.
  if (kind < 1 || kind > 7) return tl::unexpected(bad_value().error());
  op.kind = static_cast<OpKind>(kind);
  if (op.kind == OpKind::CreateMount) {
    if (!op.extra) return tl::unexpected(bad_value().error());
    auto unit = core::mount_unit_of_extra(*op.extra);
    // Two failures meet here: extra that does not decode, and extra that decodes but names no
    // mounted unit.
    if (!unit || !*unit) return tl::unexpected(bad_value().error());
    op.mounted_unit = **unit;
  }
  if (state < 1 || state > 7) return tl::unexpected(bad_value().error());
  op.state = static_cast<OpState>(state);
  return op;
}

}  // namespace lockwren::sync
