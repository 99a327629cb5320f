#pragma once
// Before fetched content is written into a file: every directory on the way
// must exist and be a real directory (not a file, not a link). Only
// SyncFs::stat is used; nothing on disk changes.
//
// Paths follow the Linux rules: "/" separates components (a backslash is part
// of a name), empty components and a trailing separator are ignored, "." is
// skipped except as the first component of a relative path, and ".." is
// always a component. A component that stat refuses with PermissionDenied
// (the directories above a root, or an access-denied answer) is passed over.
#include <filesystem>
#include <optional>

#include <lockwren/sync/fs/sync_fs.hpp>

namespace lockwren::sync {

// The destination's parent directory, as written in path. InvalidInput for
// no file name, no parent, or "." / ".." inside the parent; NotFound for a
// missing directory; NotADirectory for a file or link on the way; any other
// stat error unchanged.
FsResult<std::filesystem::path> check_parent_dirs(SyncFs& fs, const std::filesystem::path& path);

// The parent directory check_parent_dirs would return, from the text alone,
// for an absolute path without "." or ".." components and with a file name;
// none for any other path. A file made in that directory through SyncFs
// meets every directory on the way as the check does (missing: NotFound; a
// file or link: NotADirectory), so it needs no check of its own.
std::optional<std::filesystem::path> plain_parent_dir(const std::filesystem::path& path);

}  // namespace lockwren::sync
