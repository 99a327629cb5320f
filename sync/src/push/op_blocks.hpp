#pragma once
// The block list of an op's content, learnt by sealing its spool copy block
// by block (sealing is deterministic, so the ids are what the upload will
// send), and stored for the resumable upload. Only ids and lengths are kept;
// the read buffer is wiped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::sync {

class SealedSoFar;

inline constexpr std::size_t kMaxOpBlocks = 4096;
inline constexpr std::string_view kNoSpoolCopyText = "opdracht zonder spoolkopie";
// A spool copy whose bytes no longer hash to what the op was queued with.
inline constexpr std::string_view kSpoolNotOpContentDetail = "de spoolkopie is niet meer de inhoud van de opdracht";

// Blocks of chunk_size bytes (the last one shorter, an empty file one empty
// block), each sealed under the node key and id. A missing copy or a read
// failure is io, a 4097th block too_large, a sealing failure crypto.
tl::expected<BlockList, SyncError> seal_spool_blocks(SyncFs& fs, const std::filesystem::path& path,
                                                     const core::Key32& node_key, const Uuid& node_id,
                                                     std::uint32_t chunk_size,
                                                     boost::asio::thread_pool* helpers = nullptr,
                                                     std::vector<core::ChunkSealing>* sealings = nullptr);

// Seals the op's spool copy and replaces its upload blocks (all unconfirmed).
// With a content hash, a copy that no longer hashes to it is storage
// kSpoolNotOpContentDetail and nothing is written. With helpers, blocks are
// sealed side by side on that pool (see chunk_list_of_file). With sealings,
// the blocks' sealings come back too, for an upload that follows at once;
// with so_far, each block as it is sealed, for an upload beside it.
tl::expected<BlockList, SyncError> seal_op_blocks(
    Store& store, std::int64_t op_id, const std::optional<std::string>& spool_name, SyncFs& fs,
    const core::Key32& node_key, const Uuid& node_id, std::uint32_t chunk_size,
    const std::optional<core::ByteArray<32>>& content_hash = std::nullopt, boost::asio::thread_pool* helpers = nullptr,
    std::vector<core::ChunkSealing>* sealings = nullptr, SealedSoFar* so_far = nullptr);

struct OpWrap {
  core::Bytes wrapped_node_key;
  std::uint32_t wrap_generation = 0;
  Uuid effective_node{};
};
// Seals the op's blocks under new key material (an op without a spool copy
// is one empty block) and stores the new wrapped key, effective node and
// block list together; the spool name stays. With a content hash, a copy
// that no longer hashes to it is storage kSpoolNotOpContentDetail and
// nothing is written.
tl::expected<void, SyncError> reseal_op_blocks(Store& store, std::int64_t op_id,
                                               const std::optional<std::string>& spool_name, SyncFs& fs,
                                               const core::Key32& node_key, const Uuid& node_id,
                                               std::uint32_t chunk_size, const OpWrap& wrap,
                                               const std::optional<core::ByteArray<32>>& content_hash = std::nullopt,
                                               boost::asio::thread_pool* helpers = nullptr);

}  // namespace lockwren::sync
