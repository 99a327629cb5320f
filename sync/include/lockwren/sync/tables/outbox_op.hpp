#pragma once
// One row of the outbox: a local change waiting to be committed to a unit's
// chain, or one that has been settled. op_id order is queueing order.
//
// Stored numbers: kind 1 create_file, 2 create_folder, 3 modify, 4 rename,
// 5 delete, 6 restore, 7 create mount (its unit in `extra` as a node-extra
// mount entry: tag 1, u32 BE length 16, the 16 bytes); state 1 queued,
// 2 uploading, 3 committing, 4 done, 5 conflict, 6 failed, 7 cancelled.
// The sets the statements use: pending IN (1, 2, 3); unfinished NOT IN (4, 7);
// creating kinds IN (1, 2, 7).
//
// Reading a row refuses (storage error, "onverwachte waarde in een kolom") a
// kind or state outside its table and a kind 7 without a mount entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/op_state.hpp>

namespace lockwren::sync {

enum class OpKind : std::uint8_t {
  CreateFile = 1,
  CreateFolder = 2,
  Modify = 3,
  Rename = 4,
  Delete = 5,
  Restore = 6,
  CreateMount = 7,
};

// The successor mark of an attempt, written with effective_node_id.
inline constexpr std::uint8_t kNoSuccessor = 0;
inline constexpr std::uint8_t kSuccessorNewId = 1;       // a fact in committing and done
inline constexpr std::uint8_t kSuccessorMergedInto = 2;  // a fact in done only

constexpr bool is_creating(OpKind kind) {
  return kind == OpKind::CreateFile || kind == OpKind::CreateFolder || kind == OpKind::CreateMount;
}
constexpr bool is_pending(OpState state) {
  return state == OpState::queued || state == OpState::uploading || state == OpState::committing;
}
constexpr bool is_finished(OpState state) { return state == OpState::done || state == OpState::cancelled; }

// The record's text names ("create_file", ..., "create_mount"; "queued", ...).
std::string_view op_kind_name(OpKind kind);
std::string_view op_state_name(OpState state);

using Hash32 = core::ByteArray<32>;

struct OutboxOp {
  std::int64_t op_id = 0;  // 0 until inserted
  Uuid folder_id{};
  Uuid node_id{};
  std::optional<Uuid> effective_node_id;
  OpKind kind = OpKind::CreateFile;
  std::optional<Uuid> mounted_unit;  // set exactly for CreateMount
  std::optional<std::uint64_t> base_version;
  std::optional<Hash32> base_content_hash;
  std::optional<Uuid> parent_id;
  std::optional<core::Bytes> name;
  std::optional<std::string> spool_name;
  std::optional<Hash32> content_hash;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified_ms;
  std::optional<core::Bytes> wrapped_node_key;
  std::optional<std::uint32_t> wrap_generation;
  OpState state = OpState::queued;
  std::uint32_t attempts = 0;
  std::int64_t created_ms = 0;
  std::optional<std::string> outcome_json;
  std::optional<std::string> error;
  std::uint8_t successor = kNoSuccessor;
  std::optional<core::Bytes> extra;
  bool operator==(const OutboxOp&) const = default;
};

// A queued record with every optional field empty; a CreateMount carries its
// unit (also encoded into extra).
OutboxOp new_outbox_op(const Uuid& folder_id, const Uuid& node_id, OpKind kind, std::int64_t created_ms,
                       const std::optional<Uuid>& mounted_unit = std::nullopt);

// The columns every whole-row read selects, in this order.
inline constexpr std::string_view kOutboxColumns =
    "op_id, folder_id, node_id, effective_node_id, kind, base_version, base_content_hash, parent_id, name, "
    "spool_name, content_hash, size, modified_ms, wrapped_node_key, wrap_generation, state, attempts, "
    "created_ms, outcome_json, error, successor, extra";

sqlite::Result<OutboxOp> read_outbox_row(const sqlite::Row& row);
// Sets kind, state and (for a CreateMount, from extra) the mounted unit from
// their stored numbers; a number out of range or a mount without its unit is
// a bad column value.
sqlite::Result<void> set_stored_codes(OutboxOp& op, std::uint8_t kind, std::uint8_t state);

}  // namespace lockwren::sync
