#pragma once
// The tray's tooltip text for a status.
#include <string>

#include <lockwren/app/flow_state.hpp>

namespace lockwren::app {

// "Lockwren: " and the headline, cut to its first 120 Unicode scalar values.
std::string tray_tooltip(const Status& status);

}  // namespace lockwren::app
