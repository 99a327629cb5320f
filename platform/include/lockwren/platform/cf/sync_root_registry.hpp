#pragma once
// The per-user registry of sync roots: $XDG_CONFIG_HOME/lockwren/syncroots.json
// (else ~/.config), outside the data directory so that setting the data
// directory aside keeps the registrations, as Windows does.
//
// Threads and processes: writes take flock on syncroots.lock beside the file,
// write a temporary file, fsync it and rename it over the file, so readers see
// the old or the new registry, never a torn one. Every call blocks on I/O.
// Errors (HRESULTs): register on a path that is not a directory gives
// kErrorFileNotFound; another id for the same or an overlapping path gives
// kErrorCloudFileOverlappingRegistration; unregister of an unknown id gives
// kErrorNotFound; an unreadable file gives kErrorInvalidData (an unreadable
// record is skipped). Unregistering leaves the store on disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>

namespace lockwren::platform::cf {

struct SyncRootRecord {
  std::string id;
  std::string path;  // absolute
  std::string display_name;
  std::string icon;
  std::uint32_t hydration_policy = 0;
  std::uint32_t hydration_policy_modifier = 0;
  std::uint32_t population_policy = 0;
  std::uint32_t in_sync_policy = 0;
  std::uint32_t hardlink_policy = 0;
  std::uint32_t protection_mode = 0;
  std::string version;
  bool allow_pinning = false;
  std::string context_hex;  // the context bytes as lower-case hex
  std::string store;        // the store directory
};

class SyncRootRegistry {
 public:
  explicit SyncRootRegistry(std::filesystem::path file) : file_(std::move(file)) {}
  // The per-user place; fails with kErrorPathNotFound when neither
  // XDG_CONFIG_HOME nor HOME is set.
  static CfResult<std::filesystem::path> default_file();

  CfResult<void> register_root(const SyncRootRecord& record);
  CfResult<void> unregister_root(std::string_view id);
  CfResult<std::vector<SyncRootRecord>> current_sync_roots() const;
  // The record whose path is this path or an ancestor of it.
  CfResult<std::optional<SyncRootRecord>> root_of(std::string_view path) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace lockwren::platform::cf
