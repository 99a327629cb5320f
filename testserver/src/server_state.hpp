#pragma once
// What every area of the API shares: the data directory's database and block
// packs, the clock, the event hub, the server key, the rate limits and the
// test controls' in-memory state; and the steps every handler starts with
// (the bearer token, the folder and the caller's standing in it).
#include "block_packs.hpp"
#include "db.hpp"
#include "folder_locks.hpp"
#include "group_commit.hpp"
#include "hub.hpp"
#include "request.hpp"

#include <lockwren/core/membership_payload.hpp>

#include <lockwren/client/wire/account_replies.hpp>

#include <tl/expected.hpp>

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lockwren::testserver {

// Lifetimes of the server's tokens and windows, on the server clock.
inline constexpr std::int64_t kChallengeLifetimeMs = 10 * 60 * 1000;
inline constexpr std::int64_t kRegistrationLifetimeMs = 15 * 60 * 1000;
inline constexpr std::int64_t kEnrolmentLifetimeMs = 24 * 3600 * 1000;
inline constexpr std::int64_t kAccessLifetimeMs = 15 * 60 * 1000;
inline constexpr std::int64_t kRefreshLifetimeMs = 30LL * 24 * 3600 * 1000;
inline constexpr std::int64_t kStepUpWindowMs = 5 * 60 * 1000;
inline constexpr std::int64_t kRecoveryLifetimeMs = 30 * 60 * 1000;
inline constexpr std::int64_t kResetLifetimeMs = 30 * 60 * 1000;

// One clock for token expiry, TOTP and link expiry; tests may freeze or move it.
class Clock {
 public:
  std::int64_t now_ms() const;
  void set(std::int64_t unix_ms);
  void advance(std::int64_t ms);

 private:
  static constexpr std::int64_t kNotFrozen = INT64_MIN;
  std::atomic<std::int64_t> frozen_{kNotFrozen};
  std::atomic<std::int64_t> offset_{0};
};

// Five failures in fifteen minutes per key lock it for the rest of the window;
// a success clears it. Event streams: at most 30 opens a minute per account.
class RateLimits {
 public:
  explicit RateLimits(const Clock& clock) : clock_(clock) {}
  bool limited(const std::string& key);
  void failed(const std::string& key);
  void succeeded(const std::string& key);
  bool stream_opens_exceeded(const Id& user);
  // Switching them off also forgets the failures counted so far.
  void set_enabled(bool on);
  // Forgets every count and switches the limits on.
  void reset();

 private:
  const Clock& clock_;
  std::mutex mutex_;
  bool enabled_ = true;
  std::map<std::string, std::vector<std::int64_t>> failures_;
  std::map<Id, std::vector<std::int64_t>> stream_opens_;
};

struct FaultRule {
  std::string method;
  std::string path;
  std::optional<Id> user_id;
  std::int64_t skip = 0;
  std::int64_t times = -1;  // -1: until cleared
  std::string action;
  Json params;
};

struct ServedLink {
  Bytes signed_change;
  std::optional<Bytes> payload;
};
struct ServeOverride {
  std::optional<std::uint64_t> truncate_to;
  std::map<std::uint64_t, ServedLink> replace;
  std::set<std::uint64_t> drop_payload;
};

struct LogEntry {
  std::string method;
  std::string path;
  std::string target;
  std::string content_type;
  std::string accept;
  bool bearer = false;
  std::size_t body_size = 0;
  std::optional<std::int64_t> session;
  std::optional<Id> user_id;
  Hash body_blake3{};  // written out as hex only when the log is read
  int status = 0;
};

// What the test controls set: in memory only, under its mutex.
struct TestState {
  std::mutex mutex;
  std::vector<FaultRule> faults;
  std::map<Id, ServeOverride> serve;
  std::deque<LogEntry> log;  // grows without moving what it holds
  std::map<std::string, std::vector<std::string>> mail;
  std::map<Id, std::vector<std::pair<Id, std::uint64_t>>> held_purges;
  bool totp_replay_check = true;
};

struct ApiConfig {
  std::filesystem::path data_dir;
  bool test_controls = false;
  bool request_log = true;
};

struct Caller {
  Id user{};
  Id writer{};
  std::int64_t session = 0;
  std::int64_t token_expires_ms = 0;
  std::int64_t step_up_ms = 0;
};

// LargeRead: a read on a connection of the read pool (see Database), for a
// request that reads a lot.
enum class Tx { Read, LargeRead, Write };
enum class Need { Member, Owner };

// What a handler with a bearer token starts from: its connection, the open
// transaction (rolled back unless committed) and the logged-in caller.
struct Call {
  Database::Lease db;
  Txn txn;
  Caller caller;
};

struct FolderRow {
  Id id{};
  Id owner{};
  bool is_root = false;
  std::uint32_t generation = 1;
  std::uint64_t head_seq = 0;
  Hash head_hash{};
  Bytes ring_blob;
  std::optional<Bytes> owner_grant;
  bool rotation_owed = false;
};

// A Call on one folder the caller may use, with the caller's role there.
struct FolderCall {
  Database::Lease db;
  Txn txn;
  Caller caller;
  FolderRow folder;
  core::Role role = core::Role::Viewer;
};

class ServerState {
 public:
  // Opens (or creates) the data directory: schema, server key, blocks.
  explicit ServerState(ApiConfig config);

  // begin checks the bearer token before anything else happens; begin_folder
  // then the caller's standing in the folder: not_found for a folder it never
  // belonged to, forbidden for a former member, and with Need::Owner forbidden
  // for anyone but the owner.
  tl::expected<Call, Reply> begin(const Request& r, Tx tx);
  tl::expected<FolderCall, Reply> begin_folder(const Request& r, Tx tx, const Id& folder, Need need = Need::Member);
  tl::expected<Caller, Reply> authenticate(Conn& c, const Request& r);
  std::optional<FolderRow> load_folder(Conn& c, const Id& folder);

  bool rotation_required(Conn& c, const FolderRow& f);
  // A device revoked at the server is still an unrevoked writer in the folder.
  bool revoked_device_writes(Conn& c, const Id& folder);
  std::int64_t folder_used_bytes(Conn& c, const Id& folder);
  std::int64_t owner_used_bytes(Conn& c, const Id& owner);
  std::optional<std::int64_t> owner_quota(Conn& c, const Id& owner);
  bool account_read_only(Conn& c, const Id& user);
  // Whether the pair is revoked in this folder's chain; nullopt when it is not
  // one of its writers.
  std::optional<bool> writer_revoked(Conn& c, const Id& folder, const Id& user, const Id& writer);
  // The folder holds the block and it is not under purge.
  bool block_held(Conn& c, const Id& folder, const Hash& id);
  // Where a held block's bytes are, from its row; nullopt as block_held is false.
  struct StoredBlock {
    std::uint64_t size;
    std::int64_t pack;
    std::uint64_t offset;
  };
  std::optional<StoredBlock> held_block(Conn& c, const Id& folder, const Hash& id);
  // The folder has a row for the block, under purge or not.
  bool block_stored(Conn& c, const Id& folder, const Hash& id);
  std::optional<Id> folder_owner(Conn& c, const Id& folder);

  void end_sessions(Conn& c, const std::string& where, const Id& key);
  // Asks every event stream to check that its session still holds.
  void notify_sessions_changed();
  // Whether an event stream may go on: its token is current and its session open.
  bool stream_valid(const Subscriber& sub);

  // Credentials at rest: TOTP secrets sealed and keys hashed under the server
  // key; tokens hashed plainly.
  Bytes seal_secret(ByteView plain) const;
  std::optional<core::SecretBytes> open_secret(ByteView sealed) const;
  Hash token_hash(std::string_view token) const;
  Hash key_hash(ByteView secret) const;
  // Stable made-up KDF parameters for an address without an account.
  Bytes fake_kdf_params(const std::string& email) const;

  const ApiConfig config;
  Clock clock;
  std::unique_ptr<Database> db;
  std::unique_ptr<BlockPacks> block_packs;
  // New blocks whose bytes are appended, waiting for their pack's sync and
  // their rows: true when stored, false when the owner's quota refused it.
  struct NewBlock {
    Id folder;
    Hash id;
    std::uint64_t size;
    BlockPacks::Appended at;
  };
  GroupCommit<NewBlock, bool> block_commits;
  // Commits of block rows that left the log unsynced (see
  // Txn::commit_unsynced), counted from before the commit until its sync.
  std::atomic<int> unsynced_block_commits{0};
  // Block rows durable, however recently committed: a reply that reports a
  // block as stored comes after this.
  void sync_block_rows();
  Hub hub;
  FolderLocks folder_locks;
  RateLimits limits{clock};
  TestState test;

 private:
  void load_server_key(const std::filesystem::path& file);
  void move_block_files_into_packs();

  core::Key32 server_key_;  // wiped when the server goes
};

}  // namespace lockwren::testserver
