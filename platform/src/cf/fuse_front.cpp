// The FUSE operation table over the sync-root model, and the face's
// lifecycle (see fuse_front.hpp for the contract).
//
// Node ids: an item's stored spelling has the item's own id as node id (the
// root is item 1, FUSE's root). Another spelling of the same name gets an
// alias node id with timeouts 0, kept until the kernel forgets it: the
// kernel does not call RENAME when source and target are one inode, so
// `mv Foo foo` reaches the model only because "foo" is another inode.
#include <lockwren/platform/cf/fuse_front.hpp>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <lockwren/platform/cf/windows_names.hpp>
#include <spdlog/spdlog.h>

#include "cf/fuse_mount.hpp"
#include "cf/model.hpp"

namespace lockwren::platform::cf {
namespace {

namespace fs = std::filesystem;

constexpr fuse_ino_t kAliasBase = fuse_ino_t{1} << 62;
constexpr double kEntryTimeout = 1.0;
std::int64_t now_filetime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return timespec_to_filetime(ts);
}

void fill_stat(const ItemState& item, fuse_ino_t ino, struct stat& st) {
  std::memset(&st, 0, sizeof(st));
  st.st_ino = ino;
  const bool readonly = (item.attributes & kFileAttributeReadonly) != 0;
  if (item.is_dir) {
    st.st_mode = S_IFDIR | (readonly ? 0555 : 0755);
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | (readonly ? 0444 : 0644);
    st.st_nlink = 1;
    st.st_size = item.size;
    st.st_blocks = item.hydrated ? (item.size + 511) / 512 : 0;
  }
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  st.st_blksize = 4096;
  st.st_atim = filetime_to_timespec(item.times.last_access_time);
  st.st_mtim = filetime_to_timespec(item.times.last_write_time);
  st.st_ctim = filetime_to_timespec(item.times.change_time);
}

std::string state_words(const ItemState& item) {
  std::string words;
  const auto add = [&](std::string_view word) {
    if (!words.empty()) words += ',';
    words += word;
  };
  if (item.placeholder) add("placeholder");
  if (item.in_sync) add("in-sync");
  if (item.hydrated) add("hydrated");
  if (item.pin == kCfPinStatePinned) add("pinned");
  if (item.pin == kCfPinStateUnpinned) add("unpinned");
  return words;
}

std::string_view pin_word(std::uint32_t pin) {
  if (pin == kCfPinStatePinned) return "pinned";
  if (pin == kCfPinStateUnpinned) return "unpinned";
  return "none";
}

std::optional<std::uint32_t> pin_of_word(std::string_view word) {
  if (word == "pinned") return kCfPinStatePinned;
  if (word == "unpinned") return kCfPinStateUnpinned;
  if (word == "none") return kCfPinStateUnspecified;
  return std::nullopt;
}

// The listing an OPENDIR took, read in pieces by READDIR.
struct DirSnapshot {
  std::vector<std::pair<std::string, struct stat>> entries;
};

class FuseFront final : public MountedFace {
 public:
  explicit FuseFront(SyncRootModel& model) : model_(model) {}
  ~FuseFront() override { unmount(); }

  CfResult<void> start();
  void unmount() override;

  static fuse_lowlevel_ops operations();

 private:
  struct Alias {
    ItemId item = 0;
    std::uint64_t lookups = 0;
    std::string name;  // the spelling it was looked up by
  };

  static FuseFront& of(fuse_req_t req) { return *static_cast<FuseFront*>(fuse_req_userdata(req)); }

  // True (and the request answered) when the request comes from this process.
  bool refuse_own(fuse_req_t req, std::string_view operation);
  Opener opener(fuse_req_t req, bool with_image) const;
  ItemId item_of(fuse_ino_t ino);
  // The spelling of `new_parent` when it is an alias of the item `name` in
  // `parent` itself and `new_name` is that item's own name.
  std::optional<std::string> own_alias_spelling(ItemId parent, std::string_view name, fuse_ino_t new_parent,
                                                std::string_view new_name);
  // Answers with the entry of `item` as reached by `name`.
  void reply_entry(fuse_req_t req, const ItemState& item, std::string_view name);
  fuse_entry_param entry_of(const ItemState& item, std::string_view name);
  void forget_one(fuse_ino_t ino, std::uint64_t lookups);

