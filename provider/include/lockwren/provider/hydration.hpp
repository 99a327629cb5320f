#pragma once
// The provider's side of one hydration request: the placeholder's identity
// resolved to an engine item, the content fetched, checked and decrypted by
// the engine block by block, and handed to the sink from its first byte in
// pieces of 1 MiB as the checked blocks come, whatever range was asked. The
// blocks covering the range the reader waits for (the sink's wanted) are
// fetched first and their pieces sent as soon as each is checked. No piece
// holds a byte of a block before that block fits its id and opened; the
// piece that would complete the request waits until the whole content's
// size and hash fit. A failure fails what was not sent yet.
//
// The engine's work is abandoned when the request is cancelled (looked at
// every 50 ms and before every piece) or when the engine writes nothing for
// the provider's fetch_time_limit: a slow fetch that keeps writing blocks
// goes on. After abandoning, the job waits at most 10 s for the engine task,
// and no piece is sent any more.
//
// Threads: fetch_file blocks its thread for the whole fetch; it runs on a
// fetch worker (or any thread but a runtime worker's, which it leaves for a
// thread of its own). Pieces are sent from the engine's blocking pool, under
// a lock that every sink call shares until the engine's task has ended. It
// holds the state lock only for short reads and writes, never across an
// engine or sink call. Every path answers the sink exactly once.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/provider/reconciliation.hpp>

namespace lockwren::provider {

class ProviderState;

enum class FetchFailure : std::uint8_t {
  NotFound = 0,
  TryLater = 1,
  Offline = 2,
  Cancelled = 3,
  Corrupt = 4,
  Failed = 5,
};
std::string_view fetch_failure_name(FetchFailure failure);

inline constexpr std::size_t kFetchPieceSize = 1u << 20;
inline constexpr std::chrono::milliseconds kFetchWaitSlice{50};
inline constexpr std::chrono::seconds kFetchAbandonWait{10};

// Serves one request; the value only tells how it ended.
tl::expected<void, FetchFailure> fetch_file(ProviderState& state, std::span<const std::uint8_t> identity,
                                            HydrationSink& sink);

// An engine error met while fetching the item as an outcome; device_revoked,
// a vanished item and damaged content leave their marks on the state.
FetchFailure classify_fetch_error(ProviderState& state, const std::string& key, const client::account::FfiError& error);

// Reads until the buffer is full or the file ends: the count read, less than
// the buffer only at the end of the file.
tl::expected<std::size_t, std::error_code> read_full(std::FILE* file, std::span<std::uint8_t> buffer);

// Removes the temporary files a killed run left in `dir`: each
// "provider-<pid>-<n>.tmp" whose process is not running; this process's and
// those of running processes stay. Errors are ignored.
void remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace lockwren::provider
