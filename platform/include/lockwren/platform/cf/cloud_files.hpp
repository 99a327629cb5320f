#pragma once
// The Cloud Files seam: the Windows calls the provider's Windows layer makes
// (Cloud Files, the few file calls, directory changes), in their shapes, over
// the Linux sync-root model.
//
// Threads: one CloudFiles per process; every operation may be called from any
// thread at once.
// Blocking: every operation blocks. hydrate_placeholder and reads of content
// not yet present wait until the provider has transferred it. Deleting or
// renaming a placeholder waits for the provider's verdict (at most ack_limit).
// read_directory_changes waits for records, cancel_io or a failure. A
// hydrate_placeholder or read of absent data on one of the seam's own callback
// threads fails at once with kErrorCloudFileInUse instead of deadlocking.
// Callbacks run on the seam's threads ("cf-oproep"), never on the caller's,
// several at once. No lock is held while a callback runs or while an
// operation waits for a verdict, so a callback may call any operation, except
// disconnect_sync_root of its own connection: that throws std::logic_error.
// Errors: CfResult<T>, whose error is the HRESULT Windows gives in the same
// situation (never 0, never a success code): a missing item
// kErrorFileNotFound, a missing ancestor kErrorPathNotFound, the read-only
// attribute kErrorAccessDenied, a sharing conflict kErrorSharingViolation.
// Links cannot exist: the model refuses to create them.
// Ownership: FileHandle is move-only and closes on destruction; a delete
// disposition takes effect then. Pointers and spans in CallbackInfo and
// CallbackParameters live only for the callback. Buffers passed in are read
// during the call only. Results belong to the caller.
// Scope: operations work on paths under registered sync roots only (absolute
// UTF-8 with '/'); anything else gives kErrorCloudFileNotUnderSyncRoot.
// Default: open_cloud_files gives the model over the per-user registry, the
// only implementation here; mount = true adds the mounted face at connect,
// tests leave it off and drive SimShell.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/platform/cf/win_constants.hpp>

