// Opening, configuring and removing the local state.
#include <lockwren/sync/store/store.hpp>

#include <cerrno>
#include <chrono>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <lockwren/platform/cf/free_memory.hpp>
#include <lockwren/platform/file_io.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include "store/remove_tree.hpp"
#include "store/schema.hpp"
#include "store/store_internals.hpp"

namespace lockwren::sync {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr std::int64_t kReaderMapBytes = std::int64_t{1} << 30;

sqlite::Result<std::int64_t> map_file(sqlite::Connection& db, std::int64_t bytes) {
  return db.query_one<std::int64_t>("PRAGMA mmap_size = " + std::to_string(bytes));
}

// Removes one path as a file (or link); a missing one is fine.
tl::expected<void, SyncError> remove_single(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(io_error_from_errno(errno));
  return {};
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

}  // namespace

Store::Store(sqlite::Connection connection, std::filesystem::path spool_dir, std::shared_ptr<const Clock> clock,
             std::optional<sqlite::Connection> reader)
    : connection_(std::move(connection)),
      reader_(std::move(reader)),
      spool_dir_(std::move(spool_dir)),
      clock_(std::move(clock)),
      released_(platform::cf::on_return_free_memory([this] { release_memory(); })) {}

void Store::release_memory() {
  // Never waits: a transaction that runs keeps its pages.
  if (std::unique_lock lock(mutex_, std::try_to_lock); lock) connection_.release_memory();
  if (std::unique_lock lock(read_mutex_, std::try_to_lock); lock && reader_) {
    reader_->release_memory();
    // The pages of the file the reader touched stay resident while it is
    // mapped: a new mapping is made at its next read.
    (void)map_file(*reader_, 0);
    (void)map_file(*reader_, kReaderMapBytes);
  }
}

std::int64_t Store::cache_bytes() {
  std::int64_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    bytes += connection_.cache_bytes();
  }
  std::lock_guard lock(read_mutex_);
  return bytes + (reader_ ? reader_->cache_bytes() : 0);
}

std::filesystem::path spool_dir_for(const std::filesystem::path& db_path) { return with_suffix(db_path, ".spool"); }

bool is_wal_answer(std::string_view answer) {
  if (answer.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(answer[0]) == 'w' && lower(answer[1]) == 'a' && lower(answer[2]) == 'l';
}

sqlite::Result<void> configure_connection(sqlite::Connection& db) {
  if (auto set = db.set_busy_timeout(kBusyTimeout); !set) return set;
  auto mode = db.query_one<std::string>("PRAGMA journal_mode = WAL");
  if (!mode) return tl::unexpected(mode.error());
  if (!is_wal_answer(*mode)) return tl::unexpected(storage_error("WAL niet beschikbaar"));
  // The default 2 MB page cache holds too little of a tree of thousands of
  // files: every statement read its pages again from the file. The cache
  // only grows as pages are read. Temporary tables and sorts stay in memory.
  // The log is copied back into the file once it holds as much as the cache
  // (8192 pages of 4 KiB), not after every 1000 pages: the first pull of a
  // unit of 10,000 files writes some 3,300 pages in one commit, which then
  // went into the file on the spot, and pages rewritten between two copies
  // are copied once.
  auto pages = db.query_one<std::int64_t>("PRAGMA wal_autocheckpoint = 8192");
  if (!pages) return tl::unexpected(pages.error());
  return db.execute_batch(
      "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA cache_size = -32768; "
      "PRAGMA temp_store = MEMORY;");
}

// The log mode is the file's own and was set by the writer; a write through
// this connection is refused. Each commit of the writer empties the reader's
// page cache; with the file mapped, the pages already in the file are read
// again in place instead of copied in one by one.
sqlite::Result<void> configure_reader(sqlite::Connection& db) {
  if (auto set = db.set_busy_timeout(kBusyTimeout); !set) return set;
  if (auto mapped = map_file(db, kReaderMapBytes); !mapped) return tl::unexpected(mapped.error());
  return db.execute_batch(
      "PRAGMA query_only = ON; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA cache_size = -32768; "
      "PRAGMA temp_store = MEMORY;");
}

tl::expected<void, SyncError> ensure_spool_dir(const std::filesystem::path& spool_dir) {
  struct stat st {};
  if (::lstat(spool_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return tl::unexpected(io_error_from_errno(errno));
    std::error_code error;
    std::filesystem::create_directories(spool_dir.parent_path(), error);
    if (error) return tl::unexpected(sync_error_from_io(error));
    // Spool copies hold plain content: for this user alone.
    if (::mkdir(spool_dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(io_error_from_errno(errno));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(storage_error("de spool is geen map"));
  return {};
}

tl::expected<std::shared_ptr<Store>, SyncError> open_store(const std::filesystem::path& db_path,
                                                           std::shared_ptr<const Clock> clock) {
  // Every file's plain name, size and time: this user's alone, whatever the
  // umask. A missing folder is left to SQLite to report.
  if (auto made = platform::make_private_database(db_path);
      !made && made.error() != ENOENT && made.error() != ENOTDIR) {
    return tl::unexpected(io_error_from_errno(made.error()));
  }
  auto db = sqlite::Connection::open(db_path.native());
  if (!db) return tl::unexpected(db.error());

  // A newer database is refused before anything could write to it: switching
  // to the write-ahead log already rewrites the file header.
  if (auto set = db->set_busy_timeout(kBusyTimeout); !set) return tl::unexpected(set.error());
  auto version = read_user_version(*db);
  if (!version) return tl::unexpected(version.error());
  if (*version > kSchemaVersion) return tl::unexpected(SyncError::Storage{std::string(kNewerSchemaText)});

  if (auto configured = configure_connection(*db); !configured) return tl::unexpected(configured.error());
  if (auto migrated = migrate_schema(*db); !migrated) return tl::unexpected(migrated.error());
  auto spool = spool_dir_for(db_path);
  if (auto made = ensure_spool_dir(spool); !made) return tl::unexpected(made.error());
  // Opened after the migration, so it never sees an older schema.
  auto reader = sqlite::Connection::open(db_path.native());
  if (!reader) return tl::unexpected(reader.error());
  if (auto configured = configure_reader(*reader); !configured) return tl::unexpected(configured.error());
  return std::make_shared<Store>(std::move(*db), std::move(spool), std::move(clock), std::move(*reader));
}

tl::expected<void, SyncError> remove_local_state(const std::filesystem::path& db_path) {
  const auto spool = spool_dir_for(db_path);
  struct stat st {};
  if (::lstat(spool.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (const int error = detail::remove_tree_nofollow(spool); error != 0) {
      return tl::unexpected(io_error_from_errno(error));
    }
  } else if (auto removed = remove_single(spool); !removed) {
    return removed;
  }
  for (auto suffix : {"-wal", "-shm", ""}) {
    if (auto removed = remove_single(with_suffix(db_path, suffix)); !removed) return removed;
  }
  return {};
}

}  // namespace lockwren::sync
