/*
 * Runs one sync engine together with the folder connected to it, and takes both down again within
 * set bounds. EngineControl drives the starts: start_engine loops over attempts, start_attempt
 * opens the engine, connects the folder and wraps both in an EngineHost, and the result waits in a
 * slot guarded by slot_mutex_. EngineHost answers questions about the running pair under
 * hosted_mutex_; once stop() has emptied hosted_, those answers become offline or empty. For
 * shutdown, close() bars new attempts and waits for a running one, after which take_host() hands
 * over whatever that attempt left.
 */
#include <lockwren/app/engine_host.hpp>

#include <pthread.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/app/data_dir.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/folder_owner.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/app/status_texts.hpp>
#include <lockwren/app/sync_folder.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/ffi/engine_open.hpp>
#include <lockwren/provider/provider_binding.hpp>
#include <lockwren/provider/win/registration.hpp>

namespace lockwren::app {

namespace fs = std::filesystem;
namespace log = client::log;
using client::account::ffi_storage_error;
using client::account::FfiError;

// ---- EngineHost -------------------------------------------------------------

EngineHost::EngineHost(std::shared_ptr<provider::FolderLink> folder, std::shared_ptr<ffi::EngineFacade> engine,
                       std::shared_ptr<ffi::EngineSubscription> subscription, std::optional<std::string> notice,
                       StopBounds bounds)
    : hosted_(Hosted{std::move(folder), std::move(engine), std::move(subscription)}), bounds_(bounds) {
  if (notice) notices_.push_back(std::move(*notice));
}

// A host dropped without a stop still takes its engine and folder down.
EngineHost::~EngineHost() { stop(); }

// Combines three sources in order of weight: a rejected session on the root unit, then the
// folder's own summary, then the loss of server events. The loss only replaces ok and busy, so
// attention and signed-out still reach the user while the connection is down.
SyncSummary EngineHost::provider_status() {
  std::lock_guard lock(hosted_mutex_);
  if (!hosted_) return {SyncSummary::Offline{}};
  using RootId = ffi::FfiResult<std::optional<std::string>>;
  if (auto root = hosted_->engine ? hosted_->engine->root_folder_id() : RootId(std::nullopt); root && *root) {
    // The row is looked up by the part of the root id before the first slash: "abc/def" asks for
    // "abc". Without a slash, find gives npos and substr keeps the whole id.
    const std::string& id = **root;
    auto state = hosted_->engine->get_folder_row(id.substr(0, id.find('/')));
    if (state && state->kind == ffi::UnitStatus::Kind::session_rejected) {
      return {SyncSummary::Login{LoginReason::device_removed}};
    }
  }
  const provider::ProviderStatus status = hosted_->folder->summary();
  // Without the server's event stream nothing is sent or heard, however
  // quiet the folder is.
  const bool lost = hosted_->engine && hosted_->engine->server_events_lost();
  using Kind = provider::ProviderStatus::Kind;
  switch (status.kind) {
    case Kind::ok: return lost ? SyncSummary{SyncSummary::Offline{}} : SyncSummary{SyncSummary::Ok{}};
    case Kind::busy: return lost ? SyncSummary{SyncSummary::Offline{}} : SyncSummary{SyncSummary::Busy{status.count}};
    case Kind::offline: return {SyncSummary::Offline{}};
    case Kind::attention: return {SyncSummary::Attention{status.text}};
    case Kind::signed_out: return {SyncSummary::Login{LoginReason::device_removed}};
  }
  return {SyncSummary::Offline{}};
}

// Notices are handed out once: the stored texts are swapped out and the folder's codes are taken.
// The two mutexes are held one after the other, never nested. A stopped host still gives the texts
// stored at construction, and codes without a text are dropped.
std::vector<std::string> EngineHost::take_notices() {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(notices_mutex_);
    texts = std::exchange(notices_, {});
  }
  std::lock_guard lock(hosted_mutex_);
  if (!hosted_) return texts;
  for (std::uint8_t code : hosted_->folder->take_notice_codes()) {
    if (auto text = notice_code_text(code)) texts.emplace_back(*text);
  }
  return texts;
}

