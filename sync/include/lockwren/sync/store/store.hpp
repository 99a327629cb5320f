#pragma once
// The Store: the one handle through which the rest of the system reaches the
// local state database. It holds the single connection behind a mutex, the
// spool directory path (the database path with ".spool" appended) and the
// clock. It is shared by reference counting; dropping the last holder closes
// the connection. Every read and write runs in a transaction frame
// (transaction.hpp); asynchronous code uses run_on_store (run_on_store.hpp).
// Read transactions run on a second, query-only connection behind a mutex
// of its own when the store has one: the write-ahead log gives them the last
// committed state while a long write transaction runs, so a reader never
// waits for a push to commit.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <tl/expected.hpp>

#include <lockwren/sync/base/clock.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

namespace detail {
class TransactionFrame;
}

class Store {
 public:
  // What open_store builds once the connection is configured and migrated.
  Store(sqlite::Connection connection, std::filesystem::path spool_dir, std::shared_ptr<const Clock> clock,
        std::optional<sqlite::Connection> reader = std::nullopt);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& spool_dir() const noexcept { return spool_dir_; }
  const Clock& clock() const noexcept { return *clock_; }
  std::int64_t now_ms() const { return clock_->now_ms(); }

  // The page caches fill up to their cap with what a large tree read and
  // never shrink by themselves: each time the process gives freed memory
  // back, the pages of a connection no transaction holds are dropped. The
  // bytes both caches hold now.
  void release_memory();
  std::int64_t cache_bytes();

 private:
  friend class detail::TransactionFrame;

  std::mutex mutex_;  // held from BEGIN to COMMIT or ROLLBACK; not re-entrant
  sqlite::Connection connection_;
  std::mutex read_mutex_;  // the same for the reader
  std::optional<sqlite::Connection> reader_;
  std::filesystem::path spool_dir_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<void> released_;  // last: ends before the connections
};

// Opens the database at db_path (created when missing; its directory must
// exist), configures the connection, brings the schema to version 8 and
// makes the spool directory. Blocking: run it on the blocking
// pool. A database of a newer schema version is refused without being
// touched. Every failure is a SyncError (storage or io).
tl::expected<std::shared_ptr<Store>, SyncError> open_store(const std::filesystem::path& db_path,
                                                           std::shared_ptr<const Clock> clock);

// Removes the spool directory with everything in it, then the "-wal" and
// "-shm" files and the database itself. Never follows a symbolic link: a link
// in or at the spool is removed, not what it points to. What does not exist
// is skipped; the first other failure stops it (io error). Only while no
// Store on this path is open in this process.
tl::expected<void, SyncError> remove_local_state(const std::filesystem::path& db_path);

}  // namespace lockwren::sync
