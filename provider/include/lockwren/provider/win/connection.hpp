#pragma once
// The connection of the provider to its sync root and the six callbacks it
// registers. Each callback turns the seam's CallbackInfo and parameters into
// a plain record, hands it to the installed CloudFilesHandler without any
// lock held, and sends the answer the seam expects (ACK_DELETE, ACK_RENAME,
// TRANSFER_PLACEHOLDERS). No fault leaves a callback: a missing handler or
// an exception in it gives the "failed" verdict, or fails the fetch range.
//
// Threads: callbacks run on the seam's threads, several at once; the
// handler may call back into the provider. disconnect_sync_root from inside
// a callback moves the disconnection to the thread
// "lockwren-cfapi-verbreken" and returns at once.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/provider/win/cf_error.hpp>
#include <lockwren/provider/win/fetch_request.hpp>

namespace lockwren::provider::win {

struct CallbackProcess {
  std::string name;  // the image path's last component
  std::uint32_t id = 0;
};

struct CallbackItem {
  std::vector<std::uint8_t> identity;
  std::string path;  // the item's full path
  std::optional<CallbackProcess> process;
};

struct FetchInfo {
  CallbackItem item;
  std::int64_t transfer_key = 0;
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // The bytes the reader who caused the request waits for (the callback's
  // optional range, clamped).
  std::uint64_t wanted_offset = 0;
  std::uint64_t wanted_length = 0;
};

struct DeleteNotice {
  CallbackItem item;
  bool is_directory = false;
};

struct DeleteCompletion {
  std::vector<std::uint8_t> identity;
  std::string path;
  bool is_directory = false;
  bool refused = false;
  bool gone = false;
};

struct RenameNotice {
  std::vector<std::uint8_t> identity;
  std::string path;
  std::string target_path;
  std::optional<CallbackProcess> process;
  bool is_directory = false;
  bool source_in_scope = false;
  bool target_in_scope = false;
};

struct CancelFetch {
  std::vector<std::uint8_t> identity;
  std::int64_t transfer_key = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Allow carries no error; the others are numbered 0, 1, 2.
enum class CallbackVerdict : std::int8_t { allow = -1, refused = 0, busy = 1, failed = 2 };
platform::cf::NtStatus completion_status_of(CallbackVerdict verdict);

// The reconciliation's answer to the callbacks, in slot order.
class CloudFilesHandler {
 public:
  virtual ~CloudFilesHandler() = default;
  // Owns the request; returns without waiting for the fetch.
  virtual void fetch_data(FetchInfo info, FetchRequest request) = 0;
  virtual CallbackVerdict notify_delete(const DeleteNotice& notice) = 0;
  virtual void notify_delete_completion(const DeleteCompletion& notice) = 0;
  virtual CallbackVerdict notify_rename(const RenameNotice& notice) = 0;
  virtual void cancel_fetch_data(const CancelFetch& notice) = 0;
};

// What a delete notification decided, until its completion collects it.
struct DeleteVerdict {
  bool refused = false;
  bool is_directory = false;
  std::chrono::steady_clock::time_point noted;
};

// The record the seam hands back to every callback. Shared by the
// connection and a disconnecting thread, so it outlives both.
struct CallbackContext {
  std::shared_ptr<platform::cf::CloudFiles> files;
  std::shared_mutex handler_lock;
  std::shared_ptr<CloudFilesHandler> handler;
  std::mutex verdicts_lock;
  // Bounded: an entry whose completion never comes is dropped after
  // verdict_lifetime, and all are dropped at disconnect.
  std::map<platform::cf::FileId, DeleteVerdict> delete_verdicts;
  std::chrono::milliseconds verdict_lifetime{60'000};

  std::shared_ptr<CloudFilesHandler> take_handler();
  void empty_handler();
};

class SyncRootConnection {
 public:
  SyncRootConnection() = default;
  SyncRootConnection(std::shared_ptr<CallbackContext> context, platform::cf::ConnectionKey key)
      : context_(std::move(context)), connection_key_(key), connected_(true) {}
  SyncRootConnection(SyncRootConnection&& other) noexcept { *this = std::move(other); }
  SyncRootConnection& operator=(SyncRootConnection&& other) noexcept;
  // Disconnects, ignoring the result.
  ~SyncRootConnection();

  bool connected() const { return connected_; }
  platform::cf::ConnectionKey connection_key() const { return connection_key_; }
  const std::shared_ptr<CallbackContext>& context() const { return context_; }

 private:
  friend CfOutcome<void> disconnect_sync_root(SyncRootConnection& connection);
  std::shared_ptr<CallbackContext> context_;
  platform::cf::ConnectionKey connection_key_ = 0;
  bool connected_ = false;
};

// The required range of a fetch-data callback as [start, end): a negative
// size counts as 0, a negative length runs to the end, start <= end <= size.
std::pair<std::uint64_t, std::uint64_t> clamp_fetch_range(std::int64_t file_size, std::int64_t offset,
                                                          std::int64_t length);

// The callback table registered with the seam, in its order.
std::vector<platform::cf::CallbackRegistration> callback_table();

// With REQUIRE_PROCESS_INFO | REQUIRE_FULL_FILE_PATH. The fetch requests
// of the callbacks hold the seam shared; by reference the caller keeps it
// alive longer than any of them.
CfOutcome<SyncRootConnection> connect_sync_root(std::shared_ptr<platform::cf::CloudFiles> files, std::string_view path,
                                                std::shared_ptr<CloudFilesHandler> handler);
CfOutcome<SyncRootConnection> connect_sync_root(platform::cf::CloudFiles& files, std::string_view path,
                                                std::shared_ptr<CloudFilesHandler> handler);
// Once; later calls succeed at once.
CfOutcome<void> disconnect_sync_root(SyncRootConnection& connection);
bool in_cf_callback() noexcept;

}  // namespace lockwren::provider::win
