#pragma once
// One provider round: the work piled up since the previous round, in a fixed
// order: the paths to look at again (local pass), the postponed moves across
// units, sending ("versturen"), the deferred deletions, the remote pass over
// the engine's changes feed (or the full comparison) and the folder icons.
//
// Runs on the runtime's blocking pool, started only by the background round,
// so rounds never overlap. apply_lock is held over the local pass and over
// the remote pass, never between them. Every shared list is taken out of the
// state whole and worked on outside the state lock; what has to wait is put
// back for the next round. While a burst of local changes is being handled
// a round only sends what the burst queued so far, also when the burst
// begins while the round waits for apply_lock; a whole round follows once
// the burst has ended.
//
// Only the stop check and the remote pass decide the result: success when
// stopping or when the feed was applied, the comparison's result when one
// ran, the converted engine error when the feed could not be read. Other
// steps log their failures and put their work back.
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/provider/provider_error.hpp>

namespace lockwren::provider {

class ProviderState;

// The feed is read in pages of this many entries, all before any is applied.
inline constexpr std::uint32_t kChangesPageLimit = 500;

tl::expected<void, ProviderError> provider_round(ProviderState& state);

// Relative paths ordered component by component, each component byte by
// byte: a folder sorts before everything inside it ("a" < "a/b" < "a-b").
bool path_component_less(const std::string& a, const std::string& b);

// The local pass: retry_paths and waiting_paths taken whole, joined, and
// each path handed to the local change handling in component order; a path
// noted in watcher_paths is taken out of it and handled as from the watcher.
// Takes apply_lock.
void local_pass(ProviderState& state);

// The sending step with the current holds: held units, and units filling
// (units_filling), stay in units_to_send; the other units taken from it, then the units of the
// pending outbox work (a deletion holds its unit instead), are each pushed
// once; a unit whose push fails goes back into units_to_send. The items
// whose deletions a push turned down go to retry_keys.
void send_units(ProviderState& state, const std::set<std::string>& holds);
// The units the sending step pushes, in order (holding units as it goes).
std::vector<std::string> send_list(ProviderState& state, const std::set<std::string>& holds);

}  // namespace lockwren::provider
