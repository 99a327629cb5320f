/*
 * Runs the provider's background rounds from a coroutine that sleeps until it is woken, its timer
 * runs out or it is told to stop. Each round runs on the blocking pool through background_round,
 * which may do a mount pass before it calls the round body. The loop holds the provider state only
 * weakly, so it ends when the state is gone. LoopHandle carries the stop signal and the future of
 * the loop: stop_provider_loop can wait for the end, while release_provider_loop only signals.
 */
#include <lockwren/provider/provider_loop.hpp>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/async_worker.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/provider_state.hpp>
#include "log_targets.hpp"

namespace lockwren::provider {
namespace {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// Where the loop sleeps: any of its three sources pokes the channel, and the
// loop then looks at which of them fired. A stale poke only costs a look.
struct LoopWaiter {
  // Room for one poke is enough, because the loop checks every source after waking; try_send drops
  // further pokes instead of blocking the sender.
  explicit LoopWaiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  void poke() { channel.try_send(boost::system::error_code{}); }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  // Guards timer_fired and generation, which the alarm callback and the loop both touch.
  std::mutex mutex;
  bool timer_fired = false;
  std::uint64_t generation = 0;
};

enum class Fired { wake, timer, stop, gone };

// With retries waiting, the delay starts at kFirstBackoff and doubles each turn, as in b, 2b, 4b,
// up to kIdleRoundInterval. Once nothing waits, the backoff is cleared and the next fault starts
// at b again.
Duration next_timer(bool retry_empty, std::optional<Duration>& backoff) {
  if (retry_empty) {
    backoff.reset();
    return kIdleRoundInterval;
  }
  backoff = backoff ? std::min<Duration>(*backoff * 2, kIdleRoundInterval) : Duration(kFirstBackoff);
  return *backoff;
}

// Parameters are taken by value because the coroutine outlives the call that starts it. The
// runtime is a plain pointer and must outlive the loop.
asio::awaitable<void> provider_loop(std::weak_ptr<ProviderState> weak, std::shared_ptr<Notify> stop, RoundBody round,
                                    std::shared_ptr<LoopClock> clock, client::Runtime* runtime) {
  auto waiter = std::make_shared<LoopWaiter>(co_await asio::this_coro::executor);
  // Watchers and alarms get only this weak reference, so a poke that comes after the loop has
  // ended does nothing.
  std::weak_ptr<LoopWaiter> weak_waiter = waiter;
  auto poke = [weak_waiter] {
    if (auto w = weak_waiter.lock()) w->poke();
  };
  stop->set_watcher(poke);
  if (auto state = weak.lock()) state->wake.set_watcher(poke);
  std::mt19937 rng(std::random_device{}());

  // Counting starts now, so the first round is not full just for being first; first_sync_waiting
  // is what can bring an early mount pass.
  auto last_full = clock->now();
  std::optional<Duration> backoff;
  for (;;) {
    auto state = weak.lock();
    if (!state) break;
    // A path waiting to be looked at, or a unit whose push failed, waits for
    // a retry as a remote item does, so the round after a passing fault
    // comes soon, not a minute later.
    const bool retry_empty = state->with_inner([](ProviderInner& inner) {
      return inner.retry_keys.empty() && inner.waiting_paths.empty() && inner.units_to_send.empty();
    });
    // Released before the sleep, or the waiting loop would keep the state alive.
    state.reset();
    const Duration timer = next_timer(retry_empty, backoff);

    std::uint64_t generation = 0;
    {
      std::lock_guard lock(waiter->mutex);
      waiter->timer_fired = false;
      // A new number makes a late callback of an earlier alarm harmless: if alarm 3 fires once the
      // loop is at 4, it sees the mismatch and returns.
      generation = ++waiter->generation;
    }
    auto alarm = clock->call_at(clock->now() + timer, [weak_waiter, generation] {
      auto w = weak_waiter.lock();
      if (!w) return;
      {
        std::lock_guard lock(w->mutex);
        if (w->generation != generation) return;
        w->timer_fired = true;
      }
      // Poked after timer_fired is set, so that the woken loop finds it.
      w->poke();
    });

    Fired fired = Fired::gone;
    for (;;) {
      // Every source that fired is a candidate; one is taken at random so
      // that none starves the others.
      std::vector<Fired> ready;
      if (auto s = weak.lock()) {
        if (s->wake.has_permit()) ready.push_back(Fired::wake);
      } else {
        ready.push_back(Fired::gone);
      }
      {
        std::lock_guard lock(waiter->mutex);
        if (waiter->timer_fired) ready.push_back(Fired::timer);
      }
      if (stop->has_permit()) ready.push_back(Fired::stop);
      if (!ready.empty()) {
        fired = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng)];
        break;
      }
      // A poke that arrives between the checks above and this wait stays in the channel, so it is
      // not lost. as_tuple returns an error as a value instead of throwing.
      co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    alarm.reset();
    if (fired == Fired::gone) break;
    if (fired == Fired::stop) {
      stop->take();
      break;
    }
    if (fired == Fired::wake) {
      // Taken before the round starts, so a wake during the round leaves a new permit and leads to
      // another round.
      if (auto s = weak.lock()) s->wake.take();
    }
    {
      auto s = weak.lock();
      if (!s || s->stopping.load()) break;
    }
    const auto now = clock->now();
    const bool full = now - last_full >= kFullRoundInterval;
    if (full) last_full = now;
    // The round blocks, so it must not run on the io_context. Awaiting it keeps the rounds of this
    // loop from overlapping.
    auto work = [weak, full, round] { background_round(weak, full, round); };
    (void)co_await client::run_blocking(runtime->blocking_pool(), work);
  }
  stop->set_watcher({});
}

}  // namespace

