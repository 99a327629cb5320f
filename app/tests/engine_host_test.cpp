// The engine host: the start task's waits on a virtual clock, the status
// refresh, the stop within its bounds on its own thread, the shared-folder
// questions, and a real start against the loopback server.
#include <lockwren/app/engine_host.hpp>

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/folder_owner.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/app/status_texts.hpp>
#include <lockwren/app/sync_folder.hpp>
#include <lockwren/app/tray.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/blocking.hpp>
#include <lockwren/provider/provider_binding.hpp>

#include "cf/fuse_test_support.hpp"
#include "signed_in_device.hpp"
#include "test_app.hpp"

namespace lockwren::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::account::FfiError;
using Kind = FfiError::Kind;

template <class T>
T run(client::Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.io_context(), std::move(task), boost::asio::use_future).get();
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Records every wait; time moves only by the waits (and by what a test adds).
struct VirtualTimer final : StartTimer {
  std::mutex mutex;
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::string> waits;
  std::optional<std::chrono::milliseconds> wake_after;  // the next sleep_or_wake is woken then
  std::function<void()> on_wait;

  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex);
    return clock;
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    record("sleep " + std::to_string(delay.count() / 1000.0).substr(0, 5), delay);
    co_return;
  }
  boost::asio::awaitable<bool> sleep_or_wake(std::chrono::milliseconds delay, NetworkNotifier&) override {
    std::optional<std::chrono::milliseconds> woken;
    {
      std::lock_guard lock(mutex);
      woken = std::exchange(wake_after, std::nullopt);
    }
    if (woken && *woken < delay) {
      record("woken " + std::to_string(woken->count() / 1000.0).substr(0, 5), *woken);
      co_return true;
    }
    record("wait " + std::to_string(delay.count() / 1000.0).substr(0, 5), delay);
    co_return false;
  }
  void record(std::string what, std::chrono::milliseconds delay) {
    {
      std::lock_guard lock(mutex);
      waits.push_back(std::move(what));
      clock += delay;
    }
    if (on_wait) on_wait();
  }
};

// A folder that records what the host asks of it.
struct FakeFolder final : provider::FolderLink {
  std::mutex mutex;
  std::vector<std::uint8_t> codes;
  std::vector<provider::SharedFolderQuestion> questions;
  std::vector<std::pair<std::string, bool>> discards;
  std::vector<std::string> discard_threads;
  std::vector<std::string> stop_threads;

  provider::ProviderStatus summary() override { return {provider::ProviderStatus::Kind::busy, 2, {}}; }
  std::vector<std::uint8_t> take_notice_codes() override {
    std::lock_guard lock(mutex);
    return std::exchange(codes, {});
  }
  std::vector<provider::SharedFolderQuestion> take_shared_folder_questions() override {
    std::lock_guard lock(mutex);
    return std::exchange(questions, {});
  }
  std::optional<std::string> discard_shared_folder(const std::string& id, bool confirmed) override {
    std::lock_guard lock(mutex);
    discards.emplace_back(id, confirmed);
    discard_threads.push_back(thread_name());
    return std::nullopt;
  }
  void wake() override {}
  std::optional<provider::FolderError> stop() override {
    std::lock_guard lock(mutex);
    stop_threads.push_back(thread_name());
    return std::nullopt;
  }
};

