// Store operations against a growing outbox and feed: pending_work_read (the
// status poll), claim_push_batch and describe_item with 1,000 / 10,000 / 100,000 finished
// operations beside a few open ones (the cost must not follow the finished
// rows), and read_changes_since one page deep inside a feed of 1,000,000
// rows (per page, flat); merge_folder_list with 1,000 units and
// record_committed_link for a batch of 1,000 ops. Every size uses a fresh
// database file in /tmp. The second argument of the outbox benchmarks, when
// 0, drops the outbox work indexes that every store gains at open and leaves
// the landed creates unmarked, as the store was before them; when 1, the
// store is as it opens, with the marks a closing pull leaves.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <lockwren/sync/pull/round_start.hpp>
#include <lockwren/sync/push/commit_ops.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/reads/feed_ops.hpp>
#include <lockwren/sync/reads/folder_list.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>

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

constexpr const char* kWorkIndexes[] = {"outbox_by_state", "outbox_remapped", "outbox_unlanded_creates"};

class OutboxStore {
 public:
  // finished done ops (half creates, half modifies) on items that have node
  // rows, plus 10 queued and 5 failed ops.
  OutboxStore(std::int64_t finished, bool work_indexes) {
    store_ = scratch_store(dir_, [&](sqlite::Connection& db) {
      check(
          db.execute("INSERT INTO folders (folder_id, known_seq, known_hash, snapshot, ring_blob, my_grant, "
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
      if (work_indexes) {
        check(mark_landed_creates(db, kUnit));
      } else {
        for (const char* index : kWorkIndexes) check(db.execute(std::string("DROP INDEX ") + index));
      }
    });
  }
  Store& store() { return *store_; }

 private:
  TempDir dir_;
  std::shared_ptr<Store> store_;
};

OutboxStore& outbox_store(const benchmark::State& state) {
  static std::map<std::pair<std::int64_t, bool>, std::unique_ptr<OutboxStore>> stores;
  const bool extra = state.range(1) != 0;
  auto& slot = stores[{state.range(0), extra}];
  if (!slot) slot = std::make_unique<OutboxStore>(state.range(0), extra);
  return *slot;
}

// 1,000 / 10,000 / 100,000 finished rows, as before the work indexes and marks and as now.
void outbox_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"finished", "work_index"});
  for (std::int64_t extra : {0, 1}) {
    for (std::int64_t finished : {1000, 10000, 100000}) b->Args({finished, extra});
  }
  b->Unit(benchmark::kMicrosecond);
}

