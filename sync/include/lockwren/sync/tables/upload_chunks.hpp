#pragma once
// The sealed blocks of an operation's content and which of them the server
// has confirmed, so that an interrupted upload resumes with what is missing.
// A list is always replaced whole and starts unconfirmed; finish_op,
// update_queued_content, set_effective_node and move settling drop it.
#include <cstdint>
#include <utility>
#include <vector>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

struct UploadChunk {
  std::uint32_t idx = 0;
  core::ByteArray<32> chunk_id{};
  std::uint32_t len = 0;
  bool confirmed = false;
  bool operator==(const UploadChunk&) const = default;
};

// (block id, length) pairs in content order.
using BlockList = std::vector<std::pair<core::ByteArray<32>, std::uint32_t>>;

sqlite::Result<void> replace_upload_chunks(sqlite::Connection& db, std::int64_t op_id, const BlockList& blocks);
sqlite::Result<std::vector<UploadChunk>> load_upload_chunks(sqlite::Connection& db, std::int64_t op_id);
// A missing row is no error.
sqlite::Result<void> confirm_chunk(sqlite::Connection& db, std::int64_t op_id, std::uint32_t idx);
// (confirmed, total), each clamped to 2^32 - 1.
sqlite::Result<std::pair<std::uint32_t, std::uint32_t>> chunk_progress(sqlite::Connection& db, std::int64_t op_id);
sqlite::Result<void> delete_upload_chunks(sqlite::Connection& db, std::int64_t op_id);

}  // namespace lockwren::sync
