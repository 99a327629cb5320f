#pragma once
// Queueing local changes: a new file or folder, new content of a file, the
// restore of trashed items. Every content change gets a spool copy outside
// any transaction; the copy gets its final name inside the transaction that
// writes its row, and is removed again when that transaction fails. Nothing
// here talks to the server; every call is synchronous and blocking.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/intake/queue_ops.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kRingDoesNotOpenText =
    "De sleutelring van deze map opent niet uit de lokale toestand; haal de map opnieuw op.";

// What queueing needs of the engine.
struct QueueSite {
  Store& store;
  SyncFs& fs;
  UnitKeyRingLoader load_unit_key_ring;
};

using Item = std::pair<Uuid, Uuid>;  // (unit, node)

struct WrappedNodeKey {
  core::Bytes wrapped;
  std::uint32_t generation = 0;
};

// 32 fresh random bytes sealed under the ring's current folder key.
tl::expected<WrappedNodeKey, SyncError> new_wrapped_node_key(const QueueSite& site, const FolderRow& unit,
                                                             const Uuid& node);

// The content hash a stored version's sealed metadata carries.
tl::expected<Hash32, SyncError> open_version_content_hash(const core::FolderKeyRing& ring, const VersionRow& version);

// Writes the row (and adopts the copy "prep-" + spool_copy); on failure the
// copy is removed under both names.
tl::expected<std::int64_t, SyncError> insert_queued_op(const QueueSite& site, const OutboxOp& op,
                                                       const std::optional<std::string>& spool_copy);

tl::expected<std::int64_t, SyncError> enqueue_new_file(const QueueSite& site, const Item& parent, core::ByteView name,
                                                       const std::filesystem::path& path);
// A new file of a batch: its parent, name and local path. private_copy: the
// path is the caller's own copy of the file, made for queueing alone, which
// the queue takes into its spool (spool_take_in) instead of copying it.
struct NewFile {
  Item parent;
  core::Bytes name;
  std::filesystem::path path;
  bool private_copy = false;
};

// enqueue_new_file for each file of a tree walk, the parents resolved once,
// the copies flushed to disk together and then the rows written in one
// transaction. One result per file, in order; a
// file that fails leaves the others queued.
std::vector<tl::expected<std::int64_t, SyncError>> enqueue_new_files(const QueueSite& site,
                                                                     const std::vector<NewFile>& files);
// An op that already carries this very file under this parent, if any.
tl::expected<std::optional<std::int64_t>, SyncError> dedup_repeated_create(const QueueSite& site, const Item& parent,
                                                                           core::ByteView name,
                                                                           const std::filesystem::path& path);
// dedup_repeated_create for each file of a batch, in order: each parent
// resolved once, and every look-up in one read.
std::vector<tl::expected<std::optional<std::int64_t>, SyncError>> dedup_repeated_creates(
    const QueueSite& site, const std::vector<NewFile>& files);
tl::expected<std::int64_t, SyncError> enqueue_new_folder(const QueueSite& site, const Item& parent,
                                                         core::ByteView name);
// The op that now carries the content: a new modify, or a creation never
// sent that took the content in place.
tl::expected<std::int64_t, SyncError> enqueue_modify(const QueueSite& site, const Item& item,
                                                     std::uint64_t base_version, const std::filesystem::path& path);
tl::expected<std::uint32_t, SyncError> enqueue_restore(const QueueSite& site, const std::vector<Item>& items);

struct ContentStamp {
  Hash32 content_hash{};
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  bool operator==(const ContentStamp&) const = default;
};
tl::expected<std::optional<ContentStamp>, SyncError> op_content_stamp(Store& store, std::int64_t op_id);

struct UploadProgress {
  std::optional<std::string> error;
  std::int64_t op_id = 0;
  Uuid unit{};
  Uuid node{};
  std::uint32_t attempts = 0;
  std::uint32_t confirmed_blocks = 0;
  std::uint32_t recorded_blocks = 0;
  OpKind kind = OpKind::CreateFile;
  std::optional<Uuid> mount_unit;
  OpState state = OpState::queued;
  bool operator==(const UploadProgress&) const = default;
};
tl::expected<std::vector<UploadProgress>, SyncError> upload_progress(Store& store, const std::optional<Uuid>& unit);

tl::expected<Hash32, SyncError> hash_local_file(SyncFs& fs, const std::filesystem::path& path);

}  // namespace lockwren::sync
