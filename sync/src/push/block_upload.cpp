#include <lockwren/sync/push/block_upload.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/client/blocking.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include "push/content_chunks.hpp"
#include "push/op_blocks.hpp"
#include "push/push_failures.hpp"

namespace lockwren::sync {

namespace {

constexpr std::size_t kUploadPageBytes = 4096;

// A copy whose bytes are no longer those its blocks were sealed from.
UploadOutcome copy_changed() { return UploadOutcome{UploadOutcome::Failed{std::string(kSpoolCopyChangedText)}}; }

// The same, found while its rows were being sealed beside the upload.
UploadOutcome copy_changed_while_sealing() {
  client::log::warn(kPushTarget, "spoolkopie veranderde tijdens het verzegelen");
  return copy_changed();
}

UploadOutcome outcome_of_server_failure(client::api::ApiError error) {
  return upload_outcome_of_error(client::client_error_from_api(std::move(error)));
}

namespace asio = boost::asio;

// A block sealed in the buffer it was read into: the sealed bytes are the
// first size bytes. A wiping buffer, since it held the plaintext first.
struct SealedBlock {
  core::SecretBytes buffer;
  std::size_t size = 0;
  core::ByteArray<32> id{};
  core::ByteView bytes() const { return buffer.view().first(size); }
};

struct ReadBlock {
  std::size_t read = 0;
  std::optional<SealedBlock> sealed;  // when asked to seal
};
using BlockResult = tl::expected<ReadBlock, SyncError>;
using BlockChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<BlockResult>)>;

// A block to read: its length, whether to seal it (as the sealing that wrote
// its row, with that row's id, when known), where its result goes.
struct PlannedBlock {
  std::size_t len = 0;
  bool seal = false;
  std::optional<core::ChunkSealing> earlier;
  core::ByteArray<32> earlier_id{};
  std::shared_ptr<BlockChannel> channel;
};

// The copy's reader and the blocks still to read, in order. Each job takes
// the next block under the lock and reads it there, so reads keep the copy's
// order whichever job runs first, and no job waits for another. After a
// failed read, or once the upload has ended, nothing more is read.
struct CopyCursor {
  std::unique_ptr<FsReader> reader;
  std::uint64_t size = 0;  // the copy's length when opened, when asked for
  std::mutex mutex;
  std::deque<PlannedBlock> planned;
  bool stopped = false;

  std::optional<PlannedBlock> take_next() {
    if (planned.empty()) return std::nullopt;
    PlannedBlock next = std::move(planned.front());
    planned.pop_front();
    return next;
  }
};

SyncError aborted() { return storage_error("taak afgebroken"); }

// The block buffers of one upload, handed back after use and taken again for
// a later block: fresh memory costs a page fault per page. A block is read
// into the buffer its sealed bytes go to and sealed in place; the buffer
// goes back once the block is put (or found not to be put). Wiped when the
// upload drops them.
class BlockBuffers {
 public:
  // A buffer of at least size bytes, its content unset. A fresh one has its
  // pages faulted in here, by the job that takes it, not in its turn at reading.
  core::SecretBytes take(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty() && free_.back().size() >= size) {
        core::SecretBytes out = std::move(free_.back());
        free_.pop_back();
        return out;
      }
    }
    auto fresh = core::SecretBytes::for_overwrite(size);
    for (std::size_t at = 0; at < fresh.size(); at += kUploadPageBytes) fresh.data()[at] = 0;
    return fresh;
  }
  void give(core::SecretBytes buffer) {
    std::lock_guard lock(mutex_);
    if (!buffer.empty() && free_.size() < kSealAhead + kPutsInFlight + 1) free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<core::SecretBytes> free_;
};

void deliver(const std::shared_ptr<BlockChannel>& channel, BlockResult result) {
  channel->try_send(boost::system::error_code{}, std::make_shared<BlockResult>(std::move(result)));
}

struct ReadOne {
  std::shared_ptr<BlockChannel> channel;
  BlockResult result;
};

