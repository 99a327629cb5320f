#pragma once
// Takes back a queued deletion whose item is still on disk under the same
// identity: Windows reported the deletion (or a move out of the folder) but
// it did not happen. Left alone, the deletion would remove the item on the
// server and every other device while it still sits here.
//
// `path` is the callback's plain full path (it is matched against the root
// as given). Nothing happens for an identity that does not parse, a path
// outside the folder, a missing placeholder or one of another item (versions
// are not compared). Otherwise the item's queued deletion is cancelled and
// the item goes through the local change handling again, as if the watcher
// had reported it. Never fails towards its caller.
//
// Threads: the review thread. No lock across the engine or Windows call;
// apply_lock is held while the item is handled again.
#include <cstdint>
#include <span>
#include <string>

namespace lockwren::provider {

class ProviderState;

void revoke_deletion(ProviderState& state, std::span<const std::uint8_t> identity, const std::string& path);

}  // namespace lockwren::provider
