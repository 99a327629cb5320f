/*
 * Checks how raw byte strings become usable file, folder and mount names, and how a UUID is read
 * from a JSON member. Five of the tests walk a table of inputs with literal results, and
 * SCOPED_TRACE names the row that fails. The functions are checked against one another: cleaned
 * names and conflict-copy names go back through validate_name, and the names already taken in the
 * mount test are given in the lower-case form that name_key yields. Input is largely written as
 * escaped UTF-8 bytes, because the length limit counts bytes and some rows are deliberately
 * malformed.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <lockwren/client/tree/node_replay.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include "local_state.hpp"

namespace lockwren::sync::item_names_test {
namespace {

// An empty refusal means the name must be accepted; otherwise it holds the exact text of the
// expected InvalidName error.
struct NameCase {
  std::string_view name;
  std::string input;
  std::optional<std::string> refusal;
};

// The row with a slash in 300 bytes breaks two rules and must report the slash, so the length is
// checked after the characters. The control range is pinned at its upper edge: U+009F is refused
// and U+00A0 accepted.
TEST(ValidateName, ChecksRunInOrderAndStopAtTheFirstThatFails) {
  const std::string empty_text = "Een naam mag niet leeg zijn.";
  const std::string dots = "Een naam van alleen een of twee punten is gereserveerd.";
  const std::string slash = "Een naam mag geen schuine streep bevatten.";
  const std::string control = "Een naam mag geen stuurtekens bevatten.";
  const std::string length = "Een naam mag hoogstens 255 bytes lang zijn.";
  const NameCase cases[] = {
      {"empty", "", empty_text},
      {"one dot", ".", dots},
      {"two dots", "..", dots},
      {"three dots", "...", std::nullopt},
      {"leading dot", ".bashrc", std::nullopt},
      {"slash", "a/b", slash},
      {"backslash", "a\\b", slash},
      {"tab", "a\tb", control},
      {"DEL", "a\x7f", control},
      {"U+0085", "a\xC2\x85", control},
      {"U+009F", "\xC2\x9F", control},
      {"U+00A0 is no control", "a\xC2\xA0", std::nullopt},
      {"255 bytes", std::string(255, 'a'), std::nullopt},
      {"256 bytes", std::string(256, 'a'), length},
      {"256 bytes of two-byte letters",
       [] {
         std::string s;
         // Two bytes a turn give 128 letters but 256 bytes, one over the limit, so a check that
         // counted characters would wrongly accept this name.
         for (int i = 0; i < 128; ++i) s += "\xC3\xA9";
         return s;
       }(),
       length},
      {"300 bytes with a slash", std::string(150, 'a') + "/" + std::string(149, 'a'), slash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_name(c.input);
    if (!c.refusal) {
      EXPECT_TRUE(checked);
    } else {
      // Must be an ASSERT: the next line reads error(), which is only valid when the result holds
      // one.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), SyncError(SyncError::InvalidName{*c.refusal}));
    }
  }
}

// Shared by the tests for sanitize_name, shared_folder_name and name_key, which all map one string
// to another.
struct CleanCase {
  std::string_view name;
  std::string input;
  std::string expected;
};

// Slashes, backslashes and control characters become an underscore, while invisible format
// characters vanish. A name left empty by that, or made of one or two dots, becomes a single
// underscore. Cutting keeps letters whole: 128 two-byte letters are 256 bytes and shrink to 254,
// since 255 would split the last one.
TEST(SanitizeName, AnyBytesBecomeAnAcceptedName) {
  std::string two_byte;
  for (int i = 0; i < 128; ++i) two_byte += "\xC3\xA9";
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // written as one literal, \x01 and the letter c would be read as \x01c.
  const CleanCase cases[] = {
      {"invalid bytes", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"slash", "a/b", "a_b"},
      {"backslash and control",
       "a\\b\x01"
       "c\xC2\x85",
       "a_b_c_"},
      {"empty", "", "_"},
      {"one dot", ".", "_"},
      {"two dots", "..", "_"},
      {"zero-width space",
       "a\xE2\x80\x8B"
       "b",
       "ab"},
      {"soft hyphen and bidi marks",
       "\xC2\xAD"
       "a\xE2\x80\xAE"
       "b\xEF\xBB\xBF",
       "ab"},
      {"tag characters", "a\xF3\xA0\x80\x81\xF3\xA0\x81\xBF", "a"},
      {"only format characters", "\xE2\x80\x8B", "_"},
      {"300 ASCII letters", std::string(300, 'x'), std::string(255, 'x')},
      {"128 two-byte letters", two_byte, two_byte.substr(0, 254)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clean = sanitize_name(c.input);
    EXPECT_EQ(clean, c.expected);
    // Ties the two functions together: whatever the cleaning returns must pass the check, so a
    // rule added to validate_name needs its counterpart in sanitize_name.
    EXPECT_TRUE(validate_name(clean));
  }
}

// Unlike sanitize_name this puts a question mark in place of a slash or colon, trims blanks
// including U+3000 and U+00A0, and drops leading dots but keeps a trailing one. When nothing
// usable is left, the default folder name is returned.
TEST(SharedFolderName, CleansTheSharersNameForTheTree) {
  const CleanCase cases[] = {
      {"blanks, dot, colon and slash", "  .Foto's: 2024/05  ", "Foto's? 2024?05"},
      {"three dots", "...", "Gedeelde map"},
      {"single slash", "/", "?"},
      {"only blanks", " \xE3\x80\x80\t", "Gedeelde map"},
      {"empty", "", "Gedeelde map"},
      {"trailing dot stays", "Map.", "Map."},
      {"control character alone", "\x01", "Gedeelde map"},
      {"no-break space trimmed", "\xC2\xA0Werk\xC2\xA0", "Werk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shared_folder_name(c.input), c.expected);
  }
}

// The reference: ICU itself, NFC, root-locale lower-case mapping, NFC.
std::string icu_key(const std::string& raw) {
  // ICU calls do nothing once status holds a failure, so the single check at the end covers the
  // whole chain.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString text = nfc->normalize(icu::UnicodeString::fromUTF8(raw), status);
  text.toLower(icu::Locale::getRoot());
  std::string out;
  // Lower-casing can leave text that is no longer in NFC, hence the second pass.
  nfc->normalize(text, status).toUTF8String(out);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

// This is lower-casing, not case folding: sharp s stays instead of becoming ss, and a sigma at the
// end of a word takes its final form. Composed and decomposed spellings must meet in one key, so E
// plus U+0301 gives the same é as the single character.
TEST(NameKey, IsTheFullLowerCaseMappingBetweenTwoNfcPasses) {
  const CleanCase cases[] = {
      {"ASCII", "Verslag 2024.PDF", "verslag 2024.pdf"},
      {"sharp s stays", "Straße", "straße"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"composed capital", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"decomposed capital", "E\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"decomposed small", "e\xCC\x81", "\xC3\xA9"},
      {"Angstrom sign", "\xE2\x84\xAB", "\xC3\xA5"},
      {"Turkish dotted capital I", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      {"Turkish dotless small i", "\xC4\xB1", "\xC4\xB1"},
      {"capital I", "Irmak", "irmak"},
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"sigma before a letter", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"invalid bytes", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut sequence", "A\xE2\x82", "a\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_key(c.input), c.expected);
    // The literal guards against a mistake shared with ICU's version, and the ICU comparison
    // guards against a wrong literal.
    EXPECT_EQ(name_key(c.input), icu_key(c.input));
  }
  EXPECT_EQ(name_key(std::string_view("ABC")), name_key(std::string_view("abc")));
}

// The set holds keys, so "Foto's" collides with "foto's". Numbering starts at 2, and the name is
// cleaned first: a lone slash becomes a question mark and is then numbered.
TEST(FreeMountName, NumbersTheNameUntilItsKeyIsFree) {
  EXPECT_EQ(free_mount_name("Foto's", {}), "Foto's");
  EXPECT_EQ(free_mount_name("Foto's", {"foto's"}), "Foto's (2)");
  EXPECT_EQ(free_mount_name("Foto's", {"foto's", "foto's (2)"}), "Foto's (3)");
  EXPECT_EQ(free_mount_name("/", {"?"}), "? (2)");
  // A name near the limit falls back to the default name with the number.
  const std::string long_name(254, 'x');
  // 254 bytes plus the four of " (2)" make 258, over the limit of 255. The default name takes the
  // number at once, without being tried bare.
  EXPECT_EQ(free_mount_name(long_name, {long_name}), "Gedeelde map (2)");
  EXPECT_EQ(free_mount_name(long_name, {long_name, "gedeelde map (2)"}), "Gedeelde map (3)");
}

// A conflict copy's name is made the same on every device from the
// original name and two labels, and must pass the name check whatever the
// labels hold (an e-mail local part may hold a slash) and however long the
// original name is.
TEST(ConflictCopyName, AlwaysPassesTheNameCheck) {
  const std::string long_stem(250, 'a');
  const std::string long_extension = "." + std::string(250, 'x');
  // 120 NUL bytes: each one is a refused control character, and the label is also longer than the
  // 64 bytes a label may keep.
  const std::string wide(120, '\0');
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";  // 300 bytes of U+20AC
  struct Case {
    std::string_view name;
    std::string original;
    std::string first;
    std::string second;
    std::uint64_t counter;
    std::string expected;
  };
  // The suffix with "sam" and the date is 31 bytes. With ".txt" that leaves 255 - 4 - 31 = 220
  // bytes for the stem; three-byte euro signs fill only 219 of them, which is 73 whole characters.
  // An extension too long to keep is cut along with the stem to 224 bytes, and the suffix then
  // comes last. The counter is shown from 2 on.
  const Case cases[] = {
      {"plain", "a.txt", "sam", "05-03-2026", 1, "a (conflict van sam, 05-03-2026).txt"},
      {"refused characters in a label", "a.txt", "s/a\\m\x01\x7F", "05-03-2026", 2,
       "a (conflict van s_a_m__, 05-03-2026, 2).txt"},
      {"long stem cut to fit", long_stem + ".txt", "sam", "05-03-2026", 1,
       std::string(255 - 4 - 31, 'a') + " (conflict van sam, 05-03-2026).txt"},
      {"cut between characters", euros + ".txt", "sam", "05-03-2026", 1,
       euros.substr(0, 219) + " (conflict van sam, 05-03-2026).txt"},
      {"extension too long for any stem", "b" + long_extension, "sam", "05-03-2026", 1,
       ("b" + long_extension).substr(0, 224) + " (conflict van sam, 05-03-2026)"},
      {"long label cut", "a.txt", std::string(100, 'l'), "05-03-2026", 1,
       "a (conflict van " + std::string(64, 'l') + ", 05-03-2026).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = client::tree::format_conflict_name(c.original, c.first, c.second, c.counter);
    EXPECT_EQ(made, c.expected);
    EXPECT_TRUE(validate_name(made)) << made.size();
  }
  // Labels of only refused characters, at any counter, stay valid.
  for (std::uint64_t counter : {1u, 2u, 100000u}) {
    EXPECT_TRUE(validate_name(client::tree::format_conflict_name(long_stem + long_extension, wide, wide, counter)));
  }
}

// A member that is absent, null, a number or other text gives nullopt, and so does a value that is
// an array instead of an object. Upper-case digits without hyphens are accepted too.
TEST(JsonUuidMember, OnlyAStringHoldingAUuid) {
  using client::wire::JsonValue;
  const Uuid id = test::id_of(0xAB);
  const JsonValue value = JsonValue::parse(
      R"({"a":"abababab-abab-abab-abab-abababababab","b":5,"c":"nee","d":null,"e":"ABABABABABABABABABABABABABABABAB"})");
  EXPECT_EQ(json_uuid_member(value, "a"), id);
  EXPECT_EQ(json_uuid_member(value, "e"), id);
  for (const char* key : {"b", "c", "d", "missing"}) EXPECT_EQ(json_uuid_member(value, key), std::nullopt) << key;
  EXPECT_EQ(json_uuid_member(JsonValue::array({"abababab-abab-abab-abab-abababababab"}), "a"), std::nullopt);
}

}  // namespace
}  // namespace lockwren::sync::item_names_test
