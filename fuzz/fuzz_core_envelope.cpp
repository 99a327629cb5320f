// Every envelope opener on arbitrary bytes: the header checks, the length
// checks and the authentication. An envelope that opens must seal again to
// the same bytes where the nonce can be replayed (kinds 1 and 4).
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/primitives.hpp>

#include <vector>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

namespace {

// Gives the same bytes to the symmetric, public-key, append-ring and folder-key openers in turn,
// each under fixed keys. A failed open is ignored and the next opener still runs. A successful one
// must satisfy its length and generation rules, and the symmetric and folder-key results are also
// sealed again with the nonce cut from the input.
constexpr std::string_view kInfo = "lockwren/v1/fuzz";

const std::vector<core::AppendKeyPair>& append_pairs() {
  static const std::vector<core::AppendKeyPair> pairs = [] {
    std::vector<core::AppendKeyPair> p;
    // Position g stands for generation g + 1, so the seeds are filled with 0x33 and 0x34.
    for (std::uint8_t g = 0; g < 2; ++g) {
      Key32 seed = filled_key(kAppendSeed + g);
      p.emplace_back(seed, core::primitives::x25519_public_key(seed));
    }
    return p;
  }();
  return pairs;
}

const std::vector<core::FolderKey>& folder_keys() {
  static const std::vector<core::FolderKey> keys = [] {
    std::vector<core::FolderKey> k;
    for (std::uint8_t g = 0; g < 2; ++g) k.emplace_back(filled_key(kFolderKey + g), g + 1);
    return k;
  }();
  return keys;
}

// The range check comes before the lookup because generation 0 would wrap the index. Generation 2,
// for example, picks entry 1, filled with 0x45.
void reseal_under_folder_key(ByteView input, const core::OpenedEnvelope& opened) {
  require(opened.generation >= 1 && opened.generation <= folder_keys().size());
  require(input.size() == opened.plaintext.size() + core::kFolderKeyEnvelopeOverhead);
  // The nonce follows two header bytes and the four-byte generation, hence bytes 6 to 29.
  ReplayRandom nonce(input.subspan(6, 24));
  const core::FolderKey& key = folder_keys()[opened.generation - 1];
  require(core::seal_with_folder_key(key.key, key.generation, core::as_bytes(kAad), opened.plaintext, nonce) ==
          to_bytes(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const ByteView aad = core::as_bytes(kAad);

  const Key32 symmetric = filled_key(kSymmetricKey);
  if (auto opened = core::open_symmetric(symmetric, aad, input)) {
    require(input.size() == opened->size() + core::kSymmetricEnvelopeOverhead);
    // No generation field here, so the nonce starts at byte 2.
    require(core::seal_symmetric(symmetric, aad, core::to_array<24>(input.subspan(2, 24)), *opened) == to_bytes(input));
  }

  if (auto opened = core::open_from_public_key(filled_key(kX25519Secret), kInfo, aad, input)) {
    require(input.size() == opened->size() + core::kPublicKeyEnvelopeOverhead);
  }

  if (auto opened = core::open_with_append_ring(append_pairs(), kInfo, aad, input)) {
    require(opened->generation >= 1 && opened->generation <= append_pairs().size());
    require(input.size() == opened->plaintext.size() + core::kAppendKeyEnvelopeOverhead);
  }
  if (auto generation = core::append_envelope_generation(input)) {
    // Six bytes are the two checked here plus the generation.
    require(input.size() >= 6 && input[0] == 1 && input[1] == 3);
  }

  if (auto opened = core::open_with_folder_key(folder_keys()[0], aad, input)) {
    require(opened->generation == 1);
    reseal_under_folder_key(input, *opened);
  }
  if (auto opened = core::open_with_folder_ring(folder_keys(), aad, input)) {
    reseal_under_folder_key(input, *opened);
  }
  return 0;
}
