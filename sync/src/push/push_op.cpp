/*
 * Gets the blocks of prepared ops onto the server and writes the resulting keys and block ids into
 * their entries. push_op walks one op's entries in order, picks a path by where the content comes
 * from, and stops at the first that does not end uploaded. push_one_block_ops is the batch path
 * for small files: it seals all copies, stores their rows in one transaction, puts the blocks side
 * by side, confirms them in a second transaction, and hands what remains to push_op. Both paths
 * share rows_node and the round report, which later steps read.
 */
#include <lockwren/sync/push/push_op.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/push/placement.hpp>
#include <lockwren/sync/push/upload_ops.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include "push/content_chunks.hpp"
#include "push/landing.hpp"
#include "push/op_blocks.hpp"
#include "push/reencrypt.hpp"

namespace lockwren::sync {

namespace {

using Result = tl::expected<UploadOutcome, SyncError>;
using Key = std::shared_ptr<const core::Key32>;

// The key is shared and const, so jobs on the pool and the entry can hold the same one.
Key fresh_node_key() { return std::make_shared<const core::Key32>(core::system_random().array<32>()); }

UploadOutcome failed(std::string_view text) { return UploadOutcome{UploadOutcome::Failed{std::string(text)}}; }

bool is_uploaded(const UploadOutcome& outcome) {
  return std::holds_alternative<UploadOutcome::Uploaded>(outcome.value);
}

// The errors a read of the op's spool copy gives when the copy vanished or
// no longer holds the op's content: those fail the op, not the batch.
enum class CopyTrouble { none, gone, changed };
// Matches whole error values and not just kinds, so another storage error stays an error of the
// batch and is not blamed on the op.
CopyTrouble copy_trouble(const SyncError& error) {
  if (error == io_error_from_kind(IoErrorKind::NotFound)) return CopyTrouble::gone;
  if (error == storage_error(kSpoolNoLongerFitsDetail) || error == storage_error(kSpoolNotOpContentDetail)) {
    return CopyTrouble::changed;
  }
  return CopyTrouble::none;
}

// The block ids (and a file's chunk list) of an entry whose blocks are up.
void take_rows(NodeEntry& entry, const std::vector<UploadChunk>& rows, std::uint32_t block_size) {
  // Rows must be in block order, since ids and chunk list copy it. With block size 100, rows (a,
  // 100) and (b, 40) give the ids a, b, the chunks a of 100 and b of 40, and chunk_size 100. The
  // generation and appended mark are cleared because they described the blocks the entry had
  // before.
  entry.chunk_ids.clear();
  for (const auto& row : rows) entry.chunk_ids.push_back(row.chunk_id);
  if (entry.meta.kind == core::NodeKind::File) {
    entry.meta.chunks.clear();
    for (const auto& row : rows) entry.meta.chunks.push_back(core::ChunkRef{row.chunk_id, row.len});
    entry.meta.chunk_size = block_size;
  }
  entry.key_generation.reset();
  entry.appended = false;
}

// One call of push_op: what its steps share.
class OpPush {
 public:
  // Keeps references to view, prepared and report, so the caller must hold all three until run has
  // finished.
  OpPush(std::shared_ptr<Engine> engine, const client::tree::UnitView& view, PreparedOp& prepared, RoundReport& report)
      : engine_(std::move(engine)),
        site_(upload_site(*engine_)),
        view_(view),
        prepared_(prepared),
        report_(report),
        unit_(prepared.op.folder_id),
        current_generation_(core::current_folder_key(view.key_ring).generation),
        new_generation_(prepared.op.wrap_generation && *prepared.op.wrap_generation < current_generation_) {}

  boost::asio::awaitable<Result> run() {
    // Looks at the copy before any entry is worked on, so an op whose copy has vanished fails
    // without uploading part of its entries. The outer value is an error or not, the inner one an
    // answer or nothing; both of the first kinds end the run.
    if (auto gone = co_await check_copy_present(); !gone || *gone) {
      if (!gone) co_return tl::unexpected(gone.error());
      co_return std::move(**gone);
    }
    for (auto& entry : prepared_.entries) {
      // Stays empty while the entry is done and the next one may start; a value is the answer for
      // the whole op, error or outcome.
      std::optional<Result> ended;
      switch (entry.source) {
        case EntrySource::existing_node: ended = co_await existing_node(entry); break;
        case EntrySource::no_content: ended = co_await no_content(entry); break;
        case EntrySource::spool_content: ended = co_await spool_content(entry, false); break;
      }
      if (ended) co_return std::move(*ended);
    }
    co_return UploadOutcome{UploadOutcome::Uploaded{}};
  }

 private:
  using Step = tl::expected<std::optional<UploadOutcome>, SyncError>;

