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
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <lockwren/provider/item_index.hpp>
#include <lockwren/provider/provider_state.hpp>

namespace lockwren::provider {

std::optional<Refusal> replace_by_rename(ProviderState& state, const ItemRecord& moved, const ItemRecord& occupant,
                                         const std::string& target_folder, const std::string& name);
// Nothing stands at `path`, where a file moved over the one recorded there
// waited to be looked at: it replaced that one and moved on, so the file
// recorded there is gone.
void retire_vacated(ProviderState& state, const std::string& path);

// What a callback on a placeholder acts on. A file moved over a recorded one
// is that one's next version as soon as it stands there: when the move has
// not been settled yet (not looked at, or the occupant's identity not yet
// written onto it), it is settled and the occupant's identity answered,
// with its pending identity write taken out; the caller puts that back where
// the placeholder ends, unless it is removed. When the occupant's identity
// was written after the callback read the moved file's, the one written is
// answered.
struct IdentityInEffect {
  std::vector<std::uint8_t> identity;
  std::optional<QueuedIdentityWrite> queued;
};
IdentityInEffect identity_in_effect(ProviderState& state, std::span<const std::uint8_t> identity,
                                    const std::string& path);
// A rename about to replace the file at `path` (absolute): when the file
// there was itself moved over a recorded one and not yet looked at, that
// move is settled first, or the file would vanish unseen.
void settle_replaced_target(ProviderState& state, const std::string& path);
// Queues the taken identity write again for the placeholder now at `path`.
void put_back_identity_write(ProviderState& state, const IdentityInEffect& effect, const std::string& path);

}  // namespace lockwren::provider
