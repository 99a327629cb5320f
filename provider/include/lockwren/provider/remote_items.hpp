#pragma once
// Per-item decisions for remote changes: a new remote item gets its
// placeholder, a known one goes to the update step (remote_apply.hpp), and
// the local item of a vanished one is removed, unless it holds the only copy
// of something, in which case it is queued again as a new item ("redden").
// Local creations that landed are settled here, and one the engine merged
// into another item takes that item's identity.
//
// Same threading as remote_apply.hpp: the caller holds apply_lock; failures
// end in retry_keys, retry_paths or a log event, never in an error result.
#include <cstdint>
#include <optional>
#include <string>

#include <lockwren/provider/remote_apply.hpp>

namespace lockwren::provider {

// Depth past which a chain of parents and children is no longer followed.
inline constexpr std::uint32_t kMaxApplyDepth = 64;

enum class VanishOutcome : std::uint8_t { removed, rescue, deferred };

void apply_remote_item(ProviderState& state, const std::string& key, std::uint32_t depth, HydrateList& hydrate);
void place_remote_item(ProviderState& state, const ItemInfo& info, std::uint32_t depth, HydrateList& hydrate);
void apply_remote_children(ProviderState& state, const std::string& folder, std::uint32_t depth, HydrateList& hydrate);
// apply_remote_children with a list of its own, fetched at the end.
void apply_remote_subtree(ProviderState& state, const std::string& folder);
VanishOutcome remove_vanished_item(ProviderState& state, const std::string& key);
void rescue_item(ProviderState& state, const std::string& key, const std::optional<std::string>& parent_override);
// The path of a local item that waits to be given this key's identity.
std::optional<std::string> pending_identity_path(ProviderState& state, const std::string& key);
void settle_merges(ProviderState& state, HydrateList& hydrate);

ItemRecord record_from_item(const ItemInfo& info, const std::string& parent, const std::string& name);
win::PlaceholderSpec placeholder_spec_from_item(const ItemInfo& info, const std::string& name, std::uint64_t version);

}  // namespace lockwren::provider
