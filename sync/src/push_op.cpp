/*
 * Uploads the blocks of one prepared op and leaves in its entries the node keys and block ids that
 * belong to them. push_op builds an OpPush, whose run() checks the spool copy and then handles the
 * entries in order according to their source. The helpers share one convention: an empty optional
 * means go on, an UploadOutcome is the answer for this op, and a SyncError is passed up to the
 * caller. The prepared op and the round report are changed in place along the way, so later steps
 * see the renewed key, spool name and rows of earlier ones.
 */
#include <lockwren/sync/push_op.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/cancel_token.hpp>
#include <lockwren/sync/content_chunks.hpp>
#include <lockwren/sync/fetch.hpp>
#include <lockwren/sync/landing.hpp>
#include <lockwren/sync/op_blocks.hpp>
#include <lockwren/sync/placement.hpp>
#include <lockwren/sync/push_failures.hpp>
#include <lockwren/sync/reencrypt.hpp>
#include <lockwren/sync/run_on_store.hpp>
#include <lockwren/sync/spool.hpp>
#include <lockwren/sync/storage_error.hpp>
#include <lockwren/sync/unit_reads.hpp>
#include <lockwren/sync/upload_ops.hpp>

namespace lockwren::sync {

namespace {

constexpr std::string_view kPushTarget = "lockwren_sync::push";

using Result = tl::expected<UploadOutcome, SyncError>;
using Key = std::shared_ptr<const core::Key32>;

// Keys are shared and const so that a job on the pool can hold one while the entry or request
// holds it too.
Key fresh_node_key() { return std::make_shared<const core::Key32>(core::system_random().array<32>()); }

UploadOutcome failed(std::string_view text) { return UploadOutcome{UploadOutcome::Failed{std::string(text)}}; }

bool is_uploaded(const UploadOutcome& outcome) {
  return std::holds_alternative<UploadOutcome::Uploaded>(outcome.value);
}

// The sorted error is either a wait or a failure, so std::get after the failed get_if cannot miss.
UploadOutcome outcome_of_client_error(const client::ClientError& error) {
  auto sorted = push_error_outcome(error);
  if (auto* wait = std::get_if<PushWait>(&sorted)) return UploadOutcome{UploadOutcome::Wait{wait->kind}};
  return failed(std::get<PushFailed>(sorted).text);
}

// The errors a read of the op's spool copy gives when the copy vanished or
// no longer holds the op's content: those fail the op, not the batch.
enum class CopyTrouble { none, gone, changed };
// Whole errors are compared, details included, so the readers of the copy must raise exactly these
// details to be recognised. Another I/O error gives none and is treated as an error of the batch.
CopyTrouble copy_trouble(const SyncError& error) {
  if (error == io_error_from_kind(IoErrorKind::NotFound)) return CopyTrouble::gone;
  if (error == storage_error(kSpoolNoLongerFitsDetail) || error == storage_error(kSpoolNotOpContentDetail)) {
    return CopyTrouble::changed;
  }
  return CopyTrouble::none;
}

// The block ids (and a file's chunk list) of an entry whose blocks are up.
void take_rows(NodeEntry& entry, const std::vector<UploadChunk>& rows, std::uint32_t block_size) {
  // Both lists are rebuilt from the rows in their order: a file with rows of 100 and 40 bytes gets
  // two ids and two chunk refs with those lengths. Call it only after the upload succeeded,
  // because the entry then names these blocks. Entries that are not files keep their meta as it
  // is.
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
  // view, prepared and report are held by reference and must outlive run(), suspensions included.
  // The order of the fields matters: site_ is built from engine_, and new_generation_ from
  // current_generation_. An op wrapped at generation 3 while the ring is at 4 sets
  // new_generation_; one wrapped at 4, or not wrapped at all, does not.
  OpPush(std::shared_ptr<Engine> engine, const client::tree::UnitView& view, PreparedOp& prepared,
         RoundReport& report)
      : engine_(std::move(engine)),
        site_(upload_site(*engine_)),
        view_(view),
        prepared_(prepared),
        report_(report),
        unit_(prepared.op.folder_id),
        current_generation_(core::current_folder_key(view.key_ring).generation),
        new_generation_(prepared.op.wrap_generation && *prepared.op.wrap_generation < current_generation_) {}

  boost::asio::awaitable<Result> run() {
    // The presence check answers in three ways: an error, an outcome that ends the op, or nothing.
    // Only nothing lets the entries start.
    if (auto gone = co_await check_copy_present(); !gone || *gone) {
      if (!gone) co_return tl::unexpected(gone.error());
      co_return std::move(**gone);
    }
    // The first entry that ends stops the loop. Entries before it keep their new keys and ids, and
    // what was noted in the report stays there.
    for (auto& entry : prepared_.entries) {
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

  // Both users check spool_name first, so the empty fallback does not end up as a path to the
  // spool directory itself.
  std::string spool_file() const { return prepared_.op.spool_name.value_or(std::string()); }

  // A check-in that confirms no block; an outcome in it means the op must not go on.
  boost::asio::awaitable<Step> store_step() {
    co_return co_await upload_store_step(site_, unit_, prepared_.op.op_id, std::nullopt);
  }

  // The store step first: a lease taken elsewhere or an op that moved on
  // answers for itself.
  boost::asio::awaitable<Result> copy_failure(CopyTrouble trouble) {
    // A cancelled op loses its spool copy, so a missing file may only mean that the op has moved
    // on. Without this step such an op would be reported as failed.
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
    // Only entries that read the op's own copy need it now; an existing node that has to be sealed
    // again fetches its content later.
    const bool uses_copy = std::any_of(prepared_.entries.begin(), prepared_.entries.end(),
                                       [](const NodeEntry& e) { return e.source == EntrySource::spool_content; });
    if (!uses_copy || !prepared_.op.spool_name) co_return std::nullopt;
    auto look = [fs = site_.fs, path = site_.store->spool_dir() / spool_file()] { return fs->stat(path); };
    auto stat = co_await run_sync_job(*site_.pool, look);
    if (!stat) co_return Answer(tl::unexpect, stat.error());
    // Something other than a plain file under that name, such as a directory, counts as gone as
    // well.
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
    // The fresh key goes in here, but the entry's key is opened again from the op afterwards, so
    // that both use the key the op carries once the blocks are sealed.
    auto renewed = co_await reencrypt_from_spool(site_, fresh_node_key(), entry.node_id, prepared_.op,
                                                 view_.key_ring, engine_->size_limit);
    if (!renewed) co_return tl::unexpected(renewed.error());
    // Callers pass false where the node was already noted in the report or where the renewal is
    // not to be noted as a rekeying.
    if (record_rekeyed) report_.rekeyed.insert(*renewed);
    auto opened = open_op_key(prepared_.op, view_.key_ring);
    if (!opened) co_return tl::unexpected(opened.error());
    entry.node_key = std::make_shared<const core::Key32>(std::move(opened->node_key));
    co_return tl::expected<void, SyncError>{};
  }

  // Uploads the single empty block of a node without content. The key comes by value, so it stays
  // alive even when it is the entry's own. The entry is changed only after the upload succeeded;
  // on a failure it keeps its old key and ids.
  boost::asio::awaitable<std::optional<Result>> put_empty(NodeEntry& entry, Key key) {
    // Checked before the network call, so nothing is sent for an op this process no longer holds.
    auto step = co_await store_step();
    if (!step) co_return Result(tl::unexpect, step.error());
    if (*step) co_return std::move(**step);
    auto block = co_await client::tree::put_empty_block(*engine_->api, *key, entry.node_id, unit_);
    if (!block) co_return outcome_of_client_error(block.error());
    entry.node_key = std::move(key);
    entry.chunk_ids = {*block};
    entry.key_generation.reset();
    co_return std::nullopt;
  }

  boost::asio::awaitable<std::optional<Result>> no_content(NodeEntry& entry) {
    // An op wrapped under an older generation gets a new key first. The call below reads
    // entry.node_key after that, so the empty block is sealed with the renewed one.
    if (new_generation_) {
      if (auto renewed = co_await renew(entry, false); !renewed) co_return Result(tl::unexpect, renewed.error());
    }
    co_return co_await put_empty(entry, entry.node_key);
  }

  // Decides whether a node that already exists can keep its blocks or must be sealed under a new
  // key. A node missing from the view is left untouched.
  boost::asio::awaitable<std::optional<Result>> existing_node(NodeEntry& entry) {
    auto found = find_node_record(view_, entry.node_id);
    if (!found) co_return std::nullopt;
    const client::tree::NodeRecord& node = *found->record;
    // With the ring at generation 4, a node at 4 that was not appended stays as it is; one at 3,
    // or one at 4 that was appended, goes on to get a new key.
    if (!node.appended && node.key_generation >= current_generation_) co_return std::nullopt;
    // A folder has no content to fetch, so one empty block under a fresh key is enough. put_empty
    // leaves the appended flag alone, hence the reset here.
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
    // The op's effective node takes the fetched content as the op's stored copy, so rows and key
    // are kept with the op. Other nodes get a temporary copy. The two calls differ in the name:
    // adoption gets the bare one, the temporary upload the actual file name with its "prep-"
    // prefix.
    if (entry.node_id == prepared_.effective_node) co_return co_await adopt_fetched_copy(entry, name);
    co_return co_await upload_temporary_copy(entry, "prep-" + name);
  }

  // The fetched current content becomes the op's own spool copy.
  boost::asio::awaitable<std::optional<Result>> adopt_fetched_copy(NodeEntry& entry, const std::string& name) {
    auto adopt = [op_id = prepared_.op.op_id, fs = site_.fs, name](Store& store) {
      return set_op_spool_copy(store, *fs, op_id, name);
    };
    auto adopted = co_await run_on_store(*site_.pool, site_.store, adopt);
    if (!adopted) co_return Result(tl::unexpect, adopted.error());
    // The op in memory must follow the row just written, because the renewal below finds the copy
    // through prepared_.op.
    prepared_.op.spool_name = *adopted;
    // The rows known so far described the former copy, so they no longer belong to a node.
    prepared_.rows_node.reset();
    if (auto renewed = co_await renew(entry, false); !renewed) co_return Result(tl::unexpect, renewed.error());
    entry.source = EntrySource::spool_content;
    // true says that the rows were written a moment ago. Otherwise an op with an older wrap
    // generation would be sealed a second time, since new_generation_ stays set for the whole
    // call.
    co_return co_await spool_content(entry, true);
  }

  // Another node's current content, uploaded under a fresh key from a copy
  // the round removes when it ends; nothing is stored for it.
  boost::asio::awaitable<std::optional<Result>> upload_temporary_copy(NodeEntry& entry, std::string file) {
    // Noted before the first step that can fail, so the round can remove the file however this
    // ends.
    report_.temporary_spool_files.push_back(file);
    Key key = fresh_node_key();
    auto chunk = [fs = site_.fs, path = site_.store->spool_dir() / file, key, node = entry.node_id,
                  size = engine_->size_limit] { return chunk_list_of_file(*fs, path, *key, node, size); };
    auto chunks = co_await run_sync_job(*site_.pool, chunk);
    if (!chunks) {
      // Content over the size limit fails this op alone; other errors go up to the caller.
      if (chunks.error().kind() == SyncErrorKind::too_large) co_return failed(sync_error_text(chunks.error()));
      co_return Result(tl::unexpect, chunks.error());
    }
    std::vector<UploadChunk> rows = upload_rows_from_chunks(chunks->blocks);
    // The rows are copied into the request because take_rows needs them afterwards. Mode fresh
    // fits here, as no stored rows exist for this upload to resume from.
    UploadRequest request{unit_, entry.node_id, prepared_.op.op_id, file, rows, key, engine_->size_limit,
                          UploadMode::fresh};
    auto uploaded = co_await upload_blocks(site_, std::move(request));
    if (!uploaded) co_return Result(tl::unexpect, uploaded.error());
    if (!is_uploaded(*uploaded)) co_return std::move(*uploaded);
    entry.node_key = std::move(key);
    take_rows(entry, rows, engine_->size_limit);
    co_return std::nullopt;
  }

  // The node's current content into "prep-" + a fresh spool name: the name,
  // or what push_op answers.
  boost::asio::awaitable<tl::expected<std::variant<std::string, UploadOutcome>, SyncError>> fetch_current(
      Uuid node) {
    using Answer = tl::expected<std::variant<std::string, UploadOutcome>, SyncError>;
    // The fetch writes straight into the spool directory, which may not exist yet.
    auto make_dir = [fs = site_.fs, dir = site_.store->spool_dir()] { return fs->create_dir_all(dir); };
    if (auto made = co_await run_sync_job(*site_.pool, make_dir); !made) co_return Answer(tl::unexpect, made.error());
    const std::string name = new_spool_name();
    client::log::debug(kPushTarget, "huidige versie naar de spool voor een nieuwe sleutel");
    // Nothing in this method triggers the token, so the fetch runs until it finishes or fails.
    CancelToken never;
    auto fetched = co_await fetch_content(engine_, unit_, node, std::nullopt,
                                          site_.store->spool_dir() / ("prep-" + name), never);
    if (fetched) co_return name;
    const SyncError& error = fetched.error();
    switch (error.kind()) {
      case SyncErrorKind::offline: co_return UploadOutcome{UploadOutcome::Wait{WaitKind::offline}};
      // These errors concern the unit and not just the op, so the answer is the unit's status,
      // read from the store after the fetch.
      case SyncErrorKind::integrity:
      case SyncErrorKind::blocked: {
        auto read = [unit = unit_](Store& store) { return read_unit_status(store, unit); };
        auto status = co_await run_on_store(*site_.pool, site_.store, read);
        if (!status) co_return Answer(tl::unexpect, status.error());
        co_return UploadOutcome{UploadOutcome::UnitStatus{*status}};
      }
      // A damaged or missing version cannot serve as the source of new blocks, so the op fails
      // while the batch can carry on.
      case SyncErrorKind::corrupt:
        client::log::warn(kPushTarget, "versie beschadigd; de opdracht mislukt");
        co_return failed(sync_error_text(error));
      case SyncErrorKind::not_found: co_return failed(sync_error_text(error));
      default: co_return Answer(tl::unexpect, error);
    }
  }

  // The op's stored block rows for the entry, renewed or computed where they
  // do not fit it, then uploaded; stale rows and purged blocks are sealed
  // again, at most kMaxBlockRenewals times per call.
  boost::asio::awaitable<std::optional<Result>> spool_content(NodeEntry& entry, bool rows_just_written) {
    auto rows = co_await load_rows();
    if (!rows) co_return Result(tl::unexpect, rows.error());
    const Uuid& node = entry.node_id;
    const std::optional<Uuid>& rows_node = prepared_.rows_node;
    bool renew_now = false;
    bool rekeyed = false;
    // With rows_node A and entry B, the rows belong to another node: renew and note it. With no
    // rows_node, op node A and entry B, renew without noting it. With A throughout, empty rows are
    // computed under the present key, and filled ones go straight to the upload. An older wrap
    // generation renews in each of these cases.
    if (!rows_just_written) {
      if ((rows_node && *rows_node != node) || new_generation_) {
        renew_now = rekeyed = true;
      } else if (node != prepared_.op.node_id && (!rows_node || rows->empty())) {
        renew_now = true;
      }
    }
    if (renew_now) {
      if (auto renewed = co_await renew_rows(entry, rekeyed, *rows); renewed) co_return std::move(*renewed);
    } else if (rows->empty()) {
      if (auto computed = co_await compute_rows(entry, *rows); computed) co_return std::move(*computed);
    }
    for (;;) {
      // The report outlives this call, so an op whose blocks went up earlier in the round resumes
      // in the trusted mode.
      const UploadMode mode =
          report_.uploaded_ops.contains(prepared_.op.op_id) ? UploadMode::trusted_resume : UploadMode::resume;
      UploadRequest request{unit_, node, prepared_.op.op_id, prepared_.op.spool_name, *rows, entry.node_key,
                            engine_->size_limit, mode};
      auto uploaded = co_await upload_blocks(site_, std::move(request));
      // The upload reads the spool copy, so its error may mean that the copy vanished or changed;
      // copy_error tells those apart from the rest.
      if (!uploaded) co_return co_await copy_error(uploaded.error());
      if (is_uploaded(*uploaded)) {
        report_.uploaded_ops.insert(prepared_.op.op_id);
        take_rows(entry, *rows, engine_->size_limit);
        co_return std::nullopt;
      }
      // Two refusals are recognised by their text and can be repaired here. Other outcomes, such
      // as a wait, are handed back unchanged.
      const auto* refusal = std::get_if<UploadOutcome::Failed>(&uploaded->value);
      const bool stale = refusal && refusal->text == kRowsStale;
      const bool purging = refusal && refusal->text == kBlockPurgingReason;
      if (!stale && !purging) co_return std::move(*uploaded);
      // The counter is raised before the comparison: if the limit were 2, two renewals would run
      // and the third refusal would fail the op. The renewal ahead of this loop does not count,
      // but those for earlier entries do.
      if (++renewals_ > kMaxBlockRenewals) co_return failed(stale ? kRowsKeepStaleText : kBlocksKeepPurgingText);
      // Stale rows raise the question whether the copy itself changed, so it is compared with the
      // op's content hash first; sealing it unchecked could upload content the op never had. A
      // purged block says nothing about the copy, so that case skips the comparison.
      if (stale) {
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
      // The next pass builds its request from the reloaded rows and the entry's new key, which
      // must change together.
      if (auto renewed = co_await renew_rows(entry, true, *rows); renewed) co_return std::move(*renewed);
    }
  }

  // Renews the op's blocks for the entry and reloads its rows: none to go on.
  boost::asio::awaitable<std::optional<Result>> renew_rows(NodeEntry& entry, bool record_rekeyed,
                                                           std::vector<UploadChunk>& rows) {
    // Renewing replaces the rows in the store, so the caller's vector is out of date until it is
    // loaded again. rows_node is set last, once the rows are known to be in hand for this node.
    if (auto renewed = co_await renew(entry, record_rekeyed); !renewed) co_return co_await copy_error(renewed.error());
    auto reloaded = co_await load_rows();
    if (!reloaded) co_return Result(tl::unexpect, reloaded.error());
    rows = std::move(*reloaded);
    prepared_.rows_node = entry.node_id;
    co_return std::nullopt;
  }

  // Seals the copy under the entry's key and stores its rows: none to go on.
  boost::asio::awaitable<std::optional<Result>> compute_rows(NodeEntry& entry, std::vector<UploadChunk>& rows) {
    // Unlike a renewal this keeps the entry's key. The values are captured by copy because the job
    // runs on the pool, away from this coroutine.
    auto seal = [op_id = prepared_.op.op_id, spool = prepared_.op.spool_name, hash = prepared_.op.content_hash,
                 fs = site_.fs, key = entry.node_key, node = entry.node_id,
                 size = engine_->size_limit](Store& store) {
      return seal_op_blocks(store, op_id, spool, *fs, *key, node, size, hash);
    };
    auto sealed = co_await run_on_store(*site_.pool, site_.store, seal);
    if (!sealed) {
      // As with a temporary copy, a file over the limit is a failure of the op; it is sorted out
      // before copy_error, which would pass it on as an error of the batch.
      if (sealed.error().kind() == SyncErrorKind::too_large) co_return failed(sync_error_text(sealed.error()));
      co_return co_await copy_error(sealed.error());
    }
    // The rows come from the sealing result itself, so no second read of the store is needed.
    rows = upload_rows_from_chunks(*sealed);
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

  std::shared_ptr<Engine> engine_;
  UploadSite site_;
  const client::tree::UnitView& view_;
  PreparedOp& prepared_;
  RoundReport& report_;
  Uuid unit_;
  std::uint32_t current_generation_ = 0;
  bool new_generation_ = false;
  std::uint32_t renewals_ = 0;  // for stale rows or purged blocks, over all entries
};

}  // namespace

// The site holds plain pointers to the engine's pool and API client, so it must not outlive the
// engine. OpPush sees to that by keeping its shared engine_ declared ahead of site_, which makes
// it the later one to be destroyed.
UploadSite upload_site(const Engine& engine) {
  return UploadSite{&engine.runtime.blocking_pool(), engine.store, engine.fs, engine.api.get(), engine.config.holder};
}

// The OpPush lives in this coroutine's frame until run() has finished, so its references stay
// valid as long as the caller keeps view, prepared and report alive while awaiting.
boost::asio::awaitable<tl::expected<UploadOutcome, SyncError>> push_op(std::shared_ptr<Engine> engine,
                                                                       const client::tree::UnitView& view,
                                                                       PreparedOp& prepared, RoundReport& report) {
  OpPush push(std::move(engine), view, prepared, report);
  co_return co_await push.run();
}

}  // namespace lockwren::sync
