#include "db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace lockwren::testserver {

namespace {
[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "?"));
}
}  // namespace

Query::~Query() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Query& Query::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

Query& Query::bind(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX))
    throw DbError("bind: " + std::to_string(value) + " is beyond SQLite's integers");
  return bind(index, static_cast<std::int64_t>(value));
}

namespace {
// An empty blob still binds as a blob, not as NULL.
const std::uint8_t kEmptyBlob = 0;
}  // namespace

Query& Query::bind(int index, ByteView value) {
  const void* data = value.empty() ? &kEmptyBlob : value.data();
  if (sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

Query& Query::bind_in_place(int index, ByteView value) {
  const void* data = value.empty() ? &kEmptyBlob : value.data();
  if (sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_STATIC) != SQLITE_OK)
    fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

Query& Query::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

Query& Query::bind(int index, Null) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(sqlite3_db_handle(stmt_), "bind");
  return *this;
}

bool Query::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(sqlite3_db_handle(stmt_), "step");
}

void Query::run() {
  while (step()) {
  }
}

bool Query::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Query::i64(int col) const { return sqlite3_column_int64(stmt_, col); }

Bytes Query::blob(int col) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? Bytes(p, p + n) : Bytes{};
}

Id Query::id(int col) const {
  Id out{};
  auto b = blob(col);
  for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] = b[i];
  return out;
}

Hash Query::hash(int col) const {
  Hash out{};
  auto b = blob(col);
  for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] = b[i];
  return out;
}

std::string Query::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? std::string(p, n) : std::string{};
}

namespace {

// The write-ahead log through a thin layer over "unix-excl" that gathers the
// writes of a commit into one: SQLite writes each frame as its header and then
// its page, two system calls per page, where one call serves the whole run.
// The gathered bytes reach the file before anything else is done with it (the
// sync of the commit, a read, its size, a truncate, a close), so a commit is
// as durable as before when the sync returns; with synchronous=FULL every
// commit syncs, so no frame is left waiting once a transaction ends.
//
// The layer can also leave the sync of one commit to its caller (see
// Txn::commit_unsynced): the frames are written, the sync is skipped and done
// later through a descriptor of the log's own. Only the sync that ends a
// commit is skipped: with checkpoint_fullfsync on, SQLite asks for the
// log's other syncs (before a checkpoint copies frames into the database,
// after a new log header) with SQLITE_SYNC_FULL, which on Linux costs the same
// fdatasync, and those always run.
constexpr const char* kWalBatchVfsName = "lockwren-testserver";
// The unix files write at most 128 KiB in one call (larger counts are cut
// short there), so a run stays well below.
constexpr std::size_t kWalBatchBytes = 64u << 10;

struct WalBatchFile {
  sqlite3_file base;    // what SQLite sees; its methods come here
  sqlite3_file* real;   // the unix file, right behind this struct
  bool batching;        // the log; other files are passed through as they are
  sqlite3_int64 start;  // where the gathered bytes go
  std::vector<char>* pending;
  // The log's descriptor for a sync left to the caller, opened beside
  // SQLite's; null for other files, or when it could not be opened.
  std::shared_ptr<const platform::Fd>* sync_fd;
  bool defer_sync;  // the next commit's sync is left to the caller
  bool sync_owed;   // a commit's sync was left to the caller
  // SQLite's first sync of a new log syncs its directory too: never left out.
  bool synced;
};

sqlite3_vfs* wal_batch_base(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
WalBatchFile* wal_batch_of(sqlite3_file* f) { return reinterpret_cast<WalBatchFile*>(f); }
sqlite3_file* wal_batch_real(sqlite3_file* f) { return wal_batch_of(f)->real; }

int wal_batch_flush(WalBatchFile* f) {
  if (!f->pending || f->pending->empty()) return SQLITE_OK;
  int rc = f->real->pMethods->xWrite(f->real, f->pending->data(), static_cast<int>(f->pending->size()), f->start);
  f->pending->clear();
  return rc;
}

int wal_batch_close(sqlite3_file* file) {
  auto* f = wal_batch_of(file);
  int flushed = wal_batch_flush(f);
  delete f->pending;
  f->pending = nullptr;
  delete f->sync_fd;
  f->sync_fd = nullptr;
  int rc = f->real->pMethods->xClose(f->real);
  return flushed != SQLITE_OK ? flushed : rc;
}

int wal_batch_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (int rc = wal_batch_flush(wal_batch_of(file)); rc != SQLITE_OK) return rc;
  auto* real = wal_batch_real(file);
  return real->pMethods->xRead(real, out, amount, offset);
}

int wal_batch_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  auto* f = wal_batch_of(file);
  if (f->batching) {
    auto& pending = *f->pending;
    const auto n = static_cast<std::size_t>(amount);
    const bool follows = !pending.empty() && offset == f->start + static_cast<sqlite3_int64>(pending.size());
    if (!follows || pending.size() + n > kWalBatchBytes) {
      if (int rc = wal_batch_flush(f); rc != SQLITE_OK) return rc;
      f->start = offset;
    }
    if (n <= kWalBatchBytes) {
      const auto* bytes = static_cast<const char*>(data);
      try {
        pending.insert(pending.end(), bytes, bytes + n);
      } catch (const std::bad_alloc&) {
        return SQLITE_IOERR_NOMEM;
      }
      return SQLITE_OK;
    }
  }
  return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int wal_batch_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = wal_batch_flush(wal_batch_of(file)); rc != SQLITE_OK) return rc;
  auto* real = wal_batch_real(file);
  return real->pMethods->xTruncate(real, size);
}

