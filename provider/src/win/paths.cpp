/*
 * Builds, compares and shortens paths, reads and changes file attributes, and translates system
 * errors into provider errors. Paths are joined with forward slashes, but splitting accepts
 * backslashes as well. The opening and attribute-reading helpers first pass through long_path,
 * which refuses embedded NULs, and path comparison goes through path_key so that case is treated
 * alike. The attribute setters read the current value before they write. A per-thread counter
 * separately records whether the current thread is inside callback work.
 */
#include <lockwren/provider/win/paths.hpp>

#include <limits>
#include <vector>

#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/windows_names.hpp>

namespace lockwren::provider::win {

namespace {

// A depth rather than a flag, so that leaving an inner callback does not end the outer one. Each
// thread has its own, so enter and leave must be paired on the same thread.
thread_local std::uint32_t callback_work = 0;

// Equal to kAttributeMask except for the lowest bit, the read-only flag, so set_readonly_attribute
// starts with that flag cleared.
constexpr std::uint32_t kReadonlyKeepMask = 0x183126;
constexpr std::uint32_t kAttributeMask = 0x183127;

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // Empty parts are skipped: "/a//b/" gives "a" and "b", and an empty path gives nothing. The
  // views point into the given path, so its text must outlive the result.
  while (at <= path.size()) {
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

ProviderResult<std::string> long_path(std::string_view path) {
  // A system call taking a NUL-terminated path would stop at the NUL and act on a different,
  // shorter path.
  if (path.find('\0') != std::string_view::npos) return tl::unexpected(ProviderError::file("pad"));
  return std::string(path);
}

std::string long_path_buf(std::string_view path) { return std::string(path); }

std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  // Only the drive form loses its prefix: "\\?\C:\x" becomes "C:\x". A "\\?\UNC\" path has no
  // colon at index 5 and stays whole, since without the prefix it would mean something else.
  if (path.size() >= 6 && path.substr(0, 4) == kPrefix && path[5] == ':') return std::string(path.substr(4));
  return std::string(path);
}

ProviderResult<std::string> join_under_root(std::string_view root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return tl::unexpected(ProviderError::file("pad"));
  std::string out = long_path_buf(root);
  if (relative.empty()) return out;
  // A leading separator marks an absolute path, which has no place under the root.
  if (is_separator(relative.front())) return tl::unexpected(ProviderError::file("pad"));
  for (std::string_view part : components(relative)) {
    if (part == ".") continue;
    // Parent steps are refused rather than resolved, so the joined text cannot climb above the
    // root. Single dots and doubled separators simply vanish: "/r" with "a\./b" gives "/r/a/b".
    if (part == "..") return tl::unexpected(ProviderError::file("pad"));
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

std::string long_path_name(cf::CloudFiles& files, std::string_view path) {
  auto checked = long_path(path);
  // Lookup is best effort: a refused path or a failed call returns the input, so the result does
  // not prove that the file exists.
  if (!checked) return std::string(path);
  auto named = files.long_path_name(*checked);
  if (!named) return std::string(path);
  return strip_verbatim_prefix(*named);
}

std::string relative_path_in_root(cf::CloudFiles& files, std::string_view root, std::string_view path) {
  std::string reported(path);
  for (char& c : reported) {
    if (c == '\\') c = '/';
  }
  // Windows short names such as "DOCUME~1" contain a tilde. Without one there is nothing to
  // expand, and the file system call is saved.
  if (reported.find('~') == std::string::npos) return reported;
  std::string joined(root);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += reported;
  const std::string longer = long_path_name(files, joined);
  const auto root_parts = components(root);
  const auto long_parts = components(longer);
  std::size_t i = 0;
  for (; i < root_parts.size(); ++i) {
    // The expanded path must still start with the root, part by part and ignoring case; otherwise
    // the reported path is kept. With root "/data/Sync", "DOCUME~1\a.txt" may expand to
    // "/data/Sync/Documents/a.txt", of which "Documents/a.txt" remains.
    if (i >= long_parts.size() || !same_path_key(root_parts[i], long_parts[i])) return reported;
  }
  std::string out;
  for (; i < long_parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += long_parts[i];
  }
  return out;
}

std::string relative_to_root(std::string_view root, std::string_view full) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // The slash after the root is required, so with root "/sync" the path "/sync/a/b" gives "a/b"
  // while "/sync2/a" is not mistaken for a child. The comparison is exact about case. A path
  // outside the root comes back unchanged, and the root itself gives an empty string.
  if (full.size() > root.size() && full.substr(0, root.size()) == root && full[root.size()] == '/') {
    return std::string(full.substr(root.size() + 1));
  }
  if (full == root) return {};
  return std::string(full);
}

std::string path_key(std::string_view path) { return platform::cf::fold_case(path); }

bool same_path_key(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

cf::CfResult<cf::FileHandle> open_handle(cf::CloudFiles& files, std::string_view path, std::uint32_t access,
                                         std::uint32_t share, std::uint32_t disposition, std::uint32_t flags) {
  auto checked = long_path(path);
  // The refusal is turned into a Windows code so that callers handle one kind of error.
  if (!checked) return tl::unexpected(cf::kErrorInvalidName);
  return files.create_file(*checked, access, share, disposition, flags);
}

std::optional<std::uint32_t> file_attributes(cf::CloudFiles& files, std::string_view path) {
  auto checked = long_path(path);
  if (!checked) return std::nullopt;
  auto attributes = files.file_attributes(*checked);
  if (!attributes) return std::nullopt;
  return *attributes;
}

bool set_readonly_attribute(cf::CloudFiles& files, std::string_view path, bool readonly) {
  auto current = file_attributes(files, path);
  if (!current) return false;
  std::uint32_t value = *current & kReadonlyKeepMask;
  if (readonly) value |= cf::kFileAttributeReadonly;
  // Clearing read-only on a file with no other kept attribute leaves zero; the normal attribute is
  // how Windows expresses that no others are set.
  if (value == 0) value = cf::kFileAttributeNormal;
  return files.set_file_attributes(path, value).has_value();
}

bool update_attributes(cf::CloudFiles& files, std::string_view path, std::uint32_t set, std::uint32_t clear) {
  auto current = file_attributes(files, path);
  if (!current) return false;
  const std::uint32_t masked = *current & kAttributeMask;
  // A bit present in both arguments ends up set, because clear is applied only to the current
  // value.
  std::uint32_t value = set | (masked & ~clear);
  const std::uint32_t written = value == 0 ? cf::kFileAttributeNormal : value;
  // Both sides get the same treatment of zero. The mask drops the normal flag, so an ordinary file
  // reads as zero here, and without this line an update that changes nothing would still write.
  const std::uint32_t compared = masked == 0 ? cf::kFileAttributeNormal : masked;
  if (written == compared) return true;
  return files.set_file_attributes(path, written).has_value();
}

ProviderResult<FileStamp> file_stamp_by_handle(cf::CloudFiles& files, const cf::FileHandle& handle) {
  auto basic = files.basic_info(handle);
  if (!basic) return tl::unexpected(provider_error_from_hresult(basic.error()));
  auto standard = files.standard_info(handle);
  if (!standard) return tl::unexpected(provider_error_from_hresult(standard.error()));
  // Both queries use the same handle, so a rename in between cannot mix two files. A negative size
  // is stored as zero.
  return FileStamp{standard->end_of_file > 0 ? standard->end_of_file : 0, basic->last_write_time, basic->change_time};
}

ProviderError provider_error_from_hresult(cf::HResult code) {
  // The cast lets the literals, whose top bit is set, match a signed code. HRESULTs of the form
  // 0x8007xxxx carry a Win32 error in the low 16 bits: 0x80070020 holds 32, a sharing violation,
  // and so becomes in_use.
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80070002:
    case 0x80070003: return ProviderError::of(ProviderErrorKind::missing);
    case 0x80070005:
    case 0x80070020:
    case 0x80070021: return ProviderError::of(ProviderErrorKind::in_use);
    case 0x80070050:
    case 0x800700B7: return ProviderError::of(ProviderErrorKind::occupied);
    case 0x80070091: return ProviderError::file("niet leeg");
    default: return ProviderError::file("windows");
  }
}

ProviderError provider_error_from_io(const std::error_code& error) {
  // Comparing the generic condition makes platform-specific codes match the std::errc values.
  // Denied access counts as in_use, in line with the HRESULT mapping above.
  const std::error_condition condition = error.default_error_condition();
  if (condition == std::errc::no_such_file_or_directory) return ProviderError::of(ProviderErrorKind::missing);
  if (condition == std::errc::permission_denied || condition == std::errc::operation_not_permitted ||
      condition == std::errc::device_or_resource_busy) {
    return ProviderError::of(ProviderErrorKind::in_use);
  }
  if (condition == std::errc::file_exists) return ProviderError::of(ProviderErrorKind::occupied);
  if (condition == std::errc::directory_not_empty) return ProviderError::file("niet leeg");
  return ProviderError::file("io");
}

void enter_callback_work() noexcept {
  // Stops at the maximum, since wrapping to zero would make in_callback_work report false in the
  // middle of a callback.
  if (callback_work != std::numeric_limits<std::uint32_t>::max()) ++callback_work;
}
void leave_callback_work() noexcept {
  // An unmatched leave does nothing; going below zero would wrap to the maximum and mark the
  // thread as busy.
  if (callback_work != 0) --callback_work;
}
bool in_callback_work() noexcept { return callback_work != 0; }

}  // namespace lockwren::provider::win
