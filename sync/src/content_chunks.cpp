#include <lockwren/sync/content_chunks.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lockwren/core/chunk.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/sync/session_errors.hpp>

namespace lockwren::sync {

tl::expected<std::size_t, SyncError> read_full(FsReader& reader, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = reader.read(out.subspan(filled));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

namespace {

// Blocks of one file sealed side by side. The reading thread reads the file
// in order and hashes it (the content hash needs the bytes in order); helpers
// on the pool seal the blocks it has read, each into a buffer of its own. The
// reading thread seals too whenever every read buffer is full, so the file is
// done even when no helper ever gets a thread.
class SealShare {
 public:
  SealShare(const core::Key32& key, const Uuid& node, std::size_t buffers, std::size_t buffer_size)
      : key_(key), node_(node) {
    for (std::size_t i = 0; i < buffers; ++i) {
      plain_.push_back(core::SecretBytes::for_overwrite(buffer_size));
      free_.push_back(i);
    }
  }

  // A free read buffer, sealing queued blocks while there is none; none
  // after a sealing failure.
  std::optional<std::size_t> take_buffer(core::Bytes& scratch) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (failed_) return std::nullopt;
      if (!free_.empty()) {
        const std::size_t slot = free_.back();
        free_.pop_back();
        return slot;
      }
      if (!seal_one(lock, scratch)) changed_.wait(lock);
    }
  }
  std::span<std::uint8_t> buffer(std::size_t slot) { return {plain_[slot].data(), plain_[slot].size()}; }

  // Queues the n bytes read into slot as the next block.
  void queue(std::size_t slot, std::size_t n) {
    std::lock_guard lock(mutex_);
    queued_.push_back(Block{ids_.size(), slot, n});
    ids_.emplace_back();
    changed_.notify_all();
  }
  void give_back(std::size_t slot) {
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
  }

  // Seals what is left, waits for the helpers' blocks, and gives the ids in
  // file order or the first sealing failure.
  tl::expected<std::vector<core::ByteArray<32>>, SyncError> finish(core::Bytes& scratch) {
    std::unique_lock lock(mutex_);
    while (seal_one(lock, scratch)) {
    }
    changed_.wait(lock, [&] { return sealing_ == 0; });
    closed_ = true;
    changed_.notify_all();
    if (failed_) return tl::unexpected(*failed_);
    return std::move(ids_);
  }

  // Read failed: helpers stop after the block they are sealing.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queued_.clear();
    changed_.notify_all();
  }

  // A helper's loop, until the reading thread is done.
  void help() {
    core::Bytes scratch;
    std::unique_lock lock(mutex_);
    while (!closed_) {
      if (!seal_one(lock, scratch)) changed_.wait(lock);
    }
  }

 private:
  struct Block {
    std::size_t index = 0;
    std::size_t slot = 0;
    std::size_t n = 0;
  };

  // Seals the oldest queued block with the lock let go meanwhile; false when
  // none is queued.
  bool seal_one(std::unique_lock<std::mutex>& lock, core::Bytes& scratch) {
    if (queued_.empty() || closed_) return false;
    const Block block = queued_.front();
    queued_.pop_front();
    ++sealing_;
    lock.unlock();
    auto id = core::seal_chunk_into(key_, node_, core::ByteView(plain_[block.slot].data(), block.n), scratch);
    lock.lock();
    --sealing_;
    if (id) {
      ids_[block.index] = *id;
    } else if (!failed_) {
      failed_ = sync_crypto_error(id.error());
    }
    free_.push_back(block.slot);
    changed_.notify_all();
    return true;
  }

  const core::Key32 key_;
  const Uuid node_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<core::SecretBytes> plain_;
  std::vector<std::size_t> free_;
  std::deque<Block> queued_;
  std::size_t sealing_ = 0;
  std::vector<core::ByteArray<32>> ids_;
  std::optional<SyncError> failed_;
  bool closed_ = false;
};

