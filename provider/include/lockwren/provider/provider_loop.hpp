#pragma once
// The provider loop: one task per connection on the provider's runtime that
// starts every background round and waits for it, so rounds never overlap.
// A round follows a wake-up (state.wake), the timer (60 s; 5, 10, 20, 40,
// 60 s while remote items wait for a retry) or nothing when the stop signal
// or `stopping` ends the loop; every 600 s, or while the first
// synchronisation waits, a round runs the engine's mount pass first. The
// loop holds the state only while it decides; a dropped state ends it.
//
// The round is the provider round (provider_round.hpp) unless a test hands
// in its own; it runs on the runtime's blocking pool and its error is
// logged, never fatal.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include <tl/expected.hpp>

#include <lockwren/provider/notify.hpp>
#include <lockwren/provider/provider_error.hpp>
#include <lockwren/provider/provider_round.hpp>

namespace lockwren::client {
class Runtime;
}

namespace lockwren::provider {

class ProviderState;

using RoundBody = std::function<tl::expected<void, ProviderError>(ProviderState&)>;

inline constexpr std::chrono::seconds kIdleRoundInterval{60};
inline constexpr std::chrono::seconds kFirstBackoff{5};
inline constexpr std::chrono::seconds kFullRoundInterval{600};

// What the host keeps to stop the loop. Move-only; dropping it releases the
// loop (release_provider_loop).
class LoopHandle {
 public:
  LoopHandle() = default;
  LoopHandle(std::shared_ptr<Notify> stop, std::future<void> join);
  LoopHandle(LoopHandle&&) noexcept = default;
  LoopHandle& operator=(LoopHandle&& other) noexcept;
  ~LoopHandle();

  std::shared_ptr<Notify> stop;
  std::optional<std::future<void>> join;
};

// Starts the loop; the first round follows the first wake-up or timer.
LoopHandle spawn_provider_loop(const std::shared_ptr<ProviderState>& state, RoundBody round = provider_round);

// Any thread. Notifies the stop signal, then waits up to `limit` for the loop
// task, but never on a runtime worker. True when the task is known to have
// ended (or there was none to wait for); a round in progress ends first.
bool stop_provider_loop(LoopHandle& handle, std::chrono::milliseconds limit);
// Notifies the stop signal and lets the task end by itself.
void release_provider_loop(LoopHandle& handle);

// One round as the loop runs it: the mount pass when `full` or the first
// synchronisation waits and no unit is held, then the round body.
void background_round(const std::weak_ptr<ProviderState>& weak, bool full, const RoundBody& round);
// The engine's catch-up pass; its first list replaces mount_report_keys
// when it is not empty. Failures are logged and change nothing else.
void mount_pass(ProviderState& state);

}  // namespace lockwren::provider
