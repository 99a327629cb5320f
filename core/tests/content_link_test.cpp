// Content link assembly against a real folder chain: the link continues the
// state, passes the link rules, and everything in its payload opens again
// with the folder's ring and the node keys.
#include <lockwren/core/content_link.hpp>

#include <lockwren/core/content_payload.hpp>
#include <lockwren/core/node_key.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include "chain_fixture.hpp"

namespace lockwren::core::content_link_test {
namespace {

using testing::id_of;
using testing::TestFolder;

// Counts what is drawn, to show that a refused call seals nothing.
class CountingRandom final : public RandomSource {
 public:
  explicit CountingRandom(std::uint64_t seed) : inner_(seed) {}
  // Counts the bytes asked for and then passes the call on, so the output equals that of a
  // SeededRandom with the same seed.
  void fill(MutableByteView out) override {
    drawn += out.size();
    inner_.fill(out);
  }
  std::size_t drawn = 0;

 private:
  SeededRandom inner_;
};

// Wall clock in milliseconds since the Unix epoch, the unit of created_ms. Tests read it before
// and after sealing and expect the link's time to lie between the two, bounds included.
std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Builds a consistent file: size 5 with chunk size 4 gives one chunk of 4 and one of 1. The tag
// fixes the node id and the name, so 0xa1 becomes "bestand-161.txt", while the key and chunk ids
// are drawn anew. Two calls with one tag thus give different changes to the same node.
NodeChange file_change(std::uint8_t tag, RandomSource& random) {
  NodeChange change;
  change.node_id = id_of(tag);
  change.node_key = Key32(random.array<32>());
  change.meta.kind = NodeKind::File;
  change.meta.name = "bestand-" + std::to_string(tag) + ".txt";
  change.meta.size = 5;
  change.meta.chunk_size = 4;
  change.meta.chunks = {{random.array<32>(), 4}, {random.array<32>(), 1}};
  // The chunk ids appear twice: inside the metadata, which gets sealed, and here, from where they
  // go into the version and can be read without a node key.
  for (const ChunkRef& chunk : change.meta.chunks) change.chunk_ids.push_back(chunk.id);
  return change;
}

WriterIdentity identity_of(const testing::TestWriter& writer) {
  return WriterIdentity{writer.seed, writer.user_id, writer.writer_id};
}

TEST(ContentLink, ContinuesTheStateAndEverythingInItOpensAgain) {
  SeededRandom random(1);
  TestFolder folder = testing::new_test_folder(random);
  folder.content(folder.owner_device, random);  // the chain is at seq 2
  const std::vector<NodeChange> changes = {file_change(0xa1, random), file_change(0xa2, random)};
  const std::vector<ByteArray<16>> removed = {id_of(0xb1)};

  const std::uint64_t before = now_ms();
  // The new link takes its place from the loaded state: seq is one past the anchor, prev_hash is
  // the anchor's hash and the generation is the chain's. The author and writer come from the
  // identity.
  auto sealed = seal_content_payload({folder.ring, folder.state, folder.folder_id}, identity_of(folder.owner_device),
                                     changes, removed, random);
  const std::uint64_t after = now_ms();
  ASSERT_TRUE(sealed) << sealed.error();
  const Change& c = sealed->link.change;
  EXPECT_EQ(c.folder_id, folder.folder_id);
  EXPECT_EQ(c.seq, 3u);
  EXPECT_EQ(c.prev_hash, folder.state.anchor_hash);
  EXPECT_EQ(c.author, folder.owner.user_id);
  EXPECT_EQ(c.writer, folder.owner_device.writer_id);
  EXPECT_EQ(c.kind, 1);
  EXPECT_EQ(c.generation, 1u);
  EXPECT_GE(c.created_ms, before);
  EXPECT_LE(c.created_ms, after);
  ASSERT_TRUE(sealed->payload);
  // The link holds only the hash of the payload, so the signature covers the payload through this
  // field and the two must be passed on together.
  EXPECT_EQ(c.payload_hash, primitives::blake3(*sealed->payload));

  // Runs the link through the same rules a reader applies, with the folder's keys. The resulting
  // state has this link as its anchor, ready for the next one.
  auto next = apply_link(folder.state, sealed->link, ByteView(*sealed->payload), folder.keys_of());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->anchor_seq, 3u);
  EXPECT_EQ(next->anchor_hash, link_hash(sealed->link));

