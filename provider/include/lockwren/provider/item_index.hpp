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
#include <vector>

namespace lockwren::provider {

struct ItemRecord {
  std::string key;
  std::string name;          // the name on disk
  std::string content_hash;  // lower-case hex; empty for a folder
  std::optional<std::string> parent;
  std::optional<std::string> mount;       // the unit id a mount point shows
  std::optional<std::string> pending_op;  // an open outbox op of the item
  std::uint64_t version = 0;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // ms since 1970
  bool is_folder = false;
  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

// More levels than any path Windows can hold (32,767 UTF-16 units, each
// level a name and a separator).
inline constexpr std::size_t kMaxPathDepth = 16384;

struct ItemIndex {
  std::string root_key;
  std::map<std::string, ItemRecord> items;
  std::map<std::string, std::map<std::string, std::string>> children;  // parent -> folded name -> child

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
};

}  // namespace lockwren::provider
