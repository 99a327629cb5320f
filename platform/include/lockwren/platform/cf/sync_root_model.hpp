#pragma once
// The sync-root model: one sync root's namespace, placeholder metadata and
// content, as the seam and the faces (SimShell, the mounted file system) see
// it. Every face goes through these operations, so all of them fire the same
// callbacks and queue the same watcher records.
//
// Store: <data dir>/plaatshouders/<16 hex of BLAKE3(sync-root id)>/ with
// plaatshouders.sqlite (names and metadata) and inhoud/<item id as 16 hex>
// (content). The tree lives in memory; lookups and listings never touch
// SQLite. Ids are never reused; the root is kRootItem.
// Names: case-insensitive and case-preserving through fold_case; new names
// must pass is_windows_name (else kErrorInvalidName).
// Threads: every operation may be called from any thread at once. The model
// mutex is never held across content I/O, a callback, or a wait.
// Blocking: read waits for hydration; remove and rename of a placeholder wait
// for the provider's verdict; list and lookup of an unpopulated placeholder
// folder wait for its TRANSFER_PLACEHOLDERS.
// Errors: the HRESULTs of the seam (cloud_files.hpp); errno_of gives a
// mounted face's errno. A failed hydration gives the provider's NTSTATUS
// (kStatusUnsuccessful, kStatusCloudFileNetworkUnavailable,
// kStatusCloudFileAccessDenied) or kStatusIoTimeout; an interrupted read
// kErrorOperationAborted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>

namespace lockwren::platform::cf {

using ItemId = FileId;
inline constexpr ItemId kRootItem = 1;
using OpenId = std::uint64_t;

inline constexpr NtStatus kStatusIoTimeout = hr(0xC00000B5);

// Where an open or a change comes from.
enum class Origin { seam, mount, shell };
struct Opener {
  Origin origin = Origin::seam;
  std::uint32_t pid = 0;
  std::string image_path;
};

struct ItemState {
  ItemId id = 0;
  ItemId parent = 0;
  std::string name;  // stored spelling; empty for the root
  bool is_dir = false;
  std::uint32_t attributes = 0;  // Windows meaning, placeholder bits included
  FileBasicInfo times;           // file_attributes as above
  std::int64_t size = 0;         // logical size
  bool placeholder = false;
  std::vector<std::uint8_t> identity;
  bool in_sync = false;
  std::uint32_t pin = kCfPinStateUnspecified;
  bool hydrated = true;  // content present (always for folders and plain files)
  bool populated = true;
};

// What changed, for a face that caches (the mount's kernel cache).
struct ChangeNote {
  enum class Kind { content, entry };
  Kind kind = Kind::content;
  ItemId item = 0;    // content: the item whose data or attributes changed
  ItemId parent = 0;  // entry: the folder whose entry `name` appeared or went
  std::string name;
};

struct CreateRequest {
  bool is_dir = false;
  std::uint32_t attributes = 0;
  std::uint32_t access = kFileGenericRead | kFileGenericWrite;
  std::uint32_t share = kFileShareAll;
  std::uint32_t disposition = kCreateNew;  // kCreateNew, kOpenAlways, kCreateAlways
};

class SyncRootModel {
 public:
  virtual ~SyncRootModel() = default;

  virtual const std::filesystem::path& root_path() const = 0;
  // The absolute path of an item, or empty when it is gone.
  virtual std::string path_of(ItemId id) const = 0;
  // Folds the name; a placeholder folder not yet populated is populated
  // first (FETCH_PLACEHOLDERS).
  virtual CfResult<ItemId> lookup(ItemId parent, std::string_view name) = 0;
  // A path relative to the root ("" is the root), components by '/'.
  virtual CfResult<ItemId> resolve(std::string_view relative) = 0;
  // An item whose transfer is applying its end (content synced, row
  // committed) counts as hydrated here; the Cf calls wait for that end.
  virtual CfResult<ItemState> state(ItemId id) const = 0;
  // Whether a transfer on the item is applying its end, while a reader
  // through the mount may have its last bytes already; never waits.
  virtual bool applying_hydration(ItemId id) const = 0;
  // Children by fold key with their stored names (populated first); their
  // identities are left empty (state() has them).
  virtual CfResult<std::vector<ItemState>> list(ItemId folder) = 0;

