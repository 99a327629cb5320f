/*
 * Keeps a tree of cloud-file items in memory and carries out file operations on it with Windows
 * semantics: share modes, delete on close, placeholders, pin states and change records. Callers
 * resolve a name to an item id, get an open for it, and then read, write, rename or delete. The
 * item and open tables are shared under mu_, and changed rows go through persist to the store,
 * while file bytes live in one content file per item. Changes leave by two routes: emit queues
 * Windows-style records on watching opens, and note hands messages to a listener thread. Pointers
 * into the tables must be looked up again after a step that releases the mutex, such as a provider
 * verdict or a wait for hydration.
 */
#include "cf/model.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/windows_names.hpp>

namespace lockwren::platform::cf {

namespace {

constexpr std::uint32_t kReadAccess = kFileReadData | kGenericRead;
constexpr std::uint32_t kWriteAccess = kFileWriteData | kFileAppendData | kGenericWrite;
// Delete counts as data access for the sharing rules, although add_open gives a delete-only open
// no file descriptor.
constexpr std::uint32_t kDataAccess = kReadAccess | kWriteAccess | kDelete;

// Share bits a data access needs from every other open.
std::uint32_t needed_share(std::uint32_t access) {
  std::uint32_t need = 0;
  if (access & kReadAccess) need |= kFileShareRead;
  if (access & kWriteAccess) need |= kFileShareWrite;
  if (access & kDelete) need |= kFileShareDelete;
  return need;
}

// The watcher records' names are UTF-16LE, as on Windows.
void core_utf16(std::string_view text, std::u16string& out) {
  // Scalars above the 16-bit range become a surrogate pair. For U+1F600 the reduced value is
  // 0xF600, its top bits give 0x3D and its low ten bits 0x200, so the output is 0xD83D 0xDE00.
  core::for_each_scalar(text, [&](char32_t c, std::string_view) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  });
}

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFiletimeUnixEpoch = 116444736000000000LL;

}  // namespace

// Turns a provider's refusal into the error a file call returns. Callers test for kStatusSuccess
// first, because success passed in here would also come out as the general unsuccessful error.
HResult verdict_error(NtStatus status) {
  if (status == kStatusCloudFileAccessDenied) return kErrorCloudFileAccessDenied;
  if (status == kStatusCloudFileInUse) return kErrorCloudFileInUse;
  if (status == hr(0x8007016A)) return kErrorCloudFileProviderNotRunning;
  return kErrorCloudFileUnsuccessful;
}

ModelImpl::ModelImpl(ModelServices services, std::filesystem::path root, std::filesystem::path store_dir)
    : services_(std::move(services)),
      root_(std::move(root)),
      store_dir_(std::move(store_dir)),
      content_dir_(store_dir_ / "inhoud") {
  // The thread starts in the constructor body, not in the initialiser list, so the mutex,
  // condition variable and queue that note_loop uses are already constructed.
  note_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "cf-melding");
    note_loop();
  });
}

ModelImpl::~ModelImpl() {
  {
    std::lock_guard lock(note_mu_);
    // The flag is set under note_mu_ so that the listener thread cannot miss it between testing
    // its wait condition and going to sleep. Notes still queued at this point are dropped, since
    // note_loop tests the flag before the queue. The join then keeps the members alive until the
    // thread is done with them.
    note_stop_ = true;
  }
  note_cv_.notify_all();
  note_thread_.join();
}

std::int64_t ModelImpl::now_filetime() const {
  const auto since = services_.clock().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 + kFiletimeUnixEpoch;
}

std::filesystem::path content_file(const std::filesystem::path& store_dir, ItemId id) {
  // Sixteen hex digits and the terminating null fill the buffer exactly. Id 255 gives
  // "00000000000000ff", so names have a fixed width and depend on the id alone, and a rename of
  // the item leaves its content file where it is.
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(id));
  return store_dir / "inhoud" / name;
}

// Puts the number before the last extension, so "foto.tar.gz" with 2 becomes "foto.tar (2).gz". A
// leading dot does not start an extension: ".profile" becomes ".profile (2)". Folder names are not
// split at all, so "v1.2" becomes "v1.2 (2)".
std::string numbered_name(std::string_view name, bool is_dir, int n) {
  const auto dot = is_dir ? std::string_view::npos : name.rfind('.');
  const bool split = dot != std::string_view::npos && dot != 0;
  return std::string(split ? name.substr(0, dot) : name) + " (" + std::to_string(n) + ")" +
         std::string(split ? name.substr(dot) : std::string_view());
}

