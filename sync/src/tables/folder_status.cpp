/*
 * Translates folder statuses to and from the number and JSON detail stored in the folders table,
 * and reads facts out of stored outcome texts. Encoding and decoding are counterparts: a status
 * number or JSON key changed on one side has to change on the other, and in rows already stored.
 * Decoding does not fail; missing or unreadable parts get fallback values, and an unknown number
 * becomes a block. stored_status_columns adds the growing retry wait for offline units. Outcome
 * texts in the exact form of a finished operation take a short path without a JSON parse.
 */
#include <lockwren/sync/tables/folder_status.hpp>

#include <algorithm>
#include <limits>

#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/client/wire/schema.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/overloaded.hpp>
#include <lockwren/sync/base/clock.hpp>
#include <lockwren/sync/base/item_names.hpp>

#include "tables/json_members.hpp"

namespace lockwren::sync {

namespace {

using client::wire::JsonValue;
using client::wire::JsonWriter;

// Details and outcomes are small texts this system wrote itself.
constexpr std::size_t kMaxStoredJson = 1 << 20;

// A text that cannot be read, or that exceeds the limit, gives an empty value instead of an error.
// Callers then find no members in it and use their fallbacks.
JsonValue parse_json(std::string_view text) {
  auto parsed = client::wire::read_json<JsonValue>(text, kMaxStoredJson);
  if (!parsed) return JsonValue();
  return std::move(*parsed);
}

// A JSON integer without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_member(const JsonValue& value, std::string_view key) {
  const JsonValue* found = json_member(value, key);
  if (found == nullptr) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // A number may be held as a signed integer; it is taken as long as it is not negative, so 5
  // passes and -5 gives nullopt.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> signed_member(const JsonValue& value, std::string_view key) {
  const JsonValue* found = json_member(value, key);
  if (found == nullptr) return std::nullopt;
  // Tested first because an unsigned value can exceed the signed range: 9223372036854775808 is one
  // too many and gives nullopt, where a plain cast would make it negative.
  if (found->is_number_unsigned()) {
    const auto number = found->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

void uuid_member(JsonWriter& out, std::string_view key, const Uuid& id) {
  out.key(key);
  out.string(client::wire::format_uuid(id));
}

}  // namespace

// Gives the wait before the next attempt, doubling it for as long as the unit stays offline. A
// stored wait_ms of 4000 becomes 8000, if that lies within the two limits.
std::int64_t next_retry_delay_ms(const std::optional<std::string>& previous_detail, bool same_wait_before) {
  if (!same_wait_before) return kMinOfflineWaitMs;
  // A detail without a usable wait_ms counts as the minimum wait, so the result is twice the
  // minimum, up to the maximum.
  const std::int64_t previous = signed_member(parse_detail(previous_detail), "wait_ms").value_or(kMinOfflineWaitMs);
  // The addition saturates, so a huge stored wait ends at the maximum instead of overflowing. A
  // negative one is lifted to the minimum by the clamp.
  const std::int64_t doubled = saturating_add(previous, previous);
  return std::clamp(doubled, kMinOfflineWaitMs, kMaxOfflineWaitMs);
}

std::string_view wait_kind_name(WaitKind kind) {
  switch (kind) {
    case WaitKind::offline: return "offline";
    case WaitKind::read_only: return "read_only";
    case WaitKind::quota_full: return "quota_full";
    case WaitKind::rotation_required: return "rotation_required";
    case WaitKind::unavailable: return "unavailable";
    case WaitKind::busy: return "busy";
  }
  // Reached for a value outside the enumerators, which a cast from a number can produce.
  return "offline";
}

std::string_view block_kind_name(const BlockKind& block) {
  // The variant's index picks the name, so this list must follow the order of the alternatives in
  // block.detail. The names also equal the kind texts that block_detail_json writes.
  static constexpr std::string_view kNames[] = {"rollback", "fork", "chain_withheld", "block_mismatch", "other"};
  return kNames[block.detail.index()];
}

std::string_view folder_status_name(const FolderStatus& status) {
  // Waiting and Blocked have no name of their own here; they answer with the name of their kind,
  // such as quota_full or fork.
  return std::visit(
      core::Overloaded{
          [](const FolderStatus::Ok&) -> std::string_view { return "ok"; },
          [](const FolderStatus::Waiting& w) { return wait_kind_name(w.kind); },
          [](const FolderStatus::Blocked& b) { return block_kind_name(b.block); },
          [](const FolderStatus::KeyChanged&) -> std::string_view { return "key_changed"; },
          [](const FolderStatus::OwnKeyChanged&) -> std::string_view { return "own_key_changed"; },
          [](const FolderStatus::NeedsOwnerConfirmation&) -> std::string_view { return "needs_owner_confirmation"; },
      },
      status.value);
}

// Put as a list of what does not stop a unit, so an alternative added to FolderStatus later stops
// it until it is named here.
bool status_stops_unit(const FolderStatus& status) {
  return !std::holds_alternative<FolderStatus::Ok>(status.value) &&
         !std::holds_alternative<FolderStatus::Waiting>(status.value);
}

// The counterpart of blocked_detail_from_value, which picks the alternative by kind and reads
// these same keys. Within each object the keys are written in alphabetical order. The Other
// alternative holds no folder and writes none.
std::string block_detail_json(const BlockKind& block) {
  std::string text;
  JsonWriter out(text);
  out.begin_object();
  std::visit(core::Overloaded{
                 [&](const BlockKind::Rollback& d) {
                   uuid_member(out, "folder_id", d.folder_id);
                   out.key("kind");
                   out.string("rollback");
                   out.key("known_seq");
                   out.number(d.known_seq);
                 },
                 [&](const BlockKind::Fork& d) {
                   uuid_member(out, "folder_id", d.folder_id);
                   out.key("kind");
                   out.string("fork");
                   uuid_member(out, "user_id", d.user_id);
                 },
                 [&](const BlockKind::ChainWithheld& d) {
                   uuid_member(out, "folder_id", d.folder_id);
                   out.key("kind");
                   out.string("chain_withheld");
                   out.key("seq");
                   out.number(d.seq);
                   uuid_member(out, "user_id", d.user_id);
                 },
                 [&](const BlockKind::BlockMismatch& d) {
                   uuid_member(out, "folder_id", d.folder_id);
                   out.key("kind");
                   out.string("block_mismatch");
                   uuid_member(out, "node_id", d.node_id);
                 },
                 [&](const BlockKind::Other& d) {
                   out.key("kind");
                   out.string("other");
                   out.key("message");
                   out.string(d.message);
                 },
             },
             block.detail);
  out.end_object();
  return text;
}

EncodedStatus encode_folder_status(const FolderStatus& status) {
  return std::visit(core::Overloaded{
                        [](const FolderStatus::Ok&) {
                          return EncodedStatus{kStatusOk, std::nullopt};
                        },
                        [](const FolderStatus::Waiting& w) {
                          // Shifts the wait kind up by one; decode_folder_status takes that one
                          // off again. A kind with value 2 is stored as 3 and comes back as 2.
                          return EncodedStatus{1 + static_cast<std::int64_t>(w.kind), std::nullopt};
                        },
                        [](const FolderStatus::Blocked& b) {
                          return EncodedStatus{kStatusBlocked, block_detail_json(b.block)};
                        },
                        [](const FolderStatus::KeyChanged& k) {
                          std::string text;
                          JsonWriter out(text);
                          out.begin_object();
                          uuid_member(out, "user_id", k.user_id);
                          out.end_object();
                          return EncodedStatus{kStatusKeyChanged, std::move(text)};
                        },
                        [](const FolderStatus::OwnKeyChanged&) {
                          return EncodedStatus{kStatusOwnKeyChanged, std::nullopt};
                        },
                        [](const FolderStatus::NeedsOwnerConfirmation& n) {
                          std::string text;
                          JsonWriter out(text);
                          out.begin_object();
                          out.key("fingerprint");
                          out.string(n.fingerprint);
                          // Left out when absent, so that decoding gives an empty optional again
                          // and not an empty name.
                          if (n.unit_name) {
                            out.key("unit_name");
                            out.string(*n.unit_name);
                          }
                          uuid_member(out, "user_id", n.user_id);
                          out.end_object();
                          return EncodedStatus{kStatusNeedsOwnerConfirmation, std::move(text)};
                        },
                    },
                    status.value);
}

JsonValue parse_detail(const std::optional<std::string>& detail) {
  if (!detail) return JsonValue();
  return parse_json(*detail);
}

BlockKind blocked_detail_from_value(const JsonValue& detail, const Uuid& folder_id) {
  // The folder named in the detail comes first; the id of the row it was read from fills in when
  // the detail names none.
  const Uuid folder = json_uuid_member(detail, "folder_id").value_or(folder_id);
  // Stays empty when the detail has no kind. An empty optional equals none of the texts below, so
  // such a detail ends as Other.
  const std::optional<std::string> kind = string_member(detail, "kind");
  if (kind == "rollback") {
    // A missing number reads as 0 and, in the cases below, a missing id as an empty Uuid: the unit
    // remains blocked under the right kind even when its detail is incomplete.
    return BlockKind{BlockKind::Rollback{folder, unsigned_member(detail, "known_seq").value_or(0)}};
  }
  if (kind == "fork") return BlockKind{BlockKind::Fork{folder, json_uuid_member(detail, "user_id").value_or(Uuid{})}};
  if (kind == "chain_withheld") {
    return BlockKind{BlockKind::ChainWithheld{folder, json_uuid_member(detail, "user_id").value_or(Uuid{}),
                                              unsigned_member(detail, "seq").value_or(0)}};
  }
  if (kind == "block_mismatch") {
    return BlockKind{BlockKind::BlockMismatch{folder, json_uuid_member(detail, "node_id").value_or(Uuid{})}};
  }
  // Takes unknown kinds as well as other. Without a message of its own the block shows
  // kServerAnomalyText.
  return BlockKind{BlockKind::Other{string_member(detail, "message").value_or(std::string(kServerAnomalyText))}};
}

BlockKind decode_blocked_detail(std::string_view detail, const Uuid& folder_id) {
  return blocked_detail_from_value(parse_json(detail), folder_id);
}

FolderStatus decode_folder_status(std::int64_t number, const std::optional<std::string>& detail,
                                  const Uuid& folder_id) {
  if (number == kStatusOk) return FolderStatus{FolderStatus::Ok{}};
  // The range covers the six wait kinds, so the cast yields an existing one: 1 gives kind 0 and 6
  // gives kind 5. A seventh kind would need a wider range here.
  if (number >= 1 && number <= 6) return FolderStatus{FolderStatus::Waiting{static_cast<WaitKind>(number - 1)}};
  if (number == kStatusOwnKeyChanged) return FolderStatus{FolderStatus::OwnKeyChanged{}};
  // Parsed after the numbers that carry no detail have returned, so ok and waiting rows cost no
  // JSON parse.
  const JsonValue parsed = parse_detail(detail);
  switch (number) {
    case kStatusBlocked: return FolderStatus{FolderStatus::Blocked{blocked_detail_from_value(parsed, folder_id)}};
    case kStatusKeyChanged:
      return FolderStatus{FolderStatus::KeyChanged{json_uuid_member(parsed, "user_id").value_or(Uuid{})}};
    case kStatusNeedsOwnerConfirmation:
      return FolderStatus{FolderStatus::NeedsOwnerConfirmation{json_uuid_member(parsed, "user_id").value_or(Uuid{}),
                                                               string_member(parsed, "fingerprint").value_or(""),
                                                               string_member(parsed, "unit_name")}};
    // An unknown number becomes a block, which status_stops_unit counts as stopping: a unit whose
    // state cannot be told does not go on as if it were ok.
    default: return FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Other{std::string(kUnknownBlockText)}}}};
  }
}