TEST(EngineHostRules, AccountPartBackOffAndTexts) {
  const std::pair<std::optional<std::string>, std::string> accounts[] = {
      {std::nullopt, "account"},
      {"  Anna@Example.ORG ", "anna@example.org"},
      {"an!na@example.org", "account"},
      {"a/b@example.org", "account"},
      {std::string(129, 'a'), "account"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {"   ", "account"},
  };
  for (const auto& [email, account] : accounts) EXPECT_EQ(sync_root_account(email), account) << email.value_or("-");
  EXPECT_EQ(folder_owner_account(std::string(129, 'A')), std::string(129, 'a'));
  EXPECT_EQ(folder_owner_account(" "), "account");

  const std::pair<std::uint32_t, int> delays[] = {{0, 5},   {1, 10},  {2, 20},  {3, 40},   {4, 80},
                                                  {5, 160}, {6, 300}, {7, 300}, {40, 300}, {UINT32_MAX, 300}};
  for (const auto& [failures, seconds] : delays) EXPECT_EQ(backoff_delay(failures).count(), seconds) << failures;

  EXPECT_EQ(notice_code_text(0).value(),
            "Deze map kun je alleen bekijken. Je wijziging is niet verstuurd, maar staat nog wel op dit systeem.");
  EXPECT_EQ(notice_code_text(13).value(),
            "Lockwren mag een bestand in de map niet aanpassen (geen toegang). Het staat nog wel op dit systeem; kijk "
            "bij Eigenschappen, Beveiliging.");
  EXPECT_FALSE(notice_code_text(14));
  EXPECT_EQ(
      shared_folder_question_text({"f", "Foto's", false}),
      "Weet je het zeker?\n\nDeze map wordt gedeeld: \u201CFoto's\u201D.\nEen ander deelt deze map met je. Als je "
      "doorgaat, verdwijnt ze alleen bij jou. De eigenaar en de anderen houden haar.\n\nKies OK om de map weg "
      "te gooien, of Annuleren om haar te houden.");
  EXPECT_NE(shared_folder_question_text({"f", "F", true}).find("stopt het delen voor iedereen"), std::string::npos);
}

// The start task with a scripted attempt on the virtual clock.
class StartTaskTest : public ::testing::Test {
 protected:
  StartTaskTest() {
    state_.flow = new_flow_state(AppPaths{}, "werkplek", "http://127.0.0.1:9");
    state_.flow.signed_in = true;
    state_.flow.phase = Phase::status;
  }
  EngineControl& control() {
    if (!control_) {
      EngineControl::Options options;
      options.runtime = &runtime_;
      options.state = &state_;
      options.network = &network_;
      options.timer = timer_;
      options.update_tray = [this](StatusKind, std::string tooltip) {
        std::lock_guard lock(timer_->mutex);
        tooltips_.push_back(std::move(tooltip));
      };
      options.attempt = [this]() -> boost::asio::awaitable<tl::expected<std::shared_ptr<EngineHost>, FfiError>> {
        const std::size_t n = attempts_++;
        if (during_attempt_) during_attempt_(n);
        if (blocking_attempt_) {
          // On the blocking pool, as the real start's key, engine and folder steps.
          auto work = blocking_attempt_;
          auto done = co_await client::run_blocking(runtime_, work);
          if (!done) co_return tl::unexpected(FfiError(Kind::internal));
          co_return std::move(*done);
        }
        co_return tl::unexpected(n < script_.size() ? script_[n] : FfiError(Kind::internal));
      };
      control_.emplace(std::move(options));
    }
    return *control_;
  }
  // Starts and waits until the task (and any queued one) is done.
  void start_and_finish() {
    control().schedule_engine_start();
    ASSERT_TRUE(eventually([&] { return !control().start_running(); }));
  }
  std::vector<std::string> waits() {
    std::lock_guard lock(timer_->mutex);
    return timer_->waits;
  }

  client::Runtime runtime_{client::Runtime::Options{1, 1}};
  AppState state_;
  NetworkNotifier network_{runtime_.io_context(), 1};
  std::shared_ptr<VirtualTimer> timer_ = std::make_shared<VirtualTimer>();
  std::vector<FfiError> script_;
  std::atomic<std::size_t> attempts_{0};
  std::function<void(std::size_t)> during_attempt_;
  std::function<tl::expected<std::shared_ptr<EngineHost>, FfiError>()> blocking_attempt_;
  std::vector<std::string> tooltips_;
  std::optional<EngineControl> control_;
};

TEST_F(StartTaskTest, OfflineFailuresBackOffFromFiveToThreeHundredSeconds) {
  script_.assign(9, FfiError(Kind::offline));
  start_and_finish();
  EXPECT_EQ(attempts_, 10u);
  EXPECT_EQ(waits(), (std::vector<std::string>{"wait 5.000", "wait 10.00", "wait 20.00", "wait 40.00", "wait 80.00",
                                               "wait 160.0", "wait 300.0", "wait 300.0", "wait 300.0"}));
  // The last error gives up with its text; the tray followed each refresh.
  EXPECT_EQ(state_.flow.status->kind, StatusKind::attention);
  EXPECT_FALSE(control().host());
  EXPECT_FALSE(tooltips_.empty());
}

TEST_F(StartTaskTest, ARateLimitWaitsItsSecondsAndNoNetworkChangeCutsItShort) {
  script_ = {FfiError(Kind::rate_limited, 900), FfiError(Kind::rate_limited, 2), FfiError(Kind::unavailable)};
  timer_->wake_after = 1s;
  start_and_finish();
  EXPECT_EQ(waits(), (std::vector<std::string>{"sleep 900.0", "sleep 10.00", "woken 1.000", "sleep 2.000"}));
  EXPECT_EQ(attempts_, 4u);
}

TEST_F(StartTaskTest, ANetworkChangeEndsTheWaitNoSoonerThanThreeSecondsAfterTheAttemptBegan) {
  script_ = {FfiError(Kind::offline), FfiError(Kind::busy)};
  during_attempt_ = [this](std::size_t n) {
    std::lock_guard lock(timer_->mutex);
    if (n == 0) timer_->wake_after = 1500ms;
    if (n == 1) {
      timer_->clock += 4s;  // a slow attempt: the floor has passed
      timer_->wake_after = 100ms;
    }
  };
  start_and_finish();
  EXPECT_EQ(waits(), (std::vector<std::string>{"woken 1.500", "sleep 1.500", "woken 0.100"}));
  EXPECT_EQ(attempts_, 3u);
}

TEST_F(StartTaskTest, SigningOutDuringTheWaitEndsTheTaskAndLoginErrorsDoNotRetry) {
  script_ = {FfiError(Kind::offline)};
  timer_->on_wait = [this] { state_.flow.signed_in = false; };
  start_and_finish();
  EXPECT_EQ(attempts_, 1u);

  // No key on this device: one attempt, and the device must log in again.
  attempts_ = 0;
  timer_->on_wait = nullptr;
  state_.flow.signed_in = true;
  script_ = {FfiError(Kind::not_logged_in)};
  start_and_finish();
  EXPECT_EQ(attempts_, 1u);
  EXPECT_FALSE(state_.flow.signed_in);
  EXPECT_EQ(state_.flow.status->kind, StatusKind::login);
}

TEST_F(StartTaskTest, ADeviceSignedOutElsewhereIsToldTheServerOfItsLoginProfile) {
  client::testing::TempDir dir;
  client::testing::write_file(dir.path() / "profiel.json", R"({"server":"https://ander.voorbeeld.nl"})");
  state_.flow.paths.data_dir = dir.path();
  script_ = {FfiError(Kind::device_revoked)};
  start_and_finish();
  ASSERT_TRUE(state_.flow.status);
  EXPECT_EQ(state_.flow.status->kind, StatusKind::login);
  EXPECT_NE(state_.flow.status->detail.find("op ander.voorbeeld.nl afgemeld"), std::string::npos)
      << state_.flow.status->detail;
}

TEST_F(StartTaskTest, ARequestDuringAnAttemptRunsExactlyOneMoreTask) {
  script_ = {FfiError(Kind::internal)};
  during_attempt_ = [this](std::size_t n) {
    if (n == 0)
      for (int i = 0; i < 10; ++i) control().schedule_engine_start();
  };
  start_and_finish();
  ASSERT_TRUE(eventually([&] { return attempts_ == 2u && !control().start_running(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(attempts_, 2u);
  EXPECT_FALSE(control().start_queued());
}

// The exit during a start, whose attempt is on the blocking pool (a slow
// keyring or mount): the exit waits for it up to its deadline, what it brought
// up is left in the slot for the exit to stop, and no attempt follows.
TEST_F(StartTaskTest, TheExitWaitsForTheAttemptUnderWayWithinItsLimit) {
  struct Case {
    std::chrono::milliseconds step;
    std::chrono::milliseconds limit;
    bool ended;
  };
  for (const Case& c : {Case{300ms, 5s, true}, Case{1500ms, 200ms, false}}) {
    SCOPED_TRACE(c.step.count());
    auto folder = std::make_shared<FakeFolder>();
    blocking_attempt_ = [folder, step = c.step]() -> tl::expected<std::shared_ptr<EngineHost>, FfiError> {
      std::this_thread::sleep_for(step);
      return std::make_shared<EngineHost>(folder, nullptr, nullptr, std::nullopt);
    };
    attempts_ = 0;
    control().schedule_engine_start();
    ASSERT_TRUE(eventually([&] { return attempts_ == 1u; }));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(control().close(began + c.limit), c.ended);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, std::min<std::chrono::steady_clock::duration>(c.step, c.limit) + 500ms);
    if (c.ended) {
      auto host = control().take_host();
      ASSERT_TRUE(host);
      EXPECT_TRUE(folder->stop_threads.empty());
      EXPECT_TRUE(stop_host_at_exit(host, 2s));
      EXPECT_EQ(folder->stop_threads, std::vector<std::string>{"lw-motorstop"});
    }
    ASSERT_TRUE(eventually([&] { return !control().start_running(); }));
    control().schedule_engine_start();
    EXPECT_FALSE(control().start_running());
    EXPECT_EQ(attempts_, 1u);
    control_.reset();
    if (!c.ended) {
      EXPECT_EQ(folder->stop_threads, std::vector<std::string>{"lw-motorstop"});
    }
  }
}

TEST_F(StartTaskTest, AnExitDuringTheBackOffWaitEndsTheTaskWithoutAnotherAttempt) {
  script_ = {FfiError(Kind::offline), FfiError(Kind::offline)};
  timer_->on_wait = [this] { EXPECT_TRUE(control().close(std::chrono::steady_clock::now())); };
  start_and_finish();
  EXPECT_EQ(attempts_, 1u);
}

// A step that throws (an allocation, a file-system call) ends the attempt as
// an internal failure: the task ends, the exit finds nothing under way, and a
// later request starts again.
TEST_F(StartTaskTest, AnAttemptThatThrowsEndsAsAFailedOne) {
  during_attempt_ = [](std::size_t n) {
    if (n == 0) throw std::runtime_error("stuk");
  };
  start_and_finish();
  EXPECT_EQ(attempts_, 1u);
  ASSERT_TRUE(state_.flow.status);
  EXPECT_EQ(state_.flow.status->kind, StatusKind::attention);
  control().schedule_engine_start();
  ASSERT_TRUE(eventually([&] { return attempts_ == 2u && !control().start_running(); }));
  EXPECT_TRUE(control().close(std::chrono::steady_clock::now()));
}

TEST_F(StartTaskTest, WithoutAHostTheRefreshKeepsTheStatusAndSetsTheTray) {
  state_.flow.status = starting_status(FfiError(Kind::offline));
  const Status before = *state_.flow.status;
  run(runtime_, control().refresh_status());
  EXPECT_EQ(state_.flow.status, before);
  ASSERT_EQ(tooltips_.size(), 1u);
  EXPECT_EQ(tooltips_[0], tray_tooltip(tray_status(state_.flow)));
}

// A host over a fake folder and an engine handle that holds no engine.
class HostTest : public ::testing::Test {
 protected:
  std::shared_ptr<EngineHost> make_host(StopBounds bounds = {300ms, 10ms}) {
    return std::make_shared<EngineHost>(folder_, std::shared_ptr<ffi::EngineFacade>(owner_, nullptr), nullptr, "opzij",
                                        bounds);
  }
  std::shared_ptr<FakeFolder> folder_ = std::make_shared<FakeFolder>();
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
};

TEST_F(HostTest, TheStopRunsOnItsThreadOnceAndWaitsForTheEngineWithinItsBounds) {
  auto host = make_host();
  auto borrowed = std::shared_ptr<int>(owner_);  // another user that never lets go
  owner_.reset();
  const auto began = std::chrono::steady_clock::now();
  host->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(folder_->stop_threads, std::vector<std::string>{"lw-motorstop"});
  host->stop();
  EXPECT_EQ(folder_->stop_threads.size(), 1u);
  // A stopped host: offline, only its own notice, nothing else.
  EXPECT_TRUE(std::holds_alternative<SyncSummary::Offline>(host->provider_status().value));
  EXPECT_EQ(host->take_notices(), std::vector<std::string>{"opzij"});
  EXPECT_FALSE(host->engine());
  EXPECT_EQ(host->activity_counts().connection, 0);
}

TEST_F(HostTest, TheExitWaitsForTheStopWithinItsLimit) {
  auto slow = make_host({2000ms, 10ms});
  auto borrowed = std::shared_ptr<int>(owner_);
  owner_.reset();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_host_at_exit(slow, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(folder_->mutex);
    return !folder_->stop_threads.empty();
  }));
  borrowed.reset();
  EXPECT_TRUE(eventually([&] { return !slow->engine() && slow.use_count() == 1; }));

  folder_ = std::make_shared<FakeFolder>();
  owner_ = std::make_shared<int>(0);
  EXPECT_TRUE(stop_host_at_exit(make_host(), 2s));
  EXPECT_EQ(folder_->stop_threads, std::vector<std::string>{"lw-motorstop"});
}

TEST_F(HostTest, TheStatusJobAsksEachQuestionOnItsOwnThreadAndGathersTheRest) {
  auto host = make_host();
  folder_->codes = {7, 99, 0};
  folder_->questions = {{"a", "Foto's", true}, {"b", "Werk", false}};
  StatusSnapshot snapshot = status_task(host, platform::fixed_answer(true));
  EXPECT_EQ(snapshot.notices,
            (std::vector<std::string>{"opzij", std::string(*notice_code_text(7)), std::string(*notice_code_text(0))}));
  ASSERT_TRUE(std::holds_alternative<SyncSummary::Busy>(snapshot.status.value));
  EXPECT_EQ(std::get<SyncSummary::Busy>(snapshot.status.value).count, 2u);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(folder_->mutex);
    return folder_->discards.size() == 2;
  }));
  // The question threads let go of the host before the test ends, or the
  // last of them would stop it while the process exits.
  EXPECT_TRUE(eventually([&] { return host.use_count() == 1; }));
  std::lock_guard lock(folder_->mutex);
  std::sort(folder_->discards.begin(), folder_->discards.end());
  EXPECT_EQ(folder_->discards, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}}));
  EXPECT_EQ(folder_->discard_threads, (std::vector<std::string>{"lw-vraag", "lw-vraag"}));
}

