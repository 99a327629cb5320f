// Heads other devices published, against the chain just verified.
#include <lockwren/client/tree/other_heads.hpp>

#include <lockwren/client/tree/display_text.hpp>
#include <lockwren/core/head.hpp>

#include <gtest/gtest.h>

#include "chain_support.hpp"

namespace lockwren::client::tree::other_heads_test {
namespace {

using namespace testing;

// Signs whatever seq and hash it is given, on the chain or not, so a test can make a fork with a
// valid signature. The user and writer ids are also put beside the signed bytes, where a test can
// change them without touching the signature.
wire::HeadEntry head_of(const TestFolder& folder, const TestWriter& writer, std::uint64_t seq, const LinkHash& hash) {
  const core::SignedHead head = core::sign_head(folder.folder_id, hash, seq, writer.user_id, writer.writer_id, 1,
                                                writer.seed);
  return {writer.user_id, writer.writer_id, core::signed_head_bytes(head)};
}

TEST(OtherHeads, EveryValidHeadMustLieOnTheChain) {
  core::SeededRandom random(51);
  core::testing::SharedFolder shared = core::testing::new_shared_folder(random);
  TestFolder& folder = shared.folder;
  folder.content(folder.owner_device, random);
  const std::vector<VerifiedLink> links = chain_of(folder);
  const LinkHashIndex index = link_hash_index(links);
  const std::uint64_t last = index.last_seq;
  const KeyMap trusted(folder.directory.begin(), folder.directory.end());
  const TestWriter& owner = folder.owner_device;
  const TestWriter& alice = shared.alice_device;
  // Bob's device is in neither the folder nor the members list, while Alice's second device is
  // vouched for by that list alone, through its certificate.
  const TestWriter unlisted = core::testing::make_writer(shared.bob, 0xd3, random);
  const TestWriter alice_second = core::testing::make_writer(shared.alice, 0xd5, random);
  LinkHash other_hash = links[1].hash;
  // Flipping one bit ensures that the hash differs from the one at seq 2.
  other_hash[0] ^= 1;

  wire::MemberInfo alice_info;
  alice_info.user_id = shared.alice.user_id;
  alice_info.devices = {{alice_second.writer_id, core::signed_writer_cert_bytes(alice_second.cert)}};
  const std::vector<wire::MemberInfo> members = {alice_info};

  // Signed by the owner over a forked hash, but listed under Alice. It would be a fork if the
  // entry were believed, so acceptance shows that it was passed over.
  wire::HeadEntry misnamed = head_of(folder, owner, 2, other_hash);
  misnamed.user_id = shared.alice.user_id;
  wire::HeadEntry bad_signature = head_of(folder, alice, 2, links[1].hash);
  // The hash in this head does lie on the chain, so the broken signature is all that is wrong with
  // it.
  bad_signature.signed_head.back() ^= 1;

  const std::string owner_fork = fork_text(owner.user_id);
  const std::string alice_fork = fork_text(alice.user_id);
  // A head ends in one of three ways: passed over silently, passed over with a notice, or refused
  // as a fork that names its user. A head one past the last seq counts as a fork too, and a bad
  // signature must not stop the heads after it from being checked.
  const struct {
    const char* what;
    std::vector<wire::HeadEntry> heads;
    std::string fork;  // empty: accepted
    std::size_t notices;
  } cases[] = {
      {"no heads", {}, "", 0},
      {"heads on the chain",
       {head_of(folder, owner, last, links.back().hash), head_of(folder, alice, 1, links[0].hash)},
       "",
       0},
      {"seq 0", {head_of(folder, owner, 0, other_hash)}, "", 0},
      {"one past the chain", {head_of(folder, owner, last + 1, other_hash)}, owner_fork, 0},
      {"a known seq with another hash", {head_of(folder, alice, 2, other_hash)}, alice_fork, 0},
      {"a writer only the server's device list names", {head_of(folder, alice_second, 2, other_hash)}, alice_fork, 0},
      {"a writer nobody vouches for", {head_of(folder, unlisted, 2, other_hash)}, "", 0},
      {"an entry naming another user", {misnamed}, "", 0},
      {"a bad signature, then a fork", {bad_signature, head_of(folder, owner, 2, other_hash)}, owner_fork, 1},
      {"two forks: the first named",
       {head_of(folder, alice, 2, other_hash), head_of(folder, owner, 2, other_hash)},
       alice_fork,
       0},
      {"undecodable", {{owner.user_id, owner.writer_id, core::Bytes{1, 2}}}, "", 0},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    auto result = check_other_heads(c.heads, index.hashes, last, folder.state, members, trusted, sink);
    if (c.fork.empty()) {
      // The error is read just when the check fails, since the streamed part of the macro is not
      // evaluated otherwise.
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    } else {
      // Stops the test on an unexpected success, as there would be no error to read on the next
      // line.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), integrity_error(c.fork)) << c.what;
    }
    EXPECT_EQ(sink.notices.size(), c.notices) << c.what;
  }
  RecordingSink sink;
  // The table counts notices; here the text is checked as well, and that a bad signature alone
  // does not fail the check.
  ASSERT_TRUE(check_other_heads(std::vector{bad_signature}, index.hashes, last, folder.state, members, trusted, sink));
  EXPECT_EQ(sink.notices, (std::vector<std::string>{"Een kop van 02020202-0202-0202-0202-020202020202 heeft een "
                                                    "ongeldige handtekening en is genegeerd."}));
}

}  // namespace
}  // namespace lockwren::client::tree::other_heads_test