  // Opens: kErrorSharingViolation when the share modes clash (5.6 rules);
  // write access on a read-only item gives kErrorAccessDenied.
  virtual CfResult<OpenId> open(ItemId id, std::uint32_t access, std::uint32_t share, const Opener& who) = 0;
  // Creates (or, per disposition, opens) a plain item; ADDED record.
  virtual CfResult<std::pair<ItemId, OpenId>> create(ItemId parent, std::string_view name, const CreateRequest& request,
                                                     const Opener& who) = 0;
  // Ends an open; size and times are committed, a pending delete happens.
  virtual void close(OpenId open) = 0;
  // Waits for hydration of absent bytes; a read on a callback thread of the
  // seam fails with kErrorCloudFileInUse. Short only at the end of the file.
  virtual CfResult<std::size_t> read(OpenId open, std::int64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Hydrates a dehydrated file first; clears in-sync.
  virtual CfResult<void> write(OpenId open, std::int64_t offset, std::span<const std::uint8_t> data) = 0;
  // Size 0 on a dehydrated file: hydrated and empty without a fetch.
  virtual CfResult<void> truncate(ItemId id, std::int64_t size, const Opener& who) = 0;
  // fsync of the content and a passive WAL checkpoint.
  virtual CfResult<void> fsync(OpenId open) = 0;
  // Wakes reads waiting on this open with kErrorOperationAborted; the last
  // reader gone cancels the transfer (CANCEL_FETCH_DATA).
  virtual void interrupt(OpenId open) = 0;

  // Times left empty stay; last-write and creation clear in-sync.
  virtual CfResult<void> set_times(ItemId id, std::optional<std::int64_t> creation,
                                   std::optional<std::int64_t> last_access, std::optional<std::int64_t> last_write,
                                   const Opener& who) = 0;
  // Only kSettableAttributes change; folders keep kFileAttributeDirectory.
  virtual CfResult<void> set_attributes(ItemId id, std::uint32_t attributes, const Opener& who) = 0;
  // kCfPinState*; stores the pin and emits MODIFIED.
  virtual CfResult<void> set_pin(ItemId id, std::uint32_t pin, const Opener& who) = 0;

  // Delete with the provider's verdict for placeholders (NOTIFY_DELETE, then
  // NOTIFY_DELETE_COMPLETION). A folder must be empty (kErrorDirNotEmpty).
  virtual CfResult<void> remove(ItemId parent, std::string_view name, const Opener& who) = 0;
  // A shell's delete of a folder whose only children are hidden system
  // items (left out of listings): the folder is asked about first, so a
  // refusal keeps those children; then each goes the way remove goes.
  virtual CfResult<void> remove_with_hidden(ItemId parent, std::string_view name, const Opener& who) = 0;
  // Rename with the provider's verdict (NOTIFY_RENAME); replace = false
  // refuses an existing target (kErrorAlreadyExists). A case-only rename of
  // one item changes its stored spelling.
  virtual CfResult<void> rename(ItemId from_parent, std::string_view from_name, ItemId to_parent,
                                std::string_view to_name, bool replace, const Opener& who) = 0;

  // Moves a file or folder tree from outside into the model as plain items
  // (rename(2) into the store, else copy and delete); a taken name gets
  // " (2)", " (3)"... Gives the new item.
  virtual CfResult<ItemId> import_plain(ItemId parent, std::string_view name, const std::filesystem::path& source) = 0;

  // Notes about changes for a caching face, called on the model's note thread
  // and never under a model lock; empty stops them.
  virtual void set_change_listener(std::function<void(const ChangeNote&)> listener) = 0;

  // True while a provider is connected.
  virtual bool connected() const = 0;
  // Returns when no callback of this root is queued or running.
  virtual void settle() = 0;

  // Shell actions a mounted face never makes (SimShell):
  // a copy that keeps the identity (not in sync, content copied when present);
  virtual CfResult<ItemId> copy_item(ItemId from, ItemId to_parent, std::string_view to_name) = 0;
  // a file leaving the root: NOTIFY_RENAME with the target out of scope, then
  // the content (hydrated first) goes to `outside` and the item is removed;
  virtual CfResult<void> move_out(ItemId parent, std::string_view name, const std::filesystem::path& outside,
                                  const Opener& who) = 0;
  // watcher records not yet read, over all watch queues;
  virtual std::size_t records_pending() const = 0;
  // the next read of every watch queue gives this failure, or with 0 a 0-byte
  // (overflow) read.
  virtual void inject_watch_fault(HResult fault) = 0;
};

// A face mounted over a sync root while a provider is connected.
class MountedFace {
 public:
  virtual ~MountedFace() = default;
  // Detaches the mount and serves until the kernel lets go (at most 5 s).
  virtual void unmount() = 0;
};

// Makes the mounted face at connect when CloudFilesOptions::mount is set:
// cleans a stale mount, imports stray files, mounts. A missing /dev/fuse or
// a refused mount gives kErrorNotSupported.
using MountFaceFactory = CfResult<std::unique_ptr<MountedFace>> (*)(SyncRootModel& model);
// Installed once at start by the program that mounts; without one, a connect
// with mount set fails with kErrorNotSupported.
void install_mount_face(MountFaceFactory factory);

// The model of the registered root at or above path, or kErrorNotACloudSyncRoot.
// It stays valid as long as `files`.
CfResult<SyncRootModel*> model_of(CloudFiles& files, std::string_view path);

}  // namespace lockwren::platform::cf