timespec filetime_to_timespec(std::int64_t filetime) {
  const std::int64_t unix_100ns = filetime - kFiletimeUnixEpoch;
  std::int64_t seconds = unix_100ns / 10000000;
  std::int64_t rest = unix_100ns % 10000000;
  // Division in C++ rounds towards zero, but tv_nsec must not be negative. One unit before 1970
  // gives seconds 0 and rest -1, which becomes seconds -1 and rest 9999999, that is 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

// The inverse of filetime_to_timespec down to 100 ns; finer nanoseconds are cut off, so 199 ns
// counts as one unit.
std::int64_t timespec_to_filetime(const timespec& ts) {
  return kFiletimeUnixEpoch + static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

std::filesystem::path ModelImpl::content_path(ItemId id) const { return content_file(store_dir_, id); }

Item* ModelImpl::find(ItemId id) {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}
const Item* ModelImpl::find(ItemId id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

// The children map is keyed by the folded name, so spellings that fold alike reach the same item.
// Null means either that the name is unknown or that its id has no item.
Item* ModelImpl::child(const Item& folder, std::string_view name) {
  auto it = folder.children.find(fold_case(name));
  return it == folder.children.end() ? nullptr : find(it->second);
}

// Walks from the item up to the root, collecting names leaf first, and joins them in reverse under
// root_. The result is empty when the item or one of its ancestors is absent, so a partial path is
// not returned. The root itself gives root_ alone. The caller holds mu_; path_of is the variant
// that takes it.
std::string ModelImpl::path_locked(ItemId id) const {
  std::vector<const std::string*> parts;
  const Item* item = find(id);
  if (item == nullptr) return {};
  while (item != nullptr && item->id != kRootItem) {
    parts.push_back(&item->name);
    item = find(item->parent);
  }
  if (item == nullptr) return {};
  std::string out = root_.string();
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    out += '/';
    out += **it;
  }
  return out;
}

std::string ModelImpl::path_of(ItemId id) const {
  std::lock_guard lock(mu_);
  return path_locked(id);
}

// A transfer that is completing and already covers the whole file counts as present, although the
// hydrated flag is not set yet. State and attributes therefore stop reporting the file as
// recallable as soon as its bytes are complete.
bool ModelImpl::content_present(const Item& item) const {
  return item.hydrated || (item.transfer && item.transfer->completing && item.transfer->covers(0, item.transfer->size));
}

std::uint32_t ModelImpl::attributes_of(const Item& item) const {
  // These bits are derived from the item's other fields, so stored copies are masked out first and
  // cannot contradict them. An unhydrated placeholder file gets the reparse and recall bits, while
  // a plain file with no bits left reports kFileAttributeNormal, which is only valid alone.
  std::uint32_t a = item.attributes &
                    ~(kFileAttributeDirectory | kFileAttributeReparsePoint | kFileAttributeRecallOnDataAccess |
                      kFileAttributePinned | kFileAttributeUnpinned | kFileAttributeNormal);
  if (item.is_dir) a |= kFileAttributeDirectory;
  if (item.placeholder) {
    a |= kFileAttributeReparsePoint;
    if (!item.is_dir && !content_present(item)) a |= kFileAttributeRecallOnDataAccess;
  }
  if (item.pin == kCfPinStatePinned) a |= kFileAttributePinned;
  if (item.pin == kCfPinStateUnpinned) a |= kFileAttributeUnpinned;
  if (a == 0) a = kFileAttributeNormal;
  return a;
}

ItemState ModelImpl::state_locked(const Item& item, bool with_identity) const {
  ItemState s;
  s.id = item.id;
  s.parent = item.parent;
  s.name = item.name;
  s.is_dir = item.is_dir;
  s.attributes = attributes_of(item);
  s.times = item.times;
  // The times block carries its own attribute field, which must agree with the derived attributes
  // and not with the raw ones kept in the item.
  s.times.file_attributes = s.attributes;
  s.size = item.is_dir ? 0 : item.size;
  s.placeholder = item.placeholder;
  if (with_identity) s.identity = item.identity;
  s.in_sync = item.in_sync;
  s.pin = item.pin;
  s.hydrated = content_present(item);
  s.populated = item.populated;
  return s;
}

// Writes the given rows and removals in one put_many call. Null items are skipped, so callers can
// pass a parent that may be absent or unchanged without a test of their own. In-memory changes
// made before the call are not rolled back here when it fails.
CfResult<void> ModelImpl::persist(std::initializer_list<const Item*> items, std::vector<std::int64_t> removed) {
  std::vector<const ItemRow*> rows;
  for (const Item* i : items) {
    if (i != nullptr) rows.push_back(i);
  }
  return store_.put_many(rows, removed);
}

// Builds one record per watching open whose folder contains the path, then wakes the waiters on
// cv_. The caller holds mu_, and must pass a full path as path_locked makes it, taken while the
// item is still in the tree.
void ModelImpl::emit(std::uint32_t action, const std::string& path) {
  for (auto& [id, open] : opens_) {
    WatchQueue* q = open.watch.get();
    if (q == nullptr || q->overflow) continue;
    // The length test comes first because it makes the index in the last test valid. The slash
    // test keeps a watch on "/r/doc" from matching "/r/docs/a", which shares the prefix but lies
    // in another folder.
    if (path.size() <= q->dir.size() || path.compare(0, q->dir.size(), q->dir) != 0 || path[q->dir.size()] != '/') {
      continue;
    }
    const std::string rel = path.substr(q->dir.size() + 1);
    if (!q->subtree && rel.find('/') != std::string::npos) continue;
    const bool name_change = action != kFileActionModified;
    const std::uint32_t names = kFileNotifyChangeFileName | kFileNotifyChangeDirName;
    const std::uint32_t changes = kFileNotifyChangeAttributes | kFileNotifyChangeSize | kFileNotifyChangeLastWrite;
    // Adds, removals and renames pass if either name bit is in the filter, so file and folder
    // names are not told apart. Modified records pass on the attribute, size or last-write bit.
    if (name_change ? !(q->filter & names) : !(q->filter & changes)) continue;
    // FILE_NOTIFY_INFORMATION: NextEntryOffset, Action, FileNameLength,
    // then the name in UTF-16LE with '\', padded to 4 bytes.
    std::u16string name;
    core_utf16(rel, name);
    // Twelve bytes hold the three 32-bit header fields. The first, NextEntryOffset, stays zero
    // here and is filled in by read_changes once the record's neighbour in the caller's buffer is
    // known.
    std::vector<std::uint8_t> rec(12 + name.size() * 2);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int b = 0; b < 4; ++b) rec[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
    };
    put32(4, action);
    put32(8, static_cast<std::uint32_t>(name.size() * 2));
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char16_t c = name[i] == u'/' ? u'\\' : name[i];
      rec[12 + 2 * i] = static_cast<std::uint8_t>(c & 0xFF);
      rec[12 + 2 * i + 1] = static_cast<std::uint8_t>(c >> 8);
    }
    // Rounds up to a multiple of four, which keeps the next record aligned. The name "a/b" takes
    // 12 + 6 = 18 bytes and is padded to 20, while the length field still says 6.
    rec.resize((rec.size() + 3) & ~std::size_t{3});
    // A modified record equal to the last one queued tells the watcher nothing new, so it is
    // dropped. Only the newest record is compared: an equal one further back does not count,
    // because the order of events would be lost.
    if (action == kFileActionModified && !q->records.empty() && q->records.back() == rec) continue;
    if (q->bytes + rec.size() > q->capacity) {
      // On overflow the whole backlog is thrown away and the queue takes no more records until
      // read_changes has reported the loss. A partial list would suggest to the watcher that it
      // had seen everything.
      q->overflow = true;
      q->records.clear();
      q->bytes = 0;
    } else {
      q->bytes += rec.size();
      q->records.push_back(std::move(rec));
    }
  }
  cv_.notify_all();
}

// Uses note_mu_ and not mu_, so it can be called with the model mutex held, as most file
// operations here do. The order is mu_ first, then note_mu_. Without a listener the note is
// discarded and not kept for a later one.
void ModelImpl::note(ChangeNote n) {
  {
    std::lock_guard lock(note_mu_);
    if (!listener_) return;
    notes_.push_back(std::move(n));
  }
  note_cv_.notify_one();
}

