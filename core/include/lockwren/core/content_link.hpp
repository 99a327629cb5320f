#pragma once
// Content link assembly: a batch of node changes becomes one content link
// (kind 1) that continues a verified folder chain. Each node key is sealed
// under the folder's current key, each node's metadata under its node key
// with the new link's seq as version, the content payload is built, and the
// link is signed as this device's writer. The writer's rights are not checked
// here: every device checks the link with apply_link when it reads the chain.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/folder_state.hpp>
#include <lockwren/core/integrity_error.hpp>
#include <lockwren/core/node_meta.hpp>
#include <lockwren/core/random.hpp>

#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace lockwren::core {

inline constexpr std::string_view kRingDoesNotFitChain = "De sleutelring past niet bij de keten.";
inline constexpr std::string_view kCryptoCheckFailed = "Cryptografische controle mislukt: ";
inline constexpr std::string_view kBatchDoesNotFitLink =
    "Deze wijziging past niet in één schakel; er is niets gewijzigd.";

// The folder as loaded for a commit: its key ring, its verified state, its id.
struct LoadedFolder {
  const FolderKeyRing& ring;
  const FolderState& state;
  ByteArray<16> folder_id{};
};

// This device as a writer of the folder.
struct WriterIdentity {
  Key32 writer_seed;  // Ed25519 seed of the writer key
  ByteArray<16> user_id{};
  ByteArray<16> writer_id{};
};

// One node's new version.
struct NodeChange {
  ByteArray<16> node_id{};
  Key32 node_key;
  NodeMeta meta;
  std::vector<ByteArray<32>> chunk_ids;
};

// The signed link (seq = anchor_seq + 1, prev_hash = anchor_hash, kind 1,
// generation of the current key, created_ms = now) with its payload, the
// pair replay_links consumes. Nonces come from random. Fails, sealing nothing,
// with "De sleutelring past niet bij de keten." when the ring's current
// generation is not the state's, with kBatchDoesNotFitLink when the payload
// would break the decoder's limits (more than 1,000 versions, a version with
// no chunk id or more than 4,096, a node id twice among versions and removed
// ids) so that no reader could take the link, and with
// "Cryptografische controle mislukt: " + the core error text + "." when a
// node's metadata cannot be sealed. The caller splits a larger batch.
tl::expected<LinkWithPayload, IntegrityError> seal_content_payload(const LoadedFolder& folder,
                                                                   const WriterIdentity& writer,
                                                                   std::span<const NodeChange> changes,
                                                                   std::span<const ByteArray<16>> removed,
                                                                   RandomSource& random);

}  // namespace lockwren::core
