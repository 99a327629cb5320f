/*
 * Creates, rotates, seals and opens the ring of keys that a folder gathers over its generations.
 * Generation g sits at index g - 1 in both keys and appends, and the last key is the current one.
 * Sealing encrypts the older keys and the append secrets under the current key, which is itself
 * left out of the plaintext; opening takes that key from the caller and puts it back at the end.
 * Rotation changes only the ring in memory, so the ring must be sealed again afterwards.
 */
#include <lockwren/core/folder_key_ring.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/faults.hpp>
#include <lockwren/core/labels.hpp>

#include <limits>

namespace lockwren::core {
namespace {

constexpr std::size_t kEntrySize = 4 + 32;  // u32 32, then 32 bytes
constexpr std::size_t kPlaintextHeadSize = 4 + labels::kFolderKeyRingPlaintext.size() + 4;

// Adds one key and one append key pair together, which keeps both vectors equally long. The caller
// passes the last generation plus one, or 1 for an empty ring.
void add_generation(FolderKeyRing& ring, std::uint32_t generation, RandomSource& random) {
  Key32 key;
  random.fill(key.mutable_view());
  Key32 seed;
  random.fill(seed.mutable_view());
  ring.keys.emplace_back(key, generation);
  ring.appends.push_back(append_key_pair_from_seed(seed));
}

}  // namespace

FolderKeyRing new_folder_key_ring(const ByteArray<16>& folder_id, RandomSource& random) {
  FolderKeyRing ring;
  ring.folder_id = folder_id;
  add_generation(ring, 1, random);
  return ring;
}

FolderKey current_folder_key(const FolderKeyRing& ring) {
  // An empty ring is a programming error, not bad input, so it aborts instead of returning a
  // CoreError.
  if (ring.keys.empty()) internal_fault(faults::kRingWithoutKey);
  return ring.keys.back();
}

CoreResult<void> rotate_folder_key_ring(FolderKeyRing& ring, RandomSource& random) {
  if (ring.keys.empty()) internal_fault(faults::kRingWithoutKey);
  std::uint32_t current = ring.keys.back().generation;
  // Without this check the next generation would wrap to 0, a number that open_folder_key_ring
  // refuses.
  if (current == std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(CoreError::not_allowed("generation-overflow"));
  }
  add_generation(ring, current + 1, random);
  return {};
}

Bytes folder_key_ring_aad(const ByteArray<16>& folder_id) {
  Encoder e = begin_payload(labels::kFolderKeyRing, kFolderKeyRingAadSize);
  e.put_id(folder_id);
  return std::move(e).finish();
}

Bytes seal_folder_key_ring(const FolderKeyRing& ring, RandomSource& random) {
  if (ring.keys.empty()) internal_fault(faults::kRingWithoutKey);
  const FolderKey& current = ring.keys.back();
  // With 3 generations there are 2 older keys and 3 append secrets, so 36 * 5 = 180 bytes follow
  // the head.
  std::size_t size = kPlaintextHeadSize + kEntrySize * (ring.keys.size() - 1 + ring.appends.size());
  Encoder e = begin_payload(labels::kFolderKeyRingPlaintext, size);
  e.put_u32(current.generation);
  // The bound i + 1 stops before the last key, the one that encrypts this plaintext.
  for (std::size_t i = 0; i + 1 < ring.keys.size(); ++i) e.put_bytes(ring.keys[i].key);
  for (const AppendKeyPair& pair : ring.appends) e.put_bytes(pair.secret);
  SecretBytes plaintext = std::move(e).finish_secret();
  return seal_with_folder_key(current.key, current.generation, folder_key_ring_aad(ring.folder_id), plaintext, random);
}

CoreResult<FolderKeyRing> open_folder_key_ring(const ByteArray<16>& folder_id, FolderKey key, ByteView envelope) {
  const std::uint32_t n = key.generation;
  // Generations start at 1, and n = 0 would make 2n - 1 wrap in the size check below.
  if (n == 0) return tl::unexpected(CoreError::unknown_generation(0));
  auto opened = open_with_folder_key(key, folder_key_ring_aad(folder_id), envelope);
  if (!opened) return tl::unexpected(opened.error());
  const SecretBytes& plaintext = opened->plaintext;  // wiped when `opened` goes

  Decoder d(plaintext);
  std::uint32_t generation = 0;
  if (!d.label(labels::kFolderKeyRingPlaintext) || !d.u32(generation) || generation != n) {
    return tl::unexpected(CoreError::malformed());
  }
  // n - 1 keys and n seeds; checked before anything is reserved for them.
  const std::uint64_t expected = std::uint64_t{kEntrySize} * (2 * std::uint64_t{n} - 1);
  if (d.remaining() != expected) return tl::unexpected(CoreError::malformed());

  // On any failure below the partly built ring is dropped, which wipes it.
  FolderKeyRing ring;
  ring.folder_id = folder_id;
  ring.keys.reserve(n);
  ring.appends.reserve(n);
  Key32 entry;
  for (std::uint32_t g = 1; g < n; ++g) {
    if (!d.fixed_bytes(entry)) return tl::unexpected(CoreError::malformed());
    ring.keys.emplace_back(entry, g);
  }
  // The caller's key takes index n - 1, after the n - 1 older keys.
  ring.keys.push_back(std::move(key));
  for (std::uint32_t g = 1; g <= n; ++g) {
    if (!d.fixed_bytes(entry)) return tl::unexpected(CoreError::malformed());
    ring.appends.push_back(append_key_pair_from_seed(entry));
  }
  if (!d.finish()) return tl::unexpected(CoreError::malformed());
  return ring;
}

}  // namespace lockwren::core