int wal_batch_sync(sqlite3_file* file, int flags) {
  auto* f = wal_batch_of(file);
  if (int rc = wal_batch_flush(f); rc != SQLITE_OK) return rc;
  if (f->defer_sync && f->synced && flags == SQLITE_SYNC_NORMAL) {
    f->defer_sync = false;
    f->sync_owed = true;
    return SQLITE_OK;
  }
  int rc = f->real->pMethods->xSync(f->real, flags);
  if (rc == SQLITE_OK) {
    // Whatever an earlier commit left unsynced is synced here as well.
    f->synced = true;
    f->sync_owed = false;
  }
  return rc;
}

int wal_batch_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = wal_batch_flush(wal_batch_of(file)); rc != SQLITE_OK) return rc;
  auto* real = wal_batch_real(file);
  return real->pMethods->xFileSize(real, size);
}

int wal_batch_lock(sqlite3_file* file, int level) {
  auto* real = wal_batch_real(file);
  return real->pMethods->xLock(real, level);
}

int wal_batch_unlock(sqlite3_file* file, int level) {
  auto* real = wal_batch_real(file);
  return real->pMethods->xUnlock(real, level);
}

int wal_batch_check_reserved(sqlite3_file* file, int* out) {
  auto* real = wal_batch_real(file);
  return real->pMethods->xCheckReservedLock(real, out);
}

int wal_batch_file_control(sqlite3_file* file, int op, void* arg) {
  if (int rc = wal_batch_flush(wal_batch_of(file)); rc != SQLITE_OK) return rc;
  auto* real = wal_batch_real(file);
  return real->pMethods->xFileControl(real, op, arg);
}

int wal_batch_sector_size(sqlite3_file* file) {
  auto* real = wal_batch_real(file);
  return real->pMethods->xSectorSize(real);
}

int wal_batch_device(sqlite3_file* file) {
  auto* real = wal_batch_real(file);
  return real->pMethods->xDeviceCharacteristics(real);
}

int wal_batch_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  auto* real = wal_batch_real(file);
  return real->pMethods->xShmMap(real, page, size, extend, out);
}

int wal_batch_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  auto* real = wal_batch_real(file);
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void wal_batch_shm_barrier(sqlite3_file* file) {
  auto* real = wal_batch_real(file);
  real->pMethods->xShmBarrier(real);
}

int wal_batch_shm_unmap(sqlite3_file* file, int delete_flag) {
  auto* real = wal_batch_real(file);
  return real->pMethods->xShmUnmap(real, delete_flag);
}

int wal_batch_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (int rc = wal_batch_flush(wal_batch_of(file)); rc != SQLITE_OK) return rc;
  auto* real = wal_batch_real(file);
  return real->pMethods->xFetch(real, offset, amount, out);
}

int wal_batch_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  auto* real = wal_batch_real(file);
  return real->pMethods->xUnfetch(real, offset, page);
}

