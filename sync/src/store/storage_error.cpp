/*
 * Turns a sqlite::Failure into the Dutch error text shown for trouble with the local state, with
 * the technical detail kept in a field of its own. display_error picks the sentence by kind,
 * failure_detail gathers message, statement and column, and storage_error_from_sqlite joins the
 * two. is_damaged_database works the other way: it recognizes a damaged file by the start of that
 * sentence, so the wording and the code names form a contract within these functions.
 */
#include <lockwren/sync/store/storage_error.hpp>

#include <string>

namespace lockwren::sync {

namespace {

// Used both to build the sentence and to recognize it again in is_damaged_database.
constexpr std::string_view kSentenceStart = "De lokale toestand is niet te lezen of te schrijven (";

std::string code_detail(std::string_view prefix, int extended_code) {
  return std::string(prefix) + ", code " + std::to_string(extended_code);
}

}  // namespace

SyncError storage_error(std::string_view detail) {
  std::string text(kSentenceStart);
  text += detail;
  text += ").";
  return SyncError::Storage{std::move(text)};
}

std::string_view sqlite_code_name(int extended_code) {
  // The low byte is the primary code, so extended codes share its name: 2067 & 0xff is 19,
  // "ConstraintViolation". Codes not listed, such as 1, give "Unknown".
  switch (extended_code & 0xff) {
    case 2: return "InternalMalfunction";
    case 3: return "PermissionDenied";
    case 4: return "OperationAborted";
    case 5: return "DatabaseBusy";
    case 6: return "DatabaseLocked";
    case 7: return "OutOfMemory";
    case 8: return "ReadOnly";
    case 9: return "OperationInterrupted";
    case 10: return "SystemIoFailure";
    case 11: return "DatabaseCorrupt";
    case 12: return "NotFound";
    case 13: return "DiskFull";
    case 14: return "CannotOpen";
    case 15: return "FileLockingProtocolFailed";
    case 17: return "SchemaChanged";
    case 18: return "TooBig";
    case 19: return "ConstraintViolation";
    case 20: return "TypeMismatch";
    case 21: return "ApiMisuse";
    case 22: return "NoLargeFileSupport";
    case 23: return "AuthorizationForStatementDenied";
    case 25: return "ParameterOutOfRange";
    case 26: return "NotADatabase";
    default: return "Unknown";
  }
}

namespace {

SyncError display_error(const sqlite::Failure& failure) {
  using sqlite::FailureKind;
  switch (failure.kind) {
    case FailureKind::sqlite_code:
      // Code 267 has the low byte 11 and reads "sqlite DatabaseCorrupt, code 267"; the full code
      // stays visible behind the name.
      return storage_error(
          code_detail("sqlite " + std::string(sqlite_code_name(failure.extended_code)), failure.extended_code));
    case FailureKind::invalid_sql: return storage_error(code_detail("ongeldige opdracht", failure.extended_code));
    case FailureKind::bad_column_value: return storage_error("onverwachte waarde in een kolom");
    case FailureKind::nul_in_text: return storage_error("nulteken in tekst");
    case FailureKind::unknown_parameter: return storage_error("onbekende parameter");
    case FailureKind::invalid_path: return storage_error("ongeldig pad");
    case FailureKind::unexpected_outcome: return storage_error("onverwachte uitkomst");
    case FailureKind::no_row: return storage_error("geen rij");
    case FailureKind::more_than_one_row: return storage_error("meer dan een rij");
    case FailureKind::unknown_column: return storage_error("onbekende kolom");
    case FailureKind::unwritable_value: return storage_error("onschrijfbare waarde");
    case FailureKind::invalid_query: return storage_error("ongeldige opdracht");
    case FailureKind::other: break;
  }
  // Reached for other and for a value outside the listed kinds. Having no default label lets the
  // compiler warn when a new kind is not handled.
  return storage_error("andere fout");
}

std::string failure_detail(const sqlite::Failure& failure) {
  std::string detail;
  auto add = [&detail](std::string_view name, const std::string& value) {
    // Empty parts leave no label or separator: a message "disk I/O error" and a statement "SELECT
    // 1" without a column give "sqlite: disk I/O error; opdracht: SELECT 1".
    if (value.empty()) return;
    if (!detail.empty()) detail += "; ";
    detail += name;
    detail += ": ";
    detail += value;
  };
  add("sqlite", failure.message);
  add("opdracht", failure.statement);
  add("kolom", failure.column);
  return detail;
}

}  // namespace

SyncError storage_error_from_sqlite(const sqlite::Failure& failure) {
  SyncError error = display_error(failure);
  std::string detail = failure_detail(failure);
  if (detail.empty()) return error;
  // display_error builds its result through storage_error on each path, so the Storage read here
  // is present.
  return SyncError::Storage{error.get_if<SyncError::Storage>()->text, std::move(detail)};
}

// Compares the text, because that is where the code name ends up. Errors of another type are not
// damage.
bool is_damaged_database(const SyncError& error) {
  const auto* storage = error.get_if<SyncError::Storage>();
  if (storage == nullptr) return false;
  for (std::string_view name : {"NotADatabase", "DatabaseCorrupt"}) {
    // Appended in place: GCC 12 at -O2 takes a concatenation of temporaries
    // for a write past a short text (-Warray-bounds).
    std::string prefix(kSentenceStart);
    // Must spell the same "sqlite " and name as display_error does. The code comes after the name,
    // so extended codes such as 267 match too.
    prefix.append("sqlite ").append(name);
    if (storage->text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace lockwren::sync
