/*
 * Runs the engine's coroutines on the client runtime for provider code that is not a coroutine
 * itself. The first group goes through run_on_runtime and returns the answer itself; the spawn
 * functions start the work on the runtime's io_context and return a future at once, so the caller
 * can do other things or cancel meanwhile. Each call gets the engine from the provider state as a
 * shared pointer.
 */
#include <lockwren/provider/engine_calls.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/provider_state.hpp>
#include "lib/run_on_runtime.hpp"

namespace lockwren::provider {
namespace {

// Works only while a shared_ptr owns the engine; otherwise shared_from_this throws
// std::bad_weak_ptr.
std::shared_ptr<ffi::EngineFacade> facade_of(ProviderState& state) { return state.engine().shared_from_this(); }

}  // namespace

EngineAnswer<bool> owned_by_other_account(ProviderState& state, const std::string& unit) {
  return run_on_runtime(state.runtime(), facade_of(state)->recheck_owner_confirmation(unit));
}

EngineAnswer<ffi::MountReportRecord> mount_shared_folders(ProviderState& state) {
  return run_on_runtime(state.runtime(), ffi::mount_shared_folders(facade_of(state)));
}

EngineAnswer<ffi::PushReportRecord> push_unit(ProviderState& state, const std::string& unit) {
  // Reports the end of the push on every way out, an exception included. It may hold references
  // because it lives no longer than this call.
  struct Running {
    ProviderState& state;
    const std::string& unit;
    ~Running() { state.push_ended(unit); }
  };
  // The start is reported before the guard exists, so an end is never reported for a start that
  // threw.
  state.push_started(unit);
  Running running{state, unit};
  return run_on_runtime(state.runtime(), facade_of(state)->run_push(unit));
}

// Unlike push_unit, this does not report the push's start and end to the state. An exception from
// the coroutine surfaces when the future is read.
std::future<EngineAnswer<ffi::PushReportRecord>> spawn_push_unit(ProviderState& state, const std::string& unit) {
  return boost::asio::co_spawn(state.runtime().io_context(), facade_of(state)->run_push(unit), boost::asio::use_future);
}

std::future<EngineAnswer<ffi::ItemRecord>> spawn_fetch_content(ProviderState& state, const std::string& key,
                                                               std::optional<std::uint64_t> version,
                                                               const std::string& destination,
                                                               std::shared_ptr<sync::CancelToken> cancel,
                                                               sync::FetchProgress progress) {
  return boost::asio::co_spawn(
      state.runtime().io_context(),
      ffi::fetch_content(facade_of(state), key, version, destination, std::move(cancel), std::move(progress)),
      boost::asio::use_future);
}

// Delivers the content through the chunk sink, where spawn_fetch_content names a destination
// instead. The callbacks are moved into the call, so what they capture must stay valid until the
// future is ready.
std::future<EngineAnswer<ffi::StreamedContent>> spawn_stream_content(ProviderState& state, const std::string& key,
                                                                     std::optional<std::uint64_t> version,
                                                                     std::shared_ptr<sync::CancelToken> cancel,
                                                                     sync::FetchChunkSink chunks,
                                                                     sync::FetchProgress progress,
                                                                     sync::FetchFirst first) {
  return boost::asio::co_spawn(state.runtime().io_context(),
                               ffi::stream_content(facade_of(state), key, version, std::move(cancel), std::move(chunks),
                                                   std::move(progress), std::move(first)),
                               boost::asio::use_future);
}

}  // namespace lockwren::provider
