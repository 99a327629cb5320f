#pragma once
// The first check of every link the server hands out: a well-formed change
// of this folder, at the expected place, under the hash the server names.
// Signatures, payloads and rights are the replay's to judge.
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/client/wire/chain_records.hpp>
#include <lockwren/core/change.hpp>
#include <lockwren/core/genesis_payload.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lockwren::client::tree {

inline constexpr std::string_view kBadLinkText =
    "De server gaf een onleesbare of ongeordende schakel; er is niets gewijzigd.";

struct VerifiedLink {
  std::optional<core::Bytes> payload;
  core::SignedChange change;
  std::uint64_t seq = 0;
  LinkHash hash{};
};

// In order, each failure giving kBadLinkText: seq = previous + 1, the signed
// change decodes, its seq and folder id are the item's and this folder's, the
// server's hash is 32 bytes and equals the computed link hash.
ClientResult<VerifiedLink> verify_fetched_link(const FolderId& folder_id, std::uint64_t previous_seq,
                                               wire::ChangeItem item);

struct LinkHashIndex {
  std::map<std::uint64_t, LinkHash> hashes;
  std::uint64_t last_seq = 0;
};

LinkHashIndex link_hash_index(std::span<const VerifiedLink> links);

struct GenesisParse {
  std::span<const VerifiedLink> rest;  // the links after the first
  const VerifiedLink* genesis = nullptr;
  core::ByteView payload;
  core::GenesisPayload decoded;
};

// The first link's genesis payload; whether that link is a valid genesis is
// the replay's check.
ClientResult<GenesisParse> parse_genesis(std::span<const VerifiedLink> links);

}  // namespace lockwren::client::tree