void BM_CountOpenWork(benchmark::State& state) {
  auto& scratch = outbox_store(state);
  for (auto _ : state) {
    auto count = pending_work_read(scratch.store());
    if (!count || *count != 15) state.SkipWithError("unexpected count");
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_CountOpenWork)->Apply(outbox_sizes);

void BM_DescribeItem(benchmark::State& state) {
  auto& scratch = outbox_store(state);
  const Uuid item = id_from(static_cast<std::uint64_t>(state.range(0) / 2), 0x10);
  for (auto _ : state) {
    auto described = describe_item(scratch.store(), kUnit, item);
    if (!described || !*described) state.SkipWithError("no item");
    benchmark::DoNotOptimize(described);
  }
}
BENCHMARK(BM_DescribeItem)->Apply(outbox_sizes);

// The batch claim of a unit whose outbox holds the finished rows beside 10
// open ones (claimed again each time, as an interrupted round's would be).
void BM_ClaimPushBatch(benchmark::State& state) {
  auto& scratch = outbox_store(state);
  auto leased = with_write_tx(scratch.store(), [](Transaction& tx) -> tl::expected<bool, SyncError> {
    return acquire_lease(tx.db(), kUnit, "bench", tx.now_ms(), std::int64_t{1} << 50);
  });
  if (!leased || !*leased) throw std::runtime_error("lease");
  const RemapView view{[](const Uuid&) { return false; }, [](const Uuid&) { return false; }};
  for (auto _ : state) {
    auto batch = claim_push_batch(scratch.store(), kUnit, "bench", view, {});
    if (!batch || batch->index() != 1 || std::get<PushBatch>(*batch).ops.size() != 10) {
      state.SkipWithError("unexpected batch");
    }
    benchmark::DoNotOptimize(batch);
  }
  auto released = with_write_tx(scratch.store(),
                                [](Transaction& tx) { return release_lease(tx.db(), kUnit, "bench"); });
  if (!released) throw std::runtime_error("release");
}
BENCHMARK(BM_ClaimPushBatch)->Apply(outbox_sizes);

class FeedStore {
 public:
  explicit FeedStore(std::int64_t rows) {
    store_ = scratch_store(dir_, [&](sqlite::Connection& db) {
      auto insert = db.prepare("INSERT INTO changes_feed (folder_id, node_id, kind, seq) VALUES (?1, ?2, 1, 1)");
      if (!insert) throw std::runtime_error("prepare");
      for (std::int64_t i = 0; i < rows; ++i)
        check(insert->execute({kUnit, id_from(static_cast<std::uint64_t>(i), 1)}));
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

// A list of 1,000 units merged into the 1,000 rows it names (the steady
// state of every folder-list refresh), entries included.
void BM_MergeFolderList(benchmark::State& state) {
  const auto units = static_cast<std::uint64_t>(state.range(0));
  TempDir dir;
  std::vector<client::wire::FolderSummary> list;
  for (std::uint64_t i = 0; i < units; ++i) {
    client::wire::FolderSummary entry;
    entry.folder_id = id_from(i, 0x30);
    entry.owner_id = id_from(1, 0x01);
    entry.is_root = i == 0;
    list.push_back(entry);
  }
  auto store = scratch_store(dir, [](sqlite::Connection&) {});
  if (!merge_folder_list(*store, list, id_from(1, 0x01), {})) throw std::runtime_error("merge");
  for (auto _ : state) {
    auto entries = merge_folder_list(*store, list, id_from(1, 0x01), {});
    if (!entries || entries->size() != units) state.SkipWithError("unexpected entries");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_MergeFolderList)->Arg(1000)->Unit(benchmark::kMillisecond);

// One accepted link settling a batch of 1,000 committing ops (each iteration
// on a fresh batch, its setup untimed).
void BM_RecordCommittedLink(benchmark::State& state) {
  const auto batch = state.range(0);
  TempDir dir;
  auto store = scratch_store(dir, [](sqlite::Connection& db) {
    check(
        db.execute("INSERT INTO folders (folder_id, known_seq, known_hash, snapshot, ring_blob, my_grant, "
                   "info_json, status, is_root, feed_floor) VALUES (?1, 5, zeroblob(32), x'', x'', x'', '{}', "
                   "0, 0, 0)",
                   {kUnit}));
  });
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<LinkOpResult> results;
    auto filled = with_write_tx(*store, [&](Transaction& tx) -> tl::expected<int, SyncError> {
      auto op = tx.db().prepare(
          "INSERT INTO outbox (folder_id, node_id, kind, state, attempts, created_ms, successor, spool_name) "
          "VALUES (?1, ?2, 3, 3, 0, 0, 0, 'tmp-x') RETURNING op_id");
      if (!op) return tl::unexpected(op.error());
      for (std::int64_t i = 0; i < batch; ++i) {
        const Uuid node = id_from(round * 1'000'000 + static_cast<std::uint64_t>(i), 0x40);
        auto id = op->query_one<std::int64_t>({kUnit, node});
        if (!id) return tl::unexpected(id.error());
        OutboxOp row = new_outbox_op(kUnit, node, OpKind::Modify, 0, std::nullopt);
        row.op_id = *id;
        row.state = OpState::committing;
        results.push_back(LinkOpResult{row, OpState::done, OpOutcome{OpOutcome::Done{kUnit, node, 6}}, {}, {}, {}});
      }
      return 0;
    });
    if (!filled) throw std::runtime_error(sync_error_text(filled.error()));
    ++round;
    state.ResumeTiming();
    auto committed = record_committed_link(*store, kUnit, 6, results.back().op.op_id, results, {});
    if (!committed || !committed->not_overwritten.empty()) state.SkipWithError("not settled");
  }
}
BENCHMARK(BM_RecordCommittedLink)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
