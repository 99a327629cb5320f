#pragma once
// FolderKeyRing: per key generation one symmetric folder key (seals the
// folder's node keys) and one X25519 append key pair (lets a writer without
// the folder keys add content). The last entry of each list is the current
// generation; older ones stay so content sealed under them stays readable.
//
// Invariant kept by every operation here: both lists hold n >= 1 entries and
// keys[i] has generation i + 1. The ring is stored and sent only sealed, as a
// kind-4 envelope under its own current key; the current key is not inside,
// so only a holder of it can open the ring. Dropping a ring wipes it.
#include <lockwren/core/append_key_pair.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/folder_key.hpp>
#include <lockwren/core/random.hpp>

#include <cstddef>
#include <vector>

namespace lockwren::core {

inline constexpr std::size_t kFolderKeyRingAadSize = 47;

struct FolderKeyRing {
  ByteArray<16> folder_id{};
  std::vector<FolderKey> keys;         // generation 1 .. n
  std::vector<AppendKeyPair> appends;  // generation 1 .. n
};

// Generation 1: a random key, then a random append seed.
FolderKeyRing new_folder_key_ring(const ByteArray<16>& folder_id, RandomSource& random);

// A copy of the last key. A ring without keys stops the program.
FolderKey current_folder_key(const FolderKeyRing& ring);

// Adds generation n + 1 (key, then append seed). NotAllowed
// "generation-overflow" at generation u32::MAX, leaving the ring unchanged.
CoreResult<void> rotate_folder_key_ring(FolderKeyRing& ring, RandomSource& random);

// u32 27, "lockwren/v1/folder-key-ring", folder_id.
Bytes folder_key_ring_aad(const ByteArray<16>& folder_id);

// Plaintext: label, n, the keys of generations 1 .. n-1, the append seeds of
// 1 .. n (9 + 72n bytes), sealed as kind 4 under the current key.
Bytes seal_folder_key_ring(const FolderKeyRing& ring, RandomSource& random);

// Opens a sealed ring with its current key, which is consumed. A key of
// generation 0 is UnknownGeneration(0) at once; envelope errors pass (a wrong
// key or folder is DecryptFailed); a plaintext that does not hold exactly the
// key's generation is Malformed.
CoreResult<FolderKeyRing> open_folder_key_ring(const ByteArray<16>& folder_id, FolderKey key, ByteView envelope);

}  // namespace lockwren::core
