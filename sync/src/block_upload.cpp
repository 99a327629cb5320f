/*
 * Uploads the blocks of one operation from its spool copy and records progress in the store.
 * upload_blocks opens the copy, checks the lease and the operation, then reads, seals, compares
 * and sends row by row, with a store step after each block it sends. File and store work runs on
 * the pool while the coroutine awaits it. Expected endings such as a lost lease or a server
 * refusal come back as an UploadOutcome; local failures come back as a SyncError.
 */
#include <lockwren/sync/block_upload.hpp>

#include <algorithm>

#include <boost/asio/thread_pool.hpp>

#include <lockwren/client/blocking.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/sync/content_chunks.hpp>
#include <lockwren/sync/push_failures.hpp>
#include <lockwren/sync/run_on_store.hpp>
#include <lockwren/sync/session_errors.hpp>
#include <lockwren/sync/spool.hpp>
#include <lockwren/sync/storage_error.hpp>

namespace lockwren::sync {

namespace {

constexpr std::string_view kPushTarget = "lockwren_sync::push";

// Anything other than a PushWait is taken to be a PushFailed, as std::get throws on another
// alternative.
UploadOutcome outcome_of_server_failure(client::api::ApiError error) {
  auto sorted = push_error_outcome(client::client_error_from_api(std::move(error)));
  if (auto* wait = std::get_if<PushWait>(&sorted)) return UploadOutcome{UploadOutcome::Wait{wait->kind}};
  return UploadOutcome{UploadOutcome::Failed{std::get<PushFailed>(sorted).text}};
}

// The reader and buffer travel into each blocking task and back, so only one
// task touches them at a time.
struct CopyCursor {
  std::unique_ptr<FsReader> reader;
  core::SecretBytes buffer;
};

struct ReadBlock {
  std::size_t read = 0;
  std::optional<core::SealedChunk> sealed;  // when asked to seal
};

// Stands for a blocking task that gave no result at all, as opposed to one that ran and returned
// an error.
SyncError aborted() { return storage_error("taak afgebroken"); }

}  // namespace

// nullopt means the upload may go on; a value ends it and is handed to the caller as it is.
std::optional<UploadOutcome> upload_outcome_of(const UploadVerdict& verdict) {
  return std::visit(
      [](const auto& v) -> std::optional<UploadOutcome> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, UploadVerdict::Continue>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<V, UploadVerdict::LeaseLost>) {
          return UploadOutcome{UploadOutcome::Wait{WaitKind::busy}};
        } else if constexpr (std::is_same_v<V, UploadVerdict::OpMovedOn>) {
          return UploadOutcome{UploadOutcome::NotUploading{}};
        } else {
          // Takes each remaining alternative and needs a status member, so a new one without it
          // does not compile.
          return UploadOutcome{UploadOutcome::UnitStatus{v.status}};
        }
      },
      verdict.value);
}

// Checks that the upload may continue and, when confirm_idx is set, passes that row on to be
// confirmed in the same store step.
boost::asio::awaitable<tl::expected<std::optional<UploadOutcome>, SyncError>> upload_store_step(
    UploadSite site, Uuid folder_id, std::int64_t op_id, std::optional<std::uint32_t> confirm_idx) {
  auto step = [folder_id, op_id, confirm_idx, holder = site.holder](Store& store) {
    return check_upload_progress(store, folder_id, holder, confirm_idx, op_id);
  };
  auto verdict = co_await run_on_store(*site.pool, site.store, step);
  if (!verdict) co_return tl::unexpected(verdict.error());
  co_return upload_outcome_of(*verdict);
}

