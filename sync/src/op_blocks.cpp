/*
 * Cuts an op's spool copy into blocks, seals each one under the node key and keeps the list of
 * block ids and sizes in the store. The sealed bytes themselves are dropped. Reading and sealing
 * finish before the write transaction opens, so it stays short and a failed read leaves the stored
 * list as it was. seal_op_blocks replaces the list alone; reseal_op_blocks replaces the attempt's
 * key along with it.
 */
#include <lockwren/sync/op_blocks.hpp>

#include <algorithm>
#include <cerrno>

#include <lockwren/core/chunk.hpp>
#include <lockwren/sync/outbox_transitions.hpp>
#include <lockwren/sync/session_errors.hpp>
#include <lockwren/sync/storage_error.hpp>
#include <lockwren/sync/transaction.hpp>

namespace lockwren::sync {

namespace {

// The size kept beside the id is that of the plain block, not of its sealed form.
tl::expected<std::pair<core::ByteArray<32>, std::uint32_t>, SyncError> seal_block(const core::Key32& node_key,
                                                                                   const Uuid& node_id,
                                                                                   core::ByteView block) {
  auto sealed = core::seal_chunk(node_key, node_id, block);
  if (!sealed) return tl::unexpected(sync_crypto_error(sealed.error()));
  return std::pair{sealed->id, static_cast<std::uint32_t>(block.size())};
}

// Fills out from the reader unless the file ends first; the bytes read.
tl::expected<std::size_t, SyncError> fill_block(FsReader& reader, core::MutableByteView out) {
  std::size_t filled = 0;
  // A read may give fewer bytes than asked for, so it is repeated until out is full or a read
  // gives 0. A result below out.size() therefore means the file has ended.
  while (filled < out.size()) {
    auto got = reader.read(out.subspan(filled));
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

tl::expected<BlockList, SyncError> seal_op_copy(Store& store, const std::string& spool_name, SyncFs& fs,
                                                const core::Key32& node_key, const Uuid& node_id,
                                                std::uint32_t chunk_size) {
  return seal_spool_blocks(fs, store.spool_dir() / spool_name, node_key, node_id, chunk_size);
}

}  // namespace

// With a chunk size of 4, a file of 10 bytes gives blocks of 4, 4 and 2 and stops at the short
// one. A file of 8 gives 4 and 4 and stops at the next, empty read. An empty file gives one block
// of length 0, so a successful list is never empty.
tl::expected<BlockList, SyncError> seal_spool_blocks(SyncFs& fs, const std::filesystem::path& path,
                                                     const core::Key32& node_key, const Uuid& node_id,
                                                     std::uint32_t chunk_size) {
  auto stat = fs.stat(path);
  if (!stat) return tl::unexpected(stat.error());
  if (!*stat) return tl::unexpected(io_error_from_errno(ENOENT));
  auto reader = fs.open_read(path);
  if (!reader) return tl::unexpected(reader.error());
  const std::uint64_t file_size = (*stat)->size;
  // A zero chunk size could never hold a non-empty file in the block limit.
  if (chunk_size == 0 && file_size > 0) return tl::unexpected(SyncError(SyncError::TooLarge{}));
  core::SecretBytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, file_size)));
  BlockList blocks;
  while (true) {
    auto filled = fill_block(**reader, buffer.mutable_view());
    if (!filled) return tl::unexpected(filled.error());
    // Tested before the limit: a file that fills exactly kMaxOpBlocks blocks ends here, and only
    // one with more content is refused as too large.
    if (*filled == 0 && !blocks.empty()) break;
    if (blocks.size() == kMaxOpBlocks) return tl::unexpected(SyncError(SyncError::TooLarge{}));
    auto block = seal_block(node_key, node_id, buffer.view().first(*filled));
    if (!block) return tl::unexpected(block.error());
    blocks.push_back(*block);
    // The second test is for an empty file. Its buffer has size 0, so the block just added is the
    // whole content.
    if (*filled < buffer.size() || buffer.size() == 0) break;
  }
  return blocks;
}

tl::expected<BlockList, SyncError> seal_op_blocks(Store& store, std::int64_t op_id,
                                                  const std::optional<std::string>& spool_name, SyncFs& fs,
                                                  const core::Key32& node_key, const Uuid& node_id,
                                                  std::uint32_t chunk_size) {
  // An op without a spool copy is an error here, while reseal_op_blocks takes it as empty content.
  if (!spool_name) return tl::unexpected(storage_error(std::string(kNoSpoolCopyText)));
  auto blocks = seal_op_copy(store, *spool_name, fs, node_key, node_id, chunk_size);
  if (!blocks) return blocks;
  auto stored = with_write_tx(store, [&](Transaction& tx) { return replace_upload_chunks(tx.db(), op_id, *blocks); });
  if (!stored) return tl::unexpected(stored.error());
  return blocks;
}

tl::expected<void, SyncError> reseal_op_blocks(Store& store, std::int64_t op_id,
                                               const std::optional<std::string>& spool_name, SyncFs& fs,
                                               const core::Key32& node_key, const Uuid& node_id,
                                               std::uint32_t chunk_size, const OpWrap& wrap) {
  BlockList blocks;
  if (spool_name) {
    auto sealed = seal_op_copy(store, *spool_name, fs, node_key, node_id, chunk_size);
    if (!sealed) return tl::unexpected(sealed.error());
    blocks = std::move(*sealed);
  } else {
    // One empty block, the same list that seal_spool_blocks makes for an empty file.
    auto empty = seal_block(node_key, node_id, {});
    if (!empty) return tl::unexpected(empty.error());
    blocks.push_back(*empty);
  }
  // The wrapped key and the block list change in one transaction, because the ids come from blocks
  // sealed under node_key. A list from one key beside another key's wrap would not belong
  // together.
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    auto wrapped = set_attempt_key(tx.db(), op_id, wrap.wrapped_node_key, wrap.wrap_generation, wrap.effective_node,
                                   std::nullopt);
    if (!wrapped) return tl::unexpected(wrapped.error());
    return replace_upload_chunks(tx.db(), op_id, blocks);
  });
}

}  // namespace lockwren::sync
