/*
 * Opens an engine and looks after the state that its users share. Opening runs in a fixed order:
 * local preparation, the store, its binding to the account, the secrets, and last the session API
 * and the confirmed sharers; each step uses what the earlier ones gave, and blocking work goes to
 * the pool. A second way in fills in default paths and unseals the key first, then joins the same
 * route. The remaining functions guard the cached unit views, the per-unit round mutexes and the
 * account context, each under the mutex of the value it touches.
 */
#include <lockwren/sync/engine/engine.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/writer_cert.hpp>
#include <lockwren/platform/cf/free_memory.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/engine/engine_account.hpp>
#include <lockwren/sync/engine/engine_parts.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/pins.hpp>
#include "engine/profile_keys.hpp"
#include "engine/profile_keys_api.hpp"

namespace lockwren::sync {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using OpenResult = tl::expected<std::shared_ptr<Engine>, EngineOpenError>;

// For failures named by a kind and a short detail word; engine_failure instead carries a whole
// SyncError under the engine kind.
tl::unexpected<EngineOpenError> open_failure(EngineOpenError::Kind kind, std::string detail) {
  return tl::unexpected(EngineOpenError{kind, std::move(detail), std::nullopt, std::nullopt});
}
tl::unexpected<EngineOpenError> engine_failure(SyncError error) {
  return tl::unexpected(EngineOpenError{EngineOpenError::Kind::engine, {}, std::move(error), std::nullopt});
}

// Empty text counts as white space too, since nothing is found in it. Only the six ASCII
// characters listed are looked for.
bool only_white_space(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// A blank label falls back to the part of the email before the @: box@host gives box, and @host
// gives Lockwren. An email without an @ is used whole, because substr then runs to the end.
std::string identity_label(const std::string& label, const std::string& email) {
  if (!only_white_space(label)) return label;
  std::string local = email.substr(0, email.find('@'));
  return local.empty() ? std::string("Lockwren") : local;
}

SyncError secret_missing(std::string_view item) {
  return SyncError::Crypto{"Het geheim `" + std::string(item) + "` ontbreekt in de sleutelbron; log opnieuw in."};
}

// The profile, its key source and the file-system interface.
struct Prepared {
  std::shared_ptr<ProfileKeys> keys;
  client::Profile profile;
  std::map<client::ProfileId, client::Pin> profile_pins;
  std::shared_ptr<SyncFs> fs;
};

// Runs as one job on the blocking pool. It does everything that needs only the disk and the key,
// so a wrong key or an unusable directory shows before the store is opened.
tl::expected<Prepared, EngineOpenError> prepare_locally(const fs::path& profile_dir, const core::Key32& kek,
                                                        const fs::path& db_dir, const fs::path& folder_root) {
  auto opened = ProfileKeys::open(profile_dir, kek);
  if (!opened) return engine_failure(std::move(opened.error()));
  Prepared prepared;
  prepared.profile = std::move(opened->profile);
  // A failure to read the pins is passed over: the map stays empty and no sharers are restored
  // later. The read has to come before the keys are moved away on the next line.
  if (auto pins = opened->keys->read_profile_pins()) prepared.profile_pins = std::move(*pins);
  prepared.keys = share_profile_keys(std::move(opened->keys));
  // Directories that exist already are fine. They are made first because the file-system interface
  // is then built on these two paths.
  for (const fs::path& dir : {db_dir, folder_root}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return open_failure(EngineOpenError::Kind::storage, "io");
  }
  auto sync_fs = new_sync_fs({db_dir, folder_root});
  if (!sync_fs) return engine_failure(std::move(sync_fs.error()));
  prepared.fs = std::move(*sync_fs);
  return prepared;
}

// What the key source holds for the engine.
struct OpenedSecrets {
  core::AccountSecret account_secret;
  core::Key32 writer_secret;
  core::Bytes writer_cert;
};

// An item that cannot be read and an item that is absent are different failures: the first passes
// on the source's error, the second tells the user to sign in again.
tl::expected<OpenedSecrets, SyncError> read_engine_secrets(KeySource& source, const Uuid& user_id) {
  OpenedSecrets out;
  auto account = open_account_secret_from_key_source(source, user_id);
  if (!account) return tl::unexpected(std::move(account.error()));
  out.account_secret = std::move(*account);
  auto writer = source.read(kWriterSecretItem);
  if (!writer) return tl::unexpected(std::move(writer.error()));
  if (!*writer) return tl::unexpected(secret_missing(kWriterSecretItem));
  // The conversion can fail, so stored bytes that do not make a writer secret stop the opening
  // here and not at the first signature.
  auto seed = writer_secret_array(core::ByteView((*writer)->data(), (*writer)->size()));
  if (!seed) return tl::unexpected(std::move(seed.error()));
  out.writer_secret = std::move(*seed);
  auto cert = source.read(kWriterCertItem);
  if (!cert) return tl::unexpected(std::move(cert.error()));
  if (!*cert) return tl::unexpected(secret_missing(kWriterCertItem));
  out.writer_cert.assign((*cert)->data(), (*cert)->data() + (*cert)->size());
  return out;
}

// The confirmed sharers go into an empty pins table; the number inserted
// (0 when the table holds any row).
tl::expected<std::uint64_t, SyncError> restore_sharer_rows(Store& store, const std::vector<PinRow>& rows) {
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::uint64_t, SyncError> {
    auto stored = load_pins(tx.db());
    if (!stored) return tl::unexpected(std::move(stored.error()));
    // The check and the inserts share one write transaction, so rows cannot appear in between. A
    // table with any row is left alone, so older pins from the profile never replace the
    // database's own.
    if (!stored->empty()) return std::uint64_t{0};
    for (const PinRow& row : rows) {
      if (auto written = upsert_pin(tx.db(), row); !written) return tl::unexpected(std::move(written.error()));
    }
    return static_cast<std::uint64_t>(rows.size());
  });
}

// The key-encryption key, from exactly its size in bytes.
tl::expected<core::Key32, EngineOpenError> opening_kek(const core::SecretBytes& input) {
  if (input.size() != core::Key32::size()) return open_failure(EngineOpenError::Kind::internal, "kek_length");
  return core::Key32::from(core::ByteView(input.data(), input.size()));
}

// The database's directory, once every path is absolute and the database
// path names a file.
tl::expected<fs::path, EngineOpenError> database_dir(const EngineOptions& options) {
  for (const fs::path* path : {&options.profile_dir, &options.database_path, &options.folder_root}) {
    if (!path->is_absolute()) return open_failure(EngineOpenError::Kind::storage, "path");
  }
  fs::path db_dir = options.database_path.parent_path();
  // Example: /data/ has the parent /data but no file name and is refused, while /data/state has
  // both and gives /data.
  if (db_dir.empty() || !options.database_path.has_filename()) {
    return open_failure(EngineOpenError::Kind::storage, "path");
  }
  return db_dir;
}

// A blocking step of the opening; a job the pool dropped fails as an
// aborted task.
template <class Job>
asio::awaitable<tl::expected<typename std::invoke_result_t<Job&>::value_type, EngineOpenError>> opening_step(
    asio::thread_pool& pool, Job& job) {
  // The job is taken by reference, so it has to outlive the await; callers keep it as a local in
  // their own coroutine frame. The outer result tells whether the job ran, the inner one what it
  // returned.
  auto done = co_await client::run_blocking(pool, job);
  if (!done) co_return engine_failure(storage_error("taak afgebroken"));
  if (!*done) co_return engine_failure(std::move(done->error()));
  co_return std::move(**done);
}

// The engine as the profile names it, before its store is open.
std::shared_ptr<Engine> new_engine(client::Runtime& runtime, const EngineOptions& options, const Prepared& prepared) {
  auto engine = std::make_shared<Engine>(runtime);
  engine->identity = EngineIdentity{identity_label(options.label, prepared.profile.email), prepared.profile.server,
                                    prepared.profile.user_id, prepared.profile.writer_id};
  engine->config = EngineConfig{options.database_path, engine_instance_label(options.holder_base),
                                options.always_local};
  engine->key_source = prepared.keys;
  engine->fs = prepared.fs;
  // The same clock is handed to open_store afterwards, so a clock given in the options governs the
  // store's times as well.
  engine->clock = options.clock ? options.clock : system_clock();
  return engine;
}

// The engine's keys from the key source's secrets and the store's binding,
// and the chain context made of them. Any certificate is taken here; one that
// does not decode stays empty in the chain context and is refused where a
// link would be signed with it.
void set_engine_keys(Engine& engine, const OpenedSecrets& secrets, const AccountBinding& binding) {
  // Written without taking the mutexes of keys and trust. That holds only because open_engine
  // calls this before it gives the engine to anyone.
  EngineKeys& keys = engine.keys.value;
  keys.secrets.writer_cert = secrets.writer_cert;
  keys.secrets.writer_secret = secrets.writer_secret;
  keys.secrets.known_heads = binding.known_heads;
  keys.secrets.pins = binding.pins;
  keys.secrets.root_folder = binding.root_folder;
  keys.account_secret = secrets.account_secret;
  // Drawn anew at each opening and not stored here, so nothing made with it can be expected to
  // match after a restart.
  keys.session_secret = core::SecretArray<32>(core::system_random().array<32>());
  keys.writer_secret = secrets.writer_secret;
  keys.user_id = engine.identity.user_id;
  keys.writer_id = engine.identity.writer_id;
  // Has to stay last: account_of_keys copies out of keys, so a field set after this line would be
  // missing from the chain context.
  engine.trust.value.account = account_of_keys(keys);
}

// Confirmed sharers of the profile come back into an empty pins table (a
// database that was reset); a failure here never stops the opening.
asio::awaitable<void> restore_profile_sharers(Engine& engine, const std::map<client::ProfileId, client::Pin>& pins,
                                              asio::thread_pool& pool) {
  std::vector<PinRow> sharers;
  for (const auto& [user, pin] : pins) {
    if (pin.confirmed) sharers.push_back(pin_row_from_pin(user, pin));
  }
  if (sharers.empty()) co_return;
  // The rows are copied into the job, because the same list is needed again below to update the
  // state in memory.
  auto restore = [rows = sharers](Store& s) { return restore_sharer_rows(s, rows); };
  auto inserted = co_await run_on_store(pool, engine.store, restore);
  if (!inserted) {
    client::log::info(kEngineTarget, "bevestigde delers niet teruggezet",
                      {{"error", sync_error_text(inserted.error())}});
    co_return;
  }
  // trust is locked before keys. Code that needs both has to take them in this order, or two
  // coroutines can each wait for the other.
  co_await engine.trust.mutex.lock();
  auto trust_guard = engine.trust.mutex.adopt();
  co_await engine.keys.mutex.lock();
  auto keys_guard = engine.keys.mutex.adopt();
  for (const PinRow& row : sharers) {
    // Both maps are filled because the chain context got its own copy of the pins when the keys
    // were set. try_emplace leaves a pin that came from the database as it is.
    engine.keys.value.secrets.pins.try_emplace(row.user_id, pin_from_row(row));
    engine.trust.value.account.pins.try_emplace(row.user_id, pin_from_row(row));
  }
  client::log::info(kEngineTarget, "bevestigde delers uit het profiel teruggezet", {{"inserted", *inserted}});
}

}  // namespace