  void on_change(const ChangeNote& note);
  void notify_loop();
  // The item's nodeid and those of its aliases.
  std::vector<fuse_ino_t> nodes_of(ItemId item);
  void import_strays();

  // Operations.
  static void op_init(void* userdata, fuse_conn_info* conn);
  static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
  static void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets);
  static void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
  static void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
  static void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
  static void op_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
  static void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
  static void op_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset, fuse_file_info* fi);
  static void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
  static void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                        const char* new_name, unsigned int flags);
  static void op_statfs(fuse_req_t req, fuse_ino_t ino);
  static void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
  static void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags);
  static void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
  static void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name);
  static void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent, const char* new_name);
  static void op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
  static void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
  void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool want_dir);

  SyncRootModel& model_;
  fuse_lowlevel_ops ops_ = operations();
  std::unique_ptr<FuseMount> mount_;

  std::mutex alias_mutex_;
  std::unordered_map<fuse_ino_t, Alias> aliases_;
  std::unordered_map<ItemId, std::vector<fuse_ino_t>> aliases_of_item_;
  fuse_ino_t next_alias_ = kAliasBase;

  // Invalidations, queued by the model's note thread and sent on our own.
  std::mutex notes_mutex_;
  std::condition_variable notes_changed_;
  std::deque<ChangeNote> notes_;
  bool notes_stop_ = false;
  std::thread notifier_;
  std::atomic<bool> unmounted_{false};
};

constexpr std::string_view kFuseLogTarget = "lockwren_platform::fuse";

bool FuseFront::refuse_own(fuse_req_t req, std::string_view operation) {
  const pid_t pid = fuse_req_ctx(req)->pid;
  if (pid <= 0) return false;
  // The kernel gives the calling thread's id; it is ours when it belongs to
  // our thread group.
  const bool own = pid == ::getpid() || ::syscall(SYS_tgkill, ::getpid(), pid, 0) == 0;
  if (!own) return false;
  spdlog::error("{}: eigen koppeling aangeraakt pid={} verzoek={}", kFuseLogTarget, pid, operation);
  fuse_reply_err(req, EDEADLK);
  return true;
}

Opener FuseFront::opener(fuse_req_t req, bool with_image) const {
  Opener who;
  who.origin = Origin::mount;
  who.pid = static_cast<std::uint32_t>(fuse_req_ctx(req)->pid);
  if (with_image && who.pid != 0) {
    std::error_code ec;
    const fs::path image = fs::read_symlink(fs::path("/proc") / std::to_string(who.pid) / "exe", ec);
    if (!ec) who.image_path = image.string();
  }
  return who;
}

std::optional<std::string> FuseFront::own_alias_spelling(ItemId parent, std::string_view name, fuse_ino_t new_parent,
                                                         std::string_view new_name) {
  if (new_parent < kAliasBase || fold_case(name) != fold_case(new_name)) return std::nullopt;
  const auto moved = model_.lookup(parent, name);
  if (!moved) return std::nullopt;
  std::lock_guard lock(alias_mutex_);
  const auto found = aliases_.find(new_parent);
  if (found == aliases_.end() || found->second.item != *moved) return std::nullopt;
  return found->second.name;
}

ItemId FuseFront::item_of(fuse_ino_t ino) {
  if (ino < kAliasBase) return static_cast<ItemId>(ino);
  std::lock_guard lock(alias_mutex_);
  const auto found = aliases_.find(ino);
  return found == aliases_.end() ? 0 : found->second.item;
}

fuse_entry_param FuseFront::entry_of(const ItemState& item, std::string_view name) {
  fuse_entry_param entry{};
  fuse_ino_t ino = static_cast<fuse_ino_t>(item.id);
  double timeout = kEntryTimeout;
  // The root has no name of its own; every other spelling is an alias.
  if (item.id != kRootItem && name != item.name) {
    std::lock_guard lock(alias_mutex_);
    ino = next_alias_++;
    aliases_[ino] = Alias{item.id, 1, std::string(name)};
    aliases_of_item_[item.id].push_back(ino);
    timeout = 0;
  }
  entry.ino = ino;
  entry.generation = 1;
  entry.entry_timeout = timeout;
  entry.attr_timeout = timeout;
  fill_stat(item, ino, entry.attr);
  return entry;
}

void FuseFront::reply_entry(fuse_req_t req, const ItemState& item, std::string_view name) {
  const fuse_entry_param entry = entry_of(item, name);
  fuse_reply_entry(req, &entry);
}

