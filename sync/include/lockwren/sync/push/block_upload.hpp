#pragma once
// Uploading an operation's sealed blocks from its spool copy. Each block is
// read and sealed again from the copy and compared with its row before it is
// put, so bytes that differ from what the row recorded are never sent; each
// accepted block is confirmed in the store at once, so an interrupted upload
// resumes at the first unconfirmed block. A few blocks are put at once, on
// connections of their own, while the next few are being sealed on the
// blocking pool; answers are confirmed in order, so the confirmed rows stay a
// prefix and a resumed upload never skips a block the server did not accept.
// An op without rows yet (sealing mode) has its copy hashed first, and only
// the op's content goes on: its blocks are put while its rows are sealed
// beside them, and none is confirmed before the rows are stored and hold the
// ids put (block ids come from the content, so a put before a crash is the
// same block the restarted upload puts again).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/push/upload_ops.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::sync {

inline constexpr std::string_view kRowsStale = "rows_stale";
// Blocks read and sealed ahead of the one being put (each holds one sealed
// block in memory until it is put).
inline constexpr std::size_t kSealAhead = 4;
// Puts of one op under way at once (each holds its sealed block until the
// server answers). A put waits mostly on the server's synced write of its
// block; more of them at once keep the disk busier.
inline constexpr std::size_t kPutsInFlight = 8;
inline constexpr std::string_view kSpoolNoLongerFitsDetail = "de spoolkopie past niet meer bij de blokken";

struct UploadOutcome {
  struct Uploaded {
    bool operator==(const Uploaded&) const = default;
  };
  struct Wait {
    WaitKind kind = WaitKind::busy;
    bool operator==(const Wait&) const = default;
  };
  struct NotUploading {
    bool operator==(const NotUploading&) const = default;
  };
  struct UnitStatus {
    FolderStatus status;
    bool operator==(const UnitStatus&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Uploaded, Wait, NotUploading, UnitStatus, Failed> value;
  bool operator==(const UploadOutcome&) const = default;
};

// trusted_resume: confirmed rows are skipped unasked. resume: the server is
// asked about confirmed rows, a lost one is put again, and block 0 is sealed
// again as a check. fresh: rows computed in this attempt, nothing recorded.
// sealing: the op has no rows yet; once the copy hashes to content_hash,
// they are sealed and stored beside the upload (as seal_op_blocks does),
// while the blocks, planned from the copy's length, are sealed and put in
// order; none is confirmed before the rows are stored and the ids already put
// are found in them.
enum class UploadMode : std::uint8_t { trusted_resume = 0, resume = 1, fresh = 2, sealing = 3 };

// What the engine lends an upload.
struct UploadSite {
  boost::asio::thread_pool* pool = nullptr;
  std::shared_ptr<Store> store;
  std::shared_ptr<SyncFs> fs;
  client::api::ServerApi* api = nullptr;
  std::string holder;  // the engine's lease holder id
};

struct UploadRequest {
  Uuid folder_id{};
  Uuid node_id{};  // the node the blocks are sealed under
  std::int64_t op_id = 0;
  std::optional<std::string> spool_file;  // a file name inside the spool
  std::vector<UploadChunk> rows;          // contiguous, in idx order
  std::shared_ptr<const core::Key32> node_key;
  std::uint32_t block_size = 4'194'304;
  UploadMode mode = UploadMode::resume;
  // By row, the nonce and tag of the sealing that just wrote the rows (empty
  // when unknown): the blocks are then sealed again without hashing the
  // plaintext for the nonce, and a block that ends in its earlier tag is its
  // row's bytes, not hashed for its id again; any other is checked against its
  // row's id before it is put.
  std::vector<core::ChunkSealing> sealings;
  // In sealing mode, what the op was queued with: a copy that no longer
  // hashes to it is storage kSpoolNotOpContentDetail, nothing put or stored.
  std::optional<core::ByteArray<32>> content_hash;
};

// Continue maps to none; the other verdicts to their outcome.
std::optional<UploadOutcome> upload_outcome_of(const UploadVerdict& verdict);
// A failed request of an upload as the push path sorts it: a wait or the
// op's failure with its text.
UploadOutcome upload_outcome_of_error(const client::ClientError& error);

boost::asio::awaitable<tl::expected<UploadOutcome, SyncError>> upload_blocks(UploadSite site, UploadRequest request);

// The store step an upload checks in with, as an outcome: none to go on.
boost::asio::awaitable<tl::expected<std::optional<UploadOutcome>, SyncError>> upload_store_step(
    UploadSite site, Uuid folder_id, std::int64_t op_id, std::optional<std::uint32_t> confirm_idx);

// Never fails: a copy that cannot be removed is logged and left to the
// clean-up.
boost::asio::awaitable<void> remove_spool_copies(UploadSite site, std::optional<std::string> spool_file);
// The same for many copies: a long list in a few blocking jobs at once.
inline constexpr std::size_t kRemovalJobsAtOnce = 4;
inline constexpr std::size_t kRemovalsPerJob = 32;
boost::asio::awaitable<void> remove_spool_copies(UploadSite site, std::vector<std::string> spool_files);
// The same for large copies (see kSpoolSetAsideBytes): each is renamed aside
// and its unlink left to the pool, not waited for; a copy that cannot be
// renamed is removed as above.
boost::asio::awaitable<void> set_spool_copies_aside(UploadSite site, std::vector<std::string> spool_files);

}  // namespace lockwren::sync
