#pragma once
// The placeholder calls: one operation per Cloud Files function the provider
// uses. Each takes an absolute path, opens the item in a fixed way (oplock
// open: exclusive with write access; attribute open: read attributes, share
// all), makes exactly one call with fixed flags, closes the handle and maps
// a failure to CfError. Nothing here knows the root or relative paths.
// Blocking; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/provider/win/cf_error.hpp>

namespace lockwren::provider::win {

struct PlaceholderSpec {
  std::string name;                    // one component; used only when creating
  std::vector<std::uint8_t> identity;  // at most 4096 bytes; empty: none given
  std::int64_t size = 0;               // ignored for folders
  std::int64_t modified = 0;           // ms since 1970
  bool is_dir = false;
  bool mark_in_sync = false;
};

struct PlaceholderInfo {
  std::optional<std::vector<std::uint8_t>> identity;  // absent: not a placeholder
  bool is_placeholder = false;
  bool is_dir = false;
  bool in_sync = false;
  bool pinned = false;
  bool unpinned = false;
  bool local = false;  // neither RECALL_ON_DATA_ACCESS nor OFFLINE
};

inline constexpr std::size_t kMaxIdentity = 4096;

// (ms + 11644473600000) * 10000, saturating; 0 when not positive.
std::int64_t windows_file_time(std::int64_t modified_ms);
// The name tests of a creation; an empty outcome when the name is fine.
bool is_reserved_device_name(std::string_view name);

// One result per PlaceholderSpec (created, or its CfError), or one error for the call.
CfOutcome<std::vector<CfOutcome<void>>> cf_create_placeholders(platform::cf::CloudFiles& files, std::string_view parent,
                                                               const std::vector<PlaceholderSpec>& specs);
// The folded result: the first error that is not already_exists, else
// already_exists when any item existed.
CfOutcome<void> create_in_parent(platform::cf::CloudFiles& files, std::string_view parent,
                                 const std::vector<PlaceholderSpec>& specs);
// Whether the placeholder behind the handle still carries `over` (none
// given: any); already_exists when it carries another identity.
CfOutcome<void> cf_still_carries(platform::cf::CloudFiles& files, const platform::cf::FileHandle& handle,
                                 std::span<const std::uint8_t> over);
// With `over` given, these two write only while the placeholder still
// carries that identity, checked on the handle the write uses.
CfOutcome<void> cf_update_metadata(platform::cf::CloudFiles& files, std::string_view path, const PlaceholderSpec& spec,
                                   bool dehydrate, std::span<const std::uint8_t> over = {});
CfOutcome<void> cf_set_identity(platform::cf::CloudFiles& files, std::string_view path,
                                std::span<const std::uint8_t> identity, bool mark_in_sync,
                                std::span<const std::uint8_t> over = {});
CfOutcome<void> cf_convert_to_placeholder(platform::cf::CloudFiles& files, std::string_view path,
                                          std::span<const std::uint8_t> identity, std::uint8_t flags);
CfOutcome<void> cf_set_in_sync_state(platform::cf::CloudFiles& files, std::string_view path, bool in_sync);
CfOutcome<void> cf_hydrate(platform::cf::CloudFiles& files, std::string_view path);
CfOutcome<void> cf_dehydrate(platform::cf::CloudFiles& files, std::string_view path);
CfOutcome<PlaceholderInfo> placeholder_info(platform::cf::CloudFiles& files, std::string_view path);

}  // namespace lockwren::provider::win
