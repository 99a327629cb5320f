/*
 * Moves an item from one unit to another in the background. decide_unit_move refuses the rename at
 * hand, claims the item's key in moves_in_flight and starts a coroutine that has the engine do the
 * move. The key stays claimed through postponed runs and is released on success, on giving up or
 * when the state is already going away, so one item has at most one move under way. The shared
 * bookkeeping goes through with_inner.
 */
#include <lockwren/provider/unit_moves.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/sync/moves/move_across.hpp>
#include "log_targets.hpp"

namespace lockwren::provider {

using Kind = FfiError::Kind;

namespace {

// A walk over more items than this is not finished; the rename waits.
constexpr std::uint64_t kMaxSurveyItems = 1'000'000;
// Runs in all before a transiently failing move is given up.
constexpr std::uint32_t kMaxMoveRuns = 6;

// Gives a failed move up: the notice its kind calls for, appended even when
// already listed, so that each failure is told.
void give_up(ProviderInner& inner, const UnitMoveJob& job, Kind kind) {
  // Releasing the key lets a later rename start a fresh move.
  inner.moves_in_flight.erase(job.key);
  switch (kind) {
    case Kind::read_only:
      inner.notices.push_back(kNoticeReadOnly);
      inner.move_failed = true;
      break;
    case Kind::too_large:
      inner.notices.push_back(kNoticeTooLarge);
      inner.move_failed = true;
      break;
    case Kind::invalid_name: inner.notices.push_back(kNoticeSharedMoveRefused); break;
    default: inner.move_failed = true; break;
  }
}

}  // namespace

tl::expected<SubtreeSurvey, Refusal> subtree_survey(ProviderState& state, const std::string& key) {
  SubtreeSurvey survey;
  std::vector<std::string> stack{key};
  std::uint64_t counted = 0;
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto children = state.engine().list_children(folder);
    if (!children) {
      // A folder that vanished after it was listed holds nothing to survey, so the walk goes on.
      if (children.error().kind == Kind::not_found) continue;
      state.note_engine_error(children.error());
      return tl::unexpected(Refusal::TryLater);
    }
    for (const ffi::ItemRecord& child : *children) {
      // Counted over the whole walk, not per folder: item 1,000,000 still passes, the next one
      // ends it.
      if (++counted > kMaxSurveyItems) return tl::unexpected(Refusal::TryLater);
      if (child.version == 0 && child.busy) survey.uncommitted = true;
      // A mount is noted but not entered; what lies under it is not part of the survey.
      if (child.mount) {
        survey.mounts.push_back(*child.mount);
      } else if (child.is_folder) {
        stack.push_back(child.key);
      }
    }
  }
  return survey;
}

void start_unit_move(ProviderState& state, UnitMoveJob job) {
  auto alive = state.weak_from_this().lock();
  if (!alive) {
    state.with_inner([&](ProviderInner& inner) { inner.moves_in_flight.erase(job.key); });
    return;
  }
  // Taken before the call below, which moves from alive; function arguments are evaluated in no
  // fixed order.
  client::Runtime& runtime = alive->runtime();
  boost::asio::co_spawn(runtime.io_context(), run_unit_move(std::move(alive), std::move(job)), boost::asio::detached);
}

boost::asio::awaitable<void> run_unit_move(std::shared_ptr<ProviderState> state, UnitMoveJob job) {
  // Holds the engine for as long as the coroutine is suspended.
  auto facade = state->engine().shared_from_this();
  auto moved = co_await facade->run_move_across_units(job.key, job.target_parent, job.new_name);
  if (moved) {
    client::log::debug(kLocalTarget, sync::kMoveQueuedLog);
    // Both units marked for sending before the move counts as ended.
    state->add_unit_to_send(job.unit);
    state->add_unit_to_send(job.target_unit);
    state->with_inner([&](ProviderInner& inner) { inner.moves_in_flight.erase(job.key); });
  } else {
    const Kind kind = moved.error().kind;
    state->note_engine_error(moved.error());
    client::log::info(kLocalTarget, "verplaatsing tussen eenheden lukte niet", {{"soort", engine_kind_name(kind)}});
    const auto now = state->clock().now();
    const auto base = state->options().move_retry_delay;
    state->with_inner([&](ProviderInner& inner) {
      // attempts counts the runs before this one, so the sixth run (5 + 1) is the last; a kind
      // that waits for the user ends it at once.
      if (waits_for_user(kind) || job.attempts + 1 >= kMaxMoveRuns) {
        give_up(inner, job, kind);
        return;
      }
      // The wait doubles: 1, 2, 4, 8 and 16 times the base delay for attempts 0 to 4.
      job.due = now + base * (std::int64_t{1} << job.attempts);
      ++job.attempts;
      // The key is left in moves_in_flight, so a rename in the meantime is still answered with
      // MovingInBackground.
      inner.postponed_moves.push_back(std::move(job));
    });
  }
  state->wake.notify();
}

// Every path returns a refusal, since the move is never done by the rename itself;
// MovingInBackground is the answer both for a move just started and for one already running.
std::optional<Refusal> decide_unit_move(ProviderState& state, const ItemRecord& moved, const ffi::ItemRecord& info,
                                        const std::string& target_parent, const std::string& target_unit,
                                        const std::string& name) {
  const bool running = state.with_inner([&](ProviderInner& inner) { return inner.moves_in_flight.count(moved.key); });
  if (running) return Refusal::MovingInBackground;
  if (state.is_deletion_pending(moved.key)) return Refusal::MovingInBackground;
  auto survey = subtree_survey(state, moved.key);
  if (!survey) return survey.error();
  if (!survey->mounts.empty() || info.mount) {
    state.add_notice(kNoticeSharedMoveRefused);
    return Refusal::MoveNotPossible;
  }
  // Two renames of one item may decide at once; only the first starts it.
  const bool started = state.with_inner([&](ProviderInner& inner) {
    if (!inner.moves_in_flight.insert(moved.key).second) return false;
    inner.move_failed = false;
    return true;
  });
  if (!started) return Refusal::MovingInBackground;
  UnitMoveJob job;
  job.key = moved.key;
  job.target_parent = target_parent;
  job.unit = win::first_component(moved.key);
  job.target_unit = target_unit;
  // Left unset when the name stays the same.
  if (moved.name != name) job.new_name = name;
  job.due = state.clock().now();
  start_unit_move(state, std::move(job));
  return Refusal::MovingInBackground;
}

}  // namespace lockwren::provider
