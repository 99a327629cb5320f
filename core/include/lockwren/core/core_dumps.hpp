#pragma once
// Keeping secrets out of core files.

namespace lockwren::core {

// Marks the process not dumpable (no core file, no attaching by other
// processes of the user), so no secret of the heap lands on disk after a
// crash. The large buffers of bytes.hpp are left out of dumps on their own.
// True when the system took the setting.
bool keep_secrets_out_of_core_dumps() noexcept;

}  // namespace lockwren::core