// Reads the next planned block and seals it in place when asked, in a
// buffer of room bytes (at least any planned block's sealed size) taken from
// buffers before the turn at reading; one not handed on goes back at once.
std::optional<ReadOne> read_next(CopyCursor& cursor, BlockBuffers& buffers, const core::Key32& key, const Uuid& node,
                                 std::size_t room) {
  constexpr std::size_t kBody = core::kSealedChunkBodyOffset;
  std::optional<PlannedBlock> block;
  core::SecretBytes buffer = buffers.take(room);
  tl::expected<std::size_t, SyncError> n = tl::unexpected(aborted());
  {
    std::lock_guard lock(cursor.mutex);
    block = cursor.take_next();
    if (!block) {
      buffers.give(std::move(buffer));
      return std::nullopt;
    }
    if (!cursor.stopped) {
      n = read_full(*cursor.reader, buffer.mutable_view().subspan(kBody, block->len));
      if (!n) cursor.stopped = true;
    }
  }
  auto answer = [&](BlockResult result) {
    buffers.give(std::move(buffer));
    return ReadOne{std::move(block->channel), std::move(result)};
  };
  if (!n) return answer(tl::unexpected(n.error()));
  if (!block->seal) return answer(ReadBlock{*n, std::nullopt});
  const core::MutableByteView out = buffer.mutable_view().first(*n + core::kSealedChunkOverhead);
  const core::ByteView plain = out.subspan(kBody, *n);
  auto id = block->earlier ? core::reseal_chunk_known(key, node, *block->earlier, block->earlier_id, plain, out)
                           : core::seal_chunk_to(key, node, plain, out);
  if (!id) return answer(tl::unexpected(sync_crypto_error(id.error())));
  SealedBlock sealed{std::move(buffer), out.size(), *id};
  return ReadOne{std::move(block->channel), ReadBlock{*n, std::move(sealed)}};
}

// One job of a SealAhead, posted straight to the pool: it answers its block
// itself, so a block costs no trip through the io threads. A job that does
// not finish (dropped unrun at shutdown, or ended by an exception) still
// answers a block, so no taker waits for ever.
class ReadJob {
 public:
  ReadJob(std::shared_ptr<CopyCursor> cursor, std::shared_ptr<BlockBuffers> buffers,
          std::shared_ptr<const core::Key32> key, Uuid node, std::size_t room)
      : cursor_(std::move(cursor)), buffers_(std::move(buffers)), key_(std::move(key)), node_(node), room_(room) {}
  ReadJob(const ReadJob&) = delete;
  ReadJob& operator=(const ReadJob&) = delete;
  ~ReadJob() {
    if (!done_) answer_unread();
  }

  void run() noexcept {
    try {
      auto one = read_next(*cursor_, *buffers_, *key_, node_, room_);
      done_ = true;
      if (one) deliver(one->channel, std::move(one->result));
    } catch (...) {
      done_ = true;
      answer_unread();
    }
  }

 private:
  void answer_unread() noexcept {
    try {
      std::optional<PlannedBlock> left;
      {
        std::lock_guard lock(cursor_->mutex);
        cursor_->stopped = true;
        left = cursor_->take_next();
      }
      if (left) deliver(left->channel, tl::unexpected(aborted()));
    } catch (...) {
    }
  }

  std::shared_ptr<CopyCursor> cursor_;
  std::shared_ptr<BlockBuffers> buffers_;
  std::shared_ptr<const core::Key32> key_;
  Uuid node_;
  std::size_t room_;
  bool done_ = false;
};

// Blocks of a copy read front to back and sealed on the pool, a few at once,
// taken back in order: while one block is put, the next ones are being read
// and sealed. A block's read error comes back when that block is taken.
class SealAhead {
 public:
  SealAhead(asio::thread_pool* pool, asio::any_io_executor executor, std::shared_ptr<CopyCursor> cursor,
            std::shared_ptr<BlockBuffers> buffers, std::shared_ptr<const core::Key32> key, Uuid node)
      : pool_(pool),
        executor_(std::move(executor)),
        cursor_(std::move(cursor)),
        buffers_(std::move(buffers)),
        key_(std::move(key)),
        node_(node) {}
  // Blocks still planned are not read once the upload has ended.
  ~SealAhead() {
    std::lock_guard lock(cursor_->mutex);
    cursor_->stopped = true;
  }
  SealAhead(const SealAhead&) = delete;
  SealAhead& operator=(const SealAhead&) = delete;

  std::size_t pending() const { return pending_.size(); }

  // Plans the next len bytes (up to the end of the copy), sealed when asked,
  // and starts a job for them.
  void start(std::size_t len, bool seal, std::optional<core::ChunkSealing> earlier,
             const core::ByteArray<32>& earlier_id) {
    auto channel = std::make_shared<BlockChannel>(executor_, 1);
    pending_.push_back(channel);
    {
      std::lock_guard lock(cursor_->mutex);
      cursor_->planned.push_back(PlannedBlock{len, seal, earlier, earlier_id, channel});
    }
    // Jobs take blocks in the order planned, so this one's block is one of
    // those planned so far.
    largest_ = std::max(largest_, len);
    auto job = std::make_shared<ReadJob>(cursor_, buffers_, key_, node_, largest_ + core::kSealedChunkOverhead);
    asio::post(*pool_, [job] { job->run(); });
  }

