#include <lockwren/platform/cf/fuse_front.hpp>
#include <lockwren/platform/desktop_shell.hpp>

#include <glib.h>
#include <sys/wait.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace lockwren::platform {

namespace {
constexpr std::chrono::seconds kOpenerVerdict{3};
}  // namespace

bool open_folder(const std::filesystem::path& folder, const std::filesystem::path& program) {
  // The synchronised folder is this process's own mount, which refuses a
  // look from this process (EDEADLK) and serves the opener, another process;
  // the mount table answers without asking the mount.
  std::error_code error;
  const bool folder_there = cf::is_mount_point(folder) || std::filesystem::is_directory(folder, error) ||
                            error == std::errc::resource_deadlock_would_occur;
  if (!folder_there || !program.is_absolute()) return false;
  std::string program_text = program.string();
  std::string folder_text = folder.string();
  char* argv[] = {program_text.data(), folder_text.data(), nullptr};
  // No G_SPAWN_SEARCH_PATH and no shell: the program by its path, the folder
  // as one argument.
  GError* spawn_error = nullptr;
  GPid child = 0;
  const gboolean started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child,
                                         &spawn_error);
  if (spawn_error != nullptr) g_error_free(spawn_error);
  if (started != TRUE) return false;
  // xdg-open hands the folder on and ends at once; ending with a failure
  // (no file manager) must reach the person, not only the terminal. One
  // still running after the wait has taken the folder itself.
  const auto until = std::chrono::steady_clock::now() + kOpenerVerdict;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ended < 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_child_watch_add(
      child, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
  return true;
}

}  // namespace lockwren::platform
