#pragma once
// How the authenticator's URI and the recovery code are shown. Temporaries
// built from the secrets are wiped before release.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/core/bytes.hpp>

namespace lockwren::app {

// The QR code (error-correction level M exactly, never raised; smallest
// version that holds the text) as one SVG text with a 4-module quiet zone,
// at least 176 px wide; none when no version holds the text.
std::optional<std::string> render_qr_svg(std::string_view text);

// The secret= value of an otpauth:// URI with a space before every fourth
// character; none without a usable secret.
std::optional<std::string> totp_secret_for_display(std::string_view uri);

// The groups of a printed recovery code, cut at white space and "-".
std::vector<core::SecretString> split_recovery_groups(std::string_view code);

}  // namespace lockwren::app
