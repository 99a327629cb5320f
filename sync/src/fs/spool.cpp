#include <lockwren/sync/fs/spool.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

namespace lockwren::sync {

namespace {

constexpr std::string_view kOrphanSpoolLog = "spoolbestanden zonder opdracht opgeruimd";

// |a - b| without overflow, saturating at the largest value.
std::uint64_t distance_ms(std::int64_t a, std::int64_t b) {
  const auto wide_a = static_cast<__int128>(a);
  const auto wide_b = static_cast<__int128>(b);
  const __int128 diff = wide_a > wide_b ? wide_a - wide_b : wide_b - wide_a;
  return static_cast<std::uint64_t>(std::min<__int128>(diff, std::numeric_limits<std::uint64_t>::max()));
}

SyncError io_kind(IoErrorKind kind) { return io_error_from_kind(kind); }

// Feeds the whole file to a hasher in pieces of up to 64 KiB; the buffer is
// wiped before it goes, also after a failed read. Only bytes a read put there
// are looked at, so it is not zeroed first. A file expected to be small gets
// a buffer of its size (less to wipe), grown should it fill up.
tl::expected<std::pair<std::uint64_t, core::ByteArray<32>>, SyncError> hash_reader(
    FsReader& reader, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> expected_size = std::nullopt) {
  const std::size_t first = expected_size ? static_cast<std::size_t>(
                                                std::clamp<std::uint64_t>(*expected_size, 1, kSpoolReadPiece))
                                          : kSpoolReadPiece;
  core::SecretBytes buffer = core::SecretBytes::for_overwrite(first);
  core::primitives::Blake3Hasher hasher;
  std::uint64_t total = 0;
  for (;;) {
    auto n = reader.read(std::span<std::uint8_t>(buffer.data(), buffer.size()));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    total += *n;
    if (limit && total > *limit) return tl::unexpected(SyncError(SyncError::TooLarge{}));
    hasher.update(core::ByteView(buffer.data(), *n));
    if (*n == buffer.size() && buffer.size() < kSpoolReadPiece && total > *expected_size) {
      buffer = core::SecretBytes::for_overwrite(kSpoolReadPiece);
    }
  }
  return std::pair{total, hasher.finalize()};
}

// A file hashed in pieces of whole subtrees of the hash tree, side by side:
// the calling thread and helpers on the pool each take the next piece, read
// it into a buffer of their own (all at once where the reader reads by
// position, else in turns), then hash it apart; the pieces are joined in
// file order at the end. The piece shorter than the rest, perhaps empty,
// ends the file and is fed to the joined hash as it is. When no helper
// gets a thread, the calling thread alone does the whole file.
class HashShare {
 public:
  HashShare(FsReader& reader, std::uint64_t limit)
      : reader_(&reader), limit_(limit), by_position_(reader.read_at({}, 0).has_value()) {}

  // A helper's loop; nothing once the reading has ended.
  void help() {
    {
      std::lock_guard lock(mutex_);
      if (read_done_) return;
      ++helping_;
    }
    work();
    std::lock_guard lock(mutex_);
    --helping_;
    helper_done_.notify_all();
  }

