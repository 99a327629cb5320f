// Replaying a folder chain from genesis: links per second for chains of 1,000
// and 10,000 content links, against the rate of Ed25519 verification alone on
// one core. Every replayed link is verified once, so the verification share
// says how much of a replay is anything else (hashing, state copies, lookups).
#include <benchmark/benchmark.h>

#include <chrono>
#include <lockwren/core/folder_state.hpp>
#include <lockwren/core/signing.hpp>
#include <map>
#include <memory>

#include "../core/tests/chain_fixture.hpp"

namespace {

using namespace lockwren::core;

struct Chain {
  testing::TestFolder folder;
  std::vector<LinkWithPayload> links;
};

// A chain of n content links, alternating between the owner and a writer
// member, built once per length.
const Chain& chain_of(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Chain>> built;
  auto& slot = built[n];
  if (slot) return *slot;
  SeededRandom random(n);
  auto chain = std::make_unique<Chain>();
  testing::TestFolder& folder = chain->folder;
  folder = testing::new_test_folder(random);
  const testing::TestAccount alice = testing::make_account(0x02, random);
  const testing::TestWriter phone = testing::make_writer(alice, 0xd2, random);
  folder.directory[alice.user_id] = alice.keys;
  folder.membership(folder.owner_device, folder.add_member(alice, Role::Writer, random));
  folder.membership(phone, RegisterWriter{phone.cert});
  for (std::size_t i = 0; i < n; ++i) {
    folder.content(i % 2 == 0 ? folder.owner_device : phone, random);
  }
  chain->links = folder.links;
  slot = std::move(chain);
  return *slot;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only the verification a replay does for each link: the change payload
// encoded again and its signature checked under the writer's key.
void verify_links(const Chain& chain) {
  const auto& writers = chain.folder.state.writers;
  for (const LinkWithPayload& item : chain.links) {
    const Change& c = item.link.change;
    auto ok = verify_change(item.link, writers.at({c.author, c.writer}).ed25519);
    benchmark::DoNotOptimize(ok);
  }
}

// The best of three passes, so a busy moment of a shared machine does not
// count against the verification.
double verify_pass_seconds(const Chain& chain) {
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    auto start = std::chrono::steady_clock::now();
    verify_links(chain);
    double took = seconds_since(start);
    if (pass == 0 || took < best) best = took;
  }
  return best;
}

void BM_ReplayChain(benchmark::State& state) {
  const Chain& chain = chain_of(static_cast<std::size_t>(state.range(0)));
  const KeysOf keys_of = chain.folder.keys_of();
  const LinkWithPayload& genesis = chain.folder.genesis;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto first = apply_genesis(genesis.link, *genesis.payload);
    auto replayed = replay_links(std::move(*first), chain.links, keys_of);
    if (!replayed || replayed->anchor_seq != chain.folder.state.anchor_seq) {
      state.SkipWithError("replay failed");
      break;
    }
    benchmark::DoNotOptimize(replayed);
  }
  const double per_replay = seconds_since(start) / static_cast<double>(state.iterations());
  const double links = static_cast<double>(chain.links.size() + 1);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(links));
  state.counters["us_per_link"] = per_replay / links * 1e6;
  state.counters["verify_share"] = verify_pass_seconds(chain) / per_replay;
}
BENCHMARK(BM_ReplayChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_VerifyChainLinks(benchmark::State& state) {
  const Chain& chain = chain_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) verify_links(chain);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chain.links.size()));
}
BENCHMARK(BM_VerifyChainLinks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Ed25519 verification alone (libsodium, strict), over a change payload.
void BM_Ed25519Verify(benchmark::State& state) {
  const Key32 seed(ByteArray<32>{7});
  const Bytes message(kChangePayloadSize, 0x5a);
  const ByteArray<64> signature = sign(seed, message);
  const ByteArray<32> public_key = ed25519_public_key(seed);
  for (auto _ : state) {
    auto ok = verify_signature(message, signature, public_key);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace

BENCHMARK_MAIN();
