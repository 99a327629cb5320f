#pragma once
// The model's SQLite file: one row per item and a few meta values. platform
// uses nothing above core, so this is its own small wrapper over the C API,
// and platform's only SQLite file. Not thread-safe: the model calls it under
// its mutex. WAL with synchronous=NORMAL: no fsync per commit; a process death
// loses no committed row. Checkpoints, which sync the files, run on a thread
// of the store's own with a connection of its own, never under the mutex.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>

namespace lockwren::platform::cf {

struct ItemRow {
  std::int64_t id = 0;
  std::int64_t parent = 0;
  std::string name;
  std::string fold;
  bool is_dir = false;
  std::uint32_t attributes = 0;
  FileBasicInfo times;
  std::int64_t size = 0;
  bool placeholder = false;
  std::vector<std::uint8_t> identity;
  bool in_sync = false;
  std::uint32_t pin = 0;
  bool hydrated = true;
  bool populated = true;
  std::int64_t stamp_ctime_ns = 0;
  std::int64_t stamp_size = -1;
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Opens or creates the file; a new file gets the root row and next id 2.
  CfResult<void> open(const std::filesystem::path& file, std::string_view sync_root_id);
  CfResult<std::vector<ItemRow>> load();
  // The sync-root id the store was made for, when it has one.
  std::optional<std::string> sync_root_id();
  std::int64_t next_id() const { return next_id_; }
  // Takes the next id; stored with the next put.
  std::int64_t take_id() { return next_id_++; }

  // Each is one transaction (the meta next id rides along).
  CfResult<void> put(const ItemRow& row);
  CfResult<void> put_many(const std::vector<const ItemRow*>& rows, const std::vector<std::int64_t>& removed);
  CfResult<void> remove(std::int64_t id);
  CfResult<void> checkpoint();

 private:
  CfResult<void> exec(const char* sql);
  CfResult<void> bind_and_step_put(const ItemRow& row);
  CfResult<void> put_next_id();
  // After each commit: past the WAL size a checkpoint is due.
  static int committed(void* self, sqlite3* db, const char* name, int pages);
  void checkpoint_loop(sqlite3* db);
  void stop_checkpoints();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* meta_ = nullptr;
  std::int64_t next_id_ = 2;
  std::int64_t stored_next_id_ = 2;

  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_due_ = false;
  // WAL frames the last checkpoint copied back: the next is due a full
  // stretch of frames later, not after every commit of a long burst.
  std::atomic<int> checkpointed_ = 0;
  int wal_pages_ = 0;  // after the last commit (commits run under the model's mutex)
  bool checkpoint_stop_ = false;
  std::thread checkpointer_;
};

}  // namespace lockwren::platform::cf
