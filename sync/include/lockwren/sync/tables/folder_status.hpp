#pragma once
// A unit's status after its last round, how it is kept in the folders row
// (the columns status, status_detail and next_retry_ms), the tamper record of
// a server anomaly, and the readers of single facts of a stored operation
// outcome. Decoding never fails: damaged or unknown stored values read as a
// blocked unit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <lockwren/client/wire/json_value.hpp>
#include <lockwren/sync/base/block_kind.hpp>
#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::sync {

// The data of a blocked status and of a tamper report.
using BlockedDetail = BlockKind;

enum class WaitKind : std::uint8_t { offline, read_only, quota_full, rotation_required, unavailable, busy };

struct FolderStatus {
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  struct Waiting {
    WaitKind kind = WaitKind::offline;
    bool operator==(const Waiting&) const = default;
  };
  struct Blocked {
    BlockKind block;
    bool operator==(const Blocked&) const = default;
  };
  struct KeyChanged {
    Uuid user_id{};
    bool operator==(const KeyChanged&) const = default;
  };
  struct OwnKeyChanged {
    bool operator==(const OwnKeyChanged&) const = default;
  };
  struct NeedsOwnerConfirmation {
    Uuid user_id{};
    std::string fingerprint;
    std::optional<std::string> unit_name;
    bool operator==(const NeedsOwnerConfirmation&) const = default;
  };

  std::variant<Ok, Waiting, Blocked, KeyChanged, OwnKeyChanged, NeedsOwnerConfirmation> value;
  bool operator==(const FolderStatus&) const = default;
};

inline constexpr std::string_view kUnknownBlockText =
    "De lokale toestand noemt een onbekende blokkade; de map is geblokkeerd.";
inline constexpr std::string_view kServerAnomalyText = "De server toont iets dat niet klopt; de map is geblokkeerd.";

// Stored numbers: 0 ok, 1 + position for waiting, 10 blocked, 11 key_changed,
// 12 own_key_changed, 13 needs_owner_confirmation.
inline constexpr std::int64_t kStatusOk = 0;
inline constexpr std::int64_t kStatusOffline = 1;
// Reported only, never stored: the unit belongs to another round.
inline constexpr std::int64_t kStatusBusy = 6;
inline constexpr std::int64_t kStatusBlocked = 10;
inline constexpr std::int64_t kStatusKeyChanged = 11;
inline constexpr std::int64_t kStatusOwnKeyChanged = 12;
inline constexpr std::int64_t kStatusNeedsOwnerConfirmation = 13;

// The waiting back-off of an offline unit.
inline constexpr std::int64_t kMinOfflineWaitMs = 2000;
inline constexpr std::int64_t kMaxOfflineWaitMs = 300000;

// The wait before the next try of a unit that went offline, from the stored
// detail of its status: 2000 ms unless it already waited offline, else twice
// the stored "wait_ms" within 2000 and 300000 ms (an unreadable detail counts
// as 2000).
std::int64_t next_retry_delay_ms(const std::optional<std::string>& previous_detail, bool same_wait_before);

std::string_view wait_kind_name(WaitKind kind);
// "rollback", "fork", "chain_withheld", "block_mismatch", "other".
std::string_view block_kind_name(const BlockKind& block);
// "ok", the waiting or block kind's name, or the variant's name.
std::string_view folder_status_name(const FolderStatus& status);

// Ends the unit's work until the user acts: blocked, key_changed,
// own_key_changed, needs_owner_confirmation.
bool status_stops_unit(const FolderStatus& status);

struct EncodedStatus {
  std::int64_t number = 0;
  std::optional<std::string> detail;
  bool operator==(const EncodedStatus&) const = default;
};

// Number and JSON detail; waiting offline has no detail here (its wait is
// added by stored_status_columns).
EncodedStatus encode_folder_status(const FolderStatus& status);

// Compact JSON, members in byte order of their names, ids as UUID text.
std::string block_detail_json(const BlockKind& block);

FolderStatus decode_folder_status(std::int64_t number, const std::optional<std::string>& detail, const Uuid& folder_id);
// From a parsed detail; folder_id stands in for a missing "folder_id".
BlockKind blocked_detail_from_value(const client::wire::JsonValue& detail, const Uuid& folder_id);
// From a detail text; text that is not JSON counts as null.
BlockKind decode_blocked_detail(std::string_view detail, const Uuid& folder_id);

// A stored detail text parsed as JSON; null when it is absent or not JSON.
client::wire::JsonValue parse_detail(const std::optional<std::string>& detail);

// The three stored values: status, status_detail, next_retry_ms.
struct StatusColumns {
  std::int64_t status = 0;
  std::optional<std::string> detail;
  std::optional<std::int64_t> next_retry_ms;
  bool operator==(const StatusColumns&) const = default;
};

// The stored values of a status written at now_ms, given what the unit's row
// holds now (for the offline back-off: 2000 ms after any other status, else
// twice the stored wait, within 2000 and 300000 ms).
StatusColumns stored_status_columns(const FolderStatus& status, std::int64_t now_ms, std::int64_t current_number,
                                    const std::optional<std::string>& current_detail);

// The facts of a stored operation outcome that its readers ask about, from
// one parse of the text (a listing asks all of them of every waiting
// creation); each is none when the text is not JSON or the member is missing
// or of another type.
struct OutcomeFacts {
  std::optional<std::string> kind;
  std::optional<std::pair<Uuid, Uuid>> target;                     // as outcome_target
  std::optional<std::uint64_t> version;                            // as outcome_version
  std::optional<std::pair<std::uint64_t, std::uint64_t>> settled;  // as outcome_settled_mark
  bool operator==(const OutcomeFacts&) const = default;
};
OutcomeFacts outcome_facts(std::string_view outcome_json);

// Single facts of a stored operation outcome.
std::optional<std::string> outcome_kind(std::string_view outcome_json);
// The unit and item the outcome names (the copy for a conflict copy).
std::optional<std::pair<Uuid, Uuid>> outcome_target(std::string_view outcome_json);
// The version of a done or conflict_copy outcome.
std::optional<std::uint64_t> outcome_version(std::string_view outcome_json);
// (settled_seq, settled_pull).
std::optional<std::pair<std::uint64_t, std::uint64_t>> outcome_settled_mark(std::string_view outcome_json);

}  // namespace lockwren::sync