void ModelImpl::note_loop() {
  std::unique_lock lock(note_mu_);
  for (;;) {
    note_cv_.wait(lock, [&] { return note_stop_ || !notes_.empty(); });
    if (note_stop_) return;
    ChangeNote n = std::move(notes_.front());
    notes_.pop_front();
    // The listener is copied and called with note_mu_ released. Other threads can then queue notes
    // during a slow call, and replacing the listener meanwhile does not destroy the function that
    // is running.
    auto listener = listener_;
    lock.unlock();
    if (listener) listener(n);
    lock.lock();
  }
}

void ModelImpl::set_change_listener(std::function<void(const ChangeNote&)> listener) {
  std::lock_guard lock(note_mu_);
  listener_ = std::move(listener);
  // Removing the listener also clears the backlog, so a listener set later does not receive notes
  // queued before the removal.
  if (!listener_) notes_.clear();
}

bool ModelImpl::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

void ModelImpl::settle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return callbacks_in_flight_ == 0; });
}

// Clears the flag and emits a record only on the change from in sync to not in sync. It alters
// memory only, so the caller must persist the item afterwards. The root has no entry in a watched
// parent and emits nothing.
void ModelImpl::mark_not_in_sync(Item& item) {
  if (!item.in_sync) return;
  item.in_sync = false;
  if (item.id != kRootItem) emit(kFileActionModified, path_locked(item.id));
}

void ModelImpl::touch_folder(Item& folder) {
  mark_not_in_sync(folder);
  // A folder that was in sync has just emitted the same record through mark_not_in_sync; the
  // duplicate test in emit folds the two into one.
  if (folder.id != kRootItem) emit(kFileActionModified, path_locked(folder.id));
}

// Notes the change time and size of the content file as it is now. Folders and files without
// content get size -1, which no real file can have, so that state differs from an empty file with
// size 0.
void ModelImpl::stamp(Item& item) {
  struct stat st {};
  if (!item.is_dir && ::stat(content_path(item.id).c_str(), &st) == 0) {
    item.stamp_ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    item.stamp_size = st.st_size;
  } else {
    item.stamp_ctime_ns = 0;
    item.stamp_size = -1;
  }
}

CfResult<ItemId> ModelImpl::lookup(ItemId parent, std::string_view name) {
  Lock lock(mu_);
  // This runs before any Item pointer is taken, because it is given the lock and can change the
  // tree. The folder is looked up afterwards, and its absence is then a path error.
  if (auto r = ensure_populated(lock, parent); !r) return tl::unexpected(r.error());
  const Item* folder = find(parent);
  if (folder == nullptr || !folder->is_dir) return tl::unexpected(kErrorPathNotFound);
  const Item* found = child(*folder, name);
  if (found == nullptr) return tl::unexpected(kErrorFileNotFound);
  return found->id;
}

// Walks the path one part at a time through lookup, which takes mu_ itself, so the mutex is free
// between parts. Empty parts and "." are skipped: "a//./b" visits a and then b, and an empty path
// gives the root. There is no special handling of "..".
CfResult<ItemId> ModelImpl::resolve(std::string_view relative) {
  ItemId at = kRootItem;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    auto next = lookup(at, part);
    if (!next) {
      // A missing ancestor is a path error; a missing last part a file error.
      if (next.error() == kErrorFileNotFound && !relative.empty()) return tl::unexpected(kErrorPathNotFound);
      return next;
    }
    at = *next;
    // Only a part with more path behind it has to be a folder; the last part may be either kind.
    if (!relative.empty()) {
      std::lock_guard lock(mu_);
      const Item* item = find(at);
      if (item == nullptr || !item->is_dir) return tl::unexpected(kErrorPathNotFound);
    }
  }
  return at;
}

CfResult<ItemState> ModelImpl::state(ItemId id) const {
  std::lock_guard lock(mu_);
  const Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  return state_locked(*item, true);
}

bool ModelImpl::applying_hydration(ItemId id) const {
  std::lock_guard lock(mu_);
  const Item* item = find(id);
  return item != nullptr && item->transfer && item->transfer->completing;
}

