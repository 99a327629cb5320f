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
#include <lockwren/sync/parent_dirs.hpp>
#include <lockwren/sync/pull.hpp>
#include <lockwren/sync/run_on_store.hpp>
#include <lockwren/sync/storage_error.hpp>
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

// The opened metadata from the stored rows.
tl::expected<VersionMeta, SyncError> meta_from_store(const FetchContext& context,
                                                     const client::tree::AccountContext& account) {
  auto ring = open_unit_key_ring(context.unit.folder_id, context.snapshot.state.generation, context.unit.my_grant,
                                 context.unit.ring_blob, account.account_secret, account.user_id, account.pins);
  if (!ring) return tl::unexpected(ring_unreadable_error());
  auto opened = open_version_row(*ring, context.unit.folder_id, context.version);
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

struct BlockStep {
  std::shared_ptr<Sink> sink;
  std::optional<SyncError> error{};  // io
};

// One block on its way: the server's answer, whether the body fits the
// chunk's sealed length and hashes to its id, and its plain bytes when it
// opened. Blocks in flight are checked and opened side by side; only the
// hashing and writing of the whole content runs in chunk order.
struct Arrived {
  std::optional<client::api::ApiResult<core::Bytes>> body;  // emptied once opened
  bool too_long = false;
  bool fits_id = false;
  bool opened = false;
  std::shared_ptr<core::SecretBytes> plain;  // wiped when dropped
};
using ArrivalSlot =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Arrived>)>;

// Requests one block as a task of its own, checks it and opens it on the
// blocking pool; the outcome lands in the slot. A task that ends without an
// outcome (an escaped exception, a dropped blocking step) hands back null.
std::shared_ptr<ArrivalSlot> request_block(const asio::any_io_executor& executor, std::shared_ptr<Engine> engine,
                                           const Uuid& unit, const Uuid& node, std::shared_ptr<const core::Key32> key,
                                           const core::ChunkRef& chunk) {
  auto slot = std::make_shared<ArrivalSlot>(executor, 1);
  auto task = [engine = std::move(engine), unit, node, key = std::move(key), chunk, slot]() -> asio::awaitable<void> {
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
        auto sealed = std::make_shared<core::Bytes>(std::move(*body));
        body->clear();
        // open_chunk checks the id before anything else, so a block that
        // opens fits it; only a refusal is hashed once more, to tell a
        // swapped block from one that does not open.
        auto open = [sealed, key, node, chunk]() {
          auto plain = core::open_chunk(*key, node, chunk, *sealed);
          if (plain) return std::pair{true, std::make_shared<core::SecretBytes>(std::move(*plain))};
          return std::pair{core::primitives::blake3(*sealed) == chunk.id, std::shared_ptr<core::SecretBytes>()};
        };
        auto opened = co_await client::run_blocking(engine->runtime.blocking_pool(), open);
        if (!opened) {
          slot->try_send(boost::system::error_code{}, nullptr);
          co_return;
        }
        got->fits_id = opened->first;
        got->plain = std::move(opened->second);
        got->opened = got->plain != nullptr;
      }
    }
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

}  // namespace

