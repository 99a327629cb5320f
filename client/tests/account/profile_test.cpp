/*
 * Pins down the text of a profile and of the secrets sealed inside it, in memory and without
 * touching the disk. Profiles go through write_profile_json and read_profile_json; secrets go
 * through seal_profile_secrets and open_profile_secrets, which bind them to the plain members as
 * associated data. To try secrets that the normal writer would not produce, sealed_with() seals
 * hand-made JSON directly, so the seal opens and only the parser can object. Both layers report
 * bad input as the same DamagedProfile error.
 */
#include <lockwren/client/account/profile.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/core/envelope.hpp>

#include "account/profile_fixture.hpp"

namespace lockwren::client::profile_test {
namespace {

using test::id_of;
using test::test_kek;
using test::test_profile;
using test::test_secrets;

// Seals a hand-written SecretsRepr text into the test profile.
Profile sealed_with(std::string_view plaintext) {
  Profile p = test_profile();
  core::ByteArray<24> nonce{};
  // seal_profile_secrets takes a ProfileSecrets and so cannot carry malformed text; hence the
  // direct call. The associated data must come from this same p, because opening computes it again
  // from the members.
  p.sealed = core::seal_symmetric(test_kek(), profile_seal_aad(p), nonce, core::as_bytes(plaintext));
  return p;
}

std::string b64(std::size_t n, std::uint8_t fill) { return wire::base64url_encode(core::Bytes(n, fill)); }

const std::string kHash = b64(32, 0x77);
const std::string kSeed = b64(32, 0x55);

// `heads`, `pins` and `tail` each bring their own leading comma, so an empty text leaves the
// member out and the JSON stays valid. `writer_secret` is already base64url, which lets a case
// pass one of the wrong length.
std::string secrets_text(std::string_view writer_secret, std::string_view heads, std::string_view pins,
                         std::string_view tail = "") {
  return "{\"writer_secret\":\"" + std::string(writer_secret) + "\",\"writer_cert\":\"" + b64(4, 1) +
         "\",\"refresh_token\":\"r\"" + std::string(heads) + std::string(pins) + std::string(tail) + "}";
}

// Has to stay below kHash: objects at namespace scope in one source file are initialized in the
// order of their definitions.
const std::string kHeads = ",\"known_heads\":{\"88888888-8888-8888-8888-888888888888\":{\"seq\":5,\"hash\":\"" + kHash +
                           "\"}}";
const std::string kNoPins = ",\"pins\":{}";

TEST(ProfileTest, FileTextIsPrettyPrintedInMemberOrder) {
  Profile p = test_profile();
  // Three bytes give exactly four base64url characters: 01 01 02 becomes "AQEC", the last member
  // of the text below.
  p.sealed = {1, 1, 2};
  const std::string expected =
      "{\n"
      "  \"server\": \"https://lockwren.example\",\n"
      "  \"email\": \"ada@example.org\",\n"
      "  \"user_id\": \"11111111-1111-1111-1111-111111111111\",\n"
      "  \"writer_id\": \"22222222-2222-2222-2222-222222222222\",\n"
      "  \"kdf_params\": \"" +
      b64(59, 0x33) +
      "\",\n"
      "  \"wrapped_account_secret\": \"" +
      b64(106, 0x44) +
      "\",\n"
      "  \"sealed\": \"AQEC\"\n"
      "}";
  EXPECT_EQ(write_profile_json(p), expected);
  auto back = read_profile_json(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(ProfileTest, SealedSecretsOpenToWhatWasSealed) {
  Profile p = test_profile();
  const ProfileSecrets s = test_secrets();
  ASSERT_TRUE(seal_profile_secrets(p, test_kek(), s, core::system_random()));
  auto opened = open_profile_secrets(p, test_kek());
  ASSERT_TRUE(opened);
  // Compared member by member, so a new member of ProfileSecrets needs a line of its own here.
  EXPECT_EQ(opened->writer_secret, s.writer_secret);
  EXPECT_EQ(opened->writer_cert, s.writer_cert);
  EXPECT_EQ(opened->refresh_token, s.refresh_token);
  EXPECT_EQ(opened->access_token, s.access_token);
  EXPECT_EQ(opened->known_heads, s.known_heads);
  EXPECT_EQ(opened->pins, s.pins);
  EXPECT_EQ(opened->root_folder, s.root_folder);

  // Kept to compare with a second seal of the same secrets under the same key, where only the
  // nonce can make a difference.
  const core::Bytes first = p.sealed;
  ASSERT_TRUE(seal_profile_secrets(p, test_kek(), s, core::system_random()));
  EXPECT_NE(p.sealed, first) << "every seal draws a fresh nonce";
  EXPECT_FALSE(open_profile_secrets(p, test_kek(0x4c))) << "another key";
}

TEST(ProfileTest, BoundMembersEditedInTheFileMakeItDamaged) {
  // The first four edits change a member that the seal covers, the last two the sealed bytes. Cut
  // to 20 bytes, these cannot even hold the 24-byte nonce.
  struct Case {
    const char* what;
    // A plain function pointer: a lambda fits here only if it captures nothing.
    void (*edit)(Profile&);
  };
  const Case cases[] = {
      {"server", [](Profile& p) { p.server += "/"; }},
      {"email", [](Profile& p) { p.email = "eve@example.org"; }},
      {"user id", [](Profile& p) { p.user_id[0] ^= 1; }},
      {"writer id", [](Profile& p) { p.writer_id[15] ^= 1; }},
      {"sealed byte", [](Profile& p) { p.sealed[30] ^= 1; }},
      {"sealed cut short", [](Profile& p) { p.sealed.resize(20); }},
  };
  for (const auto& c : cases) {
    Profile p = test_profile();
    ASSERT_TRUE(seal_profile_secrets(p, test_kek(), test_secrets(), core::system_random()));
    auto text = write_profile_json(p);
    auto parsed = read_profile_json(text);
    ASSERT_TRUE(parsed) << c.what;
    c.edit(*parsed);
    // Writing and reading again shows that the edit makes a well-formed file, so that the refusal
    // below comes from the seal and not from the parser.
    auto reparsed = read_profile_json(write_profile_json(*parsed));
    ASSERT_TRUE(reparsed) << c.what << ": the plain file still parses";
    auto opened = open_profile_secrets(*reparsed, test_kek());
    ASSERT_FALSE(opened) << c.what;
    EXPECT_TRUE((opened.error().get<ClientError::DamagedProfile>() != nullptr)) << c.what;
    EXPECT_EQ(client_error_text(opened.error()), "Het profiel is beschadigd of aangepast; log opnieuw in.");
  }
}

TEST(ProfileTest, FileTextsThatAreNotAProfileAreDamaged) {
  // Never sealed, so the text ends with an empty "sealed" member, which the padded base64url case
  // looks for and replaces.
  const std::string good = write_profile_json(test_profile());
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    // Replaces the first match only. If `from` is not in the text, find gives npos and replace
    // throws, so a case cannot silently test the unchanged text.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string email_line = "  \"email\": \"ada@example.org\",\n";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // Unknown members are skipped but still have to be valid JSON and may occur only once. Ids are
  // read in several spellings, such as braces or a URN in capitals, though they are written in
  // just one.
  const Case cases[] = {
      {"as written", good, true},
      {"white space around", " \n\t" + good + "\r\n ", true},
      {"unknown member skipped", replace("{\n", "{\"later\": {\"x\": [1, 2e5, null, true, \"\\u00e9\"]},\n"), true},
      {"text after the brace", good + "x", false},
      {"second object after it", good + "{}", false},
      {"member given twice", replace(email_line, email_line + email_line), false},
      {"unknown member given twice", replace("{\n", "{\"x\":1,\"x\":1,\n"), false},
      {"member missing", replace(email_line, ""), false},
      {"number for a text", replace("\"ada@example.org\"", "5"), false},
      {"null for a text", replace("\"ada@example.org\"", "null"), false},
      {"not a UUID", replace("\"11111111-1111-1111-1111-111111111111\"", "\"11111111\""), false},
      {"UUID in braces",
       replace("\"11111111-1111-1111-1111-111111111111\"", "\"{11111111-1111-1111-1111-111111111111}\""), true},
      {"UUID as URN",
       replace("\"11111111-1111-1111-1111-111111111111\"", "\"URN:UUID:11111111-1111-1111-1111-111111111111\""), true},
      {"padded base64url", replace("\"sealed\": \"\"", "\"sealed\": \"AA==\""), false},
      {"array instead of object", "[\"a\"]", false},
      {"empty", "", false},
      {"unterminated", good.substr(0, good.size() - 1), false},
      {"raw control character in a string", replace("ada@", "ada\x01@"), false},
      {"invalid UTF-8", replace("ada@", "ada\xC3@"), false},
      {"lone surrogate escape", replace("ada@", "ada\\ud800@"), false},
      {"trailing comma", replace("\n}", ",\n}"), false},
  };
  for (const auto& c : cases) {
    auto r = read_profile_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_TRUE((r.error().get<ClientError::DamagedProfile>() != nullptr)) << c.what;
    }
  }
}

// Plain text is taken eight bytes at a time: an escape, a quote, a control
// byte or a byte past ASCII counts wherever it falls in such a run.
TEST(ProfileTest, TextIsReadTheSameWhereverASpecialByteFalls) {
  const std::string good = write_profile_json(test_profile());
  // Includes the quotes, so the replacement below puts in a whole JSON string of its own.
  const std::string email = "\"ada@example.org\"";
  struct Special {
    const char* what;
    std::string written;
    std::optional<std::string> read;  // nullopt: damaged
  };
  const Special specials[] = {
      {"escaped quote", "\\\"", "\""},
      {"escaped backslash", "\\\\", "\\"},
      {"unicode escape", "\\u00e9", "\xC3\xA9"},
      {"raw UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"tab escape", "\\t", "\t"},
      {"raw control character", "\x1F", std::nullopt},
      {"raw delete", "\x7F", "\x7F"},
      {"invalid UTF-8", "\xC3", std::nullopt},
  };
  for (const auto& s : specials) {
    // Lengths 0 to 17 move the special byte through more than two runs of eight.
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string head(before, 'a');
      // The tail has 0 to 8 bytes and starts again at none when `before` is 9, so the special byte
      // is also tried as the last one of the string.
      const std::string tail(before % 9, 'z');
      std::string text = good;
      text.replace(text.find(email), email.size(), "\"" + head + s.written + tail + "\"");
      auto read = read_profile_json(text);
      // Must be an ASSERT: with a result where damage was expected, the check below would
      // dereference an empty `s.read`.
      ASSERT_EQ(read.has_value(), s.read.has_value()) << s.what << " after " << before;
      if (read) {
        EXPECT_EQ(read->email, head + *s.read + tail) << s.what << " after " << before;
      }
    }
  }
}

TEST(ProfileTest, SecretsReadingRules) {
  // Left without its closing brace, so that a case can still add an email before it closes the pin
  // and the map.
  const std::string pin_body =
      "{\"account_public_keys\":\"" + b64(123, 9) +
      "\",\"fingerprint\":\"F\",\"first_seen\":\"2024-01-02T03:04:05+01:00\",\"confirmed\":false";
  const std::string user = "\"aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa\"";
  struct Case {
    const char* what;
    std::string plaintext;
    bool ok;
  };
  // The writer secret and a head's hash must decode to exactly 32 bytes, and seq must be an
  // integer that is not negative: even 1.0 is refused. Null counts as absent for a pin's email and
  // for root_folder, but not for access_token. known_heads and pins must be present, though pins
  // may be empty.
  const Case cases[] = {
      {"minimal", secrets_text(kSeed, kHeads, kNoPins), true},
      {"no known_heads", secrets_text(kSeed, "", kNoPins), false},
      {"no pins", secrets_text(kSeed, kHeads, ""), false},
      {"31-byte writer secret", secrets_text(b64(31, 5), kHeads, kNoPins), false},
      {"33-byte writer secret", secrets_text(b64(33, 5), kHeads, kNoPins), false},
      {"31-byte head hash",
       secrets_text(
           kSeed,
           ",\"known_heads\":{\"88888888-8888-8888-8888-888888888888\":{\"seq\":5,\"hash\":\"" + b64(31, 7) + "\"}}",
           kNoPins),
       false},
      {"head without seq",
       secrets_text(kSeed, ",\"known_heads\":{\"88888888-8888-8888-8888-888888888888\":{\"hash\":\"" + kHash + "\"}}",
                    kNoPins),
       false},
      {"negative seq",
       secrets_text(
           kSeed, ",\"known_heads\":{\"88888888-8888-8888-8888-888888888888\":{\"seq\":-1,\"hash\":\"" + kHash + "\"}}",
           kNoPins),
       false},
      {"seq with a fraction",
       secrets_text(
           kSeed,
           ",\"known_heads\":{\"88888888-8888-8888-8888-888888888888\":{\"seq\":1.0,\"hash\":\"" + kHash + "\"}}",
           kNoPins),
       false},
      {"head key not a UUID",
       secrets_text(kSeed, ",\"known_heads\":{\"x\":{\"seq\":5,\"hash\":\"" + kHash + "\"}}", kNoPins), false},
      {"pin without email", secrets_text(kSeed, kHeads, ",\"pins\":{" + user + ":" + pin_body + "}}"), true},
      {"pin with email null", secrets_text(kSeed, kHeads, ",\"pins\":{" + user + ":" + pin_body + ",\"email\":null}}"),
       true},
      {"pin without confirmed",
       secrets_text(
           kSeed, kHeads,
           ",\"pins\":{" + user +
               ":{\"account_public_keys\":\"AA\",\"fingerprint\":\"F\",\"first_seen\":\"2024-01-02T03:04:05Z\"}}"),
       false},
      {"unknown member", secrets_text(kSeed, kHeads, kNoPins, ",\"later\":[{}]"), true},
      {"root folder null", secrets_text(kSeed, kHeads, kNoPins, ",\"root_folder\":null"), true},
      {"root folder a number", secrets_text(kSeed, kHeads, kNoPins, ",\"root_folder\":1"), false},
      {"access token null", secrets_text(kSeed, kHeads, kNoPins, ",\"access_token\":null"), false},
      {"text after the object", secrets_text(kSeed, kHeads, kNoPins) + "]", false},
  };
  for (const auto& c : cases) {
    // The seal itself is good in each case, so a refusal can only come from the contents.
    auto opened = open_profile_secrets(sealed_with(c.plaintext), test_kek());
    EXPECT_EQ(opened.has_value(), c.ok) << c.what;
    if (!opened) {
      EXPECT_TRUE((opened.error().get<ClientError::DamagedProfile>() != nullptr)) << c.what;
      continue;
    }
    // These checks may run for each accepted case, because none of them gives an access token, a
    // root folder or a pin email with a value.
    EXPECT_TRUE(opened->access_token.empty()) << c.what << ": absent access token reads as empty";
    EXPECT_FALSE(opened->root_folder) << c.what;
    for (const auto& [id, pin] : opened->pins) {
      EXPECT_FALSE(pin.email) << c.what;
      // 03:04:05 at +01:00 is 02:04:05 UTC, or 1704153600 for the start of that day plus 7445
      // seconds.
      EXPECT_EQ(pin.first_seen, (wire::DateTime{1704161045, 0})) << c.what << ": converted to UTC";
    }
  }
}

TEST(ProfileTest, MapKeyGivenTwiceKeepsTheLastValue) {
  const std::string head = "\"88888888-8888-8888-8888-888888888888\"";
  // The same UUID without hyphens. Keys are compared as ids and not as text, so the two entries
  // become one and the later seq 9 replaces 5. Members of an object follow another rule: in the
  // profile text a repeated one is damage.
  const std::string same_head_other_spelling = "\"88888888888888888888888888888888\"";
  auto opened = open_profile_secrets(
      sealed_with(secrets_text(kSeed,
                               ",\"known_heads\":{" + head + ":{\"seq\":5,\"hash\":\"" + kHash + "\"}," +
                                   same_head_other_spelling + ":{\"seq\":9,\"hash\":\"" + kHash + "\"}}",
                               kNoPins)),
      test_kek());
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->known_heads.size(), 1u);
  EXPECT_EQ(opened->known_heads.begin()->second.seq, 9u);
}

TEST(ProfileTest, FirstSeenIsWrittenWithTheShortestExactFraction) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction has none, three, six or nine digits, whichever is the shortest that loses
  // nothing: 120000000 ns needs three (.120), 1500000 ns six (.001500) and 1 ns all nine.
  const Case cases[] = {{0, "\"2023-11-14T22:13:20Z\""},
                        {120000000, "\"2023-11-14T22:13:20.120Z\""},
                        {1500000, "\"2023-11-14T22:13:20.001500Z\""},
                        {1, "\"2023-11-14T22:13:20.000000001Z\""}};
  for (const auto& c : cases) {
    Profile p = test_profile();
    ProfileSecrets s = test_secrets();
    // test_secrets() has a single pin, so begin() is the one whose text is looked up below.
    s.pins.begin()->second.first_seen = wire::DateTime{1700000000, c.nanos};
    ASSERT_TRUE(seal_profile_secrets(p, test_kek(), s, core::system_random()));
    // Opened through core and not open_profile_secrets, since the check is on the JSON text itself
    // and not on the values parsed from it.
    auto plain = core::open_symmetric(test_kek(), profile_seal_aad(p), p.sealed);
    ASSERT_TRUE(plain);
    const std::string text(plain->view().begin(), plain->view().end());
    EXPECT_NE(text.find(std::string("\"first_seen\":") + c.text), std::string::npos) << text;
    // The fingerprint's own space is at offset 4. One after a colon or comma earlier in the text
    // would be found first and fail the check.
    EXPECT_EQ(text.find(' '), text.find("ABCD EFGH") + 4) << "compact: the only space is the fingerprint's";
  }
}

TEST(ProfileTest, SealAssociatedDataBindsAccountDeviceServerAndEmail) {
  const Profile p = test_profile();
  const core::Bytes aad = profile_seal_aad(p);
  // Here 67 + 24 for the server + 15 for the email = 106 bytes. Any change to this layout makes
  // profiles that are already sealed impossible to open.
  EXPECT_EQ(aad.size(), 67 + p.server.size() + p.email.size());
  const std::string label = "lockwren/v1/cli-profile";
  // The label is 23 bytes long and starts behind the first four bytes, so it fills offsets 4 to
  // 26.
  EXPECT_EQ(std::string(aad.begin() + 4, aad.begin() + 4 + label.size()), label);
}

}  // namespace
}  // namespace lockwren::client::profile_test
