/*
 * Drives SessionApi against a loopback server and checks what it does with an access token that
 * the server refuses: one refresh, one repeat of the call, and no second refresh when several
 * calls or processes meet the same expiry. The fixture tests build a Stack over the fixture's
 * profile directory and database, bring the session into some state, clear the request log and
 * then count what was sent. Users of one profile meet at the refresh lease in the database and at
 * the lock on the profile, so several tests hold one of these from outside. Two tests start a
 * second process that takes its role from environment variables.
 */
#include <lockwren/sync/engine/session_api.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lockwren/client/runtime.hpp>
#include <lockwren/core/primitives.hpp>

#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/tables/leases.hpp>

#include "child_process.hpp"
#include "engine/profile_keys_api.hpp"
#include "local_state.hpp"
#include "loopback_server.hpp"
#include "profile_setup.hpp"

namespace lockwren::sync::session_api_test {
namespace {

namespace asio = boost::asio;
namespace ts = testserver::testing;
using Json = nlohmann::json;

// Starts the task on the runtime's io_context and blocks the calling thread until it ends. An
// exception thrown inside the task comes out of get() here. Call it from the test's thread: a
// thread that runs the io_context could end up waiting for work it has to do itself.
template <class T>
T run(client::Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.io_context(), std::move(task), asio::use_future).get();
}

// The engine's server-API stack over one data directory and one database.
struct Stack {
  // The parts beneath session stay reachable, so that a test can read a stored token, take a lease
  // in the same store or ask for the current access token without making a call through session.
  std::shared_ptr<ProfileKeys> keys;
  std::shared_ptr<Store> store;
  std::shared_ptr<SessionApi> session;
  std::shared_ptr<ProfileKeysApi> backend;
};

// Opens the profile and the database anew on each call, so two stacks over the same paths have
// handles of their own. Failures throw, because gtest's fatal assertions only work in functions
// that return void.
Stack make_stack(client::Runtime& rt, const std::filesystem::path& dir, const std::filesystem::path& db,
                 const std::string& address, const std::string& holder, SessionTiming timing = {}) {
  auto opened = ProfileKeys::open(dir, test::profile_kek());
  if (!opened) throw std::runtime_error(sync_error_text(opened.error()));
  // Backend and session get this same keys object, so both work from one view of the profile.
  auto keys = share_profile_keys(opened->keys);
  auto client = client::api::new_api_client(address, std::nullopt);
  if (!client) throw std::runtime_error("client");
  auto store = test::open_test_store(db, system_clock());
  auto backend = std::make_shared<ProfileKeysApi>(*client, keys, rt.blocking_pool());
  auto session = std::make_shared<SessionApi>(backend, keys, store_refresh_lease(store, rt.blocking_pool()), holder,
                                              rt.blocking_pool(), timing);
  return {keys, store, session, backend};
}

// Counts requests by method and by the start of the path. A prefix such as "/api/v1/folders" also
// matches longer paths below it, so a test that wants an exact count has to send nothing else
// there.
std::size_t count(const Json& log, const std::string& method, const std::string& path_prefix) {
  std::size_t n = 0;
  for (const auto& e : log) {
    // rfind with position 0 can only match at the very start, which makes it a test for a prefix.
    if (e["method"] == method && e["path"].get<std::string>().rfind(path_prefix, 0) == 0) ++n;
  }
  return n;
}

class SessionApiTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so the tests may use server_
  // unchecked. The server has to start first, because the profile records its address and the
  // tokens of a user enrolled there.
  void SetUp() override {
    auto started = ts::LoopbackServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    user_ = server_->driver().enrol("ada@example.org");
    test::write_test_profile(dir(), user_.access, user_.refresh, 0x22, server_->address());
  }
  std::filesystem::path dir() const { return temp_.path() / "Lockwren"; }
  std::filesystem::path db() const { return temp_.path() / "toestand.sqlite"; }
  ts::ServerDriver& driver() { return server_->driver(); }
  // Ends only the access token. The profile still holds the old one and its refresh token still
  // works, so the next call learns of the expiry from a 401.
  void expire_access() { driver().control("/_test/sessions/expire", {{"refresh", false}}); }
  Stack stack(const std::string& holder = "motor-A") {
    return make_stack(rt_, dir(), db(), server_->address(), holder);
  }

  // Members are destroyed from the last to the first: the runtime ends before the server, and the
  // directory goes last. A test's Stack is a local variable and is gone before any of them.
  test::TempDir temp_;
  std::unique_ptr<ts::LoopbackServer> server_;
  ts::User user_;
  client::Runtime rt_;
};

