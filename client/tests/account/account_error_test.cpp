/*
 * Checks the account layer from its errors to its keys. Client and API errors are turned into
 * AccountError values, which are then turned back into a ClientError and its Dutch user text.
 * Further tests take an invitation token from pasted text, derive a recovery tag, and build
 * enrolment keys that are then opened as if a server record had returned them. The tests share no
 * state; where keys are needed, they are drawn fresh from the system random source, so key
 * assertions compare relations and sizes, not fixed bytes.
 */
#include <lockwren/client/account/account_error.hpp>
#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/wire/base64url.hpp>

#include <gtest/gtest.h>

namespace lockwren::client::account::account_error_test {
namespace {

using Kind = AccountError::Kind;

// The free text "x" does not survive the conversion: Refused, Integrity and Transport map to a
// fixed code or kind. An Api error keeps its code, except too_many_attempts, which becomes a rate
// limit of 900 seconds because the incoming error carries no waiting time.
TEST(AccountErrors, ClientErrorsBecomeAccountErrors) {
  struct Case {
    ClientError in;
    AccountError out;
  };
  const std::vector<Case> cases = {
      {ClientError::Refused{"x"}, AccountError::protocol("refused")},
      {ClientError::WrongPassword{}, Kind::wrong_password},
      {ClientError::DamagedProfile{}, AccountError::profile("profile_damaged")},
      {ClientError::NotTrusted{}, AccountError::protocol("needs_confirmation")},
      {ClientError::KeyChanged{}, AccountError::protocol("key_changed")},
      {ClientError::Integrity{"x"}, AccountError::protocol("integrity")},
      {ClientError::Transport{"x"}, Kind::offline},
      {ClientError::Api{"too_many_attempts", "x"}, AccountError::rate_limited(900)},
      {ClientError::Api{"not_found", "x"}, AccountError::server("not_found")},
  };
  for (const Case& c : cases) EXPECT_EQ(account_error_from_client(c.in), c.out) << c.in;
}

// Seconds are rounded up to whole minutes, so 60 gives 1, 61 gives 2 and 0 stays 0. The server
// code not_found has its own sentence, while chain_conflict gets the general refusal.
TEST(AccountErrors, AccountErrorsCarryTheirUserTexts) {
  struct Case {
    AccountError in;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Kind::offline, "Geen verbinding met de server: kon geen verbinding maken"},
      {AccountError::server("chain_conflict"), "De server weigerde het verzoek."},
      {AccountError::server("not_found"), "Niet gevonden."},
      {AccountError::rate_limited(900), "Te veel pogingen. Probeer het over 15 minuten opnieuw."},
      {AccountError::rate_limited(61), "Te veel pogingen. Probeer het over 2 minuten opnieuw."},
      {AccountError::rate_limited(60), "Te veel pogingen. Probeer het over 1 minuten opnieuw."},
      {AccountError::rate_limited(0), "Te veel pogingen. Probeer het over 0 minuten opnieuw."},
      {Kind::password_too_short, "Het wachtwoord is te kort; kies minstens 10 tekens."},
      {Kind::invalid_invitation, "Deze uitnodiging is ongeldig of verlopen."},
      {AccountError::protocol("recovery_code"), "De server gaf een antwoord dat niet klopt."},
      {AccountError::protocol("kdf_changed"), "De server gaf andere KDF-parameters dan bij de voorinlog."},
      {AccountError::profile("profile_io"), "Kon het profiel niet lezen of wegschrijven."},
  };
  // Two conversions run here: account_error_text yields a ClientError, and client_error_text makes
  // the sentence from it.
  for (const Case& c : cases) EXPECT_EQ(client_error_text(account_error_text(c.in)), c.text) << c.text;
  // A damaged profile must come back as the DamagedProfile kind itself, so callers can still tell
  // it apart from a general refusal.
  EXPECT_EQ(account_error_text(AccountError::profile("profile_damaged")), ClientError(ClientError::DamagedProfile{}));
}

// The same HTTP status means different things per call. A 401 is a wrong code at login and a
// refused recovery during recovery, but stays a plain server error for an invitation; a 404 is an
// invalid invitation there and a plain server error at login.
TEST(AccountErrors, TheApiConversionsOfTheAccountCalls) {
  const api::ApiError unauthorized = api::status_error(401);
  const api::ApiError not_found = api::status_error(404);
  EXPECT_EQ(login_error_from_api(unauthorized).error, AccountError(Kind::wrong_code));
  EXPECT_EQ(recovery_error_from_api(unauthorized).error, AccountError(Kind::recovery_refused));
  EXPECT_EQ(invitation_error_from_api(unauthorized), AccountError::server("unauthorized"));
  EXPECT_EQ(invitation_error_from_api(not_found), AccountError(Kind::invalid_invitation));
  EXPECT_EQ(login_error_from_api(not_found).error, AccountError::server("not_found"));
  EXPECT_EQ(account_error_from_api(api::ApiError::ChainConflict{}).error, AccountError::server("chain_conflict"));
  EXPECT_EQ(account_error_from_api(api::ApiError::Transport{"x"}).error, AccountError(Kind::offline));
}

TEST(InvitationLinks, TheTokenIsTakenFromALinkOrGivenBare) {
  // 32 bytes are 256 bits, so unpadded base64url needs 43 characters: 42 full ones and a last one
  // with 4 data bits and 2 spare bits.
  const std::string token = wire::base64url_encode(core::Bytes(32, 0xAB));
  const std::string prefix = std::string(kDefaultServerAddress) + "/uitnodiging#";
  struct Case {
    std::string in;
    bool ok;
  };
  // Surrounding whitespace is tolerated, but padding, another host and 31 or 33 bytes are refused.
  // The last row ends in B, value 000001, whose spare bits are not zero; accepting it would give
  // one token several spellings.
  const std::vector<Case> cases = {
      {prefix + token + "\n", true},
      {"  " + token + "\t", true},
      {token + "=", false},
      {"https://elders.nl/uitnodiging#" + token, false},
      {wire::base64url_encode(core::Bytes(31, 1)), false},
      {wire::base64url_encode(core::Bytes(33, 1)), false},
      {token.substr(0, 42) + "B", false},  // spare low bits set
  };
  for (const Case& c : cases) {
    auto got = token_from_invitation_link(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(core::text_of(*got), token);
    }
    if (!got) {
      EXPECT_EQ(got.error().error, AccountError(Kind::invalid_invitation));
    }
  }
}

// The tag is deterministic for one pair of secrets, and flipping a single bit in either secret
// must change it.
TEST(RecoveryCheck, TheTagFollowsBothSecrets) {
  core::AccountSecret secret = core::new_account_secret(core::system_random());
  core::RecoveryCode recovery(core::system_random().array<16>());
  const auto tag = recovery_check_tag(secret, recovery);
  EXPECT_EQ(recovery_check_tag(secret, recovery), tag);
  core::AccountSecret other_secret = secret;
  other_secret.bytes[5] ^= 1;
  EXPECT_NE(recovery_check_tag(other_secret, recovery), tag);
  core::RecoveryCode other_recovery = recovery;
  other_recovery[0] ^= 0x80;
  EXPECT_NE(recovery_check_tag(secret, other_recovery), tag);
  // A randomly drawn code must pass the check unchanged, so the check cannot demand a structure
  // that random bytes lack.
  auto checked = check_recovery_secret(recovery);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, recovery);
}

