/*
 * Stores and loads pin rows, one for each user id. The statements share the column list
 * kPinColumns, and read_pin_row takes its values by position, so a change to that list must be
 * followed in the reader and in the values bound by upsert_pin. SQL errors and values that do not
 * read as their type are passed on to the caller.
 */
#include "lockwren/sync/pins.hpp"

#include <string>

#include "row_reads.hpp"

namespace lockwren::sync {

// Expects the order user id, public keys, fingerprint, email, first seen, confirmed. Email is the
// one column that may be null.
sqlite::Result<PinRow> read_pin_row(const sqlite::Row& row) {
  PinRow pin;
  auto user_id = row.get<Uuid>(0);
  if (!user_id) return tl::unexpected(user_id.error());
  pin.user_id = *user_id;
  auto keys = row.get<core::Bytes>(1);
  if (!keys) return tl::unexpected(keys.error());
  pin.account_public_keys = std::move(*keys);
  auto fingerprint = row.get<std::string>(2);
  if (!fingerprint) return tl::unexpected(fingerprint.error());
  pin.fingerprint = std::move(*fingerprint);
  auto email = row.get<std::optional<std::string>>(3);
  if (!email) return tl::unexpected(email.error());
  pin.email = std::move(*email);
  auto first_seen = row.get<std::int64_t>(4);
  if (!first_seen) return tl::unexpected(first_seen.error());
  pin.first_seen_ms = *first_seen;
  auto confirmed = row.get<std::int64_t>(5);
  if (!confirmed) return tl::unexpected(confirmed.error());
  // Stored as an integer; any value other than 0 counts as confirmed.
  pin.confirmed = *confirmed != 0;
  return pin;
}

// On a known user id all other columns are overwritten, first_seen_ms and confirmed included.
// Nothing is merged: a row passed with confirmed false clears a stored confirmation, so a caller
// must fill in each field it wants to keep.
sqlite::Result<void> upsert_pin(sqlite::Connection& db, const PinRow& pin) {
  static const std::string sql =
      "INSERT INTO pins (" + std::string(kPinColumns) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (user_id) DO UPDATE SET "
      "account_public_keys = excluded.account_public_keys, fingerprint = excluded.fingerprint, "
      "email = excluded.email, first_seen_ms = excluded.first_seen_ms, confirmed = excluded.confirmed";
  auto statement = db.prepare(sql);
  if (!statement) return tl::unexpected(statement.error());
  auto ran = statement->execute(
      {pin.user_id, pin.account_public_keys, pin.fingerprint, pin.email, pin.first_seen_ms, pin.confirmed});
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

sqlite::Result<std::optional<PinRow>> get_pin(sqlite::Connection& db, const Uuid& user_id) {
  static const std::string sql = "SELECT " + std::string(kPinColumns) + " FROM pins WHERE user_id = ?1";
  auto statement = db.prepare(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_first_row(*statement, {user_id}, read_pin_row);
}

// Ordered by user id, so the result does not depend on the order in which pins were inserted.
sqlite::Result<std::vector<PinRow>> load_pins(sqlite::Connection& db) {
  static const std::string sql = "SELECT " + std::string(kPinColumns) + " FROM pins ORDER BY user_id";
  auto statement = db.prepare(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_rows(*statement, {}, read_pin_row);
}

}  // namespace lockwren::sync