namespace lockwren::platform::cf {

template <class T>
using CfResult = tl::expected<T, HResult>;

using ConnectionKey = std::int64_t;
using TransferKey = std::int64_t;
using RequestKey = std::int64_t;
// The model's item id: never reused; the root of a sync root is 1.
using FileId = std::int64_t;

// File times are Windows FILETIME values: 100 ns units since 1601-01-01 UTC.
struct FileBasicInfo {
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::uint32_t file_attributes = 0;
};

struct FileStandardInfo {
  std::int64_t allocation_size = 0;  // bytes on disk: 0 when dehydrated
  std::int64_t end_of_file = 0;      // the logical size
  std::uint32_t number_of_links = 1;
  bool delete_pending = false;
  bool directory = false;
};

struct FsMetadata {
  FileBasicInfo basic_info;
  std::int64_t file_size = 0;
};

struct DirEntry {
  std::string name;  // the stored spelling
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;  // kIoReparseTagCloud for placeholders
  std::int64_t file_size = 0;
  FileId file_id = 0;
  FileBasicInfo basic_info;
};

struct PlaceholderCreateInfo {
  std::string relative_file_name;
  FsMetadata fs_metadata;
  std::vector<std::uint8_t> file_identity;  // at most 4096 bytes
  std::uint32_t flags = 0;                  // kCfPlaceholderCreateFlag*
  HResult result = kEPending;               // written back per entry
  std::int64_t create_usn = 0;
};

struct PlaceholderStandardInfo {
  std::int64_t on_disk_data_size = 0;
  std::int64_t validated_data_size = 0;
  std::int64_t modified_data_size = 0;
  std::int64_t properties_size = 0;
  std::uint32_t pin_state = kCfPinStateUnspecified;
  std::uint32_t in_sync_state = kCfInSyncStateNotInSync;
  FileId file_id = 0;
  FileId sync_root_file_id = 1;
  std::vector<std::uint8_t> file_identity;
};

struct ProcessInfo {
  std::string image_path;
  std::uint32_t process_id = 0;
};

struct CallbackInfo {
  ConnectionKey connection_key = 0;
  void* callback_context = nullptr;
  std::string_view volume_dos_name;  // empty on Linux
  std::string_view normalized_path;  // the absolute path
  TransferKey transfer_key = 0;
  RequestKey request_key = 0;
  FileId file_id = 0;
  FileId sync_root_file_id = 1;
  std::int64_t file_size = 0;
  std::span<const std::uint8_t> file_identity;
  const ProcessInfo* process_info = nullptr;
};

// Required: the whole file (hydration is full). Optional: the bytes the
// reader who started the transfer waits for, which may be served first.
struct FetchDataParameters {
  std::uint32_t flags = 0;
  std::int64_t required_file_offset = 0;
  std::int64_t required_length = 0;
  std::int64_t optional_file_offset = 0;
  std::int64_t optional_length = 0;
};
struct CancelFetchDataParameters {
  std::uint32_t flags = 0;
  std::int64_t file_offset = 0;
  std::int64_t length = 0;
};
struct FetchPlaceholdersParameters {
  std::uint32_t flags = 0;
  std::string_view pattern;
};
struct NotifyDeleteParameters {
  std::uint32_t flags = 0;  // kCfCallbackDeleteFlagIsDirectory
};
struct NotifyDeleteCompletionParameters {
  std::uint32_t flags = 0;
};
struct NotifyRenameParameters {
  std::uint32_t flags = 0;       // kCfCallbackRenameFlag*
  std::string_view target_path;  // absolute
};
using CallbackParameters =
    std::variant<FetchDataParameters, CancelFetchDataParameters, FetchPlaceholdersParameters, NotifyDeleteParameters,
                 NotifyDeleteCompletionParameters, NotifyRenameParameters>;

using CallbackFunction = void (*)(const CallbackInfo& info, const CallbackParameters& parameters);
// The callback table: {type, function} entries ended by kCfCallbackTypeNone.
struct CallbackRegistration {
  std::uint32_t type = kCfCallbackTypeNone;
  CallbackFunction callback = nullptr;
};

struct OperationInfo {
  std::uint32_t type = 0;  // kCfOperationType*
  ConnectionKey connection_key = 0;
  TransferKey transfer_key = 0;
  RequestKey request_key = 0;
};

struct TransferDataParameters {
  std::uint32_t flags = 0;
  NtStatus completion_status = kStatusSuccess;
  std::span<const std::uint8_t> buffer;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  // Linux only: the whole file's content as a file on the store's file
  // system, moved in instead of copied (offset 0, length the file size, no
  // buffer). Another file system gives 0x80070011 and leaves it in place.
  std::string source_file;
};
struct TransferPlaceholdersParameters {
  std::uint32_t flags = 0;
  NtStatus completion_status = kStatusSuccess;
  std::int64_t placeholder_total_count = 0;
  std::span<PlaceholderCreateInfo> placeholder_array;
  std::uint32_t entries_processed = 0;  // written back
};
struct AckDeleteParameters {
  std::uint32_t flags = 0;
  NtStatus completion_status = kStatusSuccess;
};
struct AckRenameParameters {
  std::uint32_t flags = 0;
  NtStatus completion_status = kStatusSuccess;
};
using OperationParameters =
    std::variant<TransferDataParameters, TransferPlaceholdersParameters, AckDeleteParameters, AckRenameParameters>;

class CloudFiles;

// An open file or folder. Move-only; closes on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(CloudFiles* owner, std::uint64_t id) noexcept : owner_(owner), id_(id) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool valid() const noexcept { return owner_ != nullptr; }
  std::uint64_t id() const noexcept { return id_; }
  // Closes now (a pending delete takes effect); further use gives errors.
  void close() noexcept;

 private:
  CloudFiles* owner_ = nullptr;
  std::uint64_t id_ = 0;
};

struct CloudFilesOptions {
  // Stores live in <data_dir>/plaatshouders; empty: $XDG_DATA_HOME/lockwren.
  std::filesystem::path data_dir;
  // Empty: $XDG_CONFIG_HOME/lockwren/syncroots.json (else ~/.config).
  std::filesystem::path registry_file;
  // File times and the limits below; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  unsigned callback_threads = 8;
  std::chrono::seconds ack_limit{60};
  std::chrono::seconds fetch_progress_limit{60};
  // Add the mounted face at connect (the app); tests drive SimShell instead.
  bool mount = false;
};

class CloudFiles {
 public:
  virtual ~CloudFiles() = default;

