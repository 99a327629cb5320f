#pragma once
// Registering the synchronised folder as a sync root, and the sync-root id.
// The registry is the per-user file of the seam (SyncRootRegistry); each
// job runs on a thread "lockwren-cfapi-winrt" of its own that the caller
// waits for, after a once-only resolution of the registry's place whose
// failure every later job returns. The id is "provider!sid!account".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/provider/win/cf_error.hpp>

namespace lockwren::provider::win {

struct SyncRootRegistration {
  std::string id;
  std::string path;
  std::string display_name;
  std::string icon;
};

// Where registrations live: an explicit file (tests), else the per-user one;
// and the data directory of their stores (empty: the per-user one).
struct RegistryPlace {
  std::filesystem::path file;
  std::filesystem::path data_dir{};
};

CfOutcome<void> register_sync_root(const RegistryPlace& place, const SyncRootRegistration& registration);
// An id that is not registered counts as unregistered.
CfOutcome<void> unregister_sync_root(const RegistryPlace& place, const std::string& id);
// This user's sync roots of this provider, in the registry's order.
CfOutcome<std::vector<std::string>> list_sync_roots(const RegistryPlace& place, std::string_view provider,
                                                    std::string_view sid);
CfOutcome<std::string> current_user_sid();

// Id rules: provider 1-64 ASCII letters or digits; sid "S-1-" then digits
// and '-', 5-184 bytes; account 1-128 scalar values, none below 32 and none
// of "!/\". The first part that breaks its rule names the invalid_input.
CfOutcome<std::string> format_sync_root_id(std::string_view provider, std::string_view sid, std::string_view account);
CfOutcome<std::string> sync_root_id_for(std::string_view provider, std::string_view account);
std::optional<std::string> parse_sync_root_id(std::string_view id);
bool is_own_sync_root_id(std::string_view id, std::string_view provider, std::string_view sid);

// Root and icon resource must not hold U+0000 ("pad").
CfOutcome<void> register_sync_folder(const RegistryPlace& place, std::string_view root, std::string_view id,
                                     std::string_view display_name, std::string_view icon_resource);
// After the registration has gone, its store is released into the folder
// as plain files (platform::cf::release_store): nothing hydrated is lost.
CfOutcome<void> unregister_sync_folder(const RegistryPlace& place, std::string_view id);
// Releases into `root` every store whose registration is gone (a run that
// ended between the two steps) but the store of `keep`, which the connect
// that follows opens again; only logs.
void release_unregistered_stores(const RegistryPlace& place, const std::filesystem::path& root, std::string_view keep);
CfOutcome<std::vector<std::string>> list_own_sync_roots(const RegistryPlace& place, std::string_view provider);
// Unregisters every own registration but `keep`; only logs.
void remove_old_registrations(const RegistryPlace& place, const std::optional<std::string>& keep);
// The running program followed by ",0".
std::string folder_icon_resource();
// The built-in shared-folder icon: an ICO of nine PNG images.
std::span<const std::uint8_t> shared_folder_icon_bytes();
// "map-gedeeld.ico" in the data directory, written only when its content is
// not the built-in icon; nothing when it cannot be written (the shared
// folders then get no icon of their own).
std::optional<std::filesystem::path> ensure_shared_folder_icon(const std::filesystem::path& data_dir);

}  // namespace lockwren::provider::win
