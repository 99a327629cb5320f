// The local state tables under a pull's load: one write transaction that
// upserts n nodes with a version, a feed entry and a link hash each (the shape
// of a pull result), and live_children of a folder with n children, at 1,000,
// 10,000 and 100,000 rows; the cost per row must stay flat. Also name_key on
// a million short names. Every run uses a fresh database file in /tmp.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/link_hashes.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

#include "bench_support.hpp"

namespace {

using namespace lockwren;
using namespace lockwren::sync;

using bench::id_from;
using bench::TempDir;

// Opens a new database in its own temp directory, so no run sees rows left by another. A failed
// open throws from the constructor, so store() can rely on a non-null pointer.
class ScratchStore {
 public:
  ScratchStore() {
    auto opened = open_store(dir_.path() / "toestand.sqlite", system_clock());
    if (!opened) throw std::runtime_error(sync_error_text(opened.error()));
    store_ = *opened;
  }
  Store& store() { return *store_; }

 private:
  TempDir dir_;  // removed after the store is closed
  std::shared_ptr<Store> store_;
};

// Runs body in one write transaction and turns an error into an exception, which ends the
// benchmark run instead of timing a failed write. The body must return a tl::expected<void,
// SyncError> or something that converts to it.
template <class F>
void write(Store& store, F&& body) {
  auto done = with_write_tx(store, [&](Transaction& tx) -> tl::expected<void, SyncError> { return body(tx.db()); });
  if (!done) throw std::runtime_error(sync_error_text(done.error()));
}

FolderRow unit_row(const Uuid& unit) {
  FolderRow row;
  row.folder_id = unit;
  row.info_json = "{}";
  return row;
}

// Builds a row from n alone, so repeated runs write the same data. For n = 0 that gives version 1,
// the name "Bestand 0.txt" and size 1000.
NodeRow child(const Uuid& unit, const Uuid& parent, std::uint64_t n) {
  NodeRow node;
  node.folder_id = unit;
  // The tag in the first byte keeps node ids apart from the unit (0x55) and the parent (0xF0),
  // even where the counters are equal.
  node.node_id = id_from(n, 0x4E);
  node.version = n + 1;
  node.parent_id = parent;
  const std::string name = "Bestand " + std::to_string(n) + ".txt";
  node.name.assign(name.begin(), name.end());
  node.kind = 1;
  node.size = 1000 + n;
  node.content_hash.fill(0xC1);
  node.chunk_size = 4 << 20;
  ChunkRef chunk;
  // The cast keeps the low byte of n, so chunk ids repeat every 256 nodes: nodes 0 and 256 get the
  // same one.
  chunk.id.fill(static_cast<std::uint8_t>(n));
  chunk.length = 1000;
  node.chunks = {chunk};
  node.wrapped_node_key.assign(72, 0x6B);
  node.wrap_generation = 1;
  node.key_generation = 1;
  node.meta_version = n + 1;
  return node;
}

// The node needs at least one chunk, because chunks[0] is read without a check; child() gives
// exactly one. The seq is the node's version, which ties the two rows together.
VersionRow version_of(const NodeRow& node) {
  VersionRow version;
  version.folder_id = node.folder_id;
  version.node_id = node.node_id;
  version.seq = node.version;
  version.meta_blob.assign(600, 0x6D);
  version.wrapped_node_key = node.wrapped_node_key;
  version.wrap_generation = 1;
  version.chunk_ids = {node.chunks[0].id};
  version.author.fill(0xA1);
  version.author_writer.fill(0xA2);
  return version;
}

// One write transaction: n nodes, each with its version, feed entry and link hash.
void write_pull(Store& store, const Uuid& unit, const Uuid& parent, std::uint64_t n) {
  write(store, [&](sqlite::Connection& db) -> tl::expected<void, SyncError> {
    std::map<std::uint64_t, LinkHash> hashes;
    for (std::uint64_t i = 0; i < n; ++i) {
      const NodeRow node = child(unit, parent, i);
      if (auto r = insert_version(db, version_of(node)); !r) return tl::unexpected(r.error());
      if (auto r = upsert_node(db, node); !r) return r;
      if (auto r = append_feed(db, unit, node.node_id, kFeedUpdated, node.version); !r) {
        return tl::unexpected(r.error());
      }
      LinkHash hash{};
      hash.fill(static_cast<std::uint8_t>(i));
      // emplace would keep the first hash on a repeated version, but child() gives each i its own
      // version, i + 1, so the map ends with n entries.
      hashes.emplace(node.version, hash);
    }
    return store_link_hashes(db, unit, hashes);
  });
}

void BM_PullWrite(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Uuid parent = id_from(0, 0xF0);
  const Uuid unit = id_from(1, 0x55);
  std::unique_ptr<ScratchStore> scratch;
  for (auto _ : state) {
    state.PauseTiming();
    // Destroys the previous store and its directory before the next one is built. With the
    // assignment below alone, the new store would be opened while the old one still existed.
    scratch.reset();
    scratch = std::make_unique<ScratchStore>();
    // The folder row is written while the clock is paused, so the timed part is write_pull and its
    // transaction.
    write(scratch->store(), [&](sqlite::Connection& db) { return upsert_folder(db, unit_row(unit)); });
    state.ResumeTiming();
    write_pull(scratch->store(), unit, parent, n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  // The inverted rate is seconds per node, and the console's SI suffix turns it into microseconds:
  // 10,000 nodes in 0.2 s is 50,000 per second, inverted 0.00002, shown as 20u.
  state.counters["us_per_node"] = benchmark::Counter(
      static_cast<double>(state.iterations() * static_cast<std::int64_t>(n)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_PullWrite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rows are written once, before the loop. Each iteration opens its own read transaction, so
// that cost is part of the measured time.
void BM_LiveChildren(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  ScratchStore scratch;
  const Uuid unit = id_from(1, 0x55);
  const Uuid parent = id_from(0, 0xF0);
  write(scratch.store(), [&](sqlite::Connection& db) { return upsert_folder(db, unit_row(unit)); });
  write_pull(scratch.store(), unit, parent, n);
  // A second folder of the same size, so the listing must not read the other.
  write_pull(scratch.store(), unit, id_from(1, 0xF0), 0);
  for (auto _ : state) {
    auto listed = with_read_tx(scratch.store(), [&](Transaction& tx) { return live_children(tx.db(), unit, parent); });
    if (!listed || listed->size() != n) throw std::runtime_error("live_children");
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_LiveChildren)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ASCII names mix upper and lower case, while the accented ones hold multi-byte UTF-8
// characters, which gives name_key two kinds of input.
std::vector<std::string> short_names(bool ascii) {
  std::vector<std::string> names;
  names.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) {
    std::string name = ascii ? "Verslag " : "Ünïcödé É";
    name += std::to_string(i);
    name += ascii ? ".PDF" : ".pdf";
    names.push_back(std::move(name));
  }
  return names;
}

void BM_NameKeyMillion(benchmark::State& state) {
  const std::vector<std::string> names = short_names(state.range(0) == 1);
  for (auto _ : state) {
    std::size_t total = 0;
    // Adding up the key lengths uses every result, so the compiler can't drop the calls as dead
    // code.
    for (const std::string& name : names) total += name_key(name).size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
  state.SetLabel(state.range(0) == 1 ? "ASCII" : "accented");
}
// Argument 1 selects the ASCII names and 0 the accented ones.
BENCHMARK(BM_NameKeyMillion)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
