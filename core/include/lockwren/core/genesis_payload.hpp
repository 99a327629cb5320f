#pragma once
// GenesisPayload: the payload of a folder chain's first link (kind 0). It
// names the owner (account keys), the owner's first writer (its certificate),
// the append key of generation 1 (the owner's certificate of it) and pins the
// hash of the first sealed key ring. Nothing in it is secret, and nothing here
// checks a signature: that is the link rules' work.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/append_key_cert.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/writer_cert.hpp>

namespace lockwren::core {

struct GenesisPayload {
  ByteArray<32> ring_hash{};  // BLAKE3 of the first sealed key ring, as stored
  AccountPublicKeys owner_keys;
  WriterCert owner_cert;      // the device that creates the folder
  AppendKeyCert append_cert;  // generation 1
  friend bool operator==(const GenesisPayload&, const GenesisPayload&) = default;
};

// Label, then each inner record behind a u32 length (owner keys, signed
// writer certificate, signed append-key certificate), then the ring hash.
Bytes genesis_payload(const GenesisPayload& payload);

// Strict decoding; inner records are read by their own decoders over exactly
// their field. Any deviation is Malformed.
CoreResult<GenesisPayload> decode_genesis_payload(ByteView bytes);

}  // namespace lockwren::core
