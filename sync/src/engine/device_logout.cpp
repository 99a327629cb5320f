/*
 * Signs a device out: it refuses while local work is pending, ends the session on the server, then
 * removes the local database and either rewrites or deletes the profile. logout_device drives this
 * and runs the database work on the blocking pool. The work check runs twice, once before any
 * network call and again under the profile lock just before removal, because the state can change
 * in between. Unless the profile is to go too, the database's pins are read before the database is
 * removed and then merged into the profile.
 */
#include <lockwren/sync/engine/device_logout.hpp>

#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/account/session_renewal.hpp>
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/clock.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/pins.hpp>

#include <boost/asio/thread_pool.hpp>

#include <system_error>

namespace lockwren::sync {

namespace {

using Kind = LogoutError::Kind;

tl::unexpected<LogoutError> fail(Kind kind) { return tl::unexpected(LogoutError{kind, 0, std::nullopt, std::nullopt}); }
// The count is the number of unsent items; 0 means that leases, not unsent work, keep the sign-out
// from going on.
tl::unexpected<LogoutError> fail_busy(std::uint64_t count) {
  return tl::unexpected(LogoutError{Kind::busy, count, std::nullopt, std::nullopt});
}
tl::unexpected<LogoutError> fail_storage(SyncError error) {
  return tl::unexpected(LogoutError{Kind::storage, 0, std::nullopt, std::move(error)});
}
tl::unexpected<LogoutError> fail_action(client::ClientError error) {
  return tl::unexpected(LogoutError{Kind::action, 0, std::move(error), std::nullopt});
}
// A damaged profile is reported as a wrong key, every other client error as a profile failure. The
// kind is worked out first because the error is moved into the result after it.
tl::unexpected<LogoutError> fail_profile(client::ClientError error) {
  const Kind kind = error.get<client::ClientError::DamagedProfile>() ? Kind::wrong_kek : Kind::profile;
  return tl::unexpected(LogoutError{kind, 0, std::move(error), std::nullopt});
}

struct WorkCounts {
  std::int64_t unsent = 0;
  std::int64_t leases = 0;
};

// Counts what stands in the way of removing the database. Unsent work and leases are kept apart
// because discard_unsent may override the first but not the second.
tl::expected<WorkCounts, SyncError> count_work(Store& store) {
  const std::int64_t now = store.now_ms();
  WorkCounts counts;
  auto unsent = with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::int64_t, SyncError> {
    auto a = tx.db().query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE state IN (1, 2, 3)");
    if (!a) return tl::unexpected(std::move(a.error()));
    // Rows in state 6 count only while they still name a spool file. Example: three rows in states
    // 1 to 3, one in state 6 with a spool name and one without give 3 + 1 = 4.
    auto b = tx.db().query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE state = 6 AND spool_name IS NOT NULL");
    if (!b) return tl::unexpected(std::move(b.error()));
    return *a + *b;
  });
  if (!unsent) return tl::unexpected(std::move(unsent.error()));
  counts.unsent = *unsent;
  auto leases = with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::int64_t, SyncError> {
    // Both tables are compared with the same moment. The comparison is strict, so a lease whose
    // until_ms equals now has run out and does not count.
    auto c = tx.db().query_one<std::int64_t>(
        "SELECT (SELECT count(*) FROM leases WHERE until_ms > ?1) + "
        "(SELECT count(*) FROM refresh_lease WHERE holder IS NOT NULL AND until_ms > ?1)",
        {now});
    if (!c) return tl::unexpected(std::move(c.error()));
    return *c;
  });
  if (!leases) return tl::unexpected(std::move(leases.error()));
  counts.leases = *leases;
  return counts;
}

