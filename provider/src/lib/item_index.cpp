/*
 * Keeps a tree of items in memory as two maps: one from key to record, one from a folder's key to
 * its entries, each a case-folded name with the child's key. Paths are not stored: they are worked
 * out by climbing parent keys, or by looking up one name at a time from the root. Adding,
 * replacing, removing, rekeying and moving an item each have to update both maps, or lookups by
 * name and by key would disagree. Nothing here locks, so the caller holds the state lock.
 */
#include <lockwren/provider/item_index.hpp>

#include <algorithm>
#include <set>

#include <lockwren/platform/cf/windows_names.hpp>
#include <lockwren/provider/win/names.hpp>

namespace lockwren::provider {

// Climbs from the item to the root, then joins the names in reverse. The root itself gives an
// empty path; an unknown key, a missing parent, a loop or too deep a chain gives nothing.
std::optional<std::string> ItemIndex::path_of_key(std::string_view key) const {
  std::vector<const ItemRecord*> chain;
  std::set<std::string_view> seen;
  auto at = items.find(key);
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
  auto folder = children.find(parent);
  if (folder == children.end()) return std::nullopt;
  auto child = folder->second.find(platform::cf::fold_case(name));
  if (child == folder->second.end()) return std::nullopt;
  return child->second.str();
}

// An empty path gives the root's key. Empty and "." parts are skipped, so "a//./b/" finds the same
// item as "a/b", while a leading slash or a ".." part is refused.
std::optional<std::string> ItemIndex::key_of_path(std::string_view relative) const {
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  std::string key = root_key;
  std::size_t start = 0;
  // The last part sets start to size + 1, which ends the loop: for "a/b" start goes 0, 2, 4
  // against a size of 3.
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
  auto folder = children.find(key);
  if (folder == children.end()) return out;
  out.reserve(folder->second.size());
  for (const auto& [name, child] : folder->second) out.push_back(child);
  return out;
}

// A present key comes first in its own list, and a folder is listed before the children found
// through it; remove_subtree walks the list backwards for that reason. Nothing is returned for an
// unknown key, so a childless item (a list of one) stays distinct from it.
std::optional<std::vector<std::string>> ItemIndex::subtree_keys(std::string_view key) const {
  if (items.find(key) == items.end()) return std::nullopt;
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

std::vector<std::string> ItemIndex::numbered_children(std::string_view parent, std::string_view name) const {
  std::vector<std::string> out;
  auto folder = children.find(parent);
  if (folder == children.end()) return out;
  const std::string folded = platform::cf::fold_case(name);
  // Every numbered form starts with the stem: only that range is looked at.
  const std::string stem = std::string(win::split_for_number(folded).first) + " (";
  for (auto it = folder->second.lower_bound(stem); it != folder->second.end(); ++it) {
    // Names sharing the stem sit next to each other in the sorted map, so the first one without it
    // ends the search.
    if (it->first.compare(0, stem.size(), stem) != 0) break;
    if (win::is_numbered_form(it->first, folded)) out.push_back(it->second);
  }
  return out;
}

// Returns nothing on success. A missing or unknown parent, or a key already present, gives a plain
// refusal; a name already held in the folder, compared without case, also gives the holder's key.
std::optional<AddRefused> add_record(ItemIndex& index, ItemRecord record) {
  if (!record.parent || index.items.count(record.key) != 0) return AddRefused{};
  auto parent = index.items.find(*record.parent);
  if (parent == index.items.end()) return AddRefused{};
  std::string folded = platform::cf::fold_case(record.name);
  auto& siblings = index.children[parent->first];
  if (auto held = siblings.find(folded); held != siblings.end()) {
    return AddRefused{AddRefusal::name_taken, held->second};
  }
  record.parent = parent->first;
  siblings.emplace(std::move(folded), record.key);
  // Copied first, because the record that holds the key is moved away in the same call.
  ItemKey key = record.key;
  index.items.emplace(std::move(key), std::move(record));
  return std::nullopt;
}

// Inserts or replaces without refusing, unlike add_record: the parent may still be unknown, and an
// entry of the same name is overwritten. The old name is unlinked first, so a renamed or moved
// item is not left listed in its former place.
void put_record(ItemIndex& index, ItemRecord record) {
  auto old = index.items.find(record.key);
  if (old != index.items.end()) {
    record.key = old->first;  // its children's parent
    if (old->second.parent) {
      auto folder = index.children.find(*old->second.parent);
      if (folder != index.children.end()) {
        auto entry = folder->second.find(platform::cf::fold_case(old->second.name));
        // Erased only while it still points to this item: another one may have taken the name
        // since, and its entry must stay.
        if (entry != folder->second.end() && entry->second == record.key) folder->second.erase(entry);
      }
    }
  }
  if (record.parent) {
    if (auto parent = index.items.find(*record.parent); parent != index.items.end()) record.parent = parent->first;
    index.children[*record.parent][platform::cf::fold_case(record.name)] = record.key;
  }
  if (old != index.items.end()) {
    old->second = std::move(record);
  } else {
    ItemKey key = record.key;
    index.items.emplace(std::move(key), std::move(record));
  }
}

// Returns the removed records with the top item last, which forget_subtree relies on when it reads
// back(). The root is never removed; for it or an unknown key the result is empty.
std::vector<ItemRecord> remove_subtree(ItemIndex& index, std::string_view key) {
  std::vector<ItemRecord> removed;
  if (key == index.root_key) return removed;
  auto keys = index.subtree_keys(key);
  if (!keys) return removed;
  // A reference into the map: its parent and name are needed to unlink it before the loop below
  // moves the record out.
  const ItemRecord& top = index.items.find(key)->second;
  if (top.parent) {
    if (auto siblings = index.children.find(*top.parent); siblings != index.children.end()) {
      siblings->second.erase(platform::cf::fold_case(top.name));
    }
  }
  for (auto it = keys->rbegin(); it != keys->rend(); ++it) {
    if (auto own = index.children.find(*it); own != index.children.end()) index.children.erase(own);
    if (auto item = index.items.find(*it); item != index.items.end()) {
      removed.push_back(std::move(item->second));
      index.items.erase(item);
    }
  }
  return removed;
}

// A key is held in several places: the item's own entry, its slot in the parent, its children's
// parent fields and the map of its own children. All are changed here. The same key as old and new
// returns false, since it counts as taken.
bool rekey_entry(ItemIndex& index, const std::string& old_key, const std::string& new_key) {
  if (old_key == index.root_key || index.items.count(new_key) != 0) return false;
  auto item = index.items.find(old_key);
  if (item == index.items.end()) return false;
  ItemRecord record = std::move(item->second);
  index.items.erase(item);
  record.key = ItemKey(new_key);
  if (record.parent) {
    if (auto siblings = index.children.find(*record.parent); siblings != index.children.end()) {
      if (auto slot = siblings->second.find(platform::cf::fold_case(record.name)); slot != siblings->second.end()) {
        slot->second = record.key;
      }
    }
  }
  if (auto own = index.children.find(old_key); own != index.children.end()) {
    auto moved = std::move(own->second);
    index.children.erase(own);
    for (const auto& [name, child] : moved) {
      if (auto entry = index.items.find(child); entry != index.items.end()) entry->second.parent = record.key;
    }
    index.children[record.key] = std::move(moved);
  }
  ItemKey key = record.key;
  index.items.emplace(std::move(key), std::move(record));
  return true;
}

// All checks come before the first change, so any result but done leaves the index as it was.
// Descendants need no update, as they refer to their parent by key and not by path.
MoveResult move_in_index(ItemIndex& index, const std::string& key, const std::string& new_parent,
                         const std::string& new_name) {
  using Kind = MoveResult::Kind;
  auto item = index.items.find(key);
  auto parent = index.items.find(new_parent);
  if (key == index.root_key || parent == index.items.end() || item == index.items.end() || !item->second.parent) {
    return MoveResult{Kind::not_applicable, {}};
  }
  // Bounded like path_of_key: a damaged chain must not hang the state lock.
  std::optional<std::string> at = new_parent;
  for (std::size_t steps = 0; at && steps <= kMaxPathDepth; ++steps) {
    // Meeting the item above its new parent means it would end up inside itself: moving a into a/b
    // checks b, then a, and stops.
    if (*at == key) return MoveResult{Kind::cycle, {}};
    auto up = index.items.find(*at);
    if (up == index.items.end()) break;
    at = up->second.parent;
  }
  const std::string folded = platform::cf::fold_case(new_name);
  // The item may hold the name itself: renaming "Notes" to "notes" in one folder folds to the same
  // entry and is allowed.
  if (auto holder = index.child_key(new_parent, new_name); holder && *holder != key) {
    return MoveResult{Kind::taken, *holder};
  }
  ItemRecord& record = item->second;
  if (auto siblings = index.children.find(*record.parent); siblings != index.children.end()) {
    // Erased before the new entry is written: on a change of case alone both are the same slot,
    // and the other order would delete the item's only entry.
    siblings->second.erase(platform::cf::fold_case(record.name));
  }
  index.children[parent->first][folded] = item->first;
  record.parent = parent->first;
  record.name = new_name;
  return MoveResult{Kind::done, {}};
}

// Keeps the order of the keys given, leaving out folders, unknown keys and items whose path cannot
// be worked out.
std::vector<std::pair<std::string, std::string>> files_with_paths(const ItemIndex& index,
                                                                  std::vector<std::string> keys) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& key : keys) {
    auto item = index.items.find(key);
    if (item == index.items.end() || item->second.is_folder) continue;
    auto path = index.path_of_key(key);
    if (!path) continue;
    out.emplace_back(std::move(key), std::move(*path));
  }
  return out;
}

}  // namespace lockwren::provider
