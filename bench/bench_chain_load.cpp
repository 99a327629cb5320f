// Folder chains against the loopback server: a full-road load of a chain of
// content links (100 entries each), in links per second beside one core's
// Ed25519 verification rate measured in the same run, at full scale (10,000
// links, 50 members, 200 writers) on both roads and as members grow from 1
// to 200; and
// re-keying a 64 MiB file beside sealing and opening the same bytes in
// process.
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include <lockwren/client/pins.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/client/tree/member_keys.hpp>
#include <lockwren/client/tree/share_grant_seal.hpp>
#include <lockwren/client/wire/chain_records.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/content_link.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/signing.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <tuple>

#include "../client/tests/tree/chain_server.hpp"
#include "../client/tests/tree/chain_support.hpp"
#include "bench_support.hpp"
#include "process_usage.hpp"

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

// One core's Ed25519 verification of the loaded links, each under its writer's key.
double verify_rate_one_core(const std::vector<VerifiedLink>& links, const core::FolderState& state) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t verified = 0;
  for (int round = 0; round < 3; ++round) {
    for (const VerifiedLink& link : links) {
      auto writer = state.writers.find({link.change.change.author, link.change.change.writer});
      if (writer == state.writers.end()) continue;
      benchmark::DoNotOptimize(core::verify_change(link.change, writer->second.ed25519));
      ++verified;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(verified) / seconds;
}

// Loads the chain on the full road once per iteration and reports links per
// second beside one core's verification rate, and the CPU time per link of
// client and server together. With a cpu pool the page checks and key
// opening run there, spread over its threads, as in the pull; without one on
// the calling thread alone. Peak memory is the growth of the
// process's peak resident size over the load (reset before each load); held
// memory the growth of the resident size with the load's result still held,
// and held heap the growth of the heap's bytes in use (the result's own
// size, whatever the allocator keeps besides). Beyond the result is the
// peak growth less that size: what the load held for itself at its highest,
// the figure that should stay flat as the chain grows, since the result
// (every node of the folder) grows with it. Left after the result is the
// heap still in use once the result was dropped, the links kept here for
// the verification rate not counted. Free heap is given back
// before each load, so that one load does not run on what the last left.
// With an anchor the load takes the anchor road from it instead, the anchor
// copied before each load. With payloads the load also hands back the
// versions it decoded, as the pull asks for them to write them.
void run_full_road_load(benchmark::State& state, ChainServer& server, Device& device, RecordingSink& sink,
                        const FolderId& folder, std::size_t content_links, boost::asio::thread_pool* cpu = nullptr,
                        const ChainAnchor* from = nullptr, bool payloads = false) {
  std::vector<VerifiedLink> loaded_links;
  core::FolderState loaded_state;
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_growth = 0;
  double held_growth = 0;
  double held_heap = 0;
  double left_heap = 0;
  std::size_t nodes = 0;
  // Content links of kEntries entries each, as the setups make them.
  const std::size_t entries = content_links * kEntries;
  for (auto _ : state) {
    device.account.known_heads.clear();
    loaded_links.clear();
    loaded_state = {};
    std::optional<ChainAnchor> anchor;
    if (from) anchor = *from;
    ::malloc_trim(0);
    lockwren::bench::reset_peak();
    const double resident = lockwren::bench::rss_mib();
    const double heap = lockwren::bench::heap_in_use_mib();
    const double cpu_start = lockwren::bench::cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    lockwren::bench::perf_switch(true);
    auto loaded = server.run(
        load_chain(std::move(anchor), AskUser{}, *device.api, device.account, sink, folder, payloads, cpu));
    lockwren::bench::perf_switch(false);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds += lockwren::bench::cpu_seconds() - cpu_start;
    peak_growth = std::max(peak_growth, lockwren::bench::peak_mib() - resident);
    // What the load hands back (the replayed state) is still held here.
    held_growth = std::max(held_growth, lockwren::bench::rss_mib() - resident);
    held_heap = std::max(held_heap, lockwren::bench::heap_in_use_mib() - heap);
    if (!loaded) {
      state.SkipWithError("load failed");
      return;
    }
    nodes = loaded->view.nodes.size() + loaded->view.trashed_nodes.size();
    loaded_links = std::move(loaded->new_links);
    loaded_state = std::move(loaded->view.state);
    { const LoadedChain dropped = std::move(*loaded); }
    const double kept_links = static_cast<double>(loaded_links.capacity() * sizeof(VerifiedLink)) / (1024.0 * 1024.0);
    left_heap = std::max(left_heap, lockwren::bench::heap_in_use_mib() - heap - kept_links);
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double links_per_s = static_cast<double>(loaded_links.size()) * iterations / seconds;
  const double verify_per_s = verify_rate_one_core(loaded_links, loaded_state);
  state.counters["links_per_s"] = links_per_s;
  state.counters["entries_per_s"] = static_cast<double>(entries) * iterations / seconds;
  state.counters["verify_per_s_one_core"] = verify_per_s;
  state.counters["x_one_core_verify"] = links_per_s / verify_per_s;
  state.counters["us_per_link"] = 1e6 / links_per_s;
  state.counters["cpu_us_per_link"] = 1e6 * cpu_seconds / (static_cast<double>(loaded_links.size()) * iterations);
  state.counters["peak_growth_mib"] = peak_growth;
  state.counters["held_growth_mib"] = held_growth;
  state.counters["held_heap_mib"] = held_heap;
  state.counters["beyond_result_peak_mib"] = peak_growth - held_heap;
  state.counters["left_after_result_heap_mib"] = left_heap;
  // What the held heap is mostly made of: each node's record and versions in the view.
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["held_heap_bytes_per_node"] = nodes == 0 ? 0.0 : held_heap * 1024 * 1024 / static_cast<double>(nodes);
  state.counters["members"] = static_cast<double>(loaded_state.members.size());
  state.counters["writers"] = static_cast<double>(loaded_state.writers.size());
}

void BM_FullRoadLoad(benchmark::State& state) {
  const auto links = static_cast<std::size_t>(state.range(0));
  LoadSetup& s = setup_of(links);
  run_full_road_load(state, s.server, s.device, s.sink, s.folder, links);
}
BENCHMARK(BM_FullRoadLoad)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A shared folder built link by link in process and offered by each link's
// own device: members accounts (the owner included), each with
// devices_per_member registered writers, then content links of 100 new
// folder nodes, the writers taking turns.
struct SharedSetup {
  ChainServer server;
  Device owner = server.enrol("eigenaar@voorbeeld.nl");
  RecordingSink sink;
  FolderId folder{};
  std::optional<UnitView> view;
  std::vector<Device> writers;
  std::optional<ChainAnchor> before_content;  // the owner's view before the first content link
  std::map<UserId, core::AccountPublicKeys> directory;
  BlockId block{};
  std::size_t content_links = 0;

  core::KeysOf keys_of() const { return core::testing::lookup_in(directory); }

  static core::testing::TestWriter writer_of(const Device& d) {
    return {d.account.user_id, d.account.writer_id, d.account.writer_signing_key, d.account.writer_cert};
  }

  // Applies the link to the state and offers it with the signing device's session.
  void offer(const Device& by, core::LinkWithPayload link) {
    std::optional<core::ByteView> payload;
    if (link.payload) payload = core::ByteView(*link.payload);
    if (!core::apply_link_in_place(view->state, link.link, payload, keys_of())) std::abort();
    ts::Offer o;
    o.signed_change = core::signed_change_bytes(link.link);
    o.payload = std::move(link.payload);
    ts::Chain chain;
    chain.folder = folder;
    auto reply = server.driver().offer(by.user, chain, o);
    if (reply.status != 200) {
      std::fprintf(stderr, "offer refused: %d %s\n", reply.status, reply.body.c_str());
      std::abort();
    }
  }

  // Content links of 100 new folder nodes until the chain holds `links`
  // of them, the writers taking turns.
  void add_content_links(std::size_t links) {
    core::RandomSource& random = core::system_random();
    for (; content_links < links; ++content_links) {
      const Device& by = writers[content_links % writers.size()];
      std::vector<core::NodeChange> changes(kEntries);
      for (std::size_t e = 0; e < kEntries; ++e) {
        core::NodeChange& c = changes[e];
        c.node_id = random.array<16>();
        c.node_key = core::Key32(random.array<32>());
        c.meta.kind = core::NodeKind::Folder;
        c.meta.name = "map-" + std::to_string(content_links) + "-" + std::to_string(e);
        c.meta.parent = view->root_node;
        c.chunk_ids = {block};
      }
      auto sealed = core::seal_content_payload(
          {view->key_ring, view->state, folder},
          {by.account.writer_signing_key, by.account.user_id, by.account.writer_id}, changes, {}, random);
      if (!sealed) std::abort();
      offer(by, std::move(*sealed));
    }
  }

  // Dated now: the server refuses a link from long before its clock.
  void membership(const Device& by, const core::MembershipPayload& payload) {
    offer(by, core::testing::resigned(core::testing::membership_link(view->state, writer_of(by), payload),
                                      by.account.writer_signing_key,
                                      [](core::Change& c) { c.created_ms = now_unix_ms(); }));
  }
};

// The members and writers once; the chain grows with each larger ask, so
// that the sizes of one run share their links.
SharedSetup& shared_setup_of(std::size_t members, std::size_t devices_per_member, std::size_t links) {
  static std::map<std::tuple<std::size_t, std::size_t>, std::unique_ptr<SharedSetup>> built;
  auto& slot = built[{members, devices_per_member}];
  core::RandomSource& random = core::system_random();
  if (slot) {
    slot->add_content_links(links);
    return *slot;
  }
  slot = std::make_unique<SharedSetup>();
  SharedSetup& s = *slot;
  auto view = s.server.run(create_new_folder(*s.owner.api, s.owner.account, s.sink, "Gedeeld", false));
  if (!view) std::abort();
  s.folder = view->folder_id;
  s.view = std::move(*view);
  s.directory[s.owner.account.user_id] = member_account_keys_entry(s.owner.account);
  auto block = s.server.run(
      put_empty_block(*s.owner.api, core::Key32(random.array<32>()), random.array<16>(), s.folder));
  if (!block) std::abort();
  s.block = *block;

  // Accounts and devices first: each login moves the server's clock on (a
  // fresh TOTP step), so it is set back afterwards for the sessions to hold.
  const std::int64_t start_ms = s.server.driver().now_ms();
  std::vector<std::vector<Device>> devices{{s.owner}};
  for (std::size_t m = 1; m < members; ++m) {
    devices.push_back({s.server.enrol("lid-" + std::to_string(m) + "@voorbeeld.nl")});
  }
  for (auto& own : devices) {
    for (std::size_t k = 1; k < devices_per_member; ++k) own.push_back(s.server.second_device(own[0]));
  }
  s.server.driver().control("/_test/clock", {{"now_ms", start_ms}});

  for (std::size_t m = 1; m < devices.size(); ++m) {
    const Device& d = devices[m][0];
    const core::AccountPublicKeys keys = member_account_keys_entry(d.account);
    s.directory[d.account.user_id] = keys;
    client::pin_account_keys(s.owner.account.pins, d.account.user_id, keys, std::nullopt, true);
    auto grant = client::seal_share_grant(s.owner.account.account_secret, s.owner.account.user_id, keys, s.folder,
                                          core::current_folder_key(s.view->key_ring), s.view->state.anchor_seq,
                                          s.view->state.anchor_hash, now_unix_ms());
    if (!grant) std::abort();
    s.membership(s.owner,
                 core::AddMember{d.account.user_id, core::Role::Writer, *grant, core::account_keys_hash(keys)});
  }
  for (std::size_t m = 0; m < devices.size(); ++m) {
    for (std::size_t k = 0; k < devices[m].size(); ++k) {
      Device& d = devices[m][k];
      if (m != 0 || k != 0) s.membership(d, core::RegisterWriter{d.account.writer_cert});
      s.writers.push_back(std::move(d));
    }
  }

  auto loaded = s.server.run(load_chain(std::nullopt, AskUser{}, *s.owner.api, s.owner.account, s.sink, s.folder));
  if (!loaded) std::abort();
  s.before_content = ChainAnchor{std::move(loaded->view), link_hash_index(loaded->new_links).hashes};

  s.add_content_links(links);
  return s;
}

// The scale: content links in a folder of 50 members with 4 writers
// each, loaded with the pull's cpu pool (pool 1) and without it (pool 0, the
// load's own work on one thread).
// With anchor 1 the load starts from the owner's view before the first
// content link (the anchor road, as a pull that catches up). With payloads 1
// it hands back the decoded versions too, as for the pull. What a load
// holds beyond its result should stay flat as the chain grows.
void BM_FullScaleLoad(benchmark::State& state) {
  const auto links = static_cast<std::size_t>(state.range(0));
  SharedSetup& s = shared_setup_of(50, 4, links);
  const std::size_t threads = client::allowed_cpu_count();
  std::optional<boost::asio::thread_pool> cpu;
  if (state.range(1) != 0) cpu.emplace(threads);
  const ChainAnchor* anchor = state.range(2) != 0 ? &*s.before_content : nullptr;
  run_full_road_load(state, s.server, s.owner, s.sink, s.folder, links, cpu ? &*cpu : nullptr, anchor,
                     state.range(3) != 0);
  if (cpu) cpu->join();
  state.counters["cpu_threads"] = static_cast<double>(threads);
}
// Sizes in growing order, each with and without the pool, from the anchor
// and with payloads: the chain only grows.
BENCHMARK(BM_FullScaleLoad)
    ->ArgNames({"links", "pool", "anchor", "payloads"})
    ->Args({2500, 1, 0, 0})
    ->Args({2500, 0, 0, 0})
    ->Args({2500, 1, 1, 0})
    ->Args({2500, 1, 0, 1})
    ->Args({5000, 1, 0, 0})
    ->Args({5000, 0, 0, 0})
    ->Args({5000, 1, 1, 0})
    ->Args({5000, 1, 0, 1})
    ->Args({10000, 1, 0, 0})
    ->Args({10000, 0, 0, 0})
    ->Args({10000, 1, 1, 0})
    ->Args({10000, 1, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// The per-link cost as members grow (one writer each, 1,000 links).
void BM_LoadByMembers(benchmark::State& state) {
  SharedSetup& s = shared_setup_of(static_cast<std::size_t>(state.range(0)), 1, 1000);
  run_full_road_load(state, s.server, s.owner, s.sink, s.folder, 1000);
}
BENCHMARK(BM_LoadByMembers)->Arg(1)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The page transport in process: one page of 90 links of about 92 KB each
// (the size of a 100-entry content link), as the server writes it and as the
// client reads it back. Bytes counted are those of the JSON text.
core::Bytes random_bytes(std::size_t size) {
  core::Bytes out(size);
  core::system_random().fill(out);
  return out;
}

client::wire::ChangesPage big_page() {
  client::wire::ChangesPage page;
  for (std::uint64_t seq = 1; seq <= 90; ++seq) {
    client::wire::ChangeItem item;
    item.seq = seq;
    item.hash = random_bytes(32);
    item.signed_change = random_bytes(226);
    item.payload = random_bytes(92 * 1024);
    page.changes.push_back(std::move(item));
  }
  page.head.seq = 90;
  page.head.hash = page.changes.back().hash;
  return page;
}

// As the server writes a page: the payloads encoded on every core.
void BM_PageWrite(benchmark::State& state) {
  const client::wire::ChangesPage page = big_page();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text;
    client::wire::JsonWriter out(text);
    out.fill_large_later();
    client::wire::write_json(out, page);
    out.finish();
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PageWrite)->Unit(benchmark::kMillisecond);

void BM_PageRead(benchmark::State& state) {
  const std::string text = client::wire::to_json(big_page());
  for (auto _ : state) {
    auto page = client::wire::read_json<client::wire::ChangesPage>(text, text.size());
    if (!page) state.SkipWithError("page not read");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PageRead)->Unit(benchmark::kMillisecond);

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