// User and password are equal in both calls, so the differences between a and b come from the
// random source alone.
TEST(AccountKeys, ANewAccountsKeysAreFreshAndOpenOnlyWithTheirOwnKey) {
  const UserId user = core::system_random().array<16>();
  auto a = prepare_enrollment_keys(user, "een wachtwoord", core::system_random());
  auto b = prepare_enrollment_keys(user, "een wachtwoord", core::system_random());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->kdf_params, b->kdf_params);
  EXPECT_NE(a->kek, b->kek);
  EXPECT_NE(a->account_secret, b->account_secret);
  EXPECT_NE(a->recovery_secret, b->recovery_secret);
  // The stored parameters must decode to these exact costs; 65536 KiB is 64 MiB. A change in cost
  // or encoded length shows up here.
  auto params = core::decode_kdf_params(a->kdf_params);
  ASSERT_TRUE(params);
  EXPECT_EQ(a->kdf_params.size(), 59u);
  EXPECT_EQ(params->algorithm, 1);
  EXPECT_EQ(params->memory_kib, 65536u);
  EXPECT_EQ(params->iterations, 3u);
  EXPECT_EQ(params->lanes, 1u);
  EXPECT_EQ(a->wrapped_account_secret.size(), 154u);
  EXPECT_EQ(a->wrapped_recovery_secret.size(), 154u);
  EXPECT_EQ(a->account_public_keys.size(), 123u);
  // Both wraps hold the same account secret under different keys: one opens with the password's
  // kek, the other with the recovery secret. Trying the kek on the recovery wrap must fail,
  // although both wraps are 154 bytes long.
  auto opened = core::open_account_secret(a->wrapped_account_secret, user, a->kek);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, a->account_secret);
  EXPECT_FALSE(core::open_account_secret(a->wrapped_recovery_secret, user, a->kek));
  auto recovered = core::open_recovery_wrap(a->wrapped_recovery_secret, user, a->recovery_secret);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, a->account_secret);

  wire::AccountInfo record{user, a->account_public_keys, a->wrapped_account_secret, a->kdf_params};
  EXPECT_TRUE(open_server_account_secret(record, a->kdf_params, a->kek));
  // The record and kek are still right; only the expected parameters differ by one bit. That alone
  // must stop the opening, so parameters that differ from those used earlier are not accepted
  // silently.
  core::Bytes changed = a->kdf_params;
  changed.back() ^= 1;
  EXPECT_EQ(open_server_account_secret(record, changed, a->kek).error().error, AccountError::protocol("kdf_changed"));
  // The parameters agree again, so this reaches the later comparison: the secret of a does not
  // belong to the public keys of b.
  record.account_public_keys = b->account_public_keys;
  EXPECT_EQ(open_server_account_secret(record, a->kdf_params, a->kek).error().error,
            AccountError::protocol("keys_mismatch"));
}

TEST(AccountKeys, ServerAddressesAndWebauthnAnswers) {
  auto other_host = api_client_for_server("http://example.org");
  ASSERT_FALSE(other_host);
  EXPECT_EQ(other_host.error().error, AccountError::protocol("server_url"));
  // The trailing slash is dropped from the stored address.
  auto slash = api_client_for_server("https://example.org/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->address, "https://example.org");
  // Any complete JSON value passes, not just an object. An absent answer is also accepted, whereas
  // an empty or blank string is an error.
  for (std::string ok : {"{}", "[]", "1"}) EXPECT_TRUE(parse_webauthn_answer(ok)) << ok;
  for (std::string bad : {"{", "", "  "}) EXPECT_FALSE(parse_webauthn_answer(bad)) << bad;
  EXPECT_TRUE(parse_webauthn_answer(std::nullopt));
  // Nine characters take 18 bytes in UTF-8, so counting bytes would let this pass a minimum of 10.
  EXPECT_EQ(count_chars("ééééééééé"), 9u);
  // The no-break space and em space at the ends go too; the space between a and b stays.
  EXPECT_EQ(trim_unicode_space("\u00a0 a b\u2003\n"), "a b");
}

}  // namespace
}  // namespace lockwren::client::account::account_error_test