// The real start: an enrolled device with its sealed key, the loopback
// server, the folder mounted (this process never looks into its own mount,
// so the tests read the mount table instead).
class EngineStartTest : public ::testing::Test {
 protected:
  EngineControl& control() {
    if (!control_) {
      EngineControl::Options options;
      options.runtime = &app_.runtime();
      options.state = &app_.context().state;
      options.protection = app_.host().protection.get();
      options.registry = {app_.home() / "syncroots.json"};
      options.update_tray = [this](StatusKind, std::string tooltip) { last_tooltip_ = std::move(tooltip); };
      options.connect = connect_;
      control_.emplace(std::move(options));
    }
    return *control_;
  }
  void enrol(const std::string& email) {
    ASSERT_TRUE(sign_in_device(app_, email));
    app_.flow().phase = Phase::status;
    app_.flow().status = first_run_status();
  }
  void start() {
    control().schedule_engine_start();
    ASSERT_TRUE(eventually([&] { return !control().start_running(); }, 60s));
  }
  // An enrolled device started and shown in sync.
  void start_in_sync(const std::string& email) {
    ASSERT_NO_FATAL_FAILURE(enrol(email));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(control().host());
    ASSERT_TRUE(headline_becomes("Alles bijgewerkt", 90s));
  }
  // Refreshes as the status loop does until the headline is shown.
  bool headline_becomes(const std::string& headline, std::chrono::seconds within) {
    return eventually(
        [&] {
          run(app_.runtime(), control().refresh_status());
          if (app_.flow().status && app_.flow().status->headline == headline) return true;
          std::this_thread::sleep_for(200ms);
          return false;
        },
        within);
  }

