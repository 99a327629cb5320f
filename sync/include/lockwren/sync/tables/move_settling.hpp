#pragma once
// Deciding what became of a move across units from its pieces: each create in
// the target unit and each delete in the source unit ends on its own, in push
// rounds of two units. Everything runs in the caller's write transaction; the
// guards ("state = 1", outcome "pending", "at_ms IS NULL") make a second
// settling of the same move change nothing more.
//
// Two outbox transitions belong here: a queued delete of a move whose create
// lapsed, or whose source this device changed, becomes cancelled with an
// outcome; the conflicted or failed deletes of a duplicated move become
// cancelled.
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kMoveAbortedText = "Verplaatsen is afgebroken; het origineel blijft staan.";
inline constexpr std::string_view kMoveDuplicateText =
    "Een ander heeft het origineel intussen gewijzigd; het staat nu in beide gedeelde mappen.";
inline constexpr std::string_view kAlreadyDeletedText = "Dit onderdeel was al verwijderd.";

struct MoveNotice {
  std::int64_t move_id = 0;
  Uuid source_folder{};
  Uuid source_node{};
  MoveOutcome outcome = MoveOutcome::duplicate;
  std::string message;
  bool operator==(const MoveNotice&) const = default;
};

struct MoveSettlement {
  // Deletes cancelled because a create lapsed, as read before, with their move.
  std::vector<std::pair<OutboxOp, MoveRow>> cancelled;
  // Deletes cancelled because this device changed the source, with the
  // remote-wins outcome written for them.
  std::vector<std::tuple<OutboxOp, MoveRow, OpOutcome>> duplicates;
  // Deletes that must wait this round: a create of their move is pending.
  std::set<std::int64_t> held;
};

// After a commit finished op (its row changed) with new_state and outcome:
// records a landed copy, or turns the move into a duplicate when a delete did
// not remove the source, and settles the move. A notice for a move that just
// became a duplicate.
sqlite::Result<std::optional<MoveNotice>> record_move_outcome(sqlite::Connection& db, const OutboxOp& op,
                                                              OpState new_state, const OpOutcome& outcome,
                                                              const std::optional<Uuid>& effective_node,
                                                              std::int64_t now_ms);

// Fixes the outcome of a move none of whose deletes is unfinished: cancelled
// when one was cancelled, else done.
sqlite::Result<void> settle_move(sqlite::Connection& db, std::int64_t move_id);

// After the outbox failed or cancelled an operation outside a push round.
// A delete that ended conflicted or failed leaves the source in place, so it
// makes the move a duplicate as record_move_outcome does, rather than done.
sqlite::Result<void> op_move_outcome(sqlite::Connection& db, std::int64_t op_id);

// At the start of a unit's push round: per move whose deletes wait in the
// unit, hold them, cancel them (a create lapsed), turn the move into a
// duplicate (this device changed the source), or let them go.
sqlite::Result<MoveSettlement> settle_moves(sqlite::Connection& db, const Uuid& unit);

}  // namespace lockwren::sync
