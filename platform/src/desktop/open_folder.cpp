#include <lockwren/platform/cf/fuse_front.hpp>
#include <lockwren/platform/desktop_shell.hpp>

#include <glib.h>

#include <system_error>

namespace lockwren::platform {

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
  // as one argument; without DO_NOT_REAP_CHILD GLib reaps the child.
  GError* spawn_error = nullptr;
  const gboolean started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                                         &spawn_error);
  if (spawn_error != nullptr) g_error_free(spawn_error);
  return started == TRUE;
}

}  // namespace lockwren::platform
