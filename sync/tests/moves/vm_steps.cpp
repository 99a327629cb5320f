/*
 * Defines sqlite3_reset and sqlite3_finalize itself, so that calls are counted here and then
 * passed on to the real functions found through dlsym.
 */
#include "moves/vm_steps.hpp"

#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <string_view>

// Every statement of the process passes here when it is reset or finalized.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_vm_steps{0};
std::atomic<std::int64_t> g_begun{0};

void take_steps(sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  // The final 1 zeroes the statement's counter, even while counting is off, so a reused statement
  // does not bring in steps already taken.
  const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
  if (!g_counting.load()) return;
  g_vm_steps += steps;
  const char* sql = sqlite3_sql(stmt);
  // A BEGIN that never ran, or is finalized after its reset, has zero steps and is not counted
  // again.
  if (steps > 0 && sql != nullptr && std::string_view(sql).starts_with("BEGIN")) ++g_begun;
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
  // The steps are read first, because finalizing destroys the statement.
  take_steps(stmt);
  return real(stmt);
}

namespace lockwren::sync::test {

void start_vm_steps() {
  g_vm_steps = 0;
  g_begun = 0;
  g_counting = true;
}

std::int64_t stop_vm_steps() {
  g_counting = false;
  return g_vm_steps.load();
}

std::int64_t transactions_begun() { return g_begun.load(); }

}  // namespace lockwren::sync::test
