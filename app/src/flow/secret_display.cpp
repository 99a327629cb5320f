/*
 * Turns secrets into forms a person can scan or copy by hand: a QR code as SVG, a TOTP secret in
 * groups of four, and a recovery code cut into its groups. The functions are independent of each
 * other and keep no state between calls.
 */
#include <lockwren/app/secret_display.hpp>

#include <qrcodegen/qrcodegen.hpp>

#include <stdexcept>

#include <lockwren/core/utf8.hpp>
#include <lockwren/core/white_space.hpp>

namespace lockwren::app {

namespace {

// Covers the capacity and not just the size, so bytes left behind the current end go too.
void wipe_copy(std::string& text) { core::secure_zero(text.data(), text.capacity()); }

}  // namespace

// Gives an SVG of the text, or nothing when it does not fit a QR code of the largest version. The
// working copy of the text is wiped on both paths.
std::optional<std::string> render_qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::string input(text);
  std::optional<QrCode> qr;
  try {
    const std::vector<QrSegment> segments = QrSegment::makeSegments(input.c_str());
    // boostEcl off: the level stays M even where a higher one would fit the
    // same version.
    qr.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
  } catch (const std::length_error&) {
    wipe_copy(input);
    return std::nullopt;
  }
  wipe_copy(input);
  const int n = qr->getSize();
  // Whole pixels per module, rounded up so the picture is at least 176 wide, with four modules of
  // margin on each side. For n = 21 this is 204 / 29 = 7, so the width is 29 * 7 = 203.
  const int s = std::max(1, (176 + n + 8 - 1) / (n + 8));
  const std::string w = std::to_string((n + 8) * s);
  std::string svg;
  svg.reserve(static_cast<std::size_t>(n * n) * 12 + 300);
  svg += R"(<?xml version="1.0" standalone="yes"?>)";
  svg += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + w + R"(" height=")" + w +
         R"(" viewBox="0 0 )" + w + " " + w + R"(" shape-rendering="crispEdges">)";
  svg += R"(<rect x="0" y="0" width=")" + w + R"(" height=")" + w + R"(" fill="#FFFFFF"/>)";
  svg += R"(<path fill="#30302A" d=")";
  const std::string step = std::to_string(s);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      if (!qr->getModule(c, r)) continue;
      const std::string x = std::to_string((c + 4) * s);
      const std::string y = std::to_string((r + 4) * s);
      // Draws one closed square: right and down by a step, then back to x and y in absolute terms.
      svg += "M" + x + " " + y + "h" + step + "v" + step + "H" + x + "V" + y;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

// Takes the first secret parameter and groups it as it stands, without percent-decoding:
// secret=ABCDEFGHIJ gives "ABCD EFGH IJ". Another scheme, a missing query or an empty value gives
// nothing.
std::optional<std::string> totp_secret_for_display(std::string_view uri) {
  static constexpr std::string_view kScheme = "otpauth://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  const auto question = uri.find('?', kScheme.size());
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(question + 1);
  std::string_view value;
  bool found = false;
  while (!found) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param.starts_with("secret=")) {
      value = param.substr(7);
      found = true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!found || value.empty()) return std::nullopt;
  std::string grouped;
  std::size_t index = 0;
  core::for_each_scalar(value, [&](char32_t code, std::string_view bytes) {
    // The space goes in front of the fifth, ninth and later scalars, so the text does not end in
    // one.
    if (index > 0 && index % 4 == 0) grouped.push_back(' ');
    if (bytes.empty()) {
      core::append_utf8(grouped, code);
    } else {
      grouped.append(bytes);
    }
    ++index;
  });
  return grouped;
}

// Cuts at hyphens and white space. Runs of separators give no empty groups: "AB- CD" becomes AB
// and CD.
std::vector<core::SecretString> split_recovery_groups(std::string_view code) {
  std::vector<core::SecretString> groups;
  core::SecretString piece;
  auto flush = [&] {
    if (!piece.empty()) groups.push_back(piece);
    piece.clear();
  };
  std::size_t at = 0;
  while (at < code.size()) {
    const std::size_t start = at;
    char32_t c = 0;
    // Moves at past what it read. Invalid bytes are no separator and stay in the group as they
    // were.
    const bool valid = core::next_scalar_or_subpart(code, at, c);
    if (valid && (c == '-' || core::is_white_space(c))) {
      flush();
    } else {
      piece.append(code.data() + start, at - start);
    }
  }
  // The last group has no separator after it and would be lost without this.
  flush();
  return groups;
}

}  // namespace lockwren::app
