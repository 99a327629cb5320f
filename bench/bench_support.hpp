#pragma once
// What the store benchmarks share: ids from a counter and a temp directory.
#include <cstdint>

#include <lockwren/sync/uuid.hpp>

#include "../client/testing/include/lockwren/client/testing/temp_dir.hpp"

namespace lockwren::bench {

using client::testing::TempDir;

// A distinct id per (n, tag): tag in the first byte, n big-endian at the end.
inline sync::Uuid id_from(std::uint64_t n, std::uint8_t tag) {
  sync::Uuid id{};
  id[0] = tag;
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

}  // namespace lockwren::bench