void FuseFront::forget_one(fuse_ino_t ino, std::uint64_t lookups) {
  if (ino < kAliasBase) return;  // items need no bookkeeping: their ids are never reused
  std::lock_guard lock(alias_mutex_);
  const auto found = aliases_.find(ino);
  if (found == aliases_.end()) return;
  if (found->second.lookups > lookups) {
    found->second.lookups -= lookups;
    return;
  }
  auto& list = aliases_of_item_[found->second.item];
  list.erase(std::remove(list.begin(), list.end(), ino), list.end());
  if (list.empty()) aliases_of_item_.erase(found->second.item);
  aliases_.erase(found);
}

// ---- operations

void FuseFront::op_init(void*, fuse_conn_info* conn) {
  // Every write must reach the model, which clears in-sync.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // Cached pages are dropped at open (no keep_cache), not guessed from mtime.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->max_write = 1 << 20;
  conn->max_readahead = 1 << 20;
}

void FuseFront::op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "lookup")) return;
  const auto item = self.model_.lookup(self.item_of(parent), name);
  if (!item) return (void)fuse_reply_err(req, errno_of(item.error()));
  const auto state = self.model_.state(*item);
  if (!state) return (void)fuse_reply_err(req, errno_of(state.error()));
  self.reply_entry(req, *state, name);
}

void FuseFront::op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  of(req).forget_one(ino, nlookup);
  fuse_reply_none(req);
}

void FuseFront::op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  FuseFront& self = of(req);
  for (size_t i = 0; i < count; ++i) self.forget_one(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void FuseFront::op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "getattr")) return;
  const auto state = self.model_.state(self.item_of(ino));
  if (!state) return (void)fuse_reply_err(req, errno_of(state.error()));
  struct stat st;
  fill_stat(*state, ino, st);
  fuse_reply_attr(req, &st, ino < kAliasBase ? kEntryTimeout : 0);
}

void FuseFront::op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "setattr")) return;
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) return (void)fuse_reply_err(req, EPERM);
  const ItemId id = self.item_of(ino);
  const Opener who = self.opener(req, true);
  if (to_set & FUSE_SET_ATTR_MODE) {
    const auto state = self.model_.state(id);
    if (!state) return (void)fuse_reply_err(req, errno_of(state.error()));
    // Only the write bits mean something: all cleared is READONLY.
    const bool readonly = (attr->st_mode & 0222) == 0;
    std::uint32_t attributes = state->attributes & kSettableAttributes;
    attributes = readonly ? (attributes | kFileAttributeReadonly) : (attributes & ~kFileAttributeReadonly);
    if (attributes != (state->attributes & kSettableAttributes)) {
      if (auto set = self.model_.set_attributes(id, attributes, who); !set) {
        return (void)fuse_reply_err(req, errno_of(set.error()));
      }
    }
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (auto cut = self.model_.truncate(id, attr->st_size, who); !cut) {
      return (void)fuse_reply_err(req, errno_of(cut.error()));
    }
  }
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    std::optional<std::int64_t> access, write;
    if (to_set & FUSE_SET_ATTR_ATIME) {
      access = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now_filetime() : timespec_to_filetime(attr->st_atim);
    }
    if (to_set & FUSE_SET_ATTR_MTIME) {
      write = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now_filetime() : timespec_to_filetime(attr->st_mtim);
    }
    if (auto set = self.model_.set_times(id, std::nullopt, access, write, who); !set) {
      return (void)fuse_reply_err(req, errno_of(set.error()));
    }
  }
  const auto state = self.model_.state(id);
  if (!state) return (void)fuse_reply_err(req, errno_of(state.error()));
  struct stat st;
  fill_stat(*state, ino, st);
  fuse_reply_attr(req, &st, ino < kAliasBase ? kEntryTimeout : 0);
}

