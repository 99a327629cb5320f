#include "push/content_chunks.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lockwren/core/chunk.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/sync/base/session_errors.hpp>

namespace lockwren::sync {

namespace {

constexpr std::size_t kBody = core::kSealedChunkBodyOffset;
constexpr std::size_t kSealPageBytes = 4096;

// Blocks of one file sealed side by side. The calling thread and helpers on
// the pool run the same loop: read the next block into a buffer of its sealed
// size (reads take turns, in file order), add it to the content hash once the
// block before is in (the hash needs the bytes in order), then seal it in
// place. No thread reads for another, so the read of one block runs beside
// the hashing and sealing of the ones before; and the calling thread alone
// still does the whole file when no helper ever gets a thread.
class SealShare {
 public:
  SealShare(FsReader& reader, const core::Key32& key, const Uuid& node, std::size_t buffers, std::size_t buffer_size,
            SealedSoFar* so_far)
      : reader_(&reader), key_(key), node_(node), buffer_size_(buffer_size), so_far_(so_far) {
    for (std::size_t i = 0; i < buffers; ++i) {
      sealed_.push_back(core::SecretBytes::for_overwrite(buffer_size + core::kSealedChunkOverhead));
    }
  }

  // A helper's loop, in a buffer of its own (the first is the calling
  // thread's).
  void help() {
    std::size_t slot = 0;
    {
      std::lock_guard read_lock(read_mutex_);
      if (read_done_ || next_slot_ == sealed_.size()) return;
      slot = next_slot_++;
    }
    work(slot);
  }

  // The calling thread's loop, then a wait for the helpers' blocks: the ids
  // and sealings in file order, or the first failure.
  tl::expected<FileChunks, SyncError> finish() {
    work(0);
    std::unique_lock lock(mutex_);
    block_sealed_.wait(lock, [&] { return sealing_ == 0; });
    if (failed_) return tl::unexpected(*failed_);
    FileChunks out;
    out.blocks = std::move(blocks_);
    for (std::size_t i = 0; i < out.blocks.size(); ++i) out.blocks[i].first = sealed_ids_[i];
    out.sealings = std::move(sealings_);
    out.content_hash = hasher_.finalize();
    out.size = size_;
    return out;
  }

 private:
  // Blocks until the file is read or something failed. A fresh buffer's
  // pages are faulted in here, beside the other threads, not one buffer
  // after another in turns at reading.
  void work(std::size_t slot) {
    std::span<std::uint8_t> buffer = plain(slot);
    for (std::size_t at = 0; at < buffer.size(); at += kSealPageBytes) buffer[at] = 0;
    while (step(slot)) {
    }
  }

  // Reads, hashes and seals one block; false once there is none to read.
  // Once a turn at reading has seen the end (or a failure), nobody reads
  // again, so the reader is not used after finish has come back.
  bool step(std::size_t slot) {
    std::size_t index = 0;
    std::size_t n = 0;
    {
      std::lock_guard read_lock(read_mutex_);
      if (read_done_) return false;
      {
        std::lock_guard lock(mutex_);
        if (failed_) {
          read_done_ = true;
          return false;
        }
      }
      auto read = read_full(*reader_, plain(slot));
      std::optional<SyncError> failure;
      if (!read) {
        failure = read.error();
      } else if (*read == 0 && !blocks_.empty()) {
        read_done_ = true;
      } else if (blocks_.size() == kMaxBlocksPerVersion) {
        failure = SyncError(SyncError::TooLarge{});
      }
      if (failure || read_done_) {
        read_done_ = true;
        std::lock_guard lock(mutex_);
        if (failure && !failed_) failed_ = std::move(*failure);
        return false;
      }
      n = *read;
      index = blocks_.size();
      blocks_.emplace_back(core::ByteArray<32>{}, static_cast<std::uint32_t>(n));
      size_ += n;
      if (n < buffer_size_) read_done_ = true;
      std::lock_guard lock(mutex_);
      sealed_ids_.emplace_back();
      sealings_.emplace_back();
      ++sealing_;
    }
    const core::MutableByteView out(sealed_[slot].data(), n + core::kSealedChunkOverhead);
    {
      // Blocks are read in file order and hashed right after, so the one
      // before is hashed or being hashed: never a wait on a block nobody holds.
      std::unique_lock lock(mutex_);
      hash_turn_.wait(lock, [&] { return hashed_ == index; });
    }
    hasher_.update(out.subspan(kBody, n));
    {
      std::lock_guard lock(mutex_);
      ++hashed_;
      hash_turn_.notify_all();
    }
    auto id = core::seal_chunk_to(key_, node_, out.subspan(kBody, n), out);
    if (id && so_far_) so_far_->add(index, *id, core::sealed_chunk_sealing(out));
    std::lock_guard lock(mutex_);
    --sealing_;
    if (id) {
      sealed_ids_[index] = *id;
      sealings_[index] = core::sealed_chunk_sealing(out);
    } else if (!failed_) {
      failed_ = sync_crypto_error(id.error());
    }
    if (sealing_ == 0) block_sealed_.notify_all();
    return true;
  }

  // Where the plaintext of the block in slot goes.
  std::span<std::uint8_t> plain(std::size_t slot) {
    return std::span<std::uint8_t>(sealed_[slot].data(), sealed_[slot].size()).subspan(kBody, buffer_size_);
  }

