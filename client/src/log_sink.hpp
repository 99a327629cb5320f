#pragma once
// The one sink every event goes through, and the level mapping, shared with
// the test support's capture.
#include <spdlog/sinks/dist_sink.h>

#include <lockwren/client/log.hpp>

namespace lockwren::client::log::detail {

// A fan-out to standard error and to whatever captures are attached.
spdlog::sinks::dist_sink_mt& shared_sink();

Level from_spdlog(spdlog::level::level_enum level);

}  // namespace lockwren::client::log::detail