  // The oldest started block.
  asio::awaitable<BlockResult> take() {
    auto channel = std::move(pending_.front());
    pending_.pop_front();
    auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !result) co_return BlockResult(tl::unexpect, aborted());
    co_return std::move(*result);
  }

 private:
  asio::thread_pool* pool_;
  asio::any_io_executor executor_;
  std::shared_ptr<CopyCursor> cursor_;
  std::shared_ptr<BlockBuffers> buffers_;
  std::shared_ptr<const core::Key32> key_;
  Uuid node_;
  std::size_t largest_ = 0;  // of the blocks planned
  std::deque<std::shared_ptr<BlockChannel>> pending_;
};

// How open_copy looks at the copy before it is read: not at all, for its
// length, or for its length once it hashes to the given content.
struct CopyCheck {
  bool sized = false;
  std::optional<core::ByteArray<32>> content;
};

// Opens the copy for the reads of a SealAhead. A copy that is not the
// checked content is storage kSpoolNotOpContentDetail.
asio::awaitable<tl::expected<std::shared_ptr<CopyCursor>, SyncError>> open_copy(const UploadSite& site,
                                                                                std::filesystem::path path,
                                                                                CopyCheck check) {
  auto open = [fs = site.fs, pool = site.pool, path = std::move(path),
               check = std::move(check)]() -> tl::expected<std::shared_ptr<CopyCursor>, SyncError> {
    auto cursor = std::make_shared<CopyCursor>();
    if (check.content) {
      // Nothing is put before this ends: the copy is hashed on several threads.
      auto hashed = hash_spool_file(*fs, path, pool);
      if (!hashed) return tl::unexpected(hashed.error());
      if (hashed->second != *check.content) return tl::unexpected(storage_error(kSpoolNotOpContentDetail));
      cursor->size = hashed->first;
    } else if (check.sized) {
      auto stat = fs->stat(path);
      if (!stat) return tl::unexpected(stat.error());
      if (!*stat) return tl::unexpected(io_error_from_kind(IoErrorKind::NotFound));
      cursor->size = (*stat)->size;
    }
    auto reader = fs->open_read(path);
    if (!reader) return tl::unexpected(reader.error());
    cursor->reader = std::move(*reader);
    return cursor;
  };
  co_return co_await run_sync_job(*site.pool, open);
}

// The rows of a copy of size bytes in blocks of block_size, ids unknown (an
// empty copy is one empty block); none when they would pass the block limit.
std::vector<UploadChunk> planned_rows(std::uint64_t size, std::uint32_t block_size) {
  if (size == 0) return {UploadChunk{}};
  if (block_size == 0 || (size - 1) / block_size + 1 > kMaxBlocksPerVersion) return {};
  std::vector<UploadChunk> rows;
  for (std::uint64_t at = 0; at < size; at += block_size) {
    const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, size - at));
    rows.push_back(UploadChunk{static_cast<std::uint32_t>(rows.size()), {}, len, false});
  }
  return rows;
}

// An op's block list and its sealings, as seal_op_blocks stored them.
using SealedRows = tl::expected<std::pair<BlockList, std::vector<core::ChunkSealing>>, SyncError>;
using SealedRowsChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<SealedRows>)>;

// The rows of an op that has none, sealed from its copy and stored by a job
// on the pool that runs beside the upload. Each block is found in so_far
// once sealed, before the rows are stored.
class RowSealing {
 public:
  void start(const asio::any_io_executor& executor, const UploadSite& site, const UploadRequest& request) {
    channel_ = std::make_shared<SealedRowsChannel>(executor, 1);
    so_far_ = std::make_shared<SealedSoFar>();
    auto seal = [op_id = request.op_id, spool = request.spool_file, hash = request.content_hash, fs = site.fs,
                 key = request.node_key, node = request.node_id, size = request.block_size, pool = site.pool,
                 so_far = so_far_](Store& store) -> SealedRows {
      std::vector<core::ChunkSealing> sealings;
      auto blocks = seal_op_blocks(store, op_id, spool, *fs, *key, node, size, hash, pool, &sealings, so_far.get());
      if (!blocks) return tl::unexpected(blocks.error());
      return std::pair{std::move(*blocks), std::move(sealings)};
    };
    auto task = [pool = site.pool, store = site.store, seal, channel = channel_]() -> asio::awaitable<void> {
      auto sealed = co_await run_on_store(*pool, store, seal);
      channel->try_send(boost::system::error_code{}, std::make_shared<SealedRows>(std::move(sealed)));
    };
    asio::co_spawn(executor, std::move(task), [channel = channel_](std::exception_ptr e) {
      if (e) channel->try_send(asio::error::operation_aborted, nullptr);
    });
  }

