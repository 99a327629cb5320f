// Facade reads on the caller's thread while a push of 1,000 small files runs
// in the same engine: the latency of item_view, list_children and
// changes_since, p50 and p99 over every call made while the push ran.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/push_unit.hpp>
#include "../sync/tests/engine_setup.hpp"

namespace {

namespace sync = lockwren::sync;
namespace tree = lockwren::client::tree;
namespace ffi = lockwren::ffi;
using sync::test::run_task;

constexpr int kFiles = 1000;

// Answers each question with a refusal and drops each notice, so making a folder here can't stall
// on a prompt. A step that asks for consent ends as an error, which new_unit turns into an
// exception.
class Quiet final : public tree::NoticeSink {
 public:
  lockwren::client::ClientResult<std::string> ask(const std::string&) override {
    return tl::unexpected(lockwren::client::ClientError(lockwren::client::ClientError::Refused{"nee"}));
  }
  void notice(const std::string&) override {}
};

struct World {
  // Declared first and so destroyed last: the engine and the facade below are both built on this
  // runtime.
  lockwren::client::Runtime runtime;
  sync::test::EngineSetup setup{"bench@voorbeeld.nl"};
  std::shared_ptr<sync::Engine> engine;
  std::shared_ptr<ffi::EngineFacade> facade;
  sync::Uuid unit{};
  sync::Uuid root{};
  // Part of each file name, so that batches never share a name on disk or in a folder: the first
  // gives b0-0.txt to b0-999.txt, the next starts at b1-0.txt. The count is shared by all units,
  // since their files lie side by side in one directory.
  int batch = 0;

  World() {
    // Both limits are lifted before the engine opens: the cases push thousands of files through
    // one account, and a throttled or refused push would spoil the latencies.
    setup.server().driver().control("/_test/settings", {{"rate_limits", false}});
    setup.server().driver().control("/_test/accounts/" + sync::test::ts::uuid(setup.device().user.id()),
                                    {{"quota_bytes", 1LL << 50}});
    engine = setup.open(runtime).value();
    std::tie(unit, root) = new_unit("Bank");
    // queue_files_in writes straight into this directory, and an ofstream doesn't create missing
    // directories.
    std::filesystem::create_directories(setup.folder_root());
    facade = std::make_shared<ffi::EngineFacade>(runtime, engine);
  }

  // A new unit, listed and pulled: its unit id and root node.
  std::pair<sync::Uuid, sync::Uuid> new_unit(const std::string& name) {
    Quiet sink;
    // The order matters: the folder is created through the API, the refreshed list makes it known
    // to the engine, and only then is the unit pulled. Each step throws on failure, so no case
    // runs on a half-made unit.
    auto created = run_task(runtime,
                            tree::create_new_folder(*engine->api, engine->trust.value.account, sink, name, false));
    if (!created) throw std::runtime_error("folder");
    if (!run_task(runtime, sync::refresh_folder_list(engine))) throw std::runtime_error("list");
    if (!run_task(runtime, sync::pull_unit(engine, created->folder_id, sync::PullOptions{true, false, false}))) {
      throw std::runtime_error("pull");
    }
    return {created->folder_id, *created->root_node};
  }

  // 1,000 small files queued under the root, in one batch.
  void queue_files() { queue_files_in(unit, root); }

  void queue_files_in(const sync::Uuid& in_unit, const sync::Uuid& folder) {
    auto account = run_task(runtime, sync::trusted_account(*engine));
    sync::QueueSite site{*engine->store, *engine->fs, sync::stored_ring_loader(account)};
    std::vector<sync::NewFile> files;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "b" + std::to_string(batch) + "-" + std::to_string(i) + ".txt";
      const auto path = setup.folder_root() / name;
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before it is queued. Its content is its own name, which makes the contents differ too.
      std::ofstream(path, std::ios::binary) << name;
      files.push_back({{in_unit, folder}, lockwren::core::Bytes(name.begin(), name.end()), path});
    }
    ++batch;
    // The batch is queued in one call, but results are checked one by one, so a single refused
    // file stops the run instead of shrinking the push.
    for (auto& queued : sync::enqueue_new_files(site, files)) {
      if (!queued) throw std::runtime_error(sync::sync_error_text(queued.error()));
    }
  }
};

World& world() {
  // Built when first asked for and then shared by all cases, so files pushed by one case are still
  // in the folder when the next one lists it.
  static World w;
  return w;
}

