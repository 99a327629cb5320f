#pragma once
// Decoder: the strict reading cursor behind every decoder of the core. Exact
// label, fixed field lengths, enumerations and flags in range, bounded counts,
// no trailing bytes; every deviation is Malformed and nothing is built.
//
// Each read returns false when it fails and leaves its output value-initialised.
// A failure is sticky: every later read fails too, and finish() reports
// Malformed. A decoder returns its record only after finish() succeeded.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lockwren::core {

class Decoder {
 public:
  explicit Decoder(ByteView input) noexcept : input_(input) {}

  // u32 length equal to the label's length, then exactly the label's bytes.
  bool label(std::string_view expected) noexcept;

  bool id(ByteArray<16>& out) noexcept { return raw_into(out.data(), out.size()); }
  bool u8(std::uint8_t& out) noexcept;
  bool u32(std::uint32_t& out) noexcept;
  bool u64(std::uint64_t& out) noexcept;
  // A flag byte, 0 or 1.
  bool flag(bool& out) noexcept;
  // One byte whose value must lie in first..last.
  bool enumeration(std::uint8_t& out, std::uint8_t first, std::uint8_t last) noexcept;
  // A list's u32 count, at most limit. A count larger than the bytes left is
  // refused at once: every element takes at least one byte.
  bool count(std::uint32_t& out, std::uint32_t limit) noexcept;

  // A byte string of any length (u32 length, then the bytes), viewed in place.
  bool bytes(ByteView& out) noexcept;
  // A byte string that must carry exactly N bytes (keys, hashes, signatures).
  template <std::size_t N>
  bool fixed_bytes(ByteArray<N>& out) noexcept {
    return fixed_into(out.data(), N);
  }
  template <std::size_t N>
  bool fixed_bytes(SecretArray<N>& out) noexcept {
    return fixed_into(out.data(), N);
  }
  // n bytes without a length in front.
  bool raw(std::size_t n, ByteView& out) noexcept;
  // The rest of the input, for a last field defined as "the rest".
  ByteView rest() noexcept;

  std::size_t remaining() const noexcept { return failed_ ? 0 : input_.size() - pos_; }
  bool failed() const noexcept { return failed_; }

  // Ok when every read succeeded and the input is used up; Malformed otherwise.
  [[nodiscard]] CoreResult<void> finish() const noexcept;

 private:
  bool fail() noexcept;
  bool take(std::size_t n, const std::uint8_t*& at) noexcept;
  bool raw_into(std::uint8_t* out, std::size_t n) noexcept;
  bool fixed_into(std::uint8_t* out, std::size_t n) noexcept;

  ByteView input_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace lockwren::core