ActivityCounts EngineHost::activity_counts() {
  std::lock_guard lock(hosted_mutex_);
  if (!hosted_) return {};
  ActivityCounts counts;
  counts.connection = 1;
  if (!hosted_->engine) return counts;
  // A failed count reads as 0 and a failed transfer list leaves its three counters at 0, so a zero
  // here does not prove that nothing is waiting.
  counts.pending_ops = hosted_->engine->pending_op_count().value_or(0);
  if (auto transfers = hosted_->engine->transfer_list(std::nullopt)) {
    counts.transfers = transfers->size();
    for (const auto& entry : *transfers) {
      if (entry.state == 4) ++counts.transfers_state4;
      if (entry.state == 5) ++counts.transfers_state5;
    }
  }
  return counts;
}

// The engine's units that wait for their sharer, each with a fingerprint
// that is not blank.
std::vector<PendingInvitation> EngineHost::pending_invitations() {
  // Works on its own share of the engine, so the query runs without hosted_mutex_. Until it
  // returns, that share counts as a user that shutdown_engine_and_folder waits for.
  std::shared_ptr<ffi::EngineFacade> facade = engine();
  if (!facade) return {};
  auto waits = facade->sharer_waits();
  if (!waits) return {};
  std::vector<PendingInvitation> invitations;
  for (auto& wait : *waits) {
    if (trim_whitespace(wait.fingerprint).empty()) continue;
    invitations.push_back({std::move(wait.unit_key), std::move(wait.fingerprint), std::move(wait.unit_name), false});
  }
  return invitations;
}

std::vector<provider::SharedFolderQuestion> EngineHost::take_shared_folder_questions() {
  std::lock_guard lock(hosted_mutex_);
  if (!hosted_) return {};
  return hosted_->folder->take_shared_folder_questions();
}

void EngineHost::discard_shared_folder_after_question(const std::string& folder_id, bool confirmed) {
  std::lock_guard lock(hosted_mutex_);
  if (!hosted_) return;
  // A refusal ends up only in the log; the caller gets no sign that the folder was kept.
  if (auto refusal = hosted_->folder->discard_shared_folder(folder_id, confirmed)) {
    log::info(kCoreHostLogTarget, "gedeelde map weggooien na de vraag", {{"weigering", *refusal}});
  }
}

// The returned share keeps the engine alive beyond stop(). Callers should let go of it soon, since
// a stop waits for such shares up to its bound.
std::shared_ptr<ffi::EngineFacade> EngineHost::engine() {
  std::lock_guard lock(hosted_mutex_);
  return hosted_ ? hosted_->engine : nullptr;
}

// Whoever empties hosted_ does the shutdown; a second call finds nothing and returns at once, even
// while the first is still busy. The mutex covers only the swap, so status questions do not wait
// for the slow part.
void EngineHost::stop() {
  std::optional<Hosted> hosted;
  {
    std::lock_guard lock(hosted_mutex_);
    hosted = std::exchange(hosted_, std::nullopt);
  }
  if (!hosted) return;
  // The lambda copies this shared cell rather than owning the parts itself. If the thread cannot
  // be created, the lambda is destroyed but the parts are still in the cell for the catch branch
  // to shut down.
  auto cell = std::make_shared<std::optional<Hosted>>(std::move(hosted));
  const StopBounds bounds = bounds_;
  try {
    std::thread worker([cell, bounds] {
      ::pthread_setname_np(::pthread_self(), "lw-motorstop");
      if (auto taken = std::exchange(*cell, std::nullopt)) shutdown_engine_and_folder(std::move(*taken), bounds);
    });
    worker.join();
  } catch (const std::system_error&) {
    log::warn(kCoreHostLogTarget, "geen draad om te stoppen; stoppen op deze draad");
    if (auto taken = std::exchange(*cell, std::nullopt)) shutdown_engine_and_folder(std::move(*taken), bounds);
  }
}

