#pragma once
// Encoder: builds one binary payload. The length-prefixed domain label comes
// first; then identifiers raw (16 bytes), integers big-endian, byte strings and
// lists behind a u32 big-endian length or count. The same record always gives
// the same bytes, which are what is signed, hashed, sealed and sent.
//
// The buffer grows through the zeroing allocator and is wiped when dropped, so
// a payload that holds key material leaves no copy behind.
#include <lockwren/core/bytes.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lockwren::core {

inline constexpr std::size_t kDefaultCapacityHint = 64;

class Encoder {
 public:
  using Buffer = WipedBytes;

  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  void put_id(const ByteArray<16>& id);
  void put_u8(std::uint8_t value);
  void put_u32(std::uint32_t value);
  void put_u64(std::uint64_t value);
  // u32 length, then the bytes. Longer than u32::MAX is an internal fault.
  void put_bytes(ByteView bytes);
  // The bytes without a length in front, for a last field defined as "the rest".
  void put_raw(ByteView bytes);
  // The flag byte of an optional field: 1 present, 0 absent.
  void put_flag(bool present);
  // The u32 count of a list; a count beyond u32::MAX stops the program with
  // the writer's own fault text.
  void put_count(std::size_t count, std::string_view fault_text);

  std::size_t size() const noexcept { return buffer_.size(); }

  // Takes the payload out; the encoder is spent.
  Bytes finish() &&;
  // The same, for a payload that holds key material (a sealed plaintext).
  SecretBytes finish_secret() &&;

 private:
  friend Encoder begin_payload(std::string_view label, std::size_t capacity_hint);
  explicit Encoder(std::size_t capacity);
  void append(const std::uint8_t* data, std::size_t size);
  void wipe() noexcept;

  Buffer buffer_;
};

// Starts a payload with its length-prefixed label. Reserves
// max(capacity_hint, 4 + label length) bytes; a hint that covers the whole
// payload makes building it a single allocation.
Encoder begin_payload(std::string_view label, std::size_t capacity_hint = kDefaultCapacityHint);

}  // namespace lockwren::core
