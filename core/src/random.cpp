#include <lockwren/core/random.hpp>

#include "sodium_init.hpp"

namespace lockwren::core {

// Straight from the kernel on every call: a stream kept in the process
// would hand out the same bytes again in a virtual machine restored from a
// snapshot, and a call costs well under a microsecond.
void SystemRandom::fill(MutableByteView out) {
  detail::ensure_sodium();
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

SeededRandom::SeededRandom(const ByteArray<32>& seed) noexcept : key_(seed) {}

SeededRandom::SeededRandom(std::uint64_t seed) noexcept {
  for (int i = 0; i < 8; ++i) key_[i] = static_cast<std::uint8_t>(seed >> (8 * i));
}

void SeededRandom::fill(MutableByteView out) {
  detail::ensure_sodium();
  if (out.empty()) return;
  // Each call reads a fresh ChaCha20 stream under (key, counter), so the
  // sequence depends only on the seed and the order of calls.
  std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  ++counter_;
  crypto_stream_chacha20_ietf(out.data(), out.size(), nonce, key_.data());
}

RandomSource& system_random() {
  static SystemRandom instance;
  return instance;
}

}  // namespace lockwren::core
