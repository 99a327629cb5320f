/*
 * Gives a view's root node name in sanitized form, or a fixed placeholder when the root is unset
 * or missing from the nodes.
 */
#include <lockwren/client/tree/unit_view.hpp>

#include <lockwren/client/tree/display_text.hpp>

namespace lockwren::client::tree {

std::string display_name_or_unnamed(const UnitView& view) {
  if (!view.root_node) return "(naamloos)";
  auto it = view.nodes.find(*view.root_node);
  if (it == view.nodes.end()) return "(naamloos)";
  return sanitize_display_text(it->second.meta.name);
}

}  // namespace lockwren::client::tree
