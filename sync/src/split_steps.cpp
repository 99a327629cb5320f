/*
 * Rereads a split's row from the store when its outcome was decided elsewhere, and builds a shared
 * folder's name by adding a Dutch suffix. The read goes through run_on_store with the given pool,
 * and parse_split_state then turns the row's state and error texts into a SplitState.
 */
#include <lockwren/sync/split_steps.hpp>

#include <boost/asio/thread_pool.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/commit_ops.hpp>
#include <lockwren/sync/placement.hpp>
#include <lockwren/sync/run_on_store.hpp>

namespace lockwren::sync {

namespace {
constexpr std::string_view kSplitTarget = "lockwren_sync::split";
}  // namespace

std::string mount_share_name(core::ByteView original_name) { return name_text(original_name) + " (wordt gedeeld)"; }

boost::asio::awaitable<tl::expected<SplitState, SyncError>> read_split_decision(boost::asio::thread_pool& pool,
                                                                                std::shared_ptr<Store> store,
                                                                                std::int64_t split_id) {
  auto read = [split_id](Store& s) { return read_split(s, split_id); };
  auto row = co_await run_on_store(pool, std::move(store), read);
  // Two layers are unpacked here: the outer one is a failed store read, the inner one a read that
  // worked but found no row.
  if (!row) co_return tl::unexpected(row.error());
  if (!*row) co_return tl::unexpected(SyncError(SyncError::NotFound{}));
  client::log::debug(kSplitTarget, kDecidedElsewhereLog, {{"split_id", split_id}});
  auto state = parse_split_state((*row)->state, (*row)->error);
  co_return state ? *state : SplitState{SplitState::Done{}};
}

}  // namespace lockwren::sync