// Whether the database file is there: only "it does not exist" is no; any
// other failure to look is an io error, so that nothing is removed blindly.
tl::expected<bool, SyncError> database_exists(const std::filesystem::path& db_path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(db_path, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
  if (ec) return tl::unexpected(sync_error_from_io(ec));
  return status.type() != std::filesystem::file_type::not_found;
}

// A database that forced sign-out goes past: unreadable, or made by a newer
// version of Lockwren (which this one must not open, let alone migrate).
bool forced_past(const SyncError& error) {
  if (is_damaged_database(error)) return true;
  const auto* storage = error.get_if<SyncError::Storage>();
  return storage != nullptr && storage->text == kNewerSchemaText;
}

// A missing database gives an empty list, not an error, so a sign-out without local state can
// still go on.
tl::expected<std::vector<PinRow>, SyncError> database_pins(const std::filesystem::path& db_path) {
  auto exists = database_exists(db_path);
  if (!exists) return tl::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<PinRow>{};
  auto store = open_store(db_path, system_clock());
  if (!store) return tl::unexpected(std::move(store.error()));
  return with_read_tx(**store, [](Transaction& tx) { return load_pins(tx.db()); });
}

// The database's pin replaces the profile's, except that a confirmation of
// the same keys is kept; a confirmed pin of other keys that goes is logged.
void merge_database_pin(std::map<client::ProfileId, client::Pin>& pins, const PinRow& row) {
  client::Pin pin = pin_from_row(row);
  auto found = pins.find(row.user_id);
  // Example: the profile holds keys A confirmed. A database pin with keys A, not confirmed, is
  // saved as confirmed; one with keys B, not confirmed, replaces it and stays unconfirmed.
  if (found != pins.end() && found->second.confirmed && !pin.confirmed) {
    if (found->second.account_public_keys == pin.account_public_keys) {
      pin.confirmed = true;
    } else {
      client::log::warn(kEngineTarget,
                        "een bevestigde pin van het profiel is vervangen door de pin van de lokale toestand",
                        {{"user_id", client::wire::format_uuid(row.user_id)}});
    }
  }
  pins[row.user_id] = std::move(pin);
}

}  // namespace

// Success means that the database may be removed. It takes no lock itself, so the answer holds
// only for the moment of the call; the functions that remove anything call it again while holding
// the profile lock.
LogoutResult check_unsent_work(const std::filesystem::path& db_path, bool discard_unsent) {
  auto exists = database_exists(db_path);
  if (!exists) return fail_storage(std::move(exists.error()));
  if (!*exists) return {};
  auto store = open_store(db_path, system_clock());
  // A failure to open and a failure to count end up in one result, so the forced sign-out below
  // treats both alike.
  tl::expected<WorkCounts, SyncError> counts = store ? count_work(**store)
                                                     : tl::expected<WorkCounts, SyncError>(tl::unexpect, store.error());
  if (!counts) {
    if (discard_unsent && forced_past(counts.error())) return {};
    return fail_storage(std::move(counts.error()));
  }
  if (!discard_unsent && counts->unsent > 0) return fail_busy(static_cast<std::uint64_t>(counts->unsent));
  // Checked whatever discard_unsent says: a forced sign-out drops unsent work, but still waits for
  // leases that have not run out.
  if (counts->leases > 0) return fail_busy(0);
  return {};
}

// Removes the database but keeps a profile with the merged pins. secrets and binding are the
// caller's copies from before the lock, so both are brought up to date from disk here before
// anything is written.
LogoutResult wipe_local_account(const std::filesystem::path& db_path, client::ProfileSecrets secrets,
                                client::ProfileContext binding, bool discard_unsent) {
  auto lock = client::lock_profile_blocking(binding.data_dir);
  if (!lock) return fail_profile(std::move(lock.error()));
  // Comes before the first change, so a refusal here leaves the profile and the database as they
  // were.
  if (auto work = check_unsent_work(db_path, discard_unsent); !work) return work;
  // What another process wrote since the renewal (a new password's profile,
  // renewed tokens) is read again under the lock, never overwritten.
  auto merged = client::reload_profile_secrets(binding, secrets);
  if (!merged) return fail_profile(std::move(merged.error()));
  const bool gone = *merged == client::ReloadOutcome::profile_gone;
  auto stored = client::read_profile(binding.data_dir);
  if (!stored) return fail_profile(std::move(stored.error()));
  if (*stored) binding.profile = std::move(**stored);

  // The database's pins go into the profile before it is removed; pins that
  // cannot be read keep the database, unless a forced sign-out goes past a
  // database that cannot be read at all.
  auto pins = database_pins(db_path);
  if (!pins) {
    if (!(discard_unsent && forced_past(pins.error()))) return fail_storage(std::move(pins.error()));
    client::log::warn(kEngineTarget, "pins van de lokale toestand niet te lezen; alleen die van het profiel blijven",
                      {{"error", sync_error_text(pins.error())}});
    pins = std::vector<PinRow>{};
  }
  if (auto removed = remove_local_state(db_path); !removed) return fail_storage(std::move(removed.error()));
  // The rows are in memory by now, so the merge no longer needs the database.
  for (const PinRow& row : *pins) merge_database_pin(secrets.pins, row);
  // Signed out by another process already: no profile is brought back.
  if (gone) return {};
  if (auto written = client::write_profile(binding.data_dir, binding.profile, binding.kek, secrets); !written) {
    return fail_profile(std::move(written.error()));
  }
  return {};
}