  std::string spool_file() const { return prepared_.op.spool_name.value_or(std::string()); }

  // Checks in with the store before work goes on. An empty step means the op may continue; a value
  // is the answer push_op has to give.
  boost::asio::awaitable<Step> store_step() {
    co_return co_await upload_store_step(site_, unit_, prepared_.op.op_id, std::nullopt);
  }

  // The store step first: a lease taken elsewhere or an op that moved on
  // answers for itself.
  boost::asio::awaitable<Result> copy_failure(CopyTrouble trouble) {
    auto step = co_await store_step();
    if (!step) co_return tl::unexpected(step.error());
    if (*step) co_return std::move(**step);
    if (trouble == CopyTrouble::gone) {
      client::log::warn(kPushTarget, "spoolkopie van een opdracht verdwenen; de opdracht mislukt");
      co_return failed(kSpoolCopyGoneText);
    }
    client::log::warn(kPushTarget, "spoolkopie is niet meer de inhoud van de opdracht");
    co_return failed(kSpoolCopyChangedText);
  }

  // An error of a step that read the op's copy: a per-op failure when the
  // copy is gone or changed, else the error.
  boost::asio::awaitable<Result> copy_error(SyncError error) {
    const CopyTrouble trouble = copy_trouble(error);
    if (trouble == CopyTrouble::none) co_return tl::unexpected(std::move(error));
    co_return co_await copy_failure(trouble);
  }

  // None to go on; else what push_op answers.
  boost::asio::awaitable<tl::expected<std::optional<UploadOutcome>, SyncError>> check_copy_present() {
    using Answer = tl::expected<std::optional<UploadOutcome>, SyncError>;
    // An op whose entries use no spool content, or that has no spool name, has no copy to look
    // for.
    const bool uses_copy = std::any_of(prepared_.entries.begin(), prepared_.entries.end(),
                                       [](const NodeEntry& e) { return e.source == EntrySource::spool_content; });
    if (!uses_copy || !prepared_.op.spool_name) co_return std::nullopt;
    // The job runs on the blocking pool and takes the file system and path by value, so it does
    // not reach back into this object.
    auto look = [fs = site_.fs, path = site_.store->spool_dir() / spool_file()] { return fs->stat(path); };
    auto stat = co_await run_sync_job(*site_.pool, look);
    if (!stat) co_return Answer(tl::unexpect, stat.error());
    // Something other than a plain file under the spool name counts as gone, just like nothing at
    // all.
    if (*stat && (*stat)->kind == FsKind::file) co_return std::nullopt;
    auto gone = co_await copy_failure(CopyTrouble::gone);
    if (!gone) co_return Answer(tl::unexpect, gone.error());
    co_return std::move(*gone);
  }

  boost::asio::awaitable<tl::expected<std::vector<UploadChunk>, SyncError>> load_rows() {
    auto read = [op_id = prepared_.op.op_id](Store& store) { return read_upload_chunks(store, op_id); };
    co_return co_await run_on_store(*site_.pool, site_.store, read);
  }

  // Seals the op's blocks anew under a fresh key for node and makes the
  // op's new key the entry's key.
  boost::asio::awaitable<tl::expected<void, SyncError>> renew(NodeEntry& entry, bool record_rekeyed) {
    auto renewed = co_await reencrypt_from_spool(site_, fresh_node_key(), entry.node_id, prepared_.op, view_.key_ring,
                                                 engine_->size_limit);
    if (!renewed) co_return tl::unexpected(renewed.error());
    if (record_rekeyed) report_.rekeyed.insert(*renewed);
    // Opened again after the reseal, because the op then carries the new wrapped key. Reading it
    // earlier would give the entry a key its new blocks are not sealed under.
    auto opened = open_op_key(prepared_.op, view_.key_ring);
    if (!opened) co_return tl::unexpected(opened.error());
    entry.node_key = std::make_shared<const core::Key32>(std::move(opened->node_key));
    co_return tl::expected<void, SyncError>{};
  }

  // The entry is changed after the put has succeeded, so a refused or failed put leaves it with
  // its former key and ids.
  boost::asio::awaitable<std::optional<Result>> put_empty(NodeEntry& entry, Key key) {
    auto step = co_await store_step();
    if (!step) co_return Result(tl::unexpect, step.error());
    if (*step) co_return std::move(**step);
    auto block = co_await client::tree::put_empty_block(*engine_->api, *key, entry.node_id, unit_);
    if (!block) co_return upload_outcome_of_error(block.error());
    entry.node_key = std::move(key);
    entry.chunk_ids = {*block};
    entry.key_generation.reset();
    co_return std::nullopt;
  }