  auto payload = decode_content_payload(*sealed->payload);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->removed, removed);
  ASSERT_EQ(payload->versions.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const NodeVersion& v = payload->versions[i];
    EXPECT_EQ(v.node_id, changes[i].node_id);
    EXPECT_EQ(v.version, c.seq) << "every version is the link's seq";
    EXPECT_EQ(v.chunk_ids, changes[i].chunk_ids);
    // Opening goes in two steps: the folder's ring unwraps the node key, and that key then opens
    // the metadata. The generation that comes back tells which folder key wrapped it.
    auto key = open_node_key(folder.ring, folder.folder_id, v.node_id, v.wrapped_node_key);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->node_key, changes[i].node_key);
    EXPECT_EQ(key->generation, 1u);
    // The version is an input to opening, so the number stored in the payload has to be the one
    // used when sealing, here the link's seq.
    auto meta = open_node_meta(key->node_key, folder.folder_id, v.node_id, v.version, v.sealed_meta);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(*meta, changes[i].meta);
  }
}

// Neither link is applied, so both continue the same state and get the same seq and prev_hash. The
// time, payload hash and signature are left out of the comparison because they may differ between
// calls.
TEST(ContentLink, TwoCallsDifferInSealedBytesOnly) {
  SeededRandom random(2);
  TestFolder folder = testing::new_test_folder(random);
  const std::vector<NodeChange> changes = {file_change(0xa1, random)};
  const LoadedFolder loaded{folder.ring, folder.state, folder.folder_id};
  auto a = seal_content_payload(loaded, identity_of(folder.owner_device), changes, {}, random);
  auto b = seal_content_payload(loaded, identity_of(folder.owner_device), changes, {}, random);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a->payload, *b->payload) << "fresh nonces";
  const Change& ca = a->link.change;
  const Change& cb = b->link.change;
  EXPECT_EQ(ca.seq, cb.seq);
  EXPECT_EQ(ca.prev_hash, cb.prev_hash);
  EXPECT_EQ(ca.author, cb.author);
  EXPECT_EQ(ca.writer, cb.writer);
  EXPECT_EQ(ca.kind, cb.kind);
  EXPECT_EQ(ca.generation, cb.generation);
}

TEST(ContentLink, AfterARotationSealsUnderTheNewGeneration) {
  SeededRandom random(3);
  TestFolder folder = testing::new_test_folder(random);
  // The rotation has to be in the chain before content can follow it, because sealing refuses a
  // ring whose generation differs from the chain's.
  folder.membership(folder.owner_device, folder.rotate(random));
  ASSERT_EQ(folder.state.generation, 2u);
  const std::vector<NodeChange> changes = {file_change(0xa1, random)};
  auto sealed = seal_content_payload({folder.ring, folder.state, folder.folder_id}, identity_of(folder.owner_device),
                                     changes, {}, random);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->link.change.generation, 2u);
  EXPECT_TRUE(apply_link(folder.state, sealed->link, ByteView(*sealed->payload), folder.keys_of()));
  auto payload = decode_content_payload(*sealed->payload);
  ASSERT_TRUE(payload);
  auto key = open_node_key(folder.ring, folder.folder_id, payload->versions[0].node_id,
                           payload->versions[0].wrapped_node_key);
  ASSERT_TRUE(key) << key.error();
  // Checks the wrapping itself and not just the number in the link: the node key must really be
  // wrapped under generation 2.
  EXPECT_EQ(key->generation, 2u);
}

// With no versions and no removals there is nothing to seal, so the payload is exactly the
// encoding of two empty lists and can be compared byte for byte.
TEST(ContentLink, AnEmptyBatchIsAValidLink) {
  SeededRandom random(4);
  TestFolder folder = testing::new_test_folder(random);
  auto sealed = seal_content_payload({folder.ring, folder.state, folder.folder_id}, identity_of(folder.owner_device),
                                     {}, {}, random);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(*sealed->payload, content_payload({}, {}));
  EXPECT_TRUE(apply_link(folder.state, sealed->link, ByteView(*sealed->payload), folder.keys_of()));
}

TEST(ContentLink, RefusesARingAheadOfTheChainAndMetadataThatCannotBeSealed) {
  SeededRandom setup(5);
  TestFolder folder = testing::new_test_folder(setup);
  FolderKeyRing ahead = folder.ring;
  // Rotates a copy only. The folder's own ring and chain stay at generation 1, so this ring is one
  // step ahead without a link that announces it.
  ASSERT_TRUE(rotate_folder_key_ring(ahead, setup));
  NodeChange format_2 = file_change(0xa2, setup);
  format_2.meta.format = 2;
  NodeChange bad_name = file_change(0xa3, setup);
  // The byte 0xff cannot occur anywhere in valid UTF-8.
  bad_name.meta.name = "\xff";
  // The format case puts a good change before the bad one: one change that cannot be sealed
  // refuses the whole batch, and no link comes back for the rest.
  const struct {
    const char* what;
    const FolderKeyRing* ring;
    std::vector<NodeChange> changes;
    std::string text;
  } cases[] = {
      {"ring at generation 2, chain at 1",
       &ahead,
       {file_change(0xa1, setup)},
       "De sleutelring past niet bij de keten."},
      {"unknown metadata format",
       &folder.ring,
       {file_change(0xa1, setup), format_2},
       "Cryptografische controle mislukt: onbekende versie 2."},
      {"name that is not UTF-8", &folder.ring, {bad_name}, "Cryptografische controle mislukt: ongeldige vorm."},
  };
  for (const auto& c : cases) {
    CountingRandom random(6);
    auto sealed = seal_content_payload({*c.ring, folder.state, folder.folder_id}, identity_of(folder.owner_device),
                                       c.changes, {}, random);
    ASSERT_FALSE(sealed) << c.what;
    // Compares the full Dutch text, so rewording a message in the library breaks this test.
    EXPECT_EQ(sealed.error(), IntegrityError{c.text}) << c.what;
  }
  // The file change below draws from setup, not from this source, so the counter sees only what
  // sealing itself asks for.
  CountingRandom random(7);
  auto refused = seal_content_payload({ahead, folder.state, folder.folder_id}, identity_of(folder.owner_device),
                                      std::vector<NodeChange>{file_change(0xa1, setup)}, {}, random);
  EXPECT_FALSE(refused);
  EXPECT_EQ(random.drawn, 0u) << "nothing is sealed when the ring does not fit";
}

