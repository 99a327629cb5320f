#pragma once
// Counts the SQLite virtual-machine steps of the statements of this process
// while counting is on: the rows they touched, whatever they returned. A
// statement's steps are taken when it is reset or finalized.
#include <cstdint>

namespace lockwren::sync::test {

// Starts counting from zero.
void start_vm_steps();
// Stops counting; the steps counted since the start.
std::int64_t stop_vm_steps();

}  // namespace lockwren::sync::test
