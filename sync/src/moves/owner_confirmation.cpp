/*
 * Lists the units whose stored status waits for their sharer to be confirmed, and carries out that
 * confirmation. A confirmation starts from the stored status, checks the typed code against the
 * fingerprint kept there, and asks the server for the folder to find account keys with that same
 * fingerprint. The keys become a confirmed pin, which confirm_owner writes together with the ok
 * status, and a pull of the unit follows. The store is not locked between these steps, so the
 * status read at the start goes along to the write and is compared again there.
 */
#include <lockwren/sync/moves/owner_confirmation.hpp>

#include <map>
#include <utility>

#include <lockwren/client/log.hpp>
#include <lockwren/client/tree/trust.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/pins.hpp>

#include "moves/sharer_ops.hpp"

namespace lockwren::sync {

namespace {

// An entry counts only when three things agree: the user id it is listed under, the user id inside
// the decoded keys, and the fingerprint computed from those keys. The server's own labels are thus
// not enough to pass other keys off as the sharer's.
std::optional<core::AccountPublicKeys> sharer_keys_of(const Uuid& entry_user, const core::Bytes& payload,
                                                      const Uuid& sharer, std::string_view fingerprint) {
  if (entry_user != sharer) return std::nullopt;
  auto keys = core::decode_account_public_keys(payload);
  if (!keys || keys->user_id != sharer) return std::nullopt;
  if (!client::tree::codes_match(core::account_fingerprint(*keys), fingerprint)) return std::nullopt;
  return *keys;
}

// The sharer's pin as the acceptance writes it: an earlier pin's e-mail
// address is kept.
PinRow confirmed_pin(const std::vector<PinRow>& pins, const core::AccountPublicKeys& keys, std::int64_t now_ms) {
  PinRow pin;
  pin.user_id = keys.user_id;
  pin.account_public_keys = core::account_public_keys_payload(keys);
  pin.fingerprint = core::account_fingerprint(keys);
  for (const PinRow& earlier : pins) {
    if (earlier.user_id == keys.user_id) pin.email = earlier.email;
  }
  // The first-seen time starts anew here, even for a user who was pinned before.
  pin.first_seen_ms = now_ms;
  pin.confirmed = true;
  return pin;
}

}  // namespace

std::optional<core::AccountPublicKeys> find_sharer_keys(const client::wire::FolderInfo& folder, const Uuid& sharer,
                                                        std::string_view fingerprint) {
  // A member entry that fails a check does not end the search: later members and then the chain
  // keys are still tried, so a sharer missing from the member list can be found too.
  for (const auto& member : folder.members) {
    if (auto keys = sharer_keys_of(member.user_id, member.account_public_keys, sharer, fingerprint)) return keys;
  }
  for (const auto& key : folder.chain_keys) {
    if (auto keys = sharer_keys_of(key.user_id, key.account_public_keys, sharer, fingerprint)) return keys;
  }
  return std::nullopt;
}

tl::expected<std::vector<SharerWait>, SyncError> read_sharer_waits(Store& store) {
  return with_read_tx(store, [](Transaction& tx) -> tl::expected<std::vector<SharerWait>, SyncError> {
    auto rows = tx.db().query_all<std::tuple<Uuid, std::optional<std::string>>>(
        "SELECT folder_id, status_detail FROM folders WHERE status = ?1 AND tamper IS NULL ORDER BY folder_id",
        {kStatusNeedsOwnerConfirmation});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<SharerWait> waits;
    for (const auto& [unit, detail] : *rows) {
      // A row whose detail does not decode to this waiting status is left out of the list instead
      // of failing the whole read.
      FolderStatus status = decode_folder_status(kStatusNeedsOwnerConfirmation, detail, unit);
      if (auto* waiting = std::get_if<FolderStatus::NeedsOwnerConfirmation>(&status.value)) {
        waits.push_back({unit, std::move(*waiting)});
      }
    }
    return waits;
  });
}

boost::asio::awaitable<tl::expected<void, SyncError>> confirm_sharer(std::shared_ptr<Engine> engine, Uuid unit,
                                                                     std::string code) {
  auto read = [unit](Store& store) { return read_unit_status_and_tamper(store, unit); };
  auto stored = co_await run_on_store(engine->runtime, engine->store, read);
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  // Kept whole, since confirm_owner compares it with the status stored by then; the request to the
  // server in between leaves time for another task to change the row.
  const FolderStatus expected = stored->first;
  const auto* waiting = std::get_if<FolderStatus::NeedsOwnerConfirmation>(&expected.value);
  if (waiting == nullptr || stored->second) {
    co_return tl::unexpected(SyncError(SyncError::Server{"user", std::string(kNotWaitingForSharerText)}));
  }
  // Checked before the server is asked, so a mistyped code costs no request and changes nothing.
  if (!client::tree::codes_match(code, waiting->fingerprint)) {
    co_return tl::unexpected(SyncError(SyncError::Crypto{std::string(kSharerCodeMismatchText)}));
  }
  auto folder = co_await engine->api->get_folder(unit);
  if (!folder) co_return tl::unexpected(sync_error_from_api(folder.error(), unit));
  auto keys = find_sharer_keys(*folder, waiting->user_id, waiting->fingerprint);
  if (!keys) co_return tl::unexpected(SyncError(SyncError::Crypto{std::string(kSharerKeyUnknownText)}));

  auto load = [](Store& store) { return read_pins(store); };
  auto pins = co_await run_on_store(engine->runtime, engine->store, load);
  if (!pins) co_return tl::unexpected(std::move(pins.error()));
  const PinRow pin = confirmed_pin(*pins, *keys, engine->store->now_ms());
  // The unit is passed twice: as the row to change and as the id that the blocked error names.
  auto write = [unit, expected, pin](Store& store) { return confirm_owner(store, unit, expected, unit, pin); };
  if (auto written = co_await run_on_store(engine->runtime, engine->store, write); !written) {
    co_return tl::unexpected(std::move(written.error()));
  }
  client::log::info(kPullTarget, "deler bevestigd");

  // The pin and the ok status are already stored at this point, so an error from the pull reaches
  // the caller without undoing the confirmation.
  auto pulled = co_await pull_unit(engine, unit, PullOptions{});
  if (!pulled) co_return tl::unexpected(std::move(pulled.error()));
  co_return tl::expected<void, SyncError>{};
}

}  // namespace lockwren::sync
