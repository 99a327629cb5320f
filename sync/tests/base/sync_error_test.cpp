/*
 * Pins down what users and the engine see of an error: its kind name, its Dutch text and the class
 * that decides how it is handled. The tests follow errors from their sources, which are server
 * replies, errno values and SQLite failures, through the conversion functions into a SyncError and
 * on to sync_error_text and classify_sync_error. Text that comes from the server is cleaned on the
 * way. The literal texts matter beyond display, since damage to the database is told apart on an
 * error that carries only a text.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include <lockwren/client/api/server_text.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/storage_error.hpp>

namespace lockwren::sync::sync_error_test {
namespace {

// The bytes differ from one another so that the KeyChanged text below shows a swapped byte or a
// misplaced hyphen in the printed id.
const Uuid kUser = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const Uuid kUnit = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One row per error kind; the position of the row in the table is itself an expected value.
struct KindCase {
  SyncError error;
  std::string_view name;
  std::string text;
  SyncErrorClass klass;
};

// Covers the four views of a kind in one table. Ids in the payload mostly stay out of the text;
// KeyChanged prints its user and NeedsOwnerConfirmation its fingerprint.
TEST(SyncError, EveryKindHasItsNameIndexTextAndClass) {
  using E = SyncError;
  // Keep the rows in the order of the kinds, because the loop compares each row's position with
  // kind(): Offline is 0, Server 1, and Corrupt 4. A kind inserted in the middle needs its row at
  // the same place, or the rows after it fail.
  const std::vector<KindCase> cases = {
      {E::Offline{"verbinding geweigerd"}, "offline", "Geen verbinding met de server (verbinding geweigerd).",
       SyncErrorClass::wait},
      {E::Server{"unauthorized", "Nee"}, "server", "Nee.", SyncErrorClass::fail},
      {E::Crypto{"Sleutel past niet."}, "crypto", "Sleutel past niet.", SyncErrorClass::fail},
      {E::Integrity{BlockKind{BlockKind::Fork{kUnit, kUser}}}, "integrity",
       "De server toont leden verschillende versies van de map; de map is geblokkeerd.", SyncErrorClass::fail},
      {E::Corrupt{kUnit, kUser, 7}, "corrupt",
       "Een versie van een bestand in deze map is beschadigd en wordt overgeslagen.", SyncErrorClass::fail},
      {E::KeyChanged{kUser}, "key_changed",
       "De sleutel van 12345678-9abc-def0-0123-456789abcdef is veranderd. Dit kan een aanval zijn. Er is niets "
       "gewijzigd. Controleer de vingerafdruk met de ander en gebruik `--trust-new-key` als die klopt.",
       SyncErrorClass::wait},
      {E::OwnKeyChanged{}, "own_key_changed", "De server toont een andere sleutel voor jouw account; log opnieuw in.",
       SyncErrorClass::wait},
      {E::NeedsOwnerConfirmation{"12345 67890", kUnit, kUser}, "needs_owner_confirmation",
       "De deler van deze map is nog niet bevestigd; controleer de vingerafdruk 12345 67890 met de ander.",
       SyncErrorClass::wait},
      {E::ReadOnly{kUnit}, "read_only", "Deze map is alleen te lezen; de wijziging is niet geüpload.",
       SyncErrorClass::wait},
      {E::QuotaFull{kUnit}, "quota_full", "De opslagruimte is vol; de wijziging wacht tot er weer ruimte is.",
       SyncErrorClass::wait},
      {E::RotationRequired{kUnit}, "rotation_required",
       "Er is toegang tot deze map ingetrokken; de eigenaar moet eerst de mapsleutel vernieuwen.",
       SyncErrorClass::wait},
      {E::Unavailable{kUnit}, "unavailable",
       "Deze map is niet meer beschikbaar op de server; de lokale bestanden blijven staan.", SyncErrorClass::wait},
      {E::Busy{kUnit}, "busy", "Een ander proces werkt deze map net bij; het lukt zo meteen.", SyncErrorClass::wait},
      {E::Blocked{kUnit}, "blocked",
       "Deze map is geblokkeerd tot je de melding hebt behandeld; er wordt niets geüpload of overschreven.",
       SyncErrorClass::wait},
      {E::AnchorExpired{}, "anchor_expired", "Het synchronisatieanker is verlopen; alles moet opnieuw opgesomd worden.",
       SyncErrorClass::fail},
      {E::NotFound{}, "not_found", "Dit onderdeel bestaat niet.", SyncErrorClass::wait},
      {E::TooLarge{}, "too_large", "Dit bestand is groter dan 16 GiB en wordt niet gesynchroniseerd.",
       SyncErrorClass::fail},
      {E::InvalidName{"Deze naam mag niet."}, "invalid_name", "Deze naam mag niet.", SyncErrorClass::fail},
      {E::Storage{"Opslag stuk."}, "storage", "Opslag stuk.", SyncErrorClass::local},
      {E::Io{"Schijf stuk."}, "io", "Schijf stuk.", SyncErrorClass::local},
      {E::Cancelled{}, "cancelled", "De opdracht is geannuleerd.", SyncErrorClass::wait},
  };
  // Stops the test when a row is dropped or added without this number being changed as well.
  ASSERT_EQ(cases.size(), 21u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The numeric value of kind() must equal the row number, so reordering the kinds shows up here
    // even if names and texts stay right.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << c.name;
    EXPECT_EQ(sync_error_kind(c.error), c.name);
    EXPECT_EQ(sync_error_text(c.error), c.text) << c.name;
    EXPECT_EQ(classify_sync_error(c.error), c.klass) << c.name;
    // A copy must compare equal, payload included; other tests rely on this equality to compare
    // whole errors.
    const SyncError copy = c.error;
    EXPECT_EQ(copy, c.error);
  }
}

// An Integrity error takes its text from the block kind it wraps. Ids and sequence numbers are
// left out of the text, and Other hands its own text through unchanged. Fork is covered by the
// table above.
TEST(SyncError, BlockKindTexts) {
  const std::pair<BlockKind, std::string> cases[] = {
      {BlockKind{BlockKind::Rollback{kUnit, 9}},
       "De server toont een oudere stand van de map dan al bekend was; de map is geblokkeerd."},
      {BlockKind{BlockKind::ChainWithheld{kUnit, kUser, 3}},
       "De server houdt wijzigingen van de map achter; de map is geblokkeerd."},
      {BlockKind{BlockKind::BlockMismatch{kUnit, kUser}},
       "De server leverde een blok dat niet bij zijn controlewaarde past; de map is geblokkeerd."},
      {BlockKind{BlockKind::Other{"Iets anders."}}, "Iets anders."},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(sync_error_text(SyncError::Integrity{kind}), text);
}

// Blank messages, including ones made of U+3000 and U+00A0, fall back to a sentence naming the
// server's kind. Control, zero-width and bidi characters and invalid bytes each become a question
// mark, while ordinary non-ASCII text stays. A newline alone therefore gives "?" and not the
// fallback. A full stop is added unless the text already ends in a stop, exclamation mark or
// question mark.
TEST(SyncError, ServerMessagesAreCleanedTrimmedAndEndWithAStop) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "De server weigerde het verzoek (some_kind)."},
      {"   ", "De server weigerde het verzoek (some_kind)."},
      {"\u3000\u00a0", "De server weigerde het verzoek (some_kind)."},
      {"\n", "?"},
      {"  Te veel pogingen  ", "Te veel pogingen."},
      {" Klaar! ", "Klaar!"},
      {"Wat?", "Wat?"},
      {"Al gedaan.", "Al gedaan."},
      {"a\tb", "a?b."},
      {"x\u200by\u202ez", "x?y?z."},
      {"Café ‐ 東京", "Café ‐ 東京."},
      {"kapot \xff teken", "kapot ? teken."},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(sync_error_text(SyncError::Server{"some_kind", message}), text) << message;
  }
}

// The kind is compared exactly, so "Internal" with a capital fails. A server error of kind
// "not_found" fails too, although the engine's own NotFound waits, so the class depends on whether
// the reply was converted first.
TEST(SyncError, ServerKindsThatWaitAreTheThreeTransientOnes) {
  for (const char* kind : {"too_many_attempts", "unavailable", "internal"}) {
    EXPECT_EQ(classify_sync_error(SyncError::Server{kind, ""}), SyncErrorClass::wait) << kind;
  }
  for (const char* kind : {"unauthorized", "Internal", "not_found"}) {
    EXPECT_EQ(classify_sync_error(SyncError::Server{kind, ""}), SyncErrorClass::fail) << kind;
  }
}

// The three transient kinds become Offline and keep the message, with or without a unit. ReadOnly,
// QuotaFull and RotationRequired need a unit to point at; without one the error stays a Server
// error with its kind and message. So does a kind that has no engine counterpart, such as
// "conflict". NotFound needs no unit and drops the message.
TEST(SyncError, ServerKindsBecomeEngineKinds) {
  struct Case {
    std::string kind;
    std::optional<Uuid> unit;
    SyncError expected;
  };
  const std::vector<Case> cases = {
      {"internal", kUnit, SyncError::Offline{"bericht"}},
      {"unavailable", std::nullopt, SyncError::Offline{"bericht"}},
      {"too_many_attempts", std::nullopt, SyncError::Offline{"bericht"}},
      {"not_found", kUnit, SyncError::NotFound{}},
      {"read_only", kUnit, SyncError::ReadOnly{kUnit}},
      {"read_only", std::nullopt, SyncError::Server{"read_only", "bericht"}},
      {"quota_exceeded", kUnit, SyncError::QuotaFull{kUnit}},
      {"quota_exceeded", std::nullopt, SyncError::Server{"quota_exceeded", "bericht"}},
      {"rotation_required", kUnit, SyncError::RotationRequired{kUnit}},
      {"rotation_required", std::nullopt, SyncError::Server{"rotation_required", "bericht"}},
      {"conflict", kUnit, SyncError::Server{"conflict", "bericht"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_error_from_server_kind(c.kind, "bericht", c.unit), c.expected) << c.kind;
  }
}

// Offline puts its text between brackets in the message shown to the user, so cleaning has to
// happen when the server's reply is converted.
TEST(SyncError, AServerMessageIsCleanedBeforeItBecomesTheOfflineText) {
  // Holds a terminal sequence that clears the screen and U+202E, which reverses the direction of
  // the text after it.
  const std::string hostile = "Onderhoud\x1b[2J\xe2\x80\xae bezig";
  const SyncError error = sync_error_from_server_kind("unavailable", hostile, std::nullopt);
  const auto* offline = std::get_if<SyncError::Offline>(&error.value());
  // get_if gives null when the error is of another kind, and the lines below dereference the
  // pointer.
  ASSERT_NE(offline, nullptr);
  EXPECT_EQ(offline->text, client::api::sanitize_server_text(hostile));
  // These two checks look for the bytes themselves, so they still fail if sanitize_server_text
  // stopped removing them, which the comparison above would not notice.
  EXPECT_EQ(offline->text.find('\x1b'), std::string::npos);
  EXPECT_EQ(offline->text.find("\xe2\x80\xae"), std::string::npos);
}

// The sentence is the same for each kind and only the name between brackets varies.
// ENOTRECOVERABLE stands for an errno without a name of its own and ends up as Uncategorized.
TEST(SyncError, IoTextsNameTheKind) {
  EXPECT_EQ(sync_error_text(io_error_from_kind(IoErrorKind::NotFound)),
            "Een lokaal bestand kon niet gelezen of geschreven worden (NotFound).");
  const std::pair<int, std::string_view> cases[] = {
      {ENOENT, "NotFound"},      {EACCES, "PermissionDenied"},     {EISDIR, "IsADirectory"},
      {ENOSPC, "StorageFull"},   {ENOTEMPTY, "DirectoryNotEmpty"}, {ELOOP, "FilesystemLoop"},
      {EXDEV, "CrossesDevices"}, {EIO, "InputOutputError"},        {ENOTRECOVERABLE, "Uncategorized"},
  };
  for (const auto& [errno_value, name] : cases) {
    EXPECT_EQ(sync_error_text(io_error_from_errno(errno_value)),
              "Een lokaal bestand kon niet gelezen of geschreven worden (" + std::string(name) + ").");
  }
  EXPECT_EQ(io_error_kind_name(IoErrorKind::Uncategorized), "Uncategorized");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::TooManyOpenFiles), "TooManyOpenFiles");
}

// SQLite keeps the primary code in the low byte of an extended one, and the name follows that byte
// while the text prints the full code. 2067 is 8 * 256 + 19, a constraint violation, and 778 is 3
// * 256 + 10, an I/O failure. The code is printed for sqlite_code and invalid_sql; the other kinds
// give a fixed phrase.
TEST(StorageError, TextsOfEveryLayerFailure) {
  using sqlite::Failure;
  using sqlite::FailureKind;
  const std::pair<Failure, std::string_view> cases[] = {
      {{FailureKind::sqlite_code, 2067}, "sqlite ConstraintViolation, code 2067"},
      {{FailureKind::sqlite_code, 5}, "sqlite DatabaseBusy, code 5"},
      {{FailureKind::sqlite_code, 1}, "sqlite Unknown, code 1"},
      {{FailureKind::sqlite_code, 16}, "sqlite Unknown, code 16"},
      {{FailureKind::sqlite_code, 26}, "sqlite NotADatabase, code 26"},
      {{FailureKind::sqlite_code, 778}, "sqlite SystemIoFailure, code 778"},
      {{FailureKind::invalid_sql, 1}, "ongeldige opdracht, code 1"},
      {{FailureKind::bad_column_value, 0}, "onverwachte waarde in een kolom"},
      {{FailureKind::nul_in_text, 0}, "nulteken in tekst"},
      {{FailureKind::unknown_parameter, 0}, "onbekende parameter"},
      {{FailureKind::invalid_path, 0}, "ongeldig pad"},
      {{FailureKind::unexpected_outcome, 0}, "onverwachte uitkomst"},
      {{FailureKind::no_row, 0}, "geen rij"},
      {{FailureKind::more_than_one_row, 0}, "meer dan een rij"},
      {{FailureKind::unknown_column, 0}, "onbekende kolom"},
      {{FailureKind::unwritable_value, 0}, "onschrijfbare waarde"},
      {{FailureKind::invalid_query, 0}, "ongeldige opdracht"},
      {{FailureKind::other, 0}, "andere fout"},
  };
  for (const auto& [failure, detail] : cases) {
    EXPECT_EQ(storage_error_from_sqlite(failure),
              SyncError{SyncError::Storage{"De lokale toestand is niet te lezen of te schrijven (" +
                                           std::string(detail) + ")."}});
  }
  // Together with the codes in the table above, these rows cover every primary code from 0 to 27.
  // Codes without a name of their own give "Unknown".
  const std::pair<int, std::string_view> names[] = {
      {2, "InternalMalfunction"},
      {3, "PermissionDenied"},
      {4, "OperationAborted"},
      {6, "DatabaseLocked"},
      {7, "OutOfMemory"},
      {8, "ReadOnly"},
      {9, "OperationInterrupted"},
      {11, "DatabaseCorrupt"},
      {12, "NotFound"},
      {13, "DiskFull"},
      {14, "CannotOpen"},
      {15, "FileLockingProtocolFailed"},
      {17, "SchemaChanged"},
      {18, "TooBig"},
      {20, "TypeMismatch"},
      {21, "ApiMisuse"},
      {22, "NoLargeFileSupport"},
      {23, "AuthorizationForStatementDenied"},
      {24, "Unknown"},
      {25, "ParameterOutOfRange"},
      {27, "Unknown"},
      {0, "Unknown"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(sqlite_code_name(code), name) << code;
}

// Both the error kind and the code count. 267 is 256 + 11, an extended form of the corrupt code,
// and must be recognised like 11 itself. An Io error with the very same words is not a damaged
// database, and neither is a busy database or one with a newer schema.
TEST(StorageError, DamagedDatabaseIsRecognisedOnlyForNotADatabaseAndCorrupt) {
  using sqlite::FailureKind;
  EXPECT_TRUE(is_damaged_database(storage_error_from_sqlite({FailureKind::sqlite_code, 26})));
  EXPECT_TRUE(is_damaged_database(storage_error_from_sqlite({FailureKind::sqlite_code, 11})));
  EXPECT_TRUE(is_damaged_database(storage_error_from_sqlite({FailureKind::sqlite_code, 267})));
  EXPECT_FALSE(is_damaged_database(storage_error_from_sqlite({FailureKind::sqlite_code, 5})));
  EXPECT_FALSE(is_damaged_database(storage_error("geen rij")));
  EXPECT_FALSE(is_damaged_database(SyncError::Io{"sqlite NotADatabase, code 26"}));
  EXPECT_FALSE(is_damaged_database(SyncError::Storage{std::string(kNewerSchemaText)}));
}

}  // namespace
}  // namespace lockwren::sync::sync_error_test
