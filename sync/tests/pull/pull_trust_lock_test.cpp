// A unit's chain load that waits on the server holds no engine-wide lock:
// a fetch from another unit, which reads the trust state, goes on meanwhile.
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/sync/engine/engine.hpp>

#include "pull_fixture.hpp"

namespace lockwren::sync::test::pull_trust_lock_test {
namespace {

using namespace std::chrono_literals;

class PullTrustLockTest : public PullFixture {};

TEST_F(PullTrustLockTest, AChainLoadWaitingOnTheServerDoesNotHoldUpAFetchOfAnotherUnit) {
  const Uuid file = commit_file("een.bin", content_of(5'000, 1));
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
  ASSERT_EQ(pull().status, FolderStatus{});
  // The fetch opens the version from the stored rows with the trust state.
  discard_unit_view(*engine_, unit_);

  const Uuid slow = test::make_unit(runtime_, a_, "Traag");
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
  const auto delay = 3000ms;
  setup_.server().driver().control("/_test/faults",
                                   {{"method", "GET"},
                                    {"path", "/api/v1/folders/" + client::wire::format_uuid(slow) + "/changes"},
                                    {"times", 1},
                                    {"action", "delay_ms"},
                                    {"delay_ms", delay.count()}});
  auto slow_pull = boost::asio::co_spawn(runtime_.io_context(), pull_unit(engine_, slow, {true, false, false}),
                                         boost::asio::use_future);
  std::this_thread::sleep_for(500ms);  // the slow unit's load is now waiting for its page

  std::filesystem::create_directories(setup_.folder_root());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(file, setup_.folder_root() / "een.bin"), content_of(5'000, 1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, delay / 3) << "the fetch waited for the other unit's chain load";

  auto pulled = slow_pull.get();
  ASSERT_TRUE(pulled) << sync_error_text(pulled.error());
  EXPECT_EQ(pulled->status, FolderStatus{});
}

}  // namespace
}  // namespace lockwren::sync::test::pull_trust_lock_test
