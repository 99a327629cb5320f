#include <lockwren/sync/pull/fetch.hpp>

#include <array>
#include <cassert>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/client/async_worker.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/node_meta.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/shared_keys.hpp>
#include <lockwren/sync/engine/engine_parts.hpp>
#include <lockwren/sync/fs/parent_dirs.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/reads/item_target.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include "pull/fetch_store.hpp"

namespace lockwren::sync {

namespace {

namespace asio = boost::asio;
namespace log = client::log;

// The sealed form of a chunk is its plain bytes plus this much envelope.
constexpr std::uint64_t kChunkEnvelopeBytes = core::kSealedChunkOverhead;

// Blocks of a file of several blocks that are on their way at once (asked,
// read, opened, or waiting for the hash or the file): the network, the
// opening and the writing overlap, while memory stays at a few blocks.
constexpr std::size_t kBlocksInFlight = 6;

struct VersionMeta {
  core::NodeMeta meta;
  std::shared_ptr<const core::Key32> key;
};

// The opened metadata from the unit's view when it holds the version.
std::optional<VersionMeta> meta_from_view(Engine& engine, const Uuid& unit, const Uuid& node, std::uint64_t seq) {
  std::lock_guard lock(engine.units.mutex);
  auto view = engine.units.value.find(unit);
  if (view == engine.units.value.end()) return std::nullopt;
  engine.units_used.insert(unit);
  auto versions = view->second.versions.find(node);
  if (versions == view->second.versions.end()) return std::nullopt;
  for (const auto& v : versions->second) {
    if (v.seq == seq) return VersionMeta{v.meta, v.node_key};
  }
  return std::nullopt;
}

// The opened metadata from the stored rows: the unit's key ring from its row
// and state, read in a transaction of its own, opens the version's row.
tl::expected<VersionMeta, SyncError> meta_from_store(Store& store, const Uuid& unit, const VersionRow& version,
                                                     const client::tree::AccountContext& account) {
  auto state = with_read_tx(store, [&](Transaction& tx) { return read_folder_and_snapshot(tx.db(), unit); });
  if (!state) return tl::unexpected(state.error());
  const FolderRow& row = state->first;
  auto ring = open_unit_key_ring(row.folder_id, state->second.state.generation, row.my_grant, row.ring_blob,
                                 account.account_secret, account.user_id, account.pins);
  if (!ring) return tl::unexpected(ring_unreadable_error());
  auto opened = open_version_row(*ring, row.folder_id, version);
  if (!opened) return tl::unexpected(SyncError(SyncError::Crypto{std::string(kMetaUnreadableText)}));
  return VersionMeta{std::move(opened->meta), std::move(opened->node_key)};
}

bool layout_fits(const core::NodeMeta& meta, const VersionRow& row) {
  if (meta.kind != core::NodeKind::File || meta.chunks.size() != row.chunk_ids.size()) return false;
  for (std::size_t i = 0; i < meta.chunks.size(); ++i) {
    if (meta.chunks[i].id != row.chunk_ids[i]) return false;
  }
  return core::check_chunk_layout(meta).has_value();
}

// The hasher and the writer travel together into each blocking step. A
// streamed fetch has no writer: its blocks go to the caller's chunk sink.
struct Sink {
  core::primitives::Blake3Hasher hasher;
  std::unique_ptr<FsWriter> writer;
  FetchChunkSink chunks;
  std::uint64_t handed = 0;  // bytes given to chunks
  std::uint64_t size = 0;    // the whole content's, from the metadata

