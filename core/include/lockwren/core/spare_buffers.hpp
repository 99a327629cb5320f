#pragma once
// The freed large buffers (allocate_large in bytes.hpp) kept for reuse.

namespace lockwren::core {

// Unmaps them all: a process that has gone quiet gives them back instead of
// holding them resident. Any thread.
void release_spare_buffers() noexcept;

}  // namespace lockwren::core
