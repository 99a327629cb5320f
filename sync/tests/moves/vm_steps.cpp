#include "moves/vm_steps.hpp"

#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>

// Every statement of the process passes here when it is reset or finalized.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_vm_steps{0};

void take_steps(sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
  if (g_counting.load()) g_vm_steps += steps;
}
}  // namespace

extern "C" int sqlite3_reset(sqlite3_stmt* stmt) {
  using Fn = int (*)(sqlite3_stmt*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "sqlite3_reset"));
  take_steps(stmt);
  return real(stmt);
}

extern "C" int sqlite3_finalize(sqlite3_stmt* stmt) {
  using Fn = int (*)(sqlite3_stmt*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "sqlite3_finalize"));
  take_steps(stmt);
  return real(stmt);
}

namespace lockwren::sync::test {

void start_vm_steps() {
  g_vm_steps = 0;
  g_counting = true;
}

std::int64_t stop_vm_steps() {
  g_counting = false;
  return g_vm_steps.load();
}

}  // namespace lockwren::sync::test