  boost::asio::awaitable<std::optional<Result>> no_content(NodeEntry& entry) {
    // The op's key is wrapped under an older folder key here, so it is replaced first and the
    // empty block is then sealed under the new one.
    if (new_generation_) {
      if (auto renewed = co_await renew(entry, false); !renewed) co_return Result(tl::unexpect, renewed.error());
    }
    co_return co_await put_empty(entry, entry.node_key);
  }

  // An entry that only carries an existing node along, as for a move or rename, normally needs no
  // upload. New blocks are made when the node was appended to or its key is from an older
  // generation.
  boost::asio::awaitable<std::optional<Result>> existing_node(NodeEntry& entry) {
    auto found = find_node_record(view_, entry.node_id);
    // A node the view does not hold leaves the entry exactly as it was planned.
    if (!found) co_return std::nullopt;
    const client::tree::NodeRecord& node = *found->record;
    // With current generation 4, a record of generation 4 without appends is left alone; one of
    // generation 3, or one with appends, goes on to a new key.
    if (!node.appended && node.key_generation >= current_generation_) co_return std::nullopt;
    // A folder has no content to carry over, so one empty block under a fresh key is enough. A
    // file has to be fetched and sealed again.
    if (node.meta.kind == core::NodeKind::Folder) {
      auto ended = co_await put_empty(entry, fresh_node_key());
      if (ended) co_return ended;
      entry.appended = false;
      report_.rekeyed.insert(rekeyed_node(unit_, entry.node_id));
      co_return std::nullopt;
    }
    auto fetched = co_await fetch_current(entry.node_id);
    if (!fetched) co_return Result(tl::unexpect, fetched.error());
    if (auto* ended = std::get_if<UploadOutcome>(&*fetched)) co_return std::move(*ended);
    const std::string name = std::get<std::string>(*fetched);
    report_.rekeyed.insert(rekeyed_node(unit_, entry.node_id));
    // For the op's own node the fetched content is tied to the op, so its rows are stored and a
    // later attempt can resume them. For another node the copy serves this round alone.
    if (entry.node_id == prepared_.effective_node) co_return co_await adopt_fetched_copy(entry, name);
    // fetch_current returns the bare name but writes to the prefixed one, so the prefix has to be
    // added here to reach the file.
    co_return co_await upload_temporary_copy(entry, "prep-" + name);
  }

  // The fetched current content becomes the op's own spool copy.
  boost::asio::awaitable<std::optional<Result>> adopt_fetched_copy(NodeEntry& entry, const std::string& name) {
    auto adopt = [op_id = prepared_.op.op_id, fs = site_.fs, name](Store& store) {
      return set_op_spool_copy(store, *fs, op_id, name);
    };
    auto adopted = co_await run_on_store(*site_.pool, site_.store, adopt);
    if (!adopted) co_return Result(tl::unexpect, adopted.error());
    prepared_.op.spool_name = *adopted;
    // Rows known from before belong to earlier content or another key; the renewal below writes
    // new ones.
    prepared_.rows_node.reset();
    if (auto renewed = co_await renew(entry, false); !renewed) co_return Result(tl::unexpect, renewed.error());
    entry.source = EntrySource::spool_content;
    // The flag says the rows were just sealed for this entry. new_generation_ is not reset after a
    // renewal, so without the flag spool_content would seal everything a second time.
    co_return co_await spool_content(entry, true);
  }

  // Another node's current content, uploaded under a fresh key from a copy
  // the round removes when it ends; nothing is stored for it.
  boost::asio::awaitable<std::optional<Result>> upload_temporary_copy(NodeEntry& entry, std::string file) {
    // Registered before sealing starts, so the file is also cleaned up when sealing or the upload
    // fails.
    report_.temporary_spool_files.push_back(file);
    Key key = fresh_node_key();
    auto chunk = [fs = site_.fs, path = site_.store->spool_dir() / file, key, node = entry.node_id,
                  size = engine_->size_limit,
                  pool = site_.pool] { return chunk_list_of_file(*fs, path, *key, node, size, nullptr, pool); };
    auto chunks = co_await run_sync_job(*site_.pool, chunk);
    if (!chunks) {
      // Content over the limit is this op's problem and fails it alone; other errors go to the
      // caller.
      if (chunks.error().kind() == SyncErrorKind::too_large) co_return failed(sync_error_text(chunks.error()));
      co_return Result(tl::unexpect, chunks.error());
    }
    std::vector<UploadChunk> rows = upload_rows_from_chunks(chunks->blocks);
    // The rows are copied into the request because take_rows needs them afterwards. Fresh mode
    // fits, as no stored rows exist to resume from.
    UploadRequest request{unit_,
                          entry.node_id,
                          prepared_.op.op_id,
                          file,
                          rows,
                          key,
                          engine_->size_limit,
                          UploadMode::fresh,
                          std::move(chunks->sealings),
                          std::nullopt};
    auto uploaded = co_await upload_blocks(site_, std::move(request));
    if (!uploaded) co_return Result(tl::unexpect, uploaded.error());
    if (!is_uploaded(*uploaded)) co_return std::move(*uploaded);
    // Key and ids change together once the blocks are up, so the entry does not pair a new key
    // with old blocks.
    entry.node_key = std::move(key);
    take_rows(entry, rows, engine_->size_limit);
    co_return std::nullopt;
  }

