/*
 * Carries out file operations below one sync root through the Cloud Files layer. The operations
 * that take a relative path join it to root_, call files_ or a cf_ helper, and map failures to a
 * ProviderError or to an outcome such as in_use or kept. Calls that change a placeholder's
 * metadata, sync mark or content state go through readonly_retry, with marking on top where the
 * in-sync result matters. Three sets outlive a call, each under its own lock: suppressed paths,
 * refused paths and pins still to be put back. A pin that update_placeholder_from_node could not
 * put back waits there until restore_pending_pins is called.
 */
#include <lockwren/provider/win/win_fs.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <lockwren/client/log.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/windows_names.hpp>
#include <lockwren/provider/win/names.hpp>

#include "log_targets.hpp"

namespace lockwren::provider::win {

namespace cf = platform::cf;

namespace {

// Upper and lower bound of the buffer in copy_to_temp: 1 MiB and 64 KiB.
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::int64_t kCopyBufferLeast = 64 * 1024;

// False for a successful outcome, so callers may test an outcome without checking first whether it
// failed.
bool is_kind(const CfOutcome<void>& r, CfErrorKind kind) { return !r && r.error().kind == kind; }

// Key for in_sync_refused_. Separators become backslashes and case is folded, so a/B.txt and
// a\b.txt meet in one entry; invalid UTF-8 is replaced first, which means the key cannot serve as
// a path.
std::string refused_key(std::string_view relative) {
  std::string key = core::lossy_utf8(relative);
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  return cf::fold_case(key);
}

// Splits a joined path into its parent and last component.
std::optional<std::pair<std::string, std::string>> split_last(std::string_view full, std::string_view root) {
  const std::size_t cut = full.rfind('/');
  // A path no longer than the root is the root itself, which has no parent inside the folder. With
  // root /r, /r/a/b is cut at index 4 and gives /r/a and b.
  if (cut == std::string_view::npos || full.size() <= root.size()) return std::nullopt;
  std::string last(full.substr(cut + 1));
  if (last.empty() || !core::is_utf8(last)) return std::nullopt;
  // A cut at 0 keeps the slash, so the parent of /b is / and not an empty string.
  return std::make_pair(std::string(full.substr(0, cut == 0 ? 1 : cut)), std::move(last));
}

}  // namespace

// Collapses the Cloud Files kinds into provider kinds. Callers that treat not_in_sync or pinned as
// an ordinary outcome must look at the CfError before this mapping, because afterwards both are
// file errors that differ only in their text.
ProviderError provider_error_from_cf(const CfError& error) {
  switch (error.kind) {
    case CfErrorKind::not_found: return ProviderError::of(ProviderErrorKind::missing, "cloud files");
    case CfErrorKind::already_exists: return ProviderError::of(ProviderErrorKind::occupied, "cloud files");
    case CfErrorKind::in_use: return ProviderError::of(ProviderErrorKind::in_use, "cloud files");
    case CfErrorKind::access_denied: return ProviderError::of(ProviderErrorKind::no_access, "cloud files");
    case CfErrorKind::not_in_sync: return ProviderError::file("niet in sync");
    case CfErrorKind::pinned: return ProviderError::file("vastgezet");
    case CfErrorKind::not_a_placeholder: return ProviderError::file("geen plaatshouder");
    case CfErrorKind::not_under_sync_root:
    case CfErrorKind::provider_not_running: return ProviderError::file("niet verbonden");
    case CfErrorKind::invalid_input: return ProviderError::file(error.context);
    default: return ProviderError::file("cloud files");
  }
}

// Runs the call once and, if access was denied on a read-only file, once more with that attribute
// lifted. The outcome is always that of the last run, and the refusal note for the path is brought
// up to date either way.
template <class Call>
CfOutcome<void> WinFs::readonly_retry(std::string_view relative, const std::string& full, Call&& call) {
  CfOutcome<void> outcome = call();
  bool refused = false;
  if (is_kind(outcome, CfErrorKind::access_denied)) {
    auto attributes = file_attributes(files_, full);
    // Denied without the read-only attribute, or with attributes that cannot be read: lifting it
    // would not help, so the refusal stands.
    if (!attributes || (*attributes & cf::kFileAttributeReadonly) == 0) {
      refused = true;
    } else {
      // Suppressed before the attribute changes and released only after it is back, so both
      // changes fall inside the suppressed span.
      suppress_path(full);
      if (set_readonly_attribute(files_, full, false)) {
        outcome = call();
        (void)set_readonly_attribute(files_, full, true);
      }
      unsuppress_path(full);
      // If the attribute could not be lifted, outcome still holds the first denial and counts as
      // refused.
      refused = is_kind(outcome, CfErrorKind::access_denied);
    }
  }
  // Also runs after success and after failures of another kind; those clear an earlier refusal.
  note_in_sync_refused(relative, refused);
  return outcome;
}

// Runs a call that takes the wanted in-sync mark and returns whether the item ends up in sync.
// With read_back_when_unmarked the call has work to do besides marking, so it runs even when no
// mark may be set, and the resulting state is read back from disk.
template <class Call>
ProviderResult<bool> WinFs::marking(std::string_view relative, const std::string& full, InSyncMode mode, Call&& call,
                                    bool read_back_when_unmarked) {
  using Tag = InSyncMode::Tag;
  // The mark may only be set while size and write time still match what the caller saw. For a mode
  // with size 100 and a file now at 120, a pure marking call is skipped and the present state
  // returned, while a call with other work runs with mark false.
  if (mode.tag == Tag::in_sync_if_unchanged) {
    auto before = stat_path(full);
    if (!before || before->size != mode.size || before->last_write != mode.last_write) {
      if (!read_back_when_unmarked) {
        note_in_sync_refused(relative, false);
        auto info = placeholder_info(files_, full);
        return info ? info->in_sync : false;
      }
      auto done = readonly_retry(relative, full, [&] { return call(false); });
      if (!done) return tl::unexpected(provider_error_from_cf(done.error()));
      return is_in_sync(full);
    }
    auto done = readonly_retry(relative, full, [&] { return call(true); });
    if (!done) return tl::unexpected(provider_error_from_cf(done.error()));
    // The file may have been written between the first stamp and the mark. A second stamp that
    // differs, or cannot be read, takes the mark off again, so that newer content does not pass
    // for synced.
    auto after = stat_path(full);
    if (after && after->size == mode.size && after->last_write == mode.last_write) return true;
    (void)mark_not_in_sync_at(relative, full);
    return false;
  }
  const bool mark = mode.tag == Tag::in_sync;
  auto done = readonly_retry(relative, full, [&] { return call(mark); });
  if (!done) return tl::unexpected(provider_error_from_cf(done.error()));
  if (mark) return true;
  // Without read-back, the call made with mark false has just cleared the state, so the answer is
  // known.
  if (!read_back_when_unmarked) return false;
  auto info = placeholder_info(files_, full);
  return info ? info->in_sync : false;
}

ProviderResult<bool> WinFs::set_in_sync(std::string_view relative, InSyncMode mode) {
  auto full = join_under_root(root_, relative);
  if (!full) return tl::unexpected(full.error());
  return mark_in_sync_at(relative, *full, mode);
}

// Takes a path that is already joined, so move_item can use it too. It passes false for read-back:
// setting the state is the whole call, and running it unmarked on a changed file would clear a
// state nobody asked to clear.
ProviderResult<bool> WinFs::mark_in_sync_at(std::string_view relative, const std::string& full, InSyncMode mode) {
  return marking(
      relative, full, mode, [&](bool mark) { return cf_set_in_sync_state(files_, full, mark); }, false);
}

// Replaces the identity stored with the placeholder. An identity over kMaxIdentity is rejected
// before the disk is touched, and over is handed on unchanged to cf_set_identity.
ProviderResult<bool> WinFs::set_identity(std::string_view relative, std::span<const std::uint8_t> identity,
                                         InSyncMode mode, std::span<const std::uint8_t> over) {
  auto full = join_under_root(root_, relative);
  if (!full) return tl::unexpected(full.error());
  if (identity.size() > kMaxIdentity) return tl::unexpected(ProviderError::file("identiteit"));
  return marking(
      relative, *full, mode, [&](bool mark) { return cf_set_identity(files_, *full, identity, mark, over); }, true);
}

ProviderResult<bool> WinFs::convert_to_placeholder(std::string_view relative, std::span<const std::uint8_t> identity,
                                                   InSyncMode mode) {
  auto full = join_under_root(root_, relative);
  if (!full) return tl::unexpected(full.error());
  if (identity.size() > kMaxIdentity) return tl::unexpected(ProviderError::file("identiteit"));
  return marking(
      relative, *full, mode,
      [&](bool mark) {
        // The mark travels as a flag of the conversion itself, so no separate marking call
        // follows.
        return cf_convert_to_placeholder(files_, *full, identity, mark ? cf::kCfConvertFlagMarkInSync : 0);
      },
      true);
}

ProviderResult<std::optional<PlaceholderInfo>> WinFs::read_placeholder_state(std::string_view relative) {
  auto full = join_under_root(root_, relative);
  if (!full) return tl::unexpected(full.error());
  auto info = placeholder_info(files_, *full);
  if (!info) {
    // A path that does not exist is a successful answer with an empty optional; other failures
    // stay errors.
    if (info.error().kind == CfErrorKind::not_found) return std::optional<PlaceholderInfo>{};
    return tl::unexpected(provider_error_from_cf(info.error()));
  }
  return std::optional<PlaceholderInfo>(std::move(*info));
}

// Answers from the remembered set alone and does not touch the disk. The entry reflects the latest
// attempt that reported through note_in_sync_refused.
bool WinFs::is_in_sync_refused(std::string_view relative) {
  std::lock_guard lock(refused_lock_);
  return in_sync_refused_.count(refused_key(relative)) != 0;
}

CfOutcome<void> WinFs::mark_not_in_sync_at(std::string_view relative, const std::string& full) {
  return readonly_retry(relative, full, [&] { return cf_set_in_sync_state(files_, full, false); });
}

// Asks only for attribute access and shares everything, so it gets along with other open handles.
// Backup semantics are what lets Windows open a folder this way.
ProviderResult<FileStamp> WinFs::stat_path(const std::string& full) {
  auto handle = open_handle(files_, full, cf::kFileReadAttributes, cf::kFileShareAll, cf::kOpenExisting,
                            cf::kFileFlagBackupSemantics);
  if (!handle) return tl::unexpected(provider_error_from_hresult(handle.error()));
  return file_stamp_by_handle(files_, *handle);
}

// A state that cannot be read counts as not in sync.
bool WinFs::is_in_sync(const std::string& full) {
  auto info = placeholder_info(files_, full);
  return info && info->in_sync;
}

// These keys come from path_key on the full path, whereas the refused set uses refused_key on the
// relative one; the two cannot be looked up with each other's keys. Each call needs a matching
// unsuppress_path on every way out, unless the path is handed to add_pin_to_restore.
void WinFs::suppress_path(const std::string& full) {
  std::lock_guard lock(suppressed_->lock);
  suppressed_->keys.insert(path_key(full));
}

void WinFs::unsuppress_path(const std::string& full) {
  std::lock_guard lock(suppressed_->lock);
  suppressed_->keys.erase(path_key(full));
}

void WinFs::note_in_sync_refused(std::string_view relative, bool refused) {
  std::lock_guard lock(refused_lock_);
  if (refused) {
    in_sync_refused_.insert(refused_key(relative));
  } else {
    in_sync_refused_.erase(refused_key(relative));
  }
}

// Creates several placeholders in one parent with a single create_in_parent call. The specs are
// copied so that a folder's size can be forced to 0 and the last field to true, whatever the
// caller filled in.
ProviderResult<void> WinFs::create_placeholders_in(std::string_view parent, const std::vector<PlaceholderSpec>& specs) {
  std::vector<PlaceholderSpec> copies;
  copies.reserve(specs.size());
  for (const auto& spec : specs) {
    copies.push_back(
        PlaceholderSpec{spec.name, spec.identity, spec.is_dir ? 0 : spec.size, spec.modified, spec.is_dir, true});
  }
  auto full = join_under_root(root_, parent);
  if (!full) return tl::unexpected(full.error());
  auto done = create_in_parent(files_, *full, copies);
  if (!done) return tl::unexpected(provider_error_from_cf(done.error()));
  return {};
}

ProviderResult<void> WinFs::create_placeholder(std::string_view relative, const PlaceholderSpec& spec) {
  auto full = join_under_root(root_, relative);
  if (!full) return tl::unexpected(full.error());
  // The name comes from the path and spec.name is ignored. The root itself gives no parts and ends
  // in the error below.
  auto parts = split_last(*full, root_);
  if (!parts) return tl::unexpected(ProviderError::file("pad"));
  auto done = create_in_parent(
      files_, parts->first,
      {PlaceholderSpec{parts->second, spec.identity, spec.is_dir ? 0 : spec.size, spec.modified, spec.is_dir, true}});
  if (!done) return tl::unexpected(provider_error_from_cf(done.error()));
  return {};
}

// Writes new metadata and, if asked, drops the local content. A pin blocks that dropping, so it is
// lifted for the duration of a second try and then put back. The results in_use and kept mean the
// update was turned down, not that something broke.
ProviderResult<UpdateOutcome> WinFs::update_placeholder_from_node(std::string_view relative,
                                                                  const PlaceholderSpec& spec, bool dehydrate,
                                                                  std::span<const std::uint8_t> over) {
  auto full_path = join_under_root(root_, relative);
  if (!full_path) return tl::unexpected(full_path.error());
  const std::string& full = *full_path;
  // The name stays empty because the update addresses the item by its full path.
  const PlaceholderSpec write{{}, spec.identity, spec.is_dir ? 0 : spec.size, spec.modified, spec.is_dir, true};
  auto outcome =
      readonly_retry(relative, full, [&] { return cf_update_metadata(files_, full, write, dehydrate, over); });
  if (dehydrate && is_kind(outcome, CfErrorKind::pinned)) {
    suppress_path(full);
    // If the pin cannot be lifted nothing has changed yet, so only the suppression has to be
    // undone.
    if (auto lifted = set_pin_state(full, cf::kCfPinStateUnspecified); !lifted) {
      unsuppress_path(full);
      return tl::unexpected(lifted.error());
    }
    outcome = readonly_retry(relative, full, [&] { return cf_update_metadata(files_, full, write, true, over); });
    bool pinned = false;
    // The pin goes back whether or not the second update succeeded, since it is not this call's to
    // remove. Three tries at most, with repin_wait before the second and the third.
    for (int attempt = 0; attempt < 3 && !pinned; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(repin_wait);
      pinned = set_pin_state(full, cf::kCfPinStatePinned).has_value();
    }
    if (pinned) {
      unsuppress_path(full);
    } else {
      std::this_thread::sleep_for(repin_wait);
      add_pin_to_restore(full);  // stays suppressed until pinned again
    }
  }
  if (outcome) return UpdateOutcome::updated;
  if (outcome.error().kind == CfErrorKind::in_use) return UpdateOutcome::in_use;
  if (outcome.error().kind == CfErrorKind::not_in_sync) return UpdateOutcome::kept;
  return tl::unexpected(provider_error_from_cf(outcome.error()));
}

// Needs write access to attributes, unlike stat_path. Backup semantics let it work on folders as
// well as files.
ProviderResult<void> WinFs::set_pin_state(const std::string& full, std::uint32_t state) {
  auto handle = open_handle(files_, full, cf::kFileReadAttributes | cf::kFileWriteAttributes, cf::kFileShareAll,
                            cf::kOpenExisting, cf::kFileFlagBackupSemantics);
  if (!handle) return tl::unexpected(provider_error_from_hresult(handle.error()));
  auto done = files_.set_pin_state(*handle, state, 0);
  if (!done) return tl::unexpected(provider_error_from_hresult(done.error()));
  return {};
}

ProviderResult<void> WinFs::hydrate_file(std::string_view relative) {
  // From a thread serving hydration it would wait for those very threads.
  if (in_callback_work()) return tl::unexpected(ProviderError::of(ProviderErrorKind::in_use));
  auto full = join_under_root(root_, relative);
  if (!full) return tl::unexpected(full.error());
  auto done = cf_hydrate(files_, *full);
  if (!done) return tl::unexpected(provider_error_from_cf(done.error()));
  return {};
}

// Unlike update_placeholder_from_node, this leaves a pin alone: a pinned file, like one that is
// not in sync, is reported as kept.
ProviderResult<DehydrateOutcome> WinFs::dehydrate_file(std::string_view relative) {
  auto full_path = join_under_root(root_, relative);
  if (!full_path) return tl::unexpected(full_path.error());
  const std::string& full = *full_path;
  auto done = readonly_retry(relative, full, [&] { return cf_dehydrate(files_, full); });
  if (done) return DehydrateOutcome::dehydrated;
  switch (done.error().kind) {
    case CfErrorKind::in_use: return DehydrateOutcome::in_use;
    case CfErrorKind::not_in_sync:
    case CfErrorKind::pinned: return DehydrateOutcome::kept;
    default: return tl::unexpected(provider_error_from_cf(done.error()));
  }
}

ProviderResult<void> WinFs::move_item(std::string_view from, std::string_view to) {
  auto source = join_under_root(root_, from);
  if (!source) return tl::unexpected(source.error());
  auto target = join_under_root(root_, to);
  if (!target) return tl::unexpected(target.error());
  // What to put back after the move, recorded beforehand because the move can cost the item its
  // in-sync state. A folder is marked again unconditionally; a file only if its size and write
  // time still match this stamp. Without a readable stamp the file is not marked again.
  std::optional<InSyncMode> restore;
  if (auto info = placeholder_info(files_, *source); info && info->is_placeholder && info->in_sync) {
    if (info->is_dir) {
      restore = InSyncMode{InSyncMode::Tag::in_sync};
    } else if (auto stamp = stat_path(*source)) {
      restore = InSyncMode{InSyncMode::Tag::in_sync_if_unchanged, stamp->size, stamp->last_write};
    }
  }
  auto from_path = long_path(*source);
  if (!from_path) return tl::unexpected(from_path.error());
  auto to_path = long_path(*target);
  if (!to_path) return tl::unexpected(to_path.error());
  if (auto moved = files_.move_file(*from_path, *to_path, 0); !moved) {
    return tl::unexpected(provider_error_from_hresult(moved.error()));
  }
  // By now the move has happened, so it is reported as done even if marking the target fails.
  if (!restore || is_in_sync(*target)) return {};
  (void)mark_in_sync_at(to, *target, *restore);
  return {};
}

// Removes a folder only when nothing but system marker files is left in it, and a file only when
// it is an in-sync placeholder that passes the cf_still_carries check on over. For a folder
// neither over nor the sync state is consulted.
ProviderResult<RemoveOutcome> WinFs::remove_item(std::string_view relative, std::span<const std::uint8_t> over) {
  auto full_path = join_under_root(root_, relative);
  if (!full_path) return tl::unexpected(full_path.error());
  const std::string& full = *full_path;
  auto info = placeholder_info(files_, full);
  if (!info) return tl::unexpected(provider_error_from_cf(info.error()));
  if (info->is_dir) {
    auto entries = files_.list_directory(full);
    // A listing that fails only skips the tidying; remove_directory still decides below.
    if (entries) {
      // Collected first and deleted only after the whole listing has passed, so one foreign entry
      // leaves the marker files in place too.
      std::vector<std::string> litter;
      bool only_litter = true;
      for (const auto& entry : *entries) {
        const bool folder = (entry.file_attributes & cf::kFileAttributeDirectory) != 0;
        // Only the system's own marker files may go: office lock and temp
        // files ("~$x", ".tmp") may hold content that exists nowhere else.
        if (folder || !core::is_utf8(entry.name) || !is_system_marker_name(entry.name)) {
          only_litter = false;
          break;
        }
        litter.push_back(full + "/" + entry.name);
      }
      if (only_litter) {
        for (const auto& path : litter) {
          (void)update_attributes(files_, path, 0,
                                  cf::kFileAttributeReadonly | cf::kFileAttributeHidden | cf::kFileAttributeSystem);
          (void)files_.delete_file(path);
        }
      }
    }
    auto removed = files_.remove_directory(full);
    if (removed) return RemoveOutcome::removed;
    const ProviderError error = provider_error_from_hresult(removed.error());
    if (error.kind == ProviderErrorKind::in_use) return RemoveOutcome::in_use;
    // Recognised by its text: this must stay equal to what provider_error_from_hresult produces
    // for a folder that is not empty, or the caller gets an error instead of not_empty.
    if (error == ProviderError::file("niet leeg")) return RemoveOutcome::not_empty;
    return tl::unexpected(error);
  }
  // A plain file or one with unsynced changes may hold the only copy of its content, so it stays.
  if (!info->is_placeholder || !info->in_sync) return RemoveOutcome::kept;
  // Share mode 0 makes the open fail while another handle has the file open for reading or
  // writing, and keeps new ones out until the close below.
  auto handle = open_handle(files_, full, cf::kDelete | cf::kFileReadAttributes, 0, cf::kOpenExisting,
                            cf::kFileAttributeNormal);
  if (!handle) {
    const ProviderError error = provider_error_from_hresult(handle.error());
    if (error.kind == ProviderErrorKind::in_use) return RemoveOutcome::in_use;
    return tl::unexpected(error);
  }
  // The state was first read before the handle existed. Reading it again while the handle is held
  // catches a change made in between.
  auto again = placeholder_info(files_, full);
  if (!again) return tl::unexpected(provider_error_from_cf(again.error()));
  if (!again->is_placeholder || !again->in_sync) return RemoveOutcome::kept;
  if (auto carried = cf_still_carries(files_, *handle, over); !carried) {
    return tl::unexpected(provider_error_from_cf(carried.error()));
  }
  auto marked = files_.set_delete_disposition(*handle, true);
  if (!marked) {
    // Windows refuses to delete a read-only file. The attribute is lifted for one more try and put
    // back only if that fails too, since otherwise the file goes away.
    auto attributes = file_attributes(files_, full);
    if (attributes && (*attributes & cf::kFileAttributeReadonly) != 0) {
      suppress_path(full);
      if (set_readonly_attribute(files_, full, false)) {
        marked = files_.set_delete_disposition(*handle, true);
        if (!marked) (void)set_readonly_attribute(files_, full, true);
      }
      unsuppress_path(full);
    }
  }
  // Windows carries out the deletion when the handle closes, so this has to come before removed is
  // reported.
  handle->close();
  if (!marked) {
    const ProviderError error = provider_error_from_hresult(marked.error());
    if (error.kind == ProviderErrorKind::in_use) return RemoveOutcome::in_use;
    return tl::unexpected(error);
  }
  return RemoveOutcome::removed;
}

ProviderResult<std::vector<ListedEntry>> WinFs::list_directory(std::string_view relative) {
  auto full = join_under_root(root_, relative);
  if (!full) return tl::unexpected(full.error());
  auto entries = files_.list_directory(*full);
  if (!entries) return tl::unexpected(provider_error_from_hresult(entries.error()));
  std::vector<ListedEntry> out;
  std::uint64_t skipped = 0;
  for (const auto& entry : *entries) {
    // Names that are not valid UTF-8 are left out and only counted in the log, so the result can
    // be shorter than the folder's real content.
    if (!core::is_utf8(entry.name)) {
      ++skipped;
      continue;
    }
    out.push_back(ListedEntry{entry.name, (entry.file_attributes & cf::kFileAttributeDirectory) != 0});
  }
  if (skipped > 0) client::log::info(kFsTarget, "namen zonder geldige tekst overgeslagen", {{"aantal", skipped}});
  return out;
}

// Copies a file to temp and returns the stamp that belongs to the copied bytes. Success requires
// the same size and write time before and after; in other cases temp is removed, if it was created
// at all.
ProviderResult<FileStamp> WinFs::copy_to_temp(std::string_view relative, const std::filesystem::path& temp) {
  auto full = join_under_root(root_, relative);
  if (!full) return tl::unexpected(full.error());
  // Reading a file that is not local makes Windows fetch it, and a thread that serves those
  // fetches would then wait for its own kind.
  if (in_callback_work()) {
    if (auto info = placeholder_info(files_, *full); info && !info->local) {
      return tl::unexpected(ProviderError::of(ProviderErrorKind::in_use));
    }
  }
  auto source = open_handle(files_, *full, cf::kFileGenericRead, cf::kFileShareRead | cf::kFileShareDelete,
                            cf::kOpenExisting, cf::kFileAttributeNormal);
  if (!source) {
    // Tested on the raw code, because a denied open also has to be remembered as a refusal; a
    // successful open clears that note again.
    if (source.error() == cf::kErrorAccessDenied) {
      note_in_sync_refused(relative, true);
      return tl::unexpected(ProviderError::of(ProviderErrorKind::no_access));
    }
    return tl::unexpected(provider_error_from_hresult(source.error()));
  }
  note_in_sync_refused(relative, false);
  auto first = file_stamp_by_handle(files_, *source);
  if (!first) return tl::unexpected(first.error());
  ProviderResult<void> copied;
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    copied = tl::unexpected(provider_error_from_io(std::error_code(errno, std::generic_category())));
  } else {
    // Sized to the file: a burst of small files would each fill a large one.
    // A file that grows meanwhile is still read to its end, and then refused.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
        std::clamp<std::int64_t>(first->size, kCopyBufferLeast, static_cast<std::int64_t>(kCopyBuffer))));
    for (;;) {
      auto n = files_.read(*source, buffer);
      if (!n) {
        copied = tl::unexpected(provider_error_from_hresult(n.error()));
        break;
      }
      // A read of zero bytes is the end of the file, and the loop relies on this rather than on
      // the size in the first stamp.
      if (*n == 0) break;
      std::size_t written = 0;
      // write may accept fewer bytes than offered, so the rest is offered again; an interrupted
      // call is simply repeated. Any other stop leaves written below *n, which marks the copy as
      // failed.
      while (written < *n) {
        const ssize_t w = ::write(out, buffer.data() + written, *n - written);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        written += static_cast<std::size_t>(w);
      }
      if (written < *n) {
        copied = tl::unexpected(ProviderError::file("tijdelijke map"));
        break;
      }
    }
    // Not flushed: whoever keeps the copy (the engine's spool) flushes it.
    if (::close(out) != 0 && copied) copied = tl::unexpected(ProviderError::file("tijdelijke map"));
  }
  auto second = file_stamp_by_handle(files_, *source);
  source->close();
  if (copied && second && second->size == first->size && second->last_write == first->last_write) return *first;
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  // A sound copy of a file that changed meanwhile, or one whose second
  // stamp cannot be read, is a file in use; a failed copy keeps its own kind.
  if (copied) return tl::unexpected(ProviderError::of(ProviderErrorKind::in_use));
  const auto kind = copied.error().kind;
  // Only these two kinds reach the caller unchanged; another kind, such as no_access, comes out as
  // in_use.
  if (kind == ProviderErrorKind::missing || kind == ProviderErrorKind::file_error) {
    return tl::unexpected(copied.error());
  }
  return tl::unexpected(ProviderError::of(ProviderErrorKind::in_use));
}

