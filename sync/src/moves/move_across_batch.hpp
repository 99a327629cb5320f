#pragma once
// Several moves across units prepared and written together: every check in
// one read transaction, the file contents fetched a few at a time, and all
// the moves stored in one write transaction. A folder split moves its
// children this way; a crash keeps a whole batch or none of it.
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/moves/move_across.hpp>

namespace lockwren::sync {

// Spool copies made at once within a batch.
inline constexpr std::size_t kMoveCopiesInFlight = 8;

struct MoveBatchResult {
  std::vector<MoveAcrossResult> moved;  // the leading requests, in order
  std::optional<SyncError> failure;     // of request moved.size(); the later ones were not moved
};

// The requests in order, each as move_across_units would move it, until the
// first that fails or the batch's item limit (kMoveBatchItems) is reached;
// a failure of storage may leave the ones before it unmoved too. The store is left as it was for every request not moved,
// and their spool copies are removed.
boost::asio::awaitable<MoveBatchResult> move_batch_across_units(std::shared_ptr<Engine> engine,
                                                                std::vector<MoveAcrossRequest> requests,
                                                                const CancelToken& cancel);

}  // namespace lockwren::sync
