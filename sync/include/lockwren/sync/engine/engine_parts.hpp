#pragma once
// Small pieces of the engine: its instance label (which tells engines and
// processes sharing one local database apart), the writer secret check when
// it opens, the rename failure a folder split looks for, letting go of a
// unit's lease after a round, and recording a version whose content a fetch
// found unusable.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/store.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::sync {

// "name-pid" for the first engine of this process, "name-pid-n" for the n-th after it.
std::string engine_instance_label(std::string_view name);

// The stored writer secret as the 32-byte signing seed; any other length is
// SyncError crypto "De schrijverssleutel heeft niet de juiste lengte.".
tl::expected<core::Key32, SyncError> writer_secret_array(core::ByteView secret);

inline constexpr std::string_view kRenameLapsedText =
    "Dit onderdeel bestaat niet meer op de server; de hernoeming is vervallen.";

// Whether an outbox operation's recorded failure is, in full, the lapsed rename.
bool is_rename_lapsed_error(const std::optional<std::string>& op_error);

// Removes this engine's lease row of the unit in one write transaction on
// the blocking pool; a lease another holder took meanwhile stays.
boost::asio::awaitable<tl::expected<void, SyncError>> release_unit_lease(boost::asio::thread_pool& pool,
                                                                         std::shared_ptr<Store> store, Uuid unit_id,
                                                                         std::string holder);

// Records a damaged version in one write transaction on the blocking pool:
// the version's corrupt marks (carried to the next pull report), and when it
// is the node's current version the node's corrupt flag with one feed entry
// the first time. The fetch still fails: `error` comes back unchanged, or the
// store's error when the recording failed.
boost::asio::awaitable<SyncError> mark_version_corrupt(boost::asio::thread_pool& pool, std::shared_ptr<Store> store,
                                                       Uuid folder_id, Uuid node_id, std::uint64_t seq,
                                                       SyncError error);

}  // namespace lockwren::sync
