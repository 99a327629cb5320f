/*
 * Writes the outcome of an outbox operation as JSON and later judges from that JSON whether the
 * outcome is settled. outcome_json stores two marks with each outcome, and settled_by compares
 * them with the folder's current known_seq and pull_count. The public checks differ in which
 * operations they let through to that comparison, and the ones that take a connection fetch the
 * two counters through unit_settle_marks first.
 */
#include <lockwren/sync/tables/op_outcome.hpp>

#include <nlohmann/json.hpp>

#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

#include "tables/json_members.hpp"

namespace lockwren::sync {

namespace {

using client::wire::JsonWriter;

// Members are written in the byte order of their keys; each writer below
// lists them that way, the marks falling into place by name.
struct Members {
  JsonWriter& out;
  void id(std::string_view key, const Uuid& id) {
    out.key(key);
    out.string(client::wire::format_uuid(id));
  }
  void text(std::string_view key, std::string_view value) {
    out.key(key);
    out.string(value);
  }
  void number(std::string_view key, std::uint64_t value) {
    out.key(key);
    out.number(value);
  }
};

// The last argument turns exceptions off, so malformed text gives a discarded value instead of a
// throw.
nlohmann::json parse(std::string_view json) { return nlohmann::json::parse(json, nullptr, false); }

}  // namespace

std::string outcome_json(const OpOutcome& outcome, std::uint64_t settled_seq, std::uint64_t settled_pull) {
  std::string json;
  JsonWriter out(json);
  Members m{out};
  out.begin_object();
  // The marks sit at a different place in each form because keys must stay sorted: in done they
  // fall between node_id and version. A new member has to be slotted in by name in the same way.
  auto marks = [&] {
    m.number("settled_pull", settled_pull);
    m.number("settled_seq", settled_seq);
  };
  std::visit(
      [&](const auto& form) {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, OpOutcome::Done>) {
          m.id("folder_id", form.folder_id);
          m.text("kind", "done");
          m.id("node_id", form.node_id);
          marks();
          m.number("version", form.version);
        } else if constexpr (std::is_same_v<T, OpOutcome::ConflictCopy>) {
          m.id("copy", form.copy);
          m.text("copy_name", form.copy_name);
          m.id("folder_id", form.folder_id);
          m.text("kind", "conflict_copy");
          m.id("original", form.original);
          marks();
          m.number("version", form.version);
        } else if constexpr (std::is_same_v<T, OpOutcome::RemoteWins>) {
          m.id("folder_id", form.folder_id);
          m.text("kind", "remote_wins");
          m.text("new_name", form.new_name);
          m.id("node_id", form.node_id);
          m.text("old_name", form.old_name);
          m.text("reason", form.reason);
          marks();
        } else if constexpr (std::is_same_v<T, OpOutcome::MergedInto>) {
          m.id("folder_id", form.folder_id);
          m.text("kind", "merged_into");
          m.id("node_id", form.node_id);
          marks();
        } else if constexpr (std::is_same_v<T, OpOutcome::Deferred>) {
          m.text("kind", "deferred");
          m.text("reason", wait_kind_name(form.reason));
          // Only done and conflict_copy write a version. settled_by treats outcomes without one
          // differently, so adding a version to another form would change when it settles.
          marks();
        } else {
          m.text("kind", "failed");
          m.text("message", form.message);
          marks();
        }
      },
      outcome.value);
  out.end_object();
  return json;
}

std::optional<std::string> outcome_text_member(std::string_view json, std::string_view key) {
  return string_member(parse(json), key);
}

namespace {

// outcome_is_settled of an operation that is neither pending nor failed,
// over its outcome's facts, read once by the caller.
bool settled_by(const OutcomeFacts& facts, std::uint64_t known_seq, std::uint64_t pull_count) {
  // Neither kind waits for the folder to catch up, so the counters do not matter.
  if (facts.kind == "failed" || facts.kind == "deferred") return true;
  if (facts.settled) {
    // With marks of seq 40 and pull 7, a known_seq of 41 settles the outcome and 40 does not. At
    // 40, a pull_count of 8 settles it too, but only if it has no version; with one, just the
    // sequence counts.
    if (known_seq > facts.settled->first) return true;
    return !facts.version && pull_count > facts.settled->second;
  }
  // Without marks the version stands in, and reaching it is enough. An outcome with neither marks
  // nor version never settles here.
  return facts.version && known_seq >= *facts.version;
}

}  // namespace

// Pending and failed operations are never settled, whatever the counters say, while a finished one
// without stored JSON has nothing to wait for and is settled at once.
bool outcome_is_settled(const OutboxOp& op, std::uint64_t known_seq, std::uint64_t pull_count) {
  if (is_pending(op.state) || op.state == OpState::failed) return false;
  if (!op.outcome_json) return true;
  return settled_by(outcome_facts(*op.outcome_json), known_seq, pull_count);
}

sqlite::Result<std::pair<std::uint64_t, std::uint64_t>> unit_settle_marks(sqlite::Connection& db, const Uuid& unit) {
  auto row = db.query_optional<std::tuple<std::uint64_t, std::uint64_t>>(
      "SELECT known_seq, pull_count FROM folders WHERE folder_id = ?1", {unit});
  if (!row) return tl::unexpected(row.error());
  // An unknown folder reads as zero for both counters. No unsigned mark is below zero, so outcomes
  // that carry marks stay unsettled, apart from failed and deferred ones.
  if (!*row) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  return std::pair{std::get<0>(**row), std::get<1>(**row)};
}

// Not the opposite of outcome_is_settled: pending and failed operations give false in both. It
// also gives false if the outcome names no target, or one other than the operation's own folder
// and node.
bool outcome_unsettled(const OutboxOp& op, std::uint64_t known_seq, std::uint64_t pull_count) {
  if (op.state != OpState::done || !op.outcome_json) return false;
  const OutcomeFacts facts = outcome_facts(*op.outcome_json);
  if (!facts.target || facts.target->first != op.folder_id || facts.target->second != op.node_id) return false;
  return !settled_by(facts, known_seq, pull_count);
}

sqlite::Result<bool> outcome_unsettled_in_unit(sqlite::Connection& db, const OutboxOp& op) {
  // Repeats the first test of outcome_unsettled to spare the folders query when the answer is
  // already known.
  if (op.state != OpState::done || !op.outcome_json) return false;
  auto marks = unit_settle_marks(db, op.folder_id);
  if (!marks) return tl::unexpected(marks.error());
  return outcome_unsettled(op, marks->first, marks->second);
}

// Pending and failed operations count as unsettled here, since outcome_is_settled returns false
// for them. The counters are read once, so all operations are judged against the same values.
sqlite::Result<bool> node_has_unsettled_ops(sqlite::Connection& db, const Uuid& unit, const Uuid& node) {
  auto marks = unit_settle_marks(db, unit);
  if (!marks) return tl::unexpected(marks.error());
  auto ops = list_ops_touching_node(db, unit, node);
  if (!ops) return tl::unexpected(ops.error());
  for (const auto& op : *ops) {
    if (!outcome_is_settled(op, marks->first, marks->second)) return true;
  }
  return false;
}

}  // namespace lockwren::sync