// The order matters: first the subscription, so no more wakes arrive, then the folder, which was
// connected with a share of the engine, and the engine last. The engine bound covers only the wait
// for other users, not the time folder->stop() takes.
void EngineHost::shutdown_engine_and_folder(Hosted hosted, StopBounds bounds) {
  // Ending the subscription stops the pump and removes the waker.
  hosted.subscription.reset();
  if (auto failed = hosted.folder->stop()) {
    log::warn(kCoreHostLogTarget, "Lockwren-map niet netjes losgekoppeld", {{"soort", failed->name()}});
  }
  hosted.folder.reset();
  const auto deadline = std::chrono::steady_clock::now() + bounds.engine;
  // A count of 1 means only this function still holds the engine. Past the deadline the reset
  // below gives up just this share, and the engine then lives until its last user lets go.
  while (hosted.engine.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(bounds.poll);
  }
  if (hosted.engine.use_count() > 1) log::warn(kCoreHostLogTarget, "motor nog in gebruik bij het stoppen");
  hosted.engine.reset();
  log::info(kCoreHostLogTarget, "motor gestopt");
}

bool stop_host_at_exit(std::shared_ptr<EngineHost> host, std::chrono::milliseconds limit) {
  // The promise is shared because the detached thread can outlive this call: after a timeout it
  // still sets the value on a state it co-owns. It holds the host in the same way.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  try {
    std::thread([host = std::move(host), done] {
      ::pthread_setname_np(::pthread_self(), "lw-stoppen");
      host->stop();
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return true;
  }
  if (finished.wait_for(limit) == std::future_status::ready) return true;
  log::warn(kAppLogTarget, "de motor stopte niet op tijd; toch afgesloten");
  return false;
}

// ---- texts and rules ----------------------------------------------------------

std::optional<std::string_view> notice_code_text(std::uint8_t code) {
  // The code is the index, so the order is fixed and a new text belongs at the end. Adjacent
  // literals without a comma form one entry, which makes 14 texts: code 7 gives the one about a
  // file changed elsewhere, code 13 the last, and code 14 gives nullopt.
  static constexpr std::string_view kTexts[] = {
      "Deze map kun je alleen bekijken. Je wijziging is niet verstuurd, maar staat nog wel op dit systeem.",
      "De gedeelde map staat niet meer in jouw Lockwren. De eigenaar en de anderen houden haar.",
      "In deze map staat een gedeelde map. Gooi die eerst apart weg.",
      "Het delen is gestopt en de map staat in de prullenbak. Je kunt haar nog 30 dagen terughalen.",
      "Het delen stoppen is niet gelukt. De map staat er nog. Probeer het straks opnieuw.",
      "Het delen is gestopt, maar de map staat er nog. Gooi haar zo nog eens weg.",
      "Lockwren kon de gedeelde map nog niet weggooien. Probeer het zo nog eens.",
      "Een bestand was elders veranderd of verwijderd terwijl het hier ook gewijzigd was. Lockwren heeft jouw versie "
      "apart bewaard.",
      "Dit bestand is beschadigd en kan niet worden geopend. De andere bestanden zijn niet geraakt.",
      "Lockwren kan een naam niet bewaren. Het bestand staat nog wel op dit systeem; kies een andere naam.",
      "Een map met een gedeelde map erin kun je niet naar een andere gedeelde map verplaatsen.",
      "Een bestand is te groot voor Lockwren. Het staat nog wel op dit systeem, maar gaat niet mee.",
      "Lockwren heeft iets teruggezet dat niet verwijderd kon worden. Het staat weer op zijn plek.",
      "Lockwren mag een bestand in de map niet aanpassen (geen toegang). Het staat nog wel op dit systeem; kijk bij "
      "Eigenschappen, Beveiliging.",
  };
  if (code >= std::size(kTexts)) return std::nullopt;
  return kTexts[code];
}

// The explanation depends on ownership because the same action differs in reach: the owner ends
// the sharing for everyone, while another member only loses the folder on their own side.
std::string shared_folder_question_text(const provider::SharedFolderQuestion& question) {
  const std::string_view explanation =
      question.owned_by_me
          ? "Als je doorgaat, stopt het delen voor iedereen en gaat de map naar de prullenbak. Je kunt haar daar nog "
            "30 dagen terughalen."
          : "Een ander deelt deze map met je. Als je doorgaat, verdwijnt ze alleen bij jou. De eigenaar en de anderen "
            "houden haar.";
  return "Weet je het zeker?\n\nDeze map wordt gedeeld: \u201C" + question.folder_name + "\u201D.\n" +
         std::string(explanation) + "\n\nKies OK om de map weg te gooien, of Annuleren om haar te houden.";
}

// Gives a name fit for use inside the sync root id, falling back to "account" when the address is
// missing, empty, not UTF-8, too long, or contains a control character below 0x20, '!', '/' or a
// backslash. The limit counts code points, not bytes: 128 two-byte characters pass, 129 ASCII ones
// do not.
std::string sync_root_account(const std::optional<std::string>& email) {
  if (!email) return "account";
  std::string account = client::account::normalise_email(*email);
  bool usable = !account.empty() && core::is_utf8(account);
  std::size_t count = 0;
  core::for_each_scalar(account, [&](char32_t c, std::string_view) {
    ++count;
    if (c < 0x20 || c == U'!' || c == U'/' || c == U'\\') usable = false;
  });
  return usable && count <= 128 ? account : "account";
}

// Unlike sync_root_account, this keeps long addresses and ones with special characters. Two
// addresses that both contain '!' would share the sync root name "account" yet still count as
// different owners of the folder.
std::string folder_owner_account(const std::optional<std::string>& email) {
  std::string account = email ? client::account::normalise_email(*email) : std::string();
  return account.empty() ? "account" : account;
}

// Doubles from 5 seconds up to a ceiling of 300: 0 failures give 5, 3 give 40, 5 give 160, and 6
// would give 320 but is cut to 300. Limiting the exponent to 16 keeps the shift defined for any
// failure count.
std::chrono::seconds backoff_delay(std::uint32_t failures) {
  const std::uint64_t factor = std::uint64_t{1} << std::min<std::uint32_t>(failures, 16);
  return std::chrono::seconds(std::min<std::uint64_t>(5 * factor, 300));
}

// ---- timer ----------------------------------------------------------------------

namespace {

class SteadyStartTimer final : public StartTimer {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    // as_tuple delivers the error code as a value, so an aborted wait ends the sleep instead of
    // throwing into the start loop.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  boost::asio::awaitable<bool> sleep_or_wake(std::chrono::milliseconds delay, NetworkNotifier& wake) override {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    // The first of the two to finish wins and the other is cancelled. Index 0 is the timer and
    // index 1 the notifier, so swapping the operands would turn the result around.
    auto which = co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                           wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return which.index() == 1;
  }
};

}  // namespace

