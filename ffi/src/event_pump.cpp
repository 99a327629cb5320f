/*
 * Keeps a listener up to date with the server by turning its event stream into pulls of the units
 * concerned. Subscribing spawns a pump, which opens a stream, handles its items one at a time and,
 * after a failure, pauses and subscribes again. The pump ends when its cancel token is set or when
 * handling an item asks for it, as a rejected session does. The stream's lost or connected state
 * is shared between the pump and the stream task, so that the facade's count and the listener see
 * each change once.
 */
#include <lockwren/ffi/event_pump.hpp>

#include <atomic>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/listeners.hpp>
#include <lockwren/ffi/log_targets.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/run_on_store.hpp>

#include "facade_internal.hpp"
#include "pull_for_listener.hpp"

namespace lockwren::ffi {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using sync::ServerEvent;
using sync::SyncError;

namespace {

const sync::PullOptions kEventPull{.ignore_retry_time = true, .even_if_held = false, .keep_lease = false};

// One pump's stream as the facade counts it: lost from a refused open or the
// stream's failure until an open succeeds. The stream task reconnects by
// itself and sends nothing while it does, so its opens are watched here.
class StreamWatch {
 public:
  StreamWatch(std::shared_ptr<EngineFacade> facade, std::shared_ptr<EngineListener> listener)
      : facade_(std::move(facade)), listener_(std::move(listener)) {}
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;
  // A pump that ends while its stream is lost gives its count back here, without telling the
  // listener. The pump and the event source share the watch, so this runs when the last of them
  // lets go.
  ~StreamWatch() {
    if (lost_.load()) facade_->count_lost_stream(false);
  }
  // Called by the stream task and by the pump; a change is told once.
  void set_lost(bool lost) {
    // The exchange returns the old value, so of two callers reporting the same change just one
    // goes on. With the flag false, a first set_lost(true) gets false back and counts; a second
    // gets true back and returns. The count moves before the listener is told, so it is already
    // current when the listener hears of it.
    if (lost_.exchange(lost) == lost) return;
    facade_->count_lost_stream(lost);
    notify_status_changed("status_changed", *listener_);
  }

 private:
  std::shared_ptr<EngineFacade> facade_;
  std::shared_ptr<EngineListener> listener_;
  std::atomic<bool> lost_{false};
};

// The session's event source with its opens and restores watched. A first
// "unauthorized" is no lost connection: the task restores the session.
class WatchedEventSource final : public client::api::EventSource {
 public:
  WatchedEventSource(std::shared_ptr<client::api::EventSource> source, std::shared_ptr<StreamWatch> watch)
      : source_(std::move(source)), watch_(std::move(watch)) {}
  // The result goes back unchanged; the watch just looks on. An "unauthorized" leaves the flag as
  // it was, neither set nor cleared.
  asio::awaitable<client::api::ApiResult<client::api::EventStream>> open_event_stream() override {
    auto opened = co_await source_->open_event_stream();
    if (opened) {
      watch_->set_lost(false);
    } else if (opened.error().server_kind() != "unauthorized") {
      watch_->set_lost(true);
    }
    co_return opened;
  }
  asio::awaitable<client::ClientResult<void>> restore_session() override {
    auto restored = co_await source_->restore_session();
    // A restore counts as a lost connection when it fails in transport. Other errors go back to
    // the caller with the flag untouched.
    if (!restored && restored.error().get<client::ClientError::Transport>() != nullptr) watch_->set_lost(true);
    co_return restored;
  }

