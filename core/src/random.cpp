#include <lockwren/core/random.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sodium_init.hpp"

namespace lockwren::core {

namespace {

// Each thread draws from a ChaCha20 stream of its own, keyed from the
// operating system and rekeyed with the stream's first 32 bytes at every
// refill (fast key erasure): bytes handed out are wiped from the buffer, and
// a state seen later does not give back what came before. One system call
// per few kilobytes instead of one per nonce, key and id. The state sits in a
// page the kernel hands a forked child zeroed (MADV_WIPEONFORK), so a child
// never repeats its parent's bytes: it finds no seed and draws a fresh key.
// Where the kernel cannot do that, every call goes to the system.
constexpr std::size_t kStreamBuffer = 1024;
constexpr unsigned kRefillsPerSeed = 256;  // a fresh system key every 256 KiB
constexpr std::size_t kLargestBuffered = 256;

struct StreamState {
  unsigned char seeded;  // 0 in a fresh page and in a forked child's copy
  unsigned refills;
  std::size_t used;  // bytes of block already handed out (and wiped)
  unsigned char key[crypto_stream_chacha20_ietf_KEYBYTES];
  unsigned char block[crypto_stream_chacha20_ietf_KEYBYTES + kStreamBuffer];
};
static_assert(sizeof(StreamState) <= 4096);

class ThreadStream {
 public:
  ThreadStream() {
    const long page = ::sysconf(_SC_PAGESIZE);
    size_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
    if (size_ < sizeof(StreamState)) return;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
#ifdef MADV_WIPEONFORK
    if (::madvise(p, size_, MADV_WIPEONFORK) == 0) {
#ifdef MADV_DONTDUMP
      (void)::madvise(p, size_, MADV_DONTDUMP);
#endif
      state_ = static_cast<StreamState*>(p);
      return;
    }
#endif
    ::munmap(p, size_);
  }
  ~ThreadStream() {
    if (state_ == nullptr) return;
    sodium_memzero(state_, sizeof(StreamState));
    ::munmap(state_, size_);
    state_ = nullptr;
  }
  ThreadStream(const ThreadStream&) = delete;
  ThreadStream& operator=(const ThreadStream&) = delete;

  // False when this thread has no forkproof state: the caller asks the system.
  bool fill(MutableByteView out) {
    if (state_ == nullptr) return false;
    StreamState& s = *state_;
    if (s.seeded == 0 || s.refills >= kRefillsPerSeed) {
      randombytes_buf(s.key, sizeof s.key);
      s.seeded = 1;
      s.refills = 0;
      s.used = kStreamBuffer;
    }
    std::size_t done = 0;
    while (done < out.size()) {
      if (s.used == kStreamBuffer) refill(s);
      const std::size_t n = std::min(out.size() - done, kStreamBuffer - s.used);
      unsigned char* from = s.block + sizeof s.key + s.used;
      std::memcpy(out.data() + done, from, n);
      sodium_memzero(from, n);
      s.used += n;
      done += n;
    }
    return true;
  }

 private:
  static void refill(StreamState& s) {
    static const unsigned char kZeroNonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
    crypto_stream_chacha20_ietf(s.block, sizeof s.block, kZeroNonce, s.key);
    std::memcpy(s.key, s.block, sizeof s.key);
    sodium_memzero(s.block, sizeof s.key);
    s.used = 0;
    ++s.refills;
  }

  StreamState* state_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

void SystemRandom::fill(MutableByteView out) {
  detail::ensure_sodium();
  if (out.empty()) return;
  if (out.size() <= kLargestBuffered) {
    thread_local ThreadStream stream;
    if (stream.fill(out)) return;
  }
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