std::shared_ptr<StartTimer> steady_start_timer() { return std::make_shared<SteadyStartTimer>(); }

// ---- folder start ------------------------------------------------------------------

tl::expected<ConnectedFolder, FfiError> connect_folder_task(const fs::path& data_dir, const fs::path& root,
                                                            const std::string& account, const std::string& sync_root_id,
                                                            std::shared_ptr<ffi::EngineFacade> engine,
                                                            provider::FolderOptions options,
                                                            const FolderConnector& connect) {
  // Registrations that go leave their files in the folder before its owner
  // is settled, so those files are judged (and set aside) with the folder
  // and never taken into this account.
  provider::win::remove_old_registrations(options.registry, sync_root_id);
  provider::win::release_unregistered_stores(options.registry, root, sync_root_id);
  auto notice = park_previous_account_folder(data_dir, root, account, sync_root_id, options.registry);
  if (!notice) return tl::unexpected(notice.error());
  auto folder = connect(std::move(engine), std::move(options));
  // A connect failure is reduced to one storage error for the caller, with its real kind only in
  // the log. A failure to settle the owner, above, is passed on unchanged.
  if (!folder) {
    log::warn(kCoreHostLogTarget, "Lockwren-map niet verbonden", {{"soort", folder.error().name()}});
    return tl::unexpected(ffi_storage_error("verkenner"));
  }
  return ConnectedFolder{std::move(*folder), std::move(*notice)};
}

