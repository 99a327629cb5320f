/*
 * Builds keys, allocating only for non-empty text, and prints them.
 */
#include <lockwren/provider/item_key.hpp>

#include <ostream>

namespace lockwren::provider {

ItemKey::ItemKey(std::string text) {
  if (!text.empty()) held_ = new Held{{1}, std::move(text)};
}

const std::string& ItemKey::no_text() {
  // One shared string, so the returned reference stays valid after the call.
  static const std::string none;
  return none;
}

std::ostream& operator<<(std::ostream& out, const ItemKey& key) { return out << key.str(); }

}  // namespace lockwren::provider
