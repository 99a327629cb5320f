#pragma once
// Fixed keys, ids and helpers shared by the core's fuzz targets. Their seed
// inputs under corpus/ were made with these same values, so the fuzzer starts
// from inputs that open and decode.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/random.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace lockwren::fuzz {

using core::ByteArray;
using core::Bytes;
using core::ByteView;
using core::Key32;

// A broken round trip is a finding: stop so the fuzzer keeps the input.
inline void require(bool ok) {
  if (!ok) std::abort();
}

inline Key32 filled_key(std::uint8_t value) {
  ByteArray<32> bytes{};
  bytes.fill(value);
  return Key32(bytes);
}

inline ByteArray<16> filled_id(std::uint8_t value) {
  ByteArray<16> id{};
  id.fill(value);
  return id;
}

inline Bytes to_bytes(ByteView view) { return Bytes(view.begin(), view.end()); }

inline constexpr std::string_view kAad = "fuzz";
inline constexpr std::uint8_t kSymmetricKey = 0x11;     // kind-1 envelopes, account secrets
inline constexpr std::uint8_t kX25519Secret = 0x22;     // kind-2 envelopes
inline constexpr std::uint8_t kAppendSeed = 0x33;       // + generation - 1, kind-3 envelopes
inline constexpr std::uint8_t kFolderKey = 0x44;        // + generation - 1, kind-4 envelopes
inline constexpr std::uint8_t kSigningSeed = 0x55;      // account signing seed
inline constexpr std::uint8_t kRecoverySecret = 0x66;
inline constexpr std::uint8_t kUserId = 0x40;
inline constexpr std::uint8_t kFolderId = 0x10;
inline constexpr std::uint8_t kNodeId = 0x20;
inline constexpr std::uint8_t kNodeKey = 0x77;          // node metadata, chunk keys

// Hands out recorded bytes, so a seal that drew them can be repeated exactly.
class ReplayRandom final : public core::RandomSource {
 public:
  explicit ReplayRandom(ByteView bytes) : bytes_(bytes) {}
  void fill(core::MutableByteView out) override {
    std::size_t n = out.size() < bytes_.size() - at_ ? out.size() : bytes_.size() - at_;
    if (n != 0) std::memcpy(out.data(), bytes_.data() + at_, n);
    if (n < out.size()) std::memset(out.data() + n, 0, out.size() - n);
    at_ += n;
  }

 private:
  ByteView bytes_;
  std::size_t at_ = 0;
};

}  // namespace lockwren::fuzz
