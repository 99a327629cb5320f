#pragma once
// The rules every typed or pasted text goes through. White space is the
// Unicode White_Space set (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); zero-width
// characters are not white space. Lengths are counted in Unicode scalar
// values; a byte that is not UTF-8 counts as one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::app {

std::size_t scalar_count(std::string_view text);
// Whether the code point is in the White_Space set above.
bool is_white_space(char32_t c);

std::string strip_whitespace(std::string_view text);
// Trims white space at both ends only.
std::string_view trim_whitespace(std::string_view text);

// The six ASCII digits of an authenticator code once white space is removed,
// or none (the stripped copy wiped).
std::optional<std::string> normalize_totp_code(std::string_view text);

// Equal bytes once white space is removed, and not empty.
bool codes_match(std::string_view a, std::string_view b);

// The kind name of the field soort: eleven kinds by their own name, every
// other kind "other".
std::string_view error_kind_name(const client::account::FfiError& error);

// The pasted invitation link without clutter: white space and U+200B,
// U+200C, U+200D, U+2060, U+FEFF removed anywhere, then each of the pairs
// <>, "", '', () once, in that order, taken off both ends. None when empty.
// Replaced copies are wiped.
std::optional<core::SecretString> clean_invitation_link(std::string_view text);

// What the password screen shows instead of the link: for a link of the
// server, its address without the scheme part, "/uitnodiging#" and eight
// bullets; for any other text the eight bullets alone.
std::string mask_invitation_link(std::string_view cleaned, std::string_view server_address);

}  // namespace lockwren::app
