#pragma once
// The Windows layer's log targets, one per module.
#include <string_view>

namespace lockwren::provider {

inline constexpr std::string_view kWinTarget = "lockwren_win_provider::win";
inline constexpr std::string_view kWatchTarget = "lockwren_win_provider::win::watch";
inline constexpr std::string_view kBridgeTarget = "lockwren_win_provider::win::bridge";
inline constexpr std::string_view kFsTarget = "lockwren_win_provider::win::fs";
inline constexpr std::string_view kHydrateTarget = "lockwren_win_provider::win::hydrate";

}  // namespace lockwren::provider

namespace lockwren::provider {

inline constexpr std::string_view kProviderTarget = "lockwren_win_provider";
// Applying remote changes and the full comparison; fetching content.
inline constexpr std::string_view kRemoteTarget = "lockwren_win_provider::remote";

// Local changes, renames and moves in the folder.
inline constexpr std::string_view kLocalTarget = "lockwren_win_provider::local";

// Held deletions and the restore of refused items.
inline constexpr std::string_view kHoldTarget = "lockwren_win_provider::hold";

// Taking back deletions that did not happen on disk.
inline constexpr std::string_view kBindingTarget = "lockwren_win_provider::binding";

}  // namespace lockwren::provider
