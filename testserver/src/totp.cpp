/*
 * Computes six-digit time-based codes with HMAC-SHA1, checks a submitted code against the steps
 * around a given time, and writes bytes as base32.
 */
#include "totp.hpp"

#include <lockwren/core/primitives.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

namespace lockwren::testserver {

std::string base32_encode(ByteView bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // Left-over bits are filled with zeros on the right and no '=' padding follows: the single byte
  // 0xff gives "74".
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::int64_t totp_step(std::int64_t unix_ms) {
  // Rounds down for negative times too, so -1 ms falls in step -1; plain division would put it in
  // step 0.
  return unix_ms >= 0 ? unix_ms / kTotpStepMs : (unix_ms - kTotpStepMs + 1) / kTotpStepMs;
}

std::string totp_code(ByteView secret, std::int64_t step) {
  std::uint8_t counter[8];
  auto c = static_cast<std::uint64_t>(step);
  // The counter is hashed as eight bytes, most significant first, whatever the machine's byte
  // order.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<std::uint8_t>(c & 0xff);
    c >>= 8;
  }
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter, sizeof counter, mac, &mac_len);
  // The offset is at most 15, so the four bytes read end by index 18, inside SHA-1's 20.
  int offset = mac[mac_len - 1] & 0x0f;
  std::uint32_t bin = ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) |
                      mac[offset + 3];
  core::secure_zero(mac, sizeof mac);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", bin % 1'000'000u);
  return buf;
}

std::optional<std::int64_t> totp_match(ByteView secret, std::string_view code, std::int64_t unix_ms) {
  if (code.size() != 6) return std::nullopt;
  for (char ch : code) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  auto now = totp_step(unix_ms);
  // One step either side is accepted to allow for clock drift. The result is the step that
  // matched, not the current one, so a caller can recognise a code used twice.
  for (std::int64_t step : {now - 1, now, now + 1}) {
    auto want = totp_code(secret, step);
    if (core::primitives::equal_ct(view_of(want), view_of(code))) return step;
  }
  return std::nullopt;
}

}  // namespace lockwren::testserver
