/*
 * Seals the spool copy of an outbox op to learn its block ids and lengths, and stores that list
 * for the upload. Both public op functions go through seal_op_copy, which checks the content hash
 * when the op has one, and they open a write transaction only after sealing has succeeded. A
 * failed seal therefore leaves the stored block list as it was. The reseal path also replaces the
 * op's wrapped key and effective node in that same transaction.
 */
#include "push/op_blocks.hpp"

#include <algorithm>
#include <cerrno>

#include <lockwren/core/chunk.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include "push/content_chunks.hpp"

namespace lockwren::sync {

namespace {

// The stored length is that of the plain block, not of its sealed form, so an empty block is
// recorded with length 0.
tl::expected<std::pair<core::ByteArray<32>, std::uint32_t>, SyncError> seal_block(const core::Key32& node_key,
                                                                                  const Uuid& node_id,
                                                                                  core::ByteView block) {
  auto sealed = core::seal_chunk(node_key, node_id, block);
  if (!sealed) return tl::unexpected(sync_crypto_error(sealed.error()));
  return std::pair{sealed->id, static_cast<std::uint32_t>(block.size())};
}

// Without a content hash there is nothing to compare the copy with, so it is sealed as it stands.
// With one, blocks and sealings are handed out only after the whole file's hash has matched.
tl::expected<BlockList, SyncError> seal_op_copy(Store& store, const std::string& spool_name, SyncFs& fs,
                                                const core::Key32& node_key, const Uuid& node_id,
                                                std::uint32_t chunk_size, const std::optional<Hash32>& content_hash,
                                                boost::asio::thread_pool* helpers,
                                                std::vector<core::ChunkSealing>* sealings, SealedSoFar* so_far) {
  const std::filesystem::path path = store.spool_dir() / spool_name;
  if (!content_hash) return seal_spool_blocks(fs, path, node_key, node_id, chunk_size, helpers, sealings);
  auto chunks = chunk_list_of_file(fs, path, node_key, node_id, chunk_size, nullptr, helpers, so_far);
  if (!chunks) return tl::unexpected(chunks.error());
  // Blocks of other bytes than the op was queued with are never sealed for it.
  if (chunks->content_hash != *content_hash) return tl::unexpected(storage_error(kSpoolNotOpContentDetail));
  if (sealings) *sealings = std::move(chunks->sealings);
  return std::move(chunks->blocks);
}

}  // namespace

tl::expected<BlockList, SyncError> seal_spool_blocks(SyncFs& fs, const std::filesystem::path& path,
                                                     const core::Key32& node_key, const Uuid& node_id,
                                                     std::uint32_t chunk_size, boost::asio::thread_pool* helpers,
                                                     std::vector<core::ChunkSealing>* sealings) {
  // A zero chunk size could never hold a non-empty file in the block limit.
  if (chunk_size == 0) {
    // A missing or empty file is not refused here: both go on to chunk_list_of_file, so only a
    // file known to have bytes becomes too_large.
    auto stat = fs.stat(path);
    if (!stat) return tl::unexpected(stat.error());
    if (*stat && (*stat)->size > 0) return tl::unexpected(SyncError(SyncError::TooLarge{}));
  }
  auto chunks = chunk_list_of_file(fs, path, node_key, node_id, chunk_size, nullptr, helpers);
  if (!chunks) return tl::unexpected(chunks.error());
  if (sealings) *sealings = std::move(chunks->sealings);
  return std::move(chunks->blocks);
}

// Sealing runs outside the write transaction, which then covers just the replacement of the block
// rows. If that write fails, its error is returned instead of the list, though a caller's sealings
// may already have been filled.
tl::expected<BlockList, SyncError> seal_op_blocks(Store& store, std::int64_t op_id,
                                                  const std::optional<std::string>& spool_name, SyncFs& fs,
                                                  const core::Key32& node_key, const Uuid& node_id,
                                                  std::uint32_t chunk_size, const std::optional<Hash32>& content_hash,
                                                  boost::asio::thread_pool* helpers,
                                                  std::vector<core::ChunkSealing>* sealings, SealedSoFar* so_far) {
  if (!spool_name) return tl::unexpected(storage_error(std::string(kNoSpoolCopyText)));
  auto blocks = seal_op_copy(store, *spool_name, fs, node_key, node_id, chunk_size, content_hash, helpers, sealings,
                             so_far);
  if (!blocks) return blocks;
  auto stored = with_write_tx(store, [&](Transaction& tx) { return replace_upload_chunks(tx.db(), op_id, *blocks); });
  if (!stored) return tl::unexpected(stored.error());
  return blocks;
}

// Block ids depend on the node key and id, so a new key makes the old list useless. That is why
// the list is rebuilt in full from the spool copy before anything is stored.
tl::expected<void, SyncError> reseal_op_blocks(Store& store, std::int64_t op_id,
                                               const std::optional<std::string>& spool_name, SyncFs& fs,
                                               const core::Key32& node_key, const Uuid& node_id,
                                               std::uint32_t chunk_size, const OpWrap& wrap,
                                               const std::optional<Hash32>& content_hash,
                                               boost::asio::thread_pool* helpers) {
  BlockList blocks;
  if (spool_name) {
    auto sealed = seal_op_copy(store, *spool_name, fs, node_key, node_id, chunk_size, content_hash, helpers, nullptr,
                               nullptr);
    if (!sealed) return tl::unexpected(sealed.error());
    blocks = std::move(*sealed);
  } else {
    // An op without a spool copy still gets a list of one entry: the id of an empty block sealed
    // under the new key, with length 0.
    auto empty = seal_block(node_key, node_id, {});
    if (!empty) return tl::unexpected(empty.error());
    blocks.push_back(*empty);
  }
  // Key and block list must change together: a stored list next to the wrong key would name blocks
  // that the key did not seal.
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    auto wrapped = set_attempt_key(tx.db(), op_id, wrap.wrapped_node_key, wrap.wrap_generation, wrap.effective_node,
                                   std::nullopt);
    if (!wrapped) return tl::unexpected(wrapped.error());
    return replace_upload_chunks(tx.db(), op_id, blocks);
  });
}

}  // namespace lockwren::sync
