#include <lockwren/sync/fetch.hpp>

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/node_meta.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/shared_keys.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/sync/engine_parts.hpp>
#include <lockwren/sync/fetch_store.hpp>
#include <lockwren/sync/item_target.hpp>
#include <lockwren/sync/parent_dirs.hpp>
#include <lockwren/sync/pull.hpp>
#include <lockwren/sync/run_on_store.hpp>
#include <lockwren/sync/storage_error.hpp>
#include <lockwren/sync/transaction.hpp>
#include <lockwren/sync/unit_restore.hpp>

namespace lockwren::sync {

namespace {

namespace asio = boost::asio;
namespace log = client::log;

// The sealed form of a chunk is its plain bytes plus this much envelope.
constexpr std::uint64_t kChunkEnvelopeBytes = core::kSealedChunkOverhead;

// Blocks requested ahead of the one being written: the network, the opening
// and the writing overlap, while memory stays at a few blocks.
constexpr std::size_t kBlocksAhead = 4;

struct VersionMeta {
  core::NodeMeta meta;
  std::shared_ptr<const core::Key32> key;
};

// The opened metadata from the unit's view when it holds the version.
std::optional<VersionMeta> meta_from_view(Engine& engine, const Uuid& unit, const Uuid& node, std::uint64_t seq) {
  std::lock_guard lock(engine.units.mutex);
  auto view = engine.units.value.find(unit);
  if (view == engine.units.value.end()) return std::nullopt;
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

// The hasher and the writer travel together into each blocking step.
struct Sink {
  core::primitives::Blake3Hasher hasher;
  std::unique_ptr<FsWriter> writer;
};

// One block on its way: the server's answer, whether the body fits the
// chunk's sealed length and hashes to its id, and its plain bytes when it
// opened. Blocks in flight are checked and opened side by side; only the
// hashing and writing of the whole content runs in chunk order. A file of
// one block gains nothing from opening ahead: its body waits unopened and is
// opened in the step that writes it.
struct Arrived {
  std::optional<client::api::ApiResult<core::Bytes>> body;  // emptied once taken
  bool too_long = false;
  bool fits_id = false;
  bool opened = false;
  std::shared_ptr<core::SecretBytes> plain;  // of a block opened on its own; wiped when dropped
  core::ByteView plain_bytes;                // the opened bytes, in plain or in the fetch's buffers
  std::shared_ptr<core::Bytes> sealed;       // not opened ahead
};
using ArrivalSlot =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Arrived>)>;

// open_chunk checks the id before anything else, so a block that opens fits
// it; only a refusal is hashed once more, to tell a swapped block from one
// that does not open. With into, the plain bytes are opened into it.
void open_arrived(Arrived& got, const core::Key32& key, const Uuid& node, const core::ChunkRef& chunk,
                  core::ByteView sealed, core::SecretBytes* into = nullptr) {
  if (into != nullptr) {
    const std::size_t length =
        sealed.size() < kChunkEnvelopeBytes ? 0 : std::min<std::size_t>(sealed.size() - kChunkEnvelopeBytes, into->size());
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

// Where a block of a file of several blocks is read and opened: buffers of
// the largest chunk, made once per fetch without a zero fill and reused for
// block after block, so their pages are touched once. The plain bytes stay
// until the fetch ends and are wiped then.
struct BlockBuffers {
  std::unique_ptr<std::uint8_t[]> sealed;
  core::SecretBytes plain;
};

// Requests one block, checks its length and, when open_ahead, opens it on
// the blocking pool. With a buffer the body is read straight into it (and
// opened from there); without one, into a body of its own. Null when the
// opening step was dropped.
asio::awaitable<std::shared_ptr<Arrived>> receive_block(std::shared_ptr<Engine> engine, Uuid unit, Uuid node,
                                                        std::shared_ptr<const core::Key32> key, core::ChunkRef chunk,
                                                        bool open_ahead, std::shared_ptr<BlockBuffers> buffer) {
  auto got = std::make_shared<Arrived>();
  // The transport stops at the chunk's sealed length: a longer body is
  // damage, whatever it hashes to, and is never read or kept whole.
  const std::uint64_t sealed_length = std::uint64_t{chunk.length} + kChunkEnvelopeBytes;
  core::ByteView sealed;
  if (buffer) {
    const core::MutableByteView into(buffer->sealed.get(), static_cast<std::size_t>(sealed_length));
    auto length = co_await engine->api->get_block_into(unit, chunk.id, into);
    if (length) {
      got->body = core::Bytes{};
      sealed = into.first(*length);
    } else {
      got->body = tl::unexpected(std::move(length.error()));
    }
  } else {
    got->body = co_await engine->api->get_block(unit, chunk.id, sealed_length);
  }
  if (!*got->body && client::api::reply_too_large(got->body->error())) {
    got->body = core::Bytes{};
    got->too_long = true;
  } else if (auto& body = *got->body) {
    got->too_long = body->size() > sealed_length;
    if (!got->too_long && !buffer) {
      got->sealed = std::make_shared<core::Bytes>(std::move(*body));
      body->clear();
    }
    if (!got->too_long && open_ahead) {
      auto open = [got, key, node, chunk, sealed, buffer]() {
        if (got->sealed) {
          open_arrived(*got, *key, node, chunk, *got->sealed);
        } else {
          open_arrived(*got, *key, node, chunk, sealed, &buffer->plain);
        }
        got->sealed.reset();
        return true;
      };
      if (!co_await client::run_blocking(engine->runtime.blocking_pool(), open)) co_return nullptr;
    }
  }
  co_return got;
}

// receive_block as a task of its own; the outcome lands in the slot. A task
// that ends without an outcome (an escaped exception, a dropped blocking
// step) hands back null.
std::shared_ptr<ArrivalSlot> request_block(const asio::any_io_executor& executor, std::shared_ptr<Engine> engine,
                                           const Uuid& unit, const Uuid& node, std::shared_ptr<const core::Key32> key,
                                           const core::ChunkRef& chunk, bool open_ahead,
                                           std::shared_ptr<BlockBuffers> buffer) {
  auto slot = std::make_shared<ArrivalSlot>(executor, 1);
  auto task = [engine = std::move(engine), unit, node, key = std::move(key), chunk, slot, open_ahead,
               buffer = std::move(buffer)]() -> asio::awaitable<void> {
    auto got = co_await receive_block(engine, unit, node, key, chunk, open_ahead, buffer);
    slot->try_send(boost::system::error_code{}, std::move(got));
  };
  auto ended = [slot](std::exception_ptr escaped) {
    if (escaped) slot->try_send(boost::system::error_code{}, nullptr);
  };
  asio::co_spawn(executor, task, ended);
  return slot;
}

asio::awaitable<std::shared_ptr<Arrived>> arrival(ArrivalSlot& slot) {
  const auto token = asio::as_tuple(asio::use_awaitable);
  auto [code, got] = co_await slot.async_receive(token);
  if (code) co_return nullptr;
  co_return got;
}

// What a fetch needs before its first block, made in one blocking job: the
// store's rows, the destination's directory, the version's metadata from the
// unit's view and, once that metadata fits the rows, the temporary file. A
// version known damaged stops it after the read; metadata the view does not
// hold, or that does not fit, is left to the caller.
struct Prepared {
  FetchContext context;
  std::filesystem::path dir;
  std::optional<VersionMeta> meta;
  std::optional<FsTemp> temp;
};

tl::expected<Prepared, SyncError> prepare_fetch(Store& store, Engine& engine, const Uuid& unit, const Uuid& node,
                                                std::optional<std::uint64_t> version,
                                                const std::filesystem::path& destination) {
  auto context = read_fetch_context(store, unit, node, unit, version);
  if (!context) return tl::unexpected(context.error());
  Prepared out{std::move(*context), {}, std::nullopt, std::nullopt};
  if (out.context.version.corrupt) return out;
  out.meta = meta_from_view(engine, unit, node, out.context.version.seq);
  const bool make_temp = out.meta && layout_fits(out.meta->meta, out.context.version);
  // The temporary file's own walk down to its directory meets each directory
  // on the way as the check would, with the same errors: no walk of its own
  // for a plain path.
  auto plain = make_temp ? plain_parent_dir(destination) : std::nullopt;
  if (plain) {
    out.dir = std::move(*plain);
  } else {
    auto dir = check_parent_dirs(*engine.fs, destination);
    if (!dir) return tl::unexpected(dir.error());
    out.dir = std::move(*dir);
  }
  if (make_temp) {
    auto temp = engine.fs->create_temp(out.dir, destination.filename().string());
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
  std::filesystem::path destination;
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

StepOutcome write_block(Sink& sink, Arrived& got, const core::Key32& key, const Uuid& node,
                        const core::ChunkRef& chunk, std::uint64_t written_before, const Finish* finish) {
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
  auto wrote = sink.writer->write(got.plain_bytes);
  if (!wrote) {
    out.error = wrote.error();
    return out;
  }
  if (finish == nullptr) return out;
  if (sink.hasher.finalize() != finish->content_hash || written_before + chunk.length != finish->size) {
    out.damaged = true;
    return out;
  }
  auto synced = sink.writer->sync();
  sink.writer.reset();
  if (!synced) {
    out.error = synced.error();
    return out;
  }
  if (auto renamed = finish->fs->rename(finish->temp_path, finish->destination); !renamed) out.error = renamed.error();
  return out;
}

}  // namespace

boost::asio::awaitable<tl::expected<FetchedVersion, SyncError>> fetch_content(
    std::shared_ptr<Engine> engine, Uuid unit, Uuid node, std::optional<std::uint64_t> version,
    std::filesystem::path destination, const CancelToken& cancel, FetchProgress progress) {
  using Result = tl::expected<FetchedVersion, SyncError>;
  if (auto stop = cancel.check_cancelled(); !stop) co_return Result(tl::unexpect, stop.error());
  auto pool_ptr = &engine->runtime.blocking_pool();
  auto fs = engine->fs;

  auto prepare = [engine, unit, node, version, destination](Store& store) {
    return prepare_fetch(store, *engine, unit, node, version, destination);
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

  std::optional<VersionMeta> meta = std::move(prepared->meta);
  if (!meta) {
    // The account's secret and pins as the trust state holds them; the lock
    // is held only for the copy.
    auto account = co_await trusted_account(*engine);
    auto open = [unit, row = context.version, account](Store& store) {
      return meta_from_store(store, unit, row, *account);
    };
    auto opened = co_await run_on_store(engine->runtime, engine->store, open);
    if (!opened) co_return Result(tl::unexpect, opened.error());
    meta = std::move(*opened);
  }
  if (!layout_fits(meta->meta, context.version)) {
    co_return Result(tl::unexpect,
                     co_await mark_version_corrupt(*pool_ptr, engine->store, unit, node, seq, damaged));
  }

  if (!prepared->temp) {
    const std::string name = destination.filename().string();
    auto create = [fs, dir = prepared->dir, name] { return fs->create_temp(dir, name); };
    auto temp = co_await client::run_blocking(*pool_ptr, create);
    if (!temp) co_return Result(tl::unexpect, storage_error("taak afgebroken"));
    if (!*temp) co_return Result(tl::unexpect, temp->error());
    prepared->temp = std::move(**temp);
  }
  const std::filesystem::path temp_path = prepared->temp->path;
  auto sink = std::make_shared<Sink>();
  sink->writer = std::move(prepared->temp->writer);
  const auto finish = std::make_shared<const Finish>(
      Finish{meta->meta.content_hash, meta->meta.size, fs, temp_path, destination});

  std::optional<SyncError> pending;
  bool placed = false;
  std::uint64_t written = 0;
  std::uint32_t blocks = 0;  // blocks taken from the server's answers, in order
  const auto key = meta->key;
  const auto& chunks = meta->meta.chunks;
  const bool open_ahead = chunks.size() > 1;
  const auto executor = co_await asio::this_coro::executor;
  // Blocks requested and not yet taken, in chunk order; the next to request.
  std::deque<std::shared_ptr<ArrivalSlot>> ahead;
  std::size_t requested = 0;
  // Block i is read into buffer i % (kBlocksAhead + 1): the blocks ahead and
  // the one being written each have their own.
  std::vector<std::shared_ptr<BlockBuffers>> buffers;
  if (open_ahead) {
    std::uint64_t largest = 0;
    for (const auto& c : chunks) largest = std::max<std::uint64_t>(largest, c.length);
    const auto plain = static_cast<std::size_t>(largest);
    for (std::size_t i = 0; i < std::min(kBlocksAhead + 1, chunks.size()); ++i) {
      buffers.push_back(std::make_shared<BlockBuffers>(
          BlockBuffers{std::make_unique_for_overwrite<std::uint8_t[]>(plain + kChunkEnvelopeBytes),
                       core::SecretBytes::for_overwrite(plain)}));
    }
  }
  auto request_more = [&] {
    while (open_ahead && ahead.size() < kBlocksAhead && requested < chunks.size()) {
      auto buffer = buffers[requested % buffers.size()];
      ahead.push_back(request_block(executor, engine, unit, node, key, chunks[requested++], open_ahead, buffer));
    }
  };
  for (std::size_t at = 0; at < chunks.size(); ++at) {
    const core::ChunkRef& chunk = chunks[at];
    if (auto stop = cancel.check_cancelled(); !stop) {
      pending = stop.error();
      break;
    }
    std::shared_ptr<Arrived> got;
    if (open_ahead) {
      request_more();
      auto slot = std::move(ahead.front());
      ahead.pop_front();
      got = co_await arrival(*slot);
    } else {
      // A file of one block waits for its only block in this task: no task
      // or slot of its own to hand it over.
      got = co_await receive_block(engine, unit, node, key, chunk, false, nullptr);
    }
    if (!got || !got->body) {
      pending = storage_error("taak afgebroken");
      break;
    }
    if (!*got->body) {
      pending = sync_error_from_api(got->body->error(), unit);
      break;
    }
    ++blocks;
    if (got->too_long) {
      pending = damaged;
      break;
    }
    if (!got->sealed && !got->fits_id) {
      pending = SyncError(SyncError::Integrity{BlockKind{BlockKind::BlockMismatch{unit, node}}});
      break;
    }
    if (!sink) {
      pending = storage_error(kWriterLostText);
      break;
    }
    if (!got->sealed && !got->opened) {
      pending = damaged;
      break;
    }
    // The next blocks travel and open while this one is written.
    if (!cancel.is_cancelled()) request_more();
    const bool last = at + 1 == chunks.size();
    auto step = [sink, got, key, node, chunk, written, finish, last]() {
      return write_block(*sink, *got, *key, node, chunk, written, last ? finish.get() : nullptr);
    };
    auto stepped = co_await client::run_blocking(*pool_ptr, step);
    got.reset();
    if (!stepped) {
      pending = storage_error("taak afgebroken");
      sink.reset();
      break;
    }
    if (stepped->mismatch) {
      pending = SyncError(SyncError::Integrity{BlockKind{BlockKind::BlockMismatch{unit, node}}});
      break;
    }
    if (stepped->not_open || stepped->damaged) {
      pending = damaged;
      break;
    }
    if (stepped->error) {
      pending = *stepped->error;
      break;
    }
    placed = last;
    written += chunk.length;
    if (progress) progress(written, meta->meta.size);
  }
  // Blocks still on their way are awaited and dropped, so no request of this
  // fetch outlives it.
  for (auto& slot : ahead) co_await arrival(*slot);
  ahead.clear();

  if (!pending && !placed) pending = storage_error(kWriterLostText);
  if (!pending) {
    log::debug(kFetchTarget, "inhoud opgehaald", {{"chunks", blocks}});
    co_return FetchedVersion{context.node, meta->meta.size, seq, blocks};
  }
  // The destination was never touched; the temporary file goes.
  auto cleanup = [sink, fs, temp_path]() {
    if (sink) sink->writer.reset();
    return fs->remove(temp_path);
  };
  auto removed = co_await client::run_blocking(*pool_ptr, cleanup);
  if (!removed || !*removed) log::warn(kFetchTarget, "tijdelijk bestand niet te wissen");

  const SyncError error = std::move(*pending);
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
    co_return Result(tl::unexpect, co_await mark_version_corrupt(*pool_ptr, engine->store, unit, node, seq, error));
  }
  log::debug(kFetchTarget, "inhoud niet opgehaald", {{"chunks", blocks}});
  co_return Result(tl::unexpect, error);
}

}  // namespace lockwren::sync
