/*
 * Keeps the item rows and the next free id in SQLite and copies the WAL back on a thread of its
 * own. Opening creates the schema, starts the checkpoint thread, prepares the statements that
 * later writes reuse and, in a new file, stores the root in one transaction. Row writes and
 * removals all go through put_many, which also stores the next id when it has moved. Each commit
 * fires the WAL hook on the committing thread; the hook only sets a flag, and the checkpoint
 * thread does the copying over a second connection.
 */
#include "cf/store.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <lockwren/platform/file_io.hpp>

namespace lockwren::platform::cf {

namespace {

// Runs at each open, so both statements must do nothing when the tables exist. For the same reason
// a column added here does not reach a table that is already there.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items ("
    " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " kind INTEGER NOT NULL, attributes INTEGER NOT NULL, creation_time INTEGER NOT NULL,"
    " last_access_time INTEGER NOT NULL, last_write_time INTEGER NOT NULL, change_time INTEGER NOT NULL,"
    " size INTEGER NOT NULL, is_placeholder INTEGER NOT NULL, identity BLOB NOT NULL, in_sync INTEGER NOT NULL,"
    " pin INTEGER NOT NULL, hydrated INTEGER NOT NULL, populated INTEGER NOT NULL,"
    " stamp_ctime INTEGER NOT NULL, stamp_size INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Columns and parameters keep one order across three places: this text, the binds in
// bind_and_step_put and the SELECT in load. Binds count from 1 and result columns from 0, so name
// is parameter 3 here and column 2 in load. A row with the same id is replaced whole.
constexpr const char* kPut =
    "INSERT OR REPLACE INTO items (id, parent, name, fold, kind, attributes, creation_time, last_access_time,"
    " last_write_time, change_time, size, is_placeholder, identity, in_sync, pin, hydrated, populated, stamp_ctime,"
    " stamp_size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

// WAL pages after which a checkpoint is due: SQLite's own default.
constexpr int kCheckpointPages = 1000;

// Reads the code of the latest call on the connection, so it must run before any further
// statement, a ROLLBACK included. A null handle counts as a general error.
HResult db_error(sqlite3* db) {
  const int code = db != nullptr ? sqlite3_errcode(db) : SQLITE_ERROR;
  return code == SQLITE_FULL ? kErrorDiskFull : kErrorGenFailure;
}

}  // namespace

// The thread is joined first, since it uses the mutex, the condition variable and the counter of
// this object. Statements are finalized before the close, because sqlite3_close refuses a
// connection that still has some. After a failed open the null statements are no-ops.
Store::~Store() {
  stop_checkpoints();
  sqlite3_finalize(put_);
  sqlite3_finalize(remove_);
  sqlite3_finalize(meta_);
  if (db_ != nullptr) sqlite3_close(db_);
}

CfResult<void> Store::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return tl::unexpected(db_error(db_));
  return {};
}

CfResult<void> Store::open(const std::filesystem::path& file, std::string_view sync_root_id) {
  // Every item's plain name, size and times: this user's alone.
  if (auto made = make_private_database(file); !made) {
    return tl::unexpected(made.error() == ENOSPC ? kErrorDiskFull : kErrorGenFailure);
  }
  // NOMUTEX drops SQLite's own locking of the connection, so two threads must never be inside db_
  // at once. After a failure the handle stays in db_ for the destructor to close.
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return tl::unexpected(db_error(db_));
  }
  // A lock held elsewhere is waited for up to 5000 ms before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  if (auto r = exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !r) return r;
  if (auto r = exec(kSchema); !r) return r;
  // Replaces SQLite's checkpoint in the committing call.
  sqlite3_wal_hook(db_, &Store::committed, this);
  sqlite3* checkpoints = nullptr;
  if (sqlite3_open_v2(file.c_str(), &checkpoints, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, and no thread exists yet that would
    // close this one.
    sqlite3_close(checkpoints);
    return tl::unexpected(db_error(db_));
  }
  sqlite3_busy_timeout(checkpoints, 5000);
  sqlite3_exec(checkpoints, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  // From here the thread owns the second connection and closes it when its loop ends. A later
  // failure in open needs no cleanup of its own: the destructor stops and joins the thread.
  checkpointer_ = std::thread([this, checkpoints] { checkpoint_loop(checkpoints); });
  if (sqlite3_prepare_v2(db_, kPut, -1, &put_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM items WHERE id = ?1", -1, &remove_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", -1, &meta_, nullptr) !=
          SQLITE_OK) {
    return tl::unexpected(db_error(db_));
  }
  // Meta: schema version, next id, the sync-root id.
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key = 'next_id'", -1, &read, nullptr);
  // The next_id row is written in the same transaction as the root row, so finding it means the
  // root was stored too.
  const bool fresh = sqlite3_step(read) != SQLITE_ROW;
  if (!fresh) next_id_ = std::stoll(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)));
  sqlite3_finalize(read);
  // Holds what the database has, next to what memory has handed out; put_next_id writes only when
  // the two differ.
  stored_next_id_ = next_id_;
  if (fresh) {
    if (auto r = exec("BEGIN"); !r) return r;
    auto set = [&](const char* key, std::string value) {
      sqlite3_reset(meta_);
      sqlite3_bind_text(meta_, 1, key, -1, SQLITE_STATIC);
      // TRANSIENT makes SQLite copy the value, which dies when the lambda returns. The keys are
      // literals and can be bound without a copy.
      sqlite3_bind_text(meta_, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      return sqlite3_step(meta_) == SQLITE_DONE;
    };
    ItemRow root;
    root.id = 1;
    root.parent = 0;
    root.is_dir = true;
    root.attributes = kFileAttributeDirectory;
    if (!set("schema_version", "1") || !set("next_id", "2") || !set("sync_root_id", std::string(sync_root_id)) ||
        !bind_and_step_put(root)) {
      exec("ROLLBACK");
      return tl::unexpected(db_error(db_));
    }
    if (auto r = exec("COMMIT"); !r) return r;
  }
  return {};
}

