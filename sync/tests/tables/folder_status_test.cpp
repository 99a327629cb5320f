/*
 * Checks two stored text forms: a folder status, kept as a number with an optional JSON detail,
 * and an op outcome, kept as one JSON object. The status tests go from tolerant decoding to exact
 * encoding and back, then feed the columns written for one offline wait into the next to follow
 * the back-off. The outcome tests compare readers of single facts, and the reader of all facts
 * together, against fixed texts. Everything here calls free functions on plain values without a
 * database, so the tests share only constants and small helpers and may run in any order.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include "local_state.hpp"

namespace lockwren::sync::folder_status_test {
namespace {

using test::id_of;

// Ids and texts must change together: expected JSON is built from the texts and compared with what
// the code prints for the ids, so 0x11 here belongs to the row of 1s in kUnitText.
const Uuid kUnit = id_of(0x11);
const Uuid kUser = id_of(0x22);
constexpr std::string_view kUnitText = "11111111-1111-1111-1111-111111111111";
constexpr std::string_view kUserText = "22222222-2222-2222-2222-222222222222";

// Takes the Other by value and moves it on, so a case can write blocked({"m"}) and get a Blocked
// status whose message is "m".
FolderStatus blocked(BlockKind::Other other) {
  return FolderStatus{FolderStatus::Blocked{BlockKind{std::move(other)}}};
}
// The two fallbacks are not interchangeable. This one answers a number that has no status;
// server_anomaly answers number 10, a known block, when its detail gives neither a usable kind nor
// a message.
FolderStatus unknown_block() { return blocked({std::string(kUnknownBlockText)}); }
FolderStatus server_anomaly() { return blocked({std::string(kServerAnomalyText)}); }

struct NumberCase {
  std::int64_t number;
  FolderStatus expected;
};

// Covers the known numbers, the gap 7 to 9 inside their range, and 14, -1 and INT64_MIN outside
// it. An unfamiliar number must read as a block, not as Ok or as an error, so a row with such a
// number still gives a status.
TEST(FolderStatusNumbers, EveryStoredNumberReadsAsItsStatus) {
  const NumberCase cases[] = {
      {0, FolderStatus{FolderStatus::Ok{}}},
      {1, FolderStatus{FolderStatus::Waiting{WaitKind::offline}}},
      {2, FolderStatus{FolderStatus::Waiting{WaitKind::read_only}}},
      {3, FolderStatus{FolderStatus::Waiting{WaitKind::quota_full}}},
      {4, FolderStatus{FolderStatus::Waiting{WaitKind::rotation_required}}},
      {5, FolderStatus{FolderStatus::Waiting{WaitKind::unavailable}}},
      {6, FolderStatus{FolderStatus::Waiting{WaitKind::busy}}},
      {7, unknown_block()},
      {8, unknown_block()},
      {9, unknown_block()},
      {10, server_anomaly()},
      {11, FolderStatus{FolderStatus::KeyChanged{}}},
      {12, FolderStatus{FolderStatus::OwnKeyChanged{}}},
      {13, FolderStatus{FolderStatus::NeedsOwnerConfirmation{}}},
      {14, unknown_block()},
      {-1, unknown_block()},
      {INT64_MIN, unknown_block()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // With no detail, 10 cannot tell which block it was and reads as the server anomaly. 11 and 13
    // come back with default members, which is what their empty braces in the table mean.
    EXPECT_EQ(decode_folder_status(c.number, std::nullopt, kUnit), c.expected);
    // The detail of an unknown number is ignored.
    if (c.expected == unknown_block()) {
      // The detail is well formed and names a kind that number 10 does honour, so a decoder that
      // looked at the detail before the number would return a fork and fail here.
      EXPECT_EQ(decode_folder_status(c.number, R"({"kind":"fork"})", kUnit), c.expected);
    }
  }
}

struct DetailCase {
  std::string_view name;
  std::int64_t number;
  // nullopt is a status stored without detail, a different input from text that does not parse,
  // though for number 10 both end in the server anomaly.
  std::optional<std::string> detail;
  FolderStatus expected;
};

// Each member falls back by itself: a folder id to the unit passed in, a user or node id to a
// default Uuid, a sequence number to 0, a fingerprint to empty text and a unit name to nullopt. So
// known_seq of -4, 4.5 or "4" still gives a Rollback, with seq 0. Kinds are matched by case:
// "Fork" is unknown and becomes Other with its message "m". An empty message is kept, while a
// missing one turns into the server anomaly.
TEST(FolderStatusDetails, DamagedAndPartialDetailsTakeTheirDefaults) {
  // A std::string copy is needed because a string literal and a string_view cannot be joined with
  // +.
  const std::string user(kUserText);
  const DetailCase cases[] = {
      {"blocked, no detail", 10, std::nullopt, server_anomaly()},
      {"blocked, not JSON", 10, "{kind:", server_anomaly()},
      {"blocked, kind not a string", 10, R"({"kind":3})", server_anomaly()},
      {"blocked, unknown kind", 10, R"({"kind":"Fork","message":"m"})", blocked({"m"})},
      {"other with empty message", 10, R"({"kind":"other","message":""})", blocked({""})},
      {"other without message", 10, R"({"kind":"other"})", server_anomaly()},
      {"rollback without folder or seq", 10, R"({"kind":"rollback"})",
       FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Rollback{kUnit, 0}}}}},
      {"rollback with negative seq", 10, R"({"kind":"rollback","known_seq":-4})",
       FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Rollback{kUnit, 0}}}}},
      {"rollback with a fraction", 10, R"({"kind":"rollback","known_seq":4.5})",
       FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Rollback{kUnit, 0}}}}},
      {"rollback with seq as a string", 10, R"({"kind":"rollback","known_seq":"4"})",
       FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Rollback{kUnit, 0}}}}},
      {"rollback with its own folder", 10,
       R"({"folder_id":")" + user + R"(","kind":"rollback","known_seq":18446744073709551615})",
       FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Rollback{kUser, UINT64_MAX}}}}},
      {"fork with a bad user", 10, R"({"kind":"fork","user_id":"nee"})",
       FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Fork{kUnit, Uuid{}}}}}},
      {"chain withheld", 10, R"({"kind":"chain_withheld","seq":9,"user_id":")" + user + R"("})",
       FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::ChainWithheld{kUnit, kUser, 9}}}}},
      {"block mismatch, node a number", 10, R"({"kind":"block_mismatch","node_id":5})",
       FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::BlockMismatch{kUnit, Uuid{}}}}}},
      {"key changed without user", 11, std::nullopt, FolderStatus{FolderStatus::KeyChanged{Uuid{}}}},
      {"key changed, braced user", 11, R"({"user_id":"{)" + user + R"(}"})",
       FolderStatus{FolderStatus::KeyChanged{kUser}}},
      {"confirmation without unit name", 13, R"({"fingerprint":"123","user_id":")" + user + R"("})",
       FolderStatus{FolderStatus::NeedsOwnerConfirmation{kUser, "123", std::nullopt}}},
      {"confirmation, members of other types", 13, R"({"fingerprint":1,"unit_name":false})",
       FolderStatus{FolderStatus::NeedsOwnerConfirmation{Uuid{}, "", std::nullopt}}},
      {"waiting ignores its detail", 3, "nonsense", FolderStatus{FolderStatus::Waiting{WaitKind::quota_full}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // kUnit is the fallback folder. The case "rollback with its own folder" therefore names kUser
    // in its text, so the result shows that a readable folder_id wins over the argument. The same
    // case carries 18446744073709551615, which must arrive as UINT64_MAX and not be squeezed
    // through a signed type.
    EXPECT_EQ(decode_folder_status(c.number, c.detail, kUnit), c.expected);
  }
}

struct EncodeCase {
  FolderStatus status;
  std::int64_t number;
  std::optional<std::string> detail;
};

// Fixes the exact text, not only its meaning: no spaces, members sorted by name (folder_id, kind,
// known_seq), and an absent unit name left out rather than written as null. Statuses without
// members of their own get no detail at all.
TEST(FolderStatusEncoding, DetailsAreCompactWithMembersInNameOrderAndReadBack) {
  const std::string unit(kUnitText);
  const std::string user(kUserText);
  const EncodeCase cases[] = {
      {FolderStatus{FolderStatus::Ok{}}, 0, std::nullopt},
      {FolderStatus{FolderStatus::Waiting{WaitKind::busy}}, 6, std::nullopt},
      {FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Rollback{kUnit, 12}}}}, 10,
       R"({"folder_id":")" + unit + R"(","kind":"rollback","known_seq":12})"},
      {FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Fork{kUnit, kUser}}}}, 10,
       R"({"folder_id":")" + unit + R"(","kind":"fork","user_id":")" + user + R"("})"},
      {FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::ChainWithheld{kUnit, kUser, 5}}}}, 10,
       R"({"folder_id":")" + unit + R"(","kind":"chain_withheld","seq":5,"user_id":")" + user + R"("})"},
      {FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::BlockMismatch{kUnit, kUser}}}}, 10,
       R"({"folder_id":")" + unit + R"(","kind":"block_mismatch","node_id":")" + user + R"("})"},
      {FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Other{"Zeg \"nee\"\n"}}}}, 10,
       R"({"kind":"other","message":"Zeg \"nee\"\n"})"},
      {FolderStatus{FolderStatus::KeyChanged{kUser}}, 11, R"({"user_id":")" + user + R"("})"},
      {FolderStatus{FolderStatus::OwnKeyChanged{}}, 12, std::nullopt},
      {FolderStatus{FolderStatus::NeedsOwnerConfirmation{kUser, "12345", "Foto's"}}, 13,
       R"({"fingerprint":"12345","unit_name":"Foto's","user_id":")" + user + R"("})"},
      {FolderStatus{FolderStatus::NeedsOwnerConfirmation{kUser, "12345", std::nullopt}}, 13,
       R"({"fingerprint":"12345","user_id":")" + user + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(folder_status_name(c.status));
    const EncodedStatus encoded = encode_folder_status(c.status);
    EXPECT_EQ(encoded.number, c.number);
    // Compared as text on purpose. The read back below passes kUnit as the fallback folder, so it
    // alone would not notice an encoder that dropped folder_id.
    EXPECT_EQ(encoded.detail, c.detail);
    EXPECT_EQ(decode_folder_status(encoded.number, encoded.detail, kUnit), c.status);
  }
}

// Waiting and Blocked go by the name of the kind inside them, so a waiting status prints as
// "rotation_required" and not as "waiting". The members play no part, which is why default ones
// will do here.
TEST(FolderStatusNames, NamesFollowTheKinds) {
  EXPECT_EQ(folder_status_name(FolderStatus{FolderStatus::Ok{}}), "ok");
  EXPECT_EQ(folder_status_name(FolderStatus{FolderStatus::Waiting{WaitKind::rotation_required}}), "rotation_required");
  EXPECT_EQ(folder_status_name(FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::ChainWithheld{}}}}),
            "chain_withheld");
  EXPECT_EQ(folder_status_name(FolderStatus{FolderStatus::NeedsOwnerConfirmation{}}), "needs_owner_confirmation");
}

// Each wait is worked out from the previously stored columns alone, so the loop plays ten failures
// in a row by handing every result back in. From 2000 the eighth wait is 256000; doubling again
// would give 512000, which the limit cuts to 300000, and there it stays.
TEST(OfflineBackOff, WaitDoublesFromTwoSecondsUpToFiveMinutes) {
  // A previous status other than offline starts the series afresh at 2000 instead of doubling.
  std::int64_t number = 6;  // busy before
  std::optional<std::string> detail;
  // Not zero, so that a retry time stored as a bare wait instead of now plus wait would give wrong
  // differences below.
  const std::int64_t now = 1000;
  const FolderStatus offline{FolderStatus::Waiting{WaitKind::offline}};
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 10; ++i) {
    StatusColumns columns = stored_status_columns(offline, now, number, detail);
    ASSERT_EQ(columns.status, 1);
    // Must be an ASSERT, since both optionals are dereferenced right after it.
    ASSERT_TRUE(columns.detail && columns.next_retry_ms);
    const std::int64_t wait = *columns.next_retry_ms - now;
    EXPECT_EQ(*columns.detail, "{\"wait_ms\":" + std::to_string(wait) + "}");
    waits.push_back(wait);
    // These two columns are the whole memory of the back-off. Without the number the next round
    // would see 6 again and start over at 2000.
    number = columns.status;
    detail = columns.detail;
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000}));
}

// The previous number is 1 here, so a wait is expected in the detail. When none can be read it
// counts as 2000, and doubling gives 4000 rather than a fresh start at 2000.
TEST(OfflineBackOff, UnreadablePreviousWaitCountsAsTwoSecondsAndTheSumSaturates) {
  const FolderStatus offline{FolderStatus::Waiting{WaitKind::offline}};
  // The fourth text is one above INT64_MAX, so it counts as unreadable, unlike the largest value
  // that does fit, which is tested below.
  for (const char* detail : {"nee", "{}", R"({"wait_ms":1.5})", R"({"wait_ms":9223372036854775808})", "null"}) {
    SCOPED_TRACE(detail);
    // next_retry_ms is an optional compared with a plain number: an empty one is simply unequal,
    // so the check fails without dereferencing it. With now at 0 the retry time equals the wait.
    EXPECT_EQ(stored_status_columns(offline, 0, 1, std::string(detail)).next_retry_ms, 4000);
  }
  EXPECT_EQ(stored_status_columns(offline, 0, 1, std::nullopt).next_retry_ms, 4000);
  // INT64_MAX is a readable wait, and doubling it would overflow; the result has to land on the
  // upper limit of 300000.
  EXPECT_EQ(stored_status_columns(offline, 0, 1, R"({"wait_ms":9223372036854775807})").next_retry_ms, 300000);
  // A readable negative wait is lifted to the lower limit of 2000, so the retry time cannot fall
  // before now.
  EXPECT_EQ(stored_status_columns(offline, 0, 1, R"({"wait_ms":-9223372036854775808})").next_retry_ms, 2000);
  // Here the addition is at stake: INT64_MAX - 5 plus 2000 does not fit, so the retry time stops
  // at INT64_MAX.
  EXPECT_EQ(stored_status_columns(offline, INT64_MAX - 5, 0, std::nullopt).next_retry_ms, INT64_MAX);
  // Any other status has no retry time.
  const StatusColumns busy = stored_status_columns(FolderStatus{FolderStatus::Waiting{WaitKind::busy}}, 5, 1, "{}");
  // The "{}" passed in belonged to the earlier offline status and must not be carried over into
  // the new columns.
  EXPECT_EQ(busy, (StatusColumns{6, std::nullopt, std::nullopt}));
}

// A reader answers nullopt for text that is not JSON, for a member of the wrong type and for a
// kind that lacks the fact, so callers need no separate error path.
TEST(OutcomeReaders, PickSingleFactsAndGiveNothingForWhatDoesNotFit) {
  const std::string unit(kUnitText);
  const std::string user(kUserText);
  // The members stand in another order than in the written form used by the next test, so these
  // facts have to be found by name.
  const std::string done = R"({"kind":"done","folder_id":")" + unit + R"(","node_id":")" + user +
                           R"(","version":7,"settled_seq":3,"settled_pull":2})";
  // original and copy hold different ids on purpose: a target of kUser shows that the copy is the
  // node reported, not the original.
  const std::string copy = R"({"kind":"conflict_copy","folder_id":")" + unit + R"(","original":")" + unit +
                           R"(","copy":")" + user + R"(","version":9})";
  EXPECT_EQ(outcome_kind(done), "done");
  EXPECT_EQ(outcome_target(done), (std::pair{kUnit, kUser}));
  EXPECT_EQ(outcome_version(done), 7u);
  EXPECT_EQ(outcome_settled_mark(done), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
  EXPECT_EQ(outcome_target(copy), (std::pair{kUnit, kUser}));
  EXPECT_EQ(outcome_version(copy), 9u);
  EXPECT_EQ(outcome_settled_mark(copy), std::nullopt);

  const std::string failed = R"({"kind":"failed","folder_id":")" + unit + R"(","message":"x","version":3})";
  // The kind decides, not the members present: this text has a folder_id and a version 3, yet a
  // failed outcome gives neither target nor version.
  EXPECT_EQ(outcome_target(failed), std::nullopt);
  EXPECT_EQ(outcome_version(failed), std::nullopt);
  EXPECT_EQ(outcome_target(R"({"kind":"deferred"})"), std::nullopt);
  EXPECT_EQ(outcome_kind("niet json"), std::nullopt);
  EXPECT_EQ(outcome_kind(R"({"kind":4})"), std::nullopt);
  EXPECT_EQ(outcome_version(R"({"kind":"done","version":-1})"), std::nullopt);
  // The mark is a pair or nothing. settled_seq is a readable 1, but settled_pull is text, so the 1
  // is not handed out alone.
  EXPECT_EQ(outcome_settled_mark(R"({"settled_seq":1,"settled_pull":"2"})"), std::nullopt);
}

// A done outcome as outcome_json writes it is read without the parse; each
// text below gives the same facts as itself after a space, which only the
// parse reads.
TEST(OutcomeReaders, WrittenDoneOutcomeGivesTheFactsOfTheParse) {
  const std::string unit(kUnitText);
  const std::string user(kUserText);
  const OutcomeFacts written =
      outcome_facts(outcome_json(OpOutcome{OpOutcome::Done{kUnit, kUser, 7}}, 3, 2));
  EXPECT_EQ(written, (OutcomeFacts{"done", std::pair{kUnit, kUser}, 7, std::pair<std::uint64_t, std::uint64_t>{3, 2}}));
  // head and tail rebuild the written layout by hand, members in name order, so that each text
  // below can depart from it in one spot.
  const std::string head = R"({"folder_id":")" + unit + R"(","kind":"done","node_id":")";
  const std::string tail = R"(","settled_pull":2,"settled_seq":3,"version":)";
  // The texts sit on the edges of the direct read: UINT64_MAX and one above it, a leading zero, a
  // sign, a fraction, a trailing space, a repeated version, other spellings of a uuid, an escape
  // inside the id and a missing end. Later checks use positions 0 and 5, so new texts belong at
  // the end.
  const std::vector<std::string> texts = {
      head + user + tail + "7}",
      head + user + tail + "0}",
      head + user + tail + "9999999999999999999}",
      head + user + tail + "18446744073709551615}",
      head + user + tail + "18446744073709551616}",
      head + user + tail + "07}",
      head + user + tail + "-7}",
      head + user + tail + "7.0}",
      head + user + tail + "7} ",
      head + user + tail + "7,\"version\":8}",
      head + "{" + user + "}" + tail + "7}",
      head + "urn:uuid:" + user + tail + "7}",
      head + "nee" + tail + "7}",
      head + user + R"(\u0030")" + tail.substr(1) + "7}",
      head + user + R"(","settled_pull":2,"settled_seq":"3","version":7})",
      R"({"folder_id":")" + unit + R"(","kind":"failed","node_id":")" + user + tail + "7}",
      head + user + tail,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome_facts(text), outcome_facts(" " + text));
  }
  // Two empty results would also be equal in the loop, so these lines pin real answers: the first
  // text gives the full facts, and version 07, which is not valid JSON, gives none at all.
  EXPECT_EQ(outcome_facts(texts[0]), written);
  EXPECT_EQ(outcome_facts(texts[5]), OutcomeFacts{});
}

}  // namespace
}  // namespace lockwren::sync::folder_status_test