  // The plain bytes of the next block in chunk order, already checked.
  FsResult<void> put(core::ByteView plain) {
    if (!chunks) return writer->write(plain);
    auto taken = chunks(handed, plain, size);
    handed += plain.size();
    return taken;
  }
};

// A file's one block on its way: the server's answer, whether the body fits
// the chunk's sealed length and hashes to its id, and its plain bytes once
// opened. It waits unopened and is opened in the step that writes it.
struct Arrived {
  std::optional<client::api::ApiResult<core::Bytes>> body;  // emptied once taken
  bool too_long = false;
  bool fits_id = false;
  bool opened = false;
  std::shared_ptr<core::SecretBytes> plain;  // of a block opened on its own; wiped when dropped
  core::ByteView plain_bytes;                // the opened bytes, in plain or in the fetch's buffers
  std::shared_ptr<core::Bytes> sealed;       // not opened yet
};

// open_chunk checks the id before anything else, so a block that opens fits
// it; only a refusal is hashed once more, to tell a swapped block from one
// that does not open. With into, the plain bytes are opened into it.
void open_arrived(Arrived& got, const core::Key32& key, const Uuid& node, const core::ChunkRef& chunk,
                  core::ByteView sealed, core::SecretBytes* into = nullptr) {
  if (into != nullptr) {
    const std::size_t length = sealed.size() < kChunkEnvelopeBytes
                                   ? 0
                                   : std::min<std::size_t>(sealed.size() - kChunkEnvelopeBytes, into->size());
    const core::MutableByteView plain = into->mutable_view().first(length);
    got.opened = core::open_chunk_into(key, node, chunk, sealed, plain).has_value();
    if (got.opened) got.plain_bytes = plain;
  } else {
    auto plain = core::open_chunk(key, node, chunk, sealed);
    got.opened = plain.has_value();
    if (plain) {
      got.plain = std::make_shared<core::SecretBytes>(std::move(*plain));
      got.plain_bytes = got.plain->view();
    }
  }
  got.fits_id = got.opened || core::primitives::blake3(sealed) == chunk.id;
}

// Requests a file's one block and checks its length.
asio::awaitable<std::shared_ptr<Arrived>> receive_block(std::shared_ptr<Engine> engine, Uuid unit,
                                                        core::ChunkRef chunk) {
  auto got = std::make_shared<Arrived>();
  // The transport stops at the chunk's sealed length: a longer body is
  // damage, whatever it hashes to, and is never read or kept whole.
  const std::uint64_t sealed_length = std::uint64_t{chunk.length} + kChunkEnvelopeBytes;
  got->body = co_await engine->api->get_block(unit, chunk.id, sealed_length);
  if (!*got->body && client::api::reply_too_large(got->body->error())) {
    got->body = core::Bytes{};
    got->too_long = true;
  } else if (auto& body = *got->body) {
    got->too_long = body->size() > sealed_length;
    if (!got->too_long) {
      got->sealed = std::make_shared<core::Bytes>(std::move(*body));
      body->clear();
    }
  }
  co_return got;
}

// What a fetch needs before its first block, made in one blocking job: the
// store's rows, the destination's directory, the version's metadata from the
// unit's view and, once that metadata fits the rows, the temporary file (a
// streamed fetch has neither directory nor file). A version known damaged
// stops it after the read; metadata the view does not hold, or that does not
// fit, is left to the caller.
struct Prepared {
  FetchContext context;
  std::filesystem::path dir;
  std::optional<VersionMeta> meta;
  std::optional<FsTemp> temp;
};

tl::expected<Prepared, SyncError> prepare_fetch(Store& store, Engine& engine, const Uuid& unit, const Uuid& node,
                                                std::optional<std::uint64_t> version,
                                                const std::filesystem::path* destination) {
  // Open ops do not stop a fetch: the outbox is not read.
  auto context = read_fetch_context(store, unit, node, unit, version, false);
  if (!context) return tl::unexpected(context.error());
  Prepared out{std::move(*context), {}, std::nullopt, std::nullopt};
  if (out.context.version.corrupt) return out;
  out.meta = meta_from_view(engine, unit, node, out.context.version.seq);
  if (destination == nullptr) return out;
  const bool make_temp = out.meta && layout_fits(out.meta->meta, out.context.version);
  // The temporary file's own walk down to its directory meets each directory
  // on the way as the check would, with the same errors: no walk of its own
  // for a plain path.
  auto plain = make_temp ? plain_parent_dir(*destination) : std::nullopt;
  if (plain) {
    out.dir = std::move(*plain);
  } else {
    auto dir = check_parent_dirs(*engine.fs, *destination);
    if (!dir) return tl::unexpected(dir.error());
    out.dir = std::move(*dir);
  }
  if (make_temp) {
    auto temp = engine.fs->create_unnamed(out.dir, destination->filename().string());
    if (!temp) return tl::unexpected(temp.error());
    out.temp = std::move(*temp);
  }
  return out;
}

// The whole content as the metadata records it, and the final move into place.
struct Finish {
  core::ByteArray<32> content_hash{};
  std::uint64_t size = 0;
  std::shared_ptr<SyncFs> fs;
  std::filesystem::path temp_path;
  // Shared: a path copy allocates per component. None when streamed.
  std::shared_ptr<const std::filesystem::path> destination;
};

// One block in chunk order, on the blocking pool: opened here when it was
// not opened ahead, fed to the hasher and written; the last block also
// checks the whole content, syncs the file and renames it into place, so a
// small file costs one step. The plain bytes stay with the block: they are
// wiped when the caller drops it, outside the step that the next block waits
// for.
struct StepOutcome {
  std::optional<SyncError> error{};
  bool not_open = false;  // the block hashes to its id but does not open
  bool mismatch = false;  // the block does not hash to its id
  bool damaged = false;   // the whole content does not add up
};

// Checks the whole content written, syncs the file and renames it into place.
StepOutcome place_file(Sink& sink, std::uint64_t written, const Finish& finish) {
  StepOutcome out;
  if (sink.hasher.finalize() != finish.content_hash || written != finish.size) {
    out.damaged = true;
    return out;
  }
  if (!sink.writer) return out;  // streamed: no file to place
  auto synced = sink.writer->sync();
  if (!synced) {
    sink.writer.reset();
    out.error = synced.error();
    return out;
  }
  // The temporary file sits in the destination's directory: renamed through
  // the directory opened to make it, else by path.
  auto moved = sink.writer->rename_in_dir(finish.destination->filename().native());
  sink.writer.reset();
  if (!moved) {
    out.error = moved.error();
  } else if (!*moved) {
    if (auto renamed = finish.fs->rename(finish.temp_path, *finish.destination); !renamed) out.error = renamed.error();
  }
  return out;
}

StepOutcome write_block(Sink& sink, Arrived& got, const core::Key32& key, const Uuid& node, const core::ChunkRef& chunk,
                        std::uint64_t written_before, const Finish* finish) {
  StepOutcome out;
  if (got.sealed) {
    open_arrived(got, key, node, chunk, *got.sealed);
    got.sealed.reset();
    if (!got.fits_id) {
      out.mismatch = true;
      return out;
    }
    if (!got.opened) {
      out.not_open = true;
      return out;
    }
  }
  sink.hasher.update(got.plain_bytes);
  auto wrote = sink.put(got.plain_bytes);
  if (!wrote) {
    out.error = wrote.error();
    return out;
  }
  if (finish == nullptr) return out;
  return place_file(sink, written_before + chunk.length, *finish);
}

// Where a block of a file of several blocks is read and opened: buffers of
// the largest chunk, made once per fetch without a zero fill and reused for
// block after block, so their pages are touched once. The plain bytes stay
// until the fetch ends and are wiped then.
struct BlockBuffers {
  std::unique_ptr<std::uint8_t[]> sealed;
  core::SecretBytes plain;
};

// A block of a file of several blocks once it opened (its plain bytes, in
// its buffers) or failed.
struct OpenedBlock {
  std::optional<SyncError> failure;
  core::ByteView plain;
};

// The in-order end of a fetch of several blocks. The content hash and the
// file take the opened blocks in chunk order, each in a lane of its own, so
// that one block is hashed while the one before it is written. The pool
// thread that opens the block a lane waits for runs that lane, on through
// every later block already opened: no trip back to the fetch's task
// between blocks. A lane stops at the first failed block that it or the
// other lane met, and not before: each block before it still reaches both,
// so a streamed fetch hands on every good block ahead of a bad one.
class InOrderLanes {
 public:
  InOrderLanes(std::size_t blocks, std::shared_ptr<Sink> sink) : blocks_(blocks), sink_(std::move(sink)) {}

