/*
 * Loads a unit's id remaps and derives new ones from outbox rows whose effective node differs from
 * the node they named. Each stored row is one hop, and longer chains are followed in memory with
 * follow_remaps. Database errors are passed up unchanged.
 */
#include <lockwren/sync/tables/remaps.hpp>

#include <limits>
#include <tuple>
#include <vector>

namespace lockwren::sync {

sqlite::Result<RemapMap> load_remaps(sqlite::Connection& db, const Uuid& unit) {
  auto rows = db.query_all<std::tuple<Uuid, Uuid>>(
      "SELECT from_id, to_id FROM remaps WHERE folder_id = ?1 ORDER BY from_id", {unit});
  if (!rows) return tl::unexpected(rows.error());
  RemapMap remaps;
  for (const auto& [from, to] : *rows) remaps.emplace(from, to);
  return remaps;
}

sqlite::Result<std::uint32_t> record_observed_remaps(sqlite::Connection& db, const Uuid& unit, const RemapView& view) {
  auto facts = db.query_all<std::tuple<Uuid, Uuid>>(
      "SELECT node_id, effective_node_id FROM outbox WHERE folder_id = ?1 AND effective_node_id IS NOT NULL AND "
      "effective_node_id != node_id AND ((successor = 1 AND state IN (3, 4)) OR (successor = 2 AND state = 4)) ORDER "
      "BY "
      "op_id",
      {unit});
  if (!facts) return tl::unexpected(facts.error());
  auto remaps = load_remaps(db, unit);
  if (!remaps) return tl::unexpected(remaps.error());
  std::uint32_t count = 0;
  for (const auto& [old_id, new_id] : *facts) {
    // The new hop hangs on the end of the chain: with A to B stored and a fact A to C, the row
    // added is B to C.
    const Uuid end = follow_remaps(old_id, *remaps);
    if (end == new_id) continue;
    // The walk can stop at a self-mapping or at the step limit, so its end may already have a row.
    if (remaps->contains(end)) continue;
    // If new_id already leads back to end, this row would close a loop.
    if (follow_remaps(new_id, *remaps) == end) continue;
    if (view.lives(end)) continue;
    if (!view.knows(new_id)) continue;
    auto inserted = db.execute("INSERT OR IGNORE INTO remaps (folder_id, from_id, to_id) VALUES (?1, ?2, ?3)",
                               {unit, end, new_id});
    if (!inserted) return tl::unexpected(inserted.error());
    if (*inserted > 0) {
      // Later facts in the loop must follow the hop just stored.
      remaps->emplace(end, new_id);
      if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    }
  }
  return count;
}

}  // namespace lockwren::sync
