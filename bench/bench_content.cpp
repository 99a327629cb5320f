// Chunk sealing and opening on a full 4 MiB chunk, beside the primitives the
// construction is made of, measured in the same run:
//   seal = keyed BLAKE3 over node id + plaintext (nonce), XChaCha20-Poly1305
//          over the plaintext, BLAKE3 over the sealed bytes (id);
//   open = BLAKE3 over the sealed bytes (id check), XChaCha20-Poly1305 open,
//          keyed BLAKE3 over node id + plaintext (nonce check).
// The primitives_* cases run those three steps back to back on buffers that
// are allocated once; seal_chunk and open_chunk should reach at least 90% of
// their throughput. The AEAD is the process's chosen one (OpenSSL's when it
// has ChaCha20-Poly1305); libsodium's runs beside it for comparison.
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/primitives.hpp>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>

namespace {

using namespace lockwren::core;
namespace p = lockwren::core::primitives;

constexpr std::size_t kChunk = 4 * 1024 * 1024;

const Key32& node_key() {
  static const Key32 key = [] {
    ByteArray<32> bytes{};
    bytes.fill(0x5a);
    return Key32(bytes);
  }();
  return key;
}

const ByteArray<16> kNodeId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

const Bytes& plaintext() {
  static const Bytes data = [] {
    Bytes out(kChunk);
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (auto& b : out) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    return out;
  }();
  return data;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kChunk));
}

void seal_chunk_4mib(benchmark::State& state) {
  for (auto _ : state) {
    auto sealed = seal_chunk(node_key(), kNodeId, plaintext());
    if (!sealed) std::abort();
    benchmark::DoNotOptimize(sealed->id);
  }
  finish(state);
}

void open_chunk_4mib(benchmark::State& state) {
  auto sealed = seal_chunk(node_key(), kNodeId, plaintext());
  if (!sealed) std::abort();
  const ChunkRef ref{sealed->id, static_cast<std::uint32_t>(kChunk)};
  for (auto _ : state) {
    auto opened = open_chunk(node_key(), kNodeId, ref, sealed->bytes);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened->data());
  }
  finish(state);
}

// The same steps as seal_chunk, straight on the primitives.
void primitives_seal_4mib(benchmark::State& state) {
  const ChunkKeys keys = derive_chunk_keys(node_key());
  Bytes aad(39, 0x11);
  Bytes out(kChunk + kSealedChunkOverhead);
  for (auto _ : state) {
    p::Blake3Hasher nonce_hash = p::Blake3Hasher::keyed(keys.nonce_key);
    nonce_hash.update(kNodeId);
    nonce_hash.update(plaintext());
    ByteArray<32> nonce = nonce_hash.finalize();
    p::xchacha20poly1305_seal(keys.chunk_key, ByteView(nonce).first(24), aad, plaintext(),
                              MutableByteView(out).subspan(26));
    benchmark::DoNotOptimize(p::blake3(out));
  }
  finish(state);
}

// The same steps as open_chunk, straight on the primitives.
void primitives_open_4mib(benchmark::State& state) {
  const ChunkKeys keys = derive_chunk_keys(node_key());
  Bytes aad(39, 0x11);
  ByteArray<24> nonce{};
  Bytes sealed(kChunk + kSealedChunkOverhead);
  p::xchacha20poly1305_seal(keys.chunk_key, nonce, aad, plaintext(), MutableByteView(sealed).subspan(26));
  Bytes out(kChunk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p::blake3(sealed));
    if (!p::xchacha20poly1305_open(keys.chunk_key, nonce, aad, ByteView(sealed).subspan(26), out)) {
      std::abort();
    }
    p::Blake3Hasher nonce_hash = p::Blake3Hasher::keyed(keys.nonce_key);
    nonce_hash.update(kNodeId);
    nonce_hash.update(out);
    benchmark::DoNotOptimize(nonce_hash.finalize());
  }
  finish(state);
}

void xchacha20poly1305_seal_4mib(benchmark::State& state) {
  const ChunkKeys keys = derive_chunk_keys(node_key());
  ByteArray<24> nonce{};
  Bytes out(kChunk + 16);
  for (auto _ : state) {
    p::xchacha20poly1305_seal(keys.chunk_key, nonce, {}, plaintext(), out);
    benchmark::DoNotOptimize(out.data());
  }
  finish(state);
}

void sodium_xchacha20poly1305_seal_4mib(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();  // picks libsodium's fastest code
  const ChunkKeys keys = derive_chunk_keys(node_key());
  ByteArray<24> nonce{};
  Bytes out(kChunk + 16);
  for (auto _ : state) {
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext().data(), kChunk, nullptr, 0, nullptr,
                                               nonce.data(), keys.chunk_key.data());
    benchmark::DoNotOptimize(out.data());
  }
  finish(state);
}

void blake3_4mib(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(p::blake3(plaintext()));
  finish(state);
}

void blake3_keyed_4mib(benchmark::State& state) {
  const ChunkKeys keys = derive_chunk_keys(node_key());
  for (auto _ : state) benchmark::DoNotOptimize(p::blake3_keyed(keys.nonce_key, plaintext()));
  finish(state);
}

BENCHMARK(primitives_seal_4mib)->Unit(benchmark::kMillisecond);
BENCHMARK(seal_chunk_4mib)->Unit(benchmark::kMillisecond);
BENCHMARK(primitives_open_4mib)->Unit(benchmark::kMillisecond);
BENCHMARK(open_chunk_4mib)->Unit(benchmark::kMillisecond);
BENCHMARK(xchacha20poly1305_seal_4mib)->Unit(benchmark::kMillisecond);
BENCHMARK(sodium_xchacha20poly1305_seal_4mib)->Unit(benchmark::kMillisecond);
BENCHMARK(blake3_4mib)->Unit(benchmark::kMillisecond);
BENCHMARK(blake3_keyed_4mib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