LoopHandle::LoopHandle(std::shared_ptr<Notify> stop_signal, std::future<void> join_handle)
    : stop(std::move(stop_signal)), join(std::move(join_handle)) {}

LoopHandle& LoopHandle::operator=(LoopHandle&& other) noexcept {
  if (this != &other) {
    // The old loop is told to stop before its signal is overwritten; afterwards this handle could
    // no longer reach it.
    release_provider_loop(*this);
    stop = std::move(other.stop);
    join = std::move(other.join);
  }
  return *this;
}

LoopHandle::~LoopHandle() { release_provider_loop(*this); }

LoopHandle spawn_provider_loop(const std::shared_ptr<ProviderState>& state, RoundBody round) {
  auto stop = std::make_shared<Notify>();
  auto* runtime = &state->runtime();
  auto join = asio::co_spawn(runtime->io_context(),
                             provider_loop(state, stop, std::move(round), state->options().clock, runtime),
                             asio::use_future);
  return LoopHandle(std::move(stop), std::move(join));
}

// Returns true if the loop ended within the limit or the handle has no future. The future is taken
// out first, so only one call can wait for it. After a timeout the stop signal still stands, and
// the loop ends when it next picks it.
bool stop_provider_loop(LoopHandle& handle, std::chrono::milliseconds limit) {
  if (handle.stop) handle.stop->notify();
  if (!handle.join) return true;
  std::future<void> join = std::move(*handle.join);
  handle.join.reset();
  // A runtime worker must not wait: the loop may need it to end.
  if (client::on_async_worker()) return false;
  if (join.wait_for(limit) != std::future_status::ready) return false;
  try {
    join.get();
  } catch (...) {  // a failed loop has ended all the same
  }
  return true;
}

// Does not wait, so the destructor and move assignment can use it on any thread; a round in
// progress runs on.
void release_provider_loop(LoopHandle& handle) {
  if (handle.stop) handle.stop->notify();
  handle.join.reset();
}

void background_round(const std::weak_ptr<ProviderState>& weak, bool full, const RoundBody& round) {
  auto state = weak.lock();
  if (!state) return;
  const bool first_sync_waiting = state->with_inner([](ProviderInner& inner) { return inner.first_sync_waiting; });
  if (full || first_sync_waiting) {
    // While there are holds the mount pass is skipped and first_sync_waiting stays set, so the
    // next round tries again. The round body runs either way.
    if (current_holds(*state).empty()) {
      state->with_inner([](ProviderInner& inner) { inner.first_sync_waiting = false; });
      mount_pass(*state);
    }
  }
  auto done = round(*state);
  if (!done) client::log::info(kProviderTarget, "achtergrondronde niet afgemaakt", {{"fout", done.error().text()}});
}

// A failed pass is noted and logged, and the keys of the last report stay. They also stay when no
// unit was pulled; otherwise the new set replaces them whole.
void mount_pass(ProviderState& state) {
  auto report = mount_shared_folders(state);
  if (!report) {
    state.note_engine_error(report.error());
    client::log::info(kProviderTarget, "synchronisatie lukte niet helemaal",
                      {{"soort", engine_kind_name(report.error().kind)}});
    return;
  }
  std::set<std::string> units(report->pulled_units.begin(), report->pulled_units.end());
  if (units.empty()) return;
  state.with_inner([&](ProviderInner& inner) { inner.mount_report_keys = std::move(units); });
}

}  // namespace lockwren::provider
