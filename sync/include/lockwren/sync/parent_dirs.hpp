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

#include <lockwren/sync/sync_fs.hpp>

namespace lockwren::sync {

// The destination's parent directory, as written in path. InvalidInput for
// no file name, no parent, or "." / ".." inside the parent; NotFound for a
// missing directory; NotADirectory for a file or link on the way; any other
// stat error unchanged.
FsResult<std::filesystem::path> check_parent_dirs(SyncFs& fs, const std::filesystem::path& path);

}  // namespace lockwren::sync