void FuseFront::op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "opendir")) return;
  const ItemId id = self.item_of(ino);
  const auto state = self.model_.state(id);
  if (!state) return (void)fuse_reply_err(req, errno_of(state.error()));
  if (!state->is_dir) return (void)fuse_reply_err(req, ENOTDIR);
  const auto children = self.model_.list(id);
  if (!children) return (void)fuse_reply_err(req, errno_of(children.error()));
  auto snapshot = std::make_unique<DirSnapshot>();
  snapshot->entries.reserve(children->size() + 2);
  struct stat st;
  fill_stat(*state, ino, st);
  snapshot->entries.emplace_back(".", st);
  snapshot->entries.emplace_back("..", st);
  for (const ItemState& child : *children) {
    // Hidden system items are left out of listings but still found by name.
    if ((child.attributes & kHiddenSystem) == kHiddenSystem) continue;
    fill_stat(child, static_cast<fuse_ino_t>(child.id), st);
    snapshot->entries.emplace_back(child.name, st);
  }
  fi->fh = reinterpret_cast<std::uint64_t>(snapshot.release());
  fuse_reply_open(req, fi);
}

void FuseFront::op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  const auto* snapshot = reinterpret_cast<const DirSnapshot*>(fi->fh);
  std::vector<char> buffer(size);
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(offset); i < snapshot->entries.size(); ++i) {
    const auto& [name, st] = snapshot->entries[i];
    const std::size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st,
                                               static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

// The listing with each entry's attributes, so a listing followed by a stat
// of every entry needs no LOOKUP per entry. Entries are the items' own node
// ids (stored spellings), which need no lookup bookkeeping.
void FuseFront::op_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  const auto* snapshot = reinterpret_cast<const DirSnapshot*>(fi->fh);
  std::vector<char> buffer(size);
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(offset); i < snapshot->entries.size(); ++i) {
    const auto& [name, st] = snapshot->entries[i];
    fuse_entry_param entry{};
    // "." and ".." carry no entry: the kernel links neither.
    entry.ino = (name == "." || name == "..") ? 0 : st.st_ino;
    entry.generation = 1;
    entry.attr = st;
    entry.entry_timeout = kEntryTimeout;
    entry.attr_timeout = kEntryTimeout;
    const std::size_t need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &entry,
                                                    static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void FuseFront::op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirSnapshot*>(fi->fh);
  fuse_reply_err(req, 0);
}

std::uint32_t access_of(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return kFileGenericWrite;
    case O_RDWR: return kFileGenericRead | kFileGenericWrite;
    default: return kFileGenericRead;
  }
}

void FuseFront::op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "open")) return;
  const ItemId id = self.item_of(ino);
  const Opener who = self.opener(req, true);
  // POSIX has no share modes: a mount open shares everything.
  const auto open = self.model_.open(id, access_of(fi->flags), kFileShareAll, who);
  if (!open) return (void)fuse_reply_err(req, errno_of(open.error()));
  if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY) {
    if (auto cut = self.model_.truncate(id, 0, who); !cut) {
      self.model_.close(*open);
      return (void)fuse_reply_err(req, errno_of(cut.error()));
    }
  }
  fi->fh = *open;
  fi->keep_cache = 0;  // a dehydrated or updated file is never served from stale pages
  fi->noflush = 1;     // every write is in the model already: a close needs no FLUSH
  fuse_reply_open(req, fi);
}

void FuseFront::op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "create")) return;
  CreateRequest request;
  request.access = access_of(fi->flags);
  request.share = kFileShareAll;
  request.disposition = (fi->flags & O_EXCL) ? kCreateNew : kOpenAlways;
  const Opener who = self.opener(req, true);
  const auto made = self.model_.create(self.item_of(parent), name, request, who);
  if (!made) return (void)fuse_reply_err(req, errno_of(made.error()));
  const auto [id, open] = *made;
  if ((fi->flags & O_TRUNC) && request.disposition == kOpenAlways) {
    if (auto cut = self.model_.truncate(id, 0, who); !cut) {
      self.model_.close(open);
      return (void)fuse_reply_err(req, errno_of(cut.error()));
    }
  }
  const auto state = self.model_.state(id);
  if (!state) {
    self.model_.close(open);
    return (void)fuse_reply_err(req, errno_of(state.error()));
  }
  const fuse_entry_param entry = self.entry_of(*state, name);
  fi->fh = open;
  fi->keep_cache = 0;
  // No direct I/O: the mount's own writes send no invalidation, and a
  // direct write need not drop another reader's cached pages.
  fi->noflush = 1;
  fuse_reply_create(req, &entry, fi);
}

void FuseFront::op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "mkdir")) return;
  CreateRequest request;
  request.is_dir = true;
  request.access = kFileReadAttributes;
  request.disposition = kCreateNew;
  const auto made = self.model_.create(self.item_of(parent), name, request, self.opener(req, true));
  if (!made) return (void)fuse_reply_err(req, errno_of(made.error()));
  self.model_.close(made->second);
  const auto state = self.model_.state(made->first);
  if (!state) return (void)fuse_reply_err(req, errno_of(state.error()));
  self.reply_entry(req, *state, name);
}

