/*
 * Builds text for display: raw bytes are first turned into valid UTF-8 and then passed through the
 * server-text filter, and two fixed Dutch messages report an id that does not fit the chain and a
 * head that is missing or differs.
 */
#include <lockwren/client/tree/display_text.hpp>

#include <lockwren/client/api/server_text.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/utf8.hpp>

namespace lockwren::client::tree {
std::string sanitize_display_text(std::string_view bytes) {
  // U+FFFD is not hidden, so the server-text filter leaves the replacements be.
  return api::sanitize_server_text(core::lossy_utf8(bytes));
}

std::string sanitize_display_text(core::ByteView bytes) {
  return sanitize_display_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string fork_text(const core::ByteArray<16>& id) {
  return std::string(kForkPrefix) + wire::format_uuid(id) + " past niet op deze keten.";
}

// For seq 7 the middle reads "(kop 7 ontbreekt of verschilt)".
std::string rollback_text(std::uint64_t seq) {
  return std::string(kRollbackPrefix) + " (kop " + std::to_string(seq) +
         " ontbreekt of verschilt). Dit kan knoeien zijn; er is niets gewijzigd.";
}

}  // namespace lockwren::client::tree
