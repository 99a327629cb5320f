// kill -9 of the server program during a burst of appends and block uploads:
// after a restart everything acknowledged is there, the chain is continuous and
// no half-written block is served.
#include "fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <thread>

namespace lockwren::testserver::testing {
namespace {

#ifdef LOCKWREN_TESTSERVER_PROGRAM

class CrashTest : public ServerTest {
 protected:
  void start_server() override {
    auto started = ServerProcess::start(LOCKWREN_TESTSERVER_PROGRAM, options_);
    ASSERT_TRUE(started) << started.error();
    process_ = std::move(*started);
    port_ = process_->port();
  }
  void stop_server() override { process_.reset(); }
  void kill_hard() {
    process_->kill_hard();
    process_.reset();
  }
  std::unique_ptr<ServerProcess> process_;
};

// What a benchmark measures of its own process must not include the server.
TEST(ServerProcessTest, ALoopbackServerStartedFromTheProgramServesFromAChildThatEndsWithIt) {
  auto started = LoopbackServer::start({}, LOCKWREN_TESTSERVER_PROGRAM);
  ASSERT_TRUE(started) << started.error();
  auto server = std::move(*started);
  ASSERT_TRUE(server->process_id());
  const pid_t pid = *server->process_id();
  EXPECT_NE(pid, ::getpid());
  EXPECT_EQ(server->address(), "http://127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(server->driver().enrol("anna@example.org").email, "anna@example.org");
  const auto dir = server->data_dir();
  EXPECT_TRUE(std::filesystem::exists(dir / "server.sqlite3"));
  server.reset();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(CrashTest, NothingAcknowledgedIsLostAndNothingHalfWrittenIsServed) {
  auto u = enrol("anna@example.org");
  auto c = create_folder(u);
  std::mt19937 rng(std::random_device{}());
  int kill_after = std::uniform_int_distribution<int>(20, 70)(rng);

  std::mutex mutex;
  std::vector<Hash> acked_links;  // link hashes by seq - 2
  std::vector<std::pair<Hash, std::string>> acked_blocks;
  std::vector<std::pair<Hash, std::string>> tried_blocks;
  std::atomic<int> done{0};
  std::atomic<bool> killed{false};
  std::atomic<int> bursts{2};  // threads still sending

  // A request that starts after the kill finds nothing to connect to, which
  // the client throws; it ends that thread's burst like any failed reply.
  std::thread appends([&] {
    Chain chain = c;
    try {
      for (int i = 0; i < 100 && !killed; ++i) {
        auto o = link(u, chain, 1, content_payload({}, {random_id()}));
        auto r = offer(u, chain, o);
        if (r.status != 200) break;
        chain.seq += 1;
        chain.head = blake3(o.signed_change);
        std::lock_guard lock(mutex);
        acked_links.push_back(chain.head);
        done.fetch_add(1);
      }
    } catch (const std::runtime_error&) {
    }
    bursts.fetch_sub(1);
  });
  std::thread uploads([&] {
    try {
      for (int i = 0; i < 100 && !killed; ++i) {
        std::string bytes(64 * 1024 + i, static_cast<char>(i));
        bytes += std::to_string(i);
        auto id = blake3(core::as_bytes(bytes));
        {
          std::lock_guard lock(mutex);
          tried_blocks.emplace_back(id, bytes);
        }
        auto r = http().request("PUT", folder_path(c.folder) + "/blocks/" + hex(id), bytes, u.access,
                                "application/octet-stream");
        if (r.status != 200) break;
        std::lock_guard lock(mutex);
        acked_blocks.emplace_back(id, bytes);
        done.fetch_add(1);
      }
    } catch (const std::runtime_error&) {
    }
    bursts.fetch_sub(1);
  });
  while (done.load() < kill_after && bursts.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill_hard();
  killed = true;
  appends.join();
  uploads.join();

  start();
  auto page = http().get(folder_path(c.folder) + "/changes?after=0&limit=500", u.access);
  ASSERT_EQ(page.status, 200) << page.body;
  auto changes = page.json()["changes"];
  ASSERT_GE(changes.size(), acked_links.size() + 1);
  Hash prev{};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i]["seq"], i + 1);
    auto sc = unb64(changes[i]["signed_change"]);
    ASSERT_EQ(sc.size(), 231u);
    EXPECT_TRUE(std::equal(prev.begin(), prev.end(), sc.begin() + 50)) << "seq " << i + 1;
    prev = blake3(sc);
    EXPECT_EQ(unb64(changes[i]["hash"]), Bytes(prev.begin(), prev.end()));
    if (i >= 1 && i - 1 < acked_links.size()) {
      EXPECT_EQ(prev, acked_links[i - 1]);
    }
  }
  EXPECT_EQ(page.json()["head"]["seq"], changes.size());
  for (auto& [id, bytes] : acked_blocks) {
    auto r = http().get(folder_path(c.folder) + "/blocks/" + hex(id), u.access);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bytes);
  }
  for (auto& [id, bytes] : tried_blocks) {
    auto r = http().get(folder_path(c.folder) + "/blocks/" + hex(id), u.access);
    EXPECT_TRUE(r.status == 404 || (r.status == 200 && r.body == bytes)) << r.status;
    // Whatever the crash left of it, a put again stores and serves it.
    if (r.status == 404) {
      ASSERT_EQ(
          http()
              .request("PUT", folder_path(c.folder) + "/blocks/" + hex(id), bytes, u.access, "application/octet-stream")
              .status,
          200);
      EXPECT_EQ(http().get(folder_path(c.folder) + "/blocks/" + hex(id), u.access).body, bytes);
    }
  }
  // Those puts landed past every range an acknowledged block holds.
  for (auto& [id, bytes] : acked_blocks) {
    EXPECT_EQ(http().get(folder_path(c.folder) + "/blocks/" + hex(id), u.access).body, bytes);
  }
}

#endif

}  // namespace
}  // namespace lockwren::testserver::testing
