// The shared state: construction, schema, server key, rate limits and the
// shared steps of every handler.
#include "server_state.hpp"
#include "totp.hpp"

#include <lockwren/core/kdf_params.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/platform/file_io.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace lockwren::testserver {

namespace prim = core::primitives;

namespace {

// Keeps the server's SQLite database, key file and packed blocks, and gives handlers their shared
// steps. Construction brings the schema up to date on a connection of its own, then loads the key,
// opens the connection pool and the packs, and last moves old block files, which needs both.
// Folder requests go through begin_folder() and from there begin(), which lease a connection, open
// a transaction and check token and membership. The query helpers take that connection, so they
// run inside the same transaction. Rate limits live in memory behind their own mutex and, like
// token expiry, follow a Clock that can be frozen or shifted.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  user_id BLOB PRIMARY KEY, email TEXT NOT NULL, status TEXT NOT NULL,
  auth_hash BLOB, kdf_params BLOB, wrapped_account_secret BLOB, account_public_keys BLOB,
  recovery_hash BLOB, wrapped_recovery_secret BLOB,
  totp_secret BLOB, totp_last_step INTEGER, totp_name TEXT,
  quota_bytes INTEGER, read_only INTEGER NOT NULL DEFAULT 0, created_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS accounts_email ON accounts(email);
CREATE TABLE IF NOT EXISTS devices(
  user_id BLOB NOT NULL, writer_id BLOB NOT NULL, name TEXT NOT NULL, writer_cert BLOB NOT NULL,
  created_ms INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(user_id, writer_id));
CREATE TABLE IF NOT EXISTS invitations(
  token_hash BLOB PRIMARY KEY, user_id BLOB NOT NULL, email TEXT NOT NULL, role TEXT NOT NULL,
  expires_ms INTEGER NOT NULL, finished INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS enrolments(
  token_hash BLOB PRIMARY KEY, user_id BLOB NOT NULL, origin TEXT NOT NULL, invitation BLOB,
  spent INTEGER NOT NULL DEFAULT 0, voided INTEGER NOT NULL DEFAULT 0, expires_ms INTEGER NOT NULL,
  staged_auth_hash BLOB, staged_kdf BLOB, staged_wrapped BLOB);
CREATE TABLE IF NOT EXISTS registrations(
  token_hash BLOB PRIMARY KEY, enrolment BLOB NOT NULL, secret BLOB NOT NULL,
  voided INTEGER NOT NULL DEFAULT 0, expires_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  token_hash BLOB PRIMARY KEY, kind TEXT NOT NULL, user_id BLOB NOT NULL, session_id INTEGER,
  expires_ms INTEGER NOT NULL, spent INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY, user_id BLOB NOT NULL, writer_id BLOB NOT NULL,
  refresh_hash BLOB, refresh_expires_ms INTEGER NOT NULL, step_up_ms INTEGER NOT NULL DEFAULT 0,
  ended INTEGER NOT NULL DEFAULT 0, created_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_refresh ON sessions(refresh_hash);
CREATE TABLE IF NOT EXISTS access_tokens(
  token_hash BLOB PRIMARY KEY, session_id INTEGER NOT NULL, expires_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS folders(
  folder_id BLOB PRIMARY KEY, owner_id BLOB NOT NULL, root_of BLOB UNIQUE,
  generation INTEGER NOT NULL, head_seq INTEGER NOT NULL, head_hash BLOB NOT NULL,
  ring_blob BLOB NOT NULL, owner_grant BLOB, rotation_owed INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS links(
  folder_id BLOB NOT NULL, seq INTEGER NOT NULL, hash BLOB NOT NULL, signed_change BLOB NOT NULL,
  payload BLOB, kind INTEGER NOT NULL, PRIMARY KEY(folder_id, seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS members(
  folder_id BLOB NOT NULL, user_id BLOB NOT NULL, role INTEGER NOT NULL,
  current INTEGER NOT NULL, PRIMARY KEY(folder_id, user_id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS members_user ON members(user_id, current);
CREATE TABLE IF NOT EXISTS chain_accounts(
  folder_id BLOB NOT NULL, user_id BLOB NOT NULL, PRIMARY KEY(folder_id, user_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS writers(
  folder_id BLOB NOT NULL, user_id BLOB NOT NULL, writer_id BLOB NOT NULL,
  revoked INTEGER NOT NULL, PRIMARY KEY(folder_id, user_id, writer_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS heads(
  folder_id BLOB NOT NULL, user_id BLOB NOT NULL, writer_id BLOB NOT NULL,
  signed_head BLOB NOT NULL, PRIMARY KEY(folder_id, user_id, writer_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS blocks(
  folder_id BLOB NOT NULL, block_id BLOB NOT NULL, size INTEGER NOT NULL,
  purging INTEGER NOT NULL DEFAULT 0, pack INTEGER NOT NULL, pack_offset INTEGER NOT NULL,
  PRIMARY KEY(folder_id, block_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS recoveries(
  token_hash BLOB PRIMARY KEY, user_id BLOB NOT NULL, code_hash BLOB NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, spent INTEGER NOT NULL DEFAULT 0,
  expires_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pseudo(
  folder_id BLOB NOT NULL, id BLOB NOT NULL, kind TEXT NOT NULL, link_kind TEXT,
  user_id BLOB, account_public_keys BLOB, node_id BLOB, key_generation INTEGER,
  owner_copy BLOB, kdf_params BLOB, link_blob BLOB, expires_ms INTEGER,
  name TEXT, scope TEXT, writer_id BLOB, writer_cert BLOB, token_hash BLOB, last_used_ms INTEGER,
  revoked INTEGER NOT NULL DEFAULT 0, created_ms INTEGER NOT NULL,
  PRIMARY KEY(folder_id, id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS purged(
  cursor INTEGER PRIMARY KEY AUTOINCREMENT, folder_id BLOB NOT NULL, node_id BLOB NOT NULL,
  version INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS folders_owner ON folders(owner_id);
CREATE TABLE IF NOT EXISTS folder_usage(
  folder_id BLOB PRIMARY KEY, bytes INTEGER NOT NULL) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS blocks_added AFTER INSERT ON blocks BEGIN
  INSERT INTO folder_usage(folder_id, bytes) VALUES(NEW.folder_id, NEW.size)
    ON CONFLICT(folder_id) DO UPDATE SET bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER IF NOT EXISTS blocks_removed AFTER DELETE ON blocks BEGIN
  UPDATE folder_usage SET bytes = bytes - OLD.size WHERE folder_id = OLD.folder_id;
END;
CREATE TRIGGER IF NOT EXISTS blocks_changed AFTER UPDATE OF folder_id, size ON blocks BEGIN
  UPDATE folder_usage SET bytes = bytes - OLD.size WHERE folder_id = OLD.folder_id;
  INSERT INTO folder_usage(folder_id, bytes) VALUES(NEW.folder_id, NEW.size)
    ON CONFLICT(folder_id) DO UPDATE SET bytes = bytes + excluded.bytes;
END;
)sql";

// Blocks moved from files of their own into packs: where each one lies.
constexpr const char* kAddPackColumns = R"sql(
ALTER TABLE blocks ADD COLUMN pack INTEGER NOT NULL DEFAULT 0;
ALTER TABLE blocks ADD COLUMN pack_offset INTEGER NOT NULL DEFAULT 0;
)sql";

// The running totals are counted again from the blocks at every start, so a
// data directory from before they existed (or one edited by hand) starts right.
constexpr const char* kRecountUsage = R"sql(
BEGIN IMMEDIATE;
DELETE FROM folder_usage;
INSERT INTO folder_usage(folder_id, bytes)
  SELECT folder_id, SUM(size) FROM blocks GROUP BY folder_id;
COMMIT;
)sql";

}  // namespace

// A frozen time wins and the offset is then ignored; otherwise the offset is added to the system
// time, so an offset of 60,000 runs one minute ahead.
std::int64_t Clock::now_ms() const {
  auto frozen = frozen_.load();
  if (frozen != kNotFrozen) return frozen;
  auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return real + offset_.load();
}

// The time stands still from here on and moves only through advance() or another set(). Storing
// kNotFrozen would let it run again, with any earlier offset still added.
void Clock::set(std::int64_t unix_ms) { frozen_.store(unix_ms); }

void Clock::advance(std::int64_t ms) {
  auto frozen = frozen_.load();
  if (frozen != kNotFrozen) {
    // After set(1000), advance(500) makes the time 1500. offset_ is left alone, so this step does
    // not show up in the running clock.
    frozen_.store(frozen + ms);
  } else {
    // One atomic addition, so two calls at the same time both count.
    offset_.fetch_add(ms);
  }
}

ServerState::ServerState(ApiConfig options) : config(std::move(options)) {
  // SQLite creates a missing database file but not its directory, so this has to come before the
  // connection is opened.
  std::filesystem::create_directories(config.data_dir);
  auto db_file = config.data_dir / "server.sqlite3";
  {
    // Lives only in this block: the tables and columns are complete and this connection is closed
    // before the pool below opens the same file.
    Conn c(db_file);
    c.exec(kSchema);
    bool packed = false;
    {
      // CREATE TABLE IF NOT EXISTS leaves an existing blocks table as it is, so an older one still
      // lacks the pack columns, while adding them twice is an error in SQLite. The inner block
      // ends the query before the table is altered.
      auto q = c.query("SELECT count(*) FROM pragma_table_info('blocks') WHERE name = 'pack'");
      packed = q.step() && q.i64(0) > 0;
    }
    // Pack numbers start at 1: 0 marks a block still in a file of its own.
    if (!packed) c.exec(kAddPackColumns);
    c.exec(kRecountUsage);
  }
  load_server_key(config.data_dir / "server.key");
  // Opened only now, so no pooled connection meets a database without its tables.
  db = std::make_unique<Database>(db_file);
  block_packs = std::make_unique<BlockPacks>(config.data_dir / "blocks");
  move_block_files_into_packs();
}

void ServerState::sync_block_rows() {
  // Reading the counter first means that a call with nothing waiting costs neither a connection
  // nor a sync.
  if (unsynced_block_commits.load() == 0) return;
  if (auto log = db->acquire()->log()) sync_log(*log);
}

// A data directory from before packs kept each block in a file of its own,
// named by its id in its folder's directory. Each such block is appended to a
// pack; the packs are synced once each, and the rows pointed there in one
// transaction; only then do the files go. A crash before the commit leaves the files and rows as they
// were for the next start. A file that is missing or not the row's size stays
// unserved, as it was.
void ServerState::move_block_files_into_packs() {
  struct Moved {
    Id folder;
    Hash id;
    BlockPacks::Appended at;
    std::filesystem::path file;
  };
  const auto root = config.data_dir / "blocks";
  std::vector<Moved> moved;
  auto c = db->acquire();
  // Begun as a write transaction before the rows are read, so no other writer can change them
  // between the select and the updates.
  Txn t(*c, true);
  {
    // Only rows still at pack 0 are taken, which makes a repeated start cheap and lets an
    // interrupted move begin again. The surrounding block ends this query before the same rows are
    // updated.
    auto q = c->query("SELECT folder_id, block_id, size FROM blocks WHERE pack = 0");
    while (q.step()) {
      Moved m{q.id(0), q.hash(1), {}, root / wire::format_uuid(q.id(0)) / core::to_hex(q.hash(1))};
      const auto size = static_cast<std::uint64_t>(q.i64(2));
      std::ifstream in(m.file, std::ios::binary);
      std::string bytes(static_cast<std::size_t>(size), '\0');
      // The length has to match exactly. For a row of 100 bytes, a file of 99 fails the read and
      // one of 101 fails the check for the end; a file that could not be opened fails the read
      // too. The row then stays at pack 0.
      if (!in.read(bytes.data(), static_cast<std::streamsize>(size)) ||
          in.peek() != std::ifstream::traits_type::eof()) {
        continue;
      }
      // Appended bytes are not yet known to be on disk; that is why the rows wait until after the
      // sync below.
      m.at = block_packs->append(m.folder, bytes);
      moved.push_back(std::move(m));
    }
  }
  // Each pack synced once, before any row names it.
  std::vector<PackFile*> packs;
  for (const auto& m : moved) packs.push_back(m.at.pack.get());
  block_packs->sync(packs);
  for (const auto& m : moved) {
    // The trigger blocks_changed fires only for folder_id and size, so these updates leave the
    // usage totals alone.
    c->query("UPDATE blocks SET pack = ?, pack_offset = ? WHERE folder_id = ? AND block_id = ?")
        .with(m.at.pack->number, m.at.offset, m.folder, m.id)
        .run();
  }
  t.commit();
  // The error code form does not throw, so a file that cannot be removed does not stop the start.
  // Such a leftover is not looked at again, because its row no longer says pack 0.
  std::error_code ec;
  for (const auto& m : moved) std::filesystem::remove(m.file, ec);
  std::filesystem::remove_all(root / "tmp", ec);
}

// The server's own key, in a file of its own (mode 0600) beside the database: it
// keys the hashes of credentials and seals the TOTP secrets, so the database
// alone gives neither away.
void ServerState::load_server_key(const std::filesystem::path& file) {
  const platform::Fd existing(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (existing.get() >= 0) {
    auto n = ::read(existing.get(), server_key_.data(), server_key_.size());
    // A file that is too short stops the start instead of being replaced: under a new key, no
    // stored credential hash would match and no sealed secret would open.
    if (n != static_cast<ssize_t>(server_key_.size())) throw DbError("server.key is damaged");
    return;
  }
  core::system_random().fill(server_key_.mutable_view());
  auto tmp = file;
  tmp += ".tmp";
  platform::AtomicWrite how;
  how.flags = O_TRUNC;  // a fixed name: a crash's leftover is written over
  how.mode = 0600;
  auto written = platform::write_file_atomically(tmp, file, server_key_.view(), how);
  // The key is in place once renamed; a directory that cannot be synced is
  // not worth failing the start for.
  if (!written && written.error().step != platform::AtomicWriteError::Step::sync_dir) {
    throw DbError("cannot write server.key");
  }
}

// The result is the nonce, then the ciphertext, then the tag. With a 24-byte nonce and a 16-byte
// tag, a secret of 20 bytes becomes 60.
Bytes ServerState::seal_secret(ByteView plain) const {
  // The context string gives sealing a key of its own, apart from the keyed hashes that use
  // server_key_ directly. open_secret() must use the very same string, and changing it makes
  // everything sealed before unreadable.
  auto key = prim::blake3_derive_key("lockwren testserver 2025 totp secret", server_key_);
  // A nonce may not repeat under one key, so each call draws a new one and stores it in front,
  // where open_secret() finds it. Sealing the same secret twice therefore gives different bytes.
  auto nonce = core::system_random().array<prim::kXNonceSize>();
  Bytes out(nonce.begin(), nonce.end());
  out.resize(nonce.size() + plain.size() + prim::kAeadTagSize);
  prim::xchacha20poly1305_seal(key, nonce, {}, plain, MutableByteView(out).subspan(prim::kXNonceSize));
  return out;
}

std::optional<core::SecretBytes> ServerState::open_secret(ByteView sealed) const {
  // Besides refusing what cannot be a sealed value, this keeps the subtraction below from wrapping
  // around. An input of exactly nonce plus tag passes and stands for an empty secret.
  if (sealed.size() < prim::kXNonceSize + prim::kAeadTagSize) return std::nullopt;
  auto key = prim::blake3_derive_key("lockwren testserver 2025 totp secret", server_key_);
  core::SecretBytes plain(sealed.size() - prim::kXNonceSize - prim::kAeadTagSize);
  // Fails when the tag does not match, that is for altered bytes or another server key; the caller
  // then gets nullopt and no part of the buffer.
  if (!prim::xchacha20poly1305_open(key, sealed.first(prim::kXNonceSize), {}, sealed.subspan(prim::kXNonceSize),
                                    plain.mutable_view()))
    return std::nullopt;
  return plain;
}

// Not keyed, unlike key_hash(): the value depends on the token alone. authenticate() looks tokens
// up by it, so rows must be stored with the same hash.
Hash ServerState::token_hash(std::string_view token) const { return prim::blake3(view_of(token)); }

// Keyed with the server key, so a stored value can only be compared on a server that has the same
// server.key.
Hash ServerState::key_hash(ByteView secret) const { return prim::blake3_keyed(server_key_, secret); }

// Builds a complete set of parameters from nothing but the email and the server key, without
// looking at any account.
Bytes ServerState::fake_kdf_params(const std::string& email) const {
  core::KdfParams params;
  params.algorithm = core::kKdfAlgorithmArgon2id;
  // In KiB, so 64 MiB.
  params.memory_kib = 65536;
  params.iterations = 3;
  params.lanes = 1;
  // Derived, not random: the same email gets the same salt on each call, also after a restart with
  // the same server.key. The prefix keeps these hashes apart from other uses of the key. The email
  // is used as given, so different capitals give a different salt unless the caller normalises it
  // first.
  auto salt = prim::blake3_keyed(server_key_, view_of("prelogin/" + email));
  // Takes only the first bytes of the hash, as many as the salt holds; the salt may not be longer
  // than the hash.
  std::copy_n(salt.begin(), params.salt.size(), params.salt.begin());
  return core::kdf_params_payload(params);
}

// ---- shared steps

tl::expected<Caller, Reply> ServerState::authenticate(Conn& c, const Request& r) {
  if (!r.bearer) return tl::unexpected(err_unauthorized());
  // The condition on ended makes every access token of an ended session stop working at once, even
  // though its row is still there and has not expired.
  auto q = c.query(
      "SELECT s.id, s.user_id, s.writer_id, a.expires_ms, s.step_up_ms FROM access_tokens a "
      "JOIN sessions s ON s.id = a.session_id WHERE a.token_hash = ? AND s.ended = 0");
  q.with(token_hash(*r.bearer));
  if (!q.step()) return tl::unexpected(err_unauthorized());
  Caller caller;
  caller.session = q.i64(0);
  caller.user = q.id(1);
  // Set before the expiry check, so that the request log can also name the session and user of a
  // token that has run out.
  r.bearer_session.emplace(caller.session, caller.user);
  caller.writer = q.id(2);
  caller.token_expires_ms = q.i64(3);
  caller.step_up_ms = q.i64(4);
  // A token is already refused in the millisecond it expires; stream_valid() draws the line at the
  // same point.
  if (caller.token_expires_ms <= clock.now_ms()) return tl::unexpected(err_unauthorized());
  return caller;
}

std::optional<FolderRow> ServerState::load_folder(Conn& c, const Id& folder) {
  // The reads below go by position, so a column added or moved here must be moved there too.
  // is_root is not stored: a folder is a root when root_of is filled in.
  auto q = c.query(
      "SELECT owner_id, root_of IS NOT NULL, generation, head_seq, head_hash, ring_blob, "
      "owner_grant, rotation_owed FROM folders WHERE folder_id = ?");
  q.with(folder);
  if (!q.step()) return std::nullopt;
  FolderRow f;
  f.id = folder;
  f.owner = q.id(0);
  f.is_root = q.i64(1) != 0;
  f.generation = static_cast<std::uint32_t>(q.i64(2));
  f.head_seq = static_cast<std::uint64_t>(q.i64(3));
  f.head_hash = q.hash(4);
  f.ring_blob = q.blob(5);
  // NULL leaves the grant unset, which is different from an empty one.
  if (!q.is_null(6)) f.owner_grant = q.blob(6);
  f.rotation_owed = q.i64(7) != 0;
  return f;
}

tl::expected<Call, Reply> ServerState::begin(const Request& r, Tx tx) {
  auto lease = tx == Tx::LargeRead ? db->acquire_reader() : db->acquire();
  Conn& c = *lease;
  // The transaction starts before the token check, so that the check and the handler's own queries
  // belong to the same transaction.
  Txn txn(c, tx == Tx::Write);
  auto caller = authenticate(c, r);
  if (!caller) return tl::unexpected(caller.error());
  // The transaction runs on the leased connection, so the two are handed over together; the
  // connection may not go back to the pool while the transaction is open.
  return Call{std::move(lease), std::move(txn), *caller};
}

tl::expected<FolderCall, Reply> ServerState::begin_folder(const Request& r, Tx tx, const Id& folder, Need need) {
  auto call = begin(r, tx);
  if (!call) return tl::unexpected(call.error());
  Conn& c = *call->db;
  auto f = load_folder(c, folder);
  // An unknown folder and one the user was never a member of get the same 404, so the answer does
  // not tell an outsider that a folder exists. Only a former member, whose row has current 0, gets
  // a 403.
  if (!f) return tl::unexpected(err_not_found());
  auto q = c.query("SELECT role, current FROM members WHERE folder_id = ? AND user_id = ?");
  q.with(folder, call->caller.user);
  if (!q.step()) return tl::unexpected(err_not_found());
  if (q.i64(1) == 0) return tl::unexpected(err_forbidden());
  auto role = static_cast<core::Role>(q.i64(0));
  // Only ownership is enforced here. For any other need a viewer passes as well, and the handler
  // has to judge by the role in the returned call.
  if (need == Need::Owner && role != core::Role::Owner) return tl::unexpected(err_forbidden());
  return FolderCall{std::move(call->db), std::move(call->txn), call->caller, std::move(*f), role};
}

bool ServerState::rotation_required(Conn& c, const FolderRow& f) {
  // The stored flag is enough by itself; the query runs only when it is not set.
  return f.rotation_owed || revoked_device_writes(c, f.id);
}

bool ServerState::revoked_device_writes(Conn& c, const Id& folder) {
  // Looks for a device that was revoked on the account while its writer row in this folder is not
  // yet revoked. One such row settles it, hence the limit.
  auto q = c.query(
      "SELECT 1 FROM writers w JOIN devices d ON d.user_id = w.user_id AND "
      "d.writer_id = w.writer_id WHERE w.folder_id = ? AND w.revoked = 0 AND d.revoked = 1 "
      "LIMIT 1");
  q.with(folder);
  return q.step();
}

// Both read the per-folder totals that the triggers on blocks keep in step
// with every insert and delete, in the same transaction.
std::int64_t ServerState::folder_used_bytes(Conn& c, const Id& folder) {
  // SUM over no rows is NULL, which COALESCE turns into 0. An aggregate without GROUP BY always
  // gives one row, so a folder without blocks needs no case of its own.
  auto q = c.query("SELECT COALESCE(SUM(bytes), 0) FROM folder_usage WHERE folder_id = ?");
  q.with(folder);
  q.step();
  return q.i64(0);
}

std::int64_t ServerState::owner_used_bytes(Conn& c, const Id& owner) {
  // A folder without a usage row drops out of the join and adds nothing: totals of 300 and 200
  // beside a folder that never had a block give 500.
  auto q = c.query(
      "SELECT COALESCE(SUM(u.bytes), 0) FROM folders f JOIN folder_usage u "
      "ON u.folder_id = f.folder_id WHERE f.owner_id = ?");
  q.with(owner);
  q.step();
  return q.i64(0);
}

std::optional<std::int64_t> ServerState::owner_quota(Conn& c, const Id& owner) {
  auto q = c.query("SELECT quota_bytes FROM accounts WHERE user_id = ?");
  q.with(owner);
  // A missing account and an account without a quota both give nullopt. A quota of 0 is a real
  // value and is returned as such.
  if (!q.step() || q.is_null(0)) return std::nullopt;
  return q.i64(0);
}

// Three answers: nullopt when this writer is unknown in the folder, otherwise whether it has been
// revoked there. A caller that tests only whether there is a value would let revoked writers
// through.
std::optional<bool> ServerState::writer_revoked(Conn& c, const Id& folder, const Id& user, const Id& writer) {
  auto q = c.query("SELECT revoked FROM writers WHERE folder_id = ? AND user_id = ? AND writer_id = ?");
  q.with(folder, user, writer);
  if (!q.step()) return std::nullopt;
  return q.i64(0) != 0;
}

bool ServerState::block_held(Conn& c, const Id& folder, const Hash& id) {
  return held_block(c, folder, id).has_value();
}

std::optional<ServerState::StoredBlock> ServerState::held_block(Conn& c, const Id& folder, const Hash& id) {
  auto q = c.query("SELECT purging, size, pack, pack_offset FROM blocks WHERE folder_id = ? AND block_id = ?");
  q.with(folder, id);
  // A block marked for purging counts as not held although its row is still there; block_stored()
  // does see it.
  if (!q.step() || q.i64(0) != 0) return std::nullopt;
  // A row that the move at startup had to leave behind is returned too, with pack 0.
  return StoredBlock{static_cast<std::uint64_t>(q.i64(1)), q.i64(2), static_cast<std::uint64_t>(q.i64(3))};
}

bool ServerState::block_stored(Conn& c, const Id& folder, const Hash& id) {
  auto q = c.query("SELECT 1 FROM blocks WHERE folder_id = ? AND block_id = ?");
  q.with(folder, id);
  return q.step();
}

std::optional<Id> ServerState::folder_owner(Conn& c, const Id& folder) {
  auto q = c.query("SELECT owner_id FROM folders WHERE folder_id = ?");
  q.with(folder);
  if (!q.step()) return std::nullopt;
  return q.id(0);
}

bool ServerState::account_read_only(Conn& c, const Id& user) {
  auto q = c.query("SELECT read_only FROM accounts WHERE user_id = ?");
  q.with(user);
  // An account that does not exist counts as not read-only.
  return q.step() && q.i64(0) != 0;
}

// The text in where becomes part of the statement, so it must be fixed SQL from the code with
// exactly one placeholder, such as "user_id = ?"; only key is bound. Clearing refresh_hash means
// the session can no longer be found by its refresh token either. Open streams are not told here;
// that is what notify_sessions_changed() is for.
void ServerState::end_sessions(Conn& c, const std::string& where, const Id& key) {
  c.query("UPDATE sessions SET ended = 1, refresh_hash = NULL WHERE " + where).with(key).run();
}

// stream_valid() leases a connection of its own and sees only committed rows, so this belongs
// after the commit of the change.
void ServerState::notify_sessions_changed() { hub.to_all({StreamItem::Kind::Check, {}}); }

bool ServerState::stream_valid(const Subscriber& sub) {
  auto c = db->acquire();
  auto q = c->query(
      "SELECT a.expires_ms, s.ended FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
      "WHERE a.token_hash = ?");
  // The subscriber's value is compared with token_hash as it is, so it has to be the hash and not
  // the token itself.
  q.with(sub.token());
  return q.step() && q.i64(0) > clock.now_ms() && q.i64(1) == 0;
}

// ---- rate limits

namespace {

// 900,000 ms, the quarter of an hour that the message of too_many_attempts() mentions; change the
// two together.
constexpr std::int64_t kLimitWindowMs = 15 * 60 * 1000;
// The fifth failure within the window makes limited() true, so the sixth attempt is the first to
// be refused.
constexpr std::size_t kLimitFailures = 5;
constexpr std::int64_t kStreamWindowMs = 60 * 1000;
constexpr std::size_t kStreamOpensPerWindow = 30;

}  // namespace

bool RateLimits::limited(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return false;
  // find() and not [], so that asking about a key without failures does not add an entry for it.
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  auto now = clock_.now_ms();
  // The window slides with each failure: one at time 0 still counts at 899,999 and is dropped at
  // 900,000. Asking does not itself count as a failure.
  std::erase_if(it->second, [&](std::int64_t at) { return at + kLimitWindowMs <= now; });
  return it->second.size() >= kLimitFailures;
}

void RateLimits::failed(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Recorded even while the limits are switched off, so these failures count if they are switched
  // on again within the window.
  failures_[key].push_back(clock_.now_ms());
}

void RateLimits::succeeded(const std::string& key) {
  std::lock_guard lock(mutex_);
  // One success wipes out the failures of this key, and counting starts again from zero.
  failures_.erase(key);
}

// Unlike limited(), this checks and records in one step under one lock, so two opens at the same
// time cannot both take the last place.
bool RateLimits::stream_opens_exceeded(const Id& user) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return false;
  auto& opens = stream_opens_[user];
  auto now = clock_.now_ms();
  std::erase_if(opens, [&](std::int64_t at) { return at + kStreamWindowMs <= now; });
  // The thirty-first open within a minute is refused and not recorded. Repeated tries therefore do
  // not prolong the wait, which ends when the oldest open leaves the window.
  if (opens.size() >= kStreamOpensPerWindow) return true;
  opens.push_back(now);
  return false;
}

void RateLimits::set_enabled(bool on) {
  std::lock_guard lock(mutex_);
  enabled_ = on;
  // Only the failures are forgotten; the recorded stream opens stay and count again once the
  // limits are back on. reset() clears both.
  if (!on) failures_.clear();
}

void RateLimits::reset() {
  std::lock_guard lock(mutex_);
  failures_.clear();
  stream_opens_.clear();
  // Also undoes an earlier set_enabled(false).
  enabled_ = true;
}

}  // namespace lockwren::testserver
