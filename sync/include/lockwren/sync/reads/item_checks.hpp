#pragma once
// Read-only questions about one item (its keep policy after inheritance, its
// presence, whether its local copy may go, its versions) and the checks the
// outbox code makes before it places an item under a new parent.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <lockwren/sync/reads/item_context.hpp>
#include <lockwren/sync/reads/item_target.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kMoveIntoSharedText = "Verplaatsen tussen gedeelde mappen is nog niet mogelijk.";
inline constexpr std::string_view kMoveIntoItselfText =
    "Een map kan niet in zichzelf of in een van haar submappen verplaatst worden.";
inline constexpr int kPolicyWalkLimit = 4096;
inline constexpr int kAncestorWalkLimit = 1024;

// In the caller's transaction. Keep policy 0 or 1: the first stored policy on
// the way up (through mount points into the mounting unit) decides, else the
// default. No node row: not_found.
sqlite::Result<std::uint8_t> effective_policy(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                              std::uint8_t default_policy);

// In the caller's transaction: refuses (invalid_name) placing node under
// parent when parent is node or lies below it, walking up through node rows
// and waiting create ops. A walk that does not end within 1024 steps is a
// damaged tree and refuses too: allowing it could close a loop.
sqlite::Result<void> check_no_parent_cycle(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                           const Uuid& parent);

// The same walk as the keep-local answer for the provider: true when the
// item stays on this device; always_local is the engine's default.
sqlite::Result<bool> effective_keep_local(sqlite::Connection& db, const Uuid& unit, const Uuid& node,
                                          bool always_local);

tl::expected<std::uint8_t, SyncError> read_effective_policy(Store& store, const Uuid& unit, const Uuid& node,
                                                            std::uint8_t default_policy);
tl::expected<Presence, SyncError> read_node_presence(Store& store, const Uuid& unit, const Uuid& node);
tl::expected<std::pair<FolderRow, std::vector<VersionRow>>, SyncError> read_node_versions(Store& store,
                                                                                          const Uuid& unit,
                                                                                          const Uuid& node);

struct MoveCheck {
  UnitContext item;
  Uuid parent{};  // the new parent as it resolved
};
tl::expected<MoveCheck, SyncError> check_move_within_unit(Store& store, const Uuid& unit, const Uuid& node,
                                                          const Uuid& new_parent);
// The folder the parent reference points at (resolve_item_target).
tl::expected<std::pair<FolderRow, Uuid>, SyncError> resolve_parent_target(Store& store, const Uuid& unit,
                                                                          const Uuid& parent);

}  // namespace lockwren::sync
