#pragma once
// The pull round of a unit: take its lease, load and verify its chain from
// where the local state stands, write the result in one checked transaction
// and keep the unit's view for the next round. A unit that cannot be pulled
// now is no failure: the report's status says why (and a failed load stores
// it). Only local faults and errors no status describes come back as errors.
//
// Locks, always in this order: the unit's round mutex (unless the caller
// keeps the lease and so already holds it), then the engine's trust state
// from the start view until the write has ended.
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/pull/pull_write.hpp>
#include <lockwren/sync/reads/folder_list.hpp>

namespace lockwren::sync {

struct PullOptions {
  bool ignore_retry_time = false;
  bool even_if_held = false;  // pull a stopped unit too
  bool keep_lease = false;    // the caller holds the lease and the unit's round
};

boost::asio::awaitable<tl::expected<PullReport, SyncError>> pull_unit(std::shared_ptr<Engine> engine, Uuid unit,
                                                                      PullOptions options);

// Refreshes the folder list, then pulls every listed unit in list order under
// its retry time; a failed refresh is the one result.
boost::asio::awaitable<std::vector<tl::expected<PullReport, SyncError>>> pull_with_folder_list(
    std::shared_ptr<Engine> engine);

// Asks the server for the folder list and merges it into the store; a server
// out of reach or failing for a while merges nothing and answers the stored list.
boost::asio::awaitable<tl::expected<std::vector<FolderListEntry>, SyncError>> refresh_folder_list(
    std::shared_ptr<Engine> engine);

// A server error as the engine's error; "keystore" is the local key source.
SyncError sync_error_from_api(const client::api::ApiError& error, const std::optional<Uuid>& unit);

// Drops the unit's view, if any.
void discard_unit_view(Engine& engine, const Uuid& unit);

// What a failed chain load means for the unit: a status to store, or an
// error no status describes. A fork text is first read as a fork; the split
// check may turn it into a withheld chain.
struct ForkCheck {
  Uuid writer{};
};
std::variant<FolderStatus, SyncError, ForkCheck> status_for_load_error(const client::ClientError& error,
                                                                       const Uuid& unit, const Uuid& own_user,
                                                                       std::uint64_t known_seq);

}  // namespace lockwren::sync
