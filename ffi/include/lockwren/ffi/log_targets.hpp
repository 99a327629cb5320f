#pragma once
// The facade's log targets, one per module.
#include <string_view>

namespace lockwren::ffi {

inline constexpr std::string_view kFfiEngineTarget = "lockwren_ffi::engine";
inline constexpr std::string_view kFfiEventsTarget = "lockwren_ffi::events";
inline constexpr std::string_view kFfiActionsTarget = "lockwren_ffi::actions";

}  // namespace lockwren::ffi
