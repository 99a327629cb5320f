/*
 * Turns an item's key and version into the text "key:version" and reads it back, refusing bytes
 * that do not have that form.
 */
#include <lockwren/provider/identity.hpp>

#include <charconv>

#include <lockwren/core/utf8.hpp>

namespace lockwren::provider {

std::string format_identity(std::string_view key, std::uint64_t version) {
  return std::string(key) + ":" + std::to_string(version);
}

std::optional<ItemIdentity> parse_identity(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::is_utf8(text)) return std::nullopt;
  // The last colon splits, so a key may hold colons itself: "a/b:c:7" gives key "a/b:c" and
  // version 7.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view key = text.substr(0, colon);
  if (key.find('/') == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  // from_chars takes no plus sign, so one is dropped first: "+7" reads as 7, "++7" is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t version = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return ItemIdentity{std::string(key), version};
}

}  // namespace lockwren::provider
