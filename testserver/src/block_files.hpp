#pragma once
// Sealed blocks as files, one directory per folder, each file named by the
// block id. A block is written under a temporary name, synced, renamed and its
// directory synced, so a crash leaves either the whole block or nothing.
#include "text.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lockwren::testserver {

// A stored block opened to be sent: the socket takes it from the file in the
// kernel, so 4 MiB never pass through the server's memory. Block files are
// replaced by a rename, never written in place, so the open file stays as it
// was. Closed when dropped.
struct FileBody {
  FileBody(int fd, std::uint64_t size) : fd(fd), size(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  // The whole file, for a fault that changes the body on its way.
  std::string read_all() const;

  int fd;
  std::uint64_t size;
};

class BlockFiles {
 public:
  // Creates the directories and drops temporary files a crash left behind.
  explicit BlockFiles(std::filesystem::path root);

  bool exists(const Id& folder, const Hash& id) const;
  // Durable on return; an existing file is replaced only when `replace` is set.
  void write(const Id& folder, const Hash& id, std::string_view bytes, bool replace = false);
  // As write, but the rename is durable only after sync_folder of the folder:
  // blocks written together share that one sync.
  void write_unsynced(const Id& folder, const Hash& id, std::string_view bytes, bool replace = false);
  void sync_folder(const Id& folder);
  // Null when the block has no file. `size` is the one its row records: a
  // block's file is only ever written whole with the row's size, so it is not
  // asked of the file again.
  std::shared_ptr<const FileBody> open(const Id& folder, const Hash& id, std::uint64_t size) const;
  void remove(const Id& folder, const Hash& id);
  void remove_all();

 private:
  std::filesystem::path path_of(const Id& folder, const Hash& id) const;
  // write_unsynced of a new block through a file without a name; false,
  // nothing done, where the file system makes no such file.
  bool write_unnamed(const Id& folder, const Hash& id, std::string_view bytes);
  // An open directory, closed once no write uses it any more.
  struct DirHandle {
    explicit DirHandle(int f) : fd(f) {}
    ~DirHandle();
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    int fd;
  };
  // The open directory of a folder's blocks, made (and the root synced) the
  // first time: each block's rename is synced through it.
  std::shared_ptr<const DirHandle> folder_dir(const std::filesystem::path& dir);
  void forget_dir(const std::filesystem::path& dir);
  std::filesystem::path root_;
  std::filesystem::path tmp_;
  std::mutex dirs_mutex_;
  std::map<std::string, std::shared_ptr<const DirHandle>> dirs_;
};

}  // namespace lockwren::testserver