  // The node's current content into "prep-" + a fresh spool name: the name,
  // or what push_op answers.
  boost::asio::awaitable<tl::expected<std::variant<std::string, UploadOutcome>, SyncError>> fetch_current(Uuid node) {
    using Answer = tl::expected<std::variant<std::string, UploadOutcome>, SyncError>;
    // The spool directory may not exist yet, since this path can run for an op that has had no
    // copy so far.
    auto make_dir = [fs = site_.fs, dir = site_.store->spool_dir()] { return fs->create_dir_all(dir); };
    if (auto made = co_await run_sync_job(*site_.pool, make_dir); !made) co_return Answer(tl::unexpect, made.error());
    const std::string name = new_spool_name();
    client::log::debug(kPushTarget, "huidige versie naar de spool voor een nieuwe sleutel");
    CancelToken never;
    auto fetched = co_await fetch_content(engine_, unit_, node, std::nullopt,
                                          site_.store->spool_dir() / ("prep-" + name), never);
    if (fetched) co_return name;
    const SyncError& error = fetched.error();
    // Sorts the fetch error by who it concerns. Offline makes the unit wait, integrity and blocked
    // answer with the unit's stored status, corrupt and not_found fail this op, and the rest is an
    // error for the caller.
    switch (error.kind()) {
      case SyncErrorKind::offline: co_return UploadOutcome{UploadOutcome::Wait{WaitKind::offline}};
      case SyncErrorKind::integrity:
      case SyncErrorKind::blocked: {
        auto read = [unit = unit_](Store& store) { return read_unit_status(store, unit); };
        auto status = co_await run_on_store(*site_.pool, site_.store, read);
        if (!status) co_return Answer(tl::unexpect, status.error());
        co_return UploadOutcome{UploadOutcome::UnitStatus{*status}};
      }
      case SyncErrorKind::corrupt:
        client::log::warn(kPushTarget, "versie beschadigd; de opdracht mislukt");
        co_return failed(sync_error_text(error));
      case SyncErrorKind::not_found: co_return failed(sync_error_text(error));
      default: co_return Answer(tl::unexpect, error);
    }
  }

