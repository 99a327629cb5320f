#pragma once
// Store work from asynchronous code: the closure runs on the blocking pool
// and the awaiting task is suspended until it is done.
//
//   auto release = [holder = std::string(holder_id)](Store& s) { return with_write_tx(s, ...); };
//   auto done = co_await run_on_store(runtime, store, release);
//
// The closure must own its inputs (capture by value); it is copied, and the
// copy gets its own reference to the store. It is passed as a named object:
// GCC 12 frees a lambda written inside the co_await expression twice (see
// lockwren/client/blocking.hpp), and the lvalue parameter refuses that. Its result comes back unchanged, its own SyncError
// included. When it does not finish (an exception escaped from it, or the
// pool dropped it) the result is the storage error "taak afgebroken".
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/blocking.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/store/store.hpp>

namespace lockwren::sync {

// Every other blocking job of the engine goes through run_sync_job: file
// work through SyncFs (spool copies, fetched content, make-directories,
// stat), block sealing over a spool copy, restoring a unit from its rows
// (which also hands back the lock guard it was given), opening a unit's key
// ring for a fetch. The job returns tl::expected<T, SyncError>; one that does
// not finish becomes the storage error "taak afgebroken", never a success.
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::remove_const_t<F>&>> run_sync_job(boost::asio::thread_pool& pool,
                                                                                   F& job) {
  using R = std::invoke_result_t<std::remove_const_t<F>&>;
  auto outcome = co_await client::run_blocking(pool, job);
  if (!outcome) co_return R(tl::unexpect, storage_error("taak afgebroken"));
  co_return std::move(*outcome);
}

namespace detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Store&>> run_on_store_owned(boost::asio::thread_pool& pool,
                                                                            std::shared_ptr<Store> store, F body) {
  using R = std::invoke_result_t<F&, Store&>;
  auto job = [store = std::move(store), body = std::move(body)]() mutable -> R { return body(*store); };
  co_return co_await run_sync_job(pool, job);
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<std::remove_const_t<F>&, Store&>> run_on_store(
    boost::asio::thread_pool& pool, std::shared_ptr<Store> store, F& body) {
  return detail::run_on_store_owned(pool, std::move(store), std::remove_const_t<F>(body));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<std::remove_const_t<F>&, Store&>> run_on_store(client::Runtime& runtime,
                                                                                           std::shared_ptr<Store> store,
                                                                                           F& body) {
  return run_on_store(runtime.blocking_pool(), std::move(store), body);
}

}  // namespace lockwren::sync
