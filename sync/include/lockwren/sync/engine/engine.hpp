#pragma once
// The Engine: the one sync-engine object of a signed-in device, built once
// per start by open_engine and shared by reference counting between the
// facade, the rounds and the blocking jobs. It is fixed after opening except
// behind its own locks:
//
//   unit_rounds  one asynchronous mutex per unit: one round of a unit at a
//                time in this engine (a push holds it across its own pulls)
//   trust        asynchronous; the state every chain load shares, held by a
//                pull from its start view until its write has ended
//   keys         asynchronous; the key material, held across a
//                self-registration and a link commit
//   units, name_loaded_units, folder_list
//                plain mutexes, held for one lookup or change, never across
//                an await
//
// The asynchronous ones are always taken in the order unit_rounds, trust,
// keys; never the other way round.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/async_mutex.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/platform/data_protection.hpp>
#include <lockwren/sync/base/clock.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/engine/key_source.hpp>
#include <lockwren/sync/engine/session_api.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/store/store.hpp>

namespace lockwren::client {
class Runtime;
}

namespace lockwren::sync {

// The chunk size written into every new node version's metadata.
inline constexpr std::uint32_t kEngineSizeLimit = 4'194'304;

struct EngineIdentity {
  std::string label;   // the caller's label, else the e-mail's local part, else "Lockwren"
  std::string server;  // the login profile's server address
  Uuid user_id{};
  Uuid writer_id{};
};

struct EngineConfig {
  std::filesystem::path database_path;
  std::string holder;  // this engine's lease holder text (engine_instance_label)
  bool always_local = false;
};

// The engine's key material; every key is wiped when it is dropped.
struct EngineKeys {
  // writer_cert, writer_secret, known_heads, pins and root_folder; the two
  // tokens stay empty (the session reads them from the key source).
  client::ProfileSecrets secrets;
  core::AccountSecret account_secret;
  core::SecretArray<32> session_secret;  // drawn anew at every opening
  core::Key32 writer_secret;
  Uuid user_id{};
  Uuid writer_id{};
  std::uint64_t counter = 0;
};

// What all chain loads of the engine share: the known heads of units, the
// pinned account keys and the accept-changed-key flag (clear outside a load),
// with the account's own keys the loads need, as the chain code takes them.
struct TrustState {
  client::tree::AccountContext account;
};

// A value that only the holder of its asynchronous mutex touches.
template <class T>
struct AsyncLocked {
  client::AsyncMutex mutex;
  T value;
};

// A value that only the holder of its plain mutex touches, for one lookup or
// change at a time.
template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

struct Engine {
  explicit Engine(client::Runtime& runtime_ref);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  client::Runtime& runtime;
  EngineIdentity identity;
  EngineConfig config;
  std::shared_ptr<Store> store;
  std::shared_ptr<KeySource> key_source;
  std::shared_ptr<SessionApi> api;
  std::shared_ptr<SyncFs> fs;
  std::shared_ptr<const Clock> clock;
  std::uint32_t size_limit = kEngineSizeLimit;

