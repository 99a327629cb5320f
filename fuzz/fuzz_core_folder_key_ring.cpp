// Sealed folder key rings. The input is tried as an envelope (opened with a
// key of the generation its header names) and as a plaintext that is sealed
// and opened, so the ring reader sees arbitrary bytes. A ring that opens must
// seal again to the same plaintext.
#include <lockwren/core/folder_key_ring.hpp>

#include <lockwren/core/envelope.hpp>

#include <algorithm>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

namespace {

std::uint32_t u32_at(ByteView input, std::size_t at) {
  if (input.size() < at + 4) return 1;
  return (std::uint32_t{input[at]} << 24) | (std::uint32_t{input[at + 1]} << 16) | (std::uint32_t{input[at + 2]} << 8) |
         std::uint32_t{input[at + 3]};
}

void check_reseals_to(const core::FolderKeyRing& ring, ByteView plaintext) {
  require(!ring.keys.empty() && ring.keys.size() == ring.appends.size());
  for (std::size_t i = 0; i < ring.keys.size(); ++i) require(ring.keys[i].generation == i + 1);
  ReplayRandom random(plaintext);
  Bytes sealed = core::seal_folder_key_ring(ring, random);
  auto opened = core::open_with_folder_key(core::current_folder_key(ring), core::folder_key_ring_aad(ring.folder_id),
                                           sealed);
  require(opened && opened->plaintext.view().size() == plaintext.size() &&
          std::equal(plaintext.begin(), plaintext.end(), opened->plaintext.view().begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const ByteArray<16> folder = filled_id(kFolderId);
  const Key32 key = filled_key(kFolderKey);

  // As an envelope: the key of the generation in its header (bytes 2..6).
  if (auto ring = core::open_folder_key_ring(folder, core::FolderKey(key, u32_at(input, 2)), input)) {
    require(ring->keys.back().generation == u32_at(input, 2));
  }

  // As a plaintext: sealed under the key of the generation it names (bytes 41..45).
  const std::uint32_t generation = u32_at(input, 41);
  ReplayRandom nonce(input);
  Bytes sealed = core::seal_with_folder_key(key, generation, core::folder_key_ring_aad(folder), input, nonce);
  auto ring = core::open_folder_key_ring(folder, core::FolderKey(key, generation), sealed);
  if (!ring) {
    require(ring.error() == (generation == 0 ? core::CoreError::unknown_generation(0) : core::CoreError::malformed()));
    return 0;
  }
  require(ring->keys.size() == generation);
  check_reseals_to(*ring, input);
  return 0;
}
