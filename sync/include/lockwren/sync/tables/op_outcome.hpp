#pragma once
// What an outbox operation ended as (OpOutcome), stored as JSON in
// outcome_json, and when that outcome counts as settled: the unit's local
// state has caught up with it.
//
// The JSON form is one compact object, keys in byte order, with "kind", the
// form's fields (ids as UUID text, numbers as integers) and always the marks
// "settled_seq" (settled once the unit's known head is beyond it) and
// "settled_pull" (a successful pull after it, counted by pull_count):
//   {"folder_id":"…","kind":"done","node_id":"…","settled_pull":4,"settled_seq":17,"version":18}
// Readers never fail: text that does not parse, or a missing or mistyped
// field, reads as nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

struct OpOutcome {
  struct Done {
    Uuid folder_id{};
    Uuid node_id{};
    std::uint64_t version = 0;
    bool operator==(const Done&) const = default;
  };
  struct ConflictCopy {
    Uuid folder_id{};
    Uuid original{};
    Uuid copy{};
    std::string copy_name;
    std::uint64_t version = 0;
    bool operator==(const ConflictCopy&) const = default;
  };
  struct RemoteWins {
    Uuid folder_id{};
    Uuid node_id{};
    std::string reason;
    std::string old_name;
    std::string new_name;
    bool operator==(const RemoteWins&) const = default;
  };
  struct MergedInto {
    Uuid folder_id{};
    Uuid node_id{};
    bool operator==(const MergedInto&) const = default;
  };
  struct Deferred {
    WaitKind reason = WaitKind::offline;
    bool operator==(const Deferred&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Done, ConflictCopy, RemoteWins, MergedInto, Deferred, Failed> value;
  bool operator==(const OpOutcome&) const = default;
};

// The reason of a remote-wins outcome of a create that counts as landed.
inline constexpr std::string_view kSameContentText = "Dezelfde inhoud stond er al.";

std::string outcome_json(const OpOutcome& outcome, std::uint64_t settled_seq, std::uint64_t settled_pull);

// The readers of stored outcome text (outcome_kind, outcome_version,
// outcome_settled_mark, outcome_target) are folder_status.hpp's.
// A string member, when the text parses and the member is a string.
std::optional<std::string> outcome_text_member(std::string_view json, std::string_view key);

// Whether the operation's outcome has been caught up with, given its unit's
// known_seq and pull_count. Pending and failed operations never are.
bool outcome_is_settled(const OutboxOp& op, std::uint64_t known_seq, std::uint64_t pull_count);

// known_seq and pull_count of a unit, 0 and 0 without a folders row.
sqlite::Result<std::pair<std::uint64_t, std::uint64_t>> unit_settle_marks(sqlite::Connection& db, const Uuid& unit);
// True while a done operation's outcome, naming its own item, waits for its
// own unit to catch up; the unit's marks given (for callers that ask about
// many operations of one unit) or read.
bool outcome_unsettled(const OutboxOp& op, std::uint64_t known_seq, std::uint64_t pull_count);
sqlite::Result<bool> outcome_unsettled_in_unit(sqlite::Connection& db, const OutboxOp& op);
// True while any operation that touches the item is not settled.
sqlite::Result<bool> node_has_unsettled_ops(sqlite::Connection& db, const Uuid& unit, const Uuid& node);

}  // namespace lockwren::sync
