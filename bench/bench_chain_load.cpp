// Folder chains against the loopback server: a full-road load of a chain of
// content links (100 entries each), in links per second beside one core's
// Ed25519 verification rate measured in the same run; and re-keying a
// 64 MiB file beside sealing and opening the same bytes in process.
#include <benchmark/benchmark.h>

#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/signing.hpp>

#include <chrono>
#include <map>

#include "../client/tests/tree/chain_server.hpp"
#include "../client/tests/tree/chain_support.hpp"

namespace {

using namespace lockwren;
using namespace lockwren::client::tree;
using namespace lockwren::client::tree::testing;

constexpr std::size_t kEntries = 100;

struct LoadSetup {
  ChainServer server;
  Device device = server.enrol("bank@voorbeeld.nl");
  RecordingSink sink;
  FolderId folder{};
};

// A folder with `links` content links of 100 new folder nodes each.
LoadSetup& setup_of(std::size_t links) {
  static std::map<std::size_t, std::unique_ptr<LoadSetup>> built;
  auto& slot = built[links];
  if (slot) return *slot;
  slot = std::make_unique<LoadSetup>();
  LoadSetup& s = *slot;
  auto view = s.server.run(create_new_folder(*s.device.api, s.device.account, s.sink, "Bank", false));
  if (!view) std::abort();
  s.folder = view->folder_id;
  auto block = s.server.run(put_empty_block(*s.device.api, core::Key32(core::system_random().array<32>()),
                                            core::system_random().array<16>(), s.folder));
  if (!block) std::abort();
  for (std::size_t i = 0; i < links; ++i) {
    std::vector<NodeChange> changes;
    for (std::size_t e = 0; e < kEntries; ++e) {
      NodeChange c;
      c.node_id = core::system_random().array<16>();
      c.node_key = std::make_shared<const core::Key32>(core::system_random().array<32>());
      c.meta.kind = core::NodeKind::Folder;
      c.meta.name = "map-" + std::to_string(i) + "-" + std::to_string(e);
      c.meta.parent = view->root_node;
      c.chunk_ids = {*block};
      changes.push_back(std::move(c));
    }
    if (!s.server.run(commit_change(std::move(changes), {}, *s.device.api, *view, s.device.account, s.sink))) {
      std::abort();
    }
    view->state.anchor_seq = s.device.account.known_heads.at(s.folder).seq;
    view->state.anchor_hash = s.device.account.known_heads.at(s.folder).hash;
  }
  return s;
}

void BM_FullRoadLoad(benchmark::State& state) {
  const auto links = static_cast<std::size_t>(state.range(0));
  LoadSetup& s = setup_of(links);
  std::vector<VerifiedLink> loaded_links;
  for (auto _ : state) {
    s.device.account.known_heads.clear();
    auto loaded = s.server.run(load_chain(std::nullopt, AskUser{}, *s.device.api, s.device.account,
                                          s.sink, s.folder));
    if (!loaded) state.SkipWithError("load failed");
    else loaded_links = std::move(loaded->new_links);
  }
  state.counters["links_per_s"] =
      benchmark::Counter(static_cast<double>(loaded_links.size()) * state.iterations(),
                         benchmark::Counter::kIsRate);
  // One core's Ed25519 verification of the same links, for comparison.
  const auto key = core::ed25519_public_key(s.device.account.writer_signing_key);
  const auto start = std::chrono::steady_clock::now();
  std::size_t verified = 0;
  for (int round = 0; round < 3; ++round) {
    for (const VerifiedLink& link : loaded_links) {
      benchmark::DoNotOptimize(core::verify_change(link.change, key));
      ++verified;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["verify_per_s_one_core"] = static_cast<double>(verified) / seconds;
}
BENCHMARK(BM_FullRoadLoad)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2);

constexpr std::size_t kRekeySize = 64u << 20;
constexpr std::uint32_t kBlock = 4u << 20;

void BM_RekeyNode(benchmark::State& state) {
  static LoadSetup& s = setup_of(0);
  core::Bytes content(kRekeySize);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
  NodeChange file;
  file.node_id = core::system_random().array<16>();
  file.node_key = std::make_shared<const core::Key32>(core::system_random().array<32>());
  file.meta.kind = core::NodeKind::File;
  file.meta.size = content.size();
  file.meta.chunk_size = kBlock;
  for (std::size_t at = 0; at < content.size(); at += kBlock) {
    auto sealed = core::seal_chunk(*file.node_key, file.node_id, core::ByteView(content).subspan(at, kBlock));
    if (!sealed || !s.server.run(ensure_block(*s.device.api, *sealed, s.folder))) std::abort();
    file.meta.chunks.push_back({sealed->id, kBlock});
    file.chunk_ids.push_back(sealed->id);
  }
  for (auto _ : state) {
    if (!s.server.run(rekey_node(*s.device.api, file, s.folder))) state.SkipWithError("rekey failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRekeySize));
}
BENCHMARK(BM_RekeyNode)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SealAndOpenInProcess(benchmark::State& state) {
  core::Bytes content(kRekeySize, 3);
  const core::Key32 key(core::system_random().array<32>());
  const auto node = core::system_random().array<16>();
  for (auto _ : state) {
    for (std::size_t at = 0; at < content.size(); at += kBlock) {
      auto sealed = core::seal_chunk(key, node, core::ByteView(content).subspan(at, kBlock));
      auto plain = core::open_chunk(key, node, {sealed->id, kBlock}, sealed->bytes);
      benchmark::DoNotOptimize(plain);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRekeySize));
}
BENCHMARK(BM_SealAndOpenInProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
