#pragma once
// Sealing with fresh randomness from the system's generator: the login
// profile's secrets (kind 1 with a fresh 24-byte nonce), share grants (kind 2
// to an X25519 key) and node metadata (padded to 512-byte steps). The
// layouts are the core's; these only draw the randomness.
#include <cstdint>
#include <string_view>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/node_meta.hpp>

namespace lockwren::client {

core::Bytes seal_with_fresh_nonce(const core::Key32& key, core::ByteView associated_data, core::ByteView plaintext);

// HpkeFailed for a key that is not a usable 32-byte X25519 public key.
core::CoreResult<core::Bytes> seal_to_public_key(core::ByteView public_key, std::string_view info,
                                                 core::ByteView associated_data, core::ByteView plaintext);

core::CoreResult<core::Bytes> seal_node_meta(const core::Key32& node_key, const core::NodeMeta& meta,
                                             const core::ByteArray<16>& folder_id, const core::ByteArray<16>& node_id,
                                             std::uint64_t version);

}  // namespace lockwren::client