// Follows one upload through its three requests: a PUT answered with 401, a POST for the refresh,
// and the PUT again with the new token.
TEST_F(SessionApiTest, UnauthorizedGivesOneRefreshAndOneIdenticalRepeat) {
  auto chain = driver().create_folder(user_);
  Stack s = stack();
  const std::string content = "inhoud van een blok";
  const auto hash = core::primitives::blake3(core::as_bytes(content));
  expire_access();
  // Cleared after the folder was made, so that the counts below see nothing but the upload.
  driver().clear_request_log();

  auto put = run(rt_, s.session->put_block(chain.folder, hash, core::Bytes(content.begin(), content.end())));
  ASSERT_TRUE(put) << put.error();

  const Json log = driver().request_log();
  ASSERT_EQ(count(log, "POST", "/api/v1/auth/refresh"), 1u) << log.dump();
  // Collected in log order, so puts[0] is the refused attempt and puts[1] the repeat.
  std::vector<Json> puts;
  for (const auto& e : log) {
    if (e["method"] == "PUT") puts.push_back(e);
  }
  // Fatal, since the lines below index both entries.
  ASSERT_EQ(puts.size(), 2u) << log.dump();
  EXPECT_EQ(puts[0]["status"], 401);
  EXPECT_EQ(puts[1]["body_blake3"], puts[0]["body_blake3"]) << "the repeat sends the same bytes";
  EXPECT_LT(puts[1]["status"].get<int>(), 300);
  // A refresh works under the profile lock. If it were still held after the call, other processes
  // could not get at the profile.
  EXPECT_FALSE(s.keys->holds_profile_lock());

  auto stored = s.keys->read(kAccessTokenItem);
  // The outer value tells whether the read worked, the inner one whether the item is there.
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE(std::string((*stored)->view().begin(), (*stored)->view().end()), user_.access)
      << "the new pair is in the profile";
}

TEST_F(SessionApiTest, TwentyConcurrentCallsOnAnExpiredTokenGiveOneRefresh) {
  Stack s = stack();
  // A call while the token is still good, so the twenty below start from a token that has already
  // been read and accepted.
  ASSERT_TRUE(run(rt_, s.session->list_folders()));
  expire_access();
  driver().clear_request_log();
  // All calls are started before the first is waited for. Using run() in the loop would do them
  // one after another, and after the first refresh the rest would simply find a good token.
  std::vector<std::future<api::ApiResult<std::vector<client::wire::FolderSummary>>>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(asio::co_spawn(rt_.io_context(), s.session->list_folders(), asio::use_future));
  }
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r) << r.error();
  }
  const Json log = driver().request_log();
  EXPECT_EQ(count(log, "POST", "/api/v1/auth/refresh"), 1u) << log.dump();
}

TEST_F(SessionApiTest, CallsThatAreNotRepeatedOrNotSent) {
  Stack s = stack();
  expire_access();
  driver().clear_request_log();

  // With an expired token this call gets its 401 like any other, but the error is handed straight
  // to the caller: no refresh and no repeat.
  auto finish = run(rt_, s.session->reauth_finish("uitdaging", api::TotpCode{"123456"}));
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error().server_kind(), "unauthorized");

  // Answered locally with an error shaped like one from the server, so callers can read status,
  // kind and message in the usual way. The log of one entry below shows that no request went out
  // for it.
  auto app_key = run(rt_, s.session->create_app_key(api::Uuid{}, api::NewAppKey{}));
  ASSERT_FALSE(app_key);
  ASSERT_TRUE(app_key.error().server());
  EXPECT_EQ(app_key.error().server()->status, 501);
  EXPECT_EQ(app_key.error().server()->kind, "not_supported");
  EXPECT_EQ(app_key.error().server()->message, "Dit kan via deze verbinding niet.");

  const Json log = driver().request_log();
  EXPECT_EQ(count(log, "POST", "/api/v1/auth/reauth/finish"), 1u) << log.dump();
  EXPECT_EQ(count(log, "POST", "/api/v1/auth/refresh"), 0u) << log.dump();
  EXPECT_EQ(log.size(), 1u) << "nothing else was sent: " << log.dump();
  EXPECT_EQ(s.session->server_url(), server_->address());
}

