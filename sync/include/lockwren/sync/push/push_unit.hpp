#pragma once
// The push of a unit in rounds, and the push of every unit with queued work.
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/push/push_types.hpp>

namespace lockwren::sync {

struct Engine;

// immediate: the rounds' pulls also take up a unit whose retry time lies ahead.
boost::asio::awaitable<tl::expected<PushReport, SyncError>> push_unit(std::shared_ptr<Engine> engine, Uuid unit,
                                                                      bool immediate);

// Never fails as a whole: one entry per push or failed check, in the order
// they arose; sources of moves across units go last and again while their
// moves allow.
boost::asio::awaitable<std::vector<tl::expected<PushReport, SyncError>>> push_all_units(std::shared_ptr<Engine> engine);

}  // namespace lockwren::sync
