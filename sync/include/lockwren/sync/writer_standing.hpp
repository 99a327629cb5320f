#pragma once
// Whether this device may write in a unit before anything of a batch is
// planned, in a fixed order: a pending key rotation, membership, the viewer
// role, then revocation before registration. A revoked device must fail its
// ops before it offers anything, since the server refuses every link it signs,
// and a writer both registered and revoked is revoked.
#include <cstdint>
#include <string>
#include <string_view>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/uuid.hpp>

namespace lockwren::sync {

// The failure text of every op of a unit where this device was revoked.
std::string revoked_device_text();
inline constexpr std::string_view kRotationFirstLog = "push uitgesteld: de eigenaar moet eerst roteren";
inline constexpr std::string_view kRevokedLog = "push: dit apparaat is in de eenheid ingetrokken";
inline constexpr std::string_view kRegisteredLog = "dit apparaat is nu schrijver in de eenheid";
inline constexpr std::string_view kRegistrationRefusedLog = "zelfregistratie geweigerd";
inline constexpr std::string_view kEngineAsksNothingText = "De motor stelt geen vragen.";

enum class WriterStanding : std::uint8_t {
  rotation_required,  // postpone: waiting(rotation_required)
  not_member,         // postpone: waiting(unavailable)
  viewer,             // postpone: waiting(read_only)
  revoked,            // every claimed op fails with revoked_device_text()
  registered,         // go on with the batch
  unregistered,       // register this device as a writer first
};

WriterStanding writer_standing(const client::tree::UnitView& view, const Uuid& user_id, const Uuid& writer_id);

}  // namespace lockwren::sync