  // Hands block at on (only its first outcome counts) and runs the lanes on
  // through it: on a pool thread only, since a lane hashes and writes.
  void publish(std::size_t at, OpenedBlock block) {
    {
      std::lock_guard lock(mutex_);
      if (!blocks_[at]) blocks_[at] = std::move(block);
    }
    run(kHash);
    run(kWrite);
  }

  // Hands on a failed block without running a lane, so that an io thread
  // may: a lane that waits for this very block stops here at once; else the
  // lane that reaches it stops there.
  void publish_failure(std::size_t at, SyncError error) {
    std::lock_guard lock(mutex_);
    if (!blocks_[at]) blocks_[at] = OpenedBlock{error, {}};
    for (const Lane lane : {kHash, kWrite}) {
      if (!running_[lane] && next_[lane] == at) fail(at, error);
    }
  }

  // A block fetched ahead of chunk order failed: the lanes stop there now,
  // not once they reach it, so its reader hears of it without waiting for
  // the blocks before it.
  void fail_at_once(std::size_t at, SyncError error) {
    std::lock_guard lock(mutex_);
    fail(at, std::move(error));
  }

  // No lane starts another block.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

  // The blocks both lanes have taken.
  std::size_t done() const {
    std::lock_guard lock(mutex_);
    return std::min(next_[kHash], next_[kWrite]);
  }