  bool started() const { return channel_ != nullptr; }
  const SealedSoFar& so_far() const { return *so_far_; }

  // The job's result once it has ended; none before.
  const SealedRows* ready() {
    if (!result_ && channel_) {
      channel_->try_receive(
          [&](boost::system::error_code ec, std::shared_ptr<SealedRows> rows) { take(ec, std::move(rows)); });
    }
    return result_ ? &*result_ : nullptr;
  }

  asio::awaitable<const SealedRows*> wait() {
    if (!result_) {
      auto [ec, rows] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
      take(ec, std::move(rows));
    }
    co_return &*result_;
  }

 private:
  void take(boost::system::error_code ec, std::shared_ptr<SealedRows> rows) {
    if (ec || !rows) {
      result_.emplace(tl::unexpect, aborted());
    } else {
      result_.emplace(std::move(*rows));
    }
  }

  std::shared_ptr<SealedRowsChannel> channel_;
  std::shared_ptr<SealedSoFar> so_far_;
  std::optional<SealedRows> result_;
};

using PutResult = client::api::ApiResult<void>;
using PutChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<PutResult>)>;

// One put, owning its sealed block until the server has answered; the
// buffer then goes back for a later block.
asio::awaitable<void> put_one(client::api::ServerApi* api, Uuid folder, SealedBlock sealed,
                              std::shared_ptr<BlockBuffers> buffers, std::shared_ptr<PutChannel> done) {
  auto put = co_await api->put_block(folder, sealed.id, sealed.bytes());
  buffers->give(std::move(sealed.buffer));
  done->try_send(boost::system::error_code{}, std::make_shared<PutResult>(std::move(put)));
}

// Puts of one op's blocks under way side by side, each on a connection of
// its own, and taken back in the order they were started.
class PutsInFlight {
 public:
  PutsInFlight(asio::any_io_executor executor, client::api::ServerApi* api, Uuid folder,
               std::shared_ptr<BlockBuffers> buffers)
      : executor_(std::move(executor)), api_(api), folder_(folder), buffers_(std::move(buffers)) {}

  std::size_t size() const { return pending_.size(); }

  void start(std::uint32_t idx, SealedBlock sealed) {
    auto done = std::make_shared<PutChannel>(executor_, 1);
    pending_.push_back({idx, done});
    // A put that ends by an exception still answers, so no taker waits for ever.
    asio::co_spawn(executor_, put_one(api_, folder_, std::move(sealed), buffers_, done), [done](std::exception_ptr e) {
      if (e) done->try_send(asio::error::operation_aborted, nullptr);
    });
  }

  struct Answer {
    std::uint32_t idx = 0;
    tl::expected<PutResult, SyncError> put;
  };
  asio::awaitable<Answer> take() {
    auto [idx, done] = std::move(pending_.front());
    pending_.pop_front();
    auto [ec, put] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !put) co_return Answer{idx, tl::unexpected(aborted())};
    co_return Answer{idx, std::move(*put)};
  }

 private:
  struct Pending {
    std::uint32_t idx = 0;
    std::shared_ptr<PutChannel> done;
  };
  asio::any_io_executor executor_;
  client::api::ServerApi* api_;
  Uuid folder_;
  std::shared_ptr<BlockBuffers> buffers_;
  std::deque<Pending> pending_;
};

using StepResult = tl::expected<std::optional<UploadOutcome>, SyncError>;
using StepChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<StepResult>)>;

// The store check-ins of an op's answered puts, run beside the puts that
// follow them: the loop that starts puts does not wait on the store while one
// runs. One at a time, in order; the blocks answered meanwhile go into the
// next one together (confirmed once the rows are stored, unless they are
// fresh). At most kPutsInFlight answered blocks wait for a check-in.
class CheckIns {
 public:
  using Stop = std::optional<tl::expected<UploadOutcome, SyncError>>;