void FuseFront::op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "read")) return;
  thread_local std::vector<std::uint8_t> buffer;
  buffer.resize(size);
  const OpenId open = fi->fh;
  // An interrupted reader (^C on cat) stops waiting for the hydration.
  fuse_req_interrupt_func(
      req,
      [](fuse_req_t r, void* data) {
        static_cast<FuseFront*>(fuse_req_userdata(r))->model_.interrupt(reinterpret_cast<std::uintptr_t>(data));
      },
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(open)));
  const auto got = self.model_.read(open, offset, std::span(buffer.data(), size));
  fuse_req_interrupt_func(req, nullptr, nullptr);
  if (!got) return (void)fuse_reply_err(req, errno_of(got.error()));
  // Bytes answered before the hydration is applied: the attributes the
  // kernel holds from before (nothing on disk) go now, so that a stat after
  // this read asks the model again. Attributes only, which takes no page
  // lock this read holds.
  const ItemId id = self.item_of(ino);
  fuse_session* session = self.mount_ ? self.mount_->session() : nullptr;
  if (session != nullptr && self.model_.applying_hydration(id)) {
    for (const fuse_ino_t node : self.nodes_of(id)) fuse_lowlevel_notify_inval_inode(session, node, -1, 0);
  }
  fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), *got);
}

void FuseFront::op_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
                         fuse_file_info* fi) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "write")) return;
  // The kernel puts an appending write at the end it last heard of, which a
  // change from elsewhere may have moved since: the model's end counts, or
  // the write lands inside the newer content.
  bool moved = false;
  if ((fi->flags & O_APPEND) != 0) {
    if (const auto state = self.model_.state(self.item_of(ino))) {
      moved = offset != static_cast<off_t>(state->size);
      offset = static_cast<off_t>(state->size);
    }
  }
  const auto wrote = self.model_.write(fi->fh, offset, std::span(reinterpret_cast<const std::uint8_t*>(data), size));
  if (!wrote) return (void)fuse_reply_err(req, errno_of(wrote.error()));
  // The kernel's cached pages hold these bytes where it meant to put them.
  if (moved) self.on_change({ChangeNote::Kind::content, self.item_of(ino), 0, {}});
  fuse_reply_write(req, size);
}

void FuseFront::op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void FuseFront::op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "fsync")) return;
  const auto synced = self.model_.fsync(fi->fh);
  fuse_reply_err(req, synced ? 0 : errno_of(synced.error()));
}

void FuseFront::op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  of(req).model_.close(fi->fh);
  fuse_reply_err(req, 0);
}

void FuseFront::remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool want_dir) {
  const ItemId folder = item_of(parent);
  const auto item = model_.lookup(folder, name);
  if (!item) return (void)fuse_reply_err(req, errno_of(item.error()));
  const auto state = model_.state(*item);
  if (!state) return (void)fuse_reply_err(req, errno_of(state.error()));
  if (state->is_dir != want_dir) return (void)fuse_reply_err(req, want_dir ? ENOTDIR : EISDIR);
  // rm -r cannot see the hidden children a listing leaves out; a shell's
  // delete removes them too.
  const auto removed = want_dir ? model_.remove_with_hidden(folder, name, opener(req, true))
                                : model_.remove(folder, name, opener(req, true));
  fuse_reply_err(req, removed ? 0 : errno_of(removed.error()));
}

void FuseFront::op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "unlink")) return;
  self.remove_entry(req, parent, name, false);
}

void FuseFront::op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "rmdir")) return;
  self.remove_entry(req, parent, name, true);
}

void FuseFront::op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                          const char* new_name, unsigned int flags) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "rename")) return;
  if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return (void)fuse_reply_err(req, EINVAL);
  const bool replace = (flags & RENAME_NOREPLACE) == 0;
  const ItemId from = self.item_of(parent);
  ItemId to = self.item_of(new_parent);
  std::string to_name(new_name);
  // `mv Foo foo` sees "foo" as a folder and moves Foo into it as foo/Foo:
  // a folder cannot go into itself, so on a case-insensitive disk this is
  // the rename to the other spelling.
  if (const auto spelling = self.own_alias_spelling(from, name, new_parent, new_name)) {
    to = from;
    to_name = *spelling;
  }
  const auto moved = self.model_.rename(from, name, to, to_name, replace, self.opener(req, true));
  fuse_reply_err(req, moved ? 0 : errno_of(moved.error()));
}