  // The first failure in chunk order, and the blocks before it.
  std::optional<std::pair<SyncError, std::size_t>> failure() const {
    std::lock_guard lock(mutex_);
    if (!failure_) return std::nullopt;
    return std::pair{*failure_, failed_at_};
  }

 private:
  enum Lane : std::size_t { kHash = 0, kWrite = 1 };

  void run(Lane lane) {
    assert(!client::on_async_worker() && "a lane hashes and writes on the blocking pool only");
    std::unique_lock lock(mutex_);
    if (running_[lane]) return;
    running_[lane] = true;
    std::size_t& next = next_[lane];
    while (!stops_at(next) && next < blocks_.size() && blocks_[next]) {
      const OpenedBlock& block = *blocks_[next];
      if (block.failure) {
        fail(next, *block.failure);
        break;
      }
      lock.unlock();
      std::optional<SyncError> error;
      if (lane == kHash) {
        sink_->hasher.update(block.plain);
      } else if (auto wrote = sink_->put(block.plain); !wrote) {
        error = wrote.error();
      }
      lock.lock();
      if (error) {
        fail(next, std::move(*error));
        break;
      }
      ++next;
    }
    running_[lane] = false;
  }

  void fail(std::size_t at, SyncError error) {
    if (!failure_ || at < failed_at_) {
      failure_ = std::move(error);
      failed_at_ = at;
    }
  }

  bool stops_at(std::size_t at) const { return stopped_ || (failure_ && at >= failed_at_); }

