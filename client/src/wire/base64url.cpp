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

}  // namespace

std::string base64url_encode(core::ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

ReadResult<core::Bytes> deserialize_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return tl::unexpected(bad());
  core::Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = kDecode[static_cast<std::uint8_t>(c)];
    if (v < 0) return tl::unexpected(bad());
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two or three characters left: one or two bytes, and the spare low bits of
  // the last character must be zero so that every value has one spelling.
  if (count == 2) {
    if ((bits & 0x0f) != 0) return tl::unexpected(bad());
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  } else if (count == 3) {
    if ((bits & 0x03) != 0) return tl::unexpected(bad());
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

ReadResult<std::optional<core::Bytes>> deserialize_opt_base64url(
    std::optional<std::string_view> text) {
  if (!text) return std::optional<core::Bytes>{};
  auto bytes = deserialize_base64url(*text);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  return std::optional<core::Bytes>{std::move(*bytes)};
}

void serialize_base64url(JsonWriter& out, core::ByteView bytes) {
  out.string(base64url_encode(bytes));
}

void serialize_opt_base64url(JsonWriter& out, const std::optional<core::Bytes>& bytes) {
  if (bytes) {
    serialize_base64url(out, *bytes);
  } else {
    out.null();
  }
}

}  // namespace lockwren::client::wire