StatusColumns stored_status_columns(const FolderStatus& status, std::int64_t now_ms, std::int64_t current_number,
                                    const std::optional<std::string>& current_detail) {
  EncodedStatus encoded = encode_folder_status(status);
  // Only offline carries a retry time; for other statuses the empty value clears the stored one.
  if (encoded.number != kStatusOffline) return StatusColumns{encoded.number, std::move(encoded.detail), std::nullopt};
  // The wait grows only if the stored status was offline as well. With wait_ms 4000 stored and
  // now_ms 100000, the new wait is 8000, limits permitting, and the retry falls at 108000. The new
  // wait goes into the detail, where the next call finds it.
  const std::int64_t wait = next_retry_delay_ms(current_detail, current_number == kStatusOffline);
  std::string detail;
  JsonWriter out(detail);
  out.begin_object();
  out.key("wait_ms");
  out.number(wait);
  out.end_object();
  return StatusColumns{kStatusOffline, std::move(detail), saturating_add(now_ms, wait)};
}

namespace {

// Gives the folder and the item an outcome points to, and nothing unless both ids are readable.
// Kinds other than the four named here have no target.
std::optional<std::pair<Uuid, Uuid>> target_of(const JsonValue& outcome, const std::optional<std::string>& kind) {
  auto folder = json_uuid_member(outcome, "folder_id");
  if (!folder) return std::nullopt;
  std::optional<Uuid> item;
  if (kind == "done" || kind == "remote_wins" || kind == "merged_into") {
    item = json_uuid_member(outcome, "node_id");
  } else if (kind == "conflict_copy") {
    // A conflict copy points to the copy that was made, not to a node_id.
    item = json_uuid_member(outcome, "copy");
  }
  if (!item) return std::nullopt;
  return std::pair{*folder, *item};
}

std::optional<std::uint64_t> version_of(const JsonValue& outcome, const std::optional<std::string>& kind) {
  if (kind != "done" && kind != "conflict_copy") return std::nullopt;
  return unsigned_member(outcome, "version");
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> settled_mark_of(const JsonValue& outcome) {
  auto seq = unsigned_member(outcome, "settled_seq");
  auto pull = unsigned_member(outcome, "settled_pull");
  // The two numbers form one mark, so half of it counts as none. The pair holds seq first, then
  // pull.
  if (!seq || !pull) return std::nullopt;
  return std::pair{*seq, *pull};
}

// The facts of a done outcome in the very text outcome_json writes, read
// without building a document: a listing asks them of every creation a push
// has finished. Any other text, or a value outside that form, is left to the
// parse, so both give the same facts.
std::optional<OutcomeFacts> written_done_facts(std::string_view text) {
  // Consumes the expected text from the front of the view, so the steps below must run in the
  // order of the text. After a mismatch the view may be partly used up, which does no harm as it
  // is a copy.
  const auto literal = [&](std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
  };
  // A string that uuid_field takes holds no quote, escape or control character.
  const auto uuid = [&]() -> std::optional<Uuid> {
    if (!literal("\"")) return std::nullopt;
    const auto end = text.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    auto id = client::wire::uuid_field(text.substr(0, end));
    if (!id) return std::nullopt;
    text.remove_prefix(end + 1);
    return *id;
  };
  // At most 19 digits, so within 64 bits; no leading zero.
  const auto number = [&]() -> std::optional<std::uint64_t> {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // With 20 digits or more this can wrap around, but the digit count below then rejects the
      // value. Nineteen nines still fit in 64 bits, and a longer number is left to the parse.
      value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 19 || (digits > 1 && text[0] == '0')) return std::nullopt;
    text.remove_prefix(digits);
    return value;
  };
  // The literals fix both the order of the keys and the lack of spaces. If the writer of these
  // texts changes either, results stay the same but each text goes through the slower parse.
  if (!literal(R"({"folder_id":)")) return std::nullopt;
  const auto folder = uuid();
  if (!folder || !literal(R"(,"kind":"done","node_id":)")) return std::nullopt;
  const auto node = uuid();
  if (!node || !literal(R"(,"settled_pull":)")) return std::nullopt;
  const auto pull = number();
  if (!pull || !literal(R"(,"settled_seq":)")) return std::nullopt;
  const auto seq = number();
  if (!seq || !literal(R"(,"version":)")) return std::nullopt;
  const auto version = number();
  // The closing brace must be all that is left, so a text with further members is not taken here.
  if (!version || text != "}") return std::nullopt;
  // The text has settled_pull before settled_seq, while the pair holds seq first, as in
  // settled_mark_of.
  return OutcomeFacts{"done", std::pair{*folder, *node}, *version, std::pair{*seq, *pull}};
}

}  // namespace

