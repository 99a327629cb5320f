// Store operations against a growing outbox and feed: count_open_work (the
// status poll) and describe_item with 1,000 / 10,000 / 100,000 finished
// operations beside a few open ones (the cost must not follow the finished
// rows), and read_changes_since one page deep inside a feed of 1,000,000
// rows (per page, flat). Every size uses a fresh database file in /tmp.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <lockwren/sync/facade_reads.hpp>
#include <lockwren/sync/feed_ops.hpp>
#include <lockwren/sync/store.hpp>
#include <lockwren/sync/transaction.hpp>
#include <lockwren/sync/unit_reads.hpp>

#include "bench_support.hpp"

namespace {

using namespace lockwren;
using namespace lockwren::sync;

using bench::id_from;
using bench::TempDir;

const Uuid kUnit = id_from(1, 0xF0);

void check(const sqlite::Result<std::int64_t>& ran) {
  if (!ran) throw std::runtime_error(sync_error_text(ran.error()));
}

// A fresh store in dir, filled by fill in one write transaction.
template <class Fill>
std::shared_ptr<Store> scratch_store(const TempDir& dir, Fill fill) {
  auto opened = open_store(dir.path() / "toestand.sqlite", system_clock());
  if (!opened) throw std::runtime_error(sync_error_text(opened.error()));
  auto filled = with_write_tx(**opened, [&](Transaction& tx) -> tl::expected<int, SyncError> {
    fill(tx.db());
    return 0;
  });
  if (!filled) throw std::runtime_error(sync_error_text(filled.error()));
  return *opened;
}

class OutboxStore {
 public:
  // finished done ops (half creates, half modifies) on items that have node
  // rows, plus 10 queued and 5 failed ops.
  explicit OutboxStore(std::int64_t finished) {
    store_ = scratch_store(dir_, [&](sqlite::Connection& db) {
      check(db.execute("INSERT INTO folders (folder_id, known_seq, known_hash, snapshot, ring_blob, my_grant, "
                       "info_json, status, is_root, feed_floor) VALUES (?1, 5, zeroblob(32), x'', x'', x'', '{}', "
                       "0, 0, 0)",
                       {kUnit}));
      auto node = db.prepare(
          "INSERT INTO nodes (folder_id, node_id, version, parent_id, name, name_key, kind, size, modified_ms, "
          "content_hash, flags, chunk_size, chunks, extra, mount, wrapped_node_key, wrap_generation, "
          "key_generation, appended, timestamp_ms, trashed) VALUES (?1, ?2, 1, NULL, x'6e', 'n', 1, 0, 0, "
          "zeroblob(32), 0, 0, x'', x'', NULL, x'', 0, 0, 0, 0, 0)");
      auto op = db.prepare(
          "INSERT INTO outbox (folder_id, node_id, kind, state, attempts, created_ms, successor) VALUES (?1, ?2, ?3, "
          "?4, 0, 0, 0)");
      if (!node || !op) throw std::runtime_error("prepare");
      for (std::int64_t i = 0; i < finished; ++i) {
        const Uuid item = id_from(static_cast<std::uint64_t>(i), 0x10);
        check(node->execute({kUnit, item}));
        check(op->execute({kUnit, item, i % 2 == 0 ? 1 : 3, 4}));
      }
      for (std::int64_t i = 0; i < 15; ++i) {
        check(op->execute({kUnit, id_from(static_cast<std::uint64_t>(i), 0x20), 3, i < 10 ? 1 : 6}));
      }
    });
  }
  Store& store() { return *store_; }

 private:
  TempDir dir_;
  std::shared_ptr<Store> store_;
};

OutboxStore& outbox_store(std::int64_t finished) {
  static std::map<std::int64_t, std::unique_ptr<OutboxStore>> stores;
  auto& slot = stores[finished];
  if (!slot) slot = std::make_unique<OutboxStore>(finished);
  return *slot;
}

void BM_CountOpenWork(benchmark::State& state) {
  auto& scratch = outbox_store(state.range(0));
  for (auto _ : state) {
    auto count = count_open_work(scratch.store());
    if (!count || *count != 15) state.SkipWithError("unexpected count");
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_CountOpenWork)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_DescribeItem(benchmark::State& state) {
  auto& scratch = outbox_store(state.range(0));
  const Uuid item = id_from(static_cast<std::uint64_t>(state.range(0) / 2), 0x10);
  for (auto _ : state) {
    auto described = describe_item(scratch.store(), kUnit, item);
    if (!described || !*described) state.SkipWithError("no item");
    benchmark::DoNotOptimize(described);
  }
}
BENCHMARK(BM_DescribeItem)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

class FeedStore {
 public:
  explicit FeedStore(std::int64_t rows) {
    store_ = scratch_store(dir_, [&](sqlite::Connection& db) {
      auto insert = db.prepare("INSERT INTO changes_feed (folder_id, node_id, kind, seq) VALUES (?1, ?2, 1, 1)");
      if (!insert) throw std::runtime_error("prepare");
      for (std::int64_t i = 0; i < rows; ++i) check(insert->execute({kUnit, id_from(static_cast<std::uint64_t>(i), 1)}));
    });
  }
  Store& store() { return *store_; }

 private:
  TempDir dir_;
  std::shared_ptr<Store> store_;
};

// One 500-row page read from cursor `at` of a feed with 1,000,000 rows.
void BM_ReadChangesSince(benchmark::State& state) {
  static FeedStore feed(1000000);
  const auto at = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto page = read_changes_since(feed.store(), at, 500);
    if (!page || !std::holds_alternative<FeedPage>(*page)) state.SkipWithError("no page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ReadChangesSince)->Arg(0)->Arg(100000)->Arg(500000)->Arg(999000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
