/*
 * Writes mount ops, pins and the acceptance of an owner, with each check made in the same write
 * transaction as the change that rests on it. A caller reads and decides earlier, without a lock,
 * and hands in what it saw: fingerprints for the pins, a status for the acceptance. When the store
 * no longer matches, a pin is skipped with a log line, while an acceptance is refused with an
 * error.
 */
#include "moves/sharer_ops.hpp"

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/mounts.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>

namespace lockwren::sync {

tl::expected<bool, SyncError> queue_mount_op(Store& store, const Uuid& unit,
                                             const std::vector<std::int64_t>& earlier_op_ids, const OutboxOp& op) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
    auto& db = tx.db();
    auto mounted = all_mounts(db);
    if (!mounted) return tl::unexpected(mounted.error());
    if (mounted->contains(unit)) return false;
    // The cancelling and the new insert share one transaction, so the failed ops do not disappear
    // without the op that replaces them.
    for (const auto op_id : earlier_op_ids) {
      if (auto superseded = cancel_failed_mount_op(db, op_id); !superseded) return tl::unexpected(superseded.error());
    }
    if (auto inserted = insert_op(db, op); !inserted) return tl::unexpected(inserted.error());
    return true;
  });
}

tl::expected<std::uint32_t, SyncError> seed_pins(Store& store, const std::vector<PinRow>& pins) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::uint32_t, SyncError> {
    auto stored = load_pins(tx.db());
    if (!stored) return tl::unexpected(stored.error());
    // One stored pin is enough to stop the seeding, even if it belongs to a user who is not in the
    // given list.
    if (!stored->empty()) return 0u;
    for (const auto& pin : pins) {
      if (auto written = upsert_pin(tx.db(), pin); !written) return tl::unexpected(written.error());
    }
    return static_cast<std::uint32_t>(pins.size());
  });
}

sqlite::Result<void> store_profile_pins(sqlite::Connection& db, const std::vector<PinRow>& pins,
                                        const SeenFingerprints& seen) {
  for (const auto& pin : pins) {
    auto stored = get_pin(db, pin.user_id);
    if (!stored) return tl::unexpected(stored.error());
    const auto saw = seen.find(pin.user_id);
    // No entry in the map and an entry without a value both mean that no pin was seen. A pin seen
    // as A is written only while A is stored: if B is stored now, or the pin is gone, it is
    // skipped, and so is a pin seen as absent that exists by now.
    const std::optional<std::string> expected = saw == seen.end() ? std::nullopt : saw->second;
    const std::optional<std::string> now = *stored ? std::optional<std::string>((*stored)->fingerprint) : std::nullopt;
    if (now != expected) {
      client::log::warn(kEngineTarget, kPinChangedElsewhereLog);
      // A skipped pin is not an error, so the remaining pins are still written and
      // store_pins_and_release still ends the lease.
      continue;
    }
    if (auto written = upsert_pin(db, pin); !written) return tl::unexpected(written.error());
  }
  return {};
}

tl::expected<void, SyncError> store_pins_and_release(Store& store, const std::vector<PinRow>& pins,
                                                     const SeenFingerprints& seen, const Uuid& unit,
                                                     std::string_view holder) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    if (auto stored = store_profile_pins(tx.db(), pins, seen); !stored) return tl::unexpected(stored.error());
    auto released = release_lease(tx.db(), unit, holder);
    if (!released) return tl::unexpected(released.error());
    return {};
  });
}

tl::expected<void, SyncError> confirm_owner(Store& store, const Uuid& unit, const FolderStatus& expected,
                                            const Uuid& blocked_id, const std::optional<PinRow>& owner_pin) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    auto& db = tx.db();
    auto row = required_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    // Compared before the first write, so a status that changed since the caller's read leaves
    // both the pin and the folder row as they were.
    if (folder_column_status(*row) != expected) return tl::unexpected(SyncError(SyncError::Blocked{blocked_id}));
    if (owner_pin) {
      if (auto written = upsert_pin(db, *owner_pin); !written) return tl::unexpected(written.error());
    }
    auto ok = store_folder_status(db, unit, kStatusOk, std::nullopt, std::nullopt);
    if (!ok) return tl::unexpected(ok.error());
    auto kept = set_folder_released(db, unit, false);
    if (!kept) return tl::unexpected(kept.error());
    return {};
  });
}

}  // namespace lockwren::sync
