#pragma once
// The whole start-up, in the order of the application host's start-up; its
// result is the process's exit code: 0 normally and in the sign-out mode's
// success, 1 when the data directory or the window cannot be set up, 101
// when the context thread cannot run.
namespace lockwren::app {

int run_app(int argc, const char* const* argv);

}  // namespace lockwren::app
