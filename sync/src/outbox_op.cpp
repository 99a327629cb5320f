#include "lockwren/sync/outbox_op.hpp"

#include "lockwren/core/node_extra.hpp"

namespace lockwren::sync {

namespace {

sqlite::Result<void> bad_value() { return sqlite::fail(sqlite::FailureKind::bad_column_value); }

template <class T>
sqlite::Result<void> read_into(const sqlite::Row& row, int index, T& field) {
  auto value = row.get<T>(index);
  if (!value) return tl::unexpected(value.error());
  field = std::move(*value);
  return {};
}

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
  if (kind == OpKind::CreateMount) {
    op.mounted_unit = mounted_unit.value_or(Uuid{});
    op.extra = core::encode_node_extra({core::MountEntry{*op.mounted_unit}});
  }
  return op;
}

sqlite::Result<OutboxOp> read_outbox_row(const sqlite::Row& row) {
  OutboxOp op;
  std::uint8_t kind = 0;
  std::uint8_t state = 0;
  std::int64_t successor = 0;
  for (auto read : {read_into(row, 0, op.op_id), read_into(row, 1, op.folder_id), read_into(row, 2, op.node_id),
                    read_into(row, 3, op.effective_node_id), read_into(row, 4, kind),
                    read_into(row, 5, op.base_version), read_into(row, 6, op.base_content_hash),
                    read_into(row, 7, op.parent_id), read_into(row, 8, op.name), read_into(row, 9, op.spool_name),
                    read_into(row, 10, op.content_hash), read_into(row, 11, op.size),
                    read_into(row, 12, op.modified_ms), read_into(row, 13, op.wrapped_node_key),
                    read_into(row, 14, op.wrap_generation), read_into(row, 15, state),
                    read_into(row, 16, op.attempts), read_into(row, 17, op.created_ms),
                    read_into(row, 18, op.outcome_json), read_into(row, 19, op.error),
                    read_into(row, 20, successor), read_into(row, 21, op.extra)}) {
    if (!read) return tl::unexpected(read.error());
  }
  // The successor mark is taken as it is stored, without a range check.
  op.successor = static_cast<std::uint8_t>(successor);
  if (kind < 1 || kind > 7) return tl::unexpected(bad_value().error());
  op.kind = static_cast<OpKind>(kind);
  if (op.kind == OpKind::CreateMount) {
    if (!op.extra) return tl::unexpected(bad_value().error());
    auto unit = core::mount_unit_of_extra(*op.extra);
    if (!unit || !*unit) return tl::unexpected(bad_value().error());
    op.mounted_unit = **unit;
  }
  if (state < 1 || state > 7) return tl::unexpected(bad_value().error());
  op.state = static_cast<OpState>(state);
  return op;
}

}  // namespace lockwren::sync