boost::asio::awaitable<tl::expected<UploadOutcome, SyncError>> upload_blocks(UploadSite site, UploadRequest request) {
  using Result = tl::expected<UploadOutcome, SyncError>;
  const bool all_confirmed =
      std::all_of(request.rows.begin(), request.rows.end(), [](const UploadChunk& row) { return row.confirmed; });
  // In resume mode confirmed rows are still checked with the server, so the shortcut is skipped.
  // An empty row list counts as all confirmed.
  if (request.mode != UploadMode::resume && all_confirmed) co_return UploadOutcome{UploadOutcome::Uploaded{}};
  if (!request.spool_file) co_return Result(tl::unexpect, error_no_spool_copy());

  std::uint32_t largest = 0;
  for (const auto& row : request.rows) largest = std::max(largest, row.len);
  // No larger than the longest row, and at least one byte so that an empty row still has a buffer.
  // With a block size of 1000, rows of 1000 and 300 give 1000, a single row of 300 gives 300 and a
  // row of 0 gives 1.
  const std::size_t buffer_size = std::max<std::size_t>(1, std::min(request.block_size, largest));
  auto open = [fs = site.fs, path = site.store->spool_dir() / *request.spool_file,
               buffer_size]() -> tl::expected<CopyCursor, SyncError> {
    auto reader = fs->open_read(path);
    if (!reader) return tl::unexpected(reader.error());
    return CopyCursor{std::move(*reader), core::SecretBytes(buffer_size)};
  };
  auto opened = co_await client::run_blocking(*site.pool, open);
  // Two layers are checked: the outer one says whether the task ran, the inner one whether opening
  // worked.
  if (!opened) co_return Result(tl::unexpect, aborted());
  if (!*opened) co_return Result(tl::unexpect, opened->error());
  auto cursor = std::make_shared<CopyCursor>(std::move(**opened));

  // Checked before the first request, so an upload that lost its lease or its operation sends
  // nothing. No row is confirmed yet.
  auto first = co_await upload_store_step(site, request.folder_id, request.op_id, std::nullopt);
  if (!first) co_return Result(tl::unexpect, first.error());
  if (*first) co_return std::move(**first);

  const bool fresh = request.mode == UploadMode::fresh;
  // The rows must be in the order of the copy, because the reader only moves forward.
  for (const auto& row : request.rows) {
    bool seal = !row.confirmed;
    bool put = !row.confirmed;
    if (row.confirmed && request.mode == UploadMode::resume) {
      auto has = co_await site.api->has_block(request.folder_id, row.chunk_id);
      if (!has) {
        client::log::debug(kPushTarget, "blok niet na te vragen");
        co_return outcome_of_server_failure(std::move(has.error()));
      }
      if (!*has) {
        client::log::debug(kPushTarget, "de server is een bevestigd blok kwijt", {{"idx", row.idx}});
        // The row says confirmed but the server lacks the block, so it is sealed and sent again
        // like a new one.
        seal = put = true;
      } else if (row.idx == 0) {
        seal = true;  // a check of the rows against the copy, not put
      }
    }
    // Runs for skipped rows too: reading their bytes is what brings the reader to the start of the
    // next row.
    auto read = [cursor, len = row.len, seal, key = request.node_key,
                 node = request.node_id]() -> tl::expected<ReadBlock, SyncError> {
      const std::size_t want = std::min<std::size_t>(cursor->buffer.size(), len);
      auto n = read_full(*cursor->reader, std::span<std::uint8_t>(cursor->buffer.data(), want));
      if (!n) return tl::unexpected(n.error());
      ReadBlock out{*n, std::nullopt};
      if (!seal) return out;
      auto sealed = core::seal_chunk(*key, node, core::ByteView(cursor->buffer.data(), *n));
      if (!sealed) return tl::unexpected(sync_crypto_error(sealed.error()));
      out.sealed = std::move(*sealed);
      return out;
    };
    auto block = co_await client::run_blocking(*site.pool, read);
    if (!block) co_return Result(tl::unexpect, aborted());
    if (!*block) co_return Result(tl::unexpect, block->error());
    if (!seal) continue;
    // A short read means the copy holds less than the row promises. A row longer than the buffer
    // ends here as well, since want is capped at the buffer size.
    if ((*block)->read != row.len) co_return Result(tl::unexpect, storage_error(kSpoolNoLongerFitsDetail));
    core::SealedChunk sealed = std::move(*(*block)->sealed);
    // Sealing the same bytes with the same key and node has to give the recorded id again. This
    // comparison comes before the put, so a block that differs from its row is never sent.
    if (sealed.id != row.chunk_id) {
      if (fresh) {
        client::log::warn(kPushTarget, "tijdelijke kopie past niet meer bij haar blokken", {{"idx", row.idx}});
        co_return UploadOutcome{UploadOutcome::Failed{std::string(kSpoolCopyChangedText)}};
      }
      client::log::warn(kPushTarget, "de blokrijen horen niet bij deze sleutel en knoop; opnieuw uit de spool",
                        {{"idx", row.idx}});
      co_return UploadOutcome{UploadOutcome::Failed{std::string(kRowsStale)}};
    }
    if (!put) continue;
    auto stored = co_await site.api->put_block(request.folder_id, sealed.id, std::move(sealed.bytes));
    if (!stored) {
      client::log::debug(kPushTarget, "blok niet geüpload");
      co_return outcome_of_server_failure(std::move(stored.error()));
    }
    // Comes after the server took the block, so a stop in between leaves the row unconfirmed and
    // the block is sent again later. A fresh upload confirms no row here and only checks that it
    // may go on.
    auto step = co_await upload_store_step(site, request.folder_id, request.op_id,
                                           fresh ? std::nullopt : std::optional<std::uint32_t>(row.idx));
    if (!step) co_return Result(tl::unexpect, step.error());
    if (*step) co_return std::move(**step);
  }
  co_return UploadOutcome{UploadOutcome::Uploaded{}};
}

// A failure is only logged, so the caller's result does not depend on this cleanup.
boost::asio::awaitable<void> remove_spool_copies(UploadSite site, std::optional<std::string> spool_file) {
  if (!spool_file) co_return;
  auto remove = [store = site.store, fs = site.fs, name = *spool_file] {
    return remove_spool_file(*store, *fs, name);
  };
  auto removed = co_await client::run_blocking(*site.pool, remove);
  if (!removed || !*removed) client::log::warn(kPushTarget, "spoolkopie niet te wissen");
}

}  // namespace lockwren::sync
