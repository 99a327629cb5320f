#include <lockwren/provider/hydration.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <lockwren/client/async_worker.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/provider/win/fetch_request.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>

#include "log_targets.hpp"

namespace lockwren::provider {

namespace {

using Kind = FfiError::Kind;
using SteadyClock = std::chrono::steady_clock;

std::int64_t ticks_now() { return SteadyClock::now().time_since_epoch().count(); }

// The sink answered once for a failure: logged, then failed with its status.
tl::expected<void, FetchFailure> fail_request(HydrationSink& sink, FetchFailure outcome) {
  client::log::info(kRemoteTarget, "ophalen mislukt", {{"reden", fetch_failure_name(outcome)}});
  sink.fail(outcome == FetchFailure::Offline ? 2 : 0);
  return tl::unexpected(outcome);
}

constexpr std::uint64_t kTransferUnit = 4096;

// Hands the engine's checked blocks on to the sink in pieces of 1 MiB as
// they come: in order, and, for the range a reader waits for, each block
// fetched ahead at its own offset. Blocks arrive on the engine's blocking
// pool while the fetch worker reports progress, so every sink call made
// before the engine's task ended goes through this lock. The piece that
// would complete the request is held until the engine has checked the whole
// content; bytes already sent are not sent again. Once detached (the job
// stopped waiting for the engine), blocks are refused.
class PieceRelay {
 public:
  PieceRelay(HydrationSink& sink, std::optional<std::uint64_t> recorded_size)
      : sink_(&sink), recorded_size_(recorded_size) {}

  // The engine's in-order chunk sink; an error stops the fetch.
  tl::expected<void, sync::SyncError> take(std::uint64_t offset, core::ByteView plain, std::uint64_t size) {
    std::lock_guard lock(mu_);
    if (auto refused = admit(size); !refused) return refused;
    if (offset != next_ + piece_.size() || plain.size() > size_ - offset) return stop(FetchFailure::Failed);
    while (!plain.empty()) {
      const std::uint64_t length = std::min<std::uint64_t>(kFetchPieceSize, size_ - next_);
      const std::size_t missing = static_cast<std::size_t>(length) - piece_.size();
      const core::ByteView part = plain.first(std::min(missing, plain.size()));
      plain = plain.subspan(part.size());
      if (piece_.empty() && part.size() == length) {
        if (!deliver(next_, part)) return stop(FetchFailure::Failed);
        next_ += length;
        continue;
      }
      piece_.insert(piece_.end(), part.begin(), part.end());
      if (piece_.size() == length) {
        if (!deliver(next_, piece_)) return stop(FetchFailure::Failed);
        next_ += length;
        piece_.clear();
      }
    }
    return {};
  }

  // The engine's sink for a block fetched ahead: its whole transfer units
  // (and a tail at the end of the file) go out at once.
  tl::expected<void, sync::SyncError> take_ahead(std::uint64_t offset, core::ByteView plain, std::uint64_t size) {
    std::lock_guard lock(mu_);
    if (auto refused = admit(size); !refused) return refused;
    if (plain.size() > size_ || offset > size_ - plain.size()) return stop(FetchFailure::Failed);
    const std::uint64_t end = offset + plain.size();
    std::uint64_t at = (offset + kTransferUnit - 1) / kTransferUnit * kTransferUnit;
    const std::uint64_t stop_at = end == size_ ? end : end / kTransferUnit * kTransferUnit;
    while (at < stop_at) {
      const std::uint64_t length = std::min<std::uint64_t>(kFetchPieceSize, stop_at - at);
      if (!deliver(at, plain.subspan(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(length)))) {
        return stop(FetchFailure::Failed);
      }
      at += length;
    }
    return {};
  }

  void progress(std::uint64_t total) {
    std::lock_guard lock(mu_);
    if (sink_ != nullptr) sink_->progress(total);
  }

  // No sink call from here on; waits for one running.
  void detach() {
    std::lock_guard lock(mu_);
    sink_ = nullptr;
  }

  // After the engine checked the whole content: the held piece. The outcome
  // when not every byte went out.
  std::optional<FetchFailure> send_rest() {
    std::lock_guard lock(mu_);
    if (sink_ == nullptr || !started_) return FetchFailure::Failed;
    checked_ = true;
    if (held_) {
      const auto held = std::move(*held_);
      held_.reset();
      if (!deliver(held.first, held.second)) return FetchFailure::Failed;
    }
    return covers_all() ? std::nullopt : std::optional(FetchFailure::Failed);
  }

  // Why the relay stopped the fetch, and whether because the size differs.
  std::optional<FetchFailure> stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  bool size_differs() const {
    std::lock_guard lock(mu_);
    return size_differs_;
  }