CfResult<std::vector<ItemState>> ModelImpl::list(ItemId folder_id) {
  Lock lock(mu_);
  if (auto r = ensure_populated(lock, folder_id); !r) return tl::unexpected(r.error());
  const Item* folder = find(folder_id);
  if (folder == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (!folder->is_dir) return tl::unexpected(kErrorPathNotFound);
  std::vector<ItemState> out;
  out.reserve(folder->children.size());
  for (const auto& [fold, id] : folder->children) {
    // Listings leave the identity out to avoid copying it for each child; state returns it for a
    // single item.
    if (const Item* c = find(id)) out.push_back(state_locked(*c, false));
  }
  return out;
}

// Tests sharing in both directions: each existing data open must share what the new one wants, and
// the new one must share what the others already have. If a file is open for reading with read
// sharing only, a new open for writing needs kFileShareWrite and fails. Opens that touch only
// attributes neither cause nor meet a violation.
CfResult<void> ModelImpl::check_share(const Item& item, std::uint32_t access, std::uint32_t share,
                                      OpenId except) const {
  if (!(access & kDataAccess)) return {};
  const std::uint32_t need = needed_share(access);
  for (const auto& [id, o] : opens_) {
    if (id == except || o.item != item.id || !o.data) continue;
    if ((o.share & need) != need) return tl::unexpected(kErrorSharingViolation);
    const std::uint32_t theirs = needed_share(o.access);
    if ((share & theirs) != theirs) return tl::unexpected(kErrorSharingViolation);
  }
  return {};
}

// Checks the read-only bit, the item kind and the sharing rules before it registers the open, so a
// refusal leaves the table unchanged. The caller holds mu_. A descriptor passed in content is used
// as it is; otherwise the content file is opened here, but only for a file with read or write
// access.
CfResult<OpenId> ModelImpl::add_open(Item& item, std::uint32_t access, std::uint32_t share, const Opener& who,
                                     std::shared_ptr<Fd> content) {
  if ((access & kWriteAccess) && (item.attributes & kFileAttributeReadonly)) {
    return tl::unexpected(kErrorAccessDenied);
  }
  if ((access & kWriteAccess) && item.is_dir) return tl::unexpected(kErrorAccessDenied);
  if (auto r = check_share(item, access, share, 0); !r) return tl::unexpected(r.error());
  Open o;
  o.item = item.id;
  o.access = access;
  o.share = share;
  o.who = who;
  o.data = (access & kDataAccess) != 0;
  if (!item.is_dir && (access & (kReadAccess | kWriteAccess))) {
    if (!content) {
      // The descriptor is read-write whatever access was asked, since read and write test the
      // open's own access bits. O_CREAT lets an item whose content file does not exist yet be
      // opened too.
      const int fd = ::open(content_path(item.id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return tl::unexpected(errno == ENOSPC ? kErrorDiskFull : kErrorGenFailure);
      content = std::make_shared<Fd>(fd);
    }
    o.fd = std::move(content);
  }
  const OpenId id = next_open_++;
  opens_.emplace(id, std::move(o));
  return id;
}

CfResult<OpenId> ModelImpl::open(ItemId id, std::uint32_t access, std::uint32_t share, const Opener& who) {
  std::lock_guard lock(mu_);
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  return add_open(*item, access, share, who);
}

CfResult<OpenId> ModelImpl::open_oplock(ItemId id, const Opener& who) {
  std::lock_guard lock(mu_);
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  // The oplock is refused as soon as one open on this item has data access; attribute-only opens
  // do not count.
  for (const auto& [oid, o] : opens_) {
    if (o.item == id && o.data) return tl::unexpected(kErrorOplockNotGranted);
  }
  // The Cf call it serves runs under the model mutex, so the handle itself
  // holds no data access and blocks no user open.
  return add_open(*item, kFileReadAttributes | kFileWriteAttributes, kFileShareAll, who);
}

CfResult<std::pair<ItemId, OpenId>> ModelImpl::create(ItemId parent_id, std::string_view name,
                                                      const CreateRequest& request, const Opener& who) {
  Lock lock(mu_);
  if (auto r = ensure_populated(lock, parent_id); !r) return tl::unexpected(r.error());
  Item* parent = find(parent_id);
  if (parent == nullptr || !parent->is_dir) return tl::unexpected(kErrorPathNotFound);
  if (Item* existing = child(*parent, name)) {
    if (request.disposition == kCreateNew) return tl::unexpected(kErrorFileExists);
    if (existing->is_dir != request.is_dir) return tl::unexpected(kErrorAccessDenied);
    const ItemId id = existing->id;
    // The open is registered before the content is cut, so a sharing violation or a read-only file
    // is reported with the old content untouched.
    auto opened = add_open(*existing, request.access, request.share, who);
    if (!opened) return tl::unexpected(opened.error());
    if (request.disposition == kCreateAlways || request.disposition == kTruncateExisting) {
      // truncate takes mu_ itself, so the lock has to go first. The open is already in the table
      // by then and must be closed if the truncation fails, or its share mode would go on blocking
      // others.
      lock.unlock();
      if (auto t = truncate(id, 0, who); !t) {
        close(*opened);
        return tl::unexpected(t.error());
      }
    }
    return std::pair{id, *opened};
  }
  if (request.disposition == kOpenExisting || request.disposition == kTruncateExisting) {
    return tl::unexpected(kErrorFileNotFound);
  }
  if (!is_windows_name(name)) return tl::unexpected(kErrorInvalidName);
  Item item;
  // The id is taken early because the content file is named after it.
  item.id = store_.take_id();
  item.parent = parent_id;
  item.name = std::string(name);
  item.fold = fold_case(name);
  item.is_dir = request.is_dir;
  item.attributes = request.attributes & kSettableAttributes;
  const std::int64_t now = now_filetime();
  item.times = FileBasicInfo{now, now, now, now, 0};
  // A new local item has nothing to fetch, so its content counts as present from the start.
  item.hydrated = true;
  // The open below keeps the descriptor the content file was made with.
  std::shared_ptr<Fd> content;
  if (!item.is_dir) {
    const int fd = ::open(content_path(item.id).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(errno == ENOSPC ? kErrorDiskFull : kErrorGenFailure);
    content = std::make_shared<Fd>(fd);
  }
  // The folder's row changes only when it leaves the in-sync state.
  const bool parent_changes = parent->in_sync;
  touch_folder(*parent);
  // The row is stored before the item enters items_ and its parent's children. When storing fails,
  // the tree does not know the item and the empty content file is removed again.
  if (auto r = persist({&item, parent_changes ? parent : nullptr}); !r) {
    ::unlink(content_path(item.id).c_str());
    return tl::unexpected(r.error());
  }
  // The id is copied because the item is moved into the table below; from then on it has to be
  // reached through find.
  const ItemId id = item.id;
  parent->children.emplace(item.fold, id);
  items_.emplace(id, std::move(item));
  emit(kFileActionAdded, path_locked(id));
  // The mount's kernel made the entry itself: only other faces' entries are news to it.
  if (who.origin != Origin::mount) note({ChangeNote::Kind::entry, 0, parent_id, std::string(name)});
  // add_open refuses write access on folders, so those bits are dropped for a new folder to let
  // the request succeed.
  auto opened = add_open(*find(id), request.access & ~(request.is_dir ? kWriteAccess : 0u), request.share, who,
                         std::move(content));
  if (!opened) return tl::unexpected(opened.error());
  return std::pair{id, *opened};
}

CfResult<Open*> ModelImpl::open_entry(OpenId open) {
  std::lock_guard lock(mu_);
  auto it = opens_.find(open);
  if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
  return &it->second;
}

// Tells two failures apart: an unknown open is an invalid parameter, while an open whose item has
// been removed meanwhile is a missing file.
CfResult<ItemId> ModelImpl::item_of(OpenId open) const {
  std::lock_guard lock(mu_);
  auto it = opens_.find(open);
  if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
  if (find(it->second.item) == nullptr) return tl::unexpected(kErrorFileNotFound);
  return it->second.item;
}

void ModelImpl::close(OpenId open) { (void)close_result(open); }

CfResult<void> ModelImpl::close_result(OpenId open) {
  Lock lock(mu_);
  auto it = opens_.find(open);
  if (it == opens_.end()) return {};
  // The open leaves the table before anything else happens, so it no longer counts for sharing,
  // and the wake-up lets a read_changes call waiting on it find it gone and end. Closing an
  // unknown open is a success, which makes a second close harmless.
  Open o = std::move(it->second);
  opens_.erase(it);
  cv_.notify_all();
  Item* item = find(o.item);
  if (item == nullptr) return {};
  // write changes size and times in memory only, so the close is where they reach the store,
  // unless fsync did it earlier.
  if (o.written) {
    if (auto r = persist({item}); !r) return r;
  }
  if (!o.delete_on_close) return {};
  // Re-check under the mutex: the verdict was given with it released.
  if (item->is_dir && !item->children.empty()) return tl::unexpected(kErrorDirNotEmpty);
  const bool placeholder = item->placeholder;
  const bool is_dir = item->is_dir;
  std::vector<std::filesystem::path> unlink;
  // What the completion callback reports, taken before the item goes.
  Item before = *item;
  before.children.clear();
  before.transfer.reset();
  auto removed = remove_item_locked(lock, o.item, unlink);
  if (removed && placeholder) {
    post_callback(kCfCallbackTypeNotifyDeleteCompletion, before,
                  NotifyDeleteCompletionParameters{is_dir ? kCfCallbackDeleteFlagIsDirectory : 0u}, &o.who, 0, 0, {});
  }
  lock.unlock();
  // The unlinking is done after the mutex is released, so slow disk work does not hold up the
  // model. The list is empty if the removal failed, and the content file then stays.
  for (const auto& p : unlink) ::unlink(p.c_str());
  return removed;
}

// Stores the removal first and changes the tree only when that succeeded. The folder is touched
// before persist so that its cleared in-sync flag goes into the same call as the removal. The
// caller holds mu_ and unlinks the collected content paths itself; Item pointers to the removed
// item are invalid afterwards.
CfResult<void> ModelImpl::remove_item_locked(Lock& lock, ItemId id, std::vector<std::filesystem::path>& unlink) {
  (void)lock;
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  Item* parent = find(item->parent);
  // Taken first because the path cannot be built once the item has left the table.
  const std::string path = path_locked(id);
  if (parent != nullptr) touch_folder(*parent);
  if (auto r = persist({parent}, {id}); !r) return r;
  if (item->transfer) fail_transfer(item->transfer, kStatusCloudFileUnsuccessful, true);
  emit(kFileActionRemoved, path);
  if (parent != nullptr) {
    parent->children.erase(item->fold);
    note({ChangeNote::Kind::entry, 0, parent->id, item->name});
  }
  if (!item->is_dir) unlink.push_back(content_path(id));
  items_.erase(id);
  return {};
}

CfResult<void> ModelImpl::set_delete_disposition(OpenId open, bool del) {
  // Setting the mark can need the provider's verdict and goes through mark_delete; clearing it
  // needs no more than the open.
  if (del) return mark_delete(open, nullptr);
  Lock lock(mu_);
  auto it = opens_.find(open);
  if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
  it->second.delete_on_close = false;
  return {};
}

// Marks the open so that its close deletes the item, after the access, read-only and emptiness
// checks and, for a placeholder, the provider's consent. A folder with children is refused, unless
// hidden is given and every child has both the hidden and the system bit; their names are then
// returned for the caller to remove.
CfResult<void> ModelImpl::mark_delete(OpenId open, std::vector<std::string>* hidden) {
  Lock lock(mu_);
  auto it = opens_.find(open);
  if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
  if (!(it->second.access & kDelete)) return tl::unexpected(kErrorAccessDenied);
  Item* item = find(it->second.item);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (item->id == kRootItem) return tl::unexpected(kErrorAccessDenied);
  if (item->attributes & kFileAttributeReadonly) return tl::unexpected(kErrorAccessDenied);
  if (item->is_dir && !item->children.empty()) {
    if (hidden == nullptr) return tl::unexpected(kErrorDirNotEmpty);
    hidden->clear();
    for (const auto& [fold, id] : item->children) {
      const Item* c = find(id);
      if (c == nullptr || (c->attributes & kHiddenSystem) != kHiddenSystem) return tl::unexpected(kErrorDirNotEmpty);
      hidden->push_back(c->name);
    }
  }
  if (item->placeholder) {
    if (!connected_) return tl::unexpected(kErrorCloudFileProviderNotRunning);
    // Copied out of the table, because the entry can disappear while ask has the mutex released.
    // For the same reason the open and its item are looked up again below before the mark is set.
    const Opener who = it->second.who;
    const NtStatus verdict = ask(lock, kCfCallbackTypeNotifyDelete, *item,
                                 NotifyDeleteParameters{item->is_dir ? kCfCallbackDeleteFlagIsDirectory : 0u}, who, {});
    if (verdict != kStatusSuccess) return tl::unexpected(verdict_error(verdict));
    it = opens_.find(open);
    if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
    if (find(it->second.item) == nullptr) return tl::unexpected(kErrorFileNotFound);
  }
  it->second.delete_on_close = true;
  return {};
}

// Goes the same way as a Windows delete: open with delete access, mark, close. A refusal at the
// mark closes the open and leaves the item; the removal itself happens in close_result, whose
// error is the one returned.
CfResult<void> ModelImpl::remove(ItemId parent, std::string_view name, const Opener& who) {
  auto id = lookup(parent, name);
  if (!id) return tl::unexpected(id.error());
  auto opened = open(*id, kDelete | kFileReadAttributes, kFileShareAll, who);
  if (!opened) return tl::unexpected(opened.error());
  if (auto r = set_delete_disposition(*opened, true); !r) {
    close(*opened);
    return r;
  }
  return close_result(*opened);
}

CfResult<void> ModelImpl::remove_with_hidden(ItemId parent, std::string_view name, const Opener& who) {
  auto id = lookup(parent, name);
  if (!id) return tl::unexpected(id.error());
  auto opened = open(*id, kDelete | kFileReadAttributes, kFileShareAll, who);
  if (!opened) return tl::unexpected(opened.error());
  std::vector<std::string> hidden;
  auto marked = mark_delete(*opened, &hidden);
  for (const std::string& child : hidden) {
    if (!marked) break;
    // The children go one by one through remove, so each gets its own checks and, if it is a
    // placeholder, its own verdict. A child that has already vanished is no error. The first other
    // error stops the loop, and the folder's delete mark is then taken back before its open is
    // closed.
    if (auto r = remove(*id, child, who); !r && r.error() != kErrorFileNotFound) marked = r;
  }
  if (!marked) {
    (void)set_delete_disposition(*opened, false);
    close(*opened);
    return marked;
  }
  return close_result(*opened);
}

CfResult<void> ModelImpl::rename(ItemId from_parent, std::string_view from_name, ItemId to_parent,
                                 std::string_view to_name, bool replace, const Opener& who) {
  Lock lock(mu_);
  if (auto r = ensure_populated(lock, from_parent); !r) return r;
  if (auto r = ensure_populated(lock, to_parent); !r) return r;
  bool asked = false;
  // Runs at most twice. The first pass checks everything and may ask the provider, which releases
  // the mutex; the second repeats each check on the tree as it is then, and applies the rename.
  // The asked flag keeps the second pass from asking again.
  for (;;) {
    Item* src_parent = find(from_parent);
    if (src_parent == nullptr || !src_parent->is_dir) return tl::unexpected(kErrorPathNotFound);
    Item* src = child(*src_parent, from_name);
    if (src == nullptr) return tl::unexpected(kErrorFileNotFound);
    Item* dst_parent = find(to_parent);
    if (dst_parent == nullptr || !dst_parent->is_dir) return tl::unexpected(kErrorPathNotFound);
    if (!is_windows_name(to_name)) return tl::unexpected(kErrorInvalidName);
    if (src->is_dir) {
      // Climbs from the target folder to the root to refuse moving a folder into itself or below
      // itself. Moving a into a/b meets b and then a, which is the source; such a move would cut
      // the subtree off from the root.
      for (const Item* at = dst_parent; at != nullptr; at = find(at->parent)) {
        if (at->id == src->id) return tl::unexpected(kErrorInvalidParameter);
        if (at->id == kRootItem) break;
      }
    }
    // A rename needs what a delete needs: each data open on the item must share delete. A target
    // that is to be replaced has to pass the same test.
    if (auto r = check_share(*src, kDelete, kFileShareAll, 0); !r) return r;
    Item* dst = child(*dst_parent, to_name);
    if (dst == src) dst = nullptr;  // a case-only rename
    if (dst != nullptr) {
      if (!replace) return tl::unexpected(kErrorAlreadyExists);
      if (dst->is_dir || src->is_dir) return tl::unexpected(kErrorAccessDenied);
      if (dst->attributes & kFileAttributeReadonly) return tl::unexpected(kErrorAccessDenied);
      if (auto r = check_share(*dst, kDelete, kFileShareAll, 0); !r) return r;
    }
    if (src->name == to_name && from_parent == to_parent) return {};
    const bool needs_verdict = src->placeholder || (dst != nullptr && dst->placeholder);
    if (needs_verdict && !asked) {
      if (!connected_) return tl::unexpected(kErrorCloudFileProviderNotRunning);
      NtStatus verdict;
      // One question is asked per rename. A placeholder source is asked about as a rename even
      // when the target is a placeholder too; only a plain source over a placeholder target is
      // asked about as a delete of that target.
      if (src->placeholder) {
        std::string target = path_locked(to_parent) + "/" + std::string(to_name);
        const std::uint32_t flags = (src->is_dir ? kCfCallbackRenameFlagIsDirectory : 0u) |
                                    kCfCallbackRenameFlagSourceInScope | kCfCallbackRenameFlagTargetInScope;
        verdict = ask(lock, kCfCallbackTypeNotifyRename, *src, NotifyRenameParameters{flags, {}}, who,
                      std::move(target));
      } else {
        verdict = ask(lock, kCfCallbackTypeNotifyDelete, *dst, NotifyDeleteParameters{0}, who, {});
      }
      if (verdict != kStatusSuccess) return tl::unexpected(verdict_error(verdict));
      asked = true;
      continue;  // the world may have changed while the mutex was released
    }
    // Apply.
    std::vector<std::filesystem::path> unlink;
    if (dst != nullptr) {
      if (auto r = remove_item_locked(lock, dst->id, unlink); !r) return r;
      // The removal changed the tables, so the pointers are fetched again before use.
      src_parent = find(from_parent);
      dst_parent = find(to_parent);
      src = child(*src_parent, from_name);
    }
    const std::string old_path = path_locked(src->id);
    const std::string old_name = src->name;
    // The old key is erased before the new one is added. In a case-only rename both names fold to
    // the same key, and emplace would leave an existing entry alone.
    src_parent->children.erase(src->fold);
    src->name = std::string(to_name);
    src->fold = fold_case(to_name);
    src->parent = to_parent;
    dst_parent->children.emplace(src->fold, src->id);
    src->times.change_time = now_filetime();
    touch_folder(*src_parent);
    if (dst_parent != src_parent) touch_folder(*dst_parent);
    if (auto r = persist({src, src_parent, dst_parent}); !r) return r;
    // Both records are emitted under the same hold of mu_, so a watcher that sees both names gets
    // them next to each other, old name first, as Windows watchers expect.
    emit(kFileActionRenamedOldName, old_path);
    emit(kFileActionRenamedNewName, path_locked(src->id));
    // Both the old and the new name are announced, since the listener has to learn that one entry
    // went and another came.
    note({ChangeNote::Kind::entry, 0, from_parent, old_name});
    note({ChangeNote::Kind::entry, 0, to_parent, std::string(to_name)});
    lock.unlock();
    for (const auto& p : unlink) ::unlink(p.c_str());
    return {};
  }
}

CfResult<std::size_t> ModelImpl::read(OpenId open, std::int64_t offset, std::span<std::uint8_t> buffer) {
  Lock lock(mu_);
  auto it = opens_.find(open);
  if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
  if (!(it->second.access & kReadAccess)) return tl::unexpected(kErrorAccessDenied);
  Item* item = find(it->second.item);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (item->is_dir || offset < 0) return tl::unexpected(kErrorInvalidParameter);
  if (offset >= item->size || buffer.empty()) return std::size_t{0};
  // Clamps the range to the logical size: offset 90 with a 50-byte buffer in a 100-byte file ends
  // at 100, so 10 bytes are wanted.
  const std::int64_t end = std::min<std::int64_t>(item->size, offset + static_cast<std::int64_t>(buffer.size()));
  if (item->placeholder && !item->hydrated) {
    const Opener who = it->second.who;
    // A reader through the mount has its bytes once they are in the file;
    // any other waits until the model applied what it reports.
    if (auto r = await_hydration(lock, item->id, offset, end, open, who, who.origin != Origin::mount); !r) {
      return tl::unexpected(r.error());
    }
    // Waiting for hydration releases the mutex, so the open may have been closed meanwhile and the
    // old iterator must not be used.
    it = opens_.find(open);
    if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
  }
  // The copied shared pointer keeps the descriptor open during the read, even if another thread
  // closes the open once the mutex is released.
  const auto fd = it->second.fd;
  lock.unlock();
  const std::size_t want = static_cast<std::size_t>(end - offset);
  auto done = pread_full(fd->get(), buffer.first(want), static_cast<off_t>(offset));
  if (!done) return tl::unexpected(kErrorGenFailure);
  // A file shorter than its logical size reads as zeros there.
  std::memset(buffer.data() + *done, 0, want - *done);
  return want;
}

CfResult<void> ModelImpl::write(OpenId open, std::int64_t offset, std::span<const std::uint8_t> data) {
  Lock lock(mu_);
  auto it = opens_.find(open);
  if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
  if (!(it->second.access & kWriteAccess)) return tl::unexpected(kErrorAccessDenied);
  Item* item = find(it->second.item);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (item->is_dir || offset < 0) return tl::unexpected(kErrorInvalidParameter);
  if (data.empty()) return {};  // writes nothing, changes nothing
  // A placeholder is fetched whole before its first write, because the file counts as local
  // afterwards and the parts around the new bytes would otherwise be missing. An empty placeholder
  // has nothing to fetch.
  if (item->placeholder && !item->hydrated && item->size > 0) {
    const Opener who = it->second.who;
    if (auto r = await_hydration(lock, item->id, 0, item->size, open, who); !r) return r;
    it = opens_.find(open);
    item = it == opens_.end() ? nullptr : find(it->second.item);
    if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  }
  // The clear is committed before the bytes land, so a crash never leaves an
  // in-sync row over changed content.
  if (item->in_sync || (item->placeholder && !item->hydrated)) {
    mark_not_in_sync(*item);
    item->hydrated = true;
    if (auto r = persist({item}); !r) return r;
  }
  const auto fd = it->second.fd;
  lock.unlock();
  if (auto wrote = pwrite_all(fd->get(), data, offset); !wrote) {
    return tl::unexpected(wrote.error() == ENOSPC ? kErrorDiskFull : kErrorGenFailure);
  }
  lock.lock();
  // The mutex was free during the disk write, so the open and the item are looked up again before
  // size and times are updated.
  it = opens_.find(open);
  item = it == opens_.end() ? nullptr : find(it->second.item);
  if (item == nullptr) return {};
  // The size only grows here: 20 bytes at offset 90 of a 100-byte file give 110, while the same
  // bytes at offset 10 leave it at 100.
  item->size = std::max<std::int64_t>(item->size, offset + static_cast<std::int64_t>(data.size()));
  const std::int64_t now = now_filetime();
  item->times.last_write_time = now;
  item->times.change_time = now;
  // Tells close_result and fsync that the row in the store is behind the item in memory.
  it->second.written = true;
  emit(kFileActionModified, path_locked(item->id));
  // A write through the mount passed the kernel's own cache.
  if (it->second.who.origin != Origin::mount) note({ChangeNote::Kind::content, item->id, 0, {}});
  return {};
}

CfResult<std::size_t> ModelImpl::read_at_position(OpenId open, std::span<std::uint8_t> buffer) {
  std::int64_t at;
  {
    std::lock_guard lock(mu_);
    auto it = opens_.find(open);
    if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
    at = it->second.position;
  }
  // read takes mu_ itself, so the position is fetched and stored in two separate locked steps
  // around it. A failed read leaves the position alone, and the open may be gone by the second
  // step.
  auto n = read(open, at, buffer);
  if (n) {
    std::lock_guard lock(mu_);
    auto it = opens_.find(open);
    if (it != opens_.end()) it->second.position = at + static_cast<std::int64_t>(*n);
  }
  return n;
}

CfResult<void> ModelImpl::write_at_position(OpenId open, std::span<const std::uint8_t> data) {
  std::int64_t at;
  {
    std::lock_guard lock(mu_);
    auto it = opens_.find(open);
    if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
    at = it->second.position;
  }
  auto r = write(open, at, data);
  if (r) {
    std::lock_guard lock(mu_);
    auto it = opens_.find(open);
    if (it != opens_.end()) it->second.position = at + static_cast<std::int64_t>(data.size());
  }
  return r;
}

// Sets the size by item id and needs no open, which lets create use it for its truncating
// dispositions. Content is fetched first only if some of it survives the cut; a cut to zero, or a
// placeholder that is empty already, skips the download.
CfResult<void> ModelImpl::truncate(ItemId id, std::int64_t size, const Opener& who) {
  if (size < 0) return tl::unexpected(kErrorInvalidParameter);
  Lock lock(mu_);
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (item->is_dir) return tl::unexpected(kErrorAccessDenied);
  if (item->attributes & kFileAttributeReadonly) return tl::unexpected(kErrorAccessDenied);
  if (item->placeholder && !item->hydrated && size > 0 && item->size > 0) {
    if (auto r = await_hydration(lock, id, 0, item->size, 0, who); !r) return r;
    item = find(id);
    if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  }
  // A transfer still attached belongs to the content before the cut, so it is ended as failed
  // before the new size is set.
  if (item->transfer) fail_transfer(item->transfer, kStatusCloudFileUnsuccessful, true);
  mark_not_in_sync(*item);
  item->hydrated = true;
  item->size = size;
  const std::int64_t now = now_filetime();
  item->times.last_write_time = now;
  item->times.change_time = now;
  if (::truncate(content_path(id).c_str(), size) != 0) {
    // The path call fails when the content file does not exist yet; opening with O_CREAT makes it,
    // and ftruncate gives it the size.
    Fd fd(::open(content_path(id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0 || ::ftruncate(fd.get(), size) != 0) return tl::unexpected(kErrorGenFailure);
  }
  if (auto r = persist({item}); !r) return r;
  emit(kFileActionModified, path_locked(id));
  note({ChangeNote::Kind::content, id, 0, {}});
  return {};
}

// Writes the row if this open has written, syncs the content file with the mutex released, and
// then checkpoints the store under the mutex. An open without a descriptor, such as one on a
// folder, skips the middle step. The shared pointer keeps the descriptor valid if the open is
// closed meanwhile.
CfResult<void> ModelImpl::fsync(OpenId open) {
  std::shared_ptr<Fd> fd;
  {
    std::lock_guard lock(mu_);
    auto it = opens_.find(open);
    if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
    fd = it->second.fd;
    if (Item* item = find(it->second.item); item != nullptr && it->second.written) {
      if (auto r = persist({item}); !r) return r;
    }
  }
  if (fd && ::fsync(fd->get()) != 0) return tl::unexpected(kErrorGenFailure);
  std::lock_guard lock(mu_);
  return store_.checkpoint();
}

// Raises the flag and wakes all waiters on cv_, which is shared, so each waiter must test its own
// condition again. An open that is already gone is ignored.
void ModelImpl::interrupt(OpenId open) {
  std::lock_guard lock(mu_);
  auto it = opens_.find(open);
  if (it == opens_.end()) return;
  it->second.interrupted = true;
  cv_.notify_all();
}

CfResult<void> ModelImpl::set_times(ItemId id, std::optional<std::int64_t> creation,
                                    std::optional<std::int64_t> last_access, std::optional<std::int64_t> last_write,
                                    const Opener& who) {
  (void)who;
  std::lock_guard lock(mu_);
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (item->attributes & kFileAttributeReadonly) return tl::unexpected(kErrorAccessDenied);
  if (creation) item->times.creation_time = *creation;
  if (last_access) item->times.last_access_time = *last_access;
  if (last_write) item->times.last_write_time = *last_write;
  // A change of the last access time alone does not count as a local change and leaves the item in
  // sync.
  if (creation || last_write) mark_not_in_sync(*item);
  if (auto r = persist({item}); !r) return r;
  if (id != kRootItem) emit(kFileActionModified, path_locked(id));
  note({ChangeNote::Kind::content, id, 0, {}});
  return {};
}

CfResult<void> ModelImpl::set_attributes(ItemId id, std::uint32_t attributes, const Opener& who) {
  (void)who;
  std::lock_guard lock(mu_);
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  const std::uint32_t keep = item->attributes & ~kSettableAttributes;
  // The pin bits are stripped because attributes_of derives them from the pin field; set_pin is
  // the way to change that. Bits outside the settable set keep their old value, whatever the
  // caller passes.
  item->attributes = keep | (attributes & kSettableAttributes & ~(kFileAttributePinned | kFileAttributeUnpinned));
  if (auto r = persist({item}); !r) return r;
  if (id != kRootItem) emit(kFileActionModified, path_locked(id));
  note({ChangeNote::Kind::content, id, 0, {}});
  return {};
}

CfResult<void> ModelImpl::set_pin(ItemId id, std::uint32_t pin, const Opener& who) {
  (void)who;
  if (pin > kCfPinStateInherit) return tl::unexpected(kErrorInvalidParameter);
  std::lock_guard lock(mu_);
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (!item->placeholder) return tl::unexpected(kErrorNotACloudFile);
  // Inherit is stored as unspecified, so the pin field does not hold it. Only placeholders can be
  // pinned, and values above Inherit are refused before the lock is taken.
  item->pin = pin == kCfPinStateInherit ? kCfPinStateUnspecified : pin;
  if (auto r = persist({item}); !r) return r;
  if (id != kRootItem) emit(kFileActionModified, path_locked(id));
  note({ChangeNote::Kind::content, id, 0, {}});
  return {};
}

void ModelImpl::notify_item_updated(ItemId id) { note({ChangeNote::Kind::content, id, 0, {}}); }

std::size_t ModelImpl::records_pending() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, o] : opens_) {
    if (o.watch) n += o.watch->records.size();
  }
  return n;
}

// Blocks until the watch has something to report and returns the number of bytes filled in. The
// first call on an open creates its queue and fixes folder path, capacity, subtree and filter;
// later calls on it reuse those values and ignore their own. Zero bytes means that records were
// lost and the caller has to list the folder again.
CfResult<std::uint32_t> ModelImpl::read_changes(OpenId dir, std::span<std::uint8_t> buffer, bool subtree,
                                                std::uint32_t filter) {
  Lock lock(mu_);
  auto it = opens_.find(dir);
  if (it == opens_.end()) return tl::unexpected(kErrorInvalidParameter);
  const Item* item = find(it->second.item);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (!item->is_dir || !(it->second.access & kFileListDirectory)) return tl::unexpected(kErrorInvalidParameter);
  if (!it->second.watch) {
    auto q = std::make_unique<WatchQueue>();
    q->dir = path_locked(item->id);
    q->capacity = buffer.size();
    q->subtree = subtree;
    q->filter = filter;
    it->second.watch = std::move(q);
  }
  for (;;) {
    // Looked up in each round, because the wait releases the mutex and the open may be closed in
    // that time; the caller then gets an aborted error.
    it = opens_.find(dir);
    if (it == opens_.end()) return tl::unexpected(kErrorOperationAborted);
    WatchQueue& q = *it->second.watch;
    if (q.cancelled) {
      q.cancelled = false;
      return tl::unexpected(kErrorOperationAborted);
    }
    if (q.fault_pending) {
      q.fault_pending = false;
      // An injected fault is reported once. A fault of zero stands for an overflow: the queued
      // records are dropped and zero bytes are returned.
      if (q.fault != 0) return tl::unexpected(q.fault);
      q.records.clear();
      q.bytes = 0;
      return std::uint32_t{0};
    }
    if (q.overflow) {
      q.overflow = false;
      return std::uint32_t{0};
    }
    if (!q.records.empty()) {
      std::size_t used = 0;
      std::size_t last = 0;
      // Takes as many whole records as fit, oldest first; the rest stay queued for the next call.
      while (!q.records.empty() && used + q.records.front().size() <= buffer.size()) {
        auto& rec = q.records.front();
        if (used != 0) {
          // Links the previous record to this one now that their distance is known. With a first
          // record of 20 bytes, the second is copied to offset 20 and the value 20 goes into bytes
          // 0 to 3. The last record keeps its zero, which ends the chain.
          const std::uint32_t next = static_cast<std::uint32_t>(used - last);
          for (int b = 0; b < 4; ++b) buffer[last + b] = static_cast<std::uint8_t>(next >> (8 * b));
        }
        std::memcpy(buffer.data() + used, rec.data(), rec.size());
        last = used;
        used += rec.size();
        q.bytes -= rec.size();
        q.records.pop_front();
      }
      if (used == 0) return tl::unexpected(kErrorInvalidParameter);  // the buffer holds no record
      return static_cast<std::uint32_t>(used);
    }
    cv_.wait(lock);
  }
}

void ModelImpl::cancel_io(OpenId dir) {
  std::lock_guard lock(mu_);
  auto it = opens_.find(dir);
  if (it == opens_.end()) return;
  if (!it->second.watch) it->second.watch = std::make_unique<WatchQueue>();
  // The flag stays set until one read_changes call takes it, so a cancel that arrives between two
  // calls aborts the next one.
  it->second.watch->cancelled = true;
  cv_.notify_all();
}

void ModelImpl::inject_watch_fault(HResult fault) {
  std::lock_guard lock(mu_);
  for (auto& [id, o] : opens_) {
    // Reaches only opens that already have a queue; a watch started later does not see the fault.
    if (!o.watch) continue;
    o.watch->fault_pending = true;
    o.watch->fault = fault;
  }
  cv_.notify_all();
}

}  // namespace lockwren::platform::cf
