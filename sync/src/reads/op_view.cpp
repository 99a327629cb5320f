/*
 * Collects the units that still have a deletion under way, reading each unit id from the front of
 * the item key.
 */
#include "reads/op_view.hpp"

namespace lockwren::sync {

std::unordered_set<std::string> units_with_pending_deletions(std::vector<OpView> views) {
  std::unordered_set<std::string> units;
  for (auto& view : views) {
    if (view.kind != OpKind::Delete || !is_pending(view.state)) continue;
    const auto slash = view.item_key.find('/');
    // "u1/n5" gives "u1"; a key without a slash is taken whole. The views were passed by value, so
    // the text may be moved out.
    units.insert(slash == std::string::npos ? std::move(view.item_key) : view.item_key.substr(0, slash));
  }
  return units;
}

}  // namespace lockwren::sync
