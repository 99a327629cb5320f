#pragma once
// Moves across units. A rename or move inside one unit is one outbox
// operation; a move into a shared folder, out of one or between two cannot
// be. The engine carries it out as a move across units (the item made anew
// in the target unit and deleted in the source), which runs here as a
// background task on the provider's runtime while the item stays at its old
// place on disk; the placeholders follow the engine's changes afterwards.
//
// moves_in_flight holds an item's key from the decision that starts its move
// until the move succeeds, fails for good, or the round drops its postponed
// job; while it is there every further rename of the item is answered
// MovingInBackground. A job is either running or waiting in postponed_moves,
// never both.
//
// Threads: decide_unit_move runs on the rename's thread (a callback thread or
// the watcher's worker); the move task touches the state only under its lock
// and never across the engine call. subtree_survey may run on any thread
// that holds no provider lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/ffi/records.hpp>
#include <lockwren/provider/item_index.hpp>
#include <lockwren/provider/loop_clock.hpp>

namespace lockwren::provider {

class ProviderState;
enum class Refusal : std::uint8_t;

// One move of an item into another unit.
struct UnitMoveJob {
  std::string key;            // the item to move
  std::string target_parent;  // the folder it moves into, as the index knows
                              // it (a shared folder's top level: its mount point)
  std::string unit;           // the item's unit
  std::string target_unit;
  std::optional<std::string> new_name;  // only when the name changes too
  LoopClock::time_point due{};          // made at, or earliest next run when postponed
  std::uint32_t attempts = 0;           // failed runs so far
  friend bool operator==(const UnitMoveJob&, const UnitMoveJob&) = default;
};

// What lies below an item in the engine's data.
struct SubtreeSurvey {
  std::vector<std::string> mounts;  // unit ids of the mount points below, in walk order
  bool uncommitted = false;         // an item below was never committed and has work queued
  friend bool operator==(const SubtreeSurvey&, const SubtreeSurvey&) = default;
};

// Walks the item's subtree over the engine's children, depth first, not
// descending into mount points. TryLater when the walk cannot finish (an
// engine error other than a vanished folder, or more than 1,000,000 items).
tl::expected<SubtreeSurvey, Refusal> subtree_survey(ProviderState& state, const std::string& key);

// Starts the job's move task on the runtime while the state lives;
// otherwise only takes the key out of moves_in_flight.
void start_unit_move(ProviderState& state, UnitMoveJob job);

// The move task: the engine's move across units, then both units marked for
// sending; a transient failure postpones the job (the delay doubling from
// move_retry_delay, at most six runs), a lasting one gives it up with the
// notice its kind calls for. Wakes the loop when done.
boost::asio::awaitable<void> run_unit_move(std::shared_ptr<ProviderState> state, UnitMoveJob job);

// The decision for a rename that moves the item into another unit:
// MovingInBackground after starting (or finding) its move, MoveNotPossible
// with a notice for an item that is or holds a mount point, or the survey's
// refusal. `info` is the engine's view of the item.
std::optional<Refusal> decide_unit_move(ProviderState& state, const ItemRecord& moved, const ffi::ItemRecord& info,
                                        const std::string& target_parent, const std::string& target_unit,
                                        const std::string& name);

}  // namespace lockwren::provider
