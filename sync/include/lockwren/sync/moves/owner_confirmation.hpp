#pragma once
// Accepting a folder another account shares: the user has compared the
// sharer's fingerprint, so the sharer's key is pinned as confirmed, the
// unit's status set back to ok and the unit pulled once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_status.hpp>

namespace lockwren::sync {

struct Engine;

inline constexpr std::string_view kNotWaitingForSharerText = "Deze map wacht niet op een bevestiging van de deler.";
inline constexpr std::string_view kSharerCodeMismatchText =
    "De opgegeven vingerafdruk komt niet overeen met die van de deler; er is niets gewijzigd.";
inline constexpr std::string_view kSharerKeyUnknownText =
    "De server noemt geen sleutel van de deler die bij deze vingerafdruk past; er is niets gewijzigd.";

// The first entry of the members, then of the chain keys, that is the
// sharer's, decodes to keys of that same user and has this fingerprint.
std::optional<core::AccountPublicKeys> find_sharer_keys(const client::wire::FolderInfo& folder, const Uuid& sharer,
                                                        std::string_view fingerprint);

struct SharerWait {
  Uuid unit{};
  FolderStatus::NeedsOwnerConfirmation status;
};

// The units that wait for the user to confirm their sharer, tamper-free,
// in folder id order; only the status columns are read.
tl::expected<std::vector<SharerWait>, SyncError> read_sharer_waits(Store& store);

// Nothing is written unless the unit still waits for this sharer with this
// code and the server names the sharer's key; a status changed meanwhile is
// blocked. The pull's failure comes after the pin and the ok status are
// written, and they stay.
boost::asio::awaitable<tl::expected<void, SyncError>> confirm_sharer(std::shared_ptr<Engine> engine, Uuid unit,
                                                                     std::string code);

}  // namespace lockwren::sync