  FsReader* reader_;
  const core::Key32 key_;
  const Uuid node_;
  const std::size_t buffer_size_;
  SealedSoFar* so_far_;
  // Held for a turn at reading: the reader, the block list and the end.
  std::mutex read_mutex_;
  std::size_t next_slot_ = 1;
  BlockList blocks_;
  std::uint64_t size_ = 0;
  bool read_done_ = false;
  // Held for the rest; never taken before read_mutex_.
  std::mutex mutex_;
  // The last block under way sealed; the next block's turn at the hash.
  std::condition_variable block_sealed_;
  std::condition_variable hash_turn_;
  // The content hash, fed in file order; hashed_ counts the blocks in it.
  core::primitives::Blake3Hasher hasher_;
  std::size_t hashed_ = 0;
  // Plaintext and then sealed bytes: a wiping type, since it holds file bytes.
  std::vector<core::SecretBytes> sealed_;
  std::size_t sealing_ = 0;
  std::vector<core::ByteArray<32>> sealed_ids_;
  std::vector<core::ChunkSealing> sealings_;
  std::optional<SyncError> failed_;
};

// The chunking of a file of more than one block with helpers on the pool:
// one buffer for each thread that may hold a block.
tl::expected<FileChunks, SyncError> chunk_side_by_side(FsReader& reader, const core::Key32& node_key,
                                                       const Uuid& node_id, std::size_t buffer_size,
                                                       std::size_t helpers, boost::asio::thread_pool& pool,
                                                       SealedSoFar* so_far) {
  auto share = std::make_shared<SealShare>(reader, node_key, node_id, helpers + 1, buffer_size, so_far);
  for (std::size_t i = 0; i < helpers; ++i) boost::asio::post(pool, [share] { share->help(); });
  return share->finish();
}

}  // namespace

namespace {

// The chunking of an opened file of about size bytes: blocks of
// min(chunk_size, size) bytes up to its end, however long it is.
tl::expected<FileChunks, SyncError> chunk_opened_file(std::unique_ptr<FsReader> reader, std::uint64_t size,
                                                      const core::Key32& node_key, const Uuid& node_id,
                                                      std::uint32_t chunk_size, std::vector<core::SealedChunk>* kept,
                                                      boost::asio::thread_pool* helpers, SealedSoFar* so_far) {
  const std::size_t buffer_size = static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk_size, size)));
  const std::uint64_t blocks = size / buffer_size + 1;
  if (helpers && !kept && blocks > 2) {
    const auto helping = static_cast<std::size_t>(std::min<std::uint64_t>(kSealHelpers, blocks - 2));
    return chunk_side_by_side(*reader, node_key, node_id, buffer_size, helping, *helpers, so_far);
  }
  auto buffer = core::SecretBytes::for_overwrite(buffer_size);
  core::primitives::Blake3Hasher hasher;
  FileChunks out;
  core::SealedChunk sealed;
  for (;;) {
    auto n = read_full(*reader, std::span<std::uint8_t>(buffer.data(), buffer.size()));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0 && !out.blocks.empty()) break;
    const core::ByteView piece(buffer.data(), *n);
    // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from buffer is reused; seal_chunk_into resizes it.
    auto id = core::seal_chunk_into(node_key, node_id, piece, sealed.bytes);
    if (!id) return tl::unexpected(sync_crypto_error(id.error()));
    sealed.id = *id;
    hasher.update(piece);
    out.size += *n;
    out.blocks.emplace_back(sealed.id, static_cast<std::uint32_t>(*n));
    out.sealings.push_back(core::sealed_chunk_sealing(sealed.bytes));
    if (so_far) so_far->add(out.blocks.size() - 1, sealed.id, out.sealings.back());
    if (kept) kept->push_back(std::move(sealed));
    if (out.blocks.size() > kMaxBlocksPerVersion) return tl::unexpected(SyncError(SyncError::TooLarge{}));
    if (*n < buffer.size()) break;
  }
  out.content_hash = hasher.finalize();
  return out;
}

}  // namespace

tl::expected<FileChunks, SyncError> chunk_list_of_file(SyncFs& fs, const std::filesystem::path& path,
                                                       const core::Key32& node_key, const Uuid& node_id,
                                                       std::uint32_t chunk_size, std::vector<core::SealedChunk>* kept,
                                                       boost::asio::thread_pool* helpers, SealedSoFar* so_far) {
  auto stat = fs.stat(path);
  if (!stat) return tl::unexpected(stat.error());
  if (!*stat) return tl::unexpected(io_error_from_kind(IoErrorKind::NotFound));
  auto reader = fs.open_read(path);
  if (!reader) return tl::unexpected(reader.error());
  return chunk_opened_file(std::move(*reader), (*stat)->size, node_key, node_id, chunk_size, kept, helpers, so_far);
}

tl::expected<FileChunks, SyncError> chunk_list_of_sized_file(SyncFs& fs, const std::filesystem::path& path,
                                                             std::uint64_t size, const core::Key32& node_key,
                                                             const Uuid& node_id, std::uint32_t chunk_size,
                                                             std::vector<core::SealedChunk>* kept) {
  auto reader = fs.open_read(path);
  if (!reader) return tl::unexpected(reader.error());
  return chunk_opened_file(std::move(*reader), size, node_key, node_id, chunk_size, kept, nullptr, nullptr);
}

void SealedSoFar::add(std::size_t index, const core::ByteArray<32>& id, const core::ChunkSealing& sealing) {
  std::lock_guard lock(mutex_);
  if (blocks_.size() <= index) blocks_.resize(index + 1);
  blocks_[index] = Block{id, sealing};
}

std::optional<SealedSoFar::Block> SealedSoFar::find(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= blocks_.size()) return std::nullopt;
  return blocks_[index];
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
