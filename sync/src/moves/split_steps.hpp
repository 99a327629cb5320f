#pragma once
// The engine steps a folder split awaits while it runs, and the names they
// give.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/pins.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/pins.hpp>
#include <lockwren/sync/tables/split_rows.hpp>
#include <lockwren/sync/tables/split_state.hpp>
#include "moves/split_ops.hpp"

namespace boost::asio {
class thread_pool;
}

namespace lockwren::sync {

struct Engine;

// The mount point's name while the split runs: the stored name (U+FFFD for
// what is not UTF-8) followed by " (wordt gedeeld)".
std::string mount_share_name(core::ByteView original_name);

// The login profile's pins (ascending user id) that the store does not hold
// exactly so; none without a profile map.
std::vector<PinRow> changed_pin_rows(const std::optional<std::map<Uuid, client::Pin>>& profile_pins,
                                     const std::map<Uuid, PinRow>& stored);

inline constexpr std::string_view kDecidedElsewhereLog = "afsplitsing door een ander proces beslist";

// What another process decided for a split whose work it held: the row's
// state, read in one transaction on the blocking pool. A state text that is
// none of the five reads as done, since no process can carry it on; a row
// that is gone is not_found.
boost::asio::awaitable<tl::expected<SplitState, SyncError>> read_split_decision(boost::asio::thread_pool& pool,
                                                                                std::shared_ptr<Store> store,
                                                                                std::int64_t split_id);

inline constexpr std::string_view kSplitMountGiveUpText =
    "De gedeelde map kon niet in de map gezet worden; alles blijft staan.";

struct SplitMountStep {
  SplitMountOutcome outcome = SplitMountOutcome::pending;
  std::optional<std::string> message;  // with give_up
  bool operator==(const SplitMountStep&) const = default;
};

// Puts the split's mount point (a create-mount op beside the split folder,
// under its share name) into the source unit's outbox, unless one stands,
// is on its way or the folder is gone. A stuck earlier op is cancelled
// first, and queueing again counts a round of the split. The check is made
// again inside the write, so two processes never queue two.
boost::asio::awaitable<tl::expected<SplitMountStep, SyncError>> queue_split_mount_point(std::shared_ptr<Engine> engine,
                                                                                        SplitRow split);

struct SplitChildrenOutcome {
  std::optional<std::string> message;  // the split ends with it
  bool pending = false;                // a child is still on its way or waits for a later round
  bool moved = false;                  // this call queued a move
  bool operator==(const SplitChildrenOutcome&) const = default;
};

// Children moved together: their checks, writes and commit shared.
inline constexpr std::size_t kSplitMoveBatch = 256;

// Moves every child of the split folder that can move now into the new
// unit's root, a batch of moves across units at a time, each child as
// move_across_units would move it. A child that cannot move
// (stuck outbox work, or an error that will not pass) ends the split with
// the stuck text; one that must wait leaves the others going.
boost::asio::awaitable<tl::expected<SplitChildrenOutcome, SyncError>> move_split_children(
    std::shared_ptr<Engine> engine, SplitRow split, const CancelToken& cancel);

}  // namespace lockwren::sync
