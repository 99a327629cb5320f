#pragma once
// Mount points of shared units and the pinned account keys of sharers, each
// one transaction on the store: the check and the write that depends on it
// see the same rows.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/pins.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kPinChangedElsewhereLog =
    "een pin is intussen door een ander proces gezet; niet overschreven";

// False, with nothing written, when any node (trashed ones too) or a
// create-mount op on its way already mounts the unit; else earlier failed
// create-mount ops of it are cancelled for the remount and the new op queued.
tl::expected<bool, SyncError> queue_mount_op(Store& store, const Uuid& unit,
                                             const std::vector<std::int64_t>& earlier_op_ids, const OutboxOp& op);

// Fills an empty pins table from the login profile; a table with any pin is
// left as it is (0).
tl::expected<std::uint32_t, SyncError> seed_pins(Store& store, const std::vector<PinRow>& pins);

// The fingerprint of each user's pin as the caller saw it before its action;
// a user missing from the map had no pin.
using SeenFingerprints = std::map<Uuid, std::optional<std::string>>;

// In the caller's write transaction: each pin is written only while the
// stored one is still what the caller saw; a pin another process changed
// meanwhile stays (logged).
sqlite::Result<void> store_profile_pins(sqlite::Connection& db, const std::vector<PinRow>& pins,
                                        const SeenFingerprints& seen);

// The pins and the end of the unit's lease, stored together.
tl::expected<void, SyncError> store_pins_and_release(Store& store, const std::vector<PinRow>& pins,
                                                     const SeenFingerprints& seen, const Uuid& unit,
                                                     std::string_view holder);

// Accepts the unit's owner while the stored status (tamper not looked at) is
// still `expected`: writes the owner's pin if given, the status ok and
// clears the release. Otherwise SyncError blocked for `blocked_id`, nothing
// written; a unit without a row is not_found.
tl::expected<void, SyncError> confirm_owner(Store& store, const Uuid& unit, const FolderStatus& expected,
                                            const Uuid& blocked_id, const std::optional<PinRow>& owner_pin);

}  // namespace lockwren::sync