  // The calling thread's loop, a wait for the helpers under way, then the
  // pieces joined.
  tl::expected<std::pair<std::uint64_t, core::ByteArray<32>>, SyncError> finish() {
    work();
    std::unique_lock lock(mutex_);
    helper_done_.wait(lock, [&] { return helping_ == 0; });
    if (failed_) return tl::unexpected(*failed_);
    core::primitives::Blake3Hasher hasher;
    const std::size_t end = end_.value_or(0);
    for (std::size_t i = 0; i < end; ++i) {
      if (!pieces_[i] || !hasher.append(*pieces_[i])) return tl::unexpected(storage_error("hash niet samen te voegen"));
    }
    hasher.update(tail_.view().first(tail_size_));
    return std::pair{std::uint64_t{end} * kPiece + tail_size_, hasher.finalize()};
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;

  void work() {
    core::SecretBytes buffer = core::SecretBytes::for_overwrite(kPiece);
    while (step(buffer)) {
    }
  }

  // Reads and hashes one piece; false once the file is read or a read failed.
  bool step(core::SecretBytes& buffer) {
    std::size_t index = 0;
    {
      // A reader that cannot read by position reads the pieces in turns, in
      // the order taken.
      std::unique_lock read_lock(read_mutex_, std::defer_lock);
      if (!by_position_) read_lock.lock();
      {
        std::lock_guard lock(mutex_);
        if (read_done_) return false;
        index = next_++;
        if (pieces_.size() <= index) pieces_.resize(index + 1);
      }
      auto n = by_position_ ? *reader_->read_at(buffer.mutable_view(), std::uint64_t{index} * kPiece)
                            : read_full(*reader_, buffer.mutable_view());
      std::lock_guard lock(mutex_);
      // A piece past the end already found is left out.
      if (end_ && index > *end_) return false;
      if (!n || std::uint64_t{index} * kPiece + *n > limit_) {
        failed_ = n ? SyncError(SyncError::TooLarge{}) : n.error();
        read_done_ = true;
        return false;
      }
      if (*n < kPiece) {
        tail_ = std::move(buffer);
        tail_size_ = *n;
        end_ = index;
        read_done_ = true;
        return false;
      }
    }
    const std::uint64_t first_chunk = index * (kPiece / core::primitives::Blake3Hasher::kChunkBytes);
    auto piece = core::primitives::Blake3Hasher().subtree(buffer.view(), first_chunk);
    std::lock_guard lock(mutex_);
    pieces_[index] = piece;
    return true;
  }

  FsReader* reader_;
  const std::uint64_t limit_;
  const bool by_position_;
  // Held for a turn at reading in order.
  std::mutex read_mutex_;
  // Held for the rest; never taken before read_mutex_.
  std::mutex mutex_;
  bool read_done_ = false;
  std::size_t next_ = 0;            // the next piece to take
  std::optional<std::size_t> end_;  // the piece that ends the file, once read
  std::condition_variable helper_done_;
  std::size_t helping_ = 0;
  std::vector<std::optional<core::primitives::Blake3Hasher::Subtree>> pieces_;
  core::SecretBytes tail_;
  std::size_t tail_size_ = 0;
  std::optional<SyncError> failed_;
};

// The size and hash of the bytes a copy fed, refused past the spool's limit.
tl::expected<std::pair<std::uint64_t, core::ByteArray<32>>, SyncError> fed_copy_hash(
    const core::primitives::Blake3Hasher& hasher, std::uint64_t size) {
  if (size > kMaxSpoolFileSize) return tl::unexpected(SyncError(SyncError::TooLarge{}));
  return std::pair{size, hasher.finalize()};
}

}  // namespace

std::string new_spool_name() {
  const Uuid id = new_random_uuid();
  return core::to_hex(core::ByteView(id).first(8));
}

tl::expected<std::pair<std::uint64_t, core::ByteArray<32>>, SyncError> hash_spool_file(
    SyncFs& fs, const std::filesystem::path& path, boost::asio::thread_pool* helpers) {
  auto stat = fs.stat(path);
  if (!stat) return tl::unexpected(stat.error());
  if (!*stat) return tl::unexpected(io_kind(IoErrorKind::NotFound));
  if ((*stat)->size > kMaxSpoolFileSize) return tl::unexpected(SyncError(SyncError::TooLarge{}));
  auto reader = fs.open_read(path);
  if (!reader) return tl::unexpected(reader.error());
  if (!helpers) return hash_reader(**reader, kMaxSpoolFileSize);
  auto share = std::make_shared<HashShare>(**reader, kMaxSpoolFileSize);
  for (std::size_t i = 0; i < kHashHelpers; ++i) boost::asio::post(*helpers, [share] { share->help(); });
  return share->finish();
}

namespace {

// Only a plain file within the spool's limit is taken in.
tl::expected<void, SyncError> check_spool_source(const FsStat& stat) {
  if (stat.kind == FsKind::directory) return tl::unexpected(io_kind(IoErrorKind::IsADirectory));
  if (stat.kind != FsKind::file) return tl::unexpected(io_kind(IoErrorKind::InvalidInput));
  if (stat.size > kMaxSpoolFileSize) return tl::unexpected(SyncError(SyncError::TooLarge{}));
  return {};
}

}  // namespace

tl::expected<SpoolCopy, SyncError> spool_copy_in(Store& store, SyncFs& fs, const std::filesystem::path& source,
                                                 bool spool_dir_made, CopyFlush flush) {
  bool accepted = false;
  auto check = [&](const FsStat& stat) -> tl::expected<void, SyncError> {
    auto checked = check_spool_source(stat);
    accepted = checked.has_value();
    return checked;
  };
  SpoolCopy copy{new_spool_name(), 0, {}, 0, nullptr};
  const auto target = store.spool_dir() / (std::string(kSpoolPrepPrefix) + copy.name);
  // The copy's own age, not the source's, tells the clean-up it is abandoned.
  // A partial copy stays under its "prep-" name for the clean-up.
  const std::int64_t made_ms = store.now_ms();
  // The bytes are hashed as they are copied where the copy goes through
  // memory: those are exactly the bytes the copy holds. A copy made some
  // other way is hashed by reading it back.
  core::primitives::Blake3Hasher fed_hasher;
  std::uint64_t fed_size = 0;
  const CopyFeed feed = [&](std::span<const std::uint8_t> piece) {
    fed_hasher.update(core::ByteView(piece.data(), piece.size()));
    fed_size += piece.size();
  };
  auto copy_to_spool = [&] {
    fed_hasher = core::primitives::Blake3Hasher();
    fed_size = 0;
    return fs.copy_new_fed(source, target, made_ms, check, feed, flush == CopyFlush::now);
  };
  auto copied = copy_to_spool();
  // The spool directory is made when an accepted source finds it missing,
  // not walked down to before every copy.
  if (!copied && accepted && !spool_dir_made && copied.error() == io_kind(IoErrorKind::NotFound)) {
    if (auto made = fs.create_dir_all(store.spool_dir()); !made) return tl::unexpected(made.error());
    copied = copy_to_spool();
  }
  if (!copied) return tl::unexpected(copied.error());
  copy.source_modified_ms = copied->source.modified_ms;
  // Hashed from the copy, so the recorded hash describes exactly what is sent.
  auto hashed = copied->copy ? hash_reader(*copied->copy, kMaxSpoolFileSize, copied->source.size)
                             : fed_copy_hash(fed_hasher, fed_size);
  copied->copy.reset();
  if (!hashed) {
    if (!fs.remove(target)) client::log::warn(kSpoolTarget, kSpoolCopyUndeletableLog);
    return tl::unexpected(hashed.error());
  }
  copy.size = hashed->first;
  copy.content_hash = hashed->second;
  if (flush == CopyFlush::by_caller) copy.unflushed = std::move(copied->unflushed);
  return copy;
}

tl::expected<SpoolCopy, SyncError> spool_take_in(Store& store, SyncFs& fs, const std::filesystem::path& source,
                                                 bool spool_dir_made) {
  auto stat = fs.stat(source);
  if (!stat) return tl::unexpected(stat.error());
  if (!*stat) return tl::unexpected(io_kind(IoErrorKind::NotFound));
  if (auto checked = check_spool_source(**stat); !checked) return tl::unexpected(checked.error());
  if (!spool_dir_made) {
    if (auto made = fs.create_dir_all(store.spool_dir()); !made) return tl::unexpected(made.error());
  }
  SpoolCopy copy{new_spool_name(), 0, {}, (*stat)->modified_ms, nullptr};
  const auto target = store.spool_dir() / (std::string(kSpoolPrepPrefix) + copy.name);
  auto moved = fs.rename_file(source, target);
  // Another file system (or a refused move): copied as any source is.
  if (!moved) return spool_copy_in(store, fs, source, true, CopyFlush::by_caller);
  if (!*moved) return tl::unexpected(io_kind(IoErrorKind::NotFound));
  auto hashed = fs.set_mtime(target, store.now_ms()).and_then([&] { return hash_spool_file(fs, target); });
  if (!hashed) {
    if (!fs.remove(target)) client::log::warn(kSpoolTarget, kSpoolCopyUndeletableLog);
    return tl::unexpected(hashed.error());
  }
  copy.size = hashed->first;
  copy.content_hash = hashed->second;
  return copy;
}

std::vector<tl::expected<void, SyncError>> flush_spool_copies(Store& store, SyncFs& fs,
                                                              const std::vector<std::string>& spool_names,
                                                              const std::vector<std::shared_ptr<FsOpenCopy>>& open) {
  if (spool_names.empty()) return {};
  std::vector<std::string> files;
  files.reserve(spool_names.size());
  for (const auto& name : spool_names) files.push_back(std::string(kSpoolPrepPrefix) + name);
  return fs.sync_copies_in(store.spool_dir(), files, open);
}

namespace {

// A spool file already gone counts as removed.
bool spool_file_gone(const FsResult<void>& removed) {
  return removed || removed.error() == io_kind(IoErrorKind::NotFound);
}

}  // namespace

tl::expected<void, SyncError> remove_spool_file(Store& store, SyncFs& fs, std::string_view file_name) {
  auto removed = fs.remove(store.spool_dir() / std::string(file_name));
  if (spool_file_gone(removed)) return {};
  return tl::unexpected(removed.error());
}

tl::expected<std::optional<std::filesystem::path>, SyncError> set_spool_file_aside(Store& store, SyncFs& fs,
                                                                                   std::string_view file_name) {
  const auto& dir = store.spool_dir();
  auto aside = dir / temp_name(file_name);
  auto renamed = fs.rename(dir / std::string(file_name), aside);
  if (renamed) return aside;
  if (spool_file_gone(renamed)) return std::nullopt;
  return tl::unexpected(renamed.error());
}

bool remove_set_aside_copy(SyncFs& fs, const std::filesystem::path& aside) { return spool_file_gone(fs.remove(aside)); }

std::size_t remove_spool_files(Store& store, SyncFs& fs, const std::vector<std::string>& file_names) {
  std::size_t failed = 0;
  for (const auto& removed : fs.remove_files_in(store.spool_dir(), file_names)) {
    if (!spool_file_gone(removed)) ++failed;
  }
  return failed;
}

tl::expected<void, SyncError> remove_spool_leftovers(Store& store, SyncFs& fs, std::string_view spool_name) {
  if (auto prep = remove_spool_file(store, fs, std::string(kSpoolPrepPrefix) + std::string(spool_name)); !prep) {
    return prep;
  }
  return remove_spool_file(store, fs, std::string(kSpoolFinalPrefix) + std::string(spool_name));
}

tl::expected<bool, SyncError> spool_copy_matches(SyncFs& fs, const std::filesystem::path& path,
                                                 const core::ByteArray<32>& expected) {
  auto reader = fs.open_read(path);
  if (!reader) return tl::unexpected(reader.error());
  auto hashed = hash_reader(**reader, std::nullopt);
  if (!hashed) return tl::unexpected(hashed.error());
  return hashed->second == expected;
}

tl::expected<std::uint32_t, SyncError> clean_orphan_spool_files(Store& store, SyncFs& fs) {
  auto removed = with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::uint32_t, SyncError> {
    auto names = spool_names_in_use(tx.db());
    if (!names) return tl::unexpected(names.error());
    const std::set<std::string> in_use(names->begin(), names->end());
    const auto& spool_dir = tx.store().spool_dir();
    auto entries = fs.list(spool_dir);
    if (!entries) {
      if (entries.error() == io_error_from_kind(IoErrorKind::NotFound)) return std::uint32_t{0};
      return tl::unexpected(entries.error());
    }
    const std::int64_t now = tx.now_ms();
    std::uint32_t count = 0;
    for (const auto& entry : *entries) {
      if (entry.stat.kind != FsKind::file || entry.name.size() <= 3) continue;
      const std::string_view name = entry.name;
      bool orphan = false;
      if (auto target = temp_name_target(name);
          target && (target->starts_with(kSpoolFinalPrefix) || target->starts_with(kSpoolPrepPrefix))) {
        // A write into the spool that never reached its rename: a plain copy
        // nothing will finish or name.
        orphan = true;
      } else if (name.starts_with(kSpoolFinalPrefix)) {
        orphan = !in_use.contains(entry.name);
      } else if (name.starts_with(kSpoolPrepPrefix)) {
        orphan = distance_ms(now, entry.stat.modified_ms) > static_cast<std::uint64_t>(kPrepSpoolMaxAgeMs);
      }
      if (!orphan) continue;
      // A copy set aside may be unlinked by its own job meanwhile.
      if (auto gone = fs.remove(spool_dir / entry.name); !spool_file_gone(gone)) return tl::unexpected(gone.error());
      if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    }
    return count;
  });
  if (removed && *removed > 0) client::log::info(kSpoolTarget, kOrphanSpoolLog, {{"removed", *removed}});
  return removed;
}

}  // namespace lockwren::sync
