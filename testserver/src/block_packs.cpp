/*
 * Keeps blocks back to back in numbered pack files under one directory per folder; a block is
 * found again by its pack number, offset and size. An append picks a lane of its folder, reserves
 * a range at the end of that lane's pack under the lane's lock, then writes outside it. The bytes
 * count as durable only once sync has run on the pack, so several appends can share one sync.
 * Packs written and packs opened for reading meet in one map, keyed by number alone.
 */
#include "block_packs.hpp"

#include <algorithm>

#include "db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace lockwren::testserver {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPackSuffix = ".pack";

[[noreturn]] void io_fail(const std::string& what, int error_number = errno) {
  throw DbError(what + ": " + std::strerror(error_number));
}

// The number of a pack from its file name; 0 for any other file.
std::int64_t pack_number(const fs::path& file) {
  const std::string name = file.filename().string();
  // A bare ".pack" has no digits and gives 0. "12.pack" gives 12, while "12x.pack" gives 0 because
  // parsing stops before the suffix.
  if (name.size() <= kPackSuffix.size() || !name.ends_with(kPackSuffix)) return 0;
  std::int64_t n = 0;
  const char* last = name.data() + name.size() - kPackSuffix.size();
  auto [end, ec] = std::from_chars(name.data(), last, n);
  return ec == std::errc{} && end == last ? n : 0;
}

}  // namespace

PackFile::~PackFile() { ::close(fd); }

BlockPacks::BlockPacks(fs::path root, std::uint64_t pack_limit) : root_(std::move(root)), pack_limit_(pack_limit) {
  fs::create_directories(root_);
  // New packs are numbered past every pack on disk, so no append lands in a
  // range that a row from before names.
  std::int64_t last = 0;
  for (const auto& folder : fs::directory_iterator(root_)) {
    if (!folder.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(folder.path())) last = std::max(last, pack_number(file.path()));
  }
  // One sequence serves all folders: with 3.pack in one and 7.pack in another, the next is 8.
  next_pack_ = last + 1;
}

fs::path BlockPacks::pack_path(const Id& folder, std::int64_t pack) const {
  return root_ / wire::format_uuid(folder) / (std::to_string(pack) + std::string(kPackSuffix));
}

std::shared_ptr<BlockPacks::Folder> BlockPacks::folder_of(const Id& id) {
  std::lock_guard lock(mutex_);
  // If a step below throws, the entry stays null and the next call tries again.
  auto& folder = folders_[id];
  if (folder) return folder;
  const auto dir = root_ / wire::format_uuid(id);
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    // Without this sync a crash could lose the new directory's entry, and the synced packs inside
    // with it.
    if (auto synced = platform::sync_dir(root_); !synced) io_fail("fsync dir", synced.error());
  }
  platform::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) io_fail("open dir");
  auto made = std::make_shared<Folder>();
  made->dir = std::make_shared<const platform::Fd>(std::move(fd));
  folder = made;
  return folder;
}

void BlockPacks::roll_over(const Id& id, const Folder& folder, Lane& lane) {
  const auto number = next_pack_.fetch_add(1);
  // O_EXCL makes a number already on disk an error instead of overwriting its blocks. The
  // descriptor is read-write because open hands the same pack to readers.
  int fd = ::open(pack_path(id, number).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) io_fail("create pack");
  auto pack = std::make_shared<PackFile>(fd, number, folder.dir);
  {
    std::lock_guard lock(mutex_);
    packs_[number] = pack;
  }
  lane.current = std::move(pack);
  lane.end = 0;
}

BlockPacks::Appended BlockPacks::append(const Id& id, std::string_view bytes) {
  auto folder = folder_of(id);
  const bool large = bytes.size() >= kLargeBlock;
  // A large block takes the first lane no other large block is written in;
  // when all are, it joins the first.
  Lane* lane = &folder->lanes[0];
  Lane* claimed = nullptr;
  for (std::size_t k = 0; large && k < kLanes && !claimed; ++k) {
    // exchange returns the old value, so only the thread that saw false owns the lane. Small
    // blocks skip this and go to lane 0.
    if (!folder->lanes[k].writing_large.exchange(true)) claimed = lane = &folder->lanes[k];
  }
  Appended at;
  {
    std::lock_guard lock(lane->placing);
    // With a limit of 100 and end at 60, 40 bytes still fit but 50 start a new pack. A block above
    // the limit goes into an empty pack, since end is then 0.
    if (!lane->current || (lane->end > 0 && lane->end + bytes.size() > pack_limit_)) roll_over(id, *folder, *lane);
    at.pack = lane->current;
    at.offset = lane->end;
    lane->end += bytes.size();
  }
  // Ranges never overlap, so writes to one pack can run side by side. A failed write leaves its
  // range as a gap.
  auto wrote = platform::pwrite_all(at.pack->fd, core::as_bytes(bytes), static_cast<off_t>(at.offset));
  // The write-out of a large block starts now, so the disk works while the
  // rest of its group arrives and the group's sync waits for less.
  if (wrote && large) {
    (void)::sync_file_range(at.pack->fd, static_cast<off_t>(at.offset), static_cast<off_t>(bytes.size()),
                            SYNC_FILE_RANGE_WRITE);
  }
  // Released before the throw below, or a failed write would keep the lane claimed.
  if (claimed) claimed->writing_large = false;
  if (!wrote) io_fail("write block", wrote.error() == platform::kWroteNothing ? EIO : wrote.error());
  return at;
}

void BlockPacks::sync(const std::vector<PackFile*>& packs) {
  std::vector<PackFile*> synced;
  for (auto* pack : packs) {
    if (std::find(synced.begin(), synced.end(), pack) != synced.end()) continue;
    synced.push_back(pack);
    if (::fdatasync(pack->fd) != 0) io_fail("fsync pack");
    if (pack->named.load()) continue;
    if (::fsync(pack->dir->get()) != 0) io_fail("fsync dir");
    // Set only after the directory sync succeeds, so a failure is tried again and later syncs skip
    // it.
    pack->named = true;
  }
}

BlockPacks::Appended BlockPacks::write(const Id& folder, std::string_view bytes) {
  auto at = append(folder, bytes);
  sync({at.pack.get()});
  return at;
}

std::shared_ptr<const FileBody> BlockPacks::open(const Id& folder, std::int64_t number, std::uint64_t offset,
                                                 std::uint64_t size) {
  std::lock_guard lock(mutex_);
  auto& pack = packs_[number];
  if (!pack) {
    int fd = ::open(pack_path(folder, number).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Drops the null entry that the lookup above inserted.
      packs_.erase(number);
      return nullptr;
    }
    pack = std::make_shared<PackFile>(fd, number, nullptr);
    // This pack has no directory handle, so sync must not reach for one.
    pack->named = true;
  }
  return std::make_shared<const FileBody>(FileBody{pack, offset, size});
}

void BlockPacks::remove_all() {
  // next_pack_ is not reset, so numbers of removed packs are not used again.
  std::lock_guard lock(mutex_);
  folders_.clear();
  packs_.clear();
  for (auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
}

std::string FileBody::read_all() const {
  // Sized once and read straight into place: a 4 MiB block grown piece by
  // piece would be copied over and over.
  std::string out(static_cast<std::size_t>(size), '\0');
  auto filled = platform::pread_full(fd(), std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
                                     static_cast<off_t>(offset));
  if (!filled) io_fail("read block", filled.error());
  // A file that ends early gives a shorter string, not zero padding.
  out.resize(*filled);
  return out;
}

}  // namespace lockwren::testserver
