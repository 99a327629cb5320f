#pragma once
// Single instance and the command-line sign-out, over platform/instance.hpp.
//
// stop_running_instance: true at once when no process holds the instance
// lock; else sends "stop" (a failed send counts as a request not delivered,
// and the wait still runs) and polls the lock every 100 ms until it is free
// (true) or the time-out has passed (false). Blocks its caller.
//
// sign_out_running_instance: the whole --afmelden mode; stops the running
// instance (15 s) and returns the exit code. It needs no display.
#include <chrono>
#include <filesystem>

namespace lockwren::app {

bool stop_running_instance(const std::filesystem::path& dir, std::chrono::milliseconds timeout);
int sign_out_running_instance();

}  // namespace lockwren::app
