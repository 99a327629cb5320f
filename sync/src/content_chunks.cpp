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

constexpr std::size_t kBody = core::kSealedChunkBodyOffset;

// Blocks of one file sealed side by side. The reading thread reads the file
// in order; helpers on the pool hash and seal the blocks it has read. Each
// block is read into a buffer of its sealed size, where the ciphertext will
// go, and sealed in place. The content hash needs the bytes in order: the
// thread that took a block hashes it once the block before is hashed, then
// seals it, so the hash of one block runs beside the read of the next. The
// reading thread seals too whenever every buffer is full, so the file is
// done even when no helper ever gets a thread.
class SealShare {
 public:
  SealShare(const core::Key32& key, const Uuid& node, std::size_t buffers, std::size_t buffer_size)
      : key_(key), node_(node) {
    for (std::size_t i = 0; i < buffers; ++i) {
      sealed_.push_back(core::SecretBytes::for_overwrite(buffer_size + core::kSealedChunkOverhead));
      free_.push_back(i);
    }
  }

  // A free buffer, sealing queued blocks while there is none; none after a
  // sealing failure.
  std::optional<std::size_t> take_buffer() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (failed_) return std::nullopt;
      if (!free_.empty()) {
        const std::size_t slot = free_.back();
        free_.pop_back();
        return slot;
      }
      if (!seal_one(lock)) block_sealed_.wait(lock);
    }
  }
  // Where the plaintext of the block in slot goes.
  std::span<std::uint8_t> plain(std::size_t slot) {
    return std::span<std::uint8_t>(sealed_[slot].data(), sealed_[slot].size()).subspan(kBody, block_room());
  }

  // Queues the n bytes read into slot as the next block.
  void queue(std::size_t slot, std::size_t n) {
    std::lock_guard lock(mutex_);
    queued_.push_back(Block{sealed_ids_.size(), slot, n});
    sealed_ids_.emplace_back();
    sealings_.emplace_back();
    block_queued_.notify_one();
  }
  void give_back(std::size_t slot) {
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
  }

  // Seals what is left, waits for the helpers' blocks, and gives the ids and
  // sealings in file order or the first sealing failure.
  tl::expected<void, SyncError> finish(FileChunks& out) {
    std::unique_lock lock(mutex_);
    while (seal_one(lock)) {
    }
    block_sealed_.wait(lock, [&] { return sealing_ == 0; });
    closed_ = true;
    block_queued_.notify_all();
    if (failed_) return tl::unexpected(*failed_);
    for (std::size_t i = 0; i < out.blocks.size(); ++i) out.blocks[i].first = sealed_ids_[i];
    out.sealings = std::move(sealings_);
    out.content_hash = hasher_.finalize();
    return {};
  }

  // Read failed: helpers stop after the block they are sealing.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queued_.clear();
    block_queued_.notify_all();
  }

  // A helper's loop, until the reading thread is done.
  void help() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
      if (!seal_one(lock)) block_queued_.wait(lock);
    }
  }

 private:
  struct Block {
    std::size_t index = 0;
    std::size_t slot = 0;
    std::size_t n = 0;
  };

  std::size_t block_room() const { return sealed_.front().size() - core::kSealedChunkOverhead; }

  // Seals the oldest queued block with the lock let go meanwhile; false when
  // none is queued.
  bool seal_one(std::unique_lock<std::mutex>& lock) {
    if (queued_.empty() || closed_) return false;
    const Block block = queued_.front();
    queued_.pop_front();
    ++sealing_;
    // Blocks are taken in file order, so the one before is hashed or being
    // hashed: never a wait on a block nobody holds.
    hash_turn_.wait(lock, [&] { return hashed_ == block.index; });
    lock.unlock();
    const core::MutableByteView out(sealed_[block.slot].data(), block.n + core::kSealedChunkOverhead);
    hasher_.update(out.subspan(kBody, block.n));
    lock.lock();
    ++hashed_;
    hash_turn_.notify_all();
    lock.unlock();
    auto id = core::seal_chunk_to(key_, node_, out.subspan(kBody, block.n), out);
    lock.lock();
    --sealing_;
    if (id) {
      sealed_ids_[block.index] = *id;
      sealings_[block.index] = core::sealed_chunk_sealing(out);
    } else if (!failed_) {
      failed_ = sync_crypto_error(id.error());
    }
    free_.push_back(block.slot);
    block_sealed_.notify_one();
    return true;
  }

  const core::Key32 key_;
  const Uuid node_;
  std::mutex mutex_;
  // Helpers wait for a queued block, the reading thread for a sealed one:
  // apart, so that a block wakes one thread, not all of them.
  std::condition_variable block_queued_;
  std::condition_variable block_sealed_;
  std::condition_variable hash_turn_;
  // The content hash, fed in file order; hashed_ counts the blocks in it.
  core::primitives::Blake3Hasher hasher_;
  std::size_t hashed_ = 0;
  // Plaintext and then sealed bytes: a wiping type, since it holds file bytes.
  std::vector<core::SecretBytes> sealed_;
  std::vector<std::size_t> free_;
  std::deque<Block> queued_;
  std::size_t sealing_ = 0;
  std::vector<core::ByteArray<32>> sealed_ids_;
  std::vector<core::ChunkSealing> sealings_;
  std::optional<SyncError> failed_;
  bool closed_ = false;
};

// The chunking of a file of more than one block with helpers on the pool.
tl::expected<FileChunks, SyncError> chunk_side_by_side(FsReader& reader, const core::Key32& node_key,
                                                       const Uuid& node_id, std::size_t buffer_size,
                                                       std::size_t helpers, boost::asio::thread_pool& pool) {
  auto share = std::make_shared<SealShare>(node_key, node_id, helpers + 2, buffer_size);
  for (std::size_t i = 0; i < helpers; ++i) boost::asio::post(pool, [share] { share->help(); });
  FileChunks out;
  for (;;) {
    auto slot = share->take_buffer();
    if (!slot) break;  // a sealing failure, given by finish
    auto n = read_full(reader, share->plain(*slot));
    if (!n) {
      share->close();
      return tl::unexpected(n.error());
    }
    if (*n == 0 && !out.blocks.empty()) {
      share->give_back(*slot);
      break;
    }
    share->queue(*slot, *n);
    out.size += *n;
    out.blocks.emplace_back(core::ByteArray<32>{}, static_cast<std::uint32_t>(*n));
    if (out.blocks.size() > kMaxBlocksPerVersion) {
      share->close();
      return tl::unexpected(SyncError(SyncError::TooLarge{}));
    }
    if (*n < buffer_size) break;
  }
  if (auto done = share->finish(out); !done) return tl::unexpected(done.error());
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
    out.sealings.push_back(core::sealed_chunk_sealing(sealed.bytes));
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