Engine::Engine(client::Runtime& runtime_ref)
    : runtime(runtime_ref),
      idle_views_release(platform::cf::on_return_free_memory([this] { drop_idle_unit_views(*this); })) {}

// Drops the views that were not put back since the previous call. Example: a view put back once
// survives the next call, which clears the marks, and goes at the one after unless it was put back
// again in between.
void drop_idle_unit_views(Engine& engine) {
  // Declared outside the locked block so that the views are destroyed after the mutex is released;
  // others need not wait for that.
  std::vector<client::tree::UnitView> dropped;
  {
    // Never waits: if the mutex is taken, this round is skipped and the marks stay for the next
    // one.
    std::unique_lock lock(engine.units.mutex, std::try_to_lock);
    if (!lock) return;
    auto& kept = engine.units.value;
    for (auto it = kept.begin(); it != kept.end();) {
      if (engine.units_used.contains(it->first)) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second));
      it = kept.erase(it);
    }
    engine.units_used.clear();
  }
}

// Moves the view out of the map, so one caller at a time owns it. Until it is put back others get
// none, and a sweep of idle views cannot drop it.
std::optional<client::tree::UnitView> take_unit_view(Engine& engine, const Uuid& unit) {
  std::lock_guard lock(engine.units.mutex);
  auto found = engine.units.value.find(unit);
  if (found == engine.units.value.end()) return std::nullopt;
  std::optional<client::tree::UnitView> view(std::move(found->second));
  engine.units.value.erase(found);
  return view;
}

