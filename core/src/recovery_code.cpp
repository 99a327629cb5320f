/*
 * Turns a 16-byte recovery code into text and back, and derives two keys from it. The text carries
 * 20 bytes, the secret and then a 4-byte check, as 32 characters of five bits in hyphenated groups
 * of four. Decoding packs the characters back into bytes, recomputes the check from the first 16
 * and compares, so a typing slip is refused here instead of yielding wrong keys later.
 */
#include <lockwren/core/recovery_code.hpp>

#include <lockwren/core/labels.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/core/white_space.hpp>

#include <cstdint>
#include <cstring>

namespace lockwren::core {
namespace {

// A character's position is its value: '0' is 0, 'A' is 10, 'Z' is 31. I, L, O and U are left out.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kCheckSize = 4;
constexpr std::size_t kEncodedSize = 16 + kCheckSize;  // 160 bits
constexpr std::size_t kValues = kEncodedSize * 8 / 5;  // 32 characters
constexpr std::size_t kGroupSize = 4;

// Encoding and decoding both build the check here, so they agree on it: the first 4 bytes of the
// BLAKE3 hash of the secret.
void append_check(const RecoveryCode& recovery, SecretArray<kEncodedSize>& out) {
  std::memcpy(out.data(), recovery.data(), 16);
  ByteArray<32> hash = primitives::blake3(recovery);
  std::memcpy(out.data() + 16, hash.data(), kCheckSize);
  secure_zero(hash.data(), hash.size());  // derived from the secret
}

// The 5-bit value of one code character, or -1.
int character_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c == 'O') return 0;
  if (c == 'I' || c == 'L') return 1;
  // Must come before the cast to char, which would cut U+0130 down to 0x30 and read it as '0'.
  if (c > 0x7f) return -1;
  std::size_t at = kAlphabet.find(static_cast<char>(c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

// Both keys come from the same secret; only the label differs, and it keeps one from standing in
// for the other.
Key32 recovery_kek(const RecoveryCode& recovery) {
  return primitives::hkdf_sha256(recovery, as_bytes(labels::kRecoveryKek));
}

Key32 recovery_auth_key(const RecoveryCode& recovery) {
  return primitives::hkdf_sha256(recovery, as_bytes(labels::kRecoveryAuth));
}

SecretString recovery_code_text(const RecoveryCode& recovery) {
  SecretArray<kEncodedSize> encoded;
  append_check(recovery, encoded);
  SecretString text;
  text.reserve(kRecoveryCodeTextSize);
  for (std::size_t i = 0; i < kValues; ++i) {
    // Bits 5i to 5i+4, most significant bit of the first byte first.
    std::size_t bit = i * 5;
    // Two bytes always hold the five bits. For i = 1, bit is 5 and the shift is 6, giving the low
    // three bits of byte 0 and the top two of byte 1. The last character lies wholly in byte 19,
    // so a zero stands in for the byte after it.
    unsigned window = (unsigned{encoded[bit / 8]} << 8) | (bit / 8 + 1 < kEncodedSize ? encoded[bit / 8 + 1] : 0u);
    unsigned value = (window >> (11 - bit % 8)) & 0x1f;
    if (i != 0 && i % kGroupSize == 0) text.push_back('-');
    text.push_back(kAlphabet[value]);
    secure_zero(&window, sizeof window);
    secure_zero(&value, sizeof value);
  }
  return text;
}

CoreResult<RecoveryCode> decode_recovery_code(std::string_view text) {
  SecretArray<kEncodedSize> encoded;
  std::size_t values = 0;
  std::uint32_t bits = 0;
  std::size_t pending = 0;  // bits waiting in `bits`
  std::size_t written = 0;
  auto refuse = [&] {
    secure_zero(&bits, sizeof bits);
    return tl::unexpected(CoreError::bad_recovery_code());
  };
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c = 0;
    if (!next_scalar(text, at, c)) return refuse();
    if (c == '-' || is_white_space(c)) continue;
    int value = character_value(c);
    // Refusing a 33rd character before it is used keeps `written` within the 20 bytes.
    if (value < 0 || values == kValues) return refuse();
    ++values;
    bits = (bits << 5) | static_cast<std::uint32_t>(value);
    pending += 5;
    if (pending >= 8) {
      pending -= 8;
      encoded[written++] = static_cast<std::uint8_t>(bits >> pending);
      // At most four bits stay behind, so `bits` cannot overflow.
      bits &= (1u << pending) - 1;
    }
  }
  // 32 values fill the 20 bytes exactly, with no bits left over.
  if (values != kValues) return refuse();

  RecoveryCode recovery = RecoveryCode::from(encoded.view().first(16));
  SecretArray<kEncodedSize> expected;
  append_check(recovery, expected);
  if (!primitives::equal_ct(encoded.view().subspan(16), expected.view().subspan(16))) {
    recovery.wipe();
    return refuse();
  }
  return recovery;
}

}  // namespace lockwren::core