  mutable std::mutex mutex_;
  std::vector<std::optional<OpenedBlock>> blocks_;  // by chunk; sized once
  std::array<std::size_t, 2> next_{};
  std::array<bool, 2> running_{};
  bool stopped_ = false;
  std::optional<SyncError> failure_;
  std::size_t failed_at_ = 0;
  std::shared_ptr<Sink> sink_;
};

// What a fetch of several blocks found wrong with a block.
struct BlockFaults {
  SyncError damaged;   // too long, cut short or not opening
  SyncError mismatch;  // not hashing to its id
};

// Where the blocks fetched ahead of chunk order go once checked.
struct EarlyBlocks {
  FetchChunkSink sink;
  std::uint64_t size = 0;  // the whole content's
};

// Asks for block at of a file of several blocks straight into its buffers
// (the sealed length is the cap: a longer body is damage, never read whole),
// opens it on the blocking pool and hands it to the lanes there. A block
// fetched ahead (early, starting at offset) goes to early's sink first.
asio::awaitable<void> fetch_block(std::shared_ptr<Engine> engine, Uuid unit, Uuid node,
                                  std::shared_ptr<const core::Key32> key, core::ChunkRef chunk, std::size_t at,
                                  std::shared_ptr<BlockBuffers> buffer, std::shared_ptr<InOrderLanes> lanes,
                                  std::shared_ptr<const BlockFaults> faults, std::shared_ptr<const EarlyBlocks> early,
                                  std::uint64_t offset) {
  const auto failed = [&](SyncError error) {
    if (early) lanes->fail_at_once(at, error);
    lanes->publish_failure(at, std::move(error));
  };
  const std::uint64_t sealed_length = std::uint64_t{chunk.length} + kChunkEnvelopeBytes;
  const core::MutableByteView into(buffer->sealed.get(), static_cast<std::size_t>(sealed_length));
  auto length = co_await engine->api->get_block_into(unit, chunk.id, into);
  if (!length) {
    const bool too_long = client::api::reply_too_large(length.error());
    failed(too_long ? faults->damaged : sync_error_from_api(length.error(), unit));
    co_return;
  }
  const core::ByteView sealed = into.first(*length);
  auto open = [key, node, chunk, at, sealed, buffer, lanes, faults, early, offset] {
    Arrived got;
    open_arrived(got, *key, node, chunk, sealed, &buffer->plain);
    OpenedBlock block;
    if (!got.fits_id) {
      block.failure = faults->mismatch;
    } else if (!got.opened) {
      block.failure = faults->damaged;
    } else {
      block.plain = got.plain_bytes;
      if (early) {
        if (auto taken = early->sink(offset, block.plain, early->size); !taken) block.failure = taken.error();
      }
    }
    if (early && block.failure) lanes->fail_at_once(at, *block.failure);
    lanes->publish(at, std::move(block));
  };
  auto opened = co_await client::run_blocking(engine->runtime.blocking_pool(), open);
  if (!opened) failed(storage_error("taak afgebroken"));
}

// How a fetch's blocks came: the first error, and the blocks taken in
// chunk order.
struct TakenBlocks {
  std::optional<SyncError> error;
  std::uint32_t blocks = 0;  // blocks taken in chunk order
};

// The blocks of a file of several blocks fetched ahead of chunk order: the
// chunks [begin, end), none when early is empty.
struct AheadBlocks {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::shared_ptr<const EarlyBlocks> early;
};

// The chunks covering first's range, when they do not start with the first
// chunk, at most kBlocksInFlight of them.
AheadBlocks ahead_blocks(const std::vector<core::ChunkRef>& chunks, std::uint64_t size, FetchFirst first) {
  AheadBlocks out;
  if (!first.early || first.length == 0 || first.offset >= size) return out;
  const std::uint64_t last = first.offset + std::min(first.length, size - first.offset) - 1;
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::uint64_t end = start + chunks[i].length;
    if (first.offset >= start && first.offset < end) out.begin = i;
    if (last >= start && last < end) out.end = i + 1;
    start = end;
  }
  if (out.begin == 0 || out.end <= out.begin) return AheadBlocks{};
  out.end = std::min(out.end, out.begin + kBlocksInFlight);
  out.early = std::make_shared<const EarlyBlocks>(EarlyBlocks{std::move(first.early), size});
  return out;
}

// The content of a file of several blocks into the sink, checked whole and
// placed: up to kBlocksInFlight blocks at once (besides those fetched
// ahead, which are asked for first), one progress call per block in chunk
// order. Every block's task has ended when this returns.
asio::awaitable<TakenBlocks> fetch_blocks(std::shared_ptr<Engine> engine, Uuid unit, Uuid node,
                                          std::shared_ptr<const core::Key32> key, std::vector<core::ChunkRef> chunks,
                                          std::shared_ptr<Sink> sink, std::shared_ptr<const Finish> finish,
                                          std::shared_ptr<const BlockFaults> faults, const CancelToken& cancel,
                                          const FetchProgress& progress, AheadBlocks ahead) {
  const auto executor = co_await asio::this_coro::executor;
  auto lanes = std::make_shared<InOrderLanes>(chunks.size(), sink);
  // Each block's task says once that it ended.
  using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ended = std::make_shared<Ended>(executor, chunks.size());
  std::uint64_t largest = 0;
  for (const auto& c : chunks) largest = std::max<std::uint64_t>(largest, c.length);
  const auto plain = static_cast<std::size_t>(largest);
  const auto make_buffers = [plain](std::size_t n) {
    std::vector<std::shared_ptr<BlockBuffers>> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::make_shared<BlockBuffers>(
          BlockBuffers{std::make_unique_for_overwrite<std::uint8_t[]>(plain + kChunkEnvelopeBytes),
                       core::SecretBytes::for_overwrite(plain)}));
    }
    return out;
  };
  // A block fetched ahead keeps its buffers until the lanes reach it; the
  // others take turns in the ring, in chunk order around the gap.
  const std::size_t ahead_count = ahead.end - ahead.begin;
  const std::size_t in_order = chunks.size() - ahead_count;
  const auto in_order_index = [&](std::size_t k) { return k < ahead.begin ? k : k + ahead_count; };
  const auto ahead_buffers = make_buffers(ahead_count);
  const auto buffers = make_buffers(std::min(kBlocksInFlight, in_order));
  std::vector<std::uint64_t> offsets(chunks.size(), 0);
  for (std::size_t i = 1; i < chunks.size(); ++i) offsets[i] = offsets[i - 1] + chunks[i - 1].length;

  TakenBlocks out;
  std::size_t requested = 0;
  std::size_t running = 0;
  std::size_t reported = 0;  // blocks both lanes took, told to progress
  std::uint64_t written = 0;
  bool stopping = false;
  const auto stop_if_cancelled = [&] {
    if (auto stop = cancel.check_cancelled(); !stop) {
      out.error = stop.error();
      stopping = true;
      lanes->stop();
    }
  };
  std::size_t requested_ahead = 0;
  const auto spawn = [&](std::size_t at, std::shared_ptr<BlockBuffers> buffer,
                         std::shared_ptr<const EarlyBlocks> early) {
    auto task = fetch_block(engine, unit, node, key, chunks[at], at, std::move(buffer), lanes, faults, std::move(early),
                            offsets[at]);
    auto end = [ended](std::exception_ptr) { ended->try_send(boost::system::error_code{}); };
    asio::co_spawn(executor, std::move(task), end);
    ++running;
  };
  // The k-th block in chunk order uses buffers k % buffers.size(), free once
  // both lanes took the block before it in that slot.
  const auto request_more = [&] {
    for (; !stopping && requested_ahead < ahead_count; ++requested_ahead) {
      spawn(ahead.begin + requested_ahead, ahead_buffers[requested_ahead], ahead.early);
    }
    while (!stopping && requested < in_order &&
           (requested < buffers.size() || reported > in_order_index(requested - buffers.size()))) {
      spawn(in_order_index(requested), buffers[requested % buffers.size()], nullptr);
      ++requested;
    }
  };
  stop_if_cancelled();
  request_more();
  const auto token = asio::as_tuple(asio::use_awaitable);
  while (running > 0) {
    co_await ended->async_receive(token);
    --running;
    if (!stopping) stop_if_cancelled();
    const std::size_t done = lanes->done();
    while (!stopping && reported < done) {
      written += chunks[reported++].length;
      if (progress) progress(written, finish->size);
      stop_if_cancelled();
    }
    if (lanes->failure()) stopping = true;
    request_more();
  }
  if (auto failed = lanes->failure(); failed && !out.error) {
    out.error = std::move(failed->first);
    out.blocks = static_cast<std::uint32_t>(failed->second);
  }
  if (out.error) co_return out;
  if (reported < chunks.size()) {
    out.error = storage_error("taak afgebroken");  // a step dropped or thrown before its block was taken
    co_return out;
  }
  out.blocks = static_cast<std::uint32_t>(chunks.size());
  auto place = [sink, written, finish] { return place_file(*sink, written, *finish); };
  auto placed = co_await client::run_blocking(engine->runtime.blocking_pool(), place);
  if (!placed) {
    out.error = storage_error("taak afgebroken");
  } else if (placed->damaged) {
    out.error = faults->damaged;
  } else if (placed->error) {
    out.error = std::move(*placed->error);
  }
  co_return out;
}