namespace {

// Under units' mutex.
void keep_view(Engine& engine, const Uuid& unit, client::tree::UnitView view) {
  // A view that is already there for the unit is replaced. The mark makes the view survive the
  // next sweep.
  engine.units.value.insert_or_assign(unit, std::move(view));
  engine.units_used.insert(unit);
}

}  // namespace

void put_unit_view(Engine& engine, const Uuid& unit, client::tree::UnitView view) {
  std::lock_guard lock(engine.units.mutex);
  keep_view(engine, unit, std::move(view));
}

// Read this before starting work on a view and hand the number to put_unit_view_unless_discarded
// afterwards, which then knows whether views were discarded in the meantime.
std::uint64_t unit_views_discarded(Engine& engine) {
  std::lock_guard lock(engine.units.mutex);
  return engine.views_discarded;
}

void put_unit_view_unless_discarded(Engine& engine, const Uuid& unit, client::tree::UnitView view,
                                    std::uint64_t discarded) {
  std::lock_guard lock(engine.units.mutex);
  // Example: the caller read 4 and the counter is now 5, so the view may rest on discarded state
  // and is not kept. The comparison and the insert happen under one lock, so no discard that takes
  // the same mutex can slip in between.
  if (engine.views_discarded == discarded) keep_view(engine, unit, std::move(view));
}

