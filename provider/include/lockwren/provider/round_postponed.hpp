#pragma once
// Three steps of the provider round that look after work left behind by
// earlier actions: postponed moves across units, deferred deletions and the
// icons of shared folders. Each takes its list out of the state under the
// state lock, decides per entry outside it, and puts back what has to wait.
// None takes apply_lock and none fails: failures are logged or kept for the
// next round.
#include <set>
#include <string>

namespace lockwren::provider {

class ProviderState;

// The postponed moves whose time has come (due at or before now) start
// again as move tasks, unless the engine does not know their item or
// target folder, has them in the trash, or cannot be asked: then the move
// is dropped, with its moves_in_flight entry, silently.
void retry_postponed_moves(ProviderState& state);

// The deferred deletions of units neither in `holds` nor held now are
// queued in the outbox (starting the unit's hold), dropped when the item is
// gone or the engine refuses for good, or kept (marking the unit for
// sending) while the item or something below it is not committed yet or
// the engine cannot be reached.
void work_deferred_deletions(ProviderState& state, const std::set<std::string>& holds);

// Sets the shared-folder icon on every mount point of the index that lacks
// it and removes it from folders that no longer mount a unit; forgets the
// folders that left the index. Nothing without an icon or an index.
void update_folder_icons(ProviderState& state);

}  // namespace lockwren::provider