// The reads made while the files queued by `queue` are pushed from `unit`.
template <class Queue, class Read>
void measure_during_push_of(benchmark::State& state, const sync::Uuid& unit, Queue queue, Read read) {
  World& w = world();
  // Samples from all iterations go into one list; the percentiles are taken over the whole.
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    queue(w);
    state.ResumeTiming();
    // The push runs on the runtime's io_context while this thread goes on to read.
    auto push = boost::asio::co_spawn(w.runtime.io_context(), sync::push_unit(w.engine, unit, true),
                                      boost::asio::use_future);
    // A wait of zero seconds only polls, so reads follow each other without a pause until the push
    // ends. A read that began just before the end still counts in full.
    while (push.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const auto start = std::chrono::steady_clock::now();
      if (!read(w)) state.SkipWithError("read failed");
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (!push.get()) state.SkipWithError("push failed");
  }
  // Without samples there is nothing to index: size() - 1 would wrap around and back() would be
  // undefined.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // Takes the sample at the rank rounded down, without interpolating: with 200 samples p99 is 0.99
  // * 199 = 197.01, so index 197.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["reads"] = static_cast<double>(micros.size());
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

template <class Read>
void measure_during_push(benchmark::State& state, Read read) {
  measure_during_push_of(state, world().unit, [](World& w) { w.queue_files(); }, read);
}

void BM_ItemViewDuringPush(benchmark::State& state) {
  // Formatted once up front, so that the latencies hold only the facade call.
  const std::string key = ffi::format_item_key(world().unit, world().root);
  measure_during_push(state, [&](World& w) { return w.facade->item_view(key).has_value(); });
}

// The listing's cost grows with its length: "listed" is the largest listing
// returned (children stored plus creations still waiting).
void BM_ListChildrenDuringPush(benchmark::State& state) {
  const std::string key = ffi::format_item_key(world().unit, world().root);
  std::size_t listed = 0;
  measure_during_push(state, [&](World& w) {
    auto children = w.facade->list_children(key);
    if (children) listed = std::max(listed, children->size());
    return children.has_value();
  });
  state.counters["listed"] = static_cast<double>(listed);
}

void BM_ChangesSinceDuringPush(benchmark::State& state) {
  const std::string cursor = world().facade->changes_feed_cursor().value();
  // Keeps the cursor up to its colon and sets the rest to 0, so "x:57" becomes "x:0". Each read
  // then asks from the same starting point instead of moving along with the feed.
  const std::string start = cursor.substr(0, cursor.find(':')) + ":0";
  measure_during_push(state, [&](World& w) { return w.facade->changes_since(start, 500).has_value(); });
}

// The same listing with nothing running beside it: what the listing itself costs.
void BM_ListChildrenQuiet(benchmark::State& state) {
  World& w = world();
  // Queued but not pushed until the loop is over, so the timed listings include waiting creations.
  // Google Benchmark may call this function several times to settle on an iteration count, and
  // each call adds another 1,000 files to the folder.
  w.queue_files();
  const std::string key = ffi::format_item_key(w.unit, w.root);
  std::size_t listed = 0;
  for (auto _ : state) {
    auto children = w.facade->list_children(key);
    if (!children) state.SkipWithError("read failed");
    else listed = children->size();
  }
  state.counters["listed"] = static_cast<double>(listed);
  // Empties the queue after the timed loop, so that the next call or case doesn't push this batch
  // along with its own.
  auto push = boost::asio::co_spawn(w.runtime.io_context(), sync::push_unit(w.engine, w.unit, true),
                                    boost::asio::use_future);
  if (!push.get()) state.SkipWithError("push failed");
}

// A folder that holds only the files being pushed: a unit of its own, so
// that the cases above keep their folder as it was.
void BM_ListFreshFolderDuringPush(benchmark::State& state) {
  // Static, so the unit is made once, before the timed loop, and the queueing lambda below can use
  // it without a capture.
  static const auto fresh = world().new_unit("Vers");
  const std::string key = ffi::format_item_key(fresh.first, fresh.second);
  std::size_t listed = 0;
  measure_during_push_of(
      state, fresh.first, [](World& w) { w.queue_files_in(fresh.first, fresh.second); },
      [&](World& w) {
        auto children = w.facade->list_children(key);
        if (children) listed = std::max(listed, children->size());
        return children.has_value();
      });
  state.counters["listed"] = static_cast<double>(listed);
}

// One iteration is one push of 1,000 files. Real time is used because the push does its work
// outside this thread.
BENCHMARK(BM_ItemViewDuringPush)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListChildrenDuringPush)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangesSinceDuringPush)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListChildrenQuiet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFreshFolderDuringPush)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