  CheckIns(asio::any_io_executor executor, const UploadSite& site, const UploadRequest& request)
      : executor_(std::move(executor)),
        site_(site),
        folder_(request.folder_id),
        op_id_(request.op_id),
        confirm_(request.mode != UploadMode::fresh && request.mode != UploadMode::sealing) {}

  // The rows are stored now: the blocks answered before go with the next
  // check-in, and every later one is confirmed too.
  void confirm_from_now() {
    confirm_ = true;
    answered_.insert(answered_.begin(), unconfirmed_.begin(), unconfirmed_.end());
    unconfirmed_.clear();
  }

  // Records an answered block and starts a check-in when none runs; the
  // stop of one that has ended.
  asio::awaitable<Stop> add(std::uint32_t idx) {
    answered_.push_back(idx);
    if (running_) {
      Stop stop;
      if (answered_.size() <= kPutsInFlight) {
        const bool ended = running_->try_receive(
            [&](boost::system::error_code ec, std::shared_ptr<StepResult> step) { stop = stop_of(ec, step); });
        if (!ended) co_return std::nullopt;
      } else {
        stop = co_await receive();
      }
      running_.reset();
      if (stop) co_return stop;
    }
    start();
    co_return std::nullopt;
  }

  // Waits until every recorded block is checked in.
  asio::awaitable<Stop> drain() {
    for (;;) {
      if (running_) {
        auto stop = co_await receive();
        running_.reset();
        if (stop) co_return stop;
      }
      if (answered_.empty()) co_return std::nullopt;
      start();
    }
  }

  // After a stop: waits for the check-in under way, and records no more.
  asio::awaitable<void> drop() {
    answered_.clear();
    if (!running_) co_return;
    co_await receive();
    running_.reset();
  }

 private:
  static Stop stop_of(boost::system::error_code ec, const std::shared_ptr<StepResult>& step) {
    if (ec || !step) return tl::expected<UploadOutcome, SyncError>(tl::unexpect, aborted());
    if (!*step) return tl::expected<UploadOutcome, SyncError>(tl::unexpect, std::move(step->error()));
    if (**step) return std::move(**step);
    return std::nullopt;
  }

  asio::awaitable<Stop> receive() {
    auto [ec, step] = co_await running_->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return stop_of(ec, step);
  }

  void start() {
    std::vector<std::uint32_t> blocks;
    if (confirm_) {
      blocks = std::move(answered_);
    } else {
      unconfirmed_.insert(unconfirmed_.end(), answered_.begin(), answered_.end());
    }
    answered_.clear();
    auto done = std::make_shared<StepChannel>(executor_, 1);
    running_ = done;
    asio::co_spawn(executor_, check_in(site_, folder_, op_id_, std::move(blocks), done), [done](std::exception_ptr e) {
      if (e) done->try_send(asio::error::operation_aborted, nullptr);
    });
  }

  static asio::awaitable<void> check_in(UploadSite site, Uuid folder, std::int64_t op_id,
                                        std::vector<std::uint32_t> blocks, std::shared_ptr<StepChannel> done) {
    auto step = [folder, op_id, blocks = std::move(blocks), holder = site.holder](Store& store) {
      return check_in_uploaded_blocks(store, folder, holder, blocks, op_id);
    };
    auto verdict = co_await run_on_store(*site.pool, site.store, step);
    StepResult result = verdict ? StepResult(upload_outcome_of(*verdict)) : StepResult(tl::unexpect, verdict.error());
    done->try_send(boost::system::error_code{}, std::make_shared<StepResult>(std::move(result)));
  }

  asio::any_io_executor executor_;
  UploadSite site_;
  Uuid folder_;
  std::int64_t op_id_;
  bool confirm_;
  std::vector<std::uint32_t> answered_;
  std::vector<std::uint32_t> unconfirmed_;  // answered and checked in before the rows were stored
  std::shared_ptr<StepChannel> running_;
};

// One op's upload: blocks read and sealed ahead on the pool, several put at
// once, and confirmed in the store strictly in order as their answers come
// back, so the confirmed rows stay a prefix of the list whatever order the
// server finishes them in.
class BlockUploader {
 public:
  using Result = tl::expected<UploadOutcome, SyncError>;

  // With sealing, the rows are being sealed beside the upload; request's
  // rows are those planned from the copy's length until they are in.
  BlockUploader(UploadSite& site, UploadRequest& request, asio::any_io_executor executor,
                std::shared_ptr<CopyCursor> cursor, RowSealing* sealing)
      : site_(site),
        request_(request),
        sealing_(sealing),
        buffers_(std::make_shared<BlockBuffers>()),
        ahead_(site.pool, executor, std::move(cursor), buffers_, request.node_key, request.node_id),
        puts_(executor, site.api, request.folder_id, buffers_),
        check_ins_(executor, site, request) {}

