#pragma once
// The hash of every link 1 to known_seq of a unit's chain, so a restarted
// engine can take a unit up without its whole chain, and a server that later
// shows another link for a known sequence number is caught.
//
// Operations run on the connection of the caller's transaction; failures are
// storage errors unless stated otherwise.
#include <cstdint>
#include <map>
#include <string_view>

#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/sqlite.hpp>

namespace lockwren::sync {

using LinkHash = core::ByteArray<32>;

inline constexpr std::string_view kLinkHashChangedText =
    "Een bekende schakel van deze map kreeg een andere hash; er is niets gewijzigd.";

struct LinkHashes {
  std::map<std::uint64_t, LinkHash> hashes;
  // Nothing was left out and there is a hash for every seq 1 to known_seq.
  bool complete = false;
};

// The unit's hashes for 1 to known_seq. Rows outside that range or with a
// hash of another length are left out and make the result incomplete; a
// negative seq fails the load.
sqlite::Result<LinkHashes> load_link_hashes(sqlite::Connection& db, const Uuid& folder_id, std::uint64_t known_seq);

// Stores the hashes in ascending seq. A seq that already has a hash keeps it:
// the same hash again is fine, another one stops with the integrity error
// (block kind other, kLinkHashChangedText). A seq above 2^63 - 1 stops with
// "waarde buiten bereik". Entries before a failing one stay in the caller's
// transaction, which its owner rolls back.
sqlite::Result<void> store_link_hashes(sqlite::Connection& db, const Uuid& folder_id,
                                       const std::map<std::uint64_t, LinkHash>& hashes);

// Drops every hash of the unit, before it is loaded again from the start.
sqlite::Result<void> delete_link_hashes(sqlite::Connection& db, const Uuid& folder_id);

}  // namespace lockwren::sync