// The version's opened metadata: the one the prepare found in the unit's
// view, else opened from the stored rows with the account's secret and pins
// as the trust state holds them (the lock is held only for the copy).
asio::awaitable<tl::expected<VersionMeta, SyncError>> version_meta(std::shared_ptr<Engine> engine, Uuid unit,
                                                                   const VersionRow& row,
                                                                   std::optional<VersionMeta> from_view) {
  if (from_view) co_return std::move(*from_view);
  auto account = co_await trusted_account(*engine);
  auto open = [unit, row, account](Store& store) { return meta_from_store(store, unit, row, *account); };
  co_return co_await run_on_store(engine->runtime, engine->store, open);
}

// The temporary file beside the destination, made here when the prepare
// left it (its metadata was not at hand then).
asio::awaitable<tl::expected<void, SyncError>> make_temp_file(asio::thread_pool& pool, std::shared_ptr<SyncFs> fs,
                                                              Prepared& prepared,
                                                              const std::filesystem::path& destination) {
  if (prepared.temp) co_return tl::expected<void, SyncError>{};
  const std::string name = destination.filename().string();
  auto create = [fs, dir = prepared.dir, name] { return fs->create_unnamed(dir, name); };
  auto temp = co_await client::run_blocking(pool, create);
  if (!temp) co_return tl::unexpected(storage_error("taak afgebroken"));
  if (!*temp) co_return tl::unexpected(temp->error());
  prepared.temp = std::move(**temp);
  co_return tl::expected<void, SyncError>{};
}

