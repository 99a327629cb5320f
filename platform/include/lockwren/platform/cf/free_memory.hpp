#pragma once
// Gives the pages of freed heap memory back to the system. The C library
// keeps what its per-thread arenas freed: a burst of many files through the
// mount allocates and frees on dozens of threads, and the process would keep
// its high-water mark in every arena for good. Any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace lockwren::platform::cf {

// Returns the free pages of every arena, unless the last return was less
// than `min_gap` ago; true when it ran.
bool return_free_memory(std::chrono::milliseconds min_gap = std::chrono::milliseconds(0));

// How often return_free_memory ran in this process.
std::uint64_t free_memory_returns();

// A cache that return_free_memory first asks to drop what it holds unused
// (a database's page cache), for as long as the handle lives. `release` runs
// on the returning thread and must not wait for a lock.
std::shared_ptr<void> on_return_free_memory(std::function<void()> release);

}  // namespace lockwren::platform::cf