  // The op's stored block rows for the entry, renewed or computed where they
  // do not fit it, then uploaded; a copy of more than one block without rows
  // has them sealed and stored beside its upload. Stale rows and purged
  // blocks are sealed again, at most kMaxBlockRenewals times per call.
  boost::asio::awaitable<std::optional<Result>> spool_content(NodeEntry& entry, bool rows_just_written) {
    // The flow is: decide whether the stored rows fit, renew or compute them if not, then upload
    // until it succeeds, ends otherwise, or runs out of renewals.
    auto rows = co_await load_rows();
    if (!rows) co_return Result(tl::unexpect, rows.error());
    const Uuid& node = entry.node_id;
    const std::optional<Uuid>& rows_node = prepared_.rows_node;
    bool renew_now = false;
    bool rekeyed = false;
    if (!rows_just_written) {
      // Rows sealed for another node, or under an outdated folder key, are renewed and reported as
      // rekeyed. The second case renews without a report. For op node A and entry node B:
      // rows_node A renews and reports, rows_node unset renews without reporting, and rows_node B
      // with an up-to-date generation keeps the rows.
      if ((rows_node && *rows_node != node) || new_generation_) {
        renew_now = rekeyed = true;
      } else if (node != prepared_.op.node_id && (!rows_node || rows->empty())) {
        renew_now = true;
      }
    }
    // A copy of one block is sealed once, before its put; a longer one has
    // its first blocks put while its rows are sealed beside the upload.
    bool sealing = false;
    if (renew_now) {
      if (auto renewed = co_await renew_rows(entry, rekeyed, *rows); renewed) co_return std::move(*renewed);
    } else if (rows->empty()) {
      const auto size = prepared_.op.size;
      // With a limit of 100, a copy of 100 bytes is sealed now; one of 101 bytes, or of unknown
      // size, is sealed beside its upload.
      if (size && *size <= engine_->size_limit) {
        if (auto computed = co_await compute_rows(entry, *rows); computed) co_return std::move(*computed);
      } else {
        sealing = true;
      }
    }
    // A pass either returns or falls through to one renewal, and renewals_ bounds how often that
    // can happen.
    for (;;) {
      // An op this round has already uploaded gets the trusted mode. Sealing overrides both,
      // because there are no rows yet to resume.
      UploadMode mode = report_.uploaded_ops.contains(prepared_.op.op_id) ? UploadMode::trusted_resume
                                                                          : UploadMode::resume;
      if (sealing) mode = UploadMode::sealing;
      // The sealings are taken out of the member, so they serve one request. A pass after a
      // renewal would otherwise carry sealings made under the previous key.
      UploadRequest request{unit_,
                            node,
                            prepared_.op.op_id,
                            prepared_.op.spool_name,
                            *rows,
                            entry.node_key,
                            engine_->size_limit,
                            mode,
                            std::exchange(fresh_sealings_, {}),
                            prepared_.op.content_hash};
      auto uploaded = co_await upload_blocks(site_, std::move(request));
      if (!uploaded) {
        // Too large fails the op. Other errors may come from a copy that vanished or changed
        // during the read, which copy_error sorts out.
        if (uploaded.error().kind() == SyncErrorKind::too_large) co_return failed(sync_error_text(uploaded.error()));
        co_return co_await copy_error(uploaded.error());
      }
      if (sealing) {
        // The rows the upload stored, whatever became of it.
        sealing = false;
        // Loaded before the outcome is looked at: success needs the rows for take_rows, and
        // another outcome still has to leave rows_node right for rows already stored.
        auto stored = co_await load_rows();
        if (!stored) co_return Result(tl::unexpect, stored.error());
        *rows = std::move(*stored);
        if (!rows->empty()) prepared_.rows_node = entry.node_id;
      }
      if (is_uploaded(*uploaded)) {
        // Recorded so that another pass over the same op in this round takes the trusted mode.
        report_.uploaded_ops.insert(prepared_.op.op_id);
        take_rows(entry, *rows, engine_->size_limit);
        co_return std::nullopt;
      }
      // Two refusals can be repaired here and are recognised by their exact text. The rest goes
      // back to the caller unchanged.
      const auto* refusal = std::get_if<UploadOutcome::Failed>(&uploaded->value);
      const bool stale = refusal && refusal->text == kRowsStale;
      const bool purging = refusal && refusal->text == kBlockPurgingReason;
      if (!stale && !purging) co_return std::move(*uploaded);
      // The count rises before the test, so exactly kMaxBlockRenewals renewals go through and the
      // next refusal fails the op. The counter belongs to the whole call, so several entries share
      // one allowance.
      if (++renewals_ > kMaxBlockRenewals) co_return failed(stale ? kRowsKeepStaleText : kBlocksKeepPurgingText);
      if (stale) {
        // Sealing a changed copy again would send content the op was not queued with, so its hash
        // is checked before new rows are made.
        auto matches = co_await copy_matches();
        if (!matches) co_return Result(tl::unexpect, matches.error());
        if (!*matches) {
          client::log::warn(kPushTarget, "spoolkopie is niet meer de inhoud van de opdracht");
          co_return failed(kSpoolCopyChangedText);
        }
        client::log::warn(kPushTarget, "blokrijen opnieuw uit de spool");
      } else {
        client::log::warn(kPushTarget, "block_purging: nieuwe sleutel uit de spool");
      }
      if (auto renewed = co_await renew_rows(entry, true, *rows); renewed) co_return std::move(*renewed);
    }
  }

  // Renews the op's blocks for the entry and reloads its rows: none to go on.
  boost::asio::awaitable<std::optional<Result>> renew_rows(NodeEntry& entry, bool record_rekeyed,
                                                           std::vector<UploadChunk>& rows) {
    if (auto renewed = co_await renew(entry, record_rekeyed); !renewed) co_return co_await copy_error(renewed.error());
    // The renewal wrote its rows to the store, so the local list is stale until it is read again.
    // Without this the next request would name blocks sealed under the old key.
    auto reloaded = co_await load_rows();
    if (!reloaded) co_return Result(tl::unexpect, reloaded.error());
    rows = std::move(*reloaded);
    prepared_.rows_node = entry.node_id;
    co_return std::nullopt;
  }