// ---- EngineControl -------------------------------------------------------------------

namespace {

// Wakes the folder on every engine notice; a folder already gone is fine.
class FolderWaker final : public ffi::EngineListener {
 public:
  // Holds the folder weakly so that the engine's listener does not keep it alive; during a wake,
  // lock() holds it just long enough for the call.
  explicit FolderWaker(std::weak_ptr<provider::FolderLink> folder) : folder_(std::move(folder)) {}
  tl::expected<void, FfiError> event(std::string_view, const std::optional<std::string>&) override { return wake(); }
  tl::expected<void, FfiError> status_changed() override { return wake(); }

 private:
  tl::expected<void, FfiError> wake() {
    if (auto folder = folder_.lock()) folder->wake();
    return {};
  }
  std::weak_ptr<provider::FolderLink> folder_;
};

}  // namespace

EngineControl::EngineControl(Options options) : options_(std::move(options)) {
  if (!options_.timer) options_.timer = steady_start_timer();
  if (!options_.connect) {
    // The default connector captures the runtime instead of this, so the copy that start_attempt
    // gives to a pool thread does not reach back into the control object.
    options_.connect = [runtime = options_.runtime](std::shared_ptr<ffi::EngineFacade> engine,
                                                    provider::FolderOptions folder) {
      return connect_mounted_folder(provider::provider_binding_factory(std::move(engine), *runtime), std::move(folder));
    };
  }
}

// At most one start_engine task runs at a time. A request during a run is remembered as a single
// flag, so several of them lead to one further run. That run begins by stopping the host the
// current one may just have started.
void EngineControl::schedule_engine_start() {
  if (closing_) return;
  if (start_running_.exchange(true)) {
    start_queued_ = true;
    return;
  }
  boost::asio::co_spawn(options_.runtime->io_context(), start_engine(), boost::asio::detached);
}

// closing_ is set under the mutex that start_engine holds while it tests closing_ and sets
// in_attempt_. So either the loop sees the closing, or this wait sees the attempt; nothing slips
// in between. False means the attempt was still running at the deadline.
bool EngineControl::close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(attempt_mutex_);
  closing_ = true;
  return attempt_ended_.wait_until(lock, deadline, [this] { return !in_attempt_; });
}

// Empties the slot, which leaves the stopping to the caller. host() only lends a share and leaves
// the slot filled.
std::shared_ptr<EngineHost> EngineControl::take_host() {
  std::lock_guard lock(slot_mutex_);
  return std::exchange(slot_, nullptr);
}