TEST_F(SessionApiTest, EventStreamOpeningRefreshesOnceOnUnauthorized) {
  Stack s = stack();
  expire_access();
  driver().clear_request_log();
  // The session is a parameter and not a capture: a coroutine keeps its parameters in its own
  // frame, while captures stay in the lambda object. The stream itself is dropped on return; only
  // an error is passed on.
  auto open = [](std::shared_ptr<SessionApi> session) -> asio::awaitable<std::optional<api::ApiError>> {
    auto stream = co_await session->open_event_stream();
    if (!stream) co_return std::move(stream.error());
    co_return std::nullopt;
  };
  auto failure = run(rt_, open(s.session));
  // An empty optional means the stream opened, so a value here is the failure.
  ASSERT_FALSE(failure) << *failure;
  const Json log = driver().request_log();
  // Two openings are expected, the refused one and the one after the refresh.
  EXPECT_EQ(count(log, "GET", "/api/v1/events"), 2u) << log.dump();
  EXPECT_EQ(count(log, "POST", "/api/v1/auth/refresh"), 1u) << log.dump();
}

TEST_F(SessionApiTest, RefusedRefreshTokenEndsTheCallWithUnauthorized) {
  Stack s = stack();
  // Ends the refresh token as well, so the 401 on the folder list leads to a refresh that the
  // server refuses too.
  driver().control("/_test/sessions/expire", {{"refresh", true}});
  driver().clear_request_log();
  auto r = run(rt_, s.session->list_folders());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().server());
  EXPECT_EQ(r.error().server()->status, 401);
  EXPECT_EQ(r.error().server()->message, "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in.");
  const Json log = driver().request_log();
  EXPECT_EQ(count(log, "GET", "/api/v1/folders"), 1u) << "no second attempt: " << log.dump();
  // The lock has to be given up on the failing path as well.
  EXPECT_FALSE(s.keys->holds_profile_lock());
  auto restored = run(rt_, s.session->restore_session());
  EXPECT_FALSE(restored);
}

// The order matters: the first call makes the stack read the old token, then the profile changes
// behind its back, and the second call has to notice that.
TEST_F(SessionApiTest, TokenStoredByAnotherProcessIsUsedWithoutARefresh) {
  Stack s = stack();
  ASSERT_TRUE(run(rt_, s.session->list_folders()));
  // Another process refreshed and stored the pair.
  auto fresh = driver().http().post("/api/v1/auth/refresh", {{"refresh_token", user_.refresh}});
  ASSERT_EQ(fresh.status, 200);
  const auto pair = fresh.json();
  test::write_test_profile(dir(), pair["access_token"].get<std::string>(), pair["refresh_token"].get<std::string>(),
                           0x22, server_->address());
  driver().clear_request_log();
  ASSERT_TRUE(run(rt_, s.session->list_folders()));
  const Json log = driver().request_log();
  // A single request means the new token was used at once. Sending an old token that is refused
  // would take three: the refused call, the refresh and the repeat.
  EXPECT_EQ(log.size(), 1u) << "no refresh of its own: " << log.dump();
  auto current = s.keys->read(kAccessTokenItem);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ(std::string((*current)->view().begin(), (*current)->view().end()), pair["access_token"]);
}