  // Seals the copy under the entry's key and stores its rows: none to go on.
  boost::asio::awaitable<std::optional<Result>> compute_rows(NodeEntry& entry, std::vector<UploadChunk>& rows) {
    // Shared with the job, which fills it on the pool while this coroutine is suspended.
    auto sealings = std::make_shared<std::vector<core::ChunkSealing>>();
    auto seal = [op_id = prepared_.op.op_id, spool = prepared_.op.spool_name, hash = prepared_.op.content_hash,
                 fs = site_.fs, key = entry.node_key, node = entry.node_id, size = engine_->size_limit,
                 pool = site_.pool, sealings](Store& store) {
      return seal_op_blocks(store, op_id, spool, *fs, *key, node, size, hash, pool, sealings.get());
    };
    auto sealed = co_await run_on_store(*site_.pool, site_.store, seal);
    if (!sealed) {
      if (sealed.error().kind() == SyncErrorKind::too_large) co_return failed(sync_error_text(sealed.error()));
      co_return co_await copy_error(sealed.error());
    }
    // Built from the result instead of read back, so they match the sealings kept beside them.
    // rows_node is set once both are in place.
    rows = upload_rows_from_chunks(*sealed);
    fresh_sealings_ = std::move(*sealings);
    prepared_.rows_node = entry.node_id;
    co_return std::nullopt;
  }

  // Without a spool name or a content hash the copy counts as not matching.
  boost::asio::awaitable<tl::expected<bool, SyncError>> copy_matches() {
    if (!prepared_.op.spool_name || !prepared_.op.content_hash) co_return false;
    auto check = [fs = site_.fs, path = site_.store->spool_dir() / spool_file(), hash = *prepared_.op.content_hash] {
      return spool_copy_matches(*fs, path, hash);
    };
    co_return co_await run_sync_job(*site_.pool, check);
  }

  // The fields are initialised in this order, and it matters: site_ is built from engine_, and
  // new_generation_ reads current_generation_.
  std::shared_ptr<Engine> engine_;
  UploadSite site_;
  const client::tree::UnitView& view_;
  PreparedOp& prepared_;
  RoundReport& report_;
  Uuid unit_;
  std::uint32_t current_generation_ = 0;
  // True when the op's key was wrapped under an older folder key: wrap generation 3 with current 4
  // is true, while 4 with 4, or none recorded, is false.
  bool new_generation_ = false;
  std::uint32_t renewals_ = 0;                      // for stale rows or purged blocks, over all entries
  std::vector<core::ChunkSealing> fresh_sealings_;  // of the rows compute_rows just wrote
};

}  // namespace

// The pool and the api are plain pointers into the engine, so the site must not outlive it. OpPush
// therefore holds the engine next to its site.
UploadSite upload_site(const Engine& engine) {
  return UploadSite{&engine.runtime.blocking_pool(), engine.store, engine.fs, engine.api.get(), engine.config.holder};
}

// Changes prepared and report in place, also when the answer is not Uploaded: entries finished
// before the stop keep their new keys and ids. One call per op at a time, since both are used
// across suspensions.
boost::asio::awaitable<tl::expected<UploadOutcome, SyncError>> push_op(std::shared_ptr<Engine> engine,
                                                                       const client::tree::UnitView& view,
                                                                       PreparedOp& prepared, RoundReport& report) {
  OpPush push(std::move(engine), view, prepared, report);
  co_return co_await push.run();
}

namespace {

// A one-block op on its way: its sealed block until it is put, and its
// answer once it has one. Without an answer after the puts, push_op takes it.
struct OneBlock {
  // Borrowed from the caller of push_one_block_ops, which keeps op and report alive until the
  // answers are in.
  PreparedOp* prepared = nullptr;
  RoundReport* report = nullptr;
  std::optional<core::SealedChunk> sealed;
  core::ByteArray<32> id{};  // kept once the sealed bytes are gone
  std::uint32_t len = 0;
  std::optional<Result> answer;
  // Set when the server took the block. The op still has to be confirmed in the store before it
  // counts as uploaded.
  bool put = false;
};

struct SealInput {
  std::int64_t op_id = 0;
  std::filesystem::path copy;
  std::uint64_t size = 0;  // as queued
  std::shared_ptr<const core::Key32> key;
  Uuid node{};
  Hash32 content_hash{};
};

// What the job before the puts found: the sealed block, or none for push_op,
// and the check-in of each op whose rows it stored.
struct SealedOne {
  std::optional<core::SealedChunk> sealed;
  std::uint32_t len = 0;
  std::optional<UploadVerdict> verdict;
};

// Seals each copy as one block (a copy that is gone, changed or larger is
// left to push_op), then stores the rows of the ops that have none and
// checks each of them in, all in one write transaction.
tl::expected<std::vector<SealedOne>, SyncError> seal_and_check_in(Store& store, SyncFs& fs,
                                                                  const std::vector<SealInput>& inputs, Uuid unit,
                                                                  const std::string& holder, std::uint32_t block_size) {
  // Stays aligned with inputs by index. An element left empty sends its op to push_op.
  std::vector<SealedOne> out(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::vector<core::SealedChunk> kept;
    // Sized from the op: a copy of another size has another content hash.
    auto chunks = chunk_list_of_sized_file(fs, inputs[i].copy, inputs[i].size, *inputs[i].key, inputs[i].node,
                                           block_size, &kept);
    // Requires the queued hash and exactly one block. Nothing is reported on a mismatch, because
    // push_op looks at the copy again and gives the proper failure.
    if (!chunks || chunks->content_hash != inputs[i].content_hash || kept.size() != 1) continue;
    out[i].len = chunks->blocks.front().second;
    out[i].sealed = std::move(kept.front());
  }
  // Reading and sealing are finished by now, so the write transaction covers database work alone
  // and holds the lock briefly.
  auto stored = with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    std::vector<std::size_t> written;
    std::vector<std::int64_t> checking;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (!out[i].sealed) continue;
      auto rows = load_upload_chunks(tx.db(), inputs[i].op_id);
      if (!rows) return tl::unexpected(rows.error());
      if (!rows->empty()) {  // an earlier attempt's rows: push_op resumes them
        // Dropping the new block matters, as it is not the block the stored rows name. Without a
        // verdict the op falls to push_op.
        out[i].sealed.reset();
        continue;
      }
      const BlockList blocks{{out[i].sealed->id, out[i].len}};
      if (auto replaced = replace_upload_chunks(tx.db(), inputs[i].op_id, blocks); !replaced) {
        return tl::unexpected(replaced.error());
      }
      // Links a verdict to its input, because skipped inputs have none. If input 1 of 0, 1, 2
      // already has rows, written is 0, 2 and the second verdict belongs to input 2.
      written.push_back(i);
      checking.push_back(inputs[i].op_id);
    }
    if (checking.empty()) return {};
    auto verdicts = upload_progress_of_ops(tx, unit, holder, std::nullopt, checking);
    if (!verdicts) return tl::unexpected(verdicts.error());
    for (std::size_t k = 0; k < written.size(); ++k) out[written[k]].verdict = std::move((*verdicts)[k]);
    return {};
  });
  // The rows are rolled back as one, so the sealed blocks are given up with them and the error
  // stands for the whole batch.
  if (!stored) return tl::unexpected(stored.error());
  return out;
}

