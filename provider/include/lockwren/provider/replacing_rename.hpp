#pragma once
// A rename that lands on a recorded file replaces it. The occupant keeps its
// node and gets the moved file's content as a modification; the moved item's
// node is deleted (its creation withdrawn when it never landed); the
// placeholder at the target is to carry the occupant's identity, written by
// local change handling from queued_identity_writes.
//
// Nothing is queued before the disk shows the moved item at the target: when
// the rename callback asks first, the rename is allowed and the target path
// kept for the next round, which finds the moved identity there (or, when
// the rename never happened, the occupant unchanged) and decides then.
#include <optional>
#include <string>

#include <lockwren/provider/item_index.hpp>
#include <lockwren/provider/provider_state.hpp>

namespace lockwren::provider {

std::optional<Refusal> replace_by_rename(ProviderState& state, const ItemRecord& moved, const ItemRecord& occupant,
                                         const std::string& target_folder, const std::string& name);

}  // namespace lockwren::provider
