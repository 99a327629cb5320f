#pragma once
// The first synchronisation of a connection, run by the watcher's worker
// before it hands over any change: deletions an earlier run left queued in
// the outbox are held (so nothing is deleted on the server before the folder
// was compared), the engine's mount pass runs when nothing had to be held,
// and then the remote tree is compared with the disk in full, which builds
// the item index. Until then local changes are dropped.
//
// Blocks the calling thread; takes apply_lock for the comparison only.
#include <tl/expected.hpp>

#include <lockwren/provider/provider_error.hpp>

namespace lockwren::provider {

class ProviderState;

// The comparison's result; the worker tries again later on an error.
tl::expected<void, ProviderError> first_sync(ProviderState& state);

}  // namespace lockwren::provider
