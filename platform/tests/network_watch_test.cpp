#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/platform/network_watch.hpp>

#include "cf/fuse_test_support.hpp"

namespace lockwren::platform {
namespace {

using namespace std::chrono_literals;

// Runs ip in the calling thread's network namespace.
int run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  return cf::test::run_tool(args, {}, std::chrono::seconds(30)).status;
}

bool rises_above(const std::atomic<int>& count, int before) {
  for (int i = 0; i < 250; ++i) {
    if (count.load() > before) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The watch runs in a network namespace of this test's own, made on a thread
// of its own (namespaces are per thread; the watch thread and ip inherit it),
// so that the machine's own interfaces are neither touched nor heard.
TEST(NetworkWatchTest, LinkAndAddressChangesEachWakeTheWatch) {
  std::string skipped;
  std::thread in_namespace([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace of our own: ") + std::strerror(errno);
      return;
    }
    static std::atomic<int> changes{0};  // the watch outlives the test
    ASSERT_TRUE(watch_network_changes([] { ++changes; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(changes.load(), 0) << "nothing changed yet";

    const struct Step {
      std::vector<std::string> args;
    } steps[] = {
        {{"link", "set", "lo", "up"}},
        {{"address", "add", "192.0.2.7/24", "dev", "lo"}},
        {{"address", "add", "2001:db8::7/64", "dev", "lo", "nodad"}},
        {{"address", "del", "192.0.2.7/24", "dev", "lo"}},
        {{"link", "set", "lo", "down"}},
    };
    for (const Step& step : steps) {
      const int before = changes.load();
      ASSERT_EQ(run_ip(step.args), 0) << step.args[0] << " " << step.args[1];
      EXPECT_TRUE(rises_above(changes, before)) << step.args[0] << " " << step.args[1];
    }
  });
  in_namespace.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace lockwren::platform
