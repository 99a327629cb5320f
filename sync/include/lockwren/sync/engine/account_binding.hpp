#pragma once
// Binding the local state to one account on one server when the engine
// opens, and the pins of other accounts' keys as the store and the login
// profile keep them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/client/account/profile.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/pins.hpp>

namespace lockwren::sync {

class SyncFs;

// In the caller's write transaction: records key = value when the key is
// missing; a stored value that differs in any byte is the storage error
// "De lokale toestand hoort bij een ander account.".
sqlite::Result<void> bind_meta_value(sqlite::Connection& db, std::string_view key, std::string_view value);

PinRow pin_row_from_pin(const Uuid& user_id, const client::Pin& pin);
client::Pin pin_from_row(const PinRow& row);
// True unless the map holds the row's user with every field equal.
bool pin_row_differs(const std::map<Uuid, PinRow>& stored, const PinRow& row);

// In the caller's write transaction, for each row in order: written only
// while the stored pin is what this engine last knew of it (both absent, or
// both present with the same keys); a pin another process set meanwhile is
// kept and a warning logged.
sqlite::Result<void> save_pins(sqlite::Connection& db, const std::vector<PinRow>& rows,
                               const std::map<Uuid, PinRow>& last_known);

// What the engine starts from, read while the store is bound.
struct AccountBinding {
  std::map<Uuid, client::KnownHead> known_heads;  // units with known_seq > 0
  std::map<Uuid, client::Pin> pins;
  std::optional<Uuid> root_folder;  // none when missing or not a UUID
  std::string anchor_generation;
};

// One write transaction: binds "user_id" and "server", sets "writer_id",
// sets "default_policy" when missing, drops run-out leases, requeues the
// operations that failed on a bare 401, reads the known heads, pins and root
// folder and makes sure of an anchor generation. Then removes the spool
// files no operation names. Blocking.
tl::expected<AccountBinding, SyncError> bind_store_to_account(Store& store, SyncFs& fs, const Uuid& user_id,
                                                              const Uuid& writer_id, std::string_view server,
                                                              bool always_local);

}  // namespace lockwren::sync