// Gives the same mutex to each caller for a unit and makes it on the first request. The lock here
// covers only the map; the caller still has to lock the returned mutex. Shared ownership keeps
// that mutex alive without holding the map.
std::shared_ptr<client::AsyncMutex> unit_round_mutex(Engine& engine, const Uuid& unit) {
  std::lock_guard lock(engine.unit_rounds.mutex);
  auto& slot = engine.unit_rounds.value[unit];
  if (!slot) slot = std::make_shared<client::AsyncMutex>();
  return slot;
}

// Makes a full copy, so later changes to the keys do not reach the context; whoever changes pins
// or heads has to update both.
client::tree::AccountContext account_of_keys(const EngineKeys& keys) {
  client::tree::AccountContext account;
  account.user_id = keys.user_id;
  account.writer_id = keys.writer_id;
  account.account_secret = keys.account_secret;
  account.writer_signing_key = keys.writer_secret;
  if (auto cert = core::decode_writer_cert(keys.secrets.writer_cert)) account.writer_cert = std::move(*cert);
  account.known_heads = keys.secrets.known_heads;
  account.pins = keys.secrets.pins;
  return account;
}

asio::awaitable<std::shared_ptr<const client::tree::AccountContext>> trusted_account(Engine& engine) {
  co_await engine.trust.mutex.lock();
  auto trust = engine.trust.mutex.adopt();
  // A snapshot, copied while the mutex is held. Callers can use it without the lock, but do not
  // see later changes and have to ask again for those.
  co_return std::make_shared<const client::tree::AccountContext>(engine.trust.value.account);
}