  asio::awaitable<Result> run();

  // Settles the puts still under way, then gives `result` unless an earlier
  // block's put or confirmation stopped the upload first.
  asio::awaitable<Result> finish(Result result) {
    if (auto stop = co_await settle_all()) co_return std::move(*stop);
    co_return result;
  }

 private:
  // The oldest put's answer, handed to the check-ins when it went through;
  // none to go on. A failed put stops the upload once the blocks answered
  // before it are checked in.
  asio::awaitable<std::optional<Result>> settle_oldest() {
    auto answer = co_await puts_.take();
    if (!answer.put || !*answer.put) {
      if (auto stop = co_await check_ins_.drain()) co_return stop;
      if (!answer.put) co_return Result(tl::unexpect, std::move(answer.put.error()));
      client::log::debug(kPushTarget, "blok niet geüpload");
      co_return outcome_of_server_failure(std::move(answer.put->error()));
    }
    co_return co_await check_ins_.add(answer.idx);
  }

  // Settles puts in order until at most `keep` are under way; after one
  // stops, the rest are only waited for, never confirmed.
  asio::awaitable<std::optional<Result>> settle_down_to(std::size_t keep) {
    while (puts_.size() > keep) {
      if (auto stop = co_await settle_oldest()) {
        while (puts_.size() > 0) co_await puts_.take();
        co_await check_ins_.drop();
        co_return stop;
      }
    }
    co_return std::nullopt;
  }

  // Every put answered and every answered block checked in.
  asio::awaitable<std::optional<Result>> settle_all() {
    if (auto stop = co_await settle_down_to(0)) co_return stop;
    co_return co_await check_ins_.drain();
  }

  // The sealed rows in place of the planned ones, once the ids of the
  // blocks taken so far (put_ids) are found in them: none to go on.
  std::optional<Result> take_sealed_rows(const SealedRows& sealed, const std::vector<core::ByteArray<32>>& put_ids) {
    if (!sealed) return Result(tl::unexpect, sealed.error());
    std::vector<UploadChunk> rows = upload_rows_from_chunks(sealed->first);
    bool fits = rows.size() == request_.rows.size();
    for (std::size_t k = 0; fits && k < rows.size(); ++k) {
      fits = rows[k].len == request_.rows[k].len && (k >= put_ids.size() || rows[k].chunk_id == put_ids[k]);
    }
    if (!fits) return copy_changed_while_sealing();
    request_.rows = std::move(rows);
    request_.sealings = sealed->second;
    check_ins_.confirm_from_now();
    sealing_ = nullptr;
    return std::nullopt;
  }

  UploadSite& site_;
  UploadRequest& request_;
  RowSealing* sealing_;  // until its rows are taken
  std::shared_ptr<BlockBuffers> buffers_;
  SealAhead ahead_;
  PutsInFlight puts_;
  CheckIns check_ins_;
};

