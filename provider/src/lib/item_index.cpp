#include <lockwren/provider/item_index.hpp>

#include <algorithm>
#include <set>

#include <lockwren/platform/cf/windows_names.hpp>

namespace lockwren::provider {

std::optional<std::string> ItemIndex::path_of_key(std::string_view key) const {
  std::vector<const ItemRecord*> chain;
  std::set<std::string_view> seen;
  auto at = items.find(std::string(key));
  // Bounded: the caller holds the state lock, and an index a bug left with a
  // loop must not hang every thread that waits for it.
  while (at != items.end() && at->first != root_key) {
    if (chain.size() >= kMaxPathDepth || !seen.insert(at->first).second) return std::nullopt;
    chain.push_back(&at->second);
    if (!at->second.parent) return std::nullopt;
    at = items.find(*at->second.parent);
  }
  if (at == items.end()) return std::nullopt;
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += (*it)->name;
  }
  return path;
}

std::optional<std::string> ItemIndex::child_key(std::string_view parent, std::string_view name) const {
  auto folder = children.find(std::string(parent));
  if (folder == children.end()) return std::nullopt;
  auto child = folder->second.find(platform::cf::fold_case(name));
  if (child == folder->second.end()) return std::nullopt;
  return child->second;
}

std::optional<std::string> ItemIndex::key_of_path(std::string_view relative) const {
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  std::string key = root_key;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    auto child = child_key(key, part);
    if (!child) return std::nullopt;
    key = std::move(*child);
  }
  return key;
}

std::vector<std::string> ItemIndex::children_of(std::string_view key) const {
  std::vector<std::string> out;
  auto folder = children.find(std::string(key));
  if (folder == children.end()) return out;
  out.reserve(folder->second.size());
  for (const auto& [name, child] : folder->second) out.push_back(child);
  return out;
}

std::optional<std::vector<std::string>> ItemIndex::subtree_keys(std::string_view key) const {
  if (items.find(std::string(key)) == items.end()) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::vector<std::string> stack{std::string(key)};
  while (!stack.empty()) {
    std::string next = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(next).second) continue;  // a child listed twice, or a cycle
    for (auto& child : children_of(next)) stack.push_back(std::move(child));
    out.push_back(std::move(next));
  }
  return out;
}

}  // namespace lockwren::provider