// Another process holds the refresh lease and, while it refreshes, the
// profile lock: the time this process's token read waits for that lock is
// not spent from its own wait for the lease.
TEST_F(SessionApiTest, TimeBlockedInTokenReadsDoesNotCountTowardsTheLeaseWait) {
  // The limit of 1000 ms is shorter than the 1500 ms for which the profile lock is held below. If
  // the blocked time counted, the refresh would have given up before the lock was released.
  SessionTiming timing;
  timing.wait_step = std::chrono::milliseconds(20);
  timing.wait_limit = std::chrono::milliseconds(1000);
  Stack s = make_stack(rt_, dir(), db(), server_->address(), "motor-A", timing);
  // This lease outlasts the test, so the refresh cannot get it and can only finish by finding a
  // new token in the profile.
  auto lease = acquire_refresh_lease(*s.store, "motor-B", 30000);
  ASSERT_TRUE(lease && *lease);
  auto held = client::try_lock_profile(dir());
  ASSERT_TRUE(held && *held);
  driver().clear_request_log();

  auto refresh = asio::co_spawn(rt_.io_context(), s.session->refresh_session_tokens(core::SecretString(user_.access)),
                                asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // A wait of zero only asks for the state. Being ready at this point would mean that the refresh
  // had already ended, with a result or by running out of time.
  ASSERT_EQ(refresh.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still waiting";
  (*held)->release();
  // With steps of 20 ms this leaves time for a step or two while the lock is free and the profile
  // still holds the old pair.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The other process stores its new pair.
  test::write_test_profile(dir(), "nieuw-toegangstoken", "nieuw-verversingstoken", 0x22, server_->address());

  auto done = refresh.get();
  ASSERT_TRUE(done) << done.error();
  auto current = s.backend->current_access_token();
  ASSERT_TRUE(current);
  EXPECT_EQ(core::text_of(*current), "nieuw-toegangstoken");
  // The refresh succeeded without a request of its own: the token came from the profile while
  // motor-B still had the lease.
  EXPECT_EQ(count(driver().request_log(), "POST", "/api/v1/auth/refresh"), 0u);
}

// Every call reads the access token first. While another handle holds the
// profile lock, those reads must not take every thread of the blocking pool:
// one waits for the lock, the others queue without a thread, and with the
// profile file unchanged since the last read none waits at all.
TEST_F(SessionApiTest, AProfileLockHeldElsewhereLeavesTheBlockingPoolFree) {
  // A small runtime for this test alone. The eight calls started below are meant to outnumber its
  // threads, so token reads that each kept a thread would leave none for the store. It is declared
  // before the stack and so outlives it.
  client::Runtime rt(client::Runtime::Options{2, 3});
  Stack s = make_stack(rt, dir(), db(), server_->address(), "motor-A");
  // Sends a short store transaction through the same blocking pool and tells whether it finished
  // within ten seconds. Only the finishing counts, not whether the lease was granted, and the
  // lease is asked for a time so short that it does not stand in the way of later work.
  const auto store_answers = [&] {
    auto probe = [](Store& st) { return acquire_refresh_lease(st, "peiling", 1); };
    auto done = asio::co_spawn(rt.io_context(), run_on_store(rt.blocking_pool(), s.store, probe), asio::use_future);
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  using Calls = std::vector<std::future<api::ApiResult<std::vector<client::wire::FolderSummary>>>>;
  const auto start_calls = [&] {
    Calls calls;
    for (int i = 0; i < 8; ++i) {
      calls.push_back(asio::co_spawn(rt.io_context(), s.session->list_folders(), asio::use_future));
    }
    return calls;
  };

  // First reads: nothing read yet, so they wait for the lock.
  auto held = client::try_lock_profile(dir());
  ASSERT_TRUE(held && *held);
  Calls waiting = start_calls();
  EXPECT_TRUE(store_answers()) << "a store transaction found a thread while the token reads wait";
  // Shows that the probe was answered while the token reads were still blocked, and not after they
  // were through.
  EXPECT_EQ(waiting.front().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  (*held)->release();
  for (auto& call : waiting) {
    auto r = call.get();
    EXPECT_TRUE(r) << r.error();
  }

  // The profile file has not changed since: no read waits for the lock.
  held = client::try_lock_profile(dir());
  ASSERT_TRUE(held && *held);
  Calls answered = start_calls();
  for (auto& call : answered) {
    // A bounded wait before get(): the lock is released only after this loop, so a read that
    // waited for it would otherwise hang the test.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = call.get();
    EXPECT_TRUE(r) << r.error();
  }
  EXPECT_TRUE(store_answers());
  (*held)->release();
}

// The second process of the test below: same profile, same database.
TEST(SessionApiChild, CallsWithTheSharedProfile) {
  const char* spec = std::getenv("LOCKWREN_SESSION_CHILD");
  // In an ordinary run of all tests the variable is absent and this one steps aside.
  if (spec == nullptr) GTEST_SKIP() << "runs as the second process only";
  const std::string s = spec;
  // The spec is "directory|database|address", split at the first two bars, so neither path may
  // contain one. For "/p|/d|addr", a is 2 and b is 5, which gives "/p", then two characters from
  // position 3, "/d", and the rest from position 6.
  const auto a = s.find('|'), b = s.find('|', a + 1);
  client::Runtime rt;
  Stack stack = make_stack(rt, s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1), "motor-B");
  // Signals only once the stack is open, so that the parent's call and the one below start close
  // together.
  if (const char* ready = std::getenv("LOCKWREN_SESSION_READY_FD")) {
    const char c = 'r';
    (void)!::write(std::atoi(ready), &c, 1);
  }
  auto r = run(rt, stack.session->list_folders());
  // A failure makes this process exit with a status other than 0, which is how the parent learns
  // of it.
  ASSERT_TRUE(r) << r.error();
}

TEST_F(SessionApiTest, TwoProcessesShareOneRefresh) {
  Stack s = stack();
  expire_access();
  // Both first calls are answered late, so both processes hold the old token
  // when the refusals come; the refresh takes long enough for the other
  // process to meet the lease.
  driver().control(
      "/_test/faults",
      {{"method", "GET"}, {"path", "/api/v1/folders"}, {"times", 2}, {"action", "delay_ms"}, {"delay_ms", 1000}});
  driver().control("/_test/faults",
                   {{"method", "POST"}, {"path", "/api/v1/auth/refresh"}, {"action", "delay_ms"}, {"delay_ms", 1500}});
  driver().clear_request_log();
  // The write end is handed to the child by its number in the environment, so it has to stay open
  // in the started program.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  const std::string spec = dir().string() + "|" + db().string() + "|" + server_->address();
  const pid_t child = test::start_test_child(
      "SessionApiChild.*", {{"LOCKWREN_SESSION_CHILD", spec}, {"LOCKWREN_SESSION_READY_FD", std::to_string(ready[1])}});
  ASSERT_GT(child, 0);
  // Only the child holds the write end now: a child that ends without
  // signalling makes the read return 0 instead of blocking for ever.
  ::close(ready[1]);
  char c = 0;
  const auto got = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  // A child that ended early is collected here, because the assertion below leaves the test at
  // once.
  if (got != 1) ::waitpid(child, nullptr, 0);
  ASSERT_EQ(got, 1) << "the other process is ready to call";
  auto mine = run(rt_, s.session->list_folders());
  int status = 0;
  // Waits for the child before the log is read, so that its requests are all in it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's call failed";

  const Json log = driver().request_log();
  EXPECT_EQ(count(log, "POST", "/api/v1/auth/refresh"), 1u) << log.dump();
  EXPECT_EQ(count(log, "GET", "/api/v1/folders"), 4u) << "one refused and one repeated call each: " << log.dump();
}

// The process killed in the test below: holds the profile lock as a refresh
// does after reading the refresh token.
TEST(SessionApiLockChild, HoldsTheProfileLockUntilKilled) {
  const char* dir = std::getenv("LOCKWREN_SESSION_LOCK_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs as the killed process only";
  auto opened = ProfileKeys::open(dir, test::profile_kek());
  // Reading the refresh token is what takes the profile lock and keeps it. Each check runs only if
  // the one before it held, and a failure is reported as 'n', so the parent can tell it from a
  // child that died.
  const bool kept = opened && opened->keys->read(kRefreshTokenItem) && opened->keys->holds_profile_lock();
  const char c = kept ? 'y' : 'n';
  (void)!::write(std::atoi(std::getenv("LOCKWREN_SESSION_READY_FD")), &c, 1);
  // pause returns after a handled signal, hence the loop. The lock is never given up by this code,
  // only by the end of the process.
  for (;;) ::pause();
}

TEST_F(SessionApiTest, KilledProcessesProfileLockIsFreeAtOnce) {
  int ready[2];
  ASSERT_TRUE(test::pipe_to_child(ready, 1));
  // A new program, not a fork: the server's and the runtime's threads may
  // hold locks that a forked child would wait on for ever.
  const pid_t child = test::start_test_child(
      "SessionApiLockChild.*",
      {{"LOCKWREN_SESSION_LOCK_CHILD", dir().string()}, {"LOCKWREN_SESSION_READY_FD", std::to_string(ready[1])}});
  ::close(ready[1]);  // the child's end alone: a child that dies unheard gives end of file
  ASSERT_GT(child, 0);
  char c = 0;
  const auto got = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  // The child would pause for ever, so it is killed and collected before the assertions below can
  // leave the test.
  if (got != 1 || c != 'y') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_EQ(got, 1);
  ASSERT_EQ(c, 'y');
  // Tried while the child is alive but judged only after it was killed and collected, so a failed
  // check leaves no process behind.
  auto refused = client::try_lock_profile(dir());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(refused);
  // A lock held elsewhere is not an error: the attempt itself works and yields no lock.
  EXPECT_FALSE(*refused);
  // Allows no waiting time at all. SIGKILL lets the child run no cleanup, and waitpid has
  // returned, so only the system can have freed the lock.
  auto opened = ProfileKeys::open(dir(), test::profile_kek(), std::chrono::milliseconds(0));
  ASSERT_TRUE(opened);
  auto read = opened->keys->read(kAccessTokenItem);
  EXPECT_TRUE(read) << "the lock was free at the first attempt";
}

}  // namespace
}  // namespace lockwren::sync::session_api_test
