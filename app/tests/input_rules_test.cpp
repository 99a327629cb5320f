// Typed codes, pasted links, the secrets' display, the recovery-code check
// and the code check of a password change.
#include <lockwren/app/code_check.hpp>
#include <lockwren/app/input_rules.hpp>
#include <lockwren/app/rules.hpp>
#include <lockwren/app/secret_display.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app_test_support.hpp"

namespace lockwren::app::input_rules_test {
namespace {

using Kind = client::account::FfiError::Kind;
// Eight U+2022 bullets in UTF-8. The masking tests expect this same run for a link of any length,
// so the six letters of "geheim" also give eight bullets and the display does not tell how long
// the secret is.
const std::string kBullets =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

TEST(NormalizeTotpCode, SixAsciiDigitsOnceWhiteSpaceIsGone) {
  // A no-break space (C2 A0) goes like any blank, but a zero-width space is not white space in
  // Unicode, so it stays and spoils the code. Full-width digits are digits too, yet only ASCII
  // ones count. Some literals are cut in two because a \x escape takes every hex digit after it,
  // and "\xA0456" would be read as one escape.
  const struct {
    std::string typed;
    std::optional<std::string> code;
  } cases[] = {
      {"123456", "123456"},
      {"123 456", "123456"},
      {"123\t456", "123456"},
      {"123\xC2\xA0"
       "456",
       "123456"},
      {" 1 2 3 4 5 6\n", "123456"},
      {"1234567", std::nullopt},
      {"12345", std::nullopt},
      {"12a456", std::nullopt},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", std::nullopt},  // full-width
      {"123\xE2\x80\x8B"
       "456",
       std::nullopt},  // zero-width space
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_totp_code(c.typed), c.code) << c.typed;
}

TEST(CodesMatch, WhiteSpaceIsIgnoredAndCaseCounts) {
  // Two codes that come down to nothing do not match, although they are equal: an empty field must
  // not pass as a confirmed code. The next pair is empty only after its blanks are gone.
  EXPECT_FALSE(codes_match("", ""));
  EXPECT_FALSE(codes_match("  ", " \t"));
  EXPECT_TRUE(codes_match("ABCD", "A B C D"));
  // E3 80 80 is the ideographic space U+3000. The literal is cut before "CD" because C and D are
  // hex digits and would join the escape.
  EXPECT_TRUE(
      codes_match("AB\xE3\x80\x80"
                  "CD",
                  "ABCD"));
  EXPECT_FALSE(codes_match("abcd", "ABCD"));
  EXPECT_FALSE(codes_match("ABCD", "ABCE"));
}

TEST(ScalarCount, CountsCharactersNotBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  // An e-acute of two bytes and an emoji of four: six bytes, two characters.
  EXPECT_EQ(scalar_count("\xC3\xA9\xF0\x9F\x98\x80"), 2u);
  // The line separator U+2028 and the next-line character U+0085 are white space as well.
  // Stripping also takes blanks from the middle, whereas trimming, below, works on the ends only
  // and keeps the one between a and b.
  EXPECT_EQ(strip_whitespace(" a\xE2\x80\xA8"
                             "b\xC2\x85"),
            "ab");
  EXPECT_EQ(trim_whitespace("\xC2\xA0 a b \xE3\x80\x80"), "a b");
}

TEST(ErrorKindName, ElevenKindsByNameTheRestOther) {
  // The last three rows stand for the kinds without a name of their own, which must come out as
  // "other" and not as an empty text.
  const std::pair<Kind, std::string_view> cases[] = {
      {Kind::offline, "offline"},
      {Kind::unavailable, "unavailable"},
      {Kind::not_logged_in, "not_logged_in"},
      {Kind::device_revoked, "device_revoked"},
      {Kind::busy, "busy"},
      {Kind::storage, "storage"},
      {Kind::internal, "internal"},
      {Kind::step_up_required, "step_up_required"},
      {Kind::wrong_kek, "wrong_kek"},
      {Kind::repair_needed, "repair_needed"},
      {Kind::recovery_refused, "recovery_refused"},
      {Kind::rate_limited, "other"},
      {Kind::wrong_code, "other"},
      {Kind::quota_full, "other"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(error_kind_name({kind}), name);
}

TEST(CleanInvitationLink, ClutterComesOffAndPairsInTheirOrder) {
  // The angle brackets come off before the quotation marks, and each pair is tried once: <"...">
  // loses both, while "<...>" loses its quotation marks and keeps the brackets. A lone opening
  // sign is no pair and stays, as do parentheses inside the link. If nothing is left the result is
  // absent, but a text that is no link at all passes through unchanged.
  const struct {
    std::string pasted;
    std::optional<std::string> cleaned;
  } cases[] = {
      {" \n\t\xE2\x80\x8B\xEF\xBB\xBF", std::nullopt},
      {"https://lockwren.nl/uitno\ndiging#abc", "https://lockwren.nl/uitnodiging#abc"},
      {"<https://x/#a>", "https://x/#a"},
      {"\"https://x/#a\"", "https://x/#a"},
      {"<\"https://x/#a\">", "https://x/#a"},
      {"\"<https://x/#a>\"", "<https://x/#a>"},
      {"<>", std::nullopt},
      {"\"\"", std::nullopt},
      {"<", "<"},
      {"(https://x/#a", "(https://x/#a"},
      {"(https://x/#a)", "https://x/#a"},
      {"https://x/(a)#b", "https://x/(a)#b"},
      {"geheim123", "geheim123"},
  };
  for (const auto& c : cases) {
    auto cleaned = clean_invitation_link(c.pasted);
    // This must be an ASSERT: the comparison below reads the expected value too, which is only
    // there when both sides agree on having one.
    ASSERT_EQ(cleaned.has_value(), c.cleaned.has_value()) << c.pasted;
    if (cleaned) {
      EXPECT_EQ(core::text_of(*cleaned), *c.cleaned) << c.pasted;
    }
  }
}

TEST(MaskInvitationLink, StripsTheWholeSchemePartOfTheServersLinks) {
  // The part up to and including the # stays readable without its scheme, and everything after it
  // turns into bullets.
  EXPECT_EQ(mask_invitation_link("https://lockwren.nl/uitnodiging#geheim", "https://lockwren.nl"),
            "lockwren.nl/uitnodiging#" + kBullets);
  // The loopback server of a local run speaks http.
  EXPECT_EQ(mask_invitation_link("http://127.0.0.1:8080/uitnodiging#geheim", "http://127.0.0.1:8080"),
            "127.0.0.1:8080/uitnodiging#" + kBullets);
  // The server's address is compared by exact case, so a link with a capital scheme counts as
  // foreign. Whatever does not start with that address is masked whole, since it is unknown which
  // part of it is secret.
  EXPECT_EQ(mask_invitation_link("HTTPS://lockwren.nl/uitnodiging#geheim", "https://lockwren.nl"), kBullets);
  EXPECT_EQ(mask_invitation_link("https://ander.nl/uitnodiging#geheim", "https://lockwren.nl"), kBullets);
  EXPECT_EQ(mask_invitation_link("geheim", "https://lockwren.nl"), kBullets);
}

TEST(TotpSecretForDisplay, TheSecretParameterInGroupsOfFour) {
  // The name must open a parameter, so "xsecret=" inside the issuer does not count, and the first
  // "secret" decides even when it is empty and a filled one follows. The value is cut up as it
  // stands, without percent-decoding: "%41b" is a group of four. A remainder forms a shorter last
  // group, so ten characters give 4, 4 and 2.
  const struct {
    std::string uri;
    std::optional<std::string> shown;
  } cases[] = {
      {"otpauth://totp/L:a?secret=ABCDEFGHIJ&issuer=L", "ABCD EFGH IJ"},
      {"otpauth://totp/L:a?issuer=L&secret=ABCD", "ABCD"},
      {"otpauth://totp/L:a?secret=ABCDE", "ABCD E"},
      {"OTPAUTH://totp/L:a?secret=ABCD", std::nullopt},
      {"otpauth:/totp/L:a?secret=ABCD", std::nullopt},
      {"otpauth://totp/L:a?issuer=xsecret=ABCD", std::nullopt},
      {"otpauth://totp/L:a?secret=&secret=ABCD", std::nullopt},
      {"otpauth://totp/L:a", std::nullopt},
      {"otpauth://totp/L:a?secret=%41bcd\xC3\xA9", "%41b cd\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(totp_secret_for_display(c.uri), c.shown) << c.uri;
}

TEST(SplitRecoveryGroups, CutsAtWhiteSpaceAndHyphens) {
  // Copies each group into a string of its own, so that the lists can be compared as plain text.
  auto texts = [](std::string_view code) {
    std::vector<std::string> out;
    for (const auto& group : split_recovery_groups(code)) out.emplace_back(core::text_of(group));
    return out;
  };
  const std::vector<std::string> groups = {"AAAA", "BBBB", "CCCC"};
  EXPECT_EQ(texts("AAAA-BBBB-CCCC"), groups);
  // A hyphen next to a blank is one cut, not two with an empty group between them. Separators at
  // the start or the end add no group either.
  EXPECT_EQ(texts("AAAA-BBBB -CCCC"), groups);
  EXPECT_EQ(texts(" AAAA BBBB\xE2\x80\x83"
                  "CCCC--"),
            groups);
  EXPECT_TRUE(texts("- \t-").empty());
}

// The modules of a rendered symbol, read back from its path: dark[r][c].
std::vector<std::vector<bool>> modules_of(const std::string& svg, int& size, int& scale) {
  // The raw string needs the delimiter "re" because the pattern itself contains a closing
  // parenthesis followed by a quotation mark, which would end a plain one. The first width in the
  // text is that of the svg element.
  const std::regex width(R"re(width="(\d+)")re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, width));
  const int w = std::stoi(m[1]);
  // Each dark module is a closed square such as "M28 28h7v7H28V28": the groups catch x, y and the
  // side, and the side is the number of pixels per module.
  const std::regex square(R"(M(\d+) (\d+)h(\d+)v\d+H\d+V\d+)");
  std::vector<std::pair<int, int>> xy;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
    scale = std::stoi((*it)[3]);
    xy.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  // The image has a light margin of four modules on each side, eight in all: 203 / 7 = 29, and 29
  // - 8 = 21 modules.
  size = w / scale - 8;
  std::vector<std::vector<bool>> dark(size, std::vector<bool>(size, false));
  // Undoes scale and margin: x = 35 at scale 7 is column 35 / 7 - 4 = 1. The row comes first in
  // the index, so y goes before x.
  for (auto [x, y] : xy) dark[y / scale - 4][x / scale - 4] = true;
  return dark;
}

TEST(RenderQrSvg, KnownAnswerAtLevelMWithoutRaisingIt) {
  auto svg = render_qr_svg("HELLO WORLD");
  ASSERT_TRUE(svg);
  // Searching backwards from position 0 can only match at the very start, so this compares the
  // prefix. The first two squares sit at x = 28 and x = 35, that is 4 * 7 and one module further.
  EXPECT_EQ(svg->rfind(R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" )"
                       R"(version="1.1" width="203" height="203" viewBox="0 0 203 203" shape-rendering="crispEdges">)"
                       R"(<rect x="0" y="0" width="203" height="203" fill="#FFFFFF"/><path fill="#30302A" )"
                       R"(d="M28 28h7v7H28V28M35 28h7v7H35V28)",
                       0),
            0u)
      << *svg;
  EXPECT_TRUE(svg->ends_with(R"("/></svg>)"));
  int size = 0;
  int scale = 0;
  const auto dark = modules_of(*svg, size, scale);
  EXPECT_EQ(size, 21);
  EXPECT_EQ(scale, 7);
  // The format bits next to the top-left finder: their two top bits carry the
  // error-correction level under the mask 0x5412, M being 00. Eleven
  // alphanumeric characters would fit level Q in version 1 as well, so a
  // raised level would show here.
  const int level = ((dark[8][0] ? 1 : 0) ^ 1) << 1 | ((dark[8][1] ? 1 : 0) ^ 0);
  // The mask 0x5412 has fifteen bits and begins with 1 0, so level M shows as a dark module
  // followed by a light one: (1 ^ 1) << 1 | (0 ^ 0) = 0.
  EXPECT_EQ(level, 0) << "level M";
  // Finder patterns at three corners.
  for (auto [r, c] : {std::pair{0, 0}, std::pair{0, 14}, std::pair{14, 0}}) {
    // A finder is seven modules wide, which puts the far ones at 21 - 7 = 14. Its outer corners
    // and its centre are dark, and the ring just inside the edge is light.
    EXPECT_TRUE(dark[r][c] && dark[r + 6][c + 6] && dark[r + 3][c + 3] && !dark[r + 1][c + 1]) << r << "," << c;
  }
}

TEST(RenderQrSvg, ImageSizeFollowsTheVersion) {
  // 50 bytes need version 4 at level M: 33 modules, 5 px each, 205 px.
  auto svg = render_qr_svg("otpauth://totp/lockwren:anna?secret=abcdefghijklmn");
  ASSERT_TRUE(svg);
  // The margin counts in the size: 33 + 8 = 41 modules, times 5 is 205.
  EXPECT_NE(svg->find(R"(width="205" height="205" viewBox="0 0 205 205")"), std::string::npos);
  // 3000 bytes are more than the largest QR symbol holds at any level, so there is no image.
  EXPECT_FALSE(render_qr_svg(std::string(3000, 'x')));
}

TEST(PickChallenge, DistinctAscendingPositionsBelowN) {
  // Up to two groups there is only one possible answer, so the result can be compared exactly.
  // With fewer than two groups the challenge is shorter than two positions.
  EXPECT_TRUE(pick_challenge(0).empty());
  EXPECT_EQ(pick_challenge(1), std::vector<std::uint64_t>{0});
  EXPECT_EQ(pick_challenge(2), (std::vector<std::uint64_t>{0, 1}));
  std::set<std::uint64_t> seen;
  // If the draw is even, a given position is missed by one draw with chance 3/4, and by 200 draws
  // in a row with about 1 in 10^25, so the check on all eight below does not fail by bad luck.
  for (int i = 0; i < 200; ++i) {
    const auto c = pick_challenge(8);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_LT(c[0], c[1]);
    EXPECT_LT(c[1], 8u);
    seen.insert(c.begin(), c.end());
  }
  EXPECT_EQ(seen.size(), 8u) << "every position is drawn some time";
}

TEST(CheckRecoveryAnswers, GroupsMatchAfterNormalising) {
  const std::string code = "AB10-CDEF-7K2M-0000";
  const struct {
    std::vector<std::uint64_t> challenge;
    std::vector<std::string> answers;
    bool ok;
  } cases[] = {
      {{2}, {"7k2m"}, true},  {{2}, {" 7K-2M "}, true},  {{2}, {"7K 2M"}, true},
      {{2}, {"7K2N"}, false}, {{2}, {""}, false},        {{0}, {"abIo"}, true},
      {{0}, {"ablO"}, true},  {{0, 2}, {"AB10"}, false}, {{2}, {"7K2M", "7K2M"}, false},
      {{9}, {"7K2M"}, false}, {{}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_recovery_answers(c.challenge, code, c.answers), c.ok) << ::testing::PrintToString(c.answers);
  }
  // The full case mapping: a sharp s becomes "SS".
  EXPECT_TRUE(check_recovery_answers({0}, "SS", {"\xC3\x9F"}));
}

TEST(PasswordLongEnough, CountsScalarValues) {
  // Nine two-byte letters and a "!" are ten characters and pass; nine emoji are 36 bytes but nine
  // characters and fail. So the minimum is ten, whatever the encoding takes.
  std::string nine_e_acute;
  for (int i = 0; i < 9; ++i) nine_e_acute += "\xC3\xA9";
  EXPECT_TRUE(password_long_enough(nine_e_acute + "!"));
  std::string nine_emoji;
  for (int i = 0; i < 9; ++i) nine_emoji += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(password_long_enough(nine_emoji));
}

TEST(CodeIsAcceptable, OnlyAtTheCodeStepOfAPasswordChange) {
  // Starts from a flow in which a code is welcome; the end of the test then changes the step and
  // the phase one at a time, to show that each of them is needed.
  FlowState flow = testing::fresh_flow();
  flow.phase = Phase::password_change;
  flow.signed_in = true;
  flow.password_change = PendingPasswordChange{};
  flow.password_change->step = PasswordChangeStep::code;
  EXPECT_TRUE(code_is_acceptable(flow, "123 456"));
  EXPECT_TRUE(code_is_acceptable(flow, "123\t456"));
  EXPECT_FALSE(code_is_acceptable(flow, "12345"));
  EXPECT_FALSE(code_is_acceptable(flow, "1234567"));
  // Six Arabic-Indic digits, refused because only ASCII digits count.
  EXPECT_FALSE(code_is_acceptable(flow, "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"));
  // The length limit applies to the text as typed, before its blanks are removed: 6 + 26 = 32
  // characters pass and one more does not, though both hold the same six digits.
  EXPECT_FALSE(code_is_acceptable(flow, "123456" + std::string(27, ' '))) << "33 characters";
  EXPECT_TRUE(code_is_acceptable(flow, "123456" + std::string(26, ' ')));
  flow.password_change->step = PasswordChangeStep::passwords;
  EXPECT_FALSE(code_is_acceptable(flow, "123456"));
  flow.password_change->step = PasswordChangeStep::code;
  // The step is back at the code here, so the refusal comes from the phase alone.
  flow.phase = Phase::status;
  EXPECT_FALSE(code_is_acceptable(flow, "123456"));
}

TEST(FolderLabels, BlankNamesAreAbsentAndTheLastRecordWins) {
  EXPECT_TRUE(folder_labels({}).empty());
  // Each record holds a folder key, a name and an owner, and "c" occurs twice on purpose.
  const auto labels = folder_labels({{"a", std::string(" \t"), std::string("Bram")},
                                     {"b", std::string(" Foto's "), std::nullopt},
                                     {"c", std::string("oud"), std::nullopt},
                                     {"c", std::string("nieuw"), std::string("Cor")}});
  // A blank name drops only the name; the owner from the same record stays.
  EXPECT_FALSE(labels.at("a").name);
  EXPECT_EQ(labels.at("a").owner, "Bram");
  // Blanks around a real name are kept: the blank test decides on presence and does not trim.
  EXPECT_EQ(labels.at("b").name, " Foto's ");
  EXPECT_EQ(labels.at("c").name, "nieuw");
  EXPECT_EQ(labels.at("c").owner, "Cor");
}

}  // namespace
}  // namespace lockwren::app::input_rules_test
