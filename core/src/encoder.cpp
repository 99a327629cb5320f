/*
 * Builds the byte strings that other code signs, hashes or uses as associated data. begin_payload
 * writes the label, the put methods append fields in call order, and one of the two finish methods
 * hands out the result. The contents may be secret, so the working buffer is zeroed on finish, on
 * destruction and before an assignment replaces it.
 */
#include <lockwren/core/encoder.hpp>

#include <lockwren/core/faults.hpp>

#include <algorithm>
#include <limits>

namespace lockwren::core {

namespace {
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
}

Encoder::Encoder(std::size_t capacity) { buffer_.reserve(capacity); }

// Clearing leaves the source empty whatever the buffer's move did.
Encoder::Encoder(Encoder&& other) noexcept : buffer_(std::move(other.buffer_)) { other.buffer_.clear(); }

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    // The old contents are zeroed before the move replaces them.
    wipe();
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
  }
  return *this;
}

Encoder::~Encoder() { wipe(); }

void Encoder::wipe() noexcept {
  if (!buffer_.empty()) secure_zero(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void Encoder::append(const std::uint8_t* data, std::size_t size) {
  // An empty view may carry a null pointer, so it never reaches the insert.
  if (size == 0) return;
  // A reallocation frees the old block through the zeroing allocator.
  buffer_.insert(buffer_.end(), data, data + size);
}

// No length goes in front, unlike put_bytes, because an id always has 16 bytes.
void Encoder::put_id(const ByteArray<16>& id) { append(id.data(), id.size()); }

void Encoder::put_u8(std::uint8_t value) { append(&value, 1); }

void Encoder::put_u32(std::uint32_t value) {
  // Most significant byte first: 258 becomes 00 00 01 02.
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  append(b, 4);
}

void Encoder::put_u64(std::uint64_t value) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  append(b, 8);
}

void Encoder::put_bytes(ByteView bytes) {
  // A longer field would have its length cut to 32 bits, and the encoding would no longer describe
  // its contents.
  if (bytes.size() > kU32Max) internal_fault(faults::kEncoderBytesTooLong);
  put_u32(static_cast<std::uint32_t>(bytes.size()));
  append(bytes.data(), bytes.size());
}

void Encoder::put_raw(ByteView bytes) { append(bytes.data(), bytes.size()); }

void Encoder::put_flag(bool present) { put_u8(present ? 1 : 0); }

// The caller names the fault, so the report tells which list was too long.
void Encoder::put_count(std::size_t count, std::string_view fault_text) {
  if (count > kU32Max) internal_fault(fault_text);
  put_u32(static_cast<std::uint32_t>(count));
}

Bytes Encoder::finish() && {
  // The payload leaves in a buffer of the capacity it was built in.
  Bytes out;
  out.reserve(buffer_.capacity());
  // Copied before wipe, which zeroes the encoder's own buffer.
  out.assign(buffer_.begin(), buffer_.end());
  wipe();
  return out;
}

SecretBytes Encoder::finish_secret() && {
  SecretBytes out(ByteView(buffer_.data(), buffer_.size()));
  wipe();
  return out;
}

Encoder begin_payload(std::string_view label, std::size_t capacity_hint) {
  // A hint too small for the label is raised to 4 length bytes plus the label itself.
  Encoder encoder(std::max(capacity_hint, 4 + label.size()));
  encoder.put_bytes(as_bytes(label));
  return encoder;
}

}  // namespace lockwren::core
