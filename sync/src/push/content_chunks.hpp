#pragma once
// The block list of a file's content: the file cut into pieces of the block
// size, each sealed with the node key (deterministically, so the same bytes
// always give the same block id). Blocking: it reads the whole file.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::sync {

inline constexpr std::uint32_t kBlockSize = 4'194'304;
inline constexpr std::size_t kMaxBlocksPerVersion = 4096;
// Pool jobs that read and seal blocks of a file beside the calling thread
// (each holds one block's buffer).
inline constexpr std::size_t kSealHelpers = 3;
inline constexpr std::string_view kSpoolCopyChangedText =
    "De kopie van de inhoud van deze opdracht is veranderd; ze is niet uitgevoerd.";

struct FileChunks {
  BlockList blocks;                    // (block id, length) in content order
  core::ByteArray<32> content_hash{};  // BLAKE3 of the bytes read
  std::uint64_t size = 0;
  // Per block, the nonce and tag of its sealing: an upload right after may
  // seal the same bytes again without hashing them (see UploadRequest).
  std::vector<core::ChunkSealing> sealings;
};

// The blocks of a file sealed so far, each as soon as it is: a reader beside
// the sealing (an upload of the same copy) seals a block found here again
// with its nonce, instead of hashing its bytes for the nonce and the id.
class SealedSoFar {
 public:
  struct Block {
    core::ByteArray<32> id{};
    core::ChunkSealing sealing;
  };
  void add(std::size_t index, const core::ByteArray<32>& id, const core::ChunkSealing& sealing);
  std::optional<Block> find(std::size_t index) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<Block>> blocks_;
};

// An empty file is one block of zero bytes; more than 4096 blocks is
// too_large. The content hash comes from the same pass, so a caller can check
// the bytes it sealed against what its row recorded. With kept, the sealed
// blocks are handed back too, for a caller that sends a small file at once
// instead of reading and sealing it a second time. With helpers (and without
// kept), up to kSealHelpers jobs on that pool read and seal blocks of a
// larger file beside the calling thread; the result is the same. With
// so_far, each block goes there once sealed.
tl::expected<FileChunks, SyncError> chunk_list_of_file(SyncFs& fs, const std::filesystem::path& path,
                                                       const core::Key32& node_key, const Uuid& node_id,
                                                       std::uint32_t chunk_size,
                                                       std::vector<core::SealedChunk>* kept = nullptr,
                                                       boost::asio::thread_pool* helpers = nullptr,
                                                       SealedSoFar* so_far = nullptr);

// chunk_list_of_file of a file whose size is known beforehand (a spool
// copy's, from its op), without a stat first: the blocks are
// min(chunk_size, size) bytes up to the file's end, so a file of another
// size gives other blocks and another content hash.
tl::expected<FileChunks, SyncError> chunk_list_of_sized_file(SyncFs& fs, const std::filesystem::path& path,
                                                             std::uint64_t size, const core::Key32& node_key,
                                                             const Uuid& node_id, std::uint32_t chunk_size,
                                                             std::vector<core::SealedChunk>* kept = nullptr);

// One unconfirmed row per block, index clamped to 2^32 - 1.
std::vector<UploadChunk> upload_rows_from_chunks(const BlockList& blocks);

}  // namespace lockwren::sync
