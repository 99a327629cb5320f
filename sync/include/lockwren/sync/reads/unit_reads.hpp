#pragma once
// Read-only questions about a whole unit or the store as a whole, each one
// deferred transaction on the caller's thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lockwren/core/folder_state.hpp>
#include <lockwren/sync/engine/server_events.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/folder_status.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kAnchorGenerationKey = "anchor_generation";
inline constexpr std::string_view kNoAnchorGenerationText = "geen ankergeneratie";

// The user's role in the unit's stored snapshot; none when the snapshot does
// not decode or does not name the user.
std::optional<core::Role> member_role(const FolderRow& row, const Uuid& user);

// In the caller's transaction: read-only or unlisted, an unreadable snapshot,
// a user outside the member table and a viewer all read as read-only.
bool read_only_for_user(const FolderRow& row, const Uuid& user);

tl::expected<std::map<Uuid, std::uint64_t>, SyncError> read_known_seqs(Store& store);
// The hello entries, in their order (twice if listed twice), whose unit the
// known heads lack or know at a lower sequence number.
std::vector<Uuid> units_behind_hello(const std::vector<FolderData>& folders,
                                     const std::map<Uuid, std::uint64_t>& known);
// The effective status: a tamper report stands above the stored one.
tl::expected<FolderStatus, SyncError> read_unit_status(Store& store, const Uuid& unit);
// The stored status without the tamper layer, and whether a report exists.
tl::expected<std::pair<FolderStatus, bool>, SyncError> read_unit_status_and_tamper(Store& store, const Uuid& unit);
// An unreadable snapshot: busy for the unit (it is not ready yet).
tl::expected<bool, SyncError> read_is_unit_owner(Store& store, const Uuid& unit, const Uuid& user);
tl::expected<bool, SyncError> read_unit_read_only(Store& store, const Uuid& unit, const Uuid& user);
tl::expected<std::string, SyncError> read_anchor_generation(Store& store);
tl::expected<std::uint64_t, SyncError> read_feed_cursor(Store& store);
// Pending ops, failed ops and done creates whose outcome the unit has not
// caught up with, saturating.
tl::expected<std::uint64_t, SyncError> pending_work_read(Store& store);

}  // namespace lockwren::sync
