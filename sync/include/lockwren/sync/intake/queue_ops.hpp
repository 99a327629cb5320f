#pragma once
// The store operations that queue local changes as outbox rows. Each is one
// transaction of its own (writes immediate, reads deferred), called
// synchronously by the outbox code. A spool copy is written as
// "prep-<name>" before the call and renamed to "tmp-<name>" inside the
// transaction that writes its row, so a row and its copy appear together.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kSpoolNameMismatchText = "spoolnaam past niet bij de rij";

tl::expected<UnitContext, SyncError> read_unit_and_node(Store& store, const Uuid& unit, const Uuid& node);

tl::expected<std::optional<VersionRow>, SyncError> read_base_version(Store& store, const Uuid& unit, const Uuid& node,
                                                                     std::uint64_t seq);

// What the queueing of a change finds about the item's creation.
struct NodeOpClass {
  enum class Kind : std::uint8_t { none, queued_create, failed_create };
  Kind kind = Kind::none;
  std::optional<OutboxOp> op;             // with queued_create and failed_create
  Presence presence = Presence::present;  // with none
  bool operator==(const NodeOpClass&) const = default;
};
tl::expected<NodeOpClass, SyncError> classify_node_op(Store& store, const Uuid& unit, const Uuid& node);
// The error for an item with neither a node row nor a creation to act on:
// busy for the unit while its work is in transit, else not_found.
SyncError no_create_answer(const NodeOpClass& found, const Uuid& unit);

// False when the op has left the queued state: the new copy keeps its "prep-"
// name. An op id without a row fails.
tl::expected<bool, SyncError> replace_queued_content(Store& store, std::int64_t op_id, std::string_view spool_name,
                                                     const Hash32& content_hash, std::uint64_t size,
                                                     std::int64_t modified_ms, const std::filesystem::path& spool_dir,
                                                     SyncFs& fs);

tl::expected<bool, SyncError> rename_queued_op(Store& store, std::int64_t op_id, const Uuid& parent_id,
                                               core::ByteView name);

// A rename is checked for a parent loop again inside this transaction.
// op.spool_name must be the final ("tmp-") name of spool_copy when one is
// given. Gives the new op id.
tl::expected<std::int64_t, SyncError> insert_op_with_spool_copy(Store& store, const Uuid& unit, const Uuid& node,
                                                                const OutboxOp& op,
                                                                const std::optional<std::string>& spool_copy,
                                                                const std::filesystem::path& spool_dir, SyncFs& fs);

// A row and its spool copy, for a write of several rows.
struct QueuedCopy {
  OutboxOp op;
  std::optional<std::string> spool_copy;
};

// Several rows in one write transaction, each checked and written as
// insert_op_with_spool_copy does; a row that fails leaves the others written.
// One result per row, in order; the error when the transaction itself fails.
tl::expected<std::vector<tl::expected<std::int64_t, SyncError>>, SyncError> insert_ops_with_spool_copies(
    Store& store, const std::vector<QueuedCopy>& rows, const std::filesystem::path& spool_dir, SyncFs& fs);

tl::expected<std::int64_t, SyncError> write_delete_op(Store& store, const OutboxOp& op);

// One restore op per trashed item that has none open; the number written.
tl::expected<std::uint32_t, SyncError> queue_restores(Store& store, const std::vector<std::pair<Uuid, Uuid>>& items,
                                                      std::int64_t now_ms);

struct RepeatedCreate {
  OutboxOp op;
  bool done_unsettled = false;  // done, with an outcome the unit has not caught up with
  bool operator==(const RepeatedCreate&) const = default;
};
// named_parent is the parent as the caller named it, before resolving; inside
// a read the caller holds.
tl::expected<std::vector<RepeatedCreate>, SyncError> find_repeated_creates(sqlite::Connection& db, const Uuid& unit,
                                                                           const Uuid& parent,
                                                                           const std::pair<Uuid, Uuid>& named_parent,
                                                                           core::ByteView name, std::uint64_t size);

}  // namespace lockwren::sync