void FuseFront::op_statfs(fuse_req_t req, fuse_ino_t) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "statfs")) return;
  // The content lives beside the root folder's file system, not under it.
  struct statvfs st {};
  if (::statvfs(self.model_.root_path().parent_path().c_str(), &st) != 0) return (void)fuse_reply_err(req, errno);
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

void reply_xattr_value(fuse_req_t req, std::string_view value, size_t size) {
  if (size == 0) return (void)fuse_reply_xattr(req, value.size());
  if (size < value.size()) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, value.data(), value.size());
}

void FuseFront::op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "getxattr")) return;
  const std::string_view key(name);
  if (key != kPinAttribute && key != kStateAttribute) return (void)fuse_reply_err(req, ENOTSUP);
  const auto state = self.model_.state(self.item_of(ino));
  if (!state) return (void)fuse_reply_err(req, errno_of(state.error()));
  const std::string value = key == kPinAttribute ? std::string(pin_word(state->pin)) : state_words(*state);
  reply_xattr_value(req, value, size);
}

void FuseFront::op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "setxattr")) return;
  const std::string_view key(name);
  if (key == kStateAttribute) return (void)fuse_reply_err(req, EPERM);
  if (key != kPinAttribute) return (void)fuse_reply_err(req, ENOTSUP);
  const auto pin = pin_of_word(std::string_view(value, size));
  if (!pin) return (void)fuse_reply_err(req, EINVAL);
  const auto set = self.model_.set_pin(self.item_of(ino), *pin, self.opener(req, true));
  fuse_reply_err(req, set ? 0 : errno_of(set.error()));
}

void FuseFront::op_listxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  FuseFront& self = of(req);
  if (self.refuse_own(req, "listxattr")) return;
  std::string names;
  names.append(kPinAttribute).push_back('\0');
  names.append(kStateAttribute).push_back('\0');
  reply_xattr_value(req, names, size);
}

void FuseFront::op_removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }

// Links cannot exist in the model: the provider skips them.
void FuseFront::op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void FuseFront::op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void FuseFront::op_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EPERM); }

fuse_lowlevel_ops FuseFront::operations() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.open = op_open;
  ops.create = op_create;
  ops.mkdir = op_mkdir;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.fsync = op_fsync;
  ops.release = op_release;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.statfs = op_statfs;
  ops.getxattr = op_getxattr;
  ops.setxattr = op_setxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  ops.link = op_link;
  ops.symlink = op_symlink;
  ops.mknod = op_mknod;
  return ops;
}

// ---- invalidations

void FuseFront::on_change(const ChangeNote& note) {
  std::lock_guard lock(notes_mutex_);
  notes_.push_back(note);
  notes_changed_.notify_one();
}

std::vector<fuse_ino_t> FuseFront::nodes_of(ItemId item) {
  std::vector<fuse_ino_t> nodes{static_cast<fuse_ino_t>(item)};
  std::lock_guard lock(alias_mutex_);
  if (const auto found = aliases_of_item_.find(item); found != aliases_of_item_.end()) {
    nodes.insert(nodes.end(), found->second.begin(), found->second.end());
  }
  return nodes;
}

// libfuse warns against invalidating in the path of a related request: an
// UNLINK that waits for a verdict holds its folder's lock, and an
// invalidation of that folder waits for it. So the model's note thread only
// queues, and this thread waits.
void FuseFront::notify_loop() {
  ::pthread_setname_np(::pthread_self(), "fuse-melding");
  std::unique_lock lock(notes_mutex_);
  while (true) {
    notes_changed_.wait(lock, [this] { return notes_stop_ || !notes_.empty(); });
    if (notes_stop_) return;
    const ChangeNote note = std::move(notes_.front());
    notes_.pop_front();
    lock.unlock();
    fuse_session* session = mount_ ? mount_->session() : nullptr;
    if (session != nullptr) {
      if (note.kind == ChangeNote::Kind::entry) {
        fuse_lowlevel_notify_inval_entry(session, static_cast<fuse_ino_t>(note.parent), note.name.c_str(),
                                         note.name.size());
      } else {
        for (const fuse_ino_t node : nodes_of(note.item)) fuse_lowlevel_notify_inval_inode(session, node, 0, 0);
      }
    }
    lock.lock();
  }
}

