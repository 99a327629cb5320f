#pragma once
// Sealed blocks appended to pack files, one directory of packs per folder. A
// block's row names its pack and offset; the row is written only once the
// pack's bytes (and its name, for a new pack) are on disk, so a crash leaves
// at most bytes that no row names. A pack is only ever appended to, never
// written in place, and packs are numbered across the whole store: after a
// restart or a reset, appends go to a pack no row names yet.
#include "text.hpp"

#include <lockwren/platform/file_io.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lockwren::testserver {

// An open pack file. Closed once no writer and no reply uses it any more.
struct PackFile {
  PackFile(int fd, std::int64_t number, std::shared_ptr<const platform::Fd> dir)
      : fd(fd), number(number), dir(std::move(dir)) {}
  ~PackFile();
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;

  int fd;
  std::int64_t number;
  // The open directory of a pack made by this process, synced once so its
  // name is durable; null for a pack found on disk.
  std::shared_ptr<const platform::Fd> dir;
  std::atomic<bool> named{false};
};

// A stored block opened to be sent: the socket takes it from the pack in the
// kernel, so 4 MiB never pass through the server's memory. Packs are never
// written in place, so the range stays as it was.
struct FileBody {
  std::shared_ptr<const PackFile> pack;
  std::uint64_t offset;
  std::uint64_t size;

  int fd() const { return pack->fd; }
  // The whole block, for a fault that changes the body on its way.
  std::string read_all() const;
};

class BlockPacks {
 public:
  // Where a block's bytes went: durable once sync has taken its pack.
  struct Appended {
    std::shared_ptr<PackFile> pack;
    std::uint64_t offset;
  };

  // A pack that reaches `pack_limit` bytes is followed by a new one.
  explicit BlockPacks(std::filesystem::path root, std::uint64_t pack_limit = kPackLimit);

  // Writes the bytes at the end of one of the folder's packs, unsynced. Small
  // blocks take turns in the first pack; large ones that come together are
  // written into different packs at once.
  Appended append(const Id& folder, std::string_view bytes);
  // Each pack's bytes, and a new pack's name, on disk; one sync per pack,
  // however often it is named.
  void sync(const std::vector<PackFile*>& packs);
  // append and sync in one.
  Appended write(const Id& folder, std::string_view bytes);
  // The range of a block as its row names it; null when the pack is gone.
  std::shared_ptr<const FileBody> open(const Id& folder, std::int64_t pack, std::uint64_t offset, std::uint64_t size);
  // Every pack removed; numbering goes on.
  void remove_all();

  static constexpr std::uint64_t kPackLimit = 64u << 20;
  // Packs a folder appends to side by side; small blocks use the first only,
  // so a group of them is synced in one pack.
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kLargeBlock = std::size_t{1} << 20;

 private:
  // A pack being appended to. Writes into one file take turns in the kernel,
  // so large blocks that arrive together go to packs of their own.
  struct Lane {
    std::mutex placing;  // guards current and end
    std::shared_ptr<PackFile> current;
    std::uint64_t end = 0;
    std::atomic<bool> writing_large{false};
  };
  struct Folder {
    std::shared_ptr<const platform::Fd> dir;
    std::array<Lane, kLanes> lanes;
  };
  std::shared_ptr<Folder> folder_of(const Id& folder);
  std::filesystem::path pack_path(const Id& folder, std::int64_t pack) const;
  void roll_over(const Id& id, const Folder& folder, Lane& lane);

  std::filesystem::path root_;
  std::uint64_t pack_limit_;
  std::atomic<std::int64_t> next_pack_{1};
  std::mutex mutex_;
  std::map<Id, std::shared_ptr<Folder>> folders_;
  std::map<std::int64_t, std::shared_ptr<PackFile>> packs_;  // opened to be read
};

}  // namespace lockwren::testserver
