// What every decoder of a binary record refuses, whatever the record: no
// input, a cut-off record and a record with a byte after its end. Each
// decoder's own tests cover the deviations particular to its fields.
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/append_key_cert.hpp>
#include <lockwren/core/change.hpp>
#include <lockwren/core/content_payload.hpp>
#include <lockwren/core/genesis_payload.hpp>
#include <lockwren/core/head.hpp>
#include <lockwren/core/kdf_params.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/node_extra.hpp>
#include <lockwren/core/share_grant.hpp>
#include <lockwren/core/writer_cert.hpp>

#include <gtest/gtest.h>

#include "core_result.hpp"

namespace lockwren::core::decoder_forms_test {
namespace {

using testing::fails_with;

// The bytes 1, 2, 3 and 29 zeros. The value does not matter here, since the tests change the
// length of a record and not its signature.
Key32 seed() { return Key32(ByteArray<32>{1, 2, 3}); }

WriterCert device_cert() {
  WriterCert cert;
  cert.scope = kDeviceScope;
  cert.kind = WriterKind::Device;
  return cert;
}

AppendKeyCert append_cert() {
  AppendKeyCert cert;
  cert.generation = 1;
  return cert;
}

// Each form: a well-formed encoding and the decoder that reads it.
struct AccountPublicKeysForm {
  static Bytes good() { return account_public_keys_payload(AccountPublicKeys{}); }
  static auto decode(ByteView b) { return decode_account_public_keys(b); }
};
struct AppendKeyCertForm {
  static Bytes good() { return append_key_cert_bytes(append_cert()); }
  static auto decode(ByteView b) { return decode_append_key_cert(b); }
};
struct ChangeForm {
  static Bytes good() { return signed_change_bytes(sign_change(Change{}, seed())); }
  static auto decode(ByteView b) { return decode_change(b); }
};
struct ContentPayloadForm {
  static Bytes good() {
    NodeVersion version;
    version.version = 1;
    version.wrapped_node_key = Bytes(3, 1);
    version.sealed_meta = Bytes(2, 2);
    // One zero chunk id, because decode_content_payload refuses a version without any.
    version.chunk_ids.emplace_back();
    return content_payload({version}, {ByteArray<16>{9}});
  }
  static auto decode(ByteView b) { return decode_content_payload(b); }
};
struct GenesisPayloadForm {
  static Bytes good() {
    GenesisPayload genesis;
    genesis.owner_cert = device_cert();
    genesis.append_cert = append_cert();
    return genesis_payload(genesis);
  }
  static auto decode(ByteView b) { return decode_genesis_payload(b); }
};
struct HeadForm {
  static Bytes good() { return signed_head_bytes(sign_head({}, {}, 1, {}, {}, 2, seed())); }
  static auto decode(ByteView b) { return decode_head(b); }
};
struct KdfParamsForm {
  static Bytes good() { return kdf_params_payload(KdfParams{kKdfAlgorithmArgon2id, 65536, 3, 1, {}}); }
  static auto decode(ByteView b) { return decode_kdf_params(b); }
};
struct MembershipPayloadForm {
  static Bytes good() { return membership_payload(RemoveMember{ByteArray<16>{4}}); }
  static auto decode(ByteView b) { return decode_link_payload(b); }
};
struct NodeExtraForm {
  static Bytes good() { return encode_node_extra({MountEntry{ByteArray<16>{5}}}); }
  static auto decode(ByteView b) { return decode_node_extra(b); }
  // A bare list of entries: no label, and no input is the empty list.
  static constexpr bool kBareList = true;
};
struct ShareGrantForm {
  static Bytes good() {
    // No signing step runs for this grant, yet it has to decode, so a successful decode says
    // nothing about the signature.
    ShareGrant grant;
    grant.generation = 1;
    grant.head_seq = 1;
    grant.sealed_key = Bytes(5, 6);
    return signed_share_grant_bytes(grant);
  }
  static auto decode(ByteView b) { return decode_share_grant(b); }
};
struct WriterCertForm {
  static Bytes good() { return signed_writer_cert_bytes(device_cert()); }
  static auto decode(ByteView b) { return decode_writer_cert(b); }
};

// The fixture holds no state; the form given as type parameter supplies the record and the
// decoder. To cover another decoder, write a form with good() and decode() and add it to Forms, or
// no test is instantiated for it.
template <class Form>
class DecoderForms : public ::testing::Test {};

using Forms =
    ::testing::Types<AccountPublicKeysForm, AppendKeyCertForm, ChangeForm, ContentPayloadForm, GenesisPayloadForm,
                     HeadForm, KdfParamsForm, MembershipPayloadForm, NodeExtraForm, ShareGrantForm, WriterCertForm>;
TYPED_TEST_SUITE(DecoderForms, Forms);

// Gives false for a form that does not declare kBareList, so just the exception has to. The
// requires check with if constexpr discards the first branch for the other forms, where naming the
// missing member would not compile.
template <class Form>
constexpr bool is_bare_list() {
  if constexpr (requires { Form::kBareList; }) {
    return Form::kBareList;
  } else {
    return false;
  }
}

TYPED_TEST(DecoderForms, RefuseNoInputACutOffRecordAndATrailingByte) {
  const Bytes good = TypeParam::good();
  // The good record must decode first; otherwise a decoder that refuses everything would pass each
  // case below.
  auto decoded = TypeParam::decode(good);
  ASSERT_TRUE(decoded) << decoded.error();

  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    const char* what;
    Bytes input;
  };
  // The cuts start from a record known to decode, so the missing bytes are the reason for the
  // refusal. Half of an odd size is rounded down.
  std::vector<Case> cases = {
      {"last byte missing", Bytes(good.begin(), good.end() - 1)},
      {"first half only", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"one trailing byte", trailing},
  };
  // A bare list reads empty input as zero entries, and its first four bytes are not a label
  // length, so these two cases apply to labelled records alone.
  if (!is_bare_list<TypeParam>()) {
    cases.push_back({"empty", {}});
    // good[3] is the low byte of the big-endian label length, which is enough while labels stay
    // under 256 bytes. For a content payload it is 27, so the input is the first 31 bytes: a valid
    // label with no field after it.
    cases.push_back({"the label alone", Bytes(good.begin(), good.begin() + 4 + good[3])});
  }
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(TypeParam::decode(c.input), CoreError::malformed())) << c.what;
  }
}

}  // namespace
}  // namespace lockwren::core::decoder_forms_test
