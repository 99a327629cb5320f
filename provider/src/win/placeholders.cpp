/*
 * Creates, updates, converts, hydrates, dehydrates and inspects cloud file placeholders by path.
 * Operations that alter an existing item's metadata, identity, sync state or local data presence
 * mostly open it exclusively through an oplock, while inspection and hydration use a light
 * attribute handle. Identities longer than kMaxIdentity are refused before anything is opened or
 * created. Callers can pass the identity they expect to find, and the update goes ahead only if
 * the item still carries it. Failures of the platform calls pass through hresult_to_cf_error
 * together with the name of the call.
 */
#include <lockwren/provider/win/placeholders.hpp>

#include <algorithm>
#include <limits>

#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/windows_names.hpp>

namespace lockwren::provider::win {

namespace cf = platform::cf;

namespace {

// Milliseconds between the Windows file-time epoch in 1601 and the Unix epoch in 1970.
constexpr std::int64_t kEpochDifferenceMs = 11644473600000;

CfOutcome<cf::FileHandle> oplock_open(cf::CloudFiles& files, std::string_view path) {
  auto checked = seam_path(path);
  if (!checked) return tl::unexpected(checked.error());
  // The handle is exclusive and has write access, so the operation can fail while another program
  // has the item open. Callers keep it until their change is done.
  auto handle = files.open_with_oplock(*checked, cf::kCfOpenFileFlagExclusive | cf::kCfOpenFileFlagWriteAccess);
  if (!handle) return tl::unexpected(hresult_to_cf_error(handle.error(), "CfOpenFileWithOplock"));
  return std::move(*handle);
}

CfOutcome<cf::FileHandle> attribute_open(cf::CloudFiles& files, std::string_view path) {
  auto checked = seam_path(path);
  if (!checked) return tl::unexpected(checked.error());
  // Backup semantics are needed to open a directory at all. Asking only for attributes and sharing
  // everything lets this open coexist with programs using the file, and kOpenExisting means a
  // missing item is not created.
  auto handle = files.create_file(*checked, cf::kFileReadAttributes, cf::kFileShareAll, cf::kOpenExisting,
                                  cf::kFileFlagBackupSemantics);
  if (!handle) return tl::unexpected(hresult_to_cf_error(handle.error(), "CreateFileW"));
  return std::move(*handle);
}

CfOutcome<void> mapped(const cf::CfResult<void>& done, std::string_view call) {
  if (!done) return tl::unexpected(hresult_to_cf_error(done.error(), call));
  return {};
}

bool name_acceptable(std::string_view name) {
  if (name.empty()) return false;
  // The scalar callback cannot stop the walk, so a bad character is remembered and judged
  // afterwards.
  bool fine = true;
  core::for_each_scalar(name, [&](char32_t c, std::string_view) {
    if (c < 0x20 || c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
        c == U'\\' || c == U'|') {
      fine = false;
    }
  });
  // Windows drops trailing spaces and dots in ordinary path handling, so such a name would not
  // refer to the same item later. This function refuses where windows_safe_name repairs.
  if (!fine || name.back() == ' ' || name.back() == '.') return false;
  if (is_reserved_device_name(name)) return false;
  // The limit counts UTF-16 units, not bytes: 200 characters that each take three bytes in UTF-8
  // still fit.
  return platform::cf::utf16_length(name) <= 255;
}

}  // namespace

std::int64_t windows_file_time(std::int64_t modified_ms) {
  std::int64_t sum = 0;
  // The offset is positive, so only large inputs can overflow here; they are clamped instead of
  // wrapping to a negative time.
  if (__builtin_add_overflow(modified_ms, kEpochDifferenceMs, &sum)) {
    sum = modified_ms > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  std::int64_t product = 0;
  // File time counts in steps of 100 nanoseconds, 10000 to the millisecond: input 0 gives
  // 116444736000000000.
  if (__builtin_mul_overflow(sum, std::int64_t{10000}, &product)) {
    product = sum > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  // Moments before 1601 cannot be expressed and become zero.
  return product > 0 ? product : 0;
}

bool is_reserved_device_name(std::string_view name) { return platform::cf::has_reserved_device_stem(name); }

CfOutcome<std::vector<CfOutcome<void>>> cf_create_placeholders(cf::CloudFiles& files, std::string_view parent,
                                                               const std::vector<PlaceholderSpec>& specs) {
  if (specs.empty()) return std::vector<CfOutcome<void>>{};
  // Names and identities of the whole batch are checked before the platform is called, and so are
  // the sizes in the next loop, so one bad spec means that nothing is created.
  for (const auto& spec : specs) {
    if (!name_acceptable(spec.name)) return tl::unexpected(CfError::invalid("naam"));
    if (spec.identity.size() > kMaxIdentity) return tl::unexpected(CfError::invalid("identiteit"));
  }
  std::vector<cf::PlaceholderCreateInfo> entries;
  entries.reserve(specs.size());
  for (const auto& spec : specs) {
    if (!spec.is_dir && spec.size < 0) return tl::unexpected(CfError::invalid("grootte"));
    cf::PlaceholderCreateInfo entry;
    entry.relative_file_name = spec.name;
    const std::int64_t t = windows_file_time(spec.modified);
    entry.fs_metadata.basic_info = {t, t, t, t, spec.is_dir ? cf::kFileAttributeDirectory : cf::kFileAttributeNormal};
    entry.fs_metadata.file_size = spec.is_dir ? 0 : spec.size;
    entry.file_identity = spec.identity;
    // With on-demand population disabled, Windows does not ask the provider for a folder's
    // children when it is opened, so they have to be created explicitly.
    entry.flags = (spec.is_dir ? cf::kCfPlaceholderCreateFlagDisableOnDemandPopulation : 0) |
                  (spec.mark_in_sync ? cf::kCfPlaceholderCreateFlagMarkInSync : 0);
    // Preset so that entries the call never reached can be told apart afterwards from those that
    // succeeded or failed.
    entry.result = cf::kEPending;
    entries.push_back(std::move(entry));
  }
  auto checked = seam_path(parent);
  if (!checked) return tl::unexpected(checked.error());
  std::uint32_t processed = 0;
  auto whole = files.create_placeholders(*checked, entries, cf::kCfCreateFlagNone, &processed);
  const bool any_processed = std::any_of(entries.begin(), entries.end(),
                                         [](const auto& e) { return e.result != cf::kEPending; });
  // The call's own error is returned only if no entry was touched. Otherwise some items may
  // already exist, and the caller needs the outcome per entry.
  if (!whole && !any_processed) return tl::unexpected(hresult_to_cf_error(whole.error(), "CfCreatePlaceholders"));
  std::vector<CfOutcome<void>> results;
  for (const auto& entry : entries) {
    if (entry.result == cf::kEPending) {
      // An untouched entry counts as created if the call as a whole succeeded, and as
      // not_processed if it failed. When a call over three entries stops at the second, the
      // results are success, that entry's error, and not_processed, in the order of the specs.
      results.push_back(whole ? CfOutcome<void>{} : tl::unexpected(CfError::of(CfErrorKind::not_processed)));
    } else if (entry.result >= 0) {
      results.emplace_back();
    } else {
      results.push_back(tl::unexpected(hresult_to_cf_error(entry.result, "CfCreatePlaceholders")));
    }
  }
  return results;
}

CfOutcome<void> create_in_parent(cf::CloudFiles& files, std::string_view parent,
                                 const std::vector<PlaceholderSpec>& specs) {
  auto results = cf_create_placeholders(files, parent, specs);
  if (!results) return tl::unexpected(results.error());
  bool existed = false;
  for (const auto& result : *results) {
    if (result) continue;
    // Any other error, not_processed included, outranks already_exists and ends the loop. So
    // already_exists tells the caller that every other entry was created. Entries made before a
    // failure are not removed.
    if (result.error().kind != CfErrorKind::already_exists) return result;
    existed = true;
  }
  if (existed) return tl::unexpected(CfError::of(CfErrorKind::already_exists));
  return {};
}

// Compared as placeholder_info reads it, cut at the same length.
CfOutcome<void> cf_still_carries(cf::CloudFiles& files, const cf::FileHandle& handle, std::span<const std::uint8_t> over) {
  // An empty expectation switches the check off, and the update then applies to whatever identity
  // the item has.
  if (over.empty()) return {};
  auto standard = files.get_placeholder_info(handle);
  if (!standard) return tl::unexpected(hresult_to_cf_error(standard.error(), "CfGetPlaceholderInfo"));
  const auto& carried = standard->file_identity;
  const auto end = carried.begin() + static_cast<std::ptrdiff_t>(std::min(carried.size(), kMaxIdentity));
  // Length and content must both agree. The callers run this on the same exclusive handle they
  // update through, so the item checked is the item changed. A mismatch is reported as
  // already_exists, since something else now holds that path.
  if (!std::equal(over.begin(), over.end(), carried.begin(), end)) {
    return tl::unexpected(CfError::of(CfErrorKind::already_exists));
  }
  return {};
}

CfOutcome<void> cf_update_metadata(cf::CloudFiles& files, std::string_view path, const PlaceholderSpec& spec,
                                   bool dehydrate, std::span<const std::uint8_t> over) {
  if (spec.identity.size() > kMaxIdentity) return tl::unexpected(CfError::invalid("identiteit"));
  auto handle = oplock_open(files, path);
  if (!handle) return tl::unexpected(handle.error());
  if (auto carried = cf_still_carries(files, *handle, over); !carried) return carried;
  const std::int64_t t = windows_file_time(spec.modified);
  cf::FsMetadata metadata;
  // Only the last two times carry the new value; the first two and the attributes go in as zero,
  // whereas creation fills all four times.
  metadata.basic_info = {0, 0, t, t, 0};
  metadata.file_size = spec.is_dir ? 0 : spec.size;
  // Verification is requested in both cases, so the update fails if the item is no longer in sync,
  // which keeps an unsynced local change from being overwritten. The branches differ only in the
  // state left behind.
  std::uint32_t flags = spec.mark_in_sync ? (cf::kCfUpdateFlagVerifyInSync | cf::kCfUpdateFlagMarkInSync)
                                          : (cf::kCfUpdateFlagVerifyInSync | cf::kCfUpdateFlagClearInSync);
  // Dehydration drops local file data, so the request is ignored for directories.
  if (!spec.is_dir && dehydrate) flags |= cf::kCfUpdateFlagDehydrate;
  if (spec.is_dir) flags |= cf::kCfUpdateFlagDisableOnDemandPopulation;
  return mapped(files.update_placeholder(*handle, &metadata, spec.identity, flags), "CfUpdatePlaceholder");
}

CfOutcome<void> cf_set_identity(cf::CloudFiles& files, std::string_view path, std::span<const std::uint8_t> identity,
                                bool mark_in_sync, std::span<const std::uint8_t> over) {
  if (identity.size() > kMaxIdentity) return tl::unexpected(CfError::invalid("identiteit"));
  auto handle = oplock_open(files, path);
  if (!handle) return tl::unexpected(handle.error());
  if (auto carried = cf_still_carries(files, *handle, over); !carried) return carried;
  // Null metadata leaves size and times out of the update. Unlike cf_update_metadata, this does
  // not demand that the item is in sync, so it also works on locally changed files; with
  // mark_in_sync false no sync flag is passed at all.
  return mapped(files.update_placeholder(*handle, nullptr, identity, mark_in_sync ? cf::kCfUpdateFlagMarkInSync : 0),
                "CfUpdatePlaceholder");
}

CfOutcome<void> cf_convert_to_placeholder(cf::CloudFiles& files, std::string_view path,
                                          std::span<const std::uint8_t> identity, std::uint8_t flags) {
  if (identity.size() > kMaxIdentity) return tl::unexpected(CfError::invalid("identiteit"));
  auto handle = oplock_open(files, path);
  if (!handle) return tl::unexpected(handle.error());
  // The flags go to the platform unchanged, so their meaning is the caller's responsibility; only
  // the identity length is checked here.
  return mapped(files.convert_to_placeholder(*handle, identity, flags), "CfConvertToPlaceholder");
}

CfOutcome<void> cf_set_in_sync_state(cf::CloudFiles& files, std::string_view path, bool in_sync) {
  auto handle = oplock_open(files, path);
  if (!handle) return tl::unexpected(handle.error());
  return mapped(files.set_in_sync_state(*handle, in_sync ? cf::kCfInSyncStateInSync : cf::kCfInSyncStateNotInSync, 0),
                "CfSetInSyncState");
}

CfOutcome<void> cf_hydrate(cf::CloudFiles& files, std::string_view path) {
  auto handle = attribute_open(files, path);
  if (!handle) return tl::unexpected(handle.error());
  // Offset 0 with length -1 covers the file to its end.
  return mapped(files.hydrate_placeholder(*handle, 0, -1, 0), "CfHydratePlaceholder");
}

CfOutcome<void> cf_dehydrate(cf::CloudFiles& files, std::string_view path) {
  auto handle = oplock_open(files, path);
  if (!handle) return tl::unexpected(handle.error());
  // Local data is discarded here, so the exclusive handle matters: nobody else may be reading or
  // writing it meanwhile.
  return mapped(files.dehydrate_placeholder(*handle, 0, -1, 0), "CfDehydratePlaceholder");
}

CfOutcome<PlaceholderInfo> placeholder_info(cf::CloudFiles& files, std::string_view path) {
  auto handle = attribute_open(files, path);
  if (!handle) return tl::unexpected(handle.error());
  auto basic = files.basic_info(*handle);
  if (!basic) return tl::unexpected(hresult_to_cf_error(basic.error(), "GetFileInformationByHandleEx"));
  PlaceholderInfo info;
  info.is_dir = (basic->file_attributes & cf::kFileAttributeDirectory) != 0;
  // Either attribute means that content may have to be fetched first, so the item counts as local
  // only if both are absent.
  info.local = (basic->file_attributes & (cf::kFileAttributeRecallOnDataAccess | cf::kFileAttributeOffline)) == 0;
  auto standard = files.get_placeholder_info(*handle);
  if (!standard) {
    // An ordinary file or folder is a valid answer, not a failure: is_dir and local are filled in
    // and the placeholder fields keep their defaults.
    if (standard.error() == cf::kErrorNotACloudFile) return info;
    return tl::unexpected(hresult_to_cf_error(standard.error(), "CfGetPlaceholderInfo"));
  }
  info.is_placeholder = true;
  info.in_sync = standard->in_sync_state == cf::kCfInSyncStateInSync;
  // Both pin fields stay false for any other pin state, so they must not be treated as opposites.
  info.pinned = standard->pin_state == cf::kCfPinStatePinned;
  info.unpinned = standard->pin_state == cf::kCfPinStateUnpinned;
  const std::size_t n = std::min(standard->file_identity.size(), kMaxIdentity);
  // Set even when the identity is empty, which distinguishes a placeholder without identity from
  // an item that is no placeholder. Longer identities are cut to kMaxIdentity, the same cut
  // cf_still_carries makes.
  info.identity.emplace(standard->file_identity.begin(), standard->file_identity.begin() + n);
  return info;
}

}  // namespace lockwren::provider::win
