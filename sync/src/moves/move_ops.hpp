#pragma once
// The store side of a move across units: the read that checks the move and
// builds its plan, the blocking job that gives every moved item the node key
// it carries into the target, and the write that stores the planned move.
// The key work runs after the read transaction has ended.
#include <functional>
#include <optional>
#include <vector>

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

// Items planned in one batch, beyond its first request: a batch of large
// folders is cut short rather than held in memory and spool at once.
inline constexpr std::size_t kMoveBatchItems = 4096;

// Plans for several moves at once, as a run of prepare_move_plan would give
// them: every check in one read transaction, each target's ring opened once.
// The plans of the leading requests; the first failure ends the run, and so
// does a request that would take the batch past kMoveBatchItems (without a
// failure). The requests after the end are not looked at.
struct PreparedMoves {
  std::vector<MovePlan> plans;
  std::optional<SyncError> failure;  // of request plans.size()
};
PreparedMoves prepare_move_plans(Store& store, const std::vector<MoveRequest>& requests,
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

// write_move_plan of each plan in order, all in one write transaction, so a
// crash keeps all of them or none. A plan refused by its checks (busy,
// not_found) writes nothing and ends the run with the ones before it kept;
// any other error keeps none.
struct WrittenMoves {
  std::vector<WrittenMove> written;
  std::optional<SyncError> failure;  // of plan written.size()
};
WrittenMoves write_move_batch(Store& store, SyncFs& fs, const std::vector<MovePlan>& plans,
                              const std::vector<MoveIds>& ids);

}  // namespace lockwren::sync
