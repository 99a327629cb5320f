#include <lockwren/client/wire/base64url.hpp>

#include <array>

#include <lockwren/client/wire/json_writer.hpp>

namespace lockwren::client::wire {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

ReadError bad() { return ReadError{ReadErrorKind::invalid_value, std::string(kBadBase64url)}; }

// Writes the encoding of bytes at out, which has room for all of it.
void encode_into(char* out, core::ByteView bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[0] = kAlphabet[(n >> 18) & 63];
    out[1] = kAlphabet[(n >> 12) & 63];
    out[2] = kAlphabet[(n >> 6) & 63];
    out[3] = kAlphabet[n & 63];
    out += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out[0] = kAlphabet[(n >> 18) & 63];
    out[1] = kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out[0] = kAlphabet[(n >> 18) & 63];
    out[1] = kAlphabet[(n >> 12) & 63];
    out[2] = kAlphabet[(n >> 6) & 63];
  }
}

constexpr std::size_t encoded_size(std::size_t bytes) { return (bytes * 4 + 2) / 3; }

}  // namespace

std::string base64url_encode(core::ByteView bytes) {
  std::string out(encoded_size(bytes.size()), '\0');
  encode_into(out.data(), bytes);
  return out;
}

ReadResult<core::Bytes> deserialize_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return tl::unexpected(bad());
  const std::size_t whole = text.size() / 4 * 4;
  const std::size_t tail = text.size() - whole;
  core::Bytes out(whole / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* to = out.data();
  for (std::size_t i = 0; i < whole; i += 4, to += 3) {
    // The table's -1 must widen with its sign. NOLINTNEXTLINE(bugprone-signed-char-misuse)
    const std::int32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    // A character outside the alphabet is -1: the OR of the four is negative.
    if ((a | b | c | d) < 0) return tl::unexpected(bad());
    const auto n = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                   (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    to[0] = static_cast<std::uint8_t>(n >> 16);
    to[1] = static_cast<std::uint8_t>(n >> 8);
    to[2] = static_cast<std::uint8_t>(n);
  }
  // Two or three characters left: one or two bytes, and the spare low bits of
  // the last character must be zero so that every value has one spelling.
  std::uint32_t bits = 0;
  for (std::size_t i = whole; i < text.size(); ++i) {
    const int v = kDecode[in[i]];  // NOLINT(bugprone-signed-char-misuse): -1 keeps its sign
    if (v < 0) return tl::unexpected(bad());
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
  }
  if (tail == 2) {
    if ((bits & 0x0f) != 0) return tl::unexpected(bad());
    to[0] = static_cast<std::uint8_t>(bits >> 4);
  } else if (tail == 3) {
    if ((bits & 0x03) != 0) return tl::unexpected(bad());
    to[0] = static_cast<std::uint8_t>(bits >> 10);
    to[1] = static_cast<std::uint8_t>(bits >> 2);
  }
  return out;
}

ReadResult<std::optional<core::Bytes>> deserialize_opt_base64url(std::optional<std::string_view> text) {
  if (!text) return std::optional<core::Bytes>{};
  auto bytes = deserialize_base64url(*text);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  return std::optional<core::Bytes>{std::move(*bytes)};
}

void serialize_base64url(JsonWriter& out, core::ByteView bytes) {
  // The alphabet needs no JSON escape: the text is written quoted, in place.
  const std::size_t size = encoded_size(bytes.size());
  char* room = out.raw_room(size + 2);
  room[0] = '"';
  encode_into(room + 1, bytes);
  room[size + 1] = '"';
}

void serialize_opt_base64url(JsonWriter& out, const std::optional<core::Bytes>& bytes) {
  if (bytes) {
    serialize_base64url(out, *bytes);
  } else {
    out.null();
  }
}

}  // namespace lockwren::client::wire
