/*
 * Helpers for other table code: they read one-column results, build two errors and follow id
 * remaps held in memory.
 */
#include <lockwren/sync/tables/row_lists.hpp>

#include <utility>

#include <lockwren/sync/store/row_reads.hpp>

namespace lockwren::sync {

sqlite::Result<std::vector<Uuid>> read_id_list(sqlite::Statement& statement, sqlite::Params params) {
  return detail::read_rows(statement, params, [](const sqlite::Row& row) { return row.get<Uuid>(0); });
}

sqlite::Result<std::vector<std::string>> read_text_list(sqlite::Statement& statement, sqlite::Params params) {
  return detail::read_rows(statement, params, [](const sqlite::Row& row) { return row.get<std::string>(0); });
}

SyncError invalid_name_error(std::string text) { return SyncError::InvalidName{std::move(text)}; }

SyncError ring_unreadable_error() { return SyncError::Crypto{std::string(kRingUnreadableText)}; }

Uuid follow_remaps(const Uuid& id, const RemapMap& remaps) {
  Uuid current = id;
  // The limit ends the walk on a loop: with A to B and B to A it stops after kMaxRemapSteps hops
  // and returns the id reached by then. An id without an entry comes back unchanged.
  for (std::size_t step = 0; step < kMaxRemapSteps; ++step) {
    auto next = remaps.find(current);
    if (next == remaps.end() || next->second == current) break;
    current = next->second;
  }
  return current;
}

bool remapped_id_is_free(const Uuid& id, const RemapMap& remaps, const IdSet& excluded) {
  // With nothing excluded the answer does not depend on where the chain ends, so the walk is
  // skipped.
  if (excluded.empty()) return true;
  return !excluded.contains(follow_remaps(id, remaps));
}

IdSet id_set(std::vector<Uuid> ids) {
  std::sort(ids.begin(), ids.end());
  return IdSet(ids.begin(), ids.end());
}

}  // namespace lockwren::sync
