#pragma once
// The two whole write transactions that withdraw outbox work.
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/store/store.hpp>

namespace lockwren::sync {

// Cancels one operation: queued, conflict and failed ones at once; an
// uploading one too (its push round notices at its next compare-and-set);
// committing is busy for its unit; done and cancelled are left alone without
// error; no row is not_found. A cancelled delete of a move settles the move.
// The spool name the caller must remove (queued, conflict or failed only).
tl::expected<std::optional<std::string>, SyncError> cancel_op_tx(Store& store, std::int64_t op_id);
// cancel_op_tx, then the removal of the spool copy it reports (an error of
// the removal is returned; the cancellation stays). An op cancelled while
// uploading keeps its copy for the round that holds it.
tl::expected<void, SyncError> cancel_op(Store& store, SyncFs& fs, std::int64_t op_id);

// Cancels the node's queued deletion with the queued rest of the delete
// group it roots; busy for the unit (nothing changed) when any of them has
// gone further than queued. Other work on the node stays.
tl::expected<void, SyncError> cancel_queued_delete(Store& store, const Uuid& unit, const Uuid& node);

// Cancels the node's deletions that are still queued, with the queued rest
// of the delete groups they root (the subtree of a tree deletion); work that
// has left the queue stays. True when a queued deletion of the node was
// cancelled.
tl::expected<bool, SyncError> cancel_queued_deletion(Store& store, const Uuid& unit, const Uuid& node);

}  // namespace lockwren::sync