std::shared_ptr<EngineHost> EngineControl::host() {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

// The stop waits for the engine's last users, and a push or pull among them
// may need the blocking pool to finish: the wait runs on a thread of its own
// so that it never holds a pool thread those users wait for.
boost::asio::awaitable<void> EngineControl::stop_engine() {
  auto host = take_host();
  if (!host) co_return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // co_await is not allowed inside a catch handler, so the failure is carried out in this flag and
  // handled below. The thread's lambda copies host for the same reason: the fallback still needs
  // it.
  bool own_thread = true;
  try {
    std::thread([host, done] {
      ::pthread_setname_np(::pthread_self(), "lw-stopwacht");
      host->stop();
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    own_thread = false;
  }
  if (!own_thread) {
    auto work = [host] { host->stop(); };
    co_await client::run_blocking(*options_.runtime, work);
    co_return;
  }
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  // Only checks whether the stop is done, then yields for 20 ms. A blocking wait would hold the
  // thread that runs this coroutine.
  while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

// Builds a host or returns the error that start_engine acts on. Until the engine is hosted, each
// early return simply drops what was opened so far.
boost::asio::awaitable<tl::expected<std::shared_ptr<EngineHost>, FfiError>> EngineControl::start_attempt() {
  AppState& state = *options_.state;
  AppPaths paths;
  std::optional<std::string> email;
  {
    // The paths and address are copied under the flow lock and the lock is released before the
    // slow steps, so the rest of the flow is not held up by a start.
    co_await state.flow_lock.lock();
    auto guard = state.flow_lock.adopt();
    paths = state.flow.paths;
    email = state.flow.account_email;
  }
  platform::DataProtection* protection = options_.protection;
  auto read = [protection, dir = paths.data_dir] { return read_sealed_key(*protection, dir, "kek.dpapi"); };
  auto key = co_await client::run_blocking(*options_.runtime, read);
  // Three layers are peeled off in turn: whether the pool ran the job, whether reading the key
  // succeeded, and whether there is a key at all. Only the last means not logged in.
  if (!key) co_return tl::unexpected(ffi_storage_error("draad"));
  if (!*key) co_return tl::unexpected(key->error());
  if (!**key) co_return tl::unexpected(FfiError(FfiError::Kind::not_logged_in));
  core::SecretBytes kek((***key).view());
  // Closing: what is not opened yet need not be stopped.
  if (closing_) co_return tl::unexpected(FfiError(FfiError::Kind::internal));

  sync::EngineOptions engine_options;
  engine_options.profile_dir = paths.data_dir;
  engine_options.database_path = paths.database;
  engine_options.folder_root = paths.sync_root;
  engine_options.holder_base = "app";
  // A killed run's mount answers nothing until it is detached, and the
  // engine's opening looks at the folder before the connection does.
  auto clear = [root = paths.sync_root] { clear_stale_folder_mount(root); };
  // The result is ignored: a mount that could not be cleared does not end the attempt here.
  co_await client::run_blocking(*options_.runtime, clear);
  auto opened = co_await ffi::open_engine(*options_.runtime, std::move(engine_options), std::move(kek));
  if (!opened) co_return tl::unexpected(opened.error());
  std::shared_ptr<ffi::EngineFacade> engine = std::move(*opened);

  // The last look at closing_. From here on the attempt runs to its end, and a host it yields goes
  // into the slot for the exit to stop.
  if (closing_) co_return tl::unexpected(FfiError(FfiError::Kind::internal));
  auto id = provider::win::sync_root_id_for("Lockwren", sync_root_account(email));
  if (!id) co_return tl::unexpected(ffi_storage_error("syncroot"));
  provider::FolderOptions folder_options;
  folder_options.sync_root = paths.sync_root;
  folder_options.temp_dir = paths.tmp;
  folder_options.sync_root_id = *id;
  folder_options.icon_resource = provider::win::folder_icon_resource();
  folder_options.registry = options_.registry;
  // Everything is captured by value because the work runs on a pool thread. It is mutable since
  // the shared folder icon is filled in there, keeping that step off the coroutine's thread.
  auto connect = [data_dir = paths.data_dir, root = paths.sync_root, account = folder_owner_account(email), id = *id,
                  engine, folder_options, connector = options_.connect]() mutable {
    folder_options.shared_folder_icon = provider::win::ensure_shared_folder_icon(data_dir);
    return connect_folder_task(data_dir, root, account, id, engine, folder_options, connector);
  };
  auto connected = co_await client::run_blocking(*options_.runtime, connect);
  if (!connected) co_return tl::unexpected(ffi_storage_error("draad"));
  if (!*connected) co_return tl::unexpected(connected->error());

  std::shared_ptr<provider::FolderLink> folder = (*connected)->folder;
  // Subscribing comes last because the waker needs a connected folder. The subscription then moves
  // into the host, whose shutdown drops it first.
  auto subscription = engine->subscribe(std::make_shared<FolderWaker>(folder));
  log::info(kCoreHostLogTarget, "motor en Lockwren-map gestart");
  co_return std::make_shared<EngineHost>(std::move(folder), std::move(engine), std::move(subscription),
                                         std::move((*connected)->notice), options_.stop_bounds);
}

// Repeats attempts until one succeeds, the control closes, the error is not one to retry, or the
// user is no longer signed in.
boost::asio::awaitable<void> EngineControl::start_engine() {
  AppState& state = *options_.state;
  std::uint32_t failures = 0;
  for (;;) {
    {
      std::lock_guard lock(attempt_mutex_);
      if (closing_) break;
      in_attempt_ = true;
    }
    // Cleared before the attempt, since this attempt already serves any earlier request. A request
    // arriving later sets it again and leads to a new run after this one.
    start_queued_ = false;
    // The previous host is stopped before the next attempt opens an engine on the profile.
    co_await stop_engine();
    const auto began = options_.timer->now();
    // No co_await inside ?: (GCC 12 frees such a temporary twice).
    tl::expected<std::shared_ptr<EngineHost>, FfiError> started = tl::unexpected(FfiError(FfiError::Kind::internal));
    // A step that throws counts as a failed attempt: the task must still end
    // it, or the exit would wait out its limit and no start would follow.
    try {
      if (options_.attempt) {
        started = co_await options_.attempt();
      } else {
        started = co_await start_attempt();
      }
    } catch (...) {
      started = tl::unexpected(FfiError(FfiError::Kind::internal));
    }
    // The slot is filled before in_attempt_ is cleared, so when close() returns true, take_host()
    // already finds the new host.
    if (started) {
      std::lock_guard lock(slot_mutex_);
      slot_ = std::move(*started);
    }
    {
      std::lock_guard lock(attempt_mutex_);
      in_attempt_ = false;
    }
    attempt_ended_.notify_all();
    // At exit nothing more is reported: the exit stops what this left.
    if (started || closing_) break;
    const FfiError error = started.error();
    log::info(kAppLogTarget, "motor niet gestart", {{"soort", error_kind_name(error)}});
    const auto host_of_profile = co_await profile_host_reader();
    const auto profile_host = co_await client::run_blocking(*options_.runtime, host_of_profile);
    StartErrorOutcome outcome;
    {
      co_await state.flow_lock.lock();
      auto guard = state.flow_lock.adopt();
      outcome = apply_start_error(state.flow, error,
                                  profile_host ? *profile_host : server_host(*state.flow.server_address));
    }
    co_await refresh_status();
    if (outcome != StartErrorOutcome::retry_later) break;

    std::chrono::milliseconds delay = backoff_delay(failures);
    if (failures != UINT32_MAX) ++failures;
    // The server's waiting time can lengthen the backoff but not shorten it: with a backoff of 5
    // seconds and a number of 60, the wait is 60. A network wake does not cut this wait short.
    if (error.kind == FfiError::Kind::rate_limited && error.number > 0) {
      delay = std::max<std::chrono::milliseconds>(delay, std::chrono::seconds(error.number));
      co_await options_.timer->sleep(delay);
    } else {
      bool woke = false;
      if (options_.network) {
        woke = co_await options_.timer->sleep_or_wake(delay, *options_.network);
      } else {
        co_await options_.timer->sleep(delay);
      }
      if (woke) {
        // Keeps at least 3 seconds between the beginnings of two attempts, so a flapping network
        // cannot cause a rush of starts. A wake 1.2 seconds after began sleeps another 1.8; one
        // after 4 seconds goes on at once.
        const auto since = options_.timer->now() - began;
        if (since < std::chrono::seconds(3)) {
          co_await options_.timer->sleep(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::seconds(3) - since));
        }
      }
    }
    bool signed_in = false;
    {
      co_await state.flow_lock.lock();
      auto guard = state.flow_lock.adopt();
      // Read again after the wait, because the user may have signed out during it.
      signed_in = state.flow.signed_in;
    }
    if (!signed_in) break;
  }
  // Cleared before the queue is examined: a request from now on can start its own run, and one
  // that came earlier is still in start_queued_ and picked up below.
  start_running_ = false;
  if (closing_) co_return;
  co_await refresh_status();
  if (start_queued_.exchange(false)) schedule_engine_start();
}

}  // namespace lockwren::app
