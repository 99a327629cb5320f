/*
 * Keeps track of which account the sync folder belongs to, and moves the folder out of the way
 * when it seems to be someone else's. The record is a small file in the data directory with the
 * normalised account name; folder_ownership compares it with the current account and otherwise
 * judges by what the folder holds. park_previous_account_folder ties the steps together: judge,
 * drop old registrations, move a foreign folder aside, write the new record. The record comes
 * last, so after a failed move the folder is still judged foreign on the next call.
 */
#include <lockwren/app/folder_owner.hpp>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <lockwren/app/data_dir.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/file_io.hpp>
#include <lockwren/provider/win/names.hpp>

namespace lockwren::app {

namespace fs = std::filesystem;
using client::account::ffi_storage_error;
using client::account::FfiError;
namespace log = client::log;

namespace {

// The bracket is left open on purpose: move_folder_aside puts the date behind it and closes it,
// previous_folder_notice closes it at once.
constexpr std::string_view kAsideStem = "Lockwren (vorig account";

std::string account_key(std::string_view account) { return client::account::normalise_email(account); }

}  // namespace

std::optional<std::string> read_folder_owner(const fs::path& data_dir) {
  auto text = read_local_file(data_dir / kFolderOwnerFile);
  // A read error, a missing file and text that is not UTF-8 all count as no owner, which leaves
  // the decision to the folder's contents.
  if (!text || !*text || !core::is_utf8(**text)) return std::nullopt;
  // write_folder_owner ends the text with a newline, so the comparison in folder_ownership relies
  // on this normalisation dropping it.
  std::string key = account_key(**text);
  if (key.empty()) return std::nullopt;
  return key;
}

tl::expected<void, FfiError> write_folder_owner(const fs::path& data_dir, const fs::path& root,
                                                std::string_view account) {
  std::error_code ec;
  // The root comes first, so that no new record is written for a folder that could not be made.
  fs::create_directories(root, ec);
  if (ec) return tl::unexpected(ffi_storage_error("io"));
  fs::create_directories(data_dir, ec);
  if (ec) return tl::unexpected(ffi_storage_error("io"));
  const std::string text = account_key(account) + "\n";
  const fs::path target = data_dir / kFolderOwnerFile;
  fs::path temp = target;
  temp += ".nieuw";
  if (!platform::write_file_atomically(temp, target, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                       {.flags = O_TRUNC, .mode = 0644, .rename = {}, .sync_dir = true})) {
    return tl::unexpected(ffi_storage_error("io"));
  }
  return {};
}

tl::expected<void, FfiError> remove_folder_owner(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kFolderOwnerFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return tl::unexpected(ffi_storage_error("io"));
  return {};
}

// A matching record is enough for ours. Without one, a root that is missing or holds just ignored
// names is absent, even if the record names another account; a root that cannot be listed counts
// as foreign, so unreadable contents are not taken for empty.
FolderOwnership folder_ownership(const fs::path& data_dir, const fs::path& root, std::string_view account) {
  if (auto owner = read_folder_owner(data_dir); owner && *owner == account_key(account)) return FolderOwnership::ours;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? FolderOwnership::absent : FolderOwnership::foreign;
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were done. The check of ec after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!core::is_utf8(name) || !provider::win::is_ignored_name(name)) return FolderOwnership::foreign;
  }
  return ec ? FolderOwnership::foreign : FolderOwnership::absent;
}

tl::expected<fs::path, FfiError> move_folder_aside(const fs::path& root, std::string_view date) {
  // Refuses a root without a sibling place to move to: "/" has no relative path, and a bare
  // "Lockwren" has no parent path.
  if (!root.has_parent_path() || !root.has_relative_path()) return tl::unexpected(ffi_storage_error("path"));
  const fs::path parent = root.parent_path();
  // Appended in place: GCC 12 at -O2 misreads a chain of + on a short
  // temporary text as writing past it (-Warray-bounds).
  std::string base(kAsideStem);
  base += ' ';
  base += date;
  fs::path candidate = parent / (base + ")");
  std::error_code ec;
  // For the date 2024-05-01 the first name tried is "Lockwren (vorig account 2024-05-01)", then
  // "Lockwren (vorig account 2024-05-01 2)", then the same with 3.
  for (unsigned n = 2;; ++n) {
    // The link itself is looked at, not its target, so a dangling link also counts as a name in
    // use.
    const fs::file_type type = fs::symlink_status(candidate, ec).type();
    if (type == fs::file_type::not_found) break;
    // A name that cannot be looked at ends the search: no later one can either.
    if (type == fs::file_type::none) return tl::unexpected(ffi_storage_error("map_vorig_account"));
    candidate = parent / (base + " " + std::to_string(n) + ")");
  }
  fs::rename(root, candidate, ec);
  if (ec) return tl::unexpected(ffi_storage_error("map_vorig_account"));
  return candidate;
}

std::string utc_date(std::chrono::system_clock::time_point when) {
  // Times before 1970 are raised to the epoch, so a clock set to 1969 gives 1970-01-01. The floor
  // to whole days then drops the time of day.
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(std::max(when, {}))};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return out;
}

std::string today_utc_date() { return utc_date(std::chrono::system_clock::now()); }

std::string previous_folder_notice(const fs::path& moved) {
  std::string name = core::lossy_utf8(moved.filename().string());
  if (name.empty()) {
    name = kAsideStem;
    name += ')';
  }
  return "Er stond nog een Lockwren-map van een ander account of een eerdere aanmelding op dit systeem. Die staat nu "
         "als \"" +
         name + "\" in je gebruikersmap. Er is niets weggegooid, en niets daaruit gaat naar dit account.";
}

// Returns the notice for the user when a folder was moved, and nullopt when nothing had to move.
tl::expected<std::optional<std::string>, FfiError> park_previous_account_folder(
    const fs::path& data_dir, const fs::path& root, std::string_view account, const std::string& keep_id,
    const provider::win::RegistryPlace& registry) {
  if (folder_ownership(data_dir, root, account) != FolderOwnership::foreign) {
    provider::win::remove_old_registrations(registry, keep_id);
    if (auto written = write_folder_owner(data_dir, root, account); !written) return tl::unexpected(written.error());
    return std::nullopt;
  }
  // No id is kept here, unlike in the branch above, since the folder about to move belongs to
  // another sign-in.
  provider::win::remove_old_registrations(registry, std::nullopt);
  auto moved = move_folder_aside(root, today_utc_date());
  if (!moved) {
    log::warn(kCoreHostLogTarget, "Lockwren-map van een vorig account kon niet opzij");
    return tl::unexpected(moved.error());
  }
  // The rename took the root away, so this call also makes a new, empty one before it writes the
  // record.
  if (auto written = write_folder_owner(data_dir, root, account); !written) return tl::unexpected(written.error());
  log::info(kCoreHostLogTarget, "Lockwren-map van een vorig account opzijgezet");
  return previous_folder_notice(*moved);
}

}  // namespace lockwren::app
