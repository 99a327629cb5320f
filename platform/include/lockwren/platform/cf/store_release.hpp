#pragma once
// What becomes of a sync root's store once its registration is gone: the
// folder is left as Windows leaves an unregistered sync root. Every hydrated
// file's content moves into the unmounted root as a plain file under its
// name, in plain folders; dehydrated placeholders and all metadata go with
// the store, so no content stays behind in the data directory.
//
// Threads: no shared state; the root must have no model open in any process
// (a connected root is mounted, and a mounted root is refused).
// Blocking: file I/O throughout (renames, or copies across file systems).
// Errors (HRESULTs): a mounted root gives kErrorCloudFileInUse; a store that
// cannot be read gives kErrorInvalidData and stays on disk untouched;
// content that cannot be placed gives kErrorGenFailure and keeps the store
// (what was placed stays placed), so a later attempt can finish.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>

namespace lockwren::platform::cf {

// The directory that holds the stores' "plaatshouders": data_dir, else
// $XDG_DATA_HOME/lockwren (else ~/.local/share/lockwren); kErrorPathNotFound
// when neither is set.
CfResult<std::filesystem::path> stores_data_dir(const std::filesystem::path& data_dir);
// <data dir>/plaatshouders/<16 hex digits of BLAKE3(sync-root id)>.
std::filesystem::path store_dir_of(const std::filesystem::path& data_dir, std::string_view sync_root_id);

struct StoreOnDisk {
  std::filesystem::path dir;
  std::string sync_root_id;  // empty when the store cannot be read
};
// Every store below the data directory.
std::vector<StoreOnDisk> stores_on_disk(const std::filesystem::path& data_dir);

struct ReleasedStore {
  std::size_t files = 0;    // content now a plain file under the root
  std::size_t dropped = 0;  // placeholders without their content, gone
  std::size_t failed = 0;   // content that could not be placed (the store stays)
};
// Moves the store's content into `root` and removes the store. A name taken
// in the root gets the numbered form "<stem> (n)<extension>": nothing is
// written over. A mount a crashed host left on the root is cleared first.
CfResult<ReleasedStore> release_store(const std::filesystem::path& store_dir, const std::filesystem::path& root);

}  // namespace lockwren::platform::cf