  // Files (the Win32 subset).
  virtual CfResult<FileHandle> create_file(std::string_view path, std::uint32_t access, std::uint32_t share,
                                           std::uint32_t disposition, std::uint32_t flags) = 0;  // CreateFileW
  virtual CfResult<FileHandle> open_with_oplock(std::string_view path,
                                                std::uint32_t cf_open_flags) = 0;  // CfOpenFileWithOplock
  virtual CfResult<FileBasicInfo> basic_info(const FileHandle& h) = 0;             // GetFileInformationByHandleEx
  virtual CfResult<FileStandardInfo> standard_info(const FileHandle& h) = 0;       // GetFileInformationByHandleEx
  virtual CfResult<std::size_t> read(const FileHandle& h, std::span<std::uint8_t> buffer) = 0;  // ReadFile
  virtual CfResult<void> write(const FileHandle& h, std::span<const std::uint8_t> data) = 0;    // WriteFile
  virtual CfResult<void> flush(const FileHandle& h) = 0;                                        // FlushFileBuffers
  virtual CfResult<void> set_delete_disposition(const FileHandle& h, bool del) = 0;             // FileDispositionInfo
  virtual CfResult<std::uint32_t> file_attributes(std::string_view path) = 0;                   // GetFileAttributesW
  virtual CfResult<void> set_file_attributes(std::string_view path, std::uint32_t attributes) = 0;
  virtual CfResult<void> move_file(std::string_view from, std::string_view to, std::uint32_t flags) = 0;  // MoveFileExW
  virtual CfResult<void> delete_file(std::string_view path) = 0;                                          // DeleteFileW
  virtual CfResult<void> remove_directory(std::string_view path) = 0;                 // RemoveDirectoryW
  virtual CfResult<std::vector<DirEntry>> list_directory(std::string_view path) = 0;  // FindFirstFileW
  virtual CfResult<std::string> long_path_name(std::string_view path) = 0;            // GetLongPathNameW
  // ReadDirectoryChangesW: FILE_NOTIFY_INFORMATION records into buffer;
  // 0 bytes after an overflow (rescan).
  virtual CfResult<std::uint32_t> read_directory_changes(const FileHandle& dir, std::span<std::uint8_t> buffer,
                                                         bool subtree, std::uint32_t filter) = 0;
  virtual void cancel_io(const FileHandle& dir) = 0;                  // CancelIoEx
  virtual void notify_shell_item_updated(std::string_view path) = 0;  // SHChangeNotify

  // Cloud Files.
  virtual CfResult<ConnectionKey> connect_sync_root(std::string_view root,
                                                    std::span<const CallbackRegistration> callbacks, void* context,
                                                    std::uint32_t flags) = 0;  // CfConnectSyncRoot
  // Waits for running callbacks.
  virtual CfResult<void> disconnect_sync_root(ConnectionKey key) = 0;  // CfDisconnectSyncRoot
  // TRANSFER_DATA, TRANSFER_PLACEHOLDERS, ACK_DELETE, ACK_RENAME.
  virtual CfResult<void> execute(const OperationInfo& info, OperationParameters& parameters) = 0;  // CfExecute
  virtual CfResult<void> report_provider_progress(ConnectionKey key, TransferKey transfer, std::int64_t total,
                                                  std::int64_t completed) = 0;  // CfReportProviderProgress
  virtual CfResult<void> create_placeholders(std::string_view base_dir, std::span<PlaceholderCreateInfo> entries,
                                             std::uint32_t flags,
                                             std::uint32_t* processed) = 0;                 // CfCreatePlaceholders
  virtual CfResult<PlaceholderStandardInfo> get_placeholder_info(const FileHandle& h) = 0;  // CfGetPlaceholderInfo
  // An empty identity keeps the stored one.
  virtual CfResult<void> update_placeholder(const FileHandle& h, const FsMetadata* metadata,
                                            std::span<const std::uint8_t> identity,
                                            std::uint32_t flags) = 0;  // CfUpdatePlaceholder
  virtual CfResult<void> convert_to_placeholder(const FileHandle& h, std::span<const std::uint8_t> identity,
                                                std::uint32_t flags) = 0;  // CfConvertToPlaceholder
  virtual CfResult<void> set_in_sync_state(const FileHandle& h, std::uint32_t state,
                                           std::uint32_t flags) = 0;  // CfSetInSyncState
  virtual CfResult<void> set_pin_state(const FileHandle& h, std::uint32_t state,
                                       std::uint32_t flags) = 0;  // CfSetPinState
  // Length -1: to the end.
  virtual CfResult<void> hydrate_placeholder(const FileHandle& h, std::int64_t offset, std::int64_t length,
                                             std::uint32_t flags) = 0;  // CfHydratePlaceholder
  virtual CfResult<void> dehydrate_placeholder(const FileHandle& h, std::int64_t offset, std::int64_t length,
                                               std::uint32_t flags) = 0;  // CfDehydratePlaceholder

 private:
  friend class FileHandle;
  virtual void close_handle(std::uint64_t id) noexcept = 0;  // CloseHandle
};

// The model over the registry (see Default above). Fails when the registry
// file's place cannot be resolved.
CfResult<std::unique_ptr<CloudFiles>> open_cloud_files(CloudFilesOptions options);

// The errno a mounted face gives for a model HRESULT or a failed transfer's
// NTSTATUS; EIO for anything without a row of its own.
int errno_of(HResult code);

}  // namespace lockwren::platform::cf