boost::asio::awaitable<tl::expected<FetchedVersion, SyncError>> fetch_content(
    std::shared_ptr<Engine> engine, Uuid unit, Uuid node, std::optional<std::uint64_t> version,
    std::filesystem::path destination, const CancelToken& cancel, FetchProgress progress) {
  using Result = tl::expected<FetchedVersion, SyncError>;
  if (auto stop = cancel.check_cancelled(); !stop) co_return Result(tl::unexpect, stop.error());
  auto pool_ptr = &engine->runtime.blocking_pool();

  auto read = [unit, node, version](Store& store) { return read_fetch_context(store, unit, node, unit, version); };
  auto context = co_await run_on_store(engine->runtime, engine->store, read);
  if (!context) co_return Result(tl::unexpect, context.error());
  const std::uint64_t seq = context->version.seq;
  const SyncError damaged = SyncError(SyncError::Corrupt{unit, node, seq});
  if (context->version.corrupt) {
    log::debug(kFetchTarget, "fetch: de versie is al als beschadigd bekend");
    co_return Result(tl::unexpect, damaged);
  }

  auto fs = engine->fs;
  auto dirs = [fs, destination] { return check_parent_dirs(*fs, destination); };
  auto dir = co_await client::run_blocking(*pool_ptr, dirs);
  if (!dir) co_return Result(tl::unexpect, storage_error("taak afgebroken"));
  if (!*dir) co_return Result(tl::unexpect, dir->error());

  std::optional<VersionMeta> meta = meta_from_view(*engine, unit, node, seq);
  if (!meta) {
    // The account's secret and pins as the trust state holds them; the lock
    // is held only for the copy.
    auto account = co_await trusted_account(*engine);
    auto shared_context = std::make_shared<FetchContext>(*context);
    auto open = [shared_context, account] { return meta_from_store(*shared_context, *account); };
    auto opened = co_await client::run_blocking(*pool_ptr, open);
    if (!opened) co_return Result(tl::unexpect, storage_error("taak afgebroken"));
    if (!*opened) co_return Result(tl::unexpect, opened->error());
    meta = std::move(**opened);
  }
  if (!layout_fits(meta->meta, context->version)) {
    co_return Result(tl::unexpect,
                     co_await mark_version_corrupt(*pool_ptr, engine->store, unit, node, seq, damaged));
  }

  const std::string name = destination.filename().string();
  auto create = [fs, dir = **dir, name] { return fs->create_temp(dir, name); };
  auto temp = co_await client::run_blocking(*pool_ptr, create);
  if (!temp) co_return Result(tl::unexpect, storage_error("taak afgebroken"));
  if (!*temp) co_return Result(tl::unexpect, temp->error());
  const std::filesystem::path temp_path = (*temp)->path;
  auto sink = std::make_shared<Sink>();
  sink->writer = std::move((*temp)->writer);

  std::optional<SyncError> pending;
  std::uint64_t written = 0;
  std::uint32_t blocks = 0;  // blocks taken from the server's answers, in order
  const auto key = meta->key;
  const auto& chunks = meta->meta.chunks;
  const auto executor = co_await asio::this_coro::executor;
  // Blocks requested and not yet taken, in chunk order; the next to request.
  std::deque<std::shared_ptr<ArrivalSlot>> ahead;
  std::size_t requested = 0;
  auto request_more = [&] {
    while (ahead.size() < kBlocksAhead && requested < chunks.size()) {
      ahead.push_back(request_block(executor, engine, unit, node, key, chunks[requested++]));
    }
  };
  for (std::size_t at = 0; at < chunks.size(); ++at) {
    const core::ChunkRef& chunk = chunks[at];
    if (auto stop = cancel.check_cancelled(); !stop) {
      pending = stop.error();
      break;
    }
    request_more();
    auto slot = std::move(ahead.front());
    ahead.pop_front();
    std::shared_ptr<Arrived> got = co_await arrival(*slot);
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
    if (!got->fits_id) {
      pending = SyncError(SyncError::Integrity{BlockKind{BlockKind::BlockMismatch{unit, node}}});
      break;
    }
    if (!sink) {
      pending = storage_error(kWriterLostText);
      break;
    }
    if (!got->opened) {
      pending = damaged;
      break;
    }
    // The next blocks travel and open while this one is written.
    if (!cancel.is_cancelled()) request_more();
    auto plain = std::move(got->plain);
    got.reset();
    auto step = [sink, plain]() {
      BlockStep out{sink};
      sink->hasher.update(plain->view());
      auto wrote = sink->writer->write(std::span<const std::uint8_t>(plain->data(), plain->size()));
      if (!wrote) out.error = wrote.error();
      return out;
    };
    auto stepped = co_await client::run_blocking(*pool_ptr, step);
    plain.reset();
    if (!stepped) {
      pending = storage_error("taak afgebroken");
      sink.reset();
      break;
    }
    if (stepped->error) {
      pending = *stepped->error;
      break;
    }
    written += chunk.length;
    if (progress) progress(written, meta->meta.size);
  }
  // Blocks still on their way are awaited and dropped, so no request of this
  // fetch outlives it.
  for (auto& slot : ahead) co_await arrival(*slot);
  ahead.clear();

  if (!pending) {
    if (!sink) {
      pending = storage_error(kWriterLostText);
    } else if (sink->hasher.finalize() != meta->meta.content_hash || written != meta->meta.size) {
      pending = damaged;
    } else {
      auto finish = [sink, fs, temp_path, destination]() -> tl::expected<void, SyncError> {
        auto synced = sink->writer->sync();
        sink->writer.reset();
        if (!synced) return synced;
        return fs->rename(temp_path, destination);
      };
      auto finished = co_await client::run_blocking(*pool_ptr, finish);
      if (!finished) {
        pending = storage_error("taak afgebroken");
      } else if (!*finished) {
        pending = finished->error();
      }
    }
  }
  if (!pending) {
    log::debug(kFetchTarget, "inhoud opgehaald", {{"chunks", blocks}});
    co_return FetchedVersion{context->node, meta->meta.size, seq, blocks};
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