const sqlite3_io_methods kWalBatchMethods = {
    3,
    wal_batch_close,
    wal_batch_read,
    wal_batch_write,
    wal_batch_truncate,
    wal_batch_sync,
    wal_batch_file_size,
    wal_batch_lock,
    wal_batch_unlock,
    wal_batch_check_reserved,
    wal_batch_file_control,
    wal_batch_sector_size,
    wal_batch_device,
    wal_batch_shm_map,
    wal_batch_shm_lock,
    wal_batch_shm_barrier,
    wal_batch_shm_unmap,
    wal_batch_fetch,
    wal_batch_unfetch,
};

constexpr std::size_t kWalBatchRealAt = (sizeof(WalBatchFile) + 15) & ~std::size_t{15};

int wal_batch_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = wal_batch_of(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kWalBatchRealAt);
  f->batching = false;
  f->start = 0;
  f->pending = nullptr;
  f->sync_fd = nullptr;
  f->defer_sync = false;
  f->sync_owed = false;
  f->synced = false;
  auto* base = wal_batch_base(vfs);
  int rc = base->xOpen(base, name, f->real, flags, out_flags);
  // The real file's methods may be set on a failure too: SQLite then still
  // closes it, through these.
  if (!f->real->pMethods) return rc;
  f->base.pMethods = &kWalBatchMethods;
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0) {
    f->pending = new (std::nothrow) std::vector<char>();
    f->batching = f->pending != nullptr;
    if (int fd = ::open(name, O_RDONLY | O_CLOEXEC); fd >= 0) {
      f->sync_fd = new (std::nothrow) std::shared_ptr<const platform::Fd>(std::make_shared<const platform::Fd>(fd));
      if (!f->sync_fd) ::close(fd);
    }
  }
  return rc;
}

int wal_batch_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  auto* base = wal_batch_base(vfs);
  return base->xDelete(base, name, sync_dir);
}
int wal_batch_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  auto* base = wal_batch_base(vfs);
  return base->xAccess(base, name, flags, out);
}
int wal_batch_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  auto* base = wal_batch_base(vfs);
  return base->xFullPathname(base, name, n, out);
}
void* wal_batch_dl_open(sqlite3_vfs* vfs, const char* name) {
  auto* base = wal_batch_base(vfs);
  return base->xDlOpen(base, name);
}
void wal_batch_dl_error(sqlite3_vfs* vfs, int n, char* out) {
  auto* base = wal_batch_base(vfs);
  base->xDlError(base, n, out);
}
void (*wal_batch_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  auto* base = wal_batch_base(vfs);
  return base->xDlSym(base, handle, symbol);
}
void wal_batch_dl_close(sqlite3_vfs* vfs, void* handle) {
  auto* base = wal_batch_base(vfs);
  base->xDlClose(base, handle);
}
int wal_batch_randomness(sqlite3_vfs* vfs, int n, char* out) {
  auto* base = wal_batch_base(vfs);
  return base->xRandomness(base, n, out);
}
int wal_batch_sleep(sqlite3_vfs* vfs, int micros) {
  auto* base = wal_batch_base(vfs);
  return base->xSleep(base, micros);
}
int wal_batch_current_time(sqlite3_vfs* vfs, double* out) {
  auto* base = wal_batch_base(vfs);
  return base->xCurrentTime(base, out);
}
int wal_batch_last_error(sqlite3_vfs* vfs, int n, char* out) {
  auto* base = wal_batch_base(vfs);
  return base->xGetLastError(base, n, out);
}
int wal_batch_current_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  auto* base = wal_batch_base(vfs);
  return base->xCurrentTimeInt64(base, out);
}

// Registered once, beside (not instead of) the default: other users of
// SQLite in the process keep theirs.
const char* wal_batch_vfs() {
  static const char* name = [] {
    sqlite3_vfs* base = sqlite3_vfs_find("unix-excl");
    if (!base) throw DbError("open: no unix-excl");
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(kWalBatchRealAt) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kWalBatchVfsName;
    vfs.pAppData = base;
    vfs.xOpen = wal_batch_open;
    vfs.xDelete = wal_batch_delete;
    vfs.xAccess = wal_batch_access;
    vfs.xFullPathname = wal_batch_full_pathname;
    vfs.xDlOpen = wal_batch_dl_open;
    vfs.xDlError = wal_batch_dl_error;
    vfs.xDlSym = wal_batch_dl_sym;
    vfs.xDlClose = wal_batch_dl_close;
    vfs.xRandomness = wal_batch_randomness;
    vfs.xSleep = wal_batch_sleep;
    vfs.xCurrentTime = wal_batch_current_time;
    vfs.xGetLastError = wal_batch_last_error;
    vfs.xCurrentTimeInt64 = wal_batch_current_time64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw DbError("open: vfs");
    return kWalBatchVfsName;
  }();
  return name;
}

}  // namespace

