#pragma once
// The copy of the unsent local state that a sign-out which discards it keeps:
// the database file, its "-wal" and "-shm" files and the spool directory
// ("<database>.spool"), as far as each exists, copied into a new folder
// beside the data directory named "Lockwren-niet-verstuurd-<stamp>" (while
// that name is taken, "-2", "-3" ... appended). The local state itself is not
// changed. Blocking: run it on the blocking pool.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include <lockwren/app/flow_state.hpp>
#include <lockwren/client/account/ffi_error.hpp>

namespace lockwren::app {

// The folder made, or none when there was nothing to copy. Storage "path"
// when the data directory has no parent, "io" when the folder cannot be made
// or a copy fails (the half-made folder is then removed).
tl::expected<std::optional<std::filesystem::path>, client::account::FfiError> back_up_unsent_work(
    const AppPaths& paths, std::string_view stamp);

// Copies a directory tree: symbolic links are skipped, each file is hard
// linked where possible and copied otherwise; each folder is made 0700 (the
// target's parent must exist). The first failure ends it.
std::error_code copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace lockwren::app
