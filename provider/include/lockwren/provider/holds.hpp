#pragma once
// The units whose deletions are held, as the loop and the round ask for
// them. A hold whose deadline is now or earlier has ended.
#include <set>
#include <string>

namespace lockwren::provider {

class ProviderState;

// Drops the ended holds and gives the units still held.
std::set<std::string> current_holds(ProviderState& state);

}  // namespace lockwren::provider