// ---- lifecycle

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &local);
  return text;
}

// Moves `source` to the same relative place below `aside`, never over an
// existing entry.
void set_aside(const fs::path& source, const fs::path& relative, const fs::path& aside) {
  std::error_code ec;
  fs::path target = aside / relative;
  fs::create_directories(target.parent_path(), ec);
  for (int n = 2; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++n) {
    target = aside / relative.parent_path() / (relative.filename().string() + " (" + std::to_string(n) + ")");
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    spdlog::warn("{}: niet opzij gezet pad={} fout={}", kFuseLogTarget, source.string(), std::strerror(errno));
  }
}

bool importable(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_type type = entry.symlink_status(ec).type();
  return (type == fs::file_type::regular || type == fs::file_type::directory) &&
         is_windows_name(entry.path().filename().string());
}

// Takes out of a stray folder tree what the model cannot hold, so the
// import moves the rest whole.
void set_aside_within(const fs::path& folder, const fs::path& relative, const fs::path& aside) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry);
  for (const auto& entry : entries) {
    const fs::path inner = relative / entry.path().filename();
    if (!importable(entry)) {
      set_aside(entry.path(), inner, aside);
    } else if (entry.symlink_status(ec).type() == fs::file_type::directory) {
      set_aside_within(entry.path(), inner, aside);
    }
  }
}

// Entries a user left in the unmounted folder would be hidden under the
// mount: they become plain items, which the provider then sees as new.
void FuseFront::import_strays() {
  const fs::path root = model_.root_path();
  const fs::path aside = root.parent_path() / (root.filename().string() + " (niet meegenomen " + today() + ")");
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(root, ec)) entries.push_back(entry);
  for (const auto& entry : entries) {
    const fs::path name = entry.path().filename();
    if (!importable(entry)) {
      set_aside(entry.path(), name, aside);
      continue;
    }
    if (entry.symlink_status(ec).type() == fs::file_type::directory) set_aside_within(entry.path(), name, aside);
    const auto imported = model_.import_plain(kRootItem, name.string(), entry.path());
    if (!imported) {
      spdlog::warn("{}: los bestand niet ingelezen pad={} fout={:#x}", kFuseLogTarget, entry.path().string(),
                   static_cast<std::uint32_t>(imported.error()));
      if (fs::symlink_status(entry.path(), ec).type() != fs::file_type::not_found) {
        set_aside(entry.path(), name, aside);
      }
    }
  }
}

CfResult<void> FuseFront::start() {
  const fs::path root = model_.root_path();
  if (const auto cleared = clear_stale_mount(root); !cleared) {
    spdlog::error("{}: oude koppeling niet losgemaakt pad={} fout={}", kFuseLogTarget, root.string(),
                  std::strerror(cleared.error()));
    return tl::unexpected(kErrorNotSupported);
  } else if (*cleared) {
    spdlog::info("{}: oude koppeling losgemaakt pad={}", kFuseLogTarget, root.string());
  }
  import_strays();
  auto mount = FuseMount::start({.mount_point = root}, ops_, this);
  if (!mount) return tl::unexpected(kErrorNotSupported);
  mount_ = std::move(*mount);
  notifier_ = std::thread([this] { notify_loop(); });
  model_.set_change_listener([this](const ChangeNote& note) { on_change(note); });
  return {};
}

void FuseFront::unmount() {
  // Called by the model at disconnect and again by the destructor, when the
  // model may be going: only the first call touches it.
  if (unmounted_.exchange(true)) return;
  model_.set_change_listener({});
  {
    std::lock_guard lock(notes_mutex_);
    notes_stop_ = true;
    notes_changed_.notify_all();
  }
  if (notifier_.joinable()) notifier_.join();
  if (mount_) mount_->stop();
}

}  // namespace

CfResult<std::unique_ptr<MountedFace>> mount_fuse_face(SyncRootModel& model) {
  auto front = std::make_unique<FuseFront>(model);
  if (auto started = front->start(); !started) return tl::unexpected(started.error());
  return front;
}

tl::expected<bool, int> clear_stale_root_mount(const std::filesystem::path& root) { return clear_stale_mount(root); }

}  // namespace lockwren::platform::cf
