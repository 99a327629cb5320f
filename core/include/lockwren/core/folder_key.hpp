#pragma once
// FolderKey: one generation's symmetric folder key. Generations start at 1.
// The key and the generation are wiped when the value is dropped.
#include <lockwren/core/bytes.hpp>

#include <cstdint>

namespace lockwren::core {

struct FolderKey {
  Key32 key;
  std::uint32_t generation = 0;

  FolderKey() = default;
  FolderKey(const Key32& key_bytes, std::uint32_t key_generation) : key(key_bytes), generation(key_generation) {}
  FolderKey(const FolderKey&) = default;
  FolderKey& operator=(const FolderKey&) = default;
  FolderKey(FolderKey&& other) noexcept : key(std::move(other.key)), generation(other.generation) {
    other.wipe_generation();
  }
  FolderKey& operator=(FolderKey&& other) noexcept {
    if (this != &other) {
      key = std::move(other.key);
      generation = other.generation;
      other.wipe_generation();
    }
    return *this;
  }
  ~FolderKey() { wipe_generation(); }

 private:
  void wipe_generation() noexcept { secure_zero(&generation, sizeof generation); }
};

}  // namespace lockwren::core
