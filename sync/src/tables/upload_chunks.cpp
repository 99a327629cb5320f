/*
 * Keeps the list of chunks belonging to an upload operation and which of them are confirmed.
 * Replacing the list starts it unconfirmed, confirm_chunk marks one position at a time, and
 * chunk_progress counts the result.
 */
#include <lockwren/sync/tables/upload_chunks.hpp>

#include <algorithm>
#include <limits>
#include <tuple>

namespace lockwren::sync {

namespace {

constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// The old rows go first, so positions of a longer earlier list do not remain and confirmations are
// lost. If an insert fails, the function returns at once and leaves undoing the earlier steps to
// the caller's transaction.
sqlite::Result<void> replace_upload_chunks(sqlite::Connection& db, std::int64_t op_id, const BlockList& blocks) {
  if (auto cleared = delete_upload_chunks(db, op_id); !cleared) return cleared;
  auto insert = db.prepare_cached(
      "INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) VALUES (?1, ?2, ?3, ?4, 0)");
  if (!insert) return tl::unexpected(insert.error());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The position is read back as a 32-bit number, so it is capped to that range.
    const auto idx = std::min<std::uint64_t>(i, kU32Max);
    auto ran = insert->execute({op_id, idx, blocks[i].first, blocks[i].second});
    if (!ran) return tl::unexpected(ran.error());
  }
  return {};
}

sqlite::Result<std::vector<UploadChunk>> load_upload_chunks(sqlite::Connection& db, std::int64_t op_id) {
  auto rows = db.query_all<std::tuple<std::uint32_t, core::ByteArray<32>, std::uint32_t, bool>>(
      "SELECT idx, chunk_id, len, confirmed FROM upload_chunks WHERE op_id = ?1 ORDER BY idx", {op_id});
  if (!rows) return tl::unexpected(rows.error());
  std::vector<UploadChunk> chunks;
  chunks.reserve(rows->size());
  for (const auto& [idx, id, len, confirmed] : *rows) chunks.push_back(UploadChunk{idx, id, len, confirmed});
  return chunks;
}

// Confirming the same chunk twice leaves the same row, so a repeat does not raise the count.
sqlite::Result<void> confirm_chunk(sqlite::Connection& db, std::int64_t op_id, std::uint32_t idx) {
  return db.run("UPDATE upload_chunks SET confirmed = 1 WHERE op_id = ?1 AND idx = ?2", {op_id, idx});
}

// Returns confirmed first, then total: three chunks with one confirmed give 1 and 3. SUM over no
// rows is NULL, so COALESCE makes an unknown operation give 0 and 0.
sqlite::Result<std::pair<std::uint32_t, std::uint32_t>> chunk_progress(sqlite::Connection& db, std::int64_t op_id) {
  auto counts = db.query_one<std::tuple<std::int64_t, std::int64_t>>(
      "SELECT COALESCE(SUM(confirmed), 0), COUNT(*) FROM upload_chunks WHERE op_id = ?1", {op_id});
  if (!counts) return tl::unexpected(counts.error());
  auto clamp = [](std::int64_t n) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, kU32Max)); };
  return std::pair{clamp(std::get<0>(*counts)), clamp(std::get<1>(*counts))};
}

sqlite::Result<void> delete_upload_chunks(sqlite::Connection& db, std::int64_t op_id) {
  return db.run("DELETE FROM upload_chunks WHERE op_id = ?1", {op_id});
}

}  // namespace lockwren::sync
