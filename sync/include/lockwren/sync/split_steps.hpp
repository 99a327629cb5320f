#pragma once
// The engine steps a folder split awaits while it runs, and the names they
// give.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/split_state.hpp>
#include <lockwren/sync/store.hpp>
#include <lockwren/sync/sync_error.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::sync {

// The mount point's name while the split runs: the stored name (U+FFFD for
// what is not UTF-8) followed by " (wordt gedeeld)".
std::string mount_share_name(core::ByteView original_name);

inline constexpr std::string_view kDecidedElsewhereLog = "afsplitsing door een ander proces beslist";

// What another process decided for a split whose work it held: the row's
// state, read in one transaction on the blocking pool. A state text that is
// none of the five reads as done, since no process can carry it on; a row
// that is gone is not_found.
boost::asio::awaitable<tl::expected<SplitState, SyncError>> read_split_decision(boost::asio::thread_pool& pool,
                                                                                std::shared_ptr<Store> store,
                                                                                std::int64_t split_id);

}  // namespace lockwren::sync
