#pragma once
// The store side of a move across units: the read that checks the move and
// builds its plan, the blocking job that gives every moved item the node key
// it carries into the target, and the write that stores the planned move.
// The key work runs after the read transaction has ended.
#include <functional>
#include <optional>

#include <tl/expected.hpp>

#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/intake/move_plan.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/store.hpp>

namespace lockwren::sync {

// check_move_plan in one read transaction; its answer unchanged.
tl::expected<MovePlan, SyncError> read_move_plan(Store& store, const MoveRequest& request);

// The plan with the node key each item's create or modify in the target
// carries: a fresh key sealed under the target's current folder key when the
// item has no earlier copy there, or the copy's key is of an older
// generation or sealed to an append key; else the copy's own sealed key. An
// item whose earlier copy equals the source keeps what the plan gave it.
tl::expected<MovePlan, SyncError> prepare_move_plan(Store& store, const MoveRequest& request,
                                                    const UnitKeyRingLoader& open_ring,
                                                    core::RandomSource& random = core::system_random());

struct MoveIds {
  Uuid source_unit{};
  Uuid source_node{};
  Uuid target_unit{};
  Uuid target_node{};
};
// write_move_plan in its own write transaction, with the store's spool
// directory and clock; a failure leaves no row of the move behind.
tl::expected<WrittenMove, SyncError> write_move_across(Store& store, SyncFs& fs, const MovePlan& plan,
                                                       const MoveIds& ids);

}  // namespace lockwren::sync
