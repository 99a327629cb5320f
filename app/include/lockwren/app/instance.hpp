#pragma once
// Single instance and the command-line sign-out, over platform/instance.hpp.
//
// stop_running_instance: true at once when no process holds the instance
// lock; else sends "stop" (a failed send counts as a request not delivered,
// and the wait still runs) and polls the lock every 100 ms until it is free
// (true) or the time-out has passed (false). Blocks its caller.
//
// sign_out_running_instance: the whole --afmelden mode; stops the running
// instance (15 s), then removes every sync-root registration of this program
// for this user, and returns the exit code: 0 when all were removed, 1 when
// the list could not be read or one could not be removed (the others are
// still tried). It touches no profile, secret or database, and needs no
// display. The registry is the per-user one unless a place is given.
#include <chrono>
#include <filesystem>

#include <lockwren/provider/win/registration.hpp>

namespace lockwren::app {

bool stop_running_instance(const std::filesystem::path& dir, std::chrono::milliseconds timeout);
int sign_out_running_instance(const provider::win::RegistryPlace& registry = {});

}  // namespace lockwren::app
