#pragma once
// RFC 6238 time-based one-time codes: HMAC-SHA1, 30-second steps, 6 digits.
#include "text.hpp"

#include <string>

namespace lockwren::testserver {

inline constexpr std::int64_t kTotpStepMs = 30'000;

// Upper-case base32 without padding, as authenticator apps take it.
std::string base32_encode(ByteView bytes);

std::int64_t totp_step(std::int64_t unix_ms);
// The 6-digit code of one step.
std::string totp_code(ByteView secret, std::int64_t step);

// The step (current, or one either side) whose code is `code`; nullopt when the
// code is not exactly 6 ASCII digits or matches none of the three.
std::optional<std::int64_t> totp_match(ByteView secret, std::string_view code, std::int64_t unix_ms);

}  // namespace lockwren::testserver