using PutDone = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Puts the sealed blocks, kOneBlockPutsAtOnce at a time.
boost::asio::awaitable<void> put_blocks(client::api::ServerApi& api, Uuid unit, std::vector<OneBlock*> ops) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  // No more workers than blocks. The caller passes at least one op.
  const std::size_t width = std::min(kOneBlockPutsAtOnce, ops.size());
  // Room for one signal per worker, so try_send finds space even when a worker finishes before
  // anyone is receiving.
  auto done = std::make_shared<PutDone>(executor, width);
  for (std::size_t w = 0; w < width; ++w) {
    // Workers refer to api and ops without owning them. That holds because put_blocks waits for
    // all their signals before its frame goes away.
    auto worker = [&api, unit, &ops, next]() -> boost::asio::awaitable<void> {
      // The shared counter hands each index to one worker, so no block is put twice and a slow put
      // does not hold up the others.
      for (std::size_t i = (*next)++; i < ops.size(); i = (*next)++) {
        OneBlock& one = *ops[i];
        auto stored = co_await api.put_block(unit, one.id, one.sealed->bytes);
        // The bytes are freed as soon as the put is over, whatever its result; id and len were
        // copied earlier for the steps that follow.
        one.sealed.reset();
        if (stored) {
          one.put = true;
          continue;
        }
        client::log::debug(kPushTarget, "blok niet geüpload");
        // A refusal answers for this op alone, and the worker goes on with the next.
        one.answer = upload_outcome_of_error(client::client_error_from_api(std::move(stored.error())));
      }
    };
    // The completion handler runs whether the worker returned or threw, so the waiting loop gets
    // its signal in both cases. An op left without an answer by a throw goes to push_op.
    boost::asio::co_spawn(executor, worker,
                          [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
  }
  for (std::size_t w = 0; w < width; ++w) {
    (void)co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace

// Accepts a file op that needs nothing but its one block sealed and put. A size equal to the block
// size still fits: with 100, 100 passes and 101 does not. Size and hash must be known, because the
// copy is checked against them before it is sent.
bool one_block_op(const PreparedOp& prepared, const client::tree::UnitView& view, std::uint32_t block_size) {
  if (prepared.entries.size() != 1 || !prepared.op.spool_name || !prepared.op.content_hash) return false;
  if (!prepared.op.size || *prepared.op.size > block_size || block_size == 0) return false;
  const NodeEntry& entry = prepared.entries.front();
  if (entry.source != EntrySource::spool_content || entry.node_id != prepared.op.node_id || !entry.node_key) {
    return false;
  }
  // Rows for another node, or a key wrapped under an older generation, need the renewal that
  // push_op does, so such ops are turned away here.
  if (prepared.rows_node && *prepared.rows_node != entry.node_id) return false;
  const std::uint32_t current = core::current_folder_key(view.key_ring).generation;
  return !prepared.op.wrap_generation || *prepared.op.wrap_generation >= current;
}

// The list must not be empty, its ops must have passed one_block_op and belong to one unit, and
// reports needs an entry for each op. Spool name, hash and first entry are used without another
// check. Answers come back in the order of prepared.
boost::asio::awaitable<std::vector<tl::expected<UploadOutcome, SyncError>>> push_one_block_ops(
    std::shared_ptr<Engine> engine, const client::tree::UnitView& view, std::vector<PreparedOp*> prepared,
    std::vector<RoundReport*> reports) {
  std::vector<OneBlock> ops(prepared.size());
  std::vector<SealInput> inputs;
  const UploadSite site = upload_site(*engine);
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    ops[i].prepared = prepared[i];
    ops[i].report = reports[i];
    const PreparedOp& p = *prepared[i];
    inputs.push_back(SealInput{p.op.op_id, site.store->spool_dir() / *p.op.spool_name, p.op.size.value_or(0),
                               p.entries.front().node_key, p.entries.front().node_id, *p.op.content_hash});
  }
  const Uuid unit = prepared.front()->op.folder_id;
  auto job = [store = site.store, fs = site.fs, inputs = std::move(inputs), unit, holder = site.holder,
              size = engine->size_limit] { return seal_and_check_in(*store, *fs, inputs, unit, holder, size); };
  auto sealed = co_await run_sync_job(*site.pool, job);
  // Nothing has been sent yet at this point, so the store's error answers for all ops alike.
  if (!sealed) co_return std::vector<Result>(ops.size(), Result(tl::unexpect, sealed.error()));

  std::vector<OneBlock*> putting;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SealedOne& one = (*sealed)[i];
    // No verdict means no rows were stored here: the copy did not fit or an earlier attempt left
    // rows.
    if (!one.verdict) continue;
    // The rows now in the store were sealed for the entry's node, also when the verdict stops the
    // op, so a later attempt must know this.
    ops[i].prepared->rows_node = ops[i].prepared->entries.front().node_id;
    if (auto stop = upload_outcome_of(*one.verdict)) {
      ops[i].answer = std::move(*stop);
      continue;
    }
    // Copied before the sealed block is moved away on the next line.
    ops[i].id = one.sealed->id;
    ops[i].sealed = std::move(one.sealed);
    ops[i].len = one.len;
    // The pointers stay valid because ops has its full size from the start and does not grow.
    putting.push_back(&ops[i]);
  }
  if (!putting.empty()) co_await put_blocks(*site.api, unit, putting);

  // The check-ins that confirm the blocks the server took, in one transaction.
  std::vector<std::int64_t> confirming;
  for (OneBlock* one : putting) {
    // A block the server did not take must not be confirmed, or a later attempt would skip it.
    if (one->put) confirming.push_back(one->prepared->op.op_id);
  }
  if (!confirming.empty()) {
    auto confirm = [store = site.store, ids = confirming, unit, holder = site.holder]() {
      // The number 0 names the block being confirmed, which is the first and sole one of these
      // ops.
      return with_write_tx(
          *store, [&](Transaction& tx) { return upload_progress_of_ops(tx, unit, holder, std::uint32_t{0}, ids); });
    };
    auto confirmed = co_await run_sync_job(*site.pool, confirm);
    // Advances for confirmed ops alone, in the order confirming was filled. If A, B and C were put
    // and B was refused, the confirmations are for A and C, and k is 0 at A and 1 at C.
    std::size_t k = 0;
    for (OneBlock* one : putting) {
      if (!one->put) continue;
      if (!confirmed) {
        // The server has the block but the store could not record it, so the op answers with the
        // error and its entry stays untouched.
        one->answer = Result(tl::unexpect, confirmed.error());
        continue;
      }
      if (auto stop = upload_outcome_of((*confirmed)[k++])) {
        one->answer = std::move(*stop);
        continue;
      }
      NodeEntry& entry = one->prepared->entries.front();
      // Builds the single row by hand from the id and length kept earlier, so it need not be read
      // back from the store.
      take_rows(entry, {UploadChunk{0, one->id, one->len, true}}, engine->size_limit);
      one->report->uploaded_ops.insert(one->prepared->op.op_id);
      one->answer = UploadOutcome{UploadOutcome::Uploaded{}};
    }
  }

  std::vector<Result> answers;
  for (OneBlock& one : ops) {
    // The remaining ops go one after another through the full path, which can resume rows, renew
    // keys and name the failure of a bad copy.
    if (!one.answer) one.answer = co_await push_op(engine, view, *one.prepared, *one.report);
    answers.push_back(std::move(*one.answer));
  }
  co_return answers;
}

}  // namespace lockwren::sync
