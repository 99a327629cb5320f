#pragma once
// Paths, handles, attributes and error translation of the Windows layer,
// all addressed relative to the sync root. On Linux full paths are native
// absolute paths with '/', so the extended-length prefix never applies:
// long_path only refuses U+0000 and long_path_buf is the identity. Relative
// paths take '/' or '\' as separators alike. No function keeps state but the
// per-thread callback-work counter; none logs; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/provider/provider_error.hpp>

namespace lockwren::provider::win {

namespace cf = platform::cf;

template <class T>
using ProviderResult = tl::expected<T, ProviderError>;

// Size (0 when not positive), last-write and change times (Windows file times).
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t last_write = 0;
  std::int64_t change_time = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A path as the seam takes it; U+0000 anywhere gives kind 4 "pad".
ProviderResult<std::string> long_path(std::string_view path);
std::string long_path_buf(std::string_view path);
// Removes a leading "\\?\" before a drive letter and ':'; else unchanged.
std::string strip_verbatim_prefix(std::string_view path);
// Root joined with each component of relative: "." skipped, a plain name
// appended; "..", a leading separator or U+0000 refuse the whole path with
// kind 4 "pad". Empty relative: the root.
ProviderResult<std::string> join_under_root(std::string_view root, std::string_view relative);
// The seam's long name of the path; the path unchanged on any failure.
std::string long_path_name(cf::CloudFiles& files, std::string_view path);
// A watcher-reported path ('\'-separated) as a '/'-separated relative path,
// with short components expanded when the long path still lies under root.
std::string relative_path_in_root(cf::CloudFiles& files, std::string_view root, std::string_view path);
// A full path under root as a '/'-separated relative path; a path not
// under root unchanged.
std::string relative_to_root(std::string_view root, std::string_view full);
// The comparison key of a path: the same fold as every name in the folder.
std::string path_key(std::string_view path);
// Whether two names or paths are one in the folder: equal after both are
// made text (malformed bytes replaced) and lower-cased in the full Unicode
// sense. The one rule wherever the provider compares them without case.
bool same_path_key(std::string_view a, std::string_view b);

// Opens through the seam; a path holding U+0000 gives kErrorInvalidName.
cf::CfResult<cf::FileHandle> open_handle(cf::CloudFiles& files, std::string_view path, std::uint32_t access,
                                         std::uint32_t share, std::uint32_t disposition, std::uint32_t flags);
std::optional<std::uint32_t> file_attributes(cf::CloudFiles& files, std::string_view path);
// Keeps the settable attributes (0x183126), adds or drops READONLY.
bool set_readonly_attribute(cf::CloudFiles& files, std::string_view path, bool readonly);
// New value: `set` plus the current attributes within 0x183127 not in
// `clear`; no write when nothing changes.
bool update_attributes(cf::CloudFiles& files, std::string_view path, std::uint32_t set, std::uint32_t clear);
ProviderResult<FileStamp> file_stamp_by_handle(cf::CloudFiles& files, const cf::FileHandle& handle);

ProviderError provider_error_from_hresult(cf::HResult code);
ProviderError provider_error_from_io(const std::error_code& error);

// This thread's callback-work counter (hydration jobs, deletion and rename
// handlers): saturating at both ends.
void enter_callback_work() noexcept;
void leave_callback_work() noexcept;
bool in_callback_work() noexcept;

}  // namespace lockwren::provider::win
