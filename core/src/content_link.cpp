/*
 * Turns a batch of node changes and removals into one signed content link and the payload it
 * commits to. The ring is checked against the chain state and the batch against the decoder's
 * limits before anything is sealed. Each node key and its metadata are then sealed, the payload is
 * encoded, and its hash goes into the signed change. The loaded folder is only read, so advancing
 * its anchor is left to the caller.
 */
#include <lockwren/core/content_link.hpp>

#include <lockwren/core/change.hpp>
#include <lockwren/core/content_payload.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/primitives.hpp>

#include <chrono>
#include <set>

namespace lockwren::core {
namespace {

// Whole milliseconds since 1970 (UTC), the remainder dropped; a clock set
// before 1970 gives 0.
std::uint64_t now_ms() {
  using namespace std::chrono;
  // floor rounds down, so half a millisecond before 1970 becomes -1, which the next line turns
  // into 0.
  const auto ms = floor<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

tl::unexpected<IntegrityError> integrity(std::string text) { return tl::unexpected(IntegrityError{std::move(text)}); }

// The limits decode_content_payload holds every reader to: a link outside
// them would be accepted by the server and refused by every member after.
bool fits_decoder(std::span<const NodeChange> changes, std::span<const ByteArray<16>> removed) {
  if (changes.size() > kMaxPayloadVersions) return false;
  // One set spans both lists: a node changed twice, removed twice, or both changed and removed
  // makes the batch unfit.
  std::set<ByteArray<16>> seen;
  for (const NodeChange& change : changes) {
    if (change.chunk_ids.empty() || change.chunk_ids.size() > kMaxVersionChunkIds) return false;
    if (!seen.insert(change.node_id).second) return false;
  }
  for (const ByteArray<16>& id : removed) {
    if (!seen.insert(id).second) return false;
  }
  return true;
}

}  // namespace

tl::expected<LinkWithPayload, IntegrityError> seal_content_payload(const LoadedFolder& folder,
                                                                   const WriterIdentity& writer,
                                                                   std::span<const NodeChange> changes,
                                                                   std::span<const ByteArray<16>> removed,
                                                                   RandomSource& random) {
  const FolderKey key = current_folder_key(folder.ring);
  // Sealing with a key of another generation would produce a link whose generation disagrees with
  // the chain it extends.
  if (key.generation != folder.state.generation) {
    return integrity(std::string(kRingDoesNotFitChain));
  }
  if (!fits_decoder(changes, removed)) return integrity(std::string(kBatchDoesNotFitLink));
  // The link and all versions in the batch share this number: after anchor 41, the link and each
  // changed node carry 42.
  const std::uint64_t seq = folder.state.anchor_seq + 1;

  std::vector<NodeVersion> versions;
  versions.reserve(changes.size());
  for (const NodeChange& change : changes) {
    NodeVersion version;
    version.node_id = change.node_id;
    version.version = seq;
    // Keys are nested: the folder key wraps the node key, and the node key seals the metadata, so
    // a reader unwraps the node key first.
    version.wrapped_node_key = seal_with_folder_key(
        key.key, key.generation, node_key_aad(folder.folder_id, change.node_id), change.node_key, random);
    auto sealed_meta = seal_node_meta(change.meta, change.node_key, folder.folder_id, change.node_id, seq, random);
    if (!sealed_meta) {
      return integrity(std::string(kCryptoCheckFailed) + display(sealed_meta.error()) + ".");
    }
    version.sealed_meta = std::move(*sealed_meta);
    version.chunk_ids = change.chunk_ids;
    versions.push_back(std::move(version));
  }
  Bytes payload = content_payload(versions, std::vector<ByteArray<16>>(removed.begin(), removed.end()));

  Change link;
  link.folder_id = folder.folder_id;
  link.seq = seq;
  link.prev_hash = folder.state.anchor_hash;
  link.author = writer.user_id;
  link.writer = writer.writer_id;
  link.kind = kind_byte(LinkKind::Content);
  link.generation = key.generation;
  link.created_ms = now_ms();
  // The signature reaches the payload through this hash alone, so the payload must travel byte for
  // byte as encoded above.
  link.payload_hash = primitives::blake3(payload);
  return LinkWithPayload{sign_change(link, writer.writer_seed), std::move(payload)};
}

}  // namespace lockwren::core
