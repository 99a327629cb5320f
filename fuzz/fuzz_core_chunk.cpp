// Content chunks. The input is tried as a sealed chunk, checked against its
// own hash so that opening gets past the id check, and as a plaintext that is
// sealed and opened again. Sealing must be deterministic and opening must give
// the plaintext back; a sealed input that opens must be what sealing its
// plaintext gives.
#include <lockwren/core/chunk.hpp>

#include <lockwren/core/primitives.hpp>

#include <algorithm>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

namespace {
bool same(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const ByteArray<16> node = filled_id(kNodeId);
  const Key32 node_key = filled_key(kNodeKey);

  // As a sealed chunk.
  const auto length = static_cast<std::uint32_t>(size >= 42 ? size - 42 : 0);
  const core::ChunkRef own{core::primitives::blake3(input), length};
  if (auto opened = core::open_chunk(node_key, node, own, input)) {
    auto again = core::seal_chunk(node_key, node, *opened);
    require(again && same(again->bytes, input) && again->id == own.id);
  }
  (void)core::open_chunk(node_key, node, core::ChunkRef{own.id, length + 1}, input);

  // As a plaintext.
  auto sealed = core::seal_chunk(node_key, node, input);
  require(sealed.has_value() && sealed->bytes.size() == size + core::kSealedChunkOverhead);
  auto twice = core::seal_chunk(node_key, node, input);
  require(twice && twice->bytes == sealed->bytes && twice->id == sealed->id);
  auto opened = core::open_chunk(node_key, node, core::ChunkRef{sealed->id, static_cast<std::uint32_t>(size)},
                                 sealed->bytes);
  require(opened && same(*opened, input));
  return 0;
}
