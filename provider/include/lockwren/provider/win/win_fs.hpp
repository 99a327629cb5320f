#pragma once
// WinFs: the Windows layer's handle on the synchronised folder. It names
// items by paths relative to the root, joins them under it, calls the
// placeholder functions, works around the read-only attribute (off for the
// length of one call, with the watcher told through the suppression set),
// and turns every failure into a ProviderError.
//
// Threads: operations run at once on the provider's blocking work, the
// watcher worker, the local-fetch thread and the fetch workers. Each of the
// three sets has its own mutex, held only for one insert, removal or
// lookup, never two together and never across a seam call.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>
#include <lockwren/provider/win/paths.hpp>
#include <lockwren/provider/win/placeholders.hpp>
#include <lockwren/provider/win/seam_gate.hpp>
#include <lockwren/provider/win/watcher.hpp>

namespace lockwren::provider::win {

struct InSyncMode {
  enum class Tag : std::uint8_t { not_in_sync = 0, in_sync = 1, in_sync_if_unchanged = 2 };
  Tag tag = Tag::in_sync;
  std::int64_t size = 0;
  std::int64_t last_write = 0;
};

enum class UpdateOutcome : std::uint8_t { updated = 0, kept = 1, in_use = 2 };
enum class DehydrateOutcome : std::uint8_t { dehydrated = 0, kept = 1, in_use = 2 };
enum class RemoveOutcome : std::uint8_t { removed = 0, kept = 1, not_empty = 2, in_use = 3 };

struct ListedEntry {
  std::string name;
  bool is_dir = false;
};

// Table A: a CfError as the user's ProviderError.
ProviderError provider_error_from_cf(const CfError& error);

class WinFs {
 public:
  WinFs(platform::cf::CloudFiles& files, std::string root, std::shared_ptr<SuppressionSet> suppressed)
      : WinFs(unowned_seam(files), std::move(root), std::move(suppressed)) {}
  // Keeps the seam alive as long as itself: a round may outlive the folder's stop.
  WinFs(std::shared_ptr<platform::cf::CloudFiles> files, std::string root, std::shared_ptr<SuppressionSet> suppressed)
      : seam_(std::move(files)), files_(*seam_), root_(std::move(root)), suppressed_(std::move(suppressed)) {}

  platform::cf::CloudFiles& files() { return files_; }
  const std::string& root() const { return root_; }

  // In-sync marking and identities.
  ProviderResult<bool> set_in_sync(std::string_view relative, InSyncMode mode);
  // With `over` given, only while the placeholder still carries that
  // identity: another file renamed there meanwhile gives `occupied`.
  ProviderResult<bool> set_identity(std::string_view relative, std::span<const std::uint8_t> identity, InSyncMode mode,
                                    std::span<const std::uint8_t> over = {});
  ProviderResult<bool> convert_to_placeholder(std::string_view relative, std::span<const std::uint8_t> identity,
                                              InSyncMode mode);
  // Nothing when the item does not exist.
  ProviderResult<std::optional<PlaceholderInfo>> read_placeholder_state(std::string_view relative);
  bool is_in_sync_refused(std::string_view relative);
  ProviderResult<bool> mark_in_sync_at(std::string_view relative, const std::string& full, InSyncMode mode);
  CfOutcome<void> mark_not_in_sync_at(std::string_view relative, const std::string& full);
  ProviderResult<FileStamp> stat_path(const std::string& full);
  bool is_in_sync(const std::string& full);
  void suppress_path(const std::string& full);
  void unsuppress_path(const std::string& full);
  void note_in_sync_refused(std::string_view relative, bool refused);

  // Creating, updating, pins, hydration.
  ProviderResult<void> create_placeholders_in(std::string_view parent, const std::vector<PlaceholderSpec>& specs);
  ProviderResult<void> create_placeholder(std::string_view relative, const PlaceholderSpec& spec);
  // With `over` given, only while the placeholder still carries that
  // identity: another file renamed there meanwhile gives `occupied`.
  ProviderResult<UpdateOutcome> update_placeholder_from_node(std::string_view relative, const PlaceholderSpec& spec,
                                                             bool dehydrate, std::span<const std::uint8_t> over = {});
  ProviderResult<void> set_pin_state(const std::string& full, std::uint32_t state);
  // Refused (kind 2) on a thread doing callback work.
  ProviderResult<void> hydrate_file(std::string_view relative);
  ProviderResult<DehydrateOutcome> dehydrate_file(std::string_view relative);

  // Moving, removing, listing, copying.
  ProviderResult<void> move_item(std::string_view from, std::string_view to);
  // With `over` given, a file only while it still carries that identity.
  ProviderResult<RemoveOutcome> remove_item(std::string_view relative, std::span<const std::uint8_t> over = {});
  ProviderResult<std::vector<ListedEntry>> list_directory(std::string_view relative);
  ProviderResult<FileStamp> copy_to_temp(std::string_view relative, const std::filesystem::path& temp);

  // Folder icons: a desktop.ini naming the icon (nothing: remove it), the
  // folder marked SYSTEM, the file kept an in-sync placeholder.
  ProviderResult<void> set_folder_icon(std::string_view folder, const std::optional<std::string>& icon);
  void keep_desktop_ini_in_sync(const std::string& path);

  // Pins lifted for a dehydration and not put back yet.
  void restore_pending_pins();
  void add_pin_to_restore(const std::string& full);
  bool pin_to_restore(const std::string& full);

  // Waits between re-pin attempts (100 ms).
  std::chrono::milliseconds repin_wait{100};

 private:
  // The read-only retry around one changing call.
  template <class Call>
  CfOutcome<void> readonly_retry(std::string_view relative, const std::string& full, Call&& call);
  template <class Call>
  ProviderResult<bool> marking(std::string_view relative, const std::string& full, InSyncMode mode, Call&& call,
                               bool read_back_when_unmarked);

  std::shared_ptr<platform::cf::CloudFiles> seam_;
  platform::cf::CloudFiles& files_;
  std::string root_;
  std::shared_ptr<SuppressionSet> suppressed_;
  std::mutex pins_lock_;
  std::set<std::string> pins_to_restore_;
  std::mutex refused_lock_;
  std::unordered_set<std::string> in_sync_refused_;
};

}  // namespace lockwren::provider::win