// A file of one block waits for its only block in this task: no task or
// slot of its own to hand it over. A step dropped on the pool drops the sink
// too: its writer is left alone.
asio::awaitable<TakenBlocks> fetch_single_block(std::shared_ptr<Engine> engine, Uuid unit, Uuid node,
                                                std::shared_ptr<const core::Key32> key, core::ChunkRef chunk,
                                                std::shared_ptr<Sink>& sink, std::shared_ptr<const Finish> finish,
                                                const BlockFaults& faults, const CancelToken& cancel,
                                                const FetchProgress& progress) {
  TakenBlocks out;
  if (auto stop = cancel.check_cancelled(); !stop) {
    out.error = stop.error();
    co_return out;
  }
  std::shared_ptr<Arrived> got = co_await receive_block(engine, unit, chunk);
  if (!got->body) {
    out.error = storage_error("taak afgebroken");
    co_return out;
  }
  if (!*got->body) {
    out.error = sync_error_from_api(got->body->error(), unit);
    co_return out;
  }
  ++out.blocks;
  if (got->too_long) {
    out.error = faults.damaged;
    co_return out;
  }
  if (!sink) {
    out.error = storage_error(kWriterLostText);
    co_return out;
  }
  // The only block is also the last: nothing written before it, and its
  // step places the file.
  auto step = [sink, got, key, node, chunk, finish]() {
    return write_block(*sink, *got, *key, node, chunk, 0, finish.get());
  };
  auto stepped = co_await client::run_blocking(engine->runtime.blocking_pool(), step);
  got.reset();
  if (!stepped) {
    out.error = storage_error("taak afgebroken");
    sink.reset();
    co_return out;
  }
  if (stepped->mismatch) {
    out.error = faults.mismatch;
  } else if (stepped->not_open || stepped->damaged) {
    out.error = faults.damaged;
  } else if (stepped->error) {
    out.error = *stepped->error;
  } else if (progress) {
    progress(chunk.length, finish->size);
  }
  co_return out;
}

// The destination was never touched; the temporary file goes (one never
// named went with its writer).
asio::awaitable<void> remove_temp_file(asio::thread_pool& pool, std::shared_ptr<Sink> sink, std::shared_ptr<SyncFs> fs,
                                       std::shared_ptr<const Finish> finish) {
  auto cleanup = [sink, fs, finish]() -> FsResult<void> {
    if (sink) sink->writer.reset();
    auto removed = fs->remove(finish->temp_path);
    if (!removed && removed.error() == io_error_from_kind(IoErrorKind::NotFound)) return {};
    return removed;
  };
  auto removed = co_await client::run_blocking(pool, cleanup);
  if (!removed || !*removed) log::warn(kFetchTarget, "tijdelijk bestand niet te wissen");
}

// A block that does not fit its id blocks the unit; a damaged version is
// marked corrupt. The fetch answers the error either way.
asio::awaitable<tl::expected<FetchedVersion, SyncError>> report_failed_fetch(std::shared_ptr<Engine> engine, Uuid unit,
                                                                             Uuid node, std::uint64_t seq,
                                                                             SyncError error, std::uint32_t blocks) {
  using Result = tl::expected<FetchedVersion, SyncError>;
  if (const auto* integrity = std::get_if<SyncError::Integrity>(&error.value());
      integrity && std::holds_alternative<BlockKind::BlockMismatch>(integrity->block.detail)) {
    const BlockKind report = integrity->block;
    auto record = [unit, report](Store& store) { return record_fetch_tamper(store, unit, report); };
    auto recorded = co_await run_on_store(engine->runtime, engine->store, record);
    if (!recorded) co_return Result(tl::unexpect, recorded.error());
    discard_unit_view(*engine, unit);
    log::warn(kFetchTarget, "blok past niet bij zijn id; de eenheid is geblokkeerd");
    co_return Result(tl::unexpect, error);
  }
  if (std::holds_alternative<SyncError::Corrupt>(error.value())) {
    co_return Result(tl::unexpect, co_await mark_version_corrupt(engine->runtime.blocking_pool(), engine->store, unit,
                                                                 node, seq, error));
  }
  log::debug(kFetchTarget, "inhoud niet opgehaald", {{"chunks", blocks}});
  co_return Result(tl::unexpect, error);
}