// True only for the call that adds the unit. Test and insert share one lock, so of two callers at
// the same time just one gets true and does the loading.
bool mark_name_loaded(Engine& engine, const Uuid& unit) {
  std::lock_guard lock(engine.name_loaded_units.mutex);
  return engine.name_loaded_units.value.insert(unit).second;
}

bool is_name_loaded(Engine& engine, const Uuid& unit) {
  std::lock_guard lock(engine.name_loaded_units.mutex);
  return engine.name_loaded_units.value.contains(unit);
}

// The engine is returned only when every required step has succeeded; on an earlier return the
// partly filled engine is simply let go. Restoring the sharers is the one step whose failure is
// only logged.
asio::awaitable<OpenResult> open_engine(client::Runtime& runtime, EngineOptions options, core::SecretBytes kek_bytes) {
  const core::SecretBytes kek_input = std::move(kek_bytes);
  const auto kek = opening_kek(kek_input);
  if (!kek) co_return tl::unexpected(kek.error());
  const auto db_dir = database_dir(options);
  if (!db_dir) co_return tl::unexpected(db_dir.error());
  asio::thread_pool& pool = runtime.blocking_pool();

  // Captures copies, not references to options, because the job runs on a pool thread.
  auto prepare = [profile_dir = options.profile_dir, kek = *kek, db_dir = *db_dir, folder_root = options.folder_root] {
    return prepare_locally(profile_dir, kek, db_dir, folder_root);
  };
  auto prepared_outcome = co_await client::run_blocking(pool, prepare);
  if (!prepared_outcome) co_return open_failure(EngineOpenError::Kind::internal, "blocking");
  if (!*prepared_outcome) co_return tl::unexpected(std::move(prepared_outcome->error()));
  Prepared prepared = std::move(**prepared_outcome);

  // Has to wait for the preparation, since the server's address comes from the profile.
  auto client = client::api::new_api_client(prepared.profile.server, std::nullopt);
  if (!client) {
    co_return tl::unexpected(
        EngineOpenError{EngineOpenError::Kind::action, {}, std::nullopt, std::move(client.error())});
  }
  auto backend = std::make_shared<ProfileKeysApi>(*client, prepared.keys, pool);
  auto engine = new_engine(runtime, options, prepared);

  auto open = [path = options.database_path, clock = engine->clock] { return open_store(path, clock); };
  auto store = co_await opening_step(pool, open);
  if (!store) co_return tl::unexpected(std::move(store.error()));
  engine->store = std::move(*store);
  // Runs before the secrets are read, so a database that belongs to another account or server ends
  // the opening first.
  auto bind = [store = engine->store, fs = engine->fs, identity = engine->identity, always = options.always_local] {
    return bind_store_to_account(*store, *fs, identity.user_id, identity.writer_id, identity.server, always);
  };
  auto binding = co_await opening_step(pool, bind);
  if (!binding) co_return tl::unexpected(std::move(binding.error()));
  auto read_secrets = [source = prepared.keys, user = engine->identity.user_id] {
    return read_engine_secrets(*source, user);
  };
  auto secrets = co_await opening_step(pool, read_secrets);
  if (!secrets) co_return tl::unexpected(std::move(secrets.error()));
  set_engine_keys(*engine, *secrets, *binding);

  // Made after the store is set, because the refresh lease lives in it. The key source is the same
  // object that the backend and the engine hold, so all three work on one set of keys.
  engine->api = std::make_shared<SessionApi>(backend, prepared.keys, store_refresh_lease(engine->store, pool),
                                             engine->config.holder, pool);
  client::log::info(kEngineTarget, "motor geopend", {{"label", engine->config.holder}});
  // Comes last because it adds to the store, the keys and the chain context, which all have to be
  // filled by now.
  co_await restore_profile_sharers(*engine, prepared.profile_pins, pool);
  co_return engine;
}

