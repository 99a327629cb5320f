#pragma once
// The lasting memory of what an old id became in a unit (a recreated item,
// an own node that carried on under a new id, a folder merged into an
// existing one). Written only from observed outbox facts, with INSERT OR
// IGNORE: the first fact for an id wins and is never overwritten; rows are
// never deleted. Chains (A -> B, B -> C) are followed by the readers.
#include <cstdint>
#include <functional>

#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

// What the recording needs of the unit's in-memory view: whether an id is
// a live node of the unit, and whether the view knows an id at all (its node
// map or its second node list).
struct RemapView {
  std::function<bool(const Uuid&)> lives;
  std::function<bool(const Uuid&)> knows;
};

sqlite::Result<RemapMap> load_remaps(sqlite::Connection& db, const Uuid& unit);

// Records the facts the unit's outbox offers (successor 1 in committing or
// done, successor 2 in done), each for the end of the old id's chain; a fact
// that would close a cycle, whose old id still lives, or whose new id the
// view does not know yet is skipped (the row offers it again next time).
// The number of rows inserted.
sqlite::Result<std::uint32_t> record_observed_remaps(sqlite::Connection& db, const Uuid& unit, const RemapView& view);

}  // namespace lockwren::sync
