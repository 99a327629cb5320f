/*
 * Keeps a move, made of create ops in the target and delete ops in the source, consistent while
 * its ops finish. record_move_outcome handles one op's result: a create stamps its moved row, a
 * delete decides the move through finish_delete and settle_move; op_move_outcome does the delete
 * half from the stored op. settle_moves goes over a unit's open deletes and cancels, holds or
 * leaves them according to the creates and to other work on the source. Each step is a separate
 * statement on the caller's connection, so a caller that needs them all or none has to supply the
 * transaction.
 */
#include <lockwren/sync/tables/move_settling.hpp>

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <lockwren/client/log.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>

namespace lockwren::sync {

namespace log = client::log;

namespace {

bool is_remote_wins_with(const OpOutcome& outcome, std::string_view reason) {
  const auto* wins = std::get_if<OpOutcome::RemoteWins>(&outcome.value);
  return wins != nullptr && wins->reason == reason;
}

// Cancels the conflicted or failed deletes of a move that is a duplicate.
sqlite::Result<void> cancel_duplicate_deletes(sqlite::Connection& db, std::int64_t move_id) {
  // Deletes set to 7 here are counted as cancelled by settle_move, but the move stays a duplicate
  // because its outcome has already left pending.
  auto ran = db.execute(
      "UPDATE outbox SET state = 7, error = ?3 WHERE state IN (5, 6) AND op_id IN (SELECT op_id FROM op_deps WHERE "
      "move_id = ?1 AND role = ?2)",
      {move_id, kDeleteRole, kMoveDuplicateText});
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

// A delete that did not remove the source: the move becomes a duplicate,
// its conflicted and failed deletes are cancelled, and the move is settled.
sqlite::Result<std::optional<MoveNotice>> delete_left_source(sqlite::Connection& db, std::int64_t move_id) {
  std::optional<MoveNotice> notice;
  // Sets the outcome and builds the notice; the cancelling and settling are done by finish_delete,
  // which must be called next. If the move had already left pending the notice stays empty, so two
  // failing deletes of one move give one notice.
  auto turned = set_move_outcome(db, move_id, MoveOutcome::duplicate);
  if (!turned) return tl::unexpected(turned.error());
  if (*turned) {
    log::info(kMoveRowsTarget, "verplaatsing dubbel: de bron is intussen gewijzigd", {{"move_id", move_id}});
    auto move = get_move(db, move_id);
    if (!move) return tl::unexpected(move.error());
    if (*move) {
      notice = MoveNotice{(*move)->move_id, (*move)->source_folder, (*move)->source_node, MoveOutcome::duplicate,
                          std::string(kMoveDuplicateText)};
    }
  }
  return notice;
}

sqlite::Result<std::optional<MoveNotice>> finish_delete(sqlite::Connection& db, std::int64_t move_id,
                                                        std::optional<MoveNotice> notice) {
  // Reads the move again because an earlier delete may have made it a duplicate. Say delete A
  // fails and turns the move, and delete B is done later: B arrives without a notice, the outcome
  // still reads duplicate, and any conflicted or failed deletes are cancelled before settling.
  auto move = get_move(db, move_id);
  if (!move) return tl::unexpected(move.error());
  if (*move && (*move)->outcome == MoveOutcome::duplicate) {
    if (auto cancelled = cancel_duplicate_deletes(db, move_id); !cancelled) return tl::unexpected(cancelled.error());
  }
  if (auto settled = settle_move(db, move_id); !settled) return tl::unexpected(settled.error());
  return notice;
}

// The id under which a create really landed: the node itself, the node it was merged into, the
// conflict copy, or the effective node when the server had the same content. Any other result
// gives none, and the planned moved row then stays unstamped.
std::optional<Uuid> landed_id(OpState state, const OpOutcome& outcome, const std::optional<Uuid>& effective) {
  if (state == OpState::done) {
    if (const auto* done = std::get_if<OpOutcome::Done>(&outcome.value)) return done->node_id;
    if (const auto* merged = std::get_if<OpOutcome::MergedInto>(&outcome.value)) return merged->node_id;
  }
  if (state == OpState::conflict) {
    if (const auto* copy = std::get_if<OpOutcome::ConflictCopy>(&outcome.value)) return copy->copy;
    if (is_remote_wins_with(outcome, kSameContentText)) return effective;
  }
  return std::nullopt;
}

// Cancels one queued delete with an outcome; the op as it was read, or none
// when it is gone.
sqlite::Result<std::optional<OutboxOp>> cancel_queued_delete(sqlite::Connection& db, std::int64_t op_id,
                                                             const std::string& json, std::string_view error) {
  auto op = get_op(db, op_id);
  // A read error and a missing op both go straight back to the caller, which tells them apart.
  if (!op || !*op) return op;
  auto ran = db.execute("UPDATE outbox SET state = 7, outcome_json = ?2, error = ?3 WHERE op_id = ?1 AND state = 1",
                        {op_id, json, error});
  if (!ran) return tl::unexpected(ran.error());
  if (auto dropped = delete_upload_chunks(db, op_id); !dropped) return tl::unexpected(dropped.error());
  return op;
}

// The unit's open work on items a move may carry away: open modifies and
// renames by node, live creates by parent. Read once for a settlement, whose
// own changes only cancel deletes: a test per move over the unit's whole
// outbox made a push of many moves grow with the square of their count.
struct SourceWork {
  std::multimap<Uuid, std::int64_t> by_node;
  std::multimap<Uuid, std::int64_t> by_parent;
};

// The two groups of kinds use different states. Kinds 3 and 4 count in states 1 to 3. Kinds 1, 2
// and 7 count in every state but 4 and 7, so a conflicted or failed create (5 or 6) still counts
// as work under its parent.
sqlite::Result<SourceWork> read_source_work(sqlite::Connection& db, const Uuid& unit) {
  auto rows = db.query_all<std::tuple<std::int64_t, std::int64_t, Uuid, std::optional<Uuid>>>(
      "SELECT op_id, kind, node_id, parent_id FROM outbox WHERE folder_id = ?1 AND ((kind IN (3, 4) AND state IN (1, "
      "2, 3)) OR (kind IN (1, 2, 7) AND state NOT IN (4, 7)))",
      {unit});
  if (!rows) return tl::unexpected(rows.error());
  SourceWork work;
  for (const auto& [op_id, kind, node, parent] : *rows) {
    if (kind == 3 || kind == 4) {
      work.by_node.emplace(node, op_id);
    } else if (parent) {
      // A create without a parent cannot lie under a moved folder and is dropped.
      work.by_parent.emplace(*parent, op_id);
    }
  }
  return work;
}

// Whether an op outside the move works on one of its sources.
sqlite::Result<bool> move_sources_touched(sqlite::Connection& db, std::int64_t move_id, const SourceWork& work) {
  auto sources = db.query_all<Uuid>(
      "SELECT s.node_id FROM op_deps d JOIN outbox s ON s.op_id = d.op_id WHERE d.move_id = ?1 AND d.role = ?2",
      {move_id, kDeleteRole});
  if (!sources) return tl::unexpected(sources.error());
  auto own = db.query_all<std::int64_t>("SELECT op_id FROM op_deps WHERE move_id = ?1", {move_id});
  if (!own) return tl::unexpected(own.error());
  // The move's own ops are set aside, so a create of the move itself whose parent is one of the
  // sources does not count as outside work.
  const std::set<std::int64_t> own_ops(own->begin(), own->end());
  const auto outside = [&](const std::multimap<Uuid, std::int64_t>& ops, const Uuid& node) {
    const auto [from, to] = ops.equal_range(node);
    for (auto it = from; it != to; ++it) {
      if (!own_ops.contains(it->second)) return true;
    }
    return false;
  };
  for (const Uuid& source : *sources) {
    if (outside(work.by_node, source) || outside(work.by_parent, source)) return true;
  }
  return false;
}

}  // namespace

// Call this with a final result: for a delete, any state that does not show the source as removed
// turns the move into a duplicate. The returned notice is filled when this call made that change,
// and is empty for creates and for ops outside a move.
sqlite::Result<std::optional<MoveNotice>> record_move_outcome(sqlite::Connection& db, const OutboxOp& op,
                                                              OpState new_state, const OpOutcome& outcome,
                                                              const std::optional<Uuid>& effective_node,
                                                              std::int64_t now_ms) {
  auto role = op_move_role(db, op.op_id);
  if (!role) return tl::unexpected(role.error());
  if (!*role) return std::optional<MoveNotice>();
  const auto& [move_id, role_text] = **role;
  if (role_text == kCreateRole) {
    const auto landed = landed_id(new_state, outcome, effective_node);
    // A create that did not land changes nothing here; settle_moves later finds it lapsed and
    // deals with the deletes.
    if (!landed) return std::optional<MoveNotice>();
    if (auto ran = land_moved_row(db, op.folder_id, op.node_id, *landed, now_ms); !ran) {
      return tl::unexpected(ran.error());
    }
    log::debug(kMoveRowsTarget, "aanmaak van een verplaatsing vastgelegd", {{"move_id", move_id}});
    return std::optional<MoveNotice>();
  }
  if (role_text != kDeleteRole) return std::optional<MoveNotice>();
  std::optional<MoveNotice> notice;
  // An item that the server had already deleted arrives as a conflict, yet the source is gone,
  // which is what the move wanted.
  const bool removed = new_state == OpState::done ||
                       (new_state == OpState::conflict && is_remote_wins_with(outcome, kAlreadyDeletedText));
  if (!removed) {
    auto made = delete_left_source(db, move_id);
    if (!made) return made;
    notice = std::move(*made);
  }
  return finish_delete(db, move_id, std::move(notice));
}

// Waits until no delete of the move is in states 1 to 3, then sets the final outcome. With one
// delete in state 7 and one in state 2 nothing happens; when the second finishes, the cancelled
// one makes the whole move cancelled. A move that is already a duplicate keeps that outcome.
sqlite::Result<void> settle_move(sqlite::Connection& db, std::int64_t move_id) {
  // In SQLite a comparison yields 0 or 1, so SUM counts the matches. Over no rows SUM is NULL, and
  // COALESCE makes it 0; a move without deletes thus settles as done.
  auto counts = db.query_one<std::tuple<std::int64_t, std::int64_t>>(
      "SELECT COALESCE(SUM(state IN (1, 2, 3)), 0), COALESCE(SUM(state = 7), 0) FROM outbox WHERE op_id IN (SELECT "
      "op_id FROM op_deps WHERE move_id = ?1 AND role = ?2)",
      {move_id, kDeleteRole});
  if (!counts) return tl::unexpected(counts.error());
  const auto [unfinished, cancelled] = *counts;
  if (unfinished > 0) return {};
  auto changed = set_move_outcome(db, move_id, cancelled > 0 ? MoveOutcome::cancelled : MoveOutcome::done);
  if (!changed) return tl::unexpected(changed.error());
  if (*changed) log::info(kMoveRowsTarget, "verplaatsing afgerond", {{"move_id", move_id}});
  return {};
}

// Ignores creates and ops outside a move, and drops the notice that record_move_outcome would
// return. A delete that is neither conflicted nor failed, or whose row is gone, leads straight to
// settle_move.
sqlite::Result<void> op_move_outcome(sqlite::Connection& db, std::int64_t op_id) {
  auto role = op_move_role(db, op_id);
  if (!role) return tl::unexpected(role.error());
  if (!*role || (*role)->second != kDeleteRole) return {};
  const std::int64_t move_id = (*role)->first;
  auto op = get_op(db, op_id);
  if (!op) return tl::unexpected(op.error());
  if (*op && ((*op)->state == OpState::conflict || (*op)->state == OpState::failed)) {
    // Read its outcome as record_move_outcome would be given it: an item the
    // server had already deleted counts as removed.
    const bool already_deleted = (*op)->state == OpState::conflict && (*op)->outcome_json &&
                                 outcome_kind(*(*op)->outcome_json) == "remote_wins" &&
                                 outcome_text_member(*(*op)->outcome_json, "reason") == kAlreadyDeletedText;
    if (!already_deleted) {
      if (auto made = delete_left_source(db, move_id); !made) return tl::unexpected(made.error());
    }
    // Also needed when the item was already deleted: another delete may have made the move a
    // duplicate, and its remaining conflicts must then be cancelled.
    auto finished = finish_delete(db, move_id, std::nullopt);
    if (!finished) return tl::unexpected(finished.error());
    return {};
  }
  return settle_move(db, move_id);
}

// Each move with open deletes in the unit takes one of four ways. A lapsed create cancels the
// move; a pending create puts the deletes in held; outside work on a source makes the move a
// duplicate; otherwise the deletes are left as they are, free to run. Lapsed is tested before
// pending, so one failed create ends the move even while another is still under way.
sqlite::Result<MoveSettlement> settle_moves(sqlite::Connection& db, const Uuid& unit) {
  MoveSettlement settlement;
  auto rows = db.query_all<std::tuple<std::int64_t, std::int64_t>>(
      "SELECT d.move_id, o.op_id FROM op_deps d JOIN outbox o ON o.op_id = d.op_id WHERE d.role = ?1 AND o.folder_id = "
      "?2 AND o.state IN (1, 2, 3) ORDER BY d.move_id, o.op_id",
      {kDeleteRole, unit});
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return settlement;
  std::map<std::int64_t, std::vector<std::int64_t>> deletes;
  for (const auto& [move_id, op_id] : *rows) deletes[move_id].push_back(op_id);
  auto marks = unit_settle_marks(db, unit);
  if (!marks) return tl::unexpected(marks.error());
  const auto [settled_seq, settled_pull] = *marks;
  // Filled at the first move that gets as far as the source test, so a run in which every move is
  // held or lapsed never makes this query.
  std::optional<SourceWork> work;

  for (const auto& [move_id, op_ids] : deletes) {
    auto creates = move_create_ops(db, move_id);
    if (!creates) return tl::unexpected(creates.error());
    bool lapsed = false;
    bool pending = false;
    for (const auto& op : *creates) {
      const auto cls = classify_move_op(op);
      lapsed = lapsed || cls == MoveOpClass::lapsed;
      pending = pending || cls == MoveOpClass::pending;
    }
    if (lapsed) {
      // Counts all deletes of the move that are no longer queued, finished ones included, and not
      // just those in op_ids. If even one has left the queue the group goes on, since cancelling
      // the rest could leave the source half deleted.
      auto left = db.query_one<std::int64_t>(
          "SELECT COUNT(*) FROM op_deps d JOIN outbox o ON o.op_id = d.op_id WHERE d.move_id = ?1 AND d.role = ?2 AND "
          "o.state != 1",
          {move_id, kDeleteRole});
      if (!left) return tl::unexpected(left.error());
      if (*left > 0) {
        log::info(kMoveRowsTarget, "aanmaak vervallen na het vastleggen; de verwijdergroep gaat door",
                  {{"move_id", move_id}});
        continue;
      }
      auto move = get_move(db, move_id);
      if (!move) return tl::unexpected(move.error());
      if (!*move) continue;
      const std::string json = outcome_json(OpOutcome{OpOutcome::Failed{std::string(kMoveAbortedText)}}, settled_seq,
                                            settled_pull);
      for (const auto op_id : op_ids) {
        auto op = cancel_queued_delete(db, op_id, json, kMoveAbortedText);
        if (!op) return tl::unexpected(op.error());
        if (*op) settlement.cancelled.emplace_back(std::move(**op), **move);
      }
      // Removes the planned rows of creates that will not land; creates that did land keep theirs,
      // so their items can still be traced to the source.
      if (auto dropped = drop_pending_moved(db, move_id); !dropped) return tl::unexpected(dropped.error());
      if (auto set = set_move_outcome(db, move_id, MoveOutcome::cancelled); !set) return tl::unexpected(set.error());
      log::info(kMoveRowsTarget, "verplaatsing afgebroken: een aanmaak verviel", {{"move_id", move_id}});
      continue;
    }
    if (pending) {
      // Nothing is written for a held move, so the next call judges it afresh.
      settlement.held.insert(op_ids.begin(), op_ids.end());
      continue;
    }
    bool all_queued = true;
    for (const auto op_id : op_ids) {
      auto state = db.query_optional<std::int64_t>("SELECT state FROM outbox WHERE op_id = ?1", {op_id});
      if (!state) return tl::unexpected(state.error());
      // op_ids can hold deletes in states 2 and 3 as well. One of those, or a row that has
      // disappeared, compares unequal to 1 and leaves the move alone, because a duplicate is
      // declared here only while the whole group can still be cancelled.
      if (*state != std::optional<std::int64_t>(1)) {
        all_queued = false;
        break;
      }
    }
    if (!all_queued) continue;
    if (!work) {
      auto read = read_source_work(db, unit);
      if (!read) return tl::unexpected(read.error());
      work = std::move(*read);
    }
    auto touching = move_sources_touched(db, move_id, *work);
    if (!touching) return tl::unexpected(touching.error());
    // No one else works on the sources, so the deletes may go ahead: they are neither held nor
    // cancelled.
    if (!*touching) continue;
    auto move = get_move(db, move_id);
    if (!move) return tl::unexpected(move.error());
    if (!*move) continue;
    for (const auto op_id : op_ids) {
      auto current = get_op(db, op_id);
      if (!current) return tl::unexpected(current.error());
      if (!*current) continue;
      // The name is stored as raw bytes and may be absent. The lossy conversion keeps a name that
      // is not valid UTF-8 from stopping the settlement, and an absent name becomes an empty text.
      const std::string name = (*current)->name ? core::lossy_utf8(std::string_view(
                                                      reinterpret_cast<const char*>((*current)->name->data()),
                                                      (*current)->name->size()))
                                                : std::string();
      OpOutcome outcome{OpOutcome::RemoteWins{(*current)->folder_id, (*current)->node_id,
                                              std::string(kMoveDuplicateText), name, name}};
      // The JSON must be made before the outcome is moved into settlement.duplicates below.
      const std::string json = outcome_json(outcome, settled_seq, settled_pull);
      auto op = cancel_queued_delete(db, op_id, json, kMoveDuplicateText);
      if (!op) return tl::unexpected(op.error());
      if (*op) settlement.duplicates.emplace_back(std::move(**op), **move, std::move(outcome));
    }
    // No settle_move is needed after this: the open deletes were queued and have just been
    // cancelled, and the outcome is set directly.
    if (auto set = set_move_outcome(db, move_id, MoveOutcome::duplicate); !set) return tl::unexpected(set.error());
    log::info(kMoveRowsTarget, "verplaatsing dubbel: dit apparaat wijzigde de bron na de momentopname",
              {{"move_id", move_id}});
  }
  return settlement;
}

}  // namespace lockwren::sync
