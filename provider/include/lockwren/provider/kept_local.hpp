#pragma once
// Files pinned to stay local must have their content on disk. Each step of
// the provider that finds such a file (a new remote file, new content, a
// restore, a pin, a full comparison) appends its relative path to a
// HydrateList of its own and hands the whole list over once, when it is done.
//
// hydrate_kept_local gives the list to the application's path callback when
// one is installed (it queues the paths for its own fetching thread and
// returns at once); without one it hydrates the files one after the other on
// the calling thread, which waits for each. A file that cannot be fetched is
// logged and left: a later step appends it again. While the provider stops,
// the list is dropped.
//
// Threads: the thread of the step that filled the list; it must hold no lock
// of the provider, since each hydration is served by the fetch workers.
#include <string>
#include <vector>

namespace lockwren::provider {

class ProviderState;

// Relative paths below the synchronised folder, in the order found; a path
// may occur more than once.
using HydrateList = std::vector<std::string>;

void hydrate_kept_local(ProviderState& state, HydrateList list);

// Whether the engine says the item is to be kept local (its own policy or
// an ancestor's); an engine error counts as no.
bool is_kept_local(ProviderState& state, const std::string& key);

}  // namespace lockwren::provider