// Fills in only the paths left empty; a named path is kept as it is. The data directory is looked
// up only if one of the first three is missing, and HOME only if the folder root is, so a caller
// that names all four depends on neither.
tl::expected<EnginePaths, EngineOpenError> engine_paths(EnginePaths named) {
  const bool need_data = named.profile_dir.empty() || named.database_path.empty() || named.kek_file.empty();
  if (need_data) {
    const std::string data_home = platform::xdg_data_home();
    if (data_home.empty()) return open_failure(EngineOpenError::Kind::storage, "path");
    const fs::path data_dir = fs::path(data_home) / kDataDirName;
    if (named.profile_dir.empty()) named.profile_dir = data_dir;
    if (named.database_path.empty()) named.database_path = data_dir / kDatabaseFileName;
    if (named.kek_file.empty()) named.kek_file = data_dir / kKekFileName;
  }
  if (named.folder_root.empty()) {
    const char* home = std::getenv("HOME");
    // An unset, empty or relative HOME is refused, because the folder root would otherwise depend
    // on the working directory.
    if (home == nullptr || home[0] != '/') return open_failure(EngineOpenError::Kind::storage, "path");
    named.folder_root = fs::path(home) / kFolderRootName;
  }
  return named;
}

namespace {

// The sealed key as it is on disk; none when there is no file.
tl::expected<std::optional<core::SecretBytes>, EngineOpenError> unseal_kek(platform::DataProtection& protection,
                                                                           const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) {
    // exists gives false both for a missing file and for a failed look; only the error code tells
    // them apart. A missing file is an empty result, which the caller reports as not logged in,
    // and not a failure.
    if (!error) return std::optional<core::SecretBytes>{};
    return open_failure(EngineOpenError::Kind::storage, "dpapi");
  }
  // A directory or other special file under this name is refused before an attempt to read it.
  if (!fs::is_regular_file(file, error)) return open_failure(EngineOpenError::Kind::storage, "dpapi");
  std::ifstream in(file, std::ios::binary);
  if (!in) return open_failure(EngineOpenError::Kind::storage, "dpapi");
  const core::Bytes sealed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return open_failure(EngineOpenError::Kind::storage, "dpapi");
  auto opened = protection.unprotect(sealed);
  // The size is checked here as well, so a sealed file with a key of the wrong length is reported
  // as a failure of this file and not as a bad argument further on.
  if (!opened || opened->size() != core::Key32::size()) return open_failure(EngineOpenError::Kind::storage, "dpapi");
  return std::optional<core::SecretBytes>(std::move(*opened));
}

}  // namespace

// For callers that have no key in hand: it settles the paths, unseals the key from its file and
// passes both to the overload that takes key bytes.
asio::awaitable<OpenResult> open_engine(client::Runtime& runtime, EngineOptions options, fs::path kek_file,
                                        std::shared_ptr<platform::DataProtection> protection) {
  auto paths = engine_paths(
      EnginePaths{options.profile_dir, options.database_path, options.folder_root, std::move(kek_file)});
  if (!paths) co_return tl::unexpected(std::move(paths.error()));
  // The settled paths go back into options, so the other overload sees only filled-in ones and its
  // own path checks apply to the defaults too.
  options.profile_dir = paths->profile_dir;
  options.database_path = paths->database_path;
  options.folder_root = paths->folder_root;
  // The shared pointer is captured so that the protection object stays alive while the job runs on
  // the pool.
  auto unseal = [protection, file = paths->kek_file] { return unseal_kek(*protection, file); };
  // Three layers come back, checked from the outside in: whether the job ran, whether unsealing
  // worked, and whether there was a key file at all.
  auto unsealed = co_await client::run_blocking(runtime.blocking_pool(), unseal);
  if (!unsealed) co_return open_failure(EngineOpenError::Kind::internal, "blocking");
  if (!*unsealed) co_return tl::unexpected(std::move(unsealed->error()));
  if (!**unsealed) co_return open_failure(EngineOpenError::Kind::not_logged_in, {});
  core::SecretBytes kek = std::move(***unsealed);
  co_return co_await open_engine(runtime, std::move(options), std::move(kek));
}

}  // namespace lockwren::sync
