#include <lockwren/sync/content_chunks.hpp>

#include <algorithm>
#include <limits>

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

tl::expected<FileChunks, SyncError> chunk_list_of_file(SyncFs& fs, const std::filesystem::path& path,
                                                       const core::Key32& node_key, const Uuid& node_id,
                                                       std::uint32_t chunk_size,
                                                       std::vector<core::SealedChunk>* kept) {
  auto stat = fs.stat(path);
  if (!stat) return tl::unexpected(stat.error());
  if (!*stat) return tl::unexpected(io_error_from_kind(IoErrorKind::NotFound));
  auto reader = fs.open_read(path);
  if (!reader) return tl::unexpected(reader.error());
  const std::uint64_t size = (*stat)->size;
  const std::size_t buffer_size = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk_size, size)));
  core::SecretBytes buffer(buffer_size);
  core::primitives::Blake3Hasher hasher;
  FileChunks out;
  for (;;) {
    auto n = read_full(**reader, std::span<std::uint8_t>(buffer.data(), buffer.size()));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0 && !out.blocks.empty()) break;
    const core::ByteView piece(buffer.data(), *n);
    auto sealed = core::seal_chunk(node_key, node_id, piece);
    if (!sealed) return tl::unexpected(sync_crypto_error(sealed.error()));
    hasher.update(piece);
    out.size += *n;
    out.blocks.emplace_back(sealed->id, static_cast<std::uint32_t>(*n));
    if (kept) kept->push_back(std::move(*sealed));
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