 private:
  std::shared_ptr<client::api::EventSource> source_;
  std::shared_ptr<StreamWatch> watch_;
};

// The state of one pump. It lives in event_pump's coroutine frame, and the functions below borrow
// it by reference while that frame awaits them.
struct Pump {
  std::shared_ptr<EngineFacade> facade;
  std::shared_ptr<EngineListener> listener;
  std::shared_ptr<sync::CancelToken> cancel;
  EventPumpTiming timing;
  // The last status seen for each unit. It outlives a single subscription, so a status that
  // changed while the stream was down is still noticed at the next pull.
  UnitStatuses statuses;
  std::shared_ptr<StreamWatch> watch;
};

// What the main loop does after an item.
enum class After { go_on, resubscribe, end };

// Pulls the units in order until one asks the pump to end or cancel is set;
// true when every unit was pulled.
asio::awaitable<std::optional<After>> pull_each(Pump& p, const std::vector<sync::Uuid>& units) {
  for (const sync::Uuid& unit : units) {
    // An empty result means the cancel token stopped the round. The callers turn it into go_on,
    // and the main loop then sees the token itself and ends.
    if (p.cancel->is_cancelled()) co_return std::nullopt;
    // A failed pull that does not ask for an end leaves the round running, so one bad unit does
    // not hold up those after it.
    if (co_await pull_for_listener(p.facade, *p.listener, unit, p.statuses)) co_return After::end;
  }
  co_return After::go_on;
}

// A Folder event costs one pull, and a Hello pulls the units found behind by comparing it with the
// stored sequence numbers. Any other event refreshes the folder list and pulls everything on it.
asio::awaitable<After> handle_event(Pump& p, ServerEvent event) {
  const auto& engine = p.facade->engine();
  if (auto* folder = std::get_if<ServerEvent::Folder>(&event.value)) {
    const bool ends = co_await pull_for_listener(p.facade, *p.listener, folder->folder_id, p.statuses);
    co_return ends ? After::end : After::go_on;
  }
  if (auto* hello = std::get_if<ServerEvent::Hello>(&event.value)) {
    auto read = [](sync::Store& store) { return sync::read_known_seqs(store); };
    auto known = co_await sync::run_on_store(engine->runtime, engine->store, read);
    if (!known) co_return on_fetch_loop_error(*p.facade, known.error()) ? After::end : After::go_on;
    auto pulled = co_await pull_each(p, sync::units_behind_hello(hello->folders, *known));
    co_return pulled.value_or(After::go_on);
  }
  auto listed = co_await sync::refresh_folder_list(engine);
  if (!listed) co_return on_fetch_loop_error(*p.facade, listed.error()) ? After::end : After::go_on;
  std::vector<sync::Uuid> units;
  units.reserve(listed->size());
  for (const auto& entry : *listed) units.push_back(entry.folder_id);
  auto pulled = co_await pull_each(p, units);
  // An empty optional does not equal go_on, so a cancelled round sends nothing here. After a full
  // round the event goes out without a unit, even if no unit had news, because the list itself was
  // refreshed.
  if (pulled == After::go_on) emit_event("changed", *p.listener);
  co_return pulled.value_or(After::go_on);
}

// A rejected session ends the pump, since subscribing again would meet the same refusal. Any other
// failure marks the stream lost and asks for a new subscription.
asio::awaitable<After> handle_failure(Pump& p, const SyncError& failure) {
  if (const auto* server = failure.get_if<SyncError::Server>(); server && server->kind == "unauthorized") {
    p.facade->report_session_rejected();
    co_return After::end;
  }
  p.watch->set_lost(true);
  client::log::warn(kFfiEventsTarget, "de seintjes van de server zijn gestopt; later opnieuw",
                    {{"kind", client::account::ffi_error_kind_name(ffi_error_from_sync(failure).kind)}});
  co_return After::resubscribe;
}

// One subscription, until the pump ends (true) or resubscribes (false).
asio::awaitable<bool> pump_subscription(Pump& p) {
  auto& io = p.facade->runtime().io_context();
  // Each subscription gets a new wrapper around the same watch, so a stream marked lost stays so
  // until an open succeeds.
  sync::EventSubscription subscription = sync::subscribe_server_events(
      io, std::make_shared<WatchedEventSource>(p.facade->engine()->api, p.watch), p.timing.stream);
  After after = After::go_on;
  while (after == After::go_on) {
    // Handling an item can take many pulls, so the token is looked at again before the next wait.
    if (p.cancel->is_cancelled()) {
      after = After::end;
      break;
    }
    // Whichever wait finishes first cancels the other. Index 0 is the cancel token and index 1 the
    // next stream item.
    auto next = co_await (p.cancel->cancelled() || subscription.next());
    if (next.index() == 0) {
      after = After::end;
      break;
    }
    sync::StreamItem item = std::get<1>(std::move(next));
    if (item) {
      after = co_await handle_event(p, std::move(*item));
    } else {
      after = co_await handle_failure(p, item.error());
    }
  }
  // Both the breaks and the normal loop exit come through here, so the stream task is stopped
  // before the subscription object goes away.
  co_await subscription.stop();
  co_return after == After::end;
}

asio::awaitable<void> event_pump(std::shared_ptr<EngineFacade> facade, std::shared_ptr<EngineListener> listener,
                                 std::shared_ptr<sync::CancelToken> cancel, EventPumpTiming timing) {
  if (facade->session_rejected()) co_return;
  // The watch copies both pointers, so it has to be made before the next line moves them away.
  // From there on the parameters are empty and p is the one to use.
  auto watch = std::make_shared<StreamWatch>(facade, listener);
  Pump p{std::move(facade), std::move(listener), std::move(cancel), timing, {}, std::move(watch)};
  while (!co_await pump_subscription(p)) {
    asio::steady_timer pause(co_await asio::this_coro::executor, p.timing.pause);
    // Racing the pause against the token lets an unsubscribe end the pump without sitting out the
    // pause.
    auto waited = co_await (p.cancel->cancelled() || pause.async_wait(asio::use_awaitable));
    if (waited.index() == 0) co_return;
  }
}

}  // namespace

// Returns true when the pump should end; an error that does not call for that gives false, like
// success.
asio::awaitable<bool> pull_for_listener(std::shared_ptr<EngineFacade> facade, EngineListener& listener, sync::Uuid unit,
                                        UnitStatuses& statuses) {
  const auto& engine = facade->engine();
  auto pulled = co_await sync::pull_unit(engine, unit, kEventPull);
  // A unit the engine does not know may be missing from the local folder list, so the list is
  // refreshed and the pull tried once more. A second not_found is handled like any other error.
  if (!pulled && pulled.error().kind() == sync::SyncErrorKind::not_found) {
    auto listed = co_await sync::refresh_folder_list(engine);
    if (!listed) co_return on_fetch_loop_error(*facade, listed.error());
    pulled = co_await sync::pull_unit(engine, unit, kEventPull);
  }
  if (!pulled) co_return on_fetch_loop_error(*facade, pulled.error());

  UnitStatus status = unit_status_from_folder_status(pulled->status);
  std::optional<UnitStatus> before;
  // The old status is taken out before the new one overwrites it.
  if (auto found = statuses.find(unit); found != statuses.end()) before = std::move(found->second);
  statuses[unit] = status;
  if (pulled->new_links > 0 || !pulled->touched.empty()) emit_event_for_unit("changed", listener, unit);
  // The first pull of a unit has nothing to compare with and stays silent about status. If a
  // unit's first pull stores one status and its second brings another, the second one tells the
  // listener.
  if (before && *before != status) notify_status_changed("status_changed", listener);
  co_return false;
}

EngineSubscription::EngineSubscription(std::shared_ptr<sync::CancelToken> cancel, std::weak_ptr<EngineFacade> facade,
                                       std::uint64_t id)
    : cancel_(std::move(cancel)), facade_(std::move(facade)), id_(id) {}

// Cancelling does not wait for the pump, which ends at its next look at the token. The facade is
// held weakly, so a kept handle does not keep it alive.
EngineSubscription::~EngineSubscription() {
  cancel_->cancel();
  if (auto facade = facade_.lock()) facade->listeners().remove(id_);
}

std::shared_ptr<EngineSubscription> EngineFacade::subscribe(std::shared_ptr<EngineListener> listener,
                                                            EventPumpTiming timing) {
  // The listener is registered from a copy, before it is moved into the pump. The returned id lets
  // the handle remove it again.
  const std::uint64_t id = listeners_.add(listener);
  auto cancel = std::make_shared<sync::CancelToken>();
  // The pump's waits race each other, so it runs on a strand of its own; it
  // reports nothing through its end.
  asio::co_spawn(asio::make_strand(runtime_.io_context()),
                 event_pump(shared_from_this(), std::move(listener), cancel, timing), [](const std::exception_ptr&) {});
  return std::make_shared<EngineSubscription>(std::move(cancel), weak_from_this(), id);
}

}  // namespace lockwren::ffi
