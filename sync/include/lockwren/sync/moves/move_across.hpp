#pragma once
// Moving an item (a file, or a folder with its subtree) from one unit into
// another: the item is made anew in the target and deleted in the source,
// queued as one move. Every file's content is fetched from the server into a
// spool copy and checked against the source's snapshot, so the move works
// for items whose content is not on this device. Nothing is sent here; the
// push rounds commit the move, the deletions only after the creations.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/intake/move_plan.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>

namespace lockwren::sync {

struct Engine;

inline constexpr std::string_view kMoveContentMismatchText = "de opgehaalde inhoud past niet bij de momentopname";
inline constexpr std::string_view kMoveNotPreparedLog = "verplaatsing niet voorbereid";
inline constexpr std::string_view kMoveQueuedLog = "verplaatsing tussen eenheden in de outbox";
inline constexpr std::string_view kMoveSpoolUndeletableLog = "spoolkopie van een verplaatsing niet te wissen";

struct MoveAcrossRequest {
  Uuid source_unit{};
  Uuid source_node{};
  Uuid target_unit{};
  Uuid target_parent{};                 // a folder or mount point in the target
  std::optional<std::string> new_name;  // the item's own name when absent
};

struct MoveAcrossResult {
  std::int64_t move_id = 0;
  std::vector<std::int64_t> op_ids;  // as written: creations, then deletions
  Uuid target_unit{};                // where the item lands: a mount point's mounted unit
  Uuid new_node{};
  bool operator==(const MoveAcrossResult&) const = default;
};

// Whether the plan item's content must be fetched into a spool copy: a file
// with no copy in the target, or whose copy there differs.
bool move_item_needs_copy(const MovePlanItem& item);

boost::asio::awaitable<tl::expected<MoveAcrossResult, SyncError>> move_across_units(std::shared_ptr<Engine> engine,
                                                                                    MoveAcrossRequest request,
                                                                                    const CancelToken& cancel);

}  // namespace lockwren::sync
