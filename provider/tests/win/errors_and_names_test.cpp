/*
 * Pins down the translation and naming rules as tables of input and expected output: error codes
 * to kinds, path checks and comparison keys, ignored names, and names made fit for Windows. The
 * cases call functions directly, without a sync root; only the callback work counter keeps state,
 * and it does so per thread. The naming functions depend on each other: windows_safe_name makes a
 * name, numbered_name adds a counter to it, and matches_remote_name has to recognise both results.
 * A change to one of them therefore has to hold for the other two.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <lockwren/platform/cf/windows_names.hpp>

#include <lockwren/provider/win/cf_error.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/provider/win/paths.hpp>

namespace lockwren::provider::win {
namespace {

TEST(CfErrorTable, MapsExactValuesToKinds) {
  struct Row {
    std::uint32_t code;
    CfErrorKind kind;
  };
  // Each code is a Win32 error wrapped in an HRESULT, with the error number in the low 16 bits:
  // 0x80070020 is error 32, a sharing violation. Several codes share one kind, so callers decide
  // by kind and not by code.
  const Row rows[] = {
      {0x80070002, CfErrorKind::not_found},
      {0x80070003, CfErrorKind::not_found},
      {0x8007007B, CfErrorKind::not_found},
      {0x80070050, CfErrorKind::already_exists},
      {0x800700B7, CfErrorKind::already_exists},
      {0x80070020, CfErrorKind::in_use},
      {0x80070021, CfErrorKind::in_use},
      {0x8007012C, CfErrorKind::in_use},
      {0x80070187, CfErrorKind::in_use},
      {0x80070005, CfErrorKind::access_denied},
      {0x8007018B, CfErrorKind::access_denied},
      {0x80070179, CfErrorKind::not_in_sync},
      {0x80070188, CfErrorKind::pinned},
      {0x80070178, CfErrorKind::not_a_placeholder},
      {0x80070186, CfErrorKind::not_under_sync_root},
      {0x80070195, CfErrorKind::not_under_sync_root},
      {0x8007016A, CfErrorKind::provider_not_running},
      {0x8007017A, CfErrorKind::already_connected},
  };
  for (const auto& row : rows) {
    const CfError e = hresult_to_cf_error(static_cast<HResult>(row.code), "CfExecute");
    EXPECT_EQ(e.kind, row.kind) << std::hex << row.code;
    // A known kind drops the code and the name of the call; the kind alone describes the error.
    EXPECT_EQ(e.code, 0) << std::hex << row.code;
    EXPECT_TRUE(e.context.empty()) << std::hex << row.code;
  }
}

TEST(CfErrorTable, UnknownCodesKeepCodeAndCall) {
  // Codes outside the table become the kind windows and keep both the code and the call, since the
  // kind says nothing about the cause.
  for (std::uint32_t code : {0x8007016Bu, 0x80070490u}) {
    const CfError e = hresult_to_cf_error(static_cast<HResult>(code), "CfConnectSyncRoot");
    EXPECT_EQ(e.kind, CfErrorKind::windows);
    EXPECT_EQ(static_cast<std::uint32_t>(e.code), code);
    EXPECT_EQ(e.context, "CfConnectSyncRoot");
  }
}

TEST(SeamPath, RefusesNulAndAcceptsAstralCharacters) {
  // The length is given because a conversion from the bare literal would stop at the NUL.
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(seam_path(with_nul).error(), CfError::invalid("pad"));
  // A character beyond U+FFFF takes four bytes in UTF-8 and a surrogate pair in UTF-16; it has to
  // come through unchanged. An empty path is accepted as well.
  EXPECT_EQ(*seam_path("map/\xF0\x9F\x98\x80.txt"), "map/\xF0\x9F\x98\x80.txt");
  EXPECT_EQ(*seam_path(""), "");
}

TEST(Paths, LinuxPathsGetNoPrefix) {
  // Drive, UNC and relative forms have no meaning here: every path passes as it is.
  for (std::string_view p : {"/home/a/x", "C:\\x\\y", "\\\\server\\share\\x", "x/y", "\\\\?\\C:\\x"}) {
    EXPECT_EQ(*long_path(p), p);
    EXPECT_EQ(long_path_buf(p), p);
  }
  // The same NUL that seam_path reports as a CfError is a ProviderError here, with the same text.
  EXPECT_EQ(long_path(std::string("a\0b", 3)).error(), ProviderError::file("pad"));
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\a"), "C:\\a");
  // Only the drive form loses its prefix. Cutting it from the UNC form would leave "UNC\s\x",
  // which is a relative path.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\s\\x"), "\\\\?\\UNC\\s\\x");
  EXPECT_EQ(strip_verbatim_prefix("/home/a"), "/home/a");
}

TEST(Paths, JoinUnderRootAcceptsOnlyPlainComponents) {
  // A "." component is dropped and a backslash separates like a slash. An empty relative path
  // means the root itself.
  EXPECT_EQ(*join_under_root("/r", "a/./b"), "/r/a/b");
  EXPECT_EQ(*join_under_root("/r", "a\\b"), "/r/a/b");
  EXPECT_EQ(*join_under_root("/r", ""), "/r");
  // A drive-relative form is a plain name on Linux (which the folder refuses when created).
  EXPECT_EQ(*join_under_root("/r", "C:a"), "/r/C:a");
  // A ".." is refused even where the result would stay below the root, as in "a/../b". A leading
  // separator of either kind is refused too, because it makes the path absolute.
  for (std::string_view bad : {"a/../b", "/a", "\\a", ".."}) {
    EXPECT_EQ(join_under_root("/r", bad).error(), ProviderError::file("pad")) << bad;
  }
}

TEST(Paths, KeysFoldCaseBeyondAscii) {
  EXPECT_EQ(path_key("/r/Ä/Map"), path_key("/r/ä/map"));
  EXPECT_NE(path_key("/r/a"), path_key("/r/b"));
  EXPECT_EQ(relative_to_root("/r", "/r/a/b"), "a/b");
  // The root has to end at a component boundary: "/rx/a" starts with "/r" but does not lie under
  // it, so it comes back whole.
  EXPECT_EQ(relative_to_root("/r", "/rx/a"), "/rx/a");
}

// The one comparison without case of the callbacks, the deletion and rename
// rules and the remote side: full lower case, not folding, on text.
TEST(Paths, SamePathKeyIsFullLowerCaseOfText) {
  struct Row {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Row rows[] = {
      {"Map/Brief.TXT", "map/brief.txt", true},
      {"\u00C4/\u00D6l", "\u00E4/\u00F6l", true},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2", true},  // the final sigma
      {"e\u0301t\u00E9", "\u00E9t\u00E9", true},           // NFD and NFC
      {"\u212A", "k", true},                               // the Kelvin sign
      {"a\xFF", "A\xFE", true},                            // malformed bytes read as U+FFFD
      {"stra\u00DFe", "STRASSE", false},                   // lower case, not case folding
      {"a", "a ", false},
      {"~$a.txt", "~$b.txt", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(same_path_key(row.a, row.b), row.same) << row.a << " / " << row.b;
    // Checked in both orders, since a key comparison that depended on the order would be of no use
    // for lookups.
    EXPECT_EQ(same_path_key(row.b, row.a), row.same) << row.b << " / " << row.a;
  }
}

TEST(Paths, ErrorTranslation) {
  using K = ProviderErrorKind;
  EXPECT_EQ(provider_error_from_hresult(platform::cf::kErrorFileNotFound).kind, K::missing);
  EXPECT_EQ(provider_error_from_hresult(platform::cf::kErrorPathNotFound).kind, K::missing);
  // Access denied counts as in_use here, while the CfError table keeps access_denied as a kind of
  // its own. The error codes of the standard library further down follow the same mapping.
  EXPECT_EQ(provider_error_from_hresult(platform::cf::kErrorAccessDenied).kind, K::in_use);
  EXPECT_EQ(provider_error_from_hresult(platform::cf::kErrorSharingViolation).kind, K::in_use);
  EXPECT_EQ(provider_error_from_hresult(platform::cf::kErrorFileExists).kind, K::occupied);
  EXPECT_EQ(provider_error_from_hresult(platform::cf::kErrorAlreadyExists).kind, K::occupied);
  // What has no kind of its own becomes a file error, told apart only by its text.
  EXPECT_EQ(provider_error_from_hresult(platform::cf::kErrorDirNotEmpty), ProviderError::file("niet leeg"));
  EXPECT_EQ(provider_error_from_hresult(platform::cf::kErrorGenFailure), ProviderError::file("windows"));
  EXPECT_EQ(provider_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory)).kind, K::missing);
  EXPECT_EQ(provider_error_from_io(std::make_error_code(std::errc::permission_denied)).kind, K::in_use);
  EXPECT_EQ(provider_error_from_io(std::make_error_code(std::errc::file_exists)).kind, K::occupied);
  EXPECT_EQ(provider_error_from_io(std::make_error_code(std::errc::io_error)), ProviderError::file("io"));
}

TEST(CallbackWork, CountsPerThreadAndReturnsToZero) {
  EXPECT_FALSE(in_callback_work());
  enter_callback_work();
  enter_callback_work();
  // Starts as true, so that the false below proves the thread looked at its own count and found it
  // at zero while this one stands at two.
  bool other = true;
  std::thread([&] { other = in_callback_work(); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(in_callback_work());
  leave_callback_work();
  leave_callback_work();
  // If the count went to -1 here, the next enter would only bring it back to 0 and callback work
  // would go unnoticed.
  leave_callback_work();  // not below 0
  EXPECT_FALSE(in_callback_work());
}

TEST(IgnoredNames, Table) {
  struct Row {
    std::string_view name;
    bool ignored;
  };
  // The near misses mark the borders. A lock name needs its closing # and lower case, while .tmp
  // is matched in either case. Eight hex characters count only as a mixture: "1a2b3c4d.tmp" is
  // ignored, "12345678.tmp" and "abcdefab.tmp" are not. After ppt, "1A" is enough and "abc" is
  // not, so ordinary names stay in sync.
  const Row rows[] = {
      {"Icon\r", true},
      {"Icon", false},
      {"~$", true},
      {"~", false},
      {".~lock.#", true},
      {".~lock.", false},
      {".~LOCK.x#", false},
      {"~x.TMP", true},
      {"x~.tmp", false},
      {".tmp", false},
      {"12345678.tmp", false},
      {"abcdefab.tmp", false},
      {"ppt.tmp", false},
      {"pptabc.tmp", false},
      {"~.tmp", true},
      {"1a2b3c4d.tmp", true},
      {"PPT1A.TMP", true},
      {"~$Rapport.docx", true},
      {".~lock.notities.odt#", true},
      {"Thumbs.db", true},
      {"DESKTOP.INI", true},
      {".DS_Store", true},
      {".localized", true},
      {"rapport.docx", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_ignored_name(row.name), row.ignored) << row.name;
}

TEST(WindowsSafeName, Table) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  // Device names are judged by the part before the first dot, without case and without trailing
  // spaces, hence "_aux.tar.gz" and "_nul .txt". The digits 1 to 9 are reserved, so com0 and com10
  // stay as they are. A final dot or space gets an underscore behind it; "con." meets both rules
  // and becomes "_con._".
  const Row rows[] = {
      {"", "_"},
      {"a.", "a._"},
      {"a ", "a _"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"Lpt3", "_Lpt3"},
      {"a\tb", "a_b"},
      {"con.", "_con._"},
      {"CON", "_CON"},
      {"nul .txt", "_nul .txt"},
      {"com0", "com0"},
      {"com10", "com10"},
      {"a:b?c", "a_b_c"},
      {"café", "café"},
      {"x\x7Fy", "x_y"},
  };
  for (const auto& row : rows) EXPECT_EQ(windows_safe_name(row.in), row.out) << row.in;
}

// Every safe name, and its numbered form with the largest counter, is one
// the placeholder creation accepts.
TEST(WindowsSafeName, CreationAcceptsEverySafeNameAndItsNumberedForms) {
  const std::string long_stem(300, 'a');
  // Each of these 200 characters takes two UTF-16 units, 400 in all. Shortening has to count units
  // and must not cut a pair in half.
  const std::string wide_stem = [] {
    std::string out;
    for (int i = 0; i < 200; ++i) out += "\U0001F600";
    return out;
  }();
  struct Row {
    std::string in;
    std::string out;  // empty: only the acceptance is checked
  };
  // Shortening stops at 240 units and keeps the extension: 235 letters and ".docx" make 240. The
  // superscript digits count as device numbers, but an ideographic space after con does not make
  // it a device name.
  const std::vector<Row> rows = {
      {"COM\u00B9.txt", "_COM\u00B9.txt"},
      {"lpt\u00B3", "_lpt\u00B3"},
      {"con\u3000.txt", "con\u3000.txt"},
      {long_stem + ".docx", std::string(235, 'a') + ".docx"},
      {long_stem, std::string(240, 'a')},
      {"a." + long_stem, ""},
      {wide_stem + ".txt", ""},
      {std::string(239, 'a') + "..txt", ""},
      {"con" + std::string(300, ' ') + ".x", ""},
  };
  for (const auto& row : rows) {
    const std::string safe = windows_safe_name(row.in);
    if (!row.out.empty()) {
      EXPECT_EQ(safe, row.out);
    }
    EXPECT_TRUE(platform::cf::is_windows_name(safe)) << safe;
    const std::string numbered = numbered_name(safe, 4294967295U);
    EXPECT_TRUE(platform::cf::is_windows_name(numbered)) << numbered;
    // The largest counter adds " (4294967295)", which is 13 units. A safe name of 242 units then
    // comes to 255, the longest name Windows accepts for one component.
    EXPECT_LE(platform::cf::utf16_length(safe), 242U);
  }
}

TEST(MatchesRemoteName, TheSafeFormUpToCaseOrANumberedForm) {
  struct Row {
    std::string_view local, server;
    bool matches;
  };
  // Without a number the case does not matter, but a numbered form has to match the safe name
  // exactly: "Rapport (2).docx" does not belong to "rapport.docx". The number stands before the
  // last extension, as in "archief.tar (2).gz", and a leading dot does not begin an extension.
  // Between the brackets only digits count.
  const Row rows[] = {
      {"RAPPORT.docx", "rapport.docx", true},      {"rapport (2).docx", "rapport.docx", true},
      {"rapport (x).docx", "rapport.docx", false}, {"Rapport (2).docx", "rapport.docx", false},
      {"rapport ().docx", "rapport.docx", false},  {"_CON (12).txt", "CON.txt", true},
      {".profiel (3)", ".profiel", true},          {"archief.tar (2).gz", "archief.tar.gz", true},
      {"ander.docx", "rapport.docx", false},
  };
  for (const auto& row : rows) EXPECT_EQ(matches_remote_name(row.local, row.server), row.matches) << row.local;
}

TEST(FirstComponent, Table) {
  EXPECT_EQ(first_component("a/b/c"), "a");
  EXPECT_EQ(first_component("a"), "a");
  // A leading slash yields an empty first component; it is not skipped.
  EXPECT_EQ(first_component("/a"), "");
}

}  // namespace
}  // namespace lockwren::provider::win
