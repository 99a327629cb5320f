/*
 * Ties a local database to one account and turns its rows into the state an engine starts from.
 * bind_store_to_account checks or records the owner in one write transaction, tidies leases and
 * failed work, and reads heads, pins, root folder and anchor generation into an AccountBinding;
 * spool files are cleaned only after that has succeeded. The pin helpers convert between database
 * rows and client pins and write changed pins back without overwriting another writer's keys.
 */
#include <lockwren/sync/engine/account_binding.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>

namespace lockwren::sync {

// Stores the value the first time and from then on accepts only the same one, so a database bound
// to one account is refused for another.
sqlite::Result<void> bind_meta_value(sqlite::Connection& db, std::string_view key, std::string_view value) {
  auto stored = get_meta(db, key);
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (!*stored) return set_meta(db, key, value);
  if (**stored != value) return tl::unexpected(SyncError(SyncError::Storage{std::string(kOtherAccountText)}));
  return {};
}

PinRow pin_row_from_pin(const Uuid& user_id, const client::Pin& pin) {
  return PinRow{user_id,   pin.account_public_keys,      pin.fingerprint,
                pin.email, pin.first_seen.unix_millis(), pin.confirmed};
}

client::Pin pin_from_row(const PinRow& row) {
  client::Pin pin;
  pin.account_public_keys = row.account_public_keys;
  pin.fingerprint = row.fingerprint;
  pin.email = row.email;
  pin.first_seen = client::wire::DateTime::from_unix_millis(row.first_seen_ms);
  pin.confirmed = row.confirmed;
  return pin;
}

bool pin_row_differs(const std::map<Uuid, PinRow>& stored, const PinRow& row) {
  auto found = stored.find(row.user_id);
  return found == stored.end() || !(found->second == row);
}

// last_known is what the caller last saw in the database. A row that no longer matches it is
// skipped with a warning and the call still succeeds, so success does not mean that every row was
// written.
sqlite::Result<void> save_pins(sqlite::Connection& db, const std::vector<PinRow>& rows,
                               const std::map<Uuid, PinRow>& last_known) {
  for (const PinRow& row : rows) {
    auto known = last_known.find(row.user_id);
    auto stored = get_pin(db, row.user_id);
    if (!stored) return tl::unexpected(std::move(stored.error()));
    // With no known pin there must be no stored one; with a known pin the stored one must have the
    // same keys. Example: last seen with keys A, now stored with keys B or gone, gives false.
    // Email and confirmation are not compared.
    const bool unchanged = known == last_known.end()
                               ? !*stored
                               : *stored && (*stored)->account_public_keys == known->second.account_public_keys;
    if (!unchanged) {
      client::log::warn(kEngineTarget, "een pin is intussen door een ander proces gezet; niet overschreven");
      continue;
    }
    if (auto written = upsert_pin(db, row); !written) return tl::unexpected(std::move(written.error()));
  }
  return {};
}

tl::expected<AccountBinding, SyncError> bind_store_to_account(Store& store, SyncFs& fs, const Uuid& user_id,
                                                              const Uuid& writer_id, std::string_view server,
                                                              bool always_local) {
  const std::int64_t now = store.now_ms();
  auto bound = with_write_tx(store, [&](Transaction& tx) -> tl::expected<AccountBinding, SyncError> {
    auto& db = tx.db();
    // The two owner checks come before writer_id is set unconditionally, so another account's
    // database fails before that value is replaced.
    if (auto done = bind_meta_value(db, "user_id", client::wire::format_uuid(user_id)); !done) {
      return tl::unexpected(std::move(done.error()));
    }
    if (auto done = bind_meta_value(db, "server", server); !done) return tl::unexpected(std::move(done.error()));
    if (auto done = set_meta(db, "writer_id", client::wire::format_uuid(writer_id)); !done) {
      return tl::unexpected(std::move(done.error()));
    }
    auto policy = get_meta(db, "default_policy");
    if (!policy) return tl::unexpected(std::move(policy.error()));
    // Written only when absent: a later opening with a different always_local leaves the stored
    // policy as it is.
    if (!*policy) {
      if (auto done = set_meta(db, "default_policy", always_local ? "always_local" : "online_only"); !done) {
        return tl::unexpected(std::move(done.error()));
      }
    }
    auto stale = purge_expired_leases(db, now);
    if (!stale) return tl::unexpected(std::move(stale.error()));
    if (*stale > 0) client::log::info(kEngineTarget, "verlopen leases opgeruimd", {{"stale", *stale}});
    auto retried = requeue_bare_401_failures(db);
    if (!retried) return tl::unexpected(std::move(retried.error()));
    if (*retried > 0) {
      client::log::info(kEngineTarget, "door een kale 401 mislukte opdrachten opnieuw", {{"retried", *retried}});
    }

    AccountBinding binding;
    auto folders = list_folders(db);
    if (!folders) return tl::unexpected(std::move(folders.error()));
    for (const FolderRow& row : *folders) {
      // A known_seq of 0 means no head is recorded, so the folder gets no entry in the map.
      if (row.known_seq != 0) binding.known_heads[row.folder_id] = client::KnownHead{row.known_seq, row.known_hash};
    }
    auto pins = load_pins(db);
    if (!pins) return tl::unexpected(std::move(pins.error()));
    for (const PinRow& row : *pins) binding.pins[row.user_id] = pin_from_row(row);
    auto root = get_meta(db, "root_folder");
    if (!root) return tl::unexpected(std::move(root.error()));
    if (*root) binding.root_folder = client::wire::parse_hyphenated_uuid(**root);
    auto generation = get_meta(db, "anchor_generation");
    if (!generation) return tl::unexpected(std::move(generation.error()));
    if (*generation) {
      binding.anchor_generation = std::move(**generation);
    } else {
      // Made at the first binding and stored in the same transaction, so later openings read the
      // same generation back.
      binding.anchor_generation = client::wire::format_uuid(new_random_uuid());
      if (auto done = set_meta(db, "anchor_generation", binding.anchor_generation); !done) {
        return tl::unexpected(std::move(done.error()));
      }
    }
    return binding;
  });
  if (!bound) return bound;
  // Takes the store itself, so it runs after the write transaction has ended; its failure fails
  // the whole call.
  if (auto cleaned = clean_orphan_spool_files(store, fs); !cleaned) return tl::unexpected(std::move(cleaned.error()));
  return bound;
}

}  // namespace lockwren::sync
