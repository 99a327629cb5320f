/*
 * Exercises three small tables of the local state database: key/value metadata, pins with the
 * first sighting of links and members, and tamper reports. Tests write and read through the table
 * functions, and turn to raw SQL to count rows or to plant a value of the wrong type or range.
 * Planted values of the wrong type have to surface as one storage error text instead of being
 * converted. Several tests first check that nothing is stored yet, so each one counts on starting
 * with empty tables.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/pins.hpp>
#include <lockwren/sync/tables/tamper_log.hpp>
#include "local_state.hpp"

namespace lockwren::sync::meta_pins_tamper_test {
namespace {

using test::id_of;
using test::storage_text;

class MetaTest : public test::LocalStateTest {};

TEST_F(MetaTest, MissingKeyIsNoneAndSettingTwiceKeepsTheLastValue) {
  EXPECT_EQ(get_meta(db(), "user_id").value(), std::nullopt);
  ASSERT_TRUE(set_meta(db(), "user_id", "eerste"));
  ASSERT_TRUE(set_meta(db(), "user_id", "tweede"));
  // The quote and semicolon would end the statement if the value were pasted into the SQL text, so
  // reading it back unchanged shows that it travels as data.
  ASSERT_TRUE(set_meta(db(), "server", "https://voorbeeld.test/'; DROP TABLE meta; --"));
  EXPECT_EQ(get_meta(db(), "user_id").value(), "tweede");
  EXPECT_EQ(get_meta(db(), "server").value(), "https://voorbeeld.test/'; DROP TABLE meta; --");
  // Reading the key alone cannot tell an overwritten row from a second one; the count can.
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT count(*) FROM meta WHERE key = 'user_id'").value(), 1);
}

TEST_F(MetaTest, ValueThatIsNotTextCannotBeRead) {
  // Written with raw SQL because x'01' is a blob, which set_meta is not used to store.
  ASSERT_TRUE(db().execute("INSERT INTO meta (key, value) VALUES ('scan_flag_stamp', x'01')"));
  auto value = get_meta(db(), "scan_flag_stamp");
  ASSERT_FALSE(value);
  EXPECT_EQ(sync_error_text(value.error()), storage_text("onverwachte waarde in een kolom"));
}

class PinsTest : public test::LocalStateTest {};

// The user number goes into the id, the first key byte and the time, so pins of different users
// differ in all three: user 2 gets keys {2, 2, 3} and time 1700000000002.
PinRow pin_of(std::uint8_t user, std::optional<std::string> email, bool confirmed) {
  return PinRow{id_of(user), core::Bytes{user, 2, 3}, "12345 67890", std::move(email), 1700000000000 + user, confirmed};
}

TEST_F(PinsTest, PinsRoundTripAndAreOverwrittenWhole) {
  EXPECT_EQ(get_pin(db(), id_of(1)).value(), std::nullopt);
  EXPECT_TRUE(load_pins(db()).value().empty());

  const PinRow without_email = pin_of(2, std::nullopt, false);
  ASSERT_TRUE(upsert_pin(db(), without_email));
  EXPECT_EQ(get_pin(db(), id_of(2)).value(), without_email);
  // The comparison above would also hold if a missing email were stored as some marker; this pins
  // it to SQL NULL.
  EXPECT_TRUE(db().query_one<bool>("SELECT email IS NULL FROM pins").value());

  const PinRow first = pin_of(1, "a@voorbeeld.test", true);
  ASSERT_TRUE(upsert_pin(db(), first));
  // Every field but the user id differs from the stored pin, so a column left out of the overwrite
  // would show its old value.
  PinRow again{id_of(2), core::Bytes{9}, "99999", "b@voorbeeld.test", -1, true};
  ASSERT_TRUE(upsert_pin(db(), again));
  EXPECT_EQ(get_pin(db(), id_of(2)).value(), again);
  // User 2 was stored first but comes second here, so the list does not follow insertion order.
  EXPECT_EQ(load_pins(db()).value(), (std::vector<PinRow>{first, again}));
}

TEST_F(PinsTest, AnyNonZeroConfirmedReadsAsTrue) {
  ASSERT_TRUE(upsert_pin(db(), pin_of(1, std::nullopt, false)));
  // A reader that compares with 1 instead of testing for non-zero would take 7 for false.
  ASSERT_TRUE(db().execute("UPDATE pins SET confirmed = 7"));
  EXPECT_TRUE(get_pin(db(), id_of(1)).value()->confirmed);
}

TEST_F(PinsTest, DamagedPinRowFailsTheReadAndTheWholeList) {
  struct Case {
    const char* what;
    const char* damage;
  };
  // Each statement damages one column of the bound user. In the fingerprint case x'3132' holds the
  // bytes of "12": readable as text, yet refused because the column type is blob.
  const Case cases[] = {
      {"short user id", "UPDATE pins SET user_id = zeroblob(15) WHERE user_id = ?1"},
      {"keys as text", "UPDATE pins SET account_public_keys = 'sleutels' WHERE user_id = ?1"},
      {"fingerprint as blob", "UPDATE pins SET fingerprint = x'3132' WHERE user_id = ?1"},
      {"email as blob", "UPDATE pins SET email = x'00' WHERE user_id = ?1"},
      {"first seen as real", "UPDATE pins SET first_seen_ms = 1.5 WHERE user_id = ?1"},
      {"confirmed as text", "UPDATE pins SET confirmed = 'ja' WHERE user_id = ?1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A database per case keeps one damaged column from causing the failure of the next. The local
    // db hides the fixture's db().
    test::TempDir dir;
    auto db = test::open_local_state(dir.path() / "pins.sqlite");
    ASSERT_TRUE(upsert_pin(db, pin_of(1, std::nullopt, false)));
    ASSERT_TRUE(upsert_pin(db, pin_of(2, std::nullopt, false)));
    ASSERT_TRUE(db.execute(c.damage, {id_of(2)}));
    auto listed = load_pins(db);
    ASSERT_FALSE(listed);
    EXPECT_EQ(sync_error_text(listed.error()), storage_text("onverwachte waarde in een kolom"));
    // Only user 2 is damaged, so user 1 still reads singly, while the list gives no partial
    // result.
    EXPECT_TRUE(get_pin(db, id_of(1)).value().has_value());
  }
}

// A link or member seen again, by this engine or another, keeps its first
// sighting; a link to the folder and one without an expiry read back as such.
TEST_F(PinsTest, LinksAndMemberKindsKeepTheirFirstSighting) {
  EXPECT_TRUE(load_link_pins(db()).value().empty());
  EXPECT_TRUE(load_member_kinds(db()).value().empty());
  const client::LinkPins first{{id_of(1), client::LinkPin{id_of(7), 1'700'000'000'000}},
                               {id_of(2), client::LinkPin{std::nullopt, std::nullopt}}};
  ASSERT_TRUE(save_link_pins(db(), first));
  // One batch mixes a known link with other contents, which must be ignored, and a new link, which
  // must be added.
  ASSERT_TRUE(save_link_pins(db(), {{id_of(1), client::LinkPin{id_of(8), 5}}, {id_of(3), client::LinkPin{}}}));
  client::LinkPins expected = first;
  expected.emplace(id_of(3), client::LinkPin{});
  EXPECT_EQ(load_link_pins(db()).value(), expected);

  ASSERT_TRUE(save_member_kinds(db(), {{id_of(4), false}, {id_of(5), true}}));
  ASSERT_TRUE(save_member_kinds(db(), {{id_of(4), true}, {id_of(6), false}}));
  EXPECT_EQ(load_member_kinds(db()).value(),
            (client::PseudoMemberPins{{id_of(4), false}, {id_of(5), true}, {id_of(6), false}}));
}

class TamperLogTest : public test::LocalStateTest {};

TEST_F(TamperLogTest, NewestReportIsPerUnitAndZeroWithoutOne) {
  // Zero means that the unit has no report, so ids of real reports have to lie above it.
  EXPECT_EQ(latest_tamper_id(db(), id_of(1)).value(), 0u);
  auto first = insert_tamper_log(
      db(), id_of(1), "rollback",
      "De server toont een oudere stand van de map dan al bekend was; de map is geblokkeerd.", 1000);
  auto second = insert_tamper_log(
      db(), id_of(2), "fork", "De server toont leden verschillende versies van de map; de map is geblokkeerd.", 2000);
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
  EXPECT_EQ(latest_tamper_id(db(), id_of(1)).value(), *first);
  EXPECT_EQ(latest_tamper_id(db(), id_of(2)).value(), *second);
  EXPECT_EQ(latest_tamper_id(db(), id_of(3)).value(), 0u);
  EXPECT_EQ((db().query_one<std::tuple<std::string, std::int64_t>>("SELECT kind, at_ms FROM tamper_log WHERE id = ?1",
                                                                   {*second})
                 .value()),
            std::make_tuple(std::string("fork"), std::int64_t{2000}));
}

TEST_F(TamperLogTest, ZeroAndNegativeIdsCountAsNoReport) {
  // The unit's highest id is now -4, so handing out the plain maximum would return a negative
  // number.
  ASSERT_TRUE(db().execute(
      "INSERT INTO tamper_log (id, folder_id, kind, detail, at_ms) VALUES (-4, ?1, 'other', 'x', 0)", {id_of(1)}));
  EXPECT_EQ(latest_tamper_id(db(), id_of(1)).value(), 0u);
  ASSERT_TRUE(db().execute(
      "INSERT INTO tamper_log (id, folder_id, kind, detail, at_ms) VALUES (0, ?1, 'other', 'x', 0)", {id_of(1)}));
  EXPECT_EQ(latest_tamper_id(db(), id_of(1)).value(), 0u);
}

}  // namespace
}  // namespace lockwren::sync::meta_pins_tamper_test