CfResult<std::vector<ItemRow>> Store::load() {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, parent, name, fold, kind, attributes, creation_time, last_access_time,"
                         " last_write_time, change_time, size, is_placeholder, identity, in_sync, pin, hydrated,"
                         " populated, stamp_ctime, stamp_size FROM items ORDER BY id",
                         -1, &s, nullptr) != SQLITE_OK) {
    return tl::unexpected(db_error(db_));
  }
  std::vector<ItemRow> rows;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ItemRow r;
    r.id = sqlite3_column_int64(s, 0);
    r.parent = sqlite3_column_int64(s, 1);
    r.name = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    r.fold = reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    r.is_dir = sqlite3_column_int(s, 4) == 1;
    r.attributes = static_cast<std::uint32_t>(sqlite3_column_int64(s, 5));
    r.times.creation_time = sqlite3_column_int64(s, 6);
    r.times.last_access_time = sqlite3_column_int64(s, 7);
    r.times.last_write_time = sqlite3_column_int64(s, 8);
    r.times.change_time = sqlite3_column_int64(s, 9);
    r.size = sqlite3_column_int64(s, 10);
    r.placeholder = sqlite3_column_int(s, 11) != 0;
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 12));
    // For an empty blob SQLite returns a null pointer and a length of 0, which gives an empty
    // range here.
    r.identity.assign(blob, blob + sqlite3_column_bytes(s, 12));
    r.in_sync = sqlite3_column_int(s, 13) != 0;
    r.pin = static_cast<std::uint32_t>(sqlite3_column_int(s, 14));
    r.hydrated = sqlite3_column_int(s, 15) != 0;
    r.populated = sqlite3_column_int(s, 16) != 0;
    r.stamp_ctime_ns = sqlite3_column_int64(s, 17);
    r.stamp_size = sqlite3_column_int64(s, 18);
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(s);
  // Anything but DONE means the read broke off. The rows read so far are dropped, so the caller
  // gets the whole table or an error.
  if (rc != SQLITE_DONE) return tl::unexpected(db_error(db_));
  return rows;
}

std::optional<std::string> Store::sync_root_id() {
  sqlite3_stmt* read = nullptr;
  std::optional<std::string> id;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key = 'sync_root_id'", -1, &read, nullptr) == SQLITE_OK &&
      sqlite3_step(read) == SQLITE_ROW) {
    id = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
  }
  sqlite3_finalize(read);
  return id;
}

