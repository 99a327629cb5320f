// The account steps that write into the flow: the authenticator secret of an
// enrolment (against the loopback server) and a failed sign-out.
#include <lockwren/app/account_steps.hpp>
#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/view_model.hpp>
#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/testing/log_capture.hpp>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "loopback_server.hpp"

namespace lockwren::app::account_steps_test {
namespace {

namespace ts = testserver::testing;
using client::account::FfiError;
using Kind = FfiError::Kind;

// Runs a coroutine on the runtime's threads and blocks the test until its value arrives, so it
// must not be called from the thread that has to run the task. The promise stays on this stack,
// which is fine because get() returns only after the value is set. T cannot be void, since
// set_value is given a value.
template <class T>
T run(client::Runtime& runtime, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto body = [](std::promise<T>& into, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
    into.set_value(co_await std::move(t));
  };
  boost::asio::co_spawn(runtime.io_context(), body(done, std::move(task)), boost::asio::detached);
  return done.get_future().get();
}

// Gives run() a value to wait for, because the request itself returns none; true says only that it
// finished. The flow is held by reference and outlives the coroutine because run() blocks.
boost::asio::awaitable<bool> request_in(FlowState& flow) {
  co_await request_authenticator_secret(flow);
  co_return true;
}

TEST(ReportSignOutFailure, LogsTheKindShowsTheTextAndStartsTheEngineAgain) {
  // Storage and offline have a name of their own in the log; the two other kinds stand for the
  // rest, which is logged as "other".
  const struct {
    FfiError error;
    std::string_view name;
  } cases[] = {
      {{Kind::storage, 0, "io"}, "storage"},
      {{Kind::offline}, "offline"},
      {{Kind::quota_full}, "other"},
      {{Kind::wrong_password}, "other"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the comparison below sees that case's lines alone.
    client::log::Capture capture;
    FlowState flow = testing::fresh_flow();
    flow.phase = Phase::settings;
    // An open question and an older message are set first; without them, the checks that one is
    // cleared and the other replaced would prove nothing.
    flow.sign_out_question = client::account::user_error_text({Kind::busy, 2});
    flow.message = "eerder bericht";
    report_sign_out_failure(flow, c.error);
    EXPECT_FALSE(flow.sign_out_question);
    EXPECT_EQ(flow.message, client::account::user_error_text(c.error));
    EXPECT_TRUE(flow.engine_start_pending) << "a failed sign-out never leaves the engine stopped";
    // Compares the whole list: exactly one line, with the kind only. The storage case carries the
    // source "io", which must not appear.
    EXPECT_EQ(capture.texts(kSignOutLogTarget), std::vector<std::string>{"uitloggen soort=" + std::string(c.name)});
    EXPECT_TRUE(build_view_model(flow).sign_out_question == std::nullopt);
  }
}

TEST(RequestAuthenticatorSecret, WithoutAHandleAwaitingItsCodeNothingIsSent) {
  client::Runtime runtime{client::Runtime::Options{1, 1}};
  {
    // No enrolment at all: the request returns quietly and even the old message stays.
    FlowState flow = testing::fresh_flow();
    flow.message = "blijft";
    run(runtime, request_in(flow));
    EXPECT_EQ(flow.message, "blijft");
    EXPECT_FALSE(flow.totp_uri);
  }
  // Two enrolments that are not ready: one without a handle, and one with a handle whose
  // completion is still as begin_enrolment left it, not awaiting_code. Both get the text that
  // tells the user to start again.
  for (const bool with_handle : {false, true}) {
    FlowState flow = testing::fresh_flow();
    begin_enrolment(flow);
    if (with_handle) flow.enrolment->account_handle = std::make_shared<client::account::PendingEnrollmentData>();
    run(runtime, request_in(flow));
    EXPECT_EQ(flow.message, "Dat kan nu nog niet. Begin opnieuw.") << with_handle;
    EXPECT_FALSE(flow.totp_uri);
  }
}

// Follows one enrolment through three requests: the first two each bring a new secret, and the
// third comes after the enrolment is finished and must fail without wiping the secret on show.
TEST(RequestAuthenticatorSecret, KeepsTheNewestSecretAndShowsASpentEnrolment) {
  auto server = ts::LoopbackServer::start();
  ASSERT_TRUE(server) << server.error();
  const std::filesystem::path dir = ts::fresh_temp_dir("lockwren-app-enrol");
  client::Runtime runtime{client::Runtime::Options{2, 2}};
  const std::string email = "kees@voorbeeld.nl";
  auto invitation = (*server)->driver().control("/_test/invitations", {{"email", email}});
  // The link names the default server address, while the call below is pointed at the loopback
  // server; the token after the # comes from the invitation made there.
  const std::string link = std::string(client::account::kDefaultServerAddress) + "/uitnodiging#" +
                           invitation["token"].get<std::string>();
  auto pending = run(runtime, client::account::accept_invitation(runtime.blocking_pool(), (*server)->address(),
                                                                 core::SecretString(link),
                                                                 core::SecretString("paard batterij nietje")));
  ASSERT_TRUE(pending) << pending.error().source;

  FlowState flow = testing::fresh_flow();
  begin_enrolment(flow);
  // The flow and the test use the same pending enrolment, so finishing it through pending further
  // down also spends it for the flow.
  flow.enrolment->account_handle = *pending;
  flow.enrolment->completion = CompletionState::awaiting_code;
  run(runtime, request_in(flow));
  ASSERT_TRUE(flow.totp_uri);
  // An owned copy, because the next request replaces totp_uri.
  const std::string first(core::text_of(*flow.totp_uri));
  run(runtime, request_in(flow));
  ASSERT_TRUE(flow.totp_uri);
  EXPECT_FALSE(flow.message);
  EXPECT_NE(std::string(core::text_of(*flow.totp_uri)), first) << "a new registration, a new secret";
  EXPECT_TRUE(core::text_of(*flow.totp_uri).starts_with("otpauth://totp/"));

  // The code is asked for after the second request, so it belongs to the newest secret; one made
  // from the first would no longer fit.
  auto outcome = run(runtime, client::account::finish_totp_enrollment(*pending, (*server)->driver().totp_code(email),
                                                                      "Laptop", dir / "a", {}));
  ASSERT_TRUE(outcome) << outcome.error().source;
  const std::string kept(core::text_of(*flow.totp_uri));
  run(runtime, request_in(flow));
  // The enrolment is spent now, so the request ends in an error text instead of a third secret.
  EXPECT_EQ(flow.message, flow_error_text(FfiError{Kind::enrollment_spent}));
  EXPECT_EQ(std::string(core::text_of(*flow.totp_uri)), kept) << "a failure leaves the earlier secret";
  // The runtime stops before the directory goes, so no work of its own is still using the files.
  runtime.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lockwren::app::account_steps_test