Conn::Conn(const std::filesystem::path& file) {
  // The server alone uses its data directory: "unix-excl" locks the file for
  // this process once and keeps the WAL index in its memory, so the locks of
  // a transaction cost no system calls. Connections of this process still
  // share the file. Its log's writes are gathered (see above).
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      wal_batch_vfs()) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "open";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("open: " + msg);
  }
  sqlite3_busy_timeout(db_, 30'000);
  // WAL with synchronous=FULL: a commit is on disk before the reply that
  // acknowledges it is sent.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  // The log's syncs other than a commit's are told apart (see above).
  exec("PRAGMA checkpoint_fullfsync=ON");
  exec("PRAGMA foreign_keys=ON");
  // Sorts and temporary tables never go to a file.
  exec("PRAGMA temp_store=MEMORY");
  // Room for the pages of a large folder (its blocks and its links), which
  // every request would otherwise read again.
  exec("PRAGMA cache_size=-16384");
  // A row that INSERT OR REPLACE takes away fires the delete triggers too, so
  // the running totals of block bytes stay right.
  exec("PRAGMA recursive_triggers=ON");
}

Conn::~Conn() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Query Conn::query(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
      fail(db_, "prepare");
    it = cache_.emplace(sql, stmt).first;
  }
  return Query(it->second);
}

void Conn::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "exec";
    sqlite3_free(err);
    throw DbError(msg);
  }
}

Txn::Txn(Conn& conn, bool write) : conn_(&conn) {
  // Prepared once per connection, as every other statement.
  conn_->query(write ? "BEGIN IMMEDIATE" : "BEGIN").run();
}

Txn::~Txn() {
  if (open_) {
    try {
      conn_->query("ROLLBACK").run();
    } catch (const DbError&) {
      // The connection rolled back on its own.
    }
  }
}

void Txn::commit() {
  conn_->query("COMMIT").run();
  open_ = false;
}

namespace {
// The open log, when it has a descriptor of its own to sync.
WalBatchFile* log_of(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK || !file ||
      file->pMethods != &kWalBatchMethods || !wal_batch_of(file)->sync_fd)
    return nullptr;
  return wal_batch_of(file);
}
}  // namespace

std::shared_ptr<const platform::Fd> Conn::log() const {
  auto* log = log_of(db_);
  return log ? *log->sync_fd : nullptr;
}

std::shared_ptr<const platform::Fd> Txn::commit_unsynced() {
  WalBatchFile* log = log_of(conn_->db_);
  if (!log) {
    commit();
    return nullptr;
  }
  log->defer_sync = true;
  log->sync_owed = false;
  struct Disarm {
    WalBatchFile* log;
    ~Disarm() { log->defer_sync = false; }
  } disarm{log};
  commit();
  if (!log->sync_owed) return nullptr;
  log->sync_owed = false;
  return *log->sync_fd;
}

Database::Lease::~Lease() {
  if (readers_) readers_->give_back(conn_);
}

Database::Lease Database::acquire_reader() {
  std::unique_lock lock(readers_mutex_);
  reader_free_.wait(lock, [&] { return !free_readers_.empty() || readers_.size() < kReaders; });
  if (!free_readers_.empty()) {
    Conn* reader = free_readers_.back();
    free_readers_.pop_back();
    return Lease(this, reader);
  }
  readers_.push_back(std::make_unique<Conn>(file_));
  return Lease(this, readers_.back().get());
}

void Database::give_back(Conn* reader) {
  {
    std::lock_guard lock(readers_mutex_);
    free_readers_.push_back(reader);
  }
  reader_free_.notify_one();
}

void sync_log(const platform::Fd& log) {
  if (::fdatasync(log.get()) != 0) throw DbError("sync log: " + std::string(std::strerror(errno)));
}

}  // namespace lockwren::testserver
