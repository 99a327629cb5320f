#pragma once
// Account keys of other users as this device first saw them, with their
// fingerprint and whether the user confirmed it. Runs on the connection of
// the caller's transaction; failures are storage errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/client/pins.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

struct PinRow {
  Uuid user_id{};
  core::Bytes account_public_keys;  // the encoded payload, stored as given
  std::string fingerprint;
  std::optional<std::string> email;
  std::int64_t first_seen_ms = 0;
  bool confirmed = false;
  bool operator==(const PinRow&) const = default;
};

// The columns every pin statement reads or writes, in PinRow's order.
inline constexpr std::string_view kPinColumns =
    "user_id, account_public_keys, fingerprint, email, first_seen_ms, confirmed";

// Maps a row of kPinColumns; any non-zero confirmed reads as true.
sqlite::Result<PinRow> read_pin_row(const sqlite::Row& row);

// Writes the pin, overwriting every column of an existing pin of the user.
// Callers that must not overwrite another process's pin read it first in
// the same write transaction.
sqlite::Result<void> upsert_pin(sqlite::Connection& db, const PinRow& pin);

sqlite::Result<std::optional<PinRow>> get_pin(sqlite::Connection& db, const Uuid& user_id);

// Every pin in user-id order; a damaged row fails the whole list.
sqlite::Result<std::vector<PinRow>> load_pins(sqlite::Connection& db);

// The links and the members' kinds as this device first saw them. A stored
// sighting is never replaced: saving keeps what is there, so the first
// process to see a link or member wins.
sqlite::Result<client::LinkPins> load_link_pins(sqlite::Connection& db);
sqlite::Result<void> save_link_pins(sqlite::Connection& db, const client::LinkPins& pins);
sqlite::Result<client::PseudoMemberPins> load_member_kinds(sqlite::Connection& db);
sqlite::Result<void> save_member_kinds(sqlite::Connection& db, const client::PseudoMemberPins& pins);

}  // namespace lockwren::sync
