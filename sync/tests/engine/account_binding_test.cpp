// Binding the local state to one account and server, what the binding tidies
// up, and the pins as store rows and profile records.
#include <lockwren/sync/engine/account_binding.hpp>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>

#include "outbox_fixture.hpp"

namespace lockwren::sync::account_binding_test {
namespace {

using test::id_of;

// Separates two outcomes: a failed read throws and so fails the test, while a key that is not
// there comes back as nullopt.
std::optional<std::string> meta(sqlite::Connection& db, std::string_view key) {
  auto value = get_meta(db, key);
  if (!value) throw std::runtime_error(sync_error_text(value.error()));
  return *value;
}

// Binds the fixture's one store again and again, as successive starts of the program on the same
// local state would.
class AccountBindingTest : public test::LocalStateTest {
 protected:
  // Makes a new sync_fs for each call, so only the store carries state from one binding to the
  // next. A failure to set up sync_fs throws, while the binding's own error is returned for the
  // test to inspect.
  tl::expected<AccountBinding, SyncError> bind(const Uuid& user, std::string_view server, bool always_local = false,
                                               const Uuid& writer = id_of(0x22)) {
    auto sync_fs = new_sync_fs({dir_.path()});
    if (!sync_fs) throw std::runtime_error(sync_error_text(sync_fs.error()));
    return bind_store_to_account(store(), **sync_fs, user, writer, server, always_local);
  }
};

// The first binding writes the account, server, writer, default policy and a new anchor
// generation. A later one for the same account replaces the writer id and keeps the rest, so
// anchors handed out under the old generation still match.
TEST_F(AccountBindingTest, AFreshDatabaseIsBoundAndASecondOpeningChangesOnlyTheWriter) {
  auto first = bind(id_of(0x11), "https://lockwren.example");
  ASSERT_TRUE(first) << sync_error_text(first.error());
  EXPECT_EQ(meta(db(), "user_id"), "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(meta(db(), "server"), "https://lockwren.example");
  EXPECT_EQ(meta(db(), "writer_id"), "22222222-2222-2222-2222-222222222222");
  EXPECT_EQ(meta(db(), "default_policy"), "online_only");
  EXPECT_TRUE(first->known_heads.empty());
  EXPECT_TRUE(first->pins.empty());
  EXPECT_FALSE(first->root_folder);
  // The value differs per database, so the test checks its form and that the stored row agrees
  // with the returned one.
  ASSERT_TRUE(client::wire::parse_hyphenated_uuid(first->anchor_generation));
  EXPECT_EQ(meta(db(), "anchor_generation"), first->anchor_generation);

  // Asks for always_local this time, which would show in default_policy if the binding overwrote a
  // policy that is already set.
  auto second = bind(id_of(0x11), "https://lockwren.example", true, id_of(0x33));
  ASSERT_TRUE(second) << sync_error_text(second.error());
  EXPECT_EQ(second->anchor_generation, first->anchor_generation);
  EXPECT_EQ(meta(db(), "writer_id"), "33333333-3333-3333-3333-333333333333");
  EXPECT_EQ(meta(db(), "default_policy"), "online_only") << "an existing policy stays";
}

// Account and server are compared as plain text, without normalising: one trailing slash already
// makes another server.
TEST_F(AccountBindingTest, AnotherAccountOrServerIsRefusedAndNothingIsWritten) {
  ASSERT_TRUE(bind(id_of(0x11), "https://lockwren.example"));
  struct Case {
    const char* name;
    Uuid user;
    const char* server;
  } cases[] = {
      {"another user", id_of(0x12), "https://lockwren.example"},
      {"a trailing slash", id_of(0x11), "https://lockwren.example/"},
      {"another server", id_of(0x11), "https://elders.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses a writer id of its own, so a binding that wrote before it checked would leave 0x44
    // behind in meta.
    auto refused = bind(c.user, c.server, false, id_of(0x44));
    ASSERT_FALSE(refused);
    EXPECT_EQ(sync_error_text(refused.error()), kOtherAccountText);
    EXPECT_EQ(meta(db(), "writer_id"), "22222222-2222-2222-2222-222222222222");
  }
  // An upper-case user id is another text.
  ASSERT_TRUE(set_meta(db(), "user_id", "AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA"));
  // The id is the same sixteen bytes, but the binding writes ids in lower case, so the comparison
  // with the stored upper-case text fails.
  auto upper = bind(id_of(0xaa), "https://lockwren.example");
  ASSERT_FALSE(upper);
  EXPECT_EQ(sync_error_text(upper.error()), kOtherAccountText);
}

// A lease is live only while its end lies after the clock: at 50'000 the ones ending at 49'999 and
// 50'000 go, and the one ending at 50'001 stays. A failed operation is queued again only if its
// error is exactly the bare 401 text.
TEST_F(AccountBindingTest, RunOutLeasesGoAndBare401OperationsAreQueuedAgain) {
  clock_->set(50'000);
  test::insert_folder(db(), id_of(0x40));
  test::insert_folder(db(), id_of(0x41));
  test::insert_folder(db(), id_of(0x42));
  test::lease_unit(db(), id_of(0x40), "weg-1", 49'999);
  test::lease_unit(db(), id_of(0x41), "weg-2", 50'000);
  test::lease_unit(db(), id_of(0x42), "levend-3", 50'001);
  // Carries an outcome as well as an error, so the test can see that requeueing clears both.
  const std::int64_t bare = test::add_op(db(), {.unit = id_of(0x40),
                                                .node = id_of(1),
                                                .state = OpState::failed,
                                                .error = std::string(kBare401Text),
                                                .outcome = std::string("{}")});
  const std::int64_t other = test::add_op(
      db(), {.unit = id_of(0x40), .node = id_of(2), .state = OpState::failed, .error = std::string("Iets anders.")});
  // Gives the operations a nonzero count, without which the reset to 0 attempts could not be seen.
  ASSERT_TRUE(db().execute("UPDATE outbox SET attempts = 3"));

  // Has to exist before the binding runs, because the log lines are written during it. Their order
  // is checked too: leases first, then the retried operations.
  client::log::Capture capture;
  ASSERT_TRUE(bind(id_of(0x11), "https://lockwren.example"));
  EXPECT_EQ(capture.texts("lockwren_sync::engine"),
            (std::vector<std::string>{"verlopen leases opgeruimd stale=2",
                                      "door een kale 401 mislukte opdrachten opnieuw retried=1"}));
  auto holders = db().query_all<std::string>("SELECT holder FROM leases ORDER BY holder");
  ASSERT_TRUE(holders);
  EXPECT_EQ(*holders, std::vector<std::string>{"levend-3"});
  const OutboxOp requeued = test::op_row(db(), bare);
  EXPECT_EQ(requeued.state, OpState::queued);
  EXPECT_EQ(requeued.attempts, 0u);
  EXPECT_FALSE(requeued.error);
  EXPECT_FALSE(requeued.outcome_json);
  // An operation that failed for another reason keeps its state; queueing it again would repeat a
  // request that was refused on its own merits.
  EXPECT_EQ(test::op_row(db(), other).state, OpState::failed);
}

// Only folder 0x41 gets a known head. Folder 0x40 has none and can still be the root, so the two
// are read independently.
TEST_F(AccountBindingTest, TheBindingReadsKnownHeadsPinsAndTheRootFolder) {
  test::insert_folder(db(), id_of(0x40));
  test::insert_folder(db(), id_of(0x41));
  core::ByteArray<32> hash{};
  hash.fill(0x77);
  ASSERT_TRUE(
      db().execute("UPDATE folders SET known_seq = 9, known_hash = ?1 WHERE folder_id = ?2", {hash, id_of(0x41)}));
  const PinRow pin{id_of(0x50), core::Bytes{1, 2, 3}, "ABCD EFGH", std::string("bea@voorbeeld.nl"), 1234, true};
  ASSERT_TRUE(upsert_pin(db(), pin));

  struct Case {
    const char* name;
    std::optional<std::string> root;
    std::optional<Uuid> expected;
  } cases[] = {
      {"no root", std::nullopt, std::nullopt},
      {"a root", "40404040-4040-4040-4040-404040404040", id_of(0x40)},
      {"not a UUID", "wortel", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's root, which the case without a root would otherwise inherit if
    // the table were reordered.
    ASSERT_TRUE(db().execute("DELETE FROM meta WHERE key = 'root_folder'"));
    if (c.root) {
      ASSERT_TRUE(set_meta(db(), "root_folder", *c.root));
    }
    auto bound = bind(id_of(0x11), "https://lockwren.example");
    ASSERT_TRUE(bound) << sync_error_text(bound.error());
    // Text that is not a UUID counts as no root folder and does not make the binding fail.
    EXPECT_EQ(bound->root_folder, c.expected);
    ASSERT_EQ(bound->known_heads.size(), 1u) << "a unit never loaded has no known head";
    EXPECT_EQ(bound->known_heads.at(id_of(0x41)), (client::KnownHead{9, hash}));
    ASSERT_EQ(bound->pins.size(), 1u);
    // Converts the pin back to a row, so one comparison covers the loading and both conversions
    // for every field.
    EXPECT_EQ(pin_row_from_pin(id_of(0x50), bound->pins.at(id_of(0x50))), pin);
  }
}

// The store keeps milliseconds and the profile seconds plus nanoseconds, where the nanoseconds are
// never negative. So -1 ms becomes second -1 plus 999'000'000 ns; plain division would give second
// 0 and a negative remainder.
TEST(PinRows, ConvertBetweenProfileAndStore) {
  struct Case {
    std::int64_t ms;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {0, 0, 0},
      {-1, -1, 999'000'000},
      {1'700'000'000'123, 1'700'000'000, 123'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    const PinRow row{id_of(1), core::Bytes{9}, "F", std::nullopt, c.ms, false};
    const client::Pin pin = pin_from_row(row);
    EXPECT_EQ(pin.first_seen, (client::wire::DateTime{c.seconds, c.nanos}));
    EXPECT_EQ(pin_row_from_pin(id_of(1), pin), row);
  }
  client::Pin fine;
  fine.first_seen = client::wire::DateTime{5, 999'999'999};
  // 5 s and 999'999'999 ns is 5'999.999999 ms, which is stored as 5'999 and not rounded to 6'000.
  // Going through the store can therefore lose the part below a millisecond.
  EXPECT_EQ(pin_row_from_pin(id_of(1), fine).first_seen_ms, 5'999) << "nanoseconds round down";
}

// An absent e-mail and an empty one are different values. Changing the user id makes the row one
// the map does not hold, and that counts as a difference as well.
TEST(PinRows, ADifferenceInAnyFieldCounts) {
  const PinRow stored{id_of(1), core::Bytes{1, 2}, "F", std::nullopt, 10, false};
  const std::map<Uuid, PinRow> map{{stored.user_id, stored}};
  // Each call changes a fresh copy, so the differences do not add up and each check tests a single
  // field.
  auto changed = [&](auto change) {
    PinRow row = stored;
    change(row);
    return pin_row_differs(map, row);
  };
  EXPECT_FALSE(changed([](PinRow&) {}));
  EXPECT_TRUE(changed([](PinRow& r) { r.confirmed = true; }));
  EXPECT_TRUE(changed([](PinRow& r) { r.email = ""; }));
  EXPECT_TRUE(changed([](PinRow& r) { r.first_seen_ms = 11; }));
  EXPECT_TRUE(changed([](PinRow& r) { r.account_public_keys.push_back(3); }));
  EXPECT_TRUE(changed([](PinRow& r) { r.fingerprint = "G"; }));
  EXPECT_TRUE(changed([](PinRow& r) { r.user_id = id_of(2); }));
}

}  // namespace
}  // namespace lockwren::sync::account_binding_test

namespace lockwren::sync::account_binding_test {
namespace {

// save_pins compares three things: the row to save, what this engine last knew and what the
// database holds now. 0x51 is written because the stored row is still the one last known. 0x52 is
// left alone because a row is there that this engine never saw. 0x53 is new to both and is
// inserted.
TEST_F(AccountBindingTest, SavedPinsNeverOverwriteAnotherProcesssPin) {
  const PinRow known{id_of(0x51), core::Bytes{1}, "A", std::nullopt, 1, false};
  const PinRow taken{id_of(0x52), core::Bytes{2}, "B", std::nullopt, 2, false};
  ASSERT_TRUE(upsert_pin(db(), known));
  // Another process pinned other keys for 0x52 after this engine loaded.
  ASSERT_TRUE(upsert_pin(db(), taken));
  // Leaves out 0x52 on purpose; that gap is how save_pins can tell that the stored row came from
  // elsewhere.
  const std::map<Uuid, PinRow> last_known{{known.user_id, known}};

  PinRow confirmed = known;
  confirmed.confirmed = true;
  PinRow mine{id_of(0x52), core::Bytes{9}, "Z", std::nullopt, 3, true};
  PinRow fresh{id_of(0x53), core::Bytes{3}, "C", std::nullopt, 4, false};
  client::log::Capture capture;
  auto saved = with_write_tx(store(), [&](Transaction& tx) {
    return save_pins(tx.db(), {confirmed, mine, fresh}, last_known);
  });
  // A skipped pin is logged but is no error, so the transaction commits and the other two pins are
  // saved.
  ASSERT_TRUE(saved) << sync_error_text(saved.error());
  EXPECT_EQ(capture.texts("lockwren_sync::engine"),
            std::vector<std::string>{"een pin is intussen door een ander proces gezet; niet overschreven"});
  auto rows = load_pins(db());
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<PinRow>{confirmed, taken, fresh}));
}

}  // namespace
}  // namespace lockwren::sync::account_binding_test