  AsyncLocked<EngineKeys> keys;
  AsyncLocked<TrustState> trust;
  Locked<std::map<Uuid, std::shared_ptr<client::AsyncMutex>>> unit_rounds;
  Locked<std::map<Uuid, client::tree::UnitView>> units;
  // Under units' mutex: the units whose kept view a round put back or a
  // fetch read since the last drop_idle_unit_views.
  std::set<Uuid> units_used;
  // Under units' mutex: how many discards dropped a view, or found none to
  // drop because a round had it out.
  std::uint64_t views_discarded = 0;
  Locked<std::set<Uuid>> name_loaded_units;
  Locked<std::map<Uuid, std::string>> folder_list;  // folder id -> owner's e-mail address
  // Each return of free memory drops the idle views (last, so that it ends first).
  std::shared_ptr<void> idle_views_release;
};

// Drops the kept views that no round put back and no fetch read since the
// last call: a view holds every node of its unit, and its rows restore it.
// Never waits for the units' mutex.
void drop_idle_unit_views(Engine& engine);

// Takes the unit's view out of the engine for a round; none when absent.
std::optional<client::tree::UnitView> take_unit_view(Engine& engine, const Uuid& unit);
// Puts it back, replacing any view of the same unit.
void put_unit_view(Engine& engine, const Uuid& unit, client::tree::UnitView view);
// The count of discards so far; with it, a view taken out before is put back
// only when no discard came since.
std::uint64_t unit_views_discarded(Engine& engine);
void put_unit_view_unless_discarded(Engine& engine, const Uuid& unit, client::tree::UnitView view,
                                    std::uint64_t discarded);

// The unit's round mutex (made on first use):
//   auto round = unit_round_mutex(engine, unit);
//   co_await round->lock();
//   auto guard = round->adopt();
std::shared_ptr<client::AsyncMutex> unit_round_mutex(Engine& engine, const Uuid& unit);

// A copy of the trust state's account (secret, ids, pins) for opening a
// unit's keys off the round; trust is held only for the copy.
boost::asio::awaitable<std::shared_ptr<const client::tree::AccountContext>> trusted_account(Engine& engine);

// Inserts the unit into name_loaded_units; true when it was not there yet.
bool mark_name_loaded(Engine& engine, const Uuid& unit);
bool is_name_loaded(Engine& engine, const Uuid& unit);

struct EngineOptions {
  std::filesystem::path profile_dir;    // holds "profiel.json"
  std::filesystem::path database_path;  // the state database file
  std::filesystem::path folder_root;    // the synchronised folder
  std::string holder_base = "lockwren";
  std::string label;
  bool always_local = false;
  std::shared_ptr<const Clock> clock;  // the system clock when empty
};

struct EngineOpenError {
  enum class Kind : std::uint8_t {
    internal,       // detail "kek_length" or "blocking"
    storage,        // detail "path", "io" or "dpapi"
    not_logged_in,  // no sealed key-encryption key on this device
    action,         // the server API client could not be built: `action`
    engine,         // an engine error of the opening: `error`
  };
  Kind kind;
  std::string detail;
  std::optional<SyncError> error;
  std::optional<client::ClientError> action;
};

// Opens the engine for the login profile in options.profile_dir with the
// unsealed key-encryption key (taken over and wiped whatever the outcome):
// the profile and its key source, the server API session, the store bound to
// the account (run-out leases dropped, bare-401 operations requeued, orphan
// spool files removed), the account secret and writer key, and the confirmed
// sharers of the profile restored into an empty pins table. Logs "motor
// geopend" with the holder text. Run it on the runtime's io_context.
boost::asio::awaitable<tl::expected<std::shared_ptr<Engine>, EngineOpenError>> open_engine(client::Runtime& runtime,
                                                                                           EngineOptions options,
                                                                                           core::SecretBytes kek);

inline constexpr std::string_view kDataDirName = "lockwren";
inline constexpr std::string_view kDatabaseFileName = "toestand.sqlite";
inline constexpr std::string_view kKekFileName = client::kKekFileName;
inline constexpr std::string_view kFolderRootName = "Lockwren";

// Where the engine's files are when the caller names none: the data
// directory "lockwren" under $XDG_DATA_HOME (else ~/.local/share) holds the
// profile, the sealed key-encryption key and the database with its spool;
// the synchronised folder is "Lockwren" in $HOME. An empty path is filled
// in, a named one kept; storage "path" when the environment names no home.
struct EnginePaths {
  std::filesystem::path profile_dir;
  std::filesystem::path database_path;
  std::filesystem::path folder_root;
  std::filesystem::path kek_file;  // the sealed key-encryption key
};
tl::expected<EnginePaths, EngineOpenError> engine_paths(EnginePaths named);

// The host's road: the paths as engine_paths gives them, the key-encryption
// key unsealed from kek_file through the data-protection seam (no file:
// not_logged_in; one that does not open or does not hold 32 bytes: storage
// "dpapi"), then the opening above.
boost::asio::awaitable<tl::expected<std::shared_ptr<Engine>, EngineOpenError>> open_engine(
    client::Runtime& runtime, EngineOptions options, std::filesystem::path kek_file,
    std::shared_ptr<platform::DataProtection> protection);

}  // namespace lockwren::sync
