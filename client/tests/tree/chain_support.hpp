/*
 * Converts the fixture's links into the server's ChangeItem and the loader's VerifiedLink, and
 * extends a TestFolder with links that carry sealed nodes. folder_change and file_change build the
 * plain changes. commit seals them with the folder's ring, while append seals each node key to the
 * ring's newest public append key and encodes the payload field by field. Both finish with
 * folder.add, so calls must be made in chain order. RecordingSink answers the client's questions
 * and keeps what it was told.
 */
#pragma once
// Folder chains for the client's chain tests: the core's fixture builds and
// checks real links; these helpers turn them into what the server hands out
// and what the loader keeps, and seal real node versions into them.
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/verified_link.hpp>
#include <lockwren/core/content_link.hpp>
#include <lockwren/core/content_payload.hpp>
#include <lockwren/core/node_extra.hpp>
#include <lockwren/core/random.hpp>

#include <string>
#include <vector>

#include "../../../core/tests/chain_fixture.hpp"

namespace lockwren::client::tree::testing {

using core::testing::id_of;
using core::testing::TestAccount;
using core::testing::TestFolder;
using core::testing::TestWriter;

inline wire::ChangeItem item_of(const core::LinkWithPayload& link) {
  // The hash is computed from the link, so it always agrees with the signed bytes beside it; a
  // test that wants a mismatch has to alter the item afterwards.
  const core::ByteArray<32> hash = core::link_hash(link.link);
  return wire::ChangeItem{link.link.change.seq, core::Bytes(hash.begin(), hash.end()),
                          core::signed_change_bytes(link.link), link.payload};
}

inline VerifiedLink verified(const core::LinkWithPayload& link) {
  // Nothing is checked here: seq and hash come from the link itself, so the result is only as
  // valid as the link passed in.
  return VerifiedLink{link.payload, link.link, link.link.change.seq, core::link_hash(link.link)};
}

// The whole chain, genesis first.
inline std::vector<VerifiedLink> chain_of(const TestFolder& folder) {
  // The genesis is stored apart from folder.links and has to be put in front; a folder with two
  // added links gives three entries.
  std::vector<VerifiedLink> links{verified(folder.genesis)};
  for (const core::LinkWithPayload& link : folder.links) links.push_back(verified(link));
  return links;
}

inline core::NodeChange folder_change(const core::ByteArray<16>& id, std::string name,
                                      std::optional<core::ByteArray<16>> parent, core::RandomSource& random) {
  core::NodeChange change;
  change.node_id = id;
  // A new key on every call, so two changes for the same node id do not share one.
  change.node_key = core::Key32(random.array<32>());
  change.meta.kind = core::NodeKind::Folder;
  change.meta.name = std::move(name);
  change.meta.parent = parent;
  // A folder gets a chunk id too, though its meta lists no chunks; file_change takes this same id
  // for its single chunk.
  change.chunk_ids = {random.array<32>()};
  return change;
}

inline core::NodeChange file_change(const core::ByteArray<16>& id, std::string name,
                                    std::optional<core::ByteArray<16>> parent, core::RandomSource& random) {
  core::NodeChange change = folder_change(id, std::move(name), parent, random);
  change.meta.kind = core::NodeKind::File;
  // Five bytes fit in one chunk of at most eight, so there is one entry, of size 5. Its id must
  // stay equal to chunk_ids[0], and a larger size would need more entries.
  change.meta.size = 5;
  change.meta.chunk_size = 8;
  change.meta.chunks = {{change.chunk_ids[0], 5}};
  return change;
}

// Seals the changes into a content link by the writer and applies it.
inline void commit(TestFolder& folder, const TestWriter& writer, const std::vector<core::NodeChange>& changes,
                   const std::vector<core::ByteArray<16>>& removed, core::RandomSource& random) {
  // The payload is sealed against the ring and state as they are now, so it has to be added before
  // anything else changes the folder.
  auto sealed = core::seal_content_payload({folder.ring, folder.state, folder.folder_id},
                                           {writer.seed, writer.user_id, writer.writer_id}, changes, removed, random);
  // The helper returns nothing, so it aborts rather than let a test go on with a link missing from
  // its chain.
  if (!sealed) std::abort();
  folder.add(std::move(*sealed));
}

// A kind-3 envelope of the node key to the ring's current append key.
inline core::Bytes seal_to_append_key(const core::FolderKeyRing& ring, const core::ByteArray<16>& node_id,
                                      const core::Key32& node_key, core::RandomSource& random) {
  // Generations count from 1, so the number of append keys is also the generation of the last one.
  // With two keys g is 2 and the header is 1, 3, 0, 0, 0, 2, high byte first.
  const std::uint32_t g = static_cast<std::uint32_t>(ring.appends.size());
  core::Bytes header = {1,
                        3,
                        static_cast<std::uint8_t>(g >> 24),
                        static_cast<std::uint8_t>(g >> 16),
                        static_cast<std::uint8_t>(g >> 8),
                        static_cast<std::uint8_t>(g)};
  // The header and the folder and node ids are authenticated with the key, so an envelope moved to
  // another node or given another generation does not open.
  core::Bytes aad = header;
  const core::Bytes node_aad = core::append_node_key_aad(ring.folder_id, node_id);
  aad.insert(aad.end(), node_aad.begin(), node_aad.end());
  const std::string_view info = core::labels::kAppendNodeKey;
  // back() needs a ring with at least one append key, and must be the key that g names.
  auto sealed = core::primitives::hpke_seal(
      ring.appends.back().public_key, core::ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
      aad, node_key, random);
  if (!sealed) std::abort();
  core::Bytes out = header;
  out.insert(out.end(), sealed->enc.begin(), sealed->enc.end());
  out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return out;
}

// An append link (kind 9) by the writer carrying the files.
inline void append(TestFolder& folder, const TestWriter& writer, const std::vector<core::NodeChange>& files,
                   core::RandomSource& random) {
  // The seq the new link will have: after anchor_seq 4 it is 5. It goes into each entry and into
  // the sealing of its meta, so it must be read before folder.add.
  const std::uint64_t seq = folder.state.anchor_seq + 1;
  core::Encoder e = core::begin_payload(core::labels::kAppendPayload, 64);
  e.put_u32(static_cast<std::uint32_t>(files.size()));
  for (const core::NodeChange& file : files) {
    e.put_id(file.node_id);
    e.put_u64(seq);
    e.put_bytes(seal_to_append_key(folder.ring, file.node_id, file.node_key, random));
    // Encrypted with the node key that the envelope above carries, so whoever opens the envelope
    // can read the meta too.
    auto meta = core::seal_node_meta(file.meta, file.node_key, folder.folder_id, file.node_id, seq, random);
    if (!meta) std::abort();
    e.put_bytes(*meta);
    e.put_u32(static_cast<std::uint32_t>(file.chunk_ids.size()));
    for (const auto& id : file.chunk_ids) e.put_bytes(id);
  }
  folder.add(core::testing::make_link(folder.state, writer, 9, std::move(e).finish()));
}

class RecordingSink final : public NoticeSink {
 public:
  ClientResult<std::string> ask(const std::string& question) override {
    questions.push_back(question);
    // The question is recorded before the refusal, so a test can see that it was asked even when
    // no answer is set.
    if (!answer) return tl::unexpected(refused_error("De motor stelt geen vragen."));
    return *answer;
  }
  void notice(const std::string& text) override { notices.push_back(text); }

  // While empty, every question is refused; once set, the same text answers each one, as it is not
  // used up.
  std::optional<std::string> answer;
  std::vector<std::string> questions;
  std::vector<std::string> notices;
};

}  // namespace lockwren::client::tree::testing
