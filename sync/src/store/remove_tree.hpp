#pragma once
// Removing a directory tree without ever following a symbolic link: every
// entry is opened relative to its parent's descriptor with O_NOFOLLOW, so a
// link (or a directory swapped for a link meanwhile) is unlinked itself and
// what it points to is never touched.
#include <filesystem>

namespace lockwren::sync::detail {

// 0 on success, otherwise the errno of the first failure. Entries that vanish
// meanwhile are fine.
int remove_tree_nofollow(const std::filesystem::path& dir);

}  // namespace lockwren::sync::detail
