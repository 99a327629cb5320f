// The Cloud Files calls on one item: placeholders made, updated, converted,
// marked, hydrated and dehydrated; and the few moves across the root's edge.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <lockwren/platform/cf/windows_names.hpp>

#include "cf/model.hpp"

namespace lockwren::platform::cf {

// The caller holds mu_. Each entry gets its own outcome in entry.result, while processed counts
// the created ones only: of three entries whose second name is taken, the first and third end as
// kSOk, processed is 2 and the call returns kErrorAlreadyExists.
CfResult<void> ModelImpl::create_placeholders_locked(ItemId base_id, std::span<PlaceholderCreateInfo> entries,
                                                     std::uint32_t* processed) {
  std::uint32_t count = 0;
  if (processed != nullptr) *processed = 0;
  // A refused entry does not stop the batch: the others are still created,
  // and the call reports the first refusal.
  HResult first_refusal = 0;
  for (auto& entry : entries) {
    // The base is looked up in each round, so no pointer to it is carried past the insertion into
    // items_ below. An empty batch never gets here and succeeds whatever base_id is.
    Item* base = find(base_id);
    if (base == nullptr || !base->is_dir) return tl::unexpected(kErrorPathNotFound);
    HResult refused = 0;
    if (!is_windows_name(entry.relative_file_name)) {
      refused = kErrorInvalidName;
    } else if (entry.file_identity.size() > kCfPlaceholderMaxFileIdentityLength || entry.fs_metadata.file_size < 0) {
      refused = kErrorInvalidParameter;
    } else if (child(*base, entry.relative_file_name) != nullptr) {
      refused = kErrorAlreadyExists;
    }
    if (refused != 0) {
      entry.result = refused;
      if (first_refusal == 0) first_refusal = refused;
      continue;
    }
    Item item;
    item.id = store_.take_id();
    item.parent = base_id;
    item.name = entry.relative_file_name;
    item.fold = fold_case(item.name);
    item.is_dir = (entry.fs_metadata.basic_info.file_attributes & kFileAttributeDirectory) != 0;
    item.attributes = entry.fs_metadata.basic_info.file_attributes & kSettableAttributes;
    item.times = entry.fs_metadata.basic_info;
    // One reading of the clock fills every time that came as zero, so the filled times of an item
    // agree with each other.
    const std::int64_t now = now_filetime();
    for (std::int64_t* t : {&item.times.creation_time, &item.times.last_access_time, &item.times.last_write_time,
                            &item.times.change_time}) {
      if (*t == 0) *t = now;
    }
    item.size = item.is_dir ? 0 : entry.fs_metadata.file_size;
    item.placeholder = true;
    item.identity = entry.file_identity;
    item.in_sync = (entry.flags & kCfPlaceholderCreateFlagMarkInSync) != 0;
    // A new file starts without content, even one of size 0; a folder has none to fetch and counts
    // as hydrated. A folder's listing is complete only when the flag says so, while a file has no
    // listing to wait for.
    item.hydrated = item.is_dir;
    item.populated = !item.is_dir || (entry.flags & kCfPlaceholderCreateFlagDisableOnDemandPopulation) != 0;
    // The row is stored before the tree changes, so a failure here leaves the tree without this
    // entry and costs only an id. It also ends the batch: entries created earlier stay, later ones
    // keep the result they came with.
    if (auto r = persist({&item}); !r) {
      entry.result = r.error();
      return r;
    }
    // The id and the folded name are read before the item is moved into items_, and the path is
    // asked for only once both maps know the item.
    const ItemId id = item.id;
    base->children.emplace(item.fold, id);
    items_.emplace(id, std::move(item));
    emit(kFileActionAdded, path_locked(id));
    if (base_id != kRootItem) emit(kFileActionModified, path_locked(base_id));
    note({ChangeNote::Kind::entry, 0, base_id, entry.relative_file_name});
    entry.result = kSOk;
    if (processed != nullptr) *processed = ++count;
  }
  if (first_refusal != 0) return tl::unexpected(first_refusal);
  return {};
}

// Holds mu_ for the whole batch; code that has the lock already must call the _locked form, as
// taking mu_ twice on one thread would hang.
CfResult<void> ModelImpl::create_placeholders(ItemId base, std::span<PlaceholderCreateInfo> entries,
                                              std::uint32_t* processed) {
  std::lock_guard lock(mu_);
  return create_placeholders_locked(base, entries, processed);
}

// The item a Cf call works on, once a transfer applying its end is done;
// `changes`: the call changes it, which the read-only attribute and a
// running transfer refuse.
CfResult<Item*> ModelImpl::cf_target(Lock& lock, ItemId id, bool changes) {
  // This comes before the lookup because it is handed the lock: a pointer found earlier might not
  // survive a wait in there. The pointer returned below is likewise good only while the caller
  // keeps the lock.
  settle_completion(lock, id);
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (changes && (item->attributes & kFileAttributeReadonly)) return tl::unexpected(kErrorAccessDenied);
  if (changes && item->transfer) return tl::unexpected(kErrorCloudFileInUse);
  return item;
}

CfResult<PlaceholderStandardInfo> ModelImpl::placeholder_info(ItemId id) {
  Lock lock(mu_);
  auto item = cf_target(lock, id, false);
  if (!item) return tl::unexpected(item.error());
  const Item& i = **item;
  if (!i.placeholder) return tl::unexpected(kErrorNotACloudFile);
  PlaceholderStandardInfo info;
  // The three sizes follow from two flags. A hydrated file of 100 bytes reports 100 on disk, with
  // 100 validated and 0 modified when in sync, or 0 validated and 100 modified when not. A
  // dehydrated file or a folder reports 0 for all three.
  info.on_disk_data_size = i.hydrated && !i.is_dir ? i.size : 0;
  info.validated_data_size = i.in_sync ? info.on_disk_data_size : 0;
  info.modified_data_size = i.in_sync ? 0 : info.on_disk_data_size;
  info.pin_state = i.pin;
  info.in_sync_state = i.in_sync ? kCfInSyncStateInSync : kCfInSyncStateNotInSync;
  info.file_id = i.id;
  info.sync_root_file_id = kRootItem;
  info.file_identity = i.identity;
  return info;
}

// Every check comes before the first change, so a call they refuse leaves the item as it was. The
// changes are then made in memory, stored and announced under the lock, and a dehydrated file's
// content is cut after it is released.
CfResult<void> ModelImpl::update_placeholder(ItemId id, const FsMetadata* metadata,
                                             std::span<const std::uint8_t> identity, std::uint32_t flags) {
  std::vector<std::filesystem::path> truncate_after;
  {
    Lock lock(mu_);
    auto found = cf_target(lock, id, true);
    if (!found) return tl::unexpected(found.error());
    Item& item = **found;
    if (!item.placeholder) return tl::unexpected(kErrorNotACloudFile);
    if ((flags & kCfUpdateFlagVerifyInSync) && !item.in_sync) return tl::unexpected(kErrorCloudFileNotInSync);
    if (identity.size() > kCfPlaceholderMaxFileIdentityLength) return tl::unexpected(kErrorInvalidParameter);
    const bool dehydrate = (flags & kCfUpdateFlagDehydrate) != 0 && !item.is_dir;
    // Content on disk must match the recorded size. A hydrated file of 100 bytes refuses a
    // file_size of 120, unless the same call dehydrates it; a file without content simply takes
    // the new size.
    if (metadata != nullptr && !item.is_dir && item.hydrated && !dehydrate && metadata->file_size != item.size) {
      return tl::unexpected(kErrorInvalidParameter);
    }
    if (dehydrate && item.pin == kCfPinStatePinned) return tl::unexpected(kErrorCloudFilePinned);
    // Dehydrating drops the local bytes, so a file that is not in sync is refused unless this same
    // call declares it in sync.
    if (dehydrate && !item.in_sync && !(flags & kCfUpdateFlagMarkInSync)) {
      return tl::unexpected(kErrorCloudFileNotInSync);
    }
    // An empty identity means keep the present one, so this call cannot clear it;
    // convert_to_placeholder can.
    if (!identity.empty()) item.identity.assign(identity.begin(), identity.end());
    if (metadata != nullptr) {
      const auto& b = metadata->basic_info;
      // A zero time or a zero attribute mask means leave as it is. Of the attributes only the
      // kSettableAttributes bits are replaced, and the other bits keep their value.
      if (b.creation_time != 0) item.times.creation_time = b.creation_time;
      if (b.last_access_time != 0) item.times.last_access_time = b.last_access_time;
      if (b.last_write_time != 0) item.times.last_write_time = b.last_write_time;
      if (b.change_time != 0) item.times.change_time = b.change_time;
      if (b.file_attributes != 0) {
        item.attributes = (item.attributes & ~kSettableAttributes) | (b.file_attributes & kSettableAttributes);
      }
      // The size has no such keep value: metadata with a file_size of 0 makes a file without
      // content 0 bytes long.
      if (!item.is_dir) item.size = metadata->file_size;
    }
    if (flags & kCfUpdateFlagMarkInSync) item.in_sync = true;
    // Clearing comes after marking, so with both flags given the item ends not in sync and the
    // stamp below is skipped.
    if (flags & kCfUpdateFlagClearInSync) item.in_sync = false;
    if (flags & kCfUpdateFlagDisableOnDemandPopulation) item.populated = true;
    if (dehydrate) {
      // The row says dehydrated before the content goes.
      item.hydrated = false;
      truncate_after.push_back(content_path(id));
    }
    // Stamping waits until the fields and flags are final, and precedes persist so that whatever
    // it sets on the item is stored with the row.
    if (item.in_sync) stamp(item);
    if (auto r = persist({&item}); !r) return r;
    if (id != kRootItem) emit(kFileActionModified, path_locked(id));
    note({ChangeNote::Kind::content, id, 0, {}});
  }
  // The list holds one path at most and carries it out of the locked block. The result is ignored
  // because the row already says the content is absent.
  for (const auto& p : truncate_after) (void)::truncate(p.c_str(), 0);
  return {};
}

// Works on plain items and on placeholders alike; the identity is replaced even by an empty one.
// hydrated is not touched, so content that is there stays, and without the mark flag in_sync keeps
// its old value.
CfResult<void> ModelImpl::convert_to_placeholder(ItemId id, std::span<const std::uint8_t> identity,
                                                 std::uint32_t flags) {
  Lock lock(mu_);
  auto found = cf_target(lock, id, true);
  if (!found) return tl::unexpected(found.error());
  Item& item = **found;
  if (identity.size() > kCfPlaceholderMaxFileIdentityLength) return tl::unexpected(kErrorInvalidParameter);
  item.placeholder = true;
  item.identity.assign(identity.begin(), identity.end());
  // A converted folder holds its entries already.
  item.populated = true;
  if (flags & kCfConvertFlagMarkInSync) {
    item.in_sync = true;
    stamp(item);
  }
  if (auto r = persist({&item}); !r) return r;
  if (id != kRootItem) emit(kFileActionModified, path_locked(id));
  note({ChangeNote::Kind::content, id, 0, {}});
  return {};
}

// Changes only the flag, and so sends the modified event without the content note that the calls
// altering a placeholder's data send. Marking in sync takes a new stamp; clearing leaves the old
// one in place.
CfResult<void> ModelImpl::set_in_sync(ItemId id, std::uint32_t state) {
  Lock lock(mu_);
  auto found = cf_target(lock, id, true);
  if (!found) return tl::unexpected(found.error());
  Item& item = **found;
  if (!item.placeholder) return tl::unexpected(kErrorNotACloudFile);
  if (state > kCfInSyncStateInSync) return tl::unexpected(kErrorInvalidParameter);
  item.in_sync = state == kCfInSyncStateInSync;
  if (item.in_sync) stamp(item);
  if (auto r = persist({&item}); !r) return r;
  if (id != kRootItem) emit(kFileActionModified, path_locked(id));
  return {};
}

// Does not go through cf_target, so a read-only file can be hydrated and a running transfer is not
// refused at this point. Folders and files already hydrated succeed at once, which makes repeated
// calls harmless.
CfResult<void> ModelImpl::hydrate(ItemId id, const Opener& who) {
  Lock lock(mu_);
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (!item->placeholder) return tl::unexpected(kErrorNotACloudFile);
  if (item->is_dir || item->hydrated) return {};
  // An empty file has nothing to fetch: it becomes hydrated here without the provider being asked,
  // so this works while none is connected.
  if (item->size == 0) {
    item->hydrated = true;
    if (item->in_sync) stamp(*item);
    return persist({item});
  }
  auto r = await_hydration(lock, id, 0, item->size, 0, who);
  // The top hex digit tells the two families apart: 0xC000CF18 has C and is translated, 0x80070005
  // has 8 and passes unchanged. The in-use and not-running errors are named first so that they
  // reach the caller as they are.
  if (!r && r.error() != kErrorCloudFileInUse && r.error() != kErrorCloudFileProviderNotRunning &&
      (r.error() & 0xF0000000) == 0xC0000000) {
    // A transfer's NTSTATUS reaches a seam caller as an HRESULT.
    return tl::unexpected(r.error() == kStatusCloudFileAccessDenied ? kErrorCloudFileAccessDenied
                                                                    : kErrorCloudFileUnsuccessful);
  }
  return r;
}

// The pin and sync checks come before the test for content, so a pinned file is refused even when
// it is already dehydrated. The row loses hydrated before the bytes are cut: a stop in between
// leaves unused bytes, not a row that promises content which is gone.
CfResult<void> ModelImpl::dehydrate(ItemId id) {
  {
    Lock lock(mu_);
    auto found = cf_target(lock, id, true);
    if (!found) return tl::unexpected(found.error());
    Item& item = **found;
    if (!item.placeholder) return tl::unexpected(kErrorNotACloudFile);
    if (item.is_dir) return tl::unexpected(kErrorInvalidParameter);
    if (item.pin == kCfPinStatePinned) return tl::unexpected(kErrorCloudFilePinned);
    if (!item.in_sync) return tl::unexpected(kErrorCloudFileNotInSync);
    if (!item.hydrated) return {};
    item.hydrated = false;
    if (auto r = persist({&item}); !r) return r;
    emit(kFileActionModified, path_locked(id));
    note({ChangeNote::Kind::content, id, 0, {}});
  }
  (void)::truncate(content_path(id).c_str(), 0);
  return {};
}

// Copies one file within the root, and refuses folders. The content is copied first, then both
// rows are stored in one persist call, and only then does the tree show the new file, so a failure
// on the way leaves no entry behind.
CfResult<ItemId> ModelImpl::copy_item(ItemId from, ItemId to_parent, std::string_view to_name) {
  Lock lock(mu_);
  const Item* src = find(from);
  Item* parent = find(to_parent);
  if (src == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (parent == nullptr || !parent->is_dir) return tl::unexpected(kErrorPathNotFound);
  if (src->is_dir) return tl::unexpected(kErrorAccessDenied);
  if (!is_windows_name(to_name)) return tl::unexpected(kErrorInvalidName);
  if (child(*parent, to_name) != nullptr) return tl::unexpected(kErrorFileExists);
  Item copy;
  // Only the ItemRow part is taken over, identity and placeholder state included; what Item adds
  // to it starts fresh. The fields that must differ are set right below, and the copy starts out
  // of sync whatever the source was.
  static_cast<ItemRow&>(copy) = static_cast<const ItemRow&>(*src);
  copy.id = store_.take_id();
  copy.parent = to_parent;
  copy.name = std::string(to_name);
  copy.fold = fold_case(to_name);
  copy.in_sync = false;
  std::error_code ec;
  // A dehydrated source has no bytes to copy: the new file is dehydrated as well, with the same
  // size and identity.
  if (src->hydrated) {
    std::filesystem::copy_file(content_path(from), content_path(copy.id),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return tl::unexpected(kErrorGenFailure);
  }
  touch_folder(*parent);
  if (auto r = persist({&copy, parent}); !r) return tl::unexpected(r.error());
  const ItemId id = copy.id;
  parent->children.emplace(copy.fold, id);
  items_.emplace(id, std::move(copy));
  emit(kFileActionAdded, path_locked(id));
  note({ChangeNote::Kind::entry, 0, to_parent, std::string(to_name)});
  return id;
}

// Each round looks everything up again, because ask and await_hydration are handed the lock and
// the tree may differ afterwards. A dehydrated placeholder of 10 bytes takes three rounds: the
// provider is asked, the content is fetched, the file is copied out and removed. A plain file
// needs one.
CfResult<void> ModelImpl::move_out(ItemId parent_id, std::string_view name, const std::filesystem::path& outside,
                                   const Opener& who) {
  Lock lock(mu_);
  for (bool asked = false;;) {
    Item* parent = find(parent_id);
    if (parent == nullptr) return tl::unexpected(kErrorPathNotFound);
    Item* item = child(*parent, name);
    if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
    if (item->is_dir) return tl::unexpected(kErrorAccessDenied);
    // Checked in every round, since another open may have appeared while the provider was asked or
    // the content came in.
    if (auto r = check_share(*item, kDelete, kFileShareAll, 0); !r) return r;
    if (item->placeholder && !asked) {
      if (!connected_) return tl::unexpected(kErrorCloudFileProviderNotRunning);
      const NtStatus verdict = ask(lock, kCfCallbackTypeNotifyRename, *item,
                                   NotifyRenameParameters{kCfCallbackRenameFlagSourceInScope, {}}, who,
                                   outside.string());
      if (verdict != kStatusSuccess) return tl::unexpected(verdict_error(verdict));
      // Remembered across rounds, so the provider is asked about the move once, even when a fetch
      // sends the loop round again.
      asked = true;
      continue;
    }
    if (item->placeholder && !item->hydrated && item->size > 0) {
      // The content leaves with the file: it is fetched first.
      if (auto r = await_hydration(lock, item->id, 0, item->size, 0, who); !r) return r;
      continue;
    }
    std::error_code ec;
    // The copy outside is made before the item is removed, so a failed copy leaves the file in the
    // root.
    std::filesystem::copy_file(content_path(item->id), outside, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return tl::unexpected(kErrorGenFailure);
    // remove_item_locked fills this list and the files are deleted once the lock is released. The
    // variable hides the system call of the same name, hence the leading colons in the loop.
    std::vector<std::filesystem::path> unlink;
    auto r = remove_item_locked(lock, item->id, unlink);
    lock.unlock();
    for (const auto& p : unlink) ::unlink(p.c_str());
    return r;
  }
}

// Takes a file or a whole folder tree into the root as plain items. The link itself is examined,
// not its target, so links and special files are refused with kErrorAccessDenied. The lock covers
// one entry at a time, as the recursion takes mu_ again.
CfResult<ItemId> ModelImpl::import_plain(ItemId parent_id, std::string_view name, const std::filesystem::path& source) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(source, ec);
  if (ec) return tl::unexpected(kErrorFileNotFound);
  const bool is_dir = std::filesystem::is_directory(status);
  if (!is_dir && !std::filesystem::is_regular_file(status)) return tl::unexpected(kErrorAccessDenied);
  if (!is_windows_name(name)) return tl::unexpected(kErrorInvalidName);
  ItemId id = 0;
  {
    Lock lock(mu_);
    Item* parent = find(parent_id);
    if (parent == nullptr || !parent->is_dir) return tl::unexpected(kErrorPathNotFound);
    // A taken name gets the numbered form "<stem> (n)<extension>".
    std::string chosen(name);
    // With "brief.txt" and "brief (2).txt" both present, k runs from 2 to 3 and the file becomes
    // "brief (3).txt".
    for (int k = 2; child(*parent, chosen) != nullptr; ++k) chosen = numbered_name(name, is_dir, k);
    Item item;
    item.id = store_.take_id();
    item.parent = parent_id;
    item.name = chosen;
    item.fold = fold_case(chosen);
    item.is_dir = is_dir;
    const std::int64_t now = now_filetime();
    item.times = FileBasicInfo{now, now, now, now, 0};
    if (!is_dir) {
      // A rename moves the content without copying it but fails across file systems; the bytes are
      // then copied and the source removed. A source that cannot be removed stays behind, and the
      // import still counts.
      std::filesystem::rename(source, content_path(item.id), ec);
      if (ec) {
        ec.clear();
        std::filesystem::copy_file(source, content_path(item.id), ec);
        if (ec) return tl::unexpected(kErrorGenFailure);
        std::filesystem::remove(source, ec);
      }
      item.size = static_cast<std::int64_t>(std::filesystem::file_size(content_path(item.id), ec));
    }
    touch_folder(*parent);
    if (auto r = persist({&item, parent}); !r) return tl::unexpected(r.error());
    id = item.id;
    parent->children.emplace(item.fold, id);
    items_.emplace(id, std::move(item));
    emit(kFileActionAdded, path_locked(id));
    note({ChangeNote::Kind::entry, 0, parent_id, chosen});
  }
  // The folder is in the tree by now, so its id can serve as the parent of its entries.
  if (is_dir) {
    for (const auto& entry : std::filesystem::directory_iterator(source, ec)) {
      auto r = import_plain(id, entry.path().filename().string(), entry.path());
      // A link or an entry with a refused name stays in the source folder and the rest go on,
      // which then keeps that folder from being removed. Other errors end the import, with the
      // entries moved so far staying in the root.
      if (!r && r.error() != kErrorAccessDenied && r.error() != kErrorInvalidName) return r;
    }
    std::filesystem::remove(source, ec);  // only when it is empty now
  }
  return id;
}

}  // namespace lockwren::platform::cf
