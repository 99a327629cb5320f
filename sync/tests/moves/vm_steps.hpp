#pragma once
// Counts the SQLite virtual-machine steps of the statements of this process
// while counting is on: the rows they touched, whatever they returned. A
// statement's steps are taken when it is reset or finalized; so is a BEGIN
// that ran, as one transaction begun.
#include <cstdint>

namespace lockwren::sync::test {

// Starts counting from zero.
void start_vm_steps();
// Stops counting; the steps counted since the start.
std::int64_t stop_vm_steps();
// The transactions begun while counting was on, up to the last stop.
std::int64_t transactions_begun();

}  // namespace lockwren::sync::test