OutcomeFacts outcome_facts(std::string_view outcome_json) {
  if (auto written = written_done_facts(outcome_json)) return std::move(*written);
  const JsonValue outcome = parse_json(outcome_json);
  OutcomeFacts facts;
  // Read first, because target_of and version_of decide by kind which members count.
  facts.kind = string_member(outcome, "kind");
  facts.target = target_of(outcome, facts.kind);
  facts.version = version_of(outcome, facts.kind);
  facts.settled = settled_mark_of(outcome);
  return facts;
}

// This and the three functions below parse the text anew on each call; outcome_facts gets all four
// facts from one pass.
std::optional<std::string> outcome_kind(std::string_view outcome_json) {
  return string_member(parse_json(outcome_json), "kind");
}

std::optional<std::pair<Uuid, Uuid>> outcome_target(std::string_view outcome_json) {
  const JsonValue outcome = parse_json(outcome_json);
  return target_of(outcome, string_member(outcome, "kind"));
}

std::optional<std::uint64_t> outcome_version(std::string_view outcome_json) {
  const JsonValue outcome = parse_json(outcome_json);
  return version_of(outcome, string_member(outcome, "kind"));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> outcome_settled_mark(std::string_view outcome_json) {
  return settled_mark_of(parse_json(outcome_json));
}

}  // namespace lockwren::sync
