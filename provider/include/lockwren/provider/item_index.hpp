#pragma once
// ItemIndex: the provider's picture of the remote tree as it stands on disk,
// by item key ("unit/node"), with the names under each folder folded to
// lower case (platform fold_case) so that two children of one folder never
// differ only in letter case.
//
// Invariants the builders keep: every key in `children` and every child key
// names an entry of `items`; a record's parent names an entry; following
// parents ends at root_key. The queries below do not trust the last one:
// a parent walk stops after kMaxPathDepth steps and a cycle gives no path.
//
// Pure data, no locks: callers hold the provider's state lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lockwren/provider/item_key.hpp>

namespace lockwren::provider {

struct ItemRecord {
  ItemKey key;
  std::string name;          // the name on disk
  std::string content_hash;  // lower-case hex; empty for a folder
  std::optional<ItemKey> parent;
  std::optional<std::string> mount;       // the unit id a mount point shows
  std::optional<std::string> pending_op;  // an open outbox op of the item
  std::uint64_t version = 0;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // ms since 1970
  bool is_folder = false;
  // An open content change of the item: the engine carries it on as a new
  // item when the item was removed elsewhere, and this file becomes that one.
  std::optional<std::string> change_op{};
  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

// More levels than any path Windows can hold (32,767 UTF-16 units, each
// level a name and a separator).
inline constexpr std::size_t kMaxPathDepth = 16384;

struct ItemIndex {
  std::string root_key;
  // The builders below file every key of an entry as a copy of the entry's
  // own: each item's key is held once.
  std::map<ItemKey, ItemRecord, std::less<>> items;
  std::map<ItemKey, std::map<std::string, ItemKey>, std::less<>> children;  // parent -> folded name -> child

  // The item's relative path ('/'-separated); "" for the root; none for an
  // unknown key, a broken parent chain or a cycle.
  std::optional<std::string> path_of_key(std::string_view key) const;
  // The child under the name, ignoring letter case.
  std::optional<std::string> child_key(std::string_view parent, std::string_view name) const;
  // From root_key along each plain component ("." and empty ones skipped);
  // "..", a leading '/' or an unknown name give none.
  std::optional<std::string> key_of_path(std::string_view relative) const;
  // Child keys in folded-name order.
  std::vector<std::string> children_of(std::string_view key) const;
  // The key, then its descendants depth first, each folder's children in
  // name order visited last child first; none for an unknown key.
  std::optional<std::vector<std::string>> subtree_keys(std::string_view key) const;
  // Children of the parent shown under a numbered form of the name ("a (2).txt"
  // for "a.txt"), ignoring letter case: what may take the name once it is free.
  std::vector<std::string> numbered_children(std::string_view parent, std::string_view name) const;
};

// --- Changes the reconciliation makes to an index --------------------------

// Why add_record refused a record (the index is then unchanged).
enum class AddRefusal : std::uint8_t {
  name_taken = 0,  // the parent holds another child of that name
  other = 1,       // no parent, unknown parent, or the key is there already
};
struct AddRefused {
  AddRefusal why = AddRefusal::other;
  std::string holder;  // name_taken: the key that holds the name
};
// Files the record under its parent by its folded name.
std::optional<AddRefused> add_record(ItemIndex& index, ItemRecord record);

// Files the record under its key and its parent by its folded name, in place
// of an entry of that key (whose place among its folder's children is let go).
void put_record(ItemIndex& index, ItemRecord record);

// Takes the key and everything below it (by the children maps alone) out of
// the index and hands back their records, children before their parent,
// siblings in folded-name order, the key's own record last. The root key, or
// a key without a record, changes nothing and gives an empty list.
std::vector<ItemRecord> remove_subtree(ItemIndex& index, std::string_view key);

// Files the entry under a new key, its children following. False, and
// nothing changed, for the root key, an unknown old key or a taken new key.
bool rekey_entry(ItemIndex& index, const std::string& old_key, const std::string& new_key);

struct MoveResult {
  enum class Kind : std::uint8_t { done, not_applicable, cycle, taken };
  Kind kind = Kind::done;
  std::string holder;  // taken: the entry that holds the new name
  friend bool operator==(const MoveResult&, const MoveResult&) = default;
};
// Refiles the entry under a new parent and name (moving an entry to its own
// place is done). not_applicable: the root, an unknown key or parent, or no
// parent; cycle: the new parent lies inside the entry. Only done changes it.
MoveResult move_in_index(ItemIndex& index, const std::string& key, const std::string& new_parent,
                         const std::string& new_name);

// The files among the keys, in the keys' order, each with its relative
// path; unknown keys, folders and items without a path are left out.
std::vector<std::pair<std::string, std::string>> files_with_paths(const ItemIndex& index,
                                                                  std::vector<std::string> keys);

}  // namespace lockwren::provider