// The writer applies the reader's limits up front. Each limit is tested on both sides: 4,096 chunk
// ids and 1,000 versions pass, one more of either is refused.
TEST(ContentLink, RefusesABatchNoReaderWouldDecodeBeforeSealingAnything) {
  SeededRandom setup(8);
  TestFolder folder = testing::new_test_folder(setup);
  NodeChange no_chunk = file_change(0xa1, setup);
  no_chunk.chunk_ids.clear();
  NodeChange many_chunks = file_change(0xa2, setup);
  // Repeats a single drawn id. The accepted case below does the same, so equal chunk ids within
  // one version are allowed, and their number need not match the two chunks in the metadata; only
  // the count is at its limit.
  many_chunks.chunk_ids.assign(kMaxVersionChunkIds + 1, setup.array<32>());
  NodeChange most_chunks = file_change(0xa3, setup);
  most_chunks.chunk_ids.assign(kMaxVersionChunkIds, setup.array<32>());
  std::vector<NodeChange> too_many;
  std::vector<NodeChange> most;
  // Runs once more than the limit: too_many gets all 1,001 versions and most gets the first 1,000.
  // The node ids are random, so the duplicate rule does not get in the way.
  for (std::size_t i = 0; i < kMaxPayloadVersions + 1; ++i) {
    NodeChange change;
    change.node_id = setup.array<16>();
    change.node_key = Key32(setup.array<32>());
    change.meta.kind = NodeKind::Folder;
    change.meta.name = "map";
    change.chunk_ids = {setup.array<32>()};
    // This copy has to come before the move below, which leaves the change without its contents.
    too_many.push_back(change);
    if (i < kMaxPayloadVersions) most.push_back(std::move(change));
  }
  const struct {
    const char* what;
    std::vector<NodeChange> changes;
    std::vector<ByteArray<16>> removed;
    bool accepted;
  } cases[] = {
      {"a version without chunk ids", {no_chunk}, {}, false},
      {"a version with 4,097 chunk ids", {many_chunks}, {}, false},
      {"a version with 4,096 chunk ids", {most_chunks}, {}, true},
      {"1,001 versions", too_many, {}, false},
      {"1,000 versions", most, {}, true},
      {"a node id twice", {file_change(0xa4, setup), file_change(0xa4, setup)}, {}, false},
      {"a node both changed and removed", {file_change(0xa5, setup)}, {id_of(0xa5)}, false},
      {"a node removed twice", {}, {id_of(0xa6), id_of(0xa6)}, false},
  };
  for (const auto& c : cases) {
    // A new source for each case, so the count starts at zero and cannot include draws from an
    // earlier one.
    CountingRandom random(9);
    auto sealed = seal_content_payload({folder.ring, folder.state, folder.folder_id}, identity_of(folder.owner_device),
                                       c.changes, c.removed, random);
    if (c.accepted) {
      ASSERT_TRUE(sealed) << c.what << ": " << sealed.error();
      // Being accepted by the writer is not enough: a batch exactly at the limit must also decode,
      // or the two sides would disagree on where the limit lies.
      EXPECT_TRUE(decode_content_payload(*sealed->payload)) << c.what;
      continue;
    }
    ASSERT_FALSE(sealed) << c.what;
    EXPECT_EQ(sealed.error(), IntegrityError{std::string(kBatchDoesNotFitLink)}) << c.what;
    // Zero draws means that the batch was checked as a whole before the first nonce was taken,
    // even where the problem is in the last version.
    EXPECT_EQ(random.drawn, 0u) << c.what << ": nothing is sealed";
  }
}

}  // namespace
}  // namespace lockwren::core::content_link_test
