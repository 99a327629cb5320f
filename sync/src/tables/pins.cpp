/*
 * Stores and loads three kinds of pinned facts: account keys per user, link pins, and whether a
 * member is a pseudo member. Their write rules differ: upsert_pin overwrites the user's row, while
 * the two save methods insert what is new and leave existing rows alone. The PinRow reads share
 * kPinColumns and read_pin_row; the other two tables are loaded whole into maps.
 */
#include <lockwren/sync/tables/pins.hpp>

#include <string>

#include <lockwren/sync/store/row_reads.hpp>

namespace lockwren::sync {

// The types follow the order of kPinColumns, as do the values in upsert_pin; reordering the
// columns means changing all three.
sqlite::Result<PinRow> read_pin_row(const sqlite::Row& row) {
  auto columns = row.get_all<Uuid, core::Bytes, std::string, std::optional<std::string>, std::int64_t, std::int64_t>();
  if (!columns) return tl::unexpected(columns.error());
  // The names refer into the tuple, so the moves below take the key bytes and strings from it
  // without a copy.
  auto& [user_id, keys, fingerprint, email, first_seen_ms, confirmed] = *columns;
  return PinRow{user_id, std::move(keys), std::move(fingerprint), std::move(email), first_seen_ms, confirmed != 0};
}

// On a known user all other columns are replaced, first_seen_ms and confirmed included. To keep
// either, the caller must pass the stored value back in.
sqlite::Result<void> upsert_pin(sqlite::Connection& db, const PinRow& pin) {
  static const std::string sql =
      "INSERT INTO pins (" + std::string(kPinColumns) +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (user_id) DO UPDATE SET "
      "account_public_keys = excluded.account_public_keys, fingerprint = excluded.fingerprint, "
      "email = excluded.email, first_seen_ms = excluded.first_seen_ms, confirmed = excluded.confirmed";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  auto ran = statement->execute(
      {pin.user_id, pin.account_public_keys, pin.fingerprint, pin.email, pin.first_seen_ms, pin.confirmed});
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

sqlite::Result<std::optional<PinRow>> get_pin(sqlite::Connection& db, const Uuid& user_id) {
  static const std::string sql = "SELECT " + std::string(kPinColumns) + " FROM pins WHERE user_id = ?1";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_first_row(*statement, {user_id}, read_pin_row);
}

sqlite::Result<std::vector<PinRow>> load_pins(sqlite::Connection& db) {
  static const std::string sql = "SELECT " + std::string(kPinColumns) + " FROM pins ORDER BY user_id";
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::unexpected(statement.error());
  return detail::read_rows(*statement, {}, read_pin_row);
}

// Both node and expiry may be null and are carried over as empty optionals. Expired pins are
// loaded as well; nothing here compares the time.
sqlite::Result<client::LinkPins> load_link_pins(sqlite::Connection& db) {
  auto statement = db.prepare_cached("SELECT link_id, node_id, expires_ms FROM link_pins");
  if (!statement) return tl::unexpected(statement.error());
  client::LinkPins pins;
  auto read = statement->query_each({}, [&pins](const sqlite::Row& row) -> sqlite::Result<void> {
    auto columns = row.get_all<Uuid, std::optional<Uuid>, std::optional<std::int64_t>>();
    if (!columns) return tl::unexpected(columns.error());
    auto& [link, node, expires] = *columns;
    pins.insert_or_assign(link, client::LinkPin{node, expires});
    return {};
  });
  // A reported failure discards the map, so callers never take a partly filled one for the full
  // set.
  if (!read) return tl::unexpected(read.error());
  return pins;
}

// The first pin of a link stands: if the stored expiry is 1000, saving the same link with 2000
// leaves 1000. Rows absent from the map are not deleted.
sqlite::Result<void> save_link_pins(sqlite::Connection& db, const client::LinkPins& pins) {
  auto statement = db.prepare_cached(
      "INSERT INTO link_pins (link_id, node_id, expires_ms) VALUES (?1, ?2, ?3) ON CONFLICT (link_id) DO NOTHING");
  if (!statement) return tl::unexpected(statement.error());
  for (const auto& [link, pin] : pins) {
    // An error ends the loop, and the rows before it stay unless the caller's transaction is
    // rolled back.
    if (auto ran = statement->execute({link, pin.node, pin.expires_ms}); !ran) return tl::unexpected(ran.error());
  }
  return {};
}

sqlite::Result<client::PseudoMemberPins> load_member_kinds(sqlite::Connection& db) {
  auto statement = db.prepare_cached("SELECT user_id, pseudo FROM member_kinds");
  if (!statement) return tl::unexpected(statement.error());
  client::PseudoMemberPins pins;
  auto read = statement->query_each({}, [&pins](const sqlite::Row& row) -> sqlite::Result<void> {
    auto columns = row.get_all<Uuid, std::int64_t>();
    if (!columns) return tl::unexpected(columns.error());
    // Any number other than 0 reads as pseudo.
    pins.insert_or_assign(std::get<0>(*columns), std::get<1>(*columns) != 0);
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return pins;
}

// As with link pins, the first stored kind wins: a user saved as false stays false when the map
// later says true, and no error tells the caller so.
sqlite::Result<void> save_member_kinds(sqlite::Connection& db, const client::PseudoMemberPins& pins) {
  auto statement = db.prepare_cached(
      "INSERT INTO member_kinds (user_id, pseudo) VALUES (?1, ?2) ON CONFLICT (user_id) DO NOTHING");
  if (!statement) return tl::unexpected(statement.error());
  for (const auto& [user, pseudo] : pins) {
    if (auto ran = statement->execute({user, pseudo}); !ran) return tl::unexpected(ran.error());
  }
  return {};
}

}  // namespace lockwren::sync