namespace {

// "[.ShellClassInfo]\r\nIconResource=<icon>,0\r\n" as UTF-16LE after a BOM.
std::vector<std::uint8_t> desktop_ini_bytes(std::string_view icon) {
  const std::string text = "[.ShellClassInfo]\r\nIconResource=" + strip_verbatim_prefix(icon) + ",0\r\n";
  std::vector<std::uint8_t> out = {0xFF, 0xFE};
  // Windows expects UTF-16 here, low byte first, so A becomes 41 00. Scalars from 0x10000 up need
  // two units: for U+1F600 the remainder is 0xF600, which splits into D83D and DE00 and is stored
  // as 3D D8 00 DE.
  core::for_each_scalar(text, [&](char32_t c, std::string_view) {
    auto unit = [&](std::uint32_t u) {
      out.push_back(static_cast<std::uint8_t>(u));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  });
  return out;
}

// Empty optional when the file cannot be opened or read to its end; an empty file gives an empty
// vector. Compared with the wanted bytes, a failed read therefore counts as different and leads to
// a rewrite.
std::optional<std::vector<std::uint8_t>> read_whole(cf::CloudFiles& files, const std::string& path) {
  auto h = files.create_file(path, cf::kFileGenericRead, cf::kFileShareAll, cf::kOpenExisting, 0);
  if (!h) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = files.read(*h, buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

constexpr std::uint32_t kHiddenSystem = cf::kFileAttributeHidden | cf::kFileAttributeSystem;
constexpr std::uint32_t kReadonlyHiddenSystem = cf::kFileAttributeReadonly | kHiddenSystem;

}  // namespace

// Gives a folder an icon through its desktop.ini, or takes it away when icon is empty. The ini
// file is handled first and the folder's system attribute second, because Explorer reads
// desktop.ini only in a folder marked system or read-only.
ProviderResult<void> WinFs::set_folder_icon(std::string_view folder, const std::optional<std::string>& icon) {
  auto full_path = join_under_root(root_, folder);
  if (!full_path) return tl::unexpected(full_path.error());
  const std::string& full = *full_path;
  auto info = placeholder_info(files_, full);
  if (!info) return tl::unexpected(provider_error_from_cf(info.error()));
  if (!info->is_dir) return tl::unexpected(ProviderError::of(ProviderErrorKind::missing));
  const bool was_in_sync = info->in_sync;
  const std::string ini = full + "/desktop.ini";
  suppress_path(ini);
  ProviderResult<void> result;
  const bool exists = file_attributes(files_, ini).has_value();
  if (icon) {
    const auto bytes = desktop_ini_bytes(*icon);
    bool in_place = false;
    // With the right content already there, only attributes and sync state are refreshed, which
    // avoids a needless write.
    if (exists && read_whole(files_, ini) == bytes) {
      (void)update_attributes(files_, ini, kHiddenSystem, 0);
      keep_desktop_ini_in_sync(ini);
      in_place = true;
    } else {
      // Windows denies overwriting a read-only file, and also a hidden or system one when the
      // create call does not name those attributes. They are therefore cleared first and set again
      // after the write.
      if (exists) (void)update_attributes(files_, ini, 0, kReadonlyHiddenSystem);
      auto h = files_.create_file(ini, cf::kFileGenericWrite, cf::kFileShareRead, cf::kCreateAlways, 0);
      cf::CfResult<void> written = h ? files_.write(*h, bytes) : tl::unexpected(h.error());
      // Closed before the attributes and the sync state are touched, since this handle shares only
      // reading.
      if (h) h->close();
      if (!written) {
        result = tl::unexpected(provider_error_from_hresult(written.error()));
      } else {
        (void)update_attributes(files_, ini, kHiddenSystem, 0);
        keep_desktop_ini_in_sync(ini);
        in_place = true;
      }
    }
    if (in_place && !update_attributes(files_, full, cf::kFileAttributeSystem, 0)) {
      result = tl::unexpected(ProviderError::file("kenmerk"));
    }
  } else {
    bool gone = true;
    if (exists) {
      (void)update_attributes(files_, ini, 0, kReadonlyHiddenSystem);
      // A file that vanished in the meantime is as good as deleted. After any other failure the
      // ini is still there, so the folder keeps its system attribute.
      if (auto deleted = files_.delete_file(ini); !deleted && deleted.error() != cf::kErrorFileNotFound) {
        result = tl::unexpected(provider_error_from_hresult(deleted.error()));
        gone = false;
      }
    }
    if (gone && !update_attributes(files_, full, 0, cf::kFileAttributeSystem)) {
      result = tl::unexpected(ProviderError::file("kenmerk"));
    }
  }
  // Changing the ini file and the attribute can cost the folder its in-sync state. It is put back
  // only if the folder had it on entry, and also after a failure above.
  if (was_in_sync) {
    auto after = placeholder_info(files_, full);
    if (!after || !after->in_sync) (void)cf_set_in_sync_state(files_, full, true);
  }
  unsuppress_path(ini);
  if (result) files_.notify_shell_item_updated(strip_verbatim_prefix(full));
  return result;
}

// Brings desktop.ini in sync by one of three ways: nothing if it already is, a state change for an
// existing placeholder, a conversion with the fixed identity desktop.ini for a plain file. A
// failure is only logged and does not undo the icon.
void WinFs::keep_desktop_ini_in_sync(const std::string& path) {
  auto info = placeholder_info(files_, path);
  CfOutcome<void> done;
  if (!info) {
    done = tl::unexpected(info.error());
  } else if (info->is_placeholder) {
    if (!info->in_sync) done = cf_set_in_sync_state(files_, path, true);
  } else {
    static constexpr std::string_view kIdentity = "desktop.ini";
    const std::vector<std::uint8_t> identity(kIdentity.begin(), kIdentity.end());
    done = cf_convert_to_placeholder(files_, path, identity, cf::kCfConvertFlagMarkInSync);
  }
  if (!done) client::log::warn(kFsTarget, "desktop.ini niet in sync te zetten");
}

// Queues a path whose pin could not be put back. The caller leaves it suppressed;
// restore_pending_pins ends that.
void WinFs::add_pin_to_restore(const std::string& full) {
  std::lock_guard lock(pins_lock_);
  pins_to_restore_.insert(full);
}

bool WinFs::pin_to_restore(const std::string& full) {
  std::lock_guard lock(pins_lock_);
  return pins_to_restore_.count(full) != 0;
}

// Tries each waiting pin once. A path that is pinned, or no longer exists, leaves the queue and is
// unsuppressed; other failures stay queued for a later call.
void WinFs::restore_pending_pins() {
  std::vector<std::string> paths;
  {
    // Works on a copy, so the lock is not held during file access and other threads can add or
    // query pins meanwhile.
    std::lock_guard lock(pins_lock_);
    paths.assign(pins_to_restore_.begin(), pins_to_restore_.end());
  }
  for (const auto& path : paths) {
    auto pinned = set_pin_state(path, cf::kCfPinStatePinned);
    if (pinned || pinned.error().kind == ProviderErrorKind::missing) {
      {
        std::lock_guard lock(pins_lock_);
        pins_to_restore_.erase(path);
      }
      unsuppress_path(path);
    }
  }
}

}  // namespace lockwren::provider::win