asio::awaitable<BlockUploader::Result> BlockUploader::run() {
  auto first = co_await upload_store_step(site_, request_.folder_id, request_.op_id, std::nullopt);
  if (!first) co_return Result(tl::unexpect, first.error());
  if (*first) co_return std::move(**first);

  const bool fresh = request_.mode == UploadMode::fresh;
  const auto& rows = request_.rows;
  // While the rows are being sealed: the ids of the blocks taken so far.
  std::vector<core::ByteArray<32>> put_ids;
  if (sealing_ && rows.empty()) {
    // Too many blocks planned: the sealing's own answer (too large, or a copy
    // that changed) is awaited before anything is put.
    if (auto stop = take_sealed_rows(*co_await sealing_->wait(), put_ids)) co_return std::move(*stop);
  }
  std::uint32_t largest = 0;
  for (const auto& row : rows) largest = std::max(largest, row.len);
  const std::size_t buffer_size = std::max<std::size_t>(1, std::min(request_.block_size, largest));
  // A confirmed row in resume mode waits for the server's answer before it
  // is read, so the window never runs past one.
  auto asks_server = [&](const UploadChunk& row) { return row.confirmed && request_.mode == UploadMode::resume; };
  auto want = [&](const UploadChunk& row) { return std::min<std::size_t>(buffer_size, row.len); };
  // The sealing that wrote these rows, when it was just done; while the rows
  // are being sealed, that of the block once it is sealed there. A block
  // sealed again with such a nonce that does not come out as that block is
  // other bytes under a nonce that is not theirs: never put.
  std::vector<std::optional<core::ByteArray<32>>> sealed_beside(rows.size());
  auto start = [&](std::size_t k, bool seal) {
    if (request_.sealings.size() == rows.size()) {
      ahead_.start(want(rows[k]), seal, request_.sealings[k], rows[k].chunk_id);
      return;
    }
    auto block = sealing_ && seal ? sealing_->so_far().find(k) : std::nullopt;
    if (block) sealed_beside[k] = block->id;
    ahead_.start(want(rows[k]), seal, block ? std::optional(block->sealing) : std::nullopt,
                 block ? block->id : rows[k].chunk_id);
  };
  std::size_t next = 0;  // the first row not yet started
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (sealing_) {
      if (const SealedRows* sealed = sealing_->ready()) {
        if (auto stop = take_sealed_rows(*sealed, put_ids)) co_return std::move(*stop);
      }
    }
    const UploadChunk& row = rows[k];
    bool seal = !row.confirmed;
    bool put = !row.confirmed;
    if (k == next) {
      if (asks_server(row)) {
        // The server is asked only once every earlier put has been answered.
        if (auto stop = co_await settle_all()) co_return std::move(*stop);
        auto has = co_await site_.api->has_block(request_.folder_id, row.chunk_id);
        if (!has) {
          client::log::debug(kPushTarget, "blok niet na te vragen");
          co_return outcome_of_server_failure(std::move(has.error()));
        }
        if (!*has) {
          client::log::debug(kPushTarget, "de server is een bevestigd blok kwijt", {{"idx", row.idx}});
          seal = put = true;
        } else if (row.idx == 0) {
          seal = true;  // a check of the rows against the copy, not put
        }
      }
      start(k, seal);
      ++next;
    }
    while (next < rows.size() && ahead_.pending() < kSealAhead && !asks_server(rows[next])) {
      start(next, !rows[next].confirmed);
      ++next;
    }
    auto block = co_await ahead_.take();
    if (!block) co_return Result(tl::unexpect, block.error());
    if (!seal) continue;
    if (block->read != row.len) co_return Result(tl::unexpect, storage_error(kSpoolNoLongerFitsDetail));
    SealedBlock sealed = std::move(*block->sealed);
    if (sealed_beside[k] && sealed.id != *sealed_beside[k]) co_return copy_changed_while_sealing();
    if (sealing_) {
      put_ids.push_back(sealed.id);
    } else if (sealed.id != row.chunk_id) {
      if (fresh) {
        client::log::warn(kPushTarget, "tijdelijke kopie past niet meer bij haar blokken", {{"idx", row.idx}});
        co_return copy_changed();
      }
      client::log::warn(kPushTarget, "de blokrijen horen niet bij deze sleutel en knoop; opnieuw uit de spool",
                        {{"idx", row.idx}});
      co_return UploadOutcome{UploadOutcome::Failed{std::string(kRowsStale)}};
    }
    if (!put) continue;
    puts_.start(row.idx, std::move(sealed));
    if (auto stop = co_await settle_down_to(kPutsInFlight - 1)) co_return std::move(*stop);
  }
  if (sealing_) {
    if (auto stop = take_sealed_rows(*co_await sealing_->wait(), put_ids)) co_return std::move(*stop);
  }
  co_return UploadOutcome{UploadOutcome::Uploaded{}};
}

}  // namespace

UploadOutcome upload_outcome_of_error(const client::ClientError& error) {
  auto sorted = push_error_outcome(error);
  if (auto* wait = std::get_if<PushWait>(&sorted)) return UploadOutcome{UploadOutcome::Wait{wait->kind}};
  return UploadOutcome{UploadOutcome::Failed{std::get<PushFailed>(sorted).text}};
}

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
          return UploadOutcome{UploadOutcome::UnitStatus{v.status}};
        }
      },
      verdict.value);
}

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
  const bool sealing = request.mode == UploadMode::sealing;
  const bool all_confirmed = std::all_of(request.rows.begin(), request.rows.end(),
                                         [](const UploadChunk& row) { return row.confirmed; });
  if (request.mode != UploadMode::resume && !sealing && all_confirmed) {
    co_return UploadOutcome{UploadOutcome::Uploaded{}};
  }
  if (!request.spool_file) co_return Result(tl::unexpect, error_no_spool_copy());

  auto executor = co_await asio::this_coro::executor;
  // Before anything is put while the rows are sealed, the whole copy is
  // found to be the op's content: no other bytes are sent.
  CopyCheck check{sealing, sealing ? request.content_hash : std::nullopt};
  // The rows are sealed once the check has passed, beside the upload: the
  // first put waits for the check, which has the pool's threads to itself.
  RowSealing rows;
  auto opened = co_await open_copy(site, site.store->spool_dir() / *request.spool_file, std::move(check));
  if (!opened) co_return Result(tl::unexpect, opened.error());
  if (sealing) {
    rows.start(executor, site, request);
    request.rows = planned_rows((*opened)->size, request.block_size);
  }
  BlockUploader uploader(site, request, executor, std::move(*opened), sealing ? &rows : nullptr);
  // Puts still under way when the blocks stop are answered first: those of
  // earlier blocks are confirmed as far as they went through.
  auto result = co_await uploader.run();
  result = co_await uploader.finish(std::move(result));
  // The sealing job never outlives the upload: it stores rows.
  if (rows.started()) co_await rows.wait();
  co_return result;
}

