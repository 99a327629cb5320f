/*
 * Seals data with randomness taken from the system generator, so callers neither supply nor see a
 * nonce. The symmetric variant draws its nonce here; the other two hand the generator to the core
 * function that does the sealing.
 */
#include <lockwren/client/errors/fresh_seal.hpp>

#include <lockwren/core/envelope.hpp>
#include <lockwren/core/random.hpp>

namespace lockwren::client {

core::Bytes seal_with_fresh_nonce(const core::Key32& key, core::ByteView associated_data, core::ByteView plaintext) {
  // Drawn anew on each call, because a nonce must not be used twice with the same key. Its 24
  // random bytes make a repeat negligible without keeping a counter.
  const auto nonce = core::system_random().array<24>();
  return core::seal_symmetric(key, associated_data, nonce, plaintext);
}

core::CoreResult<core::Bytes> seal_to_public_key(core::ByteView public_key, std::string_view info,
                                                 core::ByteView associated_data, core::ByteView plaintext) {
  return core::seal_to_public_key(public_key, info, associated_data, plaintext, core::system_random());
}

core::CoreResult<core::Bytes> seal_node_meta(const core::Key32& node_key, const core::NodeMeta& meta,
                                             const core::ByteArray<16>& folder_id, const core::ByteArray<16>& node_id,
                                             std::uint64_t version) {
  return core::seal_node_meta(meta, node_key, folder_id, node_id, version, core::system_random());
}

}  // namespace lockwren::client
