// A grant made by seal_share_grant: its sizes, what binds it to recipient
// and sharer, and that it opens to the granted key.
#include <lockwren/client/tree/share_grant_seal.hpp>

#include <gtest/gtest.h>

#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/shared_keys.hpp>

namespace lockwren::client::share_grant_seal_test {
namespace {

// The order of the members matters: keys is made from secret and id, so both must be declared
// before it.
struct Account {
  core::AccountSecret secret = core::new_account_secret(core::system_random());
  core::ByteArray<16> id = core::system_random().array<16>();
  core::AccountPublicKeys keys = core::account_keys_from_secret(secret, id);
};

const core::ByteArray<16> kFolder = core::system_random().array<16>();

// A fresh random key per call with the fixed generation 4, which the tests compare after opening.
core::FolderKey folder_key() { return core::FolderKey{core::Key32(core::system_random().array<32>()), 4}; }

TEST(ShareGrantSeal, AGrantHasItsSizesAndOpensForItsRecipientOnly) {
  const Account sharer, recipient;
  const core::FolderKey key = folder_key();
  core::ByteArray<32> head{};
  head.fill(7);
  auto grant = seal_share_grant(sharer.secret, sharer.id, recipient.keys, kFolder, key, 9, head, 1'790'000'000'000);
  ASSERT_TRUE(grant) << grant.error();
  // The sizes are written out as numbers, so a field that is added or dropped shows here even
  // while sealing and opening still agree with each other.
  EXPECT_EQ(grant->sealed_key.size(), 82u);
  EXPECT_EQ(core::share_folder_key_aad(kFolder, recipient.id, sharer.id, key.generation).size(), 88u);
  EXPECT_EQ(core::share_grant_payload(*grant).size(), 217u);
  EXPECT_EQ(core::signed_share_grant_bytes(*grant).size(), 285u);
  EXPECT_EQ(grant->recipient, recipient.id);
  EXPECT_EQ(grant->sharer, sharer.id);

  // Opening takes the recipient's secret and the sharer's public keys: the one to unseal, the
  // other to check who made the grant.
  auto opened = core::open_shared_folder_key(*grant, recipient.secret.x25519_secret(), recipient.id, sharer.keys);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->key, key.key);
  EXPECT_EQ(opened->generation, 4u);

  core::ShareGrant swapped = *grant;
  // The first call fails because the grant now names the sharer as recipient. In the second the
  // ids fit the accounts passed in, and the refusal must still be about the sharer and not about
  // the signature.
  std::swap(swapped.recipient, swapped.sharer);
  EXPECT_EQ(core::verify_share_grant(swapped, recipient.id, sharer.keys).error(),
            core::CoreError::not_allowed("recipient"));
  EXPECT_EQ(core::verify_share_grant(swapped, sharer.id, recipient.keys).error(),
            core::CoreError::not_allowed("sharer"));
  core::ShareGrant later = *grant;
  // Both parties still match, so the check gets as far as the signature, which was made over
  // generation 4.
  later.generation = 5;
  EXPECT_EQ(core::verify_share_grant(later, recipient.id, sharer.keys).error(), core::CoreError::bad_signature());
  // Having made the grant does not let the sharer open it with its own secret and id.
  EXPECT_FALSE(core::open_shared_folder_key(*grant, sharer.secret.x25519_secret(), sharer.id, sharer.keys));
}

TEST(ShareGrantSeal, AGrantToItselfVerifiesWithTheAccountsOwnKeys) {
  const Account own;
  const core::FolderKey key = folder_key();
  // The same account fills both roles, so one set of public keys serves for sealing to the
  // recipient and for checking the sharer; equal ids must not be refused.
  auto grant = seal_share_grant(own.secret, own.id, own.keys, kFolder, key, 1, core::ByteArray<32>{}, 1);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->recipient, grant->sharer);
  EXPECT_TRUE(core::verify_share_grant(*grant, own.id, own.keys));
  auto opened = core::open_shared_folder_key(*grant, own.secret.x25519_secret(), own.id, own.keys);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->key, key.key);
}

}  // namespace
}  // namespace lockwren::client::share_grant_seal_test
