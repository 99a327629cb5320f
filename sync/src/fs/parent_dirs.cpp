/*
 * Finds the directory that holds a path's last name, in two ways: one walks the parent from the
 * top and asks the file system about one prefix after another, the other judges the text alone and
 * answers none where it is not plain. Both first trim separators at the end, so "/a/b/" and "/a/b"
 * have the same parent.
 */
#include <lockwren/sync/fs/parent_dirs.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace lockwren::sync {

namespace {

tl::unexpected<SyncError> io_fail(IoErrorKind kind) { return tl::unexpected(io_error_from_kind(kind)); }

// The text without separators at its end; a path of separators only stays "/".
std::string trim_trailing(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

FsResult<std::filesystem::path> check_parent_dirs(SyncFs& fs, const std::filesystem::path& path) {
  const std::string text = trim_trailing(path.native());
  const auto cut = text.rfind('/');
  const std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return io_fail(IoErrorKind::InvalidInput);
  if (cut == std::string::npos) return io_fail(IoErrorKind::InvalidInput);
  const std::string parent = cut == 0 ? std::string("/") : trim_trailing(text.substr(0, cut));

  const bool rooted = parent.front() == '/';
  std::string running = rooted ? "/" : "";
  std::vector<std::string> steps;
  if (rooted) steps.push_back("/");
  std::size_t start = 0;
  bool first = true;
  while (start <= parent.size()) {
    const auto end = std::min(parent.find('/', start), parent.size());
    const std::string component = parent.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    // A "." that leads a relative parent is kept so that the loop below refuses it; one further in
    // is dropped, so "/a/./b" is checked as "/", "/a" and "/a/b".
    const bool leading_dot = component == "." && first && !rooted;
    first = false;
    if (component == "." && !leading_dot) continue;
    steps.push_back(component);
  }

  running.clear();
  for (const auto& component : steps) {
    if (component == "." || component == "..") return io_fail(IoErrorKind::InvalidInput);
    if (component == "/") {
      running = "/";
    } else {
      if (!running.empty() && running.back() != '/') running += '/';
      running += component;
    }
    auto stat = fs.stat(running);
    if (!stat) {
      // The Linux SyncFs answers this for a path outside its roots, such as an ancestor of a root;
      // the walk goes on, since deeper prefixes may lie inside.
      if (stat.error() == io_error_from_kind(IoErrorKind::PermissionDenied)) continue;
      return tl::unexpected(stat.error());
    }
    if (!*stat) return io_fail(IoErrorKind::NotFound);
    // A link fails here even when it leads to a directory, since stat describes the link itself.
    if ((*stat)->kind != FsKind::directory) return io_fail(IoErrorKind::NotADirectory);
  }
  return std::filesystem::path(parent);
}

std::optional<std::filesystem::path> plain_parent_dir(const std::filesystem::path& path) {
  const std::string text = trim_trailing(path.native());
  if (text.empty() || text.front() != '/') return std::nullopt;
  const auto cut = text.rfind('/');
  // A name directly under "/" gets none, where check_parent_dirs would answer "/".
  if (cut == 0 || cut + 1 == text.size()) return std::nullopt;
  for (std::size_t start = 1; start <= text.size();) {
    const auto end = std::min(text.find('/', start), text.size());
    const std::string_view component(text.data() + start, end - start);
    if (component == "." || component == "..") return std::nullopt;
    start = end + 1;
  }
  return std::filesystem::path(trim_trailing(text.substr(0, cut)));
}

}  // namespace lockwren::sync
