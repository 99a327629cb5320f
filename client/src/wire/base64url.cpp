#include <lockwren/client/wire/base64url.hpp>

#include <algorithm>
#include <array>
#include <cstring>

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

// A character's six bits already shifted to its place in a group of four, so
// a group is four loads ORed; a character outside the alphabet sets bit 24.
constexpr std::uint32_t kBadBit = std::uint32_t{1} << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_placed_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const int v = kDecode[static_cast<std::size_t>(c)];
      tables[place][c] = v < 0 ? kBadBit : static_cast<std::uint32_t>(v) << (18 - 6 * place);
    }
  }
  return tables;
}
constexpr auto kPlaced = make_placed_tables();

// Two characters for every 12 bits: half the table loads of one per 6 bits.
constexpr std::array<char, 2 * 4096> make_pair_table() {
  std::array<char, 2 * 4096> table{};
  for (int i = 0; i < 4096; ++i) {
    table[2 * i] = kAlphabet[i >> 6];
    table[2 * i + 1] = kAlphabet[i & 63];
  }
  return table;
}
constexpr auto kPairs = make_pair_table();

ReadError bad() { return ReadError{ReadErrorKind::invalid_value, std::string(kBadBase64url)}; }

// Writes the encoding of bytes at out, which has room for all of it.
void encode_into(char* out, core::ByteView bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    std::memcpy(out, &kPairs[2 * (n >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (n & 4095)], 2);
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
  // Bad characters are gathered per run of groups and checked once a run:
  // the output of a refused text is dropped whole.
  constexpr std::size_t kRun = 64 * 4;
  for (std::size_t run = 0; run < whole; run += kRun) {
    const std::size_t run_end = std::min(whole, run + kRun);
    std::uint32_t seen = 0;
    for (std::size_t i = run; i < run_end; i += 4, to += 3) {
      const std::uint32_t n = kPlaced[0][in[i]] | kPlaced[1][in[i + 1]] | kPlaced[2][in[i + 2]] | kPlaced[3][in[i + 3]];
      seen |= n;
      to[0] = static_cast<std::uint8_t>(n >> 16);
      to[1] = static_cast<std::uint8_t>(n >> 8);
      to[2] = static_cast<std::uint8_t>(n);
    }
    if ((seen & kBadBit) != 0) return tl::unexpected(bad());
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
  out.raw_from(encoded_size(bytes.size()) + 2, bytes, [](char* room, core::ByteView from) {
    room[0] = '"';
    encode_into(room + 1, from);
    room[encoded_size(from.size()) + 1] = '"';
  });
}

void serialize_opt_base64url(JsonWriter& out, const std::optional<core::Bytes>& bytes) {
  if (bytes) {
    serialize_base64url(out, *bytes);
  } else {
    out.null();
  }
}

}  // namespace lockwren::client::wire