// Into a file at target, or, without one, block by block into chunks.
asio::awaitable<tl::expected<FetchedVersion, SyncError>> fetch_version(
    std::shared_ptr<Engine> engine, Uuid unit, Uuid node, std::optional<std::uint64_t> version,
    std::shared_ptr<const std::filesystem::path> target, const CancelToken& cancel, FetchChunkSink chunk_sink,
    FetchProgress progress, FetchFirst first) {
  using Result = tl::expected<FetchedVersion, SyncError>;
  if (auto stop = cancel.check_cancelled(); !stop) co_return Result(tl::unexpect, stop.error());
  auto pool_ptr = &engine->runtime.blocking_pool();
  auto fs = engine->fs;

  auto prepare = [engine, unit, node, version, target](Store& store) {
    return prepare_fetch(store, *engine, unit, node, version, target.get());
  };
  auto prepared = co_await run_on_store(engine->runtime, engine->store, prepare);
  if (!prepared) co_return Result(tl::unexpect, prepared.error());
  const FetchContext& context = prepared->context;
  const std::uint64_t seq = context.version.seq;
  const SyncError damaged = SyncError(SyncError::Corrupt{unit, node, seq});
  if (context.version.corrupt) {
    log::debug(kFetchTarget, "fetch: de versie is al als beschadigd bekend");
    co_return Result(tl::unexpect, damaged);
  }
  auto meta = co_await version_meta(engine, unit, context.version, std::move(prepared->meta));
  if (!meta) co_return Result(tl::unexpect, meta.error());
  if (!layout_fits(meta->meta, context.version)) {
    co_return Result(tl::unexpect, co_await mark_version_corrupt(*pool_ptr, engine->store, unit, node, seq, damaged));
  }

  auto sink = std::make_shared<Sink>();
  sink->size = meta->meta.size;
  std::filesystem::path temp_path;
  if (target) {
    auto made = co_await make_temp_file(*pool_ptr, fs, *prepared, *target);
    if (!made) co_return Result(tl::unexpect, made.error());
    sink->writer = std::move(prepared->temp->writer);
    temp_path = std::move(prepared->temp->path);
  } else {
    sink->chunks = std::move(chunk_sink);
  }
  const auto finish = std::make_shared<const Finish>(
      Finish{meta->meta.content_hash, meta->meta.size, fs, std::move(temp_path), target});

  const auto key = meta->key;
  const auto& chunks = meta->meta.chunks;
  const SyncError mismatch = SyncError(SyncError::Integrity{BlockKind{BlockKind::BlockMismatch{unit, node}}});
  TakenBlocks taken;
  if (chunks.size() > 1) {
    const auto faults = std::make_shared<const BlockFaults>(BlockFaults{damaged, mismatch});
    taken = co_await fetch_blocks(engine, unit, node, key, chunks, sink, finish, faults, cancel, progress,
                                  ahead_blocks(chunks, meta->meta.size, std::move(first)));
  } else if (!chunks.empty()) {
    const BlockFaults faults{damaged, mismatch};
    taken = co_await fetch_single_block(engine, unit, node, key, chunks.front(), sink, finish, faults, cancel,
                                        progress);
  }
  // Without a block no file was placed.
  if (!taken.error && chunks.empty()) taken.error = storage_error(kWriterLostText);
  if (!taken.error) {
    log::debug(kFetchTarget, "inhoud opgehaald", {{"chunks", taken.blocks}});
    co_return FetchedVersion{std::move(prepared->context.node), meta->meta.size, seq, taken.blocks};
  }
  if (target) co_await remove_temp_file(*pool_ptr, sink, fs, finish);
  co_return co_await report_failed_fetch(engine, unit, node, seq, std::move(*taken.error), taken.blocks);
}

}  // namespace

boost::asio::awaitable<tl::expected<FetchedVersion, SyncError>> fetch_content(
    std::shared_ptr<Engine> engine, Uuid unit, Uuid node, std::optional<std::uint64_t> version,
    std::filesystem::path destination, const CancelToken& cancel, FetchProgress progress) {
  // Closures share the destination rather than copy it.
  auto target = std::make_shared<const std::filesystem::path>(std::move(destination));
  co_return co_await fetch_version(std::move(engine), unit, node, version, std::move(target), cancel, {},
                                   std::move(progress), {});
}

boost::asio::awaitable<tl::expected<FetchedVersion, SyncError>> stream_content(
    std::shared_ptr<Engine> engine, Uuid unit, Uuid node, std::optional<std::uint64_t> version,
    const CancelToken& cancel, FetchChunkSink chunks, FetchProgress progress, FetchFirst first) {
  // Without a sink the bytes would have nowhere to go.
  if (!chunks) co_return tl::unexpected(storage_error(kWriterLostText));
  co_return co_await fetch_version(std::move(engine), unit, node, version, nullptr, cancel, std::move(chunks),
                                   std::move(progress), std::move(first));
}

}  // namespace lockwren::sync
