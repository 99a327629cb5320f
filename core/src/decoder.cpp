/*
 * Reads the big-endian, length-prefixed format that Encoder writes. Reads that consume a set
 * number of bytes go through take, which checks what is left before advancing. The first failure
 * sticks and makes later reads fail, so callers can chain reads and end with finish. Views handed
 * out point into the input and last no longer than it does.
 */
#include <lockwren/core/decoder.hpp>

#include <cstring>

namespace lockwren::core {

bool Decoder::fail() noexcept {
  failed_ = true;
  return false;
}

bool Decoder::take(std::size_t n, const std::uint8_t*& at) noexcept {
  // Comparing n with the remaining length avoids computing pos_ + n, which could overflow for a
  // huge n.
  if (failed_ || n > input_.size() - pos_) return fail();
  at = input_.data() + pos_;
  pos_ += n;
  return true;
}

bool Decoder::raw_into(std::uint8_t* out, std::size_t n) noexcept {
  const std::uint8_t* at = nullptr;
  if (!take(n, at)) {
    // A failed read leaves zeros, not whatever the caller's buffer held before.
    if (n != 0) std::memset(out, 0, n);
    return false;
  }
  if (n != 0) std::memcpy(out, at, n);
  return true;
}

bool Decoder::label(std::string_view expected) noexcept {
  ByteView found;
  if (!bytes(found)) return false;
  // The comparison is skipped for empty labels, since memcmp must not be given a null pointer even
  // for zero bytes.
  if (found.size() != expected.size() ||
      (found.size() != 0 && std::memcmp(found.data(), expected.data(), found.size()) != 0)) {
    return fail();
  }
  return true;
}

bool Decoder::u8(std::uint8_t& out) noexcept { return raw_into(&out, 1); }

bool Decoder::u32(std::uint32_t& out) noexcept {
  out = 0;
  const std::uint8_t* at = nullptr;
  if (!take(4, at)) return false;
  // Most significant byte first: 00 00 01 02 gives 258.
  for (int i = 0; i < 4; ++i) out = (out << 8) | at[i];
  return true;
}

bool Decoder::u64(std::uint64_t& out) noexcept {
  out = 0;
  const std::uint8_t* at = nullptr;
  if (!take(8, at)) return false;
  for (int i = 0; i < 8; ++i) out = (out << 8) | at[i];
  return true;
}

bool Decoder::flag(bool& out) noexcept {
  out = false;
  std::uint8_t b = 0;
  if (!u8(b)) return false;
  // Values above 1 are refused, so each flag has a single encoding.
  if (b > 1) return fail();
  out = b == 1;
  return true;
}

bool Decoder::enumeration(std::uint8_t& out, std::uint8_t first, std::uint8_t last) noexcept {
  if (!u8(out)) return false;
  if (out < first || out > last) {
    out = 0;
    return fail();
  }
  return true;
}

bool Decoder::count(std::uint32_t& out, std::uint32_t limit) noexcept {
  if (!u32(out)) return false;
  // An item takes at least one byte, so a count above the bytes left cannot be honest: 1000 items
  // with 200 bytes left fail before the caller allocates for them.
  if (out > limit || out > input_.size() - pos_) {
    out = 0;
    return fail();
  }
  return true;
}

bool Decoder::bytes(ByteView& out) noexcept {
  out = {};
  std::uint32_t length = 0;
  if (!u32(length)) return false;
  const std::uint8_t* at = nullptr;
  if (!take(length, at)) return false;
  out = ByteView(at, length);
  return true;
}

bool Decoder::fixed_into(std::uint8_t* out, std::size_t n) noexcept {
  std::uint32_t length = 0;
  // The length must be exactly n, even when another length would still fit.
  if (!u32(length) || length != n) {
    std::memset(out, 0, n);
    return fail();
  }
  return raw_into(out, n);
}

bool Decoder::raw(std::size_t n, ByteView& out) noexcept {
  out = {};
  const std::uint8_t* at = nullptr;
  if (!take(n, at)) return false;
  out = ByteView(at, n);
  return true;
}

ByteView Decoder::rest() noexcept {
  if (failed_) return {};
  ByteView out = input_.subspan(pos_);
  pos_ = input_.size();
  return out;
}

// Catches both an earlier failed read and unread trailing bytes, so a caller that skips this
// accepts input with extra data at its end.
CoreResult<void> Decoder::finish() const noexcept {
  if (failed_ || pos_ != input_.size()) return tl::unexpected(CoreError::malformed());
  return {};
}

}  // namespace lockwren::core