// The chunking of a file of more than one block with helpers on the pool.
tl::expected<FileChunks, SyncError> chunk_side_by_side(FsReader& reader, const core::Key32& node_key,
                                                       const Uuid& node_id, std::size_t buffer_size,
                                                       std::size_t helpers, boost::asio::thread_pool& pool) {
  auto share = std::make_shared<SealShare>(node_key, node_id, helpers + 2, buffer_size);
  for (std::size_t i = 0; i < helpers; ++i) boost::asio::post(pool, [share] { share->help(); });
  core::primitives::Blake3Hasher hasher;
  core::Bytes scratch;
  FileChunks out;
  for (;;) {
    auto slot = share->take_buffer(scratch);
    if (!slot) break;  // a sealing failure, given by finish
    auto n = read_full(reader, share->buffer(*slot));
    if (!n) {
      share->close();
      return tl::unexpected(n.error());
    }
    if (*n == 0 && !out.blocks.empty()) {
      share->give_back(*slot);
      break;
    }
    hasher.update(share->buffer(*slot).first(*n));
    share->queue(*slot, *n);
    out.size += *n;
    out.blocks.emplace_back(core::ByteArray<32>{}, static_cast<std::uint32_t>(*n));
    if (out.blocks.size() > kMaxBlocksPerVersion) {
      share->close();
      return tl::unexpected(SyncError(SyncError::TooLarge{}));
    }
    if (*n < buffer_size) break;
  }
  auto ids = share->finish(scratch);
  if (!ids) return tl::unexpected(ids.error());
  for (std::size_t i = 0; i < out.blocks.size(); ++i) out.blocks[i].first = (*ids)[i];
  out.content_hash = hasher.finalize();
  return out;
}

}  // namespace

tl::expected<FileChunks, SyncError> chunk_list_of_file(SyncFs& fs, const std::filesystem::path& path,
                                                       const core::Key32& node_key, const Uuid& node_id,
                                                       std::uint32_t chunk_size,
                                                       std::vector<core::SealedChunk>* kept,
                                                       boost::asio::thread_pool* helpers) {
  auto stat = fs.stat(path);
  if (!stat) return tl::unexpected(stat.error());
  if (!*stat) return tl::unexpected(io_error_from_kind(IoErrorKind::NotFound));
  auto reader = fs.open_read(path);
  if (!reader) return tl::unexpected(reader.error());
  const std::uint64_t size = (*stat)->size;
  const std::size_t buffer_size = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk_size, size)));
  const std::uint64_t blocks = size / buffer_size + 1;
  if (helpers && !kept && blocks > 2) {
    const auto helping = static_cast<std::size_t>(std::min<std::uint64_t>(kSealHelpers, blocks - 2));
    return chunk_side_by_side(**reader, node_key, node_id, buffer_size, helping, *helpers);
  }
  auto buffer = core::SecretBytes::for_overwrite(buffer_size);
  core::primitives::Blake3Hasher hasher;
  FileChunks out;
  core::SealedChunk sealed;
  for (;;) {
    auto n = read_full(**reader, std::span<std::uint8_t>(buffer.data(), buffer.size()));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0 && !out.blocks.empty()) break;
    const core::ByteView piece(buffer.data(), *n);
    auto id = core::seal_chunk_into(node_key, node_id, piece, sealed.bytes);
    if (!id) return tl::unexpected(sync_crypto_error(id.error()));
    sealed.id = *id;
    hasher.update(piece);
    out.size += *n;
    out.blocks.emplace_back(sealed.id, static_cast<std::uint32_t>(*n));
    if (kept) kept->push_back(std::move(sealed));
    if (out.blocks.size() > kMaxBlocksPerVersion) return tl::unexpected(SyncError(SyncError::TooLarge{}));
    if (*n < buffer.size()) break;
  }
  out.content_hash = hasher.finalize();
  return out;
}

std::vector<UploadChunk> upload_rows_from_chunks(const BlockList& blocks) {
  std::vector<UploadChunk> rows;
  rows.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto idx = static_cast<std::uint32_t>(std::min<std::size_t>(i, std::numeric_limits<std::uint32_t>::max()));
    rows.push_back(UploadChunk{idx, blocks[i].first, blocks[i].second, false});
  }
  return rows;
}

}  // namespace lockwren::sync
