#pragma once
// A unit's view rebuilt from its stored rows after a restart, so the next
// pull continues the chain from the known head instead of the genesis.
// All or nothing: rows that do not fit together give nothing (with a
// warning), and the caller loads the unit in full. Never writes.
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <tl/expected.hpp>

#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/link_hashes.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

namespace lockwren::sync {

struct RestoredUnit {
  client::tree::UnitView view;
  std::map<std::uint64_t, LinkHash> link_hashes;  // 1 to the known head, complete
};

// Runs on the caller's blocking task; account: the locked trust state's
// account secret, user id and pins. Only store failures are errors.
tl::expected<std::optional<RestoredUnit>, SyncError> restore_unit(Store& store, const Uuid& unit,
                                                                  const client::tree::AccountContext& account);

// The unit's key ring from its stored grant and ring blob, or nothing.
std::optional<core::FolderKeyRing> open_unit_key_ring(const Uuid& unit, std::uint32_t generation,
                                                      core::ByteView my_grant, core::ByteView ring_blob,
                                                      const core::AccountSecret& secret, const Uuid& user_id,
                                                      const client::Pins& pins);

// The unit's key ring from its stored row: the snapshot's generation, this
// account's grant and the sealed ring. None when it does not open from there.
tl::expected<std::optional<core::FolderKeyRing>, SyncError> open_stored_unit_ring(
    const FolderRow& row, const client::tree::AccountContext& account);

// A unit's key ring opened from the local state; none when it does not open
// from there, an error for a storage failure. The engine supplies it.
using UnitKeyRingLoader = std::function<tl::expected<std::optional<core::FolderKeyRing>, SyncError>(const FolderRow&)>;

// open_stored_unit_ring with this copy of the trusted account.
UnitKeyRingLoader stored_ring_loader(std::shared_ptr<const client::tree::AccountContext> account);

// A stored version as the view holds it: node key (appended or wrapped) and
// metadata opened under the unit's ring; none when either does not open or
// the row is marked corrupt for its metadata.
std::optional<client::tree::NodeVersion> open_version_row(const core::FolderKeyRing& ring, const Uuid& unit,
                                                          const VersionRow& row);

}  // namespace lockwren::sync
