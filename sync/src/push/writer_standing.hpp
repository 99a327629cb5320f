#pragma once
// Whether this device may write in a unit before anything of a batch is
// planned, in a fixed order: a pending key rotation, membership, the viewer
// role, then revocation before registration. A revoked device must fail its
// ops before it offers anything, since the server refuses every link it signs,
// and a writer both registered and revoked is revoked.
//
// An unregistered device registers itself: one membership link, committed
// while Engine.keys is held, after which the round starts again.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/tables/folder_status.hpp>

namespace lockwren::sync {

struct Engine;

// The failure text of every op of a unit where this device was revoked.
std::string revoked_device_text();
inline constexpr std::string_view kRotationFirstLog = "push uitgesteld: de eigenaar moet eerst roteren";
inline constexpr std::string_view kRevokedLog = "push: dit apparaat is in de eenheid ingetrokken";
inline constexpr std::string_view kRegisteredLog = "dit apparaat is nu schrijver in de eenheid";
inline constexpr std::string_view kRegistrationRefusedLog = "zelfregistratie geweigerd";

enum class WriterStanding : std::uint8_t {
  rotation_required,  // postpone: waiting(rotation_required)
  not_member,         // postpone: waiting(unavailable)
  viewer,             // postpone: waiting(read_only)
  revoked,            // every claimed op fails with revoked_device_text()
  registered,         // go on with the batch
  unregistered,       // register this device as a writer first
};

WriterStanding writer_standing(const client::tree::UnitView& view, const Uuid& user_id, const Uuid& writer_id);

// What the batch does about its claimed ops once the standing is settled.
struct StandingStep {
  struct GoOn {
    bool operator==(const GoOn&) const = default;
  };
  // Every claimed op is postponed with waiting(kind); the batch ends with that status.
  struct Postpone {
    WaitKind kind = WaitKind::offline;
    bool operator==(const Postpone&) const = default;
  };
  // Every claimed op fails with the message, in op-id order; the batch is done.
  struct FailAll {
    std::string message;
    bool operator==(const FailAll&) const = default;
  };
  // Registered just now: the batch ends with again, not counted as an attempt,
  // and the ops are claimed anew by the next round.
  struct Registered {
    bool operator==(const Registered&) const = default;
  };
  std::variant<GoOn, Postpone, FailAll, Registered> value;
  bool operator==(const StandingStep&) const = default;
};

// The step of a standing that needs no registration (logged as the push
// logs it); none for unregistered.
std::optional<StandingStep> standing_step(WriterStanding standing);

// The step after a self-registration. A wait kind of the error postpones;
// the chain being too busy (five conflicts in a row) waits busy and is tried
// again by a later round instead of failing every op; any other error fails
// every op with the engine's wording of it.
StandingStep registration_step(const client::ClientResult<void>& registered);

// Commits the membership link that makes this device a writer of the unit,
// holding Engine.keys throughout. The chain loads before a retry use pins of
// their own read from the store (never Engine.trust, which is taken before
// keys), and replace view. The new head is remembered under the lock.
boost::asio::awaitable<tl::expected<client::ClientResult<void>, SyncError>> register_own_writer(
    Engine& engine, client::tree::UnitView& view);

// The whole check of a batch: the standing, and the registration when needed.
boost::asio::awaitable<tl::expected<StandingStep, SyncError>> check_writer_standing(Engine& engine,
                                                                                    client::tree::UnitView& view);

}  // namespace lockwren::sync