// Takes the profile file away together with the database, so no pins are carried over and no key
// is needed.
LogoutResult remove_local_account(const std::filesystem::path& data_dir, const std::filesystem::path& db_path,
                                  bool discard_unsent) {
  auto lock = client::lock_profile_blocking(data_dir);
  if (!lock) return fail_profile(std::move(lock.error()));
  if (auto work = check_unsent_work(db_path, discard_unsent); !work) return work;
  if (auto removed = remove_local_state(db_path); !removed) return fail_storage(std::move(removed.error()));
  std::error_code error;
  // A file that is already gone is no error for this call, so repeating the sign-out succeeds.
  std::filesystem::remove(data_dir / client::kProfileFileName, error);
  if (error) return fail_profile(client::ClientError::Refused{"Kon het profiel niet verwijderen."});
  return {};
}

boost::asio::awaitable<LogoutResult> logout_device(boost::asio::thread_pool& pool, std::filesystem::path data_dir,
                                                   std::filesystem::path db_path, core::SecretBytes kek_bytes,
                                                   bool discard_unsent, bool remove_profile) {
  if (kek_bytes.size() != 32) co_return fail(Kind::kek_length);
  const core::Key32 kek = core::Key32::from(core::ByteView(kek_bytes.data(), kek_bytes.size()));
  // The key now lives in kek, so the input bytes are let go here instead of staying in the
  // coroutine frame across the network calls.
  kek_bytes = core::SecretBytes();
  if (!data_dir.is_absolute() || !db_path.is_absolute()) co_return fail(Kind::path);
  auto profile = client::read_profile(data_dir);
  if (!profile) co_return fail_profile(std::move(profile.error()));
  if (!*profile) co_return fail(Kind::not_logged_in);

  // Pending work is looked for before the network is used, so a busy device is refused while its
  // session still works.
  auto check = [db_path, discard_unsent] { return check_unsent_work(db_path, discard_unsent); };
  auto checked = co_await client::run_blocking(pool, check);
  if (!checked) co_return fail(Kind::blocking);
  if (!*checked) co_return std::move(*checked);

  auto secrets = client::open_profile_secrets(**profile, kek);
  if (!secrets) co_return fail_profile(std::move(secrets.error()));
  auto api = client::api::new_api_client((*profile)->server, std::nullopt);
  if (!api) co_return fail_action(std::move(api.error()));
  client::ProfileContext binding{data_dir, **profile, (*profile)->user_id, (*profile)->writer_id, kek};
  auto renewed = co_await client::account::refresh_session_in_profile(**api, binding, *secrets);
  if (!renewed) co_return fail_action(std::move(renewed.error()));
  // Without a renewed session there is nothing to end on the server, and the local removal goes
  // ahead.
  if (*renewed) {
    auto ended = co_await (*api)->send_request(client::api::Method::post, "/api/v1/auth/logout", std::nullopt);
    // An unauthorized answer means that the server no longer accepts the session, so it counts as
    // ended. Any other failure stops here, before anything local is removed.
    if (!ended && ended.error().server_kind() != "unauthorized") {
      co_return fail_action(client::client_error_from_api(std::move(ended.error())));
    }
  }
  // The secrets are copied after the renewal, so whatever it changed in them goes along.
  // Everything is captured by value because the job runs on a pool thread.
  auto wipe = [db_path, secrets = *secrets, binding, discard_unsent, remove_profile] {
    if (remove_profile) return remove_local_account(binding.data_dir, db_path, discard_unsent);
    return wipe_local_account(db_path, secrets, binding, discard_unsent);
  };
  auto wiped = co_await client::run_blocking(pool, wipe);
  if (!wiped) co_return fail(Kind::blocking);
  co_return std::move(*wiped);
}

}  // namespace lockwren::sync
