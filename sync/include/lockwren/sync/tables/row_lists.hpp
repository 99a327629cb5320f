#pragma once
// The list readers of single columns and the small value builders that sit
// beside the table operations. Every list read gives the whole list or the
// first error, never part of a list (the rule of every table listing).
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

using IdSet = std::set<Uuid>;
using RemapMap = std::map<Uuid, Uuid>;

// A remap chain is followed at most this many steps.
inline constexpr std::size_t kMaxRemapSteps = 64;

inline constexpr std::string_view kRingUnreadableText =
    "De sleutelring van deze map opent niet uit de lokale toestand; haal de map opnieuw op.";

// Column 0 of every row as a 16-byte id.
sqlite::Result<std::vector<Uuid>> read_id_list(sqlite::Statement& statement, sqlite::Params params);
// Column 0 of every row as text.
sqlite::Result<std::vector<std::string>> read_text_list(sqlite::Statement& statement, sqlite::Params params);

SyncError invalid_name_error(std::string text);
SyncError ring_unreadable_error();

// The id reached from id through the remap map: stops where an id has no
// entry or maps to itself, after at most 64 steps.
Uuid follow_remaps(const Uuid& id, const RemapMap& remaps);

// True when the id follow_remaps reaches is not excluded; always true for an
// empty exclusion set.
bool remapped_id_is_free(const Uuid& id, const RemapMap& remaps, const IdSet& excluded);

// An ordered set from ids in any order, built from the sorted list.
IdSet id_set(std::vector<Uuid> ids);

// For each key of the map, in key order, the id its remap chain reaches,
// kept when it is not excluded.
template <class V>
IdSet remapped_id_set(const std::map<Uuid, V>& keyed, const RemapMap& remaps, const IdSet& excluded) {
  std::vector<Uuid> reached;
  reached.reserve(keyed.size());
  for (const auto& entry : keyed) {
    Uuid target = follow_remaps(entry.first, remaps);
    if (!excluded.contains(target)) reached.push_back(target);
  }
  return id_set(std::move(reached));
}

// The ids of the entries whose mark_of(entry) is set (a present optional or
// true).
template <class Entries, class MarkOf, class IdOf>
IdSet marked_id_set(const Entries& entries, MarkOf mark_of, IdOf id_of) {
  std::vector<Uuid> ids;
  for (const auto& entry : entries) {
    if (mark_of(entry)) ids.push_back(id_of(entry));
  }
  return id_set(std::move(ids));
}

// The node ids of the entries and the listed ids.
template <class Entries, class IdOf>
IdSet touched_id_set(const Entries& entries, IdOf id_of, const std::vector<Uuid>& listed) {
  std::vector<Uuid> ids(listed);
  for (const auto& entry : entries) ids.push_back(id_of(entry));
  return id_set(std::move(ids));
}

// name_key of each entry's name in list order, leaving out an entry that has
// its flag set and an id (id_of gives an optional) in skip.
template <class Entries, class NameOf, class FlagOf, class IdOf>
std::vector<std::string> free_name_keys(const Entries& entries, const IdSet& skip, NameOf name_of, FlagOf flag_of,
                                        IdOf id_of) {
  std::vector<std::string> keys;
  for (const auto& entry : entries) {
    if (flag_of(entry)) {
      const std::optional<Uuid> id = id_of(entry);
      if (id && skip.contains(*id)) continue;
    }
    keys.push_back(name_key(name_of(entry)));
  }
  return keys;
}

}  // namespace lockwren::sync