// Text and identity are bound without a copy, so the row must stay unchanged until the step is
// done. The reset comes first because SQLite refuses new binds on a statement that was stepped and
// not reset. All 19 parameters are bound again, so nothing carries over from the previous row.
CfResult<void> Store::bind_and_step_put(const ItemRow& r) {
  sqlite3_reset(put_);
  sqlite3_bind_int64(put_, 1, r.id);
  sqlite3_bind_int64(put_, 2, r.parent);
  sqlite3_bind_text(put_, 3, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
  sqlite3_bind_text(put_, 4, r.fold.data(), static_cast<int>(r.fold.size()), SQLITE_STATIC);
  sqlite3_bind_int(put_, 5, r.is_dir ? 1 : 0);
  sqlite3_bind_int64(put_, 6, r.attributes);
  sqlite3_bind_int64(put_, 7, r.times.creation_time);
  sqlite3_bind_int64(put_, 8, r.times.last_access_time);
  sqlite3_bind_int64(put_, 9, r.times.last_write_time);
  sqlite3_bind_int64(put_, 10, r.times.change_time);
  sqlite3_bind_int64(put_, 11, r.size);
  sqlite3_bind_int(put_, 12, r.placeholder ? 1 : 0);
  sqlite3_bind_blob(put_, 13, r.identity.data(), static_cast<int>(r.identity.size()), SQLITE_STATIC);
  sqlite3_bind_int(put_, 14, r.in_sync ? 1 : 0);
  sqlite3_bind_int64(put_, 15, r.pin);
  sqlite3_bind_int(put_, 16, r.hydrated ? 1 : 0);
  sqlite3_bind_int(put_, 17, r.populated ? 1 : 0);
  sqlite3_bind_int64(put_, 18, r.stamp_ctime_ns);
  sqlite3_bind_int64(put_, 19, r.stamp_size);
  // An empty identity binds as NULL; store it as an empty blob instead.
  if (r.identity.empty()) sqlite3_bind_zeroblob(put_, 13, 0);
  if (sqlite3_step(put_) != SQLITE_DONE) return tl::unexpected(db_error(db_));
  return {};
}

// Must run inside the caller's transaction. With 2 stored and two ids taken, next_id_ is 4 and "4"
// is written; a following put that took no id skips the write.
CfResult<void> Store::put_next_id() {
  if (next_id_ == stored_next_id_) return {};
  const std::string value = std::to_string(next_id_);
  sqlite3_reset(meta_);
  sqlite3_bind_text(meta_, 1, "next_id", -1, SQLITE_STATIC);
  sqlite3_bind_text(meta_, 2, value.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(meta_) != SQLITE_DONE) return tl::unexpected(db_error(db_));
  stored_next_id_ = next_id_;
  return {};
}

CfResult<void> Store::put(const ItemRow& row) { return put_many({&row}, {}); }

// Rows are written before removals, so an id in both lists ends up removed. Either everything is
// committed, the next id included, or nothing is.
CfResult<void> Store::put_many(const std::vector<const ItemRow*>& rows, const std::vector<std::int64_t>& removed) {
  if (auto r = exec("BEGIN"); !r) return r;
  const std::int64_t before = stored_next_id_;
  auto fail = [&]() -> CfResult<void> {
    const HResult code = db_error(db_);
    exec("ROLLBACK");
    // put_next_id may already have noted the new value as stored, and the rollback undid that
    // write. Restoring the old value makes the next put write it again. next_id_ itself does not
    // go back, so ids already taken are not handed out twice.
    stored_next_id_ = before;
    return tl::unexpected(code);
  };
  for (const ItemRow* row : rows) {
    if (!bind_and_step_put(*row)) return fail();
  }
  for (std::int64_t id : removed) {
    sqlite3_reset(remove_);
    sqlite3_bind_int64(remove_, 1, id);
    if (sqlite3_step(remove_) != SQLITE_DONE) return fail();
  }
  if (!put_next_id()) return fail();
  if (auto r = exec("COMMIT"); !r) return fail();
  return {};
}

CfResult<void> Store::remove(std::int64_t id) { return put_many({}, {id}); }

int Store::committed(void* self, sqlite3*, const char*, int pages) {
  auto* store = static_cast<Store*>(self);
  // A WAL shorter than after the last commit has started over.
  if (pages < std::exchange(store->wal_pages_, pages)) store->checkpointed_.store(0);
  // Counts the frames added since the last checkpoint: with 1000 copied, a WAL of 1500 leaves 500
  // and waits, one of 2000 is due. The min keeps the difference from going below zero when the
  // counter exceeds the WAL's length.
  if (pages - std::min(store->checkpointed_.load(), pages) < kCheckpointPages) return SQLITE_OK;
  {
    std::lock_guard lock(store->checkpoint_mu_);
    store->checkpoint_due_ = true;
  }
  store->checkpoint_cv_.notify_one();
  // Any other result would come back as an error from the commit, although the data is already
  // committed.
  return SQLITE_OK;
}

void Store::checkpoint_loop(sqlite3* db) {
  std::unique_lock lock(checkpoint_mu_);
  for (;;) {
    checkpoint_cv_.wait(lock, [&] { return checkpoint_due_ || checkpoint_stop_; });
    if (checkpoint_stop_) break;
    // Cleared before the lock is released, so a commit during the checkpoint can set it again and
    // is not missed.
    checkpoint_due_ = false;
    lock.unlock();
    // Passive: commits go on meanwhile; a busy database waits for the next.
    int log = 0;
    int copied = 0;
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK) {
      // SQLite counts from the start of the WAL, earlier checkpoints included, so the value
      // replaces the old one and is not added to it.
      checkpointed_.store(copied);
    }
    lock.lock();
  }
  lock.unlock();
  sqlite3_close(db);
}

void Store::stop_checkpoints() {
  // Without a thread, as when open failed early, there is nothing to stop.
  if (!checkpointer_.joinable()) return;
  {
    std::lock_guard lock(checkpoint_mu_);
    // Set under the mutex, so it cannot slip in between the thread's check and its wait. A stop
    // goes before a checkpoint that is still due; one already running is finished before the join
    // returns.
    checkpoint_stop_ = true;
  }
  checkpoint_cv_.notify_one();
  checkpointer_.join();
}

// Runs on the caller's thread and connection. Passive copies what it can without waiting for
// readers or writers, so success does not mean the whole WAL was copied.
CfResult<void> Store::checkpoint() {
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) {
    return tl::unexpected(db_error(db_));
  }
  return {};
}

}  // namespace lockwren::platform::cf