 private:
  // Whether bytes of content of size may go on to the sink.
  tl::expected<void, sync::SyncError> admit(std::uint64_t size) {
    if (!started_) {
      started_ = true;
      size_ = size;
      // The placeholder no longer matches the content: nothing is sent.
      if (recorded_size_ && *recorded_size_ != size) return stop(FetchFailure::TryLater, true);
      piece_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, kFetchPieceSize)));
    }
    if (sink_ == nullptr) return stop(FetchFailure::Cancelled);
    if (stopped_) return stop(*stopped_);
    if (sink_->is_cancelled()) return stop(FetchFailure::Cancelled);
    if (size != size_) return stop(FetchFailure::Failed);
    return {};
  }

  // Sends the piece at offset unless all its bytes went already; the one
  // that would complete the request before the content checked is kept.
  bool deliver(std::uint64_t offset, core::ByteView piece) {
    const std::uint64_t end = offset + piece.size();
    if (covers(offset, end)) return true;
    if (!checked_ && would_complete(offset, end)) {
      held_.emplace(offset, std::vector<std::uint8_t>(piece.begin(), piece.end()));
      return true;
    }
    if (!sink_->write(offset, piece)) return false;
    win::add_range(sent_, offset, end);
    return true;
  }

  bool covers(std::uint64_t begin, std::uint64_t end) const { return win::ranges_cover(sent_, begin, end); }
  bool covers_all() const { return covers(0, size_); }
  bool would_complete(std::uint64_t begin, std::uint64_t end) const {
    win::ByteRanges with = sent_;
    win::add_range(with, begin, end);
    return win::ranges_cover(with, 0, size_);
  }

  tl::unexpected<sync::SyncError> stop(FetchFailure why, bool size_differs = false) {
    if (!stopped_) stopped_ = why;
    size_differs_ = size_differs_ || size_differs;
    // Cancelled: the engine marks nothing for a stop of ours.
    return tl::unexpected(sync::SyncError(sync::SyncError::Cancelled{}));
  }

  mutable std::mutex mu_;
  HydrationSink* sink_;
  std::optional<std::uint64_t> recorded_size_;
  bool started_ = false;
  bool checked_ = false;  // the engine checked the whole content
  std::uint64_t size_ = 0;
  std::uint64_t next_ = 0;           // in-order bytes put into pieces
  std::vector<std::uint8_t> piece_;  // the in-order piece being filled across blocks
  win::ByteRanges sent_;             // ranges the sink took
  std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> held_;  // the piece that completes
  std::optional<FetchFailure> stopped_;
  bool size_differs_ = false;
};

tl::expected<void, FetchFailure> fetch_file_here(ProviderState& state, std::span<const std::uint8_t> identity,
                                                 HydrationSink& sink) {
  auto id = parse_identity(identity);
  if (!id) return fail_request(sink, FetchFailure::NotFound);
  const std::string& key = id->key;
  auto& engine = state.engine();

  // A record older than the version the placeholder names is about to be
  // brought up to that version (the placeholder is updated first): its size
  // says nothing about this placeholder, and a reader must not fail for it.
  const std::optional<std::uint64_t> recorded_size = state.with_inner([&](ProviderInner& inner) {
    std::optional<std::uint64_t> size;
    if (inner.index) {
      auto found = inner.index->items.find(key);
      if (found != inner.index->items.end() && !(id->version != 0 && found->second.version < id->version)) {
        size = found->second.size;
      }
    }
    return size;
  });
  auto token = std::make_shared<sync::CancelToken>();
  auto relay = std::make_shared<PieceRelay>(sink, recorded_size);
  // Written by the engine's task, which may outlive this call once abandoned.
  auto last_write = std::make_shared<std::atomic<std::int64_t>>(ticks_now());
  const auto [wanted_offset, wanted_length] = sink.wanted();
  sync::FetchFirst first{wanted_offset, wanted_length,
                         [relay](std::uint64_t offset, core::ByteView plain, std::uint64_t size) {
                           return relay->take_ahead(offset, plain, size);
                         }};
  auto task = spawn_stream_content(
      state, key, id->version == 0 ? std::nullopt : std::optional(id->version), token,
      [relay](std::uint64_t offset, core::ByteView plain, std::uint64_t size) {
        return relay->take(offset, plain, size);
      },
      [last_write](std::uint64_t, std::uint64_t) { last_write->store(ticks_now()); }, std::move(first));
  const auto abandon = [&](FetchFailure why) {
    relay->detach();
    token->cancel();
    (void)task.wait_for(kFetchAbandonWait);
    return fail_request(sink, why);
  };

  // The engine's record is looked up while its fetch is already on its way,
  // so that a small file's first byte does not wait for both in turn.
  auto item = engine.item_view(key);
  if (!item) return abandon(classify_fetch_error(state, key, item.error()));
  if (!*item) {
    auto presence = engine.item_state(key);
    return abandon(presence && *presence == 2 ? FetchFailure::NotFound : FetchFailure::TryLater);
  }
  const std::uint64_t expected_size = recorded_size.value_or((*item)->size);

  const auto idle_limit = state.options().fetch_time_limit;
  std::optional<SteadyClock::time_point> last_report;
  std::optional<FetchFailure> abandoned;
  while (task.wait_for(kFetchWaitSlice) != std::future_status::ready) {
    if (sink.is_cancelled()) {
      abandoned = FetchFailure::Cancelled;
      break;
    }
    const auto now = SteadyClock::now();
    if (now - SteadyClock::time_point(SteadyClock::duration(last_write->load())) >= idle_limit) {
      client::log::info(kRemoteTarget, "ophalen duurde te lang: geannuleerd");
      abandoned = FetchFailure::TryLater;
      break;
    }
    if (!last_report || now - *last_report >= std::chrono::seconds(1)) {
      relay->progress(expected_size);
      last_report = now;
    }
  }
  if (abandoned) return abandon(*abandoned);

  std::optional<EngineAnswer<ffi::StreamedContent>> fetched;
  try {
    fetched.emplace(task.get());
  } catch (...) {
    return fail_request(sink, FetchFailure::Failed);
  }
  if (relay->size_differs()) {
    // The placeholder no longer matches the content: the next round applies
    // the item again.
    state.add_retry_key(key);
    return fail_request(sink, FetchFailure::TryLater);
  }
  if (!*fetched) {
    return fail_request(sink, relay->stopped().value_or(classify_fetch_error(state, key, fetched->error())));
  }
  if (recorded_size && *recorded_size != (*fetched)->size) {
    state.add_retry_key(key);
    return fail_request(sink, FetchFailure::TryLater);
  }

  if (auto marked = engine.set_node_materialized(key, true); !marked) {
    client::log::info(kRemoteTarget, "ophalen: niet vastgelegd als lokaal",
                      {{"soort", engine_kind_name(marked.error().kind)}});
  }
  std::optional<FetchFailure> stopped;
  if (sink.is_cancelled()) {
    stopped = FetchFailure::Cancelled;
  } else {
    stopped = relay->send_rest();
  }
  if (stopped) {
    (void)engine.set_node_materialized(key, false);
    return fail_request(sink, *stopped);
  }
  if (!sink.finish()) {
    client::log::warn(kRemoteTarget, "ophalen: afronden bij Windows mislukte");
    return tl::unexpected(FetchFailure::Failed);
  }
  return {};
}

