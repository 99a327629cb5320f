#pragma once
// What the facade's method files share: the record builders and the wait for
// a task on the engine's runtime.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/runtime.hpp>
#include <lockwren/ffi/records.hpp>
#include <lockwren/sync/reads/item_records.hpp>
#include <lockwren/sync/tables/folder_status.hpp>

namespace lockwren::ffi {

ItemRecord item_record_from_engine(sync::ItemRecord&& item);
UnitStatus unit_status_from_folder_status(const sync::FolderStatus& status);

// Runs a task on the runtime and waits for it; only for threads outside the
// runtime (the provider's and the application's), never on one of its
// workers, which the task may need.
template <class T>
T block_on(client::Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.io_context(), std::move(task), boost::asio::use_future).get();
}

}  // namespace lockwren::ffi
