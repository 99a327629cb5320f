#pragma once
// Sealed blocks as files, one directory per folder, each file named by the
// block id. A block is written under a temporary name, synced, renamed and its
// directory synced, so a crash leaves either the whole block or nothing.
#include "text.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace lockwren::testserver {

class BlockFiles {
 public:
  // Creates the directories and drops temporary files a crash left behind.
  explicit BlockFiles(std::filesystem::path root);

  bool exists(const Id& folder, const Hash& id) const;
  // Durable on return; an existing file is replaced only when `replace` is set.
  void write(const Id& folder, const Hash& id, std::string_view bytes, bool replace = false);
  std::optional<std::string> read(const Id& folder, const Hash& id) const;
  void remove(const Id& folder, const Hash& id);
  void remove_all();

 private:
  std::filesystem::path path_of(const Id& folder, const Hash& id) const;
  std::filesystem::path root_;
  std::filesystem::path tmp_;
};

}  // namespace lockwren::testserver