// "provider-<pid>-<n>.tmp": the pid; none for any other name.
std::optional<long> temp_owner(std::string_view name) {
  constexpr std::string_view kStart = "provider-";
  constexpr std::string_view kEnd = ".tmp";
  if (!name.starts_with(kStart) || !name.ends_with(kEnd)) return std::nullopt;
  const std::string_view middle = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = middle.substr(0, dash);
  const std::string_view n = middle.substr(dash + 1);
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(pid) || !digits(n)) return std::nullopt;
  return std::stol(std::string(pid));
}

}  // namespace

std::string_view fetch_failure_name(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::NotFound: return "NotFound";
    case FetchFailure::TryLater: return "TryLater";
    case FetchFailure::Offline: return "Offline";
    case FetchFailure::Cancelled: return "Cancelled";
    case FetchFailure::Corrupt: return "Corrupt";
    case FetchFailure::Failed: return "Failed";
  }
  return "Failed";
}

FetchFailure classify_fetch_error(ProviderState& state, const std::string& key, const FfiError& error) {
  switch (error.kind) {
    case Kind::device_revoked: state.note_engine_error(error); return FetchFailure::Failed;
    case Kind::offline:
    case Kind::unavailable: return FetchFailure::Offline;
    case Kind::not_found: {
      auto presence = state.engine().item_state(key);
      if (presence && *presence == 2) return FetchFailure::NotFound;
      if (presence && *presence == 0) state.add_retry_key(key);
      return FetchFailure::TryLater;
    }
    case Kind::rate_limited:
    case Kind::busy:
    case Kind::storage:
    case Kind::internal: return FetchFailure::TryLater;
    case Kind::corrupt: state.add_notice(kNoticeDamagedFile); return FetchFailure::Corrupt;
    case Kind::cancelled: return FetchFailure::Cancelled;
    default: return FetchFailure::Failed;
  }
}

tl::expected<void, FetchFailure> fetch_file(ProviderState& state, std::span<const std::uint8_t> identity,
                                            HydrationSink& sink) {
  if (!client::on_async_worker()) return fetch_file_here(state, identity, sink);
  // Blocking a runtime worker for the whole fetch would stall the task the
  // fetch waits for.
  std::optional<tl::expected<void, FetchFailure>> out;
  std::thread helper([&] { out.emplace(fetch_file_here(state, identity, sink)); });
  helper.join();
  return *out;
}

tl::expected<std::size_t, std::error_code> read_full(std::FILE* file, std::span<std::uint8_t> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    const std::size_t got = std::fread(buffer.data() + total, 1, buffer.size() - total, file);
    total += got;
    if (got == 0) {
      if (std::ferror(file)) return tl::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
      break;
    }
  }
  return total;
}

void remove_stale_temp_files(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return;
  const long self = static_cast<long>(::getpid());
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // The engine writes each fetch through a file of its own beside ours.
    const std::string_view ours = sync::temp_name_target(name).value_or(name);
    const auto owner = temp_owner(ours);
    if (!owner || *owner == self) continue;
    std::error_code exists_error;
    if (std::filesystem::exists("/proc/" + std::to_string(*owner), exists_error) || exists_error) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace lockwren::provider