namespace {
constexpr std::string_view kCopyUndeletableLog = "spoolkopie niet te wissen";
}  // namespace

boost::asio::awaitable<void> remove_spool_copies(UploadSite site, std::optional<std::string> spool_file) {
  if (!spool_file) co_return;
  std::vector<std::string> one{std::move(*spool_file)};
  co_await remove_spool_copies(std::move(site), std::move(one));
}

boost::asio::awaitable<void> remove_spool_copies(UploadSite site, std::vector<std::string> spool_files) {
  if (spool_files.empty()) co_return;
  // Unlinks on a journalling disk wait mostly on the file system, not on the
  // processor, and several of them overlap well: a long list goes in a few
  // jobs side by side, each of at least kRemovalsPerJob names.
  const std::size_t jobs = std::clamp<std::size_t>(spool_files.size() / kRemovalsPerJob, 1, kRemovalJobsAtOnce);
  using Removed = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;
  // Taken first: GCC 12 destroys a temporary of a full expression that holds a co_await twice.
  const auto executor = co_await asio::this_coro::executor;
  auto removed = std::make_shared<Removed>(executor, jobs);
  for (std::size_t j = 0; j < jobs; ++j) {
    std::vector<std::string> part;
    part.reserve(spool_files.size() / jobs + 1);
    for (std::size_t i = j; i < spool_files.size(); i += jobs) part.push_back(std::move(spool_files[i]));
    auto task = [site, part = std::move(part), removed]() mutable -> asio::awaitable<void> {
      auto remove = [store = site.store, fs = site.fs, names = std::move(part)] {
        return remove_spool_files(*store, *fs, names);
      };
      auto failed = co_await client::run_blocking(*site.pool, remove);
      removed->try_send(boost::system::error_code{}, failed ? *failed : 1);
    };
    asio::co_spawn(executor, std::move(task), [removed](std::exception_ptr e) {
      if (e) removed->try_send(boost::system::error_code{}, 1);
    });
  }
  std::size_t failed = 0;
  for (std::size_t j = 0; j < jobs; ++j) {
    auto [ec, n] = co_await removed->async_receive(asio::as_tuple(asio::use_awaitable));
    failed += ec ? 1 : n;
  }
  for (std::size_t i = 0; i < failed; ++i) client::log::warn(kPushTarget, kCopyUndeletableLog);
}

boost::asio::awaitable<void> set_spool_copies_aside(UploadSite site, std::vector<std::string> spool_files) {
  if (spool_files.empty()) co_return;
  using Aside = std::pair<std::vector<std::filesystem::path>, std::vector<std::string>>;
  auto aside = [store = site.store, fs = site.fs, names = spool_files] {
    Aside out;
    for (const auto& name : names) {
      auto set = set_spool_file_aside(*store, *fs, name);
      if (!set) {
        out.second.push_back(name);
      } else if (*set) {
        out.first.push_back(std::move(**set));
      }
    }
    return out;
  };
  auto set = co_await client::run_blocking(*site.pool, aside);
  if (!set) {
    co_await remove_spool_copies(std::move(site), std::move(spool_files));
    co_return;
  }
  for (auto& path : set->first) {
    boost::asio::post(*site.pool, [fs = site.fs, path = std::move(path)] {
      if (!remove_set_aside_copy(*fs, path)) client::log::warn(kPushTarget, kCopyUndeletableLog);
    });
  }
  co_await remove_spool_copies(std::move(site), std::move(set->second));
}

}  // namespace lockwren::sync
