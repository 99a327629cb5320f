#pragma once
// The spool: private copies of the content an outbox operation uploads,
// taken when the change is queued so later edits of the user's file cannot
// change what is sent. A copy is made first and hashed afterwards, from the
// copy itself; its size and hash are what the operation's row records.
// Every operation blocks on file I/O: run it on the blocking pool.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/store/store.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::sync {

// A copy is written under the first name and renamed to the second inside
// the transaction that writes its row.
inline constexpr std::string_view kSpoolPrepPrefix = "prep-";
inline constexpr std::string_view kSpoolFinalPrefix = "tmp-";
// 16 GiB; exactly this many bytes is still accepted.
inline constexpr std::uint64_t kMaxSpoolFileSize = 17'179'869'184;
inline constexpr std::size_t kSpoolReadPiece = 65'536;
// A "prep-" copy older than this has lost the process that wrote it.
inline constexpr std::int64_t kPrepSpoolMaxAgeMs = 86'400'000;
inline constexpr std::string_view kSpoolCopyUndeletableLog = "spoolkopie na een fout niet te wissen";

struct SpoolCopy {
  std::string name;  // 16 hex digits, without prefix
  std::uint64_t size = 0;
  core::ByteArray<32> content_hash{};
  std::int64_t source_modified_ms = 0;  // of the source file as it was opened
  // A copy left to the caller's flush, kept open for it when the file system can.
  std::shared_ptr<FsOpenCopy> unflushed;
  bool operator==(const SpoolCopy&) const = default;
};

// The first 8 bytes of a fresh version-4 UUID in lower-case hex.
std::string new_spool_name();

// When a copy reaches the disk: flushed by spool_copy_in itself, or left to
// the caller, who flushes many at once with flush_spool_copies before any
// row names them.
enum class CopyFlush : std::uint8_t { now, by_caller };

// Copies a plain file in as "prep-" + a fresh name, stamps it with the
// store clock's time and hashes the copy. spool_dir_made: the caller has
// made the spool directory already.
tl::expected<SpoolCopy, SyncError> spool_copy_in(Store& store, SyncFs& fs, const std::filesystem::path& source,
                                                 bool spool_dir_made = false, CopyFlush flush = CopyFlush::now);

// spool_copy_in of a file the caller made for the spool alone: moved in as
// the "prep-" copy instead of copied, its flush left to the caller. Copied
// when it cannot be moved (another file system). On failure the file may
// be gone.
tl::expected<SpoolCopy, SyncError> spool_take_in(Store& store, SyncFs& fs, const std::filesystem::path& source,
                                                 bool spool_dir_made = false);

// Flushes the "prep-" copies of these spool names to disk; one answer per
// name, in order. open[i], when there is one, is the copy of spool_names[i]
// kept open (SpoolCopy::unflushed).
std::vector<tl::expected<void, SyncError>> flush_spool_copies(
    Store& store, SyncFs& fs, const std::vector<std::string>& spool_names,
    const std::vector<std::shared_ptr<FsOpenCopy>>& open = {});

// Size and BLAKE3 hash of a file; a file that is or grows above 16 GiB is
// too_large. With helpers, up to kHashHelpers jobs on that pool hash pieces
// of the file beside the calling thread; the result is the same.
inline constexpr std::size_t kHashHelpers = 3;
tl::expected<std::pair<std::uint64_t, core::ByteArray<32>>, SyncError> hash_spool_file(
    SyncFs& fs, const std::filesystem::path& path, boost::asio::thread_pool* helpers = nullptr);

// A file name inside the spool; one already gone counts as removed.
tl::expected<void, SyncError> remove_spool_file(Store& store, SyncFs& fs, std::string_view file_name);
// remove_spool_file of each name; how many could not be removed.
std::size_t remove_spool_files(Store& store, SyncFs& fs, const std::vector<std::string>& file_names);
// A spool file at least this large is set aside and unlinked later: its
// unlink waits on the disk for long (about 0.8 s per GiB on a file system
// mounted with discard).
inline constexpr std::uint64_t kSpoolSetAsideBytes = 8ULL << 20;
// Renames a spool file to a temp name of its own, which the clean-up removes
// should its unlink never come: the new path, or none when it was gone.
tl::expected<std::optional<std::filesystem::path>, SyncError> set_spool_file_aside(Store& store, SyncFs& fs,
                                                                                   std::string_view file_name);
// Unlinks a copy set aside: whether it is gone, also when the clean-up took it first.
bool remove_set_aside_copy(SyncFs& fs, const std::filesystem::path& aside);
// Both stages of a copy: "prep-" + name, then "tmp-" + name.
tl::expected<void, SyncError> remove_spool_leftovers(Store& store, SyncFs& fs, std::string_view spool_name);

// Whether the file's BLAKE3 hash is `expected`.
tl::expected<bool, SyncError> spool_copy_matches(SyncFs& fs, const std::filesystem::path& path,
                                                 const core::ByteArray<32>& expected);

// Removes "tmp-" files that no row names, "prep-" files more than a day
// away from now (either way: a copy stamped far in the future is as
// abandoned as an old one) and the temp files of writes to either that never
// reached their rename (temp_name's form). The number removed; a missing spool is 0.
tl::expected<std::uint32_t, SyncError> clean_orphan_spool_files(Store& store, SyncFs& fs);

}  // namespace lockwren::sync
