#pragma once
// The provider's four asynchronous engine calls, through the facade. The
// blocking forms run the call to completion on the calling thread (any
// thread: run_on_runtime moves the wait off a runtime worker); the task
// forms start it on the provider's runtime and hand out its future, whose
// holder decides how long to wait. Errors pass through unconverted. No
// provider lock may be held while calling.
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <lockwren/ffi/provider_calls.hpp>
#include <lockwren/ffi/records.hpp>
#include <lockwren/sync/base/cancel_token.hpp>

namespace lockwren::provider {

class ProviderState;
template <class T>
using EngineAnswer = tl::expected<T, client::account::FfiError>;

// Whether the server names as the unit's owner the account the unit waits to
// have confirmed (and that is not this account); false without asking when
// the unit waits for no confirmation.
EngineAnswer<bool> owned_by_other_account(ProviderState& state, const std::string& unit);
EngineAnswer<ffi::MountReportRecord> mount_shared_folders(ProviderState& state);
EngineAnswer<ffi::PushReportRecord> push_unit(ProviderState& state, const std::string& unit);
std::future<EngineAnswer<ffi::PushReportRecord>> spawn_push_unit(ProviderState& state, const std::string& unit);
std::future<EngineAnswer<ffi::ItemRecord>> spawn_fetch_content(ProviderState& state, const std::string& key,
                                                               std::optional<std::uint64_t> version,
                                                               const std::string& destination,
                                                               std::shared_ptr<sync::CancelToken> cancel,
                                                               sync::FetchProgress progress = {});
// The same with the checked plain bytes handed to `chunks` in order instead
// of a file (and those of `first`'s range to its sink ahead of order),
// answering with the size streamed.
std::future<EngineAnswer<ffi::StreamedContent>> spawn_stream_content(ProviderState& state, const std::string& key,
                                                                     std::optional<std::uint64_t> version,
                                                                     std::shared_ptr<sync::CancelToken> cancel,
                                                                     sync::FetchChunkSink chunks,
                                                                     sync::FetchProgress progress = {},
                                                                     sync::FetchFirst first = {});

}  // namespace lockwren::provider