  testing::TestApp app_;
  std::string last_tooltip_;
  FolderConnector connect_;  // the real one when empty
  std::optional<EngineControl> control_;
};

TEST_F(EngineStartTest, ASignedInDeviceStartsTheEngineAndTheFolderAndStopsWithinItsBounds) {
  LOCKWREN_REQUIRE_FUSE();
  ASSERT_NO_FATAL_FAILURE(enrol("anna@example.org"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(control().host());
  // A first pull that lapses on a busy machine leaves the folder waiting
  // until the engine pulls again, as the status loop would see.
  EXPECT_TRUE(headline_becomes("Alles bijgewerkt", 90s))
      << (app_.flow().status ? app_.flow().status->headline : "geen status");
  EXPECT_EQ(last_tooltip_, "Lockwren: Alles bijgewerkt");
  EXPECT_TRUE(platform::cf::test::mounted_at(app_.paths().sync_root));
  EXPECT_EQ(read_folder_owner(app_.paths().data_dir), "anna@example.org");

  const auto began = std::chrono::steady_clock::now();
  run(app_.runtime(), control().stop_engine());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
  EXPECT_FALSE(control().host());
  EXPECT_FALSE(platform::cf::test::mounted_at(app_.paths().sync_root));
  EXPECT_TRUE(fs::is_directory(app_.paths().sync_root));
  run(app_.runtime(), control().stop_engine());

  // A later refresh finds no engine and keeps the status.
  run(app_.runtime(), control().refresh_status());
  EXPECT_EQ(app_.flow().status->headline, "Alles bijgewerkt");
}

// With the server's event stream lost and its reopens refused, the status
// says so at the next refreshes, and returns once a stream opens again.
TEST_F(EngineStartTest, ALostEventStreamIsNoConnectionUntilItIsBack) {
  LOCKWREN_REQUIRE_FUSE();
  ASSERT_NO_FATAL_FAILURE(start_in_sync("dirk@example.org"));

  app_.driver().control("/_test/faults", {{"method", "GET"},
                                          {"path", "/api/v1/events"},
                                          {"action", "reply"},
                                          {"status", 503},
                                          {"json", {{"error", "unavailable"}, {"message", "Even niet."}}}});
  app_.driver().control("/_test/events", {{"close", true}});
  // Well within the stream's longest wait between its reopens (30 s).
  EXPECT_TRUE(headline_becomes("Even geen verbinding", 10s)) << app_.flow().status->headline;
  EXPECT_EQ(last_tooltip_, "Lockwren: Even geen verbinding");

  app_.driver().http().request("DELETE", "/_test/faults");
  EXPECT_TRUE(headline_becomes("Alles bijgewerkt", 40s)) << app_.flow().status->headline;
  run(app_.runtime(), control().stop_engine());
}

// A push turned away for a few seconds shows no connection, and the next
// attempt after the fault ends comes within the first back-off steps, not at
// the next minute's round.
TEST_F(EngineStartTest, ThePushAfterAPassingServerFaultComesSoon) {
  LOCKWREN_REQUIRE_FUSE();
  ASSERT_NO_FATAL_FAILURE(start_in_sync("erik@example.org"));

  app_.driver().control("/_test/faults",
                        {{"method", "POST"}, {"path", "/api/v1/folders/*/changes"}, {"action", "unavailable"}});
  const auto written = platform::cf::test::run_tool(
      {"sh", "-c", "echo nieuw > \"$1\"", "sh", (app_.paths().sync_root / "nieuw.txt").string()});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_TRUE(headline_becomes("Even geen verbinding", 30s)) << app_.flow().status->headline;
  app_.driver().http().request("DELETE", "/_test/faults");
  EXPECT_TRUE(headline_becomes("Alles bijgewerkt", 30s)) << app_.flow().status->headline;
  run(app_.runtime(), control().stop_engine());
}

// A quit while the folder mounts slowly: the exit waits for the start and
// stops the engine and the folder it brought up, all within its 10 s, and
// the runtime then stops at once with no mount left.
TEST_F(EngineStartTest, AnExitWhileTheFolderMountsStopsWhatTheStartBroughtUp) {
  LOCKWREN_REQUIRE_FUSE();
  ASSERT_NO_FATAL_FAILURE(enrol("carla@example.org"));
  std::atomic<bool> connecting{false};
  connect_ = [&](std::shared_ptr<ffi::EngineFacade> engine, provider::FolderOptions folder) {
    connecting = true;
    std::this_thread::sleep_for(1500ms);
    return connect_mounted_folder(provider::provider_binding_factory(std::move(engine), app_.runtime()),
                                  std::move(folder));
  };
  control().schedule_engine_start();
  ASSERT_TRUE(eventually([&] { return connecting.load(); }, 60s));
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + 10s;
  ASSERT_TRUE(control().close(deadline));
  auto host = control().take_host();
  ASSERT_TRUE(host);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  EXPECT_TRUE(stop_host_at_exit(std::move(host), left));
  EXPECT_FALSE(platform::cf::test::mounted_at(app_.paths().sync_root));
  app_.runtime().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_FALSE(control().start_running());
}

TEST_F(EngineStartTest, AFolderThatCannotStartGivesUpAndLeavesNothingRunning) {
  ASSERT_NO_FATAL_FAILURE(enrol("bob@example.org"));
  app_.flow().paths.tmp = app_.paths().sync_root / "tmp";
  const auto threads = thread_count();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(control().host());
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }, 5s)) << thread_count() << " " << threads;
  ASSERT_TRUE(app_.flow().status);
  EXPECT_EQ(app_.flow().status->kind, StatusKind::attention);
  EXPECT_TRUE(app_.flow().signed_in);
}

TEST_F(EngineStartTest, ADeviceWithoutItsKeyMustLogInAgain) {
  app_.flow().signed_in = true;
  app_.flow().phase = Phase::status;
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(control().host());
  EXPECT_FALSE(app_.flow().signed_in);
  EXPECT_EQ(app_.flow().status->kind, StatusKind::login);
}

}  // namespace
}  // namespace lockwren::app
