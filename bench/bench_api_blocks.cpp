// Block transfers of the API client against the loopback server: put_block and
// get_block of 4 MiB blocks, one at a time and four at once, with the process's
// peak memory (VmHWM, reset before each run) beside the throughput.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/runtime.hpp>

#include "loopback_server.hpp"

namespace {

namespace ts = lockwren::testserver::testing;
namespace api = lockwren::client::api;
using lockwren::core::Bytes;

// 4 × 1,048,576 = 4,194,304 bytes. It must stay a multiple of 8, because fresh_block writes eight
// bytes at a time.
constexpr std::size_t kBlock = 4u << 20;

// The server, account, folder and client that both benchmarks share. Members are destroyed in
// reverse order, so the runtime goes before the client and server that its coroutines use.
struct World {
  std::unique_ptr<ts::LoopbackServer> server;
  ts::User user;
  ts::Chain chain;
  std::shared_ptr<api::ApiClient> client;
  lockwren::client::Runtime runtime{lockwren::client::Runtime::Options{4, 4}};
  std::uint64_t counter = 0;

  World() {
    auto s = ts::LoopbackServer::start();
    if (!s) throw std::runtime_error(s.error());
    server = std::move(*s);
    server->driver().control("/_test/settings", {{"rate_limits", false}});
    user = server->driver().enrol("bench@example.org");
    chain = server->driver().create_folder(user);
    // Raises the quota to 2^50 bytes, since the put benchmark keeps storing new blocks for as many
    // rounds as the library asks. It needs the user's id, so it follows enrolment.
    server->driver().control("/_test/accounts/" + ts::uuid(user.id()), {{"quota_bytes", 1LL << 50}});
    client = *api::new_api_client(server->address(), user.access);
  }

  // The counter makes successive blocks differ, so a put sends new content under a new hash. Words
  // are written lowest byte first: with counter 1 the block starts 15 7c 4a 7f, and the next word,
  // 8 higher, starts 1d.
  Bytes fresh_block() {
    Bytes b(kBlock);
    ++counter;
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const std::uint64_t v = counter * 0x9e3779b97f4a7c15ULL + i;
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return b;
  }

  // Runs the tasks at once and waits for all of them.
  void run_all(std::vector<boost::asio::awaitable<bool>> tasks) {
    // Sized once and never grown, because the completion handlers keep pointers to its elements.
    std::vector<std::promise<bool>> done(tasks.size());
    std::vector<std::future<bool>> results;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      results.push_back(done[i].get_future());
      boost::asio::co_spawn(runtime.io_context(), std::move(tasks[i]), [p = &done[i]](std::exception_ptr e, bool ok) {
        if (e) {
          p->set_exception(e);
        } else {
          p->set_value(ok);
        }
      });
    }
    // Waits in order, so the total is the time of the slowest task. get rethrows a task's
    // exception, and a false result becomes one.
    for (auto& r : results) {
      if (!r.get()) throw std::runtime_error("transfer failed");
    }
  }
};

// Built on the first call and then kept, so server start and enrolment happen once, outside the
// timed loops.
World& world() {
  static World w;
  return w;
}

// On Linux, writing 5 sets VmHWM back to the current resident size. The temporary stream closes at
// the end of the statement, so the reset is done on return.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The field includes its colon. For "VmHWM: 204800 kB", stod skips the blanks, stops at the unit
// and the result is 200. A missing field gives 0.
double memory_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  }
  return 0;
}

// Parameters are taken by value because the coroutine starts only once spawned, after the caller's
// arguments may be gone. Hashing therefore also falls within the measured time.
boost::asio::awaitable<bool> put_one(std::shared_ptr<api::ApiClient> c, ts::Id folder, Bytes block) {
  const auto hash = ts::blake3(block);
  auto r = co_await c->put_block(folder, hash, block);
  co_return r.has_value();
}

boost::asio::awaitable<bool> get_one(std::shared_ptr<api::ApiClient> c, ts::Id folder, ts::Hash hash) {
  auto r = co_await c->get_block(folder, hash, kBlock);
  // A block of the wrong length counts as a failed transfer.
  co_return r.has_value() && r->size() == kBlock;
}

void report(benchmark::State& state, std::size_t transfers, double base_rss) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfers * kBlock));
  const double peak = memory_mib("VmHWM:");
  state.counters["peak_rss_MiB"] = peak;
  // The growth above the baseline, shared out: from 100 to 148 MiB with four transfers gives 12.
  state.counters["peak_per_transfer_MiB"] = (peak - base_rss) / static_cast<double>(transfers);
}

void BM_PutBlock4MiB(benchmark::State& state) {
  World& w = world();
  const auto n = static_cast<std::size_t>(state.range(0));
  // The blocks of the first round, made before the peak is reset.
  std::vector<Bytes> blocks;
  for (std::size_t i = 0; i < n; ++i) blocks.push_back(w.fresh_block());
  reset_peak_memory();
  // Read after the first blocks exist, so their memory belongs to the baseline and not to the
  // transfers.
  const double base = memory_mib("VmRSS:");
  for (auto _ : state) {
    std::vector<boost::asio::awaitable<bool>> tasks;
    for (auto& b : blocks) tasks.push_back(put_one(w.client, w.chain.folder, std::move(b)));
    w.run_all(std::move(tasks));
    // The blocks were moved into the tasks, so new ones are made with the clock stopped. VmHWM
    // keeps recording meanwhile.
    state.PauseTiming();
    blocks.clear();
    for (std::size_t i = 0; i < n; ++i) blocks.push_back(w.fresh_block());
    state.ResumeTiming();
  }
  report(state, n, base);
}

void BM_GetBlock4MiB(benchmark::State& state) {
  World& w = world();
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<ts::Hash> hashes;
  {
    std::vector<boost::asio::awaitable<bool>> tasks;
    for (std::size_t i = 0; i < n; ++i) {
      Bytes b = w.fresh_block();
      // The hash must be taken before the block is moved away on the next line.
      hashes.push_back(ts::blake3(b));
      tasks.push_back(put_one(w.client, w.chain.folder, std::move(b)));
    }
    w.run_all(std::move(tasks));
  }
  // Follows the uploads, so their peak does not count towards the downloads.
  reset_peak_memory();
  const double base = memory_mib("VmRSS:");
  for (auto _ : state) {
    std::vector<boost::asio::awaitable<bool>> tasks;
    for (const auto& h : hashes) tasks.push_back(get_one(w.client, w.chain.folder, h));
    w.run_all(std::move(tasks));
  }
  report(state, n, base);
}

// Real time is needed because the transfers run on the runtime's threads while the benchmark
// thread only waits; its own CPU time would miss them.
BENCHMARK(BM_PutBlock4MiB)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetBlock4MiB)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
