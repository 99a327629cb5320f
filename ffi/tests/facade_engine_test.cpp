// The facade over a real engine with one folder on the loopback server.
#include <lockwren/ffi/actions.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/text_forms.hpp>

#include <algorithm>
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/reads/feed_ops.hpp>
#include <lockwren/sync/reads/unit_reads.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/pins.hpp>
#include "engine_device.hpp"

namespace lockwren::ffi {
namespace {

using Kind = FfiError::Kind;
using sync::test::Device;
using sync::test::run_task;

// Device A creates one folder and pulls it into its own store, and the facade under test stands on
// A's engine. Tests reach round the facade in two ways: by SQL on A's store, and through a second
// store handle on the same database file that plays another process.
class FacadeEngineTest : public sync::test::TwoDeviceTest {
 protected:
  void SetUp() override {
    open_devices(4096);
    // A fatal assertion inside open_devices returns from that function only, so SetUp has to look
    // for it before it uses the devices.
    if (HasFatalFailure()) return;
    auto created = a_creates_folder("Gedeeld", false);
    ASSERT_TRUE(created) << created.error();
    unit_ = created->folder_id;
    // The order matters: the list makes the unit known to the store, the pull brings its contents,
    // and only then can the root node be read.
    ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(a().engine_ptr())));
    a().pull(unit_);
    root_ = a().root_node(unit_);
    facade_ = std::make_shared<EngineFacade>(runtime_, a().engine_ptr());
  }

  std::string unit_key() const { return format_unit_key(unit_); }
  std::string root_key() const { return format_item_key(unit_, root_); }

  // Writes the content under device A's directory and returns the full path; queue_new_file
  // refuses a relative one.
  std::string spool_file(const std::string& name, const std::string& content) {
    const auto path = a().root() / name;
    client::testing::write_file(path, content);
    return path.string();
  }

  // One statement on the engine's database, in a write transaction of its own.
  void execute(const std::string& sql, const sync::sqlite::Params& params = {}) {
    auto ran = sync::with_write_tx(*a().engine().store,
                                   [&](sync::Transaction& tx) { return tx.db().execute(sql, params); });
    ASSERT_TRUE(ran) << sync::sync_error_text(ran.error());
  }

  sync::OpState op_state(const std::string& op_key) {
    // The op key is read as a decimal row id. A missing op fails the test, and done is returned
    // just to give the caller a value.
    auto op = sync::with_read_tx(*a().engine().store,
                                 [&](sync::Transaction& tx) { return sync::get_op(tx.db(), std::stoll(op_key)); });
    EXPECT_TRUE(op && *op) << op_key;
    return op && *op ? (*op)->state : sync::OpState::done;
  }

  Uuid unit_{};
  Uuid root_{};
  std::shared_ptr<EngineFacade> facade_;
};

TEST_F(FacadeEngineTest, UnitKeysOtherThanTheCanonicalFormAreNotFound) {
  // The key as formatted works, so the refusals below come from the form alone: capitals, braces,
  // or a third part after the item.
  EXPECT_EQ(facade_->unit_status(unit_key()).value().kind, UnitStatus::Kind::ok);
  std::string upper = unit_key();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(facade_->unit_status(upper).error(), FfiError{Kind::not_found});
  EXPECT_EQ(facade_->unit_status("{" + unit_key() + "}").error(), FfiError{Kind::not_found});
  EXPECT_EQ(facade_->item_view(root_key() + "/" + format_unit_key(root_)).error(), FfiError{Kind::not_found});
}

TEST_F(FacadeEngineTest, ARejectedSessionShowsForKnownUnitsOnly) {
  facade_->report_session_rejected();
  EXPECT_EQ(facade_->unit_status(unit_key()).value().kind, UnitStatus::Kind::session_rejected);
  // An unknown unit stays not_found while the session is rejected, so the rejection does not make
  // a unit appear to exist.
  EXPECT_EQ(facade_->unit_status(format_unit_key(sync::new_random_uuid())).error(), FfiError{Kind::not_found});
}

TEST_F(FacadeEngineTest, TheCursorJustReadGivesAnEmptyPageAndAnotherGenerationExpires) {
  auto cursor = facade_->changes_feed_cursor();
  ASSERT_TRUE(cursor) << client::account::ffi_error_kind_name(cursor.error().kind);
  auto page = facade_->changes_since(*cursor, 10);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->entries.empty());
  // An empty page hands back the same cursor, so a caller that keeps polling stays at its place.
  EXPECT_EQ(page->next_cursor, *cursor);
  EXPECT_FALSE(page->more);
  std::string other = *cursor;
  // The first character belongs to the generation, the part before the colon. Swapping it for
  // another one gives a cursor with the right position in a generation that is not the store's.
  other[0] = other[0] == 'x' ? 'y' : 'x';
  EXPECT_EQ(facade_->changes_since(other, 10).error(), FfiError{Kind::anchor_expired});
}

// An anchor that cannot serve at all is marked before it is answered
// expired, so the next scan knows it may meet copies; one that only fell
// below the floor is not.
TEST_F(FacadeEngineTest, AnUnusableAnchorIsMarkedAndOneBelowTheFloorIsNot) {
  // Reads the stamp that goes up by one with each marking. The lambda names its return type
  // because its two returns, an error and a value, have different types.
  const auto stamp = [&] {
    return sync::with_read_tx(*a().engine().store,
                              [](sync::Transaction& tx) -> tl::expected<std::uint64_t, sync::SyncError> {
                                auto read = sync::read_scan_flag_stamp(tx.db());
                                if (!read) return tl::unexpected(read.error());
                                return *read;
                              })
        .value();
  };
  ASSERT_TRUE(facade_->set_node_policy(root_key(), 0));  // a feed of two entries at least
  const auto current = facade_->changes_feed_cursor().value();
  // A cursor is the generation, a colon and a position: "g1:7" splits into "g1" and 7.
  const std::string generation = current.substr(0, current.find(':'));
  const std::uint64_t position = std::stoull(current.substr(current.find(':') + 1));
  ASSERT_GT(position, 1U);
  ASSERT_TRUE(
      sync::with_write_tx(*a().engine().store, [&](sync::Transaction& tx) -> tl::expected<void, sync::SyncError> {
        // The floor goes to one below the current position. With position 2 the floor is 1, so a
        // cursor at 0 falls below it while the current one still serves. The check above that
        // position exceeds 1 keeps the floor from being 0.
        auto raised = tx.db().execute("UPDATE folders SET feed_floor = ?1", {static_cast<std::int64_t>(position - 1)});
        if (!raised) return tl::unexpected(raised.error());
        return {};
      }));
  struct Case {
    std::string cursor;
    bool marked;
  };
  const Case cases[] = {
      {generation + ":0", false},                               // below the floor
      {generation + ":" + std::to_string(position + 1), true},  // beyond the counter
      {"x" + current, true},                                    // another generation
      {"geen cursor", true},                                    // unreadable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    // Read afresh for every case, because the marks of earlier cases add up.
    const std::uint64_t before = stamp();
    // The caller gets the same answer in all four cases; the stamp alone shows which of them was
    // marked.
    EXPECT_EQ(facade_->changes_since(c.cursor, 10).error(), FfiError{Kind::anchor_expired});
    EXPECT_EQ(stamp(), c.marked ? before + 1 : before);
  }
  EXPECT_TRUE(facade_->changes_since(current, 10)) << "the current anchor still serves";
}

TEST_F(FacadeEngineTest, PagesHoldAtLeastOneAndAtMostFiveHundredEntries) {
  auto start = facade_->changes_feed_cursor().value();
  const std::string generation = start.substr(0, start.find(':'));
  auto zero = facade_->changes_since(generation + ":0", 0);
  ASSERT_TRUE(zero);
  // A page size of 0 is no error and brings at most one entry.
  EXPECT_LE(zero->entries.size(), 1U);
  ASSERT_TRUE(facade_->set_node_policy(root_key(), 0));
  auto after = facade_->changes_since(start, 10000);
  ASSERT_TRUE(after);
  // The policy change adds one entry after start, so the large page size still yields a single
  // entry and the page ends at the current cursor.
  ASSERT_EQ(after->entries.size(), 1U);
  EXPECT_EQ(after->entries[0].item_key, root_key());
  EXPECT_EQ(after->next_cursor, facade_->changes_feed_cursor().value());
}

TEST_F(FacadeEngineTest, AFreshDatabaseHasCursorPositionZero) {
  auto fresh = sync::open_store(a().root() / "leeg.sqlite", sync::system_clock());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(sync::with_write_tx(**fresh, [](sync::Transaction& tx) -> tl::expected<void, sync::SyncError> {
    // The new store has no anchor generation of its own yet, and the feed cannot be read without
    // one, so the test writes "g1" itself.
    auto set = sync::set_meta(tx.db(), sync::kAnchorGenerationKey, "g1");
    if (!set) return tl::unexpected(set.error());
    return {};
  }));
  // The facade reads the store through the engine on each call, so replacing it here takes effect
  // without a new facade.
  a().engine().store = *fresh;
  EXPECT_EQ(facade_->changes_feed_cursor().value(), "g1:0");
}

// A store that keeps no anchor generation fails every feed read before it
// judges the cursor, and so writes no expiry marks.
TEST_F(FacadeEngineTest, WithoutAnAnchorGenerationEveryCursorFailsAndNothingIsMarked) {
  auto fresh = sync::open_store(a().root() / "leeg.sqlite", sync::system_clock());
  ASSERT_TRUE(fresh);
  a().engine().store = *fresh;
  const FfiError local_state{Kind::storage, 0, "local_state"};
  // An unreadable cursor, a well-formed one and one with a bad position all give the same storage
  // error. If the cursor were judged first, the unreadable one would be answered as expired.
  for (const char* cursor : {"geen cursor", "g1:0", "g1:x"}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(facade_->changes_since(cursor, 10).error(), local_state);
  }
  EXPECT_EQ(facade_->changes_feed_cursor().error(), local_state);
  auto marks = sync::with_read_tx(
      **fresh, [](sync::Transaction& tx) { return tx.db().query_one<std::int64_t>("SELECT count(*) FROM meta"); });
  // The table has no rows at all, so the failed reads wrote neither a mark nor a generation.
  EXPECT_EQ(marks.value(), 0);
}

// An item without a node row whose queued work still names it is settling,
// so renaming it is busy rather than not found.
TEST_F(FacadeEngineTest, AnItemWithoutARowIsSettlingWhileQueuedWorkNamesIt) {
  const Uuid gone = sync::new_random_uuid();
  const std::string key = format_item_key(unit_, gone);
  // The state codes seen in these tests are 0 for an item that is present, 1 while queued work
  // still names a missing one, and 2 when nothing does.
  EXPECT_EQ(facade_->item_state(key).value(), 2);
  EXPECT_EQ(facade_->queue_rename(key, 0, std::nullopt, std::string_view("nieuw")).error(), FfiError{Kind::not_found});
  auto queued = sync::with_write_tx(*a().engine().store, [&](sync::Transaction& tx) {
    // Only an outbox row is written and still no node row, so the step from 2 to 1 comes from the
    // queued op alone.
    return sync::insert_op(tx.db(), sync::new_outbox_op(unit_, gone, sync::OpKind::Modify, 1));
  });
  ASSERT_TRUE(queued);
  EXPECT_EQ(facade_->item_state(key).value(), 1);
  EXPECT_EQ(facade_->queue_rename(key, 0, std::nullopt, std::string_view("nieuw")).error(), (FfiError{Kind::busy, 0}));
}

// Revoking a deletion cancels the item's queued deletion only; a queued
// modify of it stays, and a deletion that left the queue is busy.
TEST_F(FacadeEngineTest, RevokingADeleteCancelsOnlyTheQueuedDeletion) {
  auto created = facade_->queue_new_file(root_key(), "brief.txt", spool_file("brief.txt", "een"), false);
  ASSERT_TRUE(created) << client::account::ffi_error_kind_name(created.error().kind);
  // The file is pushed and pulled back first, so that the modify and the deletion below are queued
  // against a version the server has given and the creation is no longer pending.
  ASSERT_TRUE(run_task(runtime_, facade_->run_push(unit_key())));
  a().pull(unit_);
  const std::string key = created->item.key;
  auto item = facade_->item_view(key);
  ASSERT_TRUE(item && *item);
  const std::uint64_t version = (*item)->version;
  auto modified = facade_->queue_modify(key, version, spool_file("brief-2.txt", "twee"));
  ASSERT_TRUE(modified) << client::account::ffi_error_kind_name(modified.error().kind);

  ASSERT_TRUE(facade_->revoke_delete(key)) << "no deletion: nothing to revoke";
  EXPECT_EQ(op_state(modified->op_key), sync::OpState::queued);

  auto deleted = facade_->queue_delete_tree(key, version);
  ASSERT_TRUE(deleted) << client::account::ffi_error_kind_name(deleted.error().kind);
  ASSERT_EQ(deleted->size(), 1U);
  // State 2 reads back as uploading, which means the deletion has left the queue. The revoke is
  // refused as busy and changes nothing.
  execute("UPDATE outbox SET state = 2 WHERE op_id = ?1", {std::stoll(deleted->front())});
  EXPECT_EQ(facade_->revoke_delete(key).error(), (FfiError{Kind::busy, 0}));
  EXPECT_EQ(op_state(deleted->front()), sync::OpState::uploading);
  // Puts the deletion back in the queue, so that the same revoke can now cancel it.
  execute("UPDATE outbox SET state = 1 WHERE op_id = ?1", {std::stoll(deleted->front())});

  ASSERT_TRUE(facade_->revoke_delete(key));
  EXPECT_EQ(op_state(deleted->front()), sync::OpState::cancelled);
  // The modify was queued before the deletion and names the same item, so this shows that the
  // revoke selects by kind of op and not by item alone.
  EXPECT_EQ(op_state(modified->op_key), sync::OpState::queued);
}

TEST_F(FacadeEngineTest, PolicyCodesAboveTwoCountAsKeptLocal) {
  // Code 7 is stored as 1 and not refused, while 2 is kept as it is. Both the item's own policy
  // and the effective one show the 1.
  ASSERT_TRUE(facade_->set_node_policy(root_key(), 7));
  EXPECT_EQ(facade_->item_view(root_key()).value()->policy, 1);
  EXPECT_EQ(facade_->effective_policy(root_key()).value(), 1);
  ASSERT_TRUE(facade_->set_node_policy(root_key(), 2));
  EXPECT_EQ(facade_->item_view(root_key()).value()->policy, 2);
}

TEST_F(FacadeEngineTest, RefusedOpKeysAndRenames) {
  // The two calls treat an unreadable op key differently: the lookup succeeds with no item, the
  // cancel fails with not_found.
  EXPECT_EQ(facade_->op_item_view("abc").value(), std::nullopt);
  EXPECT_EQ(facade_->cancel_outbox_op("abc").error(), FfiError{Kind::not_found});
  // A rename with both optional arguments empty asks for nothing and is refused. With a name given
  // it is still refused here, because the item is the unit's root.
  EXPECT_EQ(facade_->queue_rename(root_key(), 0, std::nullopt, std::nullopt).error(), FfiError{Kind::invalid_name});
  EXPECT_EQ(facade_->queue_rename(root_key(), 0, std::nullopt, std::string_view("nieuw")).error(),
            FfiError{Kind::invalid_name});
  EXPECT_EQ(facade_->queue_new_file(root_key(), "a.txt", "relatief/a.txt", false).error(),
            (FfiError{Kind::storage, 0, "path"}));
  // None of the refused calls above left an op in the queue.
  EXPECT_EQ(facade_->pending_op_count().value(), 0U);
}

TEST_F(FacadeEngineTest, AQueuedFileIsListedWithItsOpAndPushed) {
  auto queued = facade_->queue_new_file(root_key(), "notitie.txt", spool_file("notitie.txt", "hallo"), false);
  ASSERT_TRUE(queued) << client::account::ffi_error_kind_name(queued.error().kind);
  EXPECT_EQ(queued->item.name, "notitie.txt");
  EXPECT_EQ(queued->item.parent_key, root_key());
  EXPECT_EQ(facade_->pending_op_count().value(), 1U);
  auto listed = facade_->list_children(root_key());
  // The file is listed before any push, with the same key that queueing returned, so a caller can
  // use that key at once.
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].key, queued->item.key);
  EXPECT_EQ(facade_->op_item_view(queued->op_key).value(), queued->item);
  EXPECT_EQ(facade_->item_state(queued->item.key).value(), 0);

  auto pushed = run_task(runtime_, facade_->run_push(unit_key()));
  ASSERT_TRUE(pushed) << client::account::ffi_error_kind_name(pushed.error().kind);
  EXPECT_EQ(pushed->unit_key, unit_key());
  ASSERT_EQ(pushed->outcomes.size(), 1U);
  // The outcome carries the op key given at queueing, which lets a caller match results to what it
  // queued.
  EXPECT_EQ(pushed->outcomes[0].op_key, queued->op_key);
}

// Another process of the same device: its own store handle and its own holder.
TEST_F(FacadeEngineTest, ALeaseOfAnotherHolderMakesAnActionBusyAtOnceWithNothingWritten) {
  auto other = sync::open_store(setup_.database(), sync::system_clock());
  ASSERT_TRUE(other);
  ASSERT_TRUE(sync::with_write_tx(**other, [&](sync::Transaction& tx) -> tl::expected<void, sync::SyncError> {
    auto taken = sync::acquire_lease(tx.db(), unit_, "ander-proces", tx.now_ms(), sync::kUnitLeaseMs);
    // acquire_lease reports a lease it could not get as false and not as an error. Turning that
    // into an error makes the transaction fail and stops the test here.
    if (!taken || !*taken) return tl::unexpected(sync::SyncError(sync::SyncError::Busy{unit_}));
    return {};
  }));
  bool ran = false;
  // A lambda coroutine reads its captures from the closure, not from its own frame. The action has
  // to live until the awaited call is done, as this local variable does.
  UnitAction action = [&ran](ActionContext&, Uuid) -> boost::asio::awaitable<client::ClientResult<void>> {
    ran = true;
    co_return client::ClientResult<void>{};
  };
  auto done = run_task(runtime_, run_unit_action(facade_, unit_key(), action));
  // The lease is asked for before the action starts, so the refusal comes without a wait for the
  // other holder and the action's body is never entered.
  EXPECT_EQ(done.error(), (FfiError{Kind::busy, 0}));
  EXPECT_FALSE(ran);
  auto holders = sync::with_read_tx(**other, [&](sync::Transaction& tx) {
    return tx.db().query_all<std::string>("SELECT holder FROM leases WHERE folder_id = ?1", {unit_});
  });
  // The other holder's row is the only one left, so the refused attempt neither replaced it nor
  // added its own.
  EXPECT_EQ(holders.value(), std::vector<std::string>{"ander-proces"});
}

// Device B signed out over three units: the second asks for its owner's
// confirmation, the third is held by another process. The report names those
// two, the third's action never runs and the first's does.
TEST_F(FacadeEngineTest, SigningADeviceOutOverThreeUnitsNamesTheUnconfirmedAndTheFailedOnes) {
  auto second = a_creates_folder("Tweede", false);
  ASSERT_TRUE(second);
  auto third = a_creates_folder("Derde", false);
  ASSERT_TRUE(third);
  // Makes the two new units known to A's store, so that the sign-out goes over them as well.
  ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(a().engine_ptr())));
  auto other = sync::open_store(setup_.database(), sync::system_clock());
  ASSERT_TRUE(other);
  // The other process holds the third unit only, which makes that one fail while the rest go on.
  ASSERT_TRUE(sync::with_write_tx(**other, [&](sync::Transaction& tx) -> tl::expected<void, sync::SyncError> {
    auto taken = sync::acquire_lease(tx.db(), third->folder_id, "ander-proces", tx.now_ms(), sync::kUnitLeaseMs);
    if (!taken || !*taken) return tl::unexpected(sync::SyncError(sync::SyncError::Busy{third->folder_id}));
    return {};
  }));
  const Uuid signed_out = b().engine().identity.writer_id;
  const Uuid unconfirmed = second->folder_id;
  std::vector<Uuid> ran;
  // The sign-out calls this with the writer id read from the device key and gets back the action
  // to run on each unit.
  auto revoke = [&](Uuid writer) -> UnitAction {
    EXPECT_EQ(writer, signed_out);
    // ran is shared by reference, since the test reads it afterwards, and unconfirmed is copied
    // into the closure.
    return [&ran, unconfirmed](ActionContext&, Uuid unit) -> boost::asio::awaitable<client::ClientResult<void>> {
      ran.push_back(unit);
      if (unit == unconfirmed) {
        // A NotTrusted error puts the unit in the unconfirmed list and not in the failed one. It
        // does not end the sign-out, whose report still succeeds.
        co_return tl::unexpected(client::ClientError(client::ClientError::NotTrusted{"vinger", std::nullopt, {}, 0}));
      }
      co_return client::ClientResult<void>{};
    };
  };
  ASSERT_TRUE(run_task(runtime_, facade_->step_up_start()));
  const std::string code = setup_.server().driver().totp_code("ada@voorbeeld.nl");
  ASSERT_TRUE(run_task(runtime_, facade_->step_up_finish(core::SecretString(code.begin(), code.end()))));
  auto report = run_task(runtime_, sign_out_device(facade_, format_unit_key(signed_out), revoke));
  ASSERT_TRUE(report) << client::account::ffi_error_kind_name(report.error().kind);
  EXPECT_EQ(report->unconfirmed, std::vector<std::string>{format_unit_key(unconfirmed)});
  EXPECT_EQ(report->failed, std::vector<std::string>{format_unit_key(third->folder_id)});
  // Looks for membership only, so the order in which the units are visited does not matter.
  EXPECT_NE(std::find(ran.begin(), ran.end(), unit_), ran.end());
  EXPECT_EQ(std::find(ran.begin(), ran.end(), third->folder_id), ran.end()) << "the busy unit's action never ran";
}

TEST_F(FacadeEngineTest, APinAnotherProcessStoredDuringTheActionSurvives) {
  auto other = sync::open_store(setup_.database(), sync::system_clock());
  ASSERT_TRUE(other);
  const Uuid bob = sync::new_random_uuid();
  const Uuid carol = sync::new_random_uuid();
  const sync::PinRow theirs{bob, core::Bytes{1, 2, 3}, "hun-vinger", std::nullopt, 5, true};
  UnitAction action = [&](ActionContext& context, Uuid) -> boost::asio::awaitable<client::ClientResult<void>> {
    // Meanwhile another process pins Bob.
    auto stored = sync::with_write_tx(**other, [&](sync::Transaction& tx) -> tl::expected<void, sync::SyncError> {
      auto up = sync::upsert_pin(tx.db(), theirs);
      if (!up) return tl::unexpected(up.error());
      return {};
    });
    EXPECT_TRUE(stored);
    // The action's account state now holds its own pin for Bob, with another fingerprint than the
    // row just stored, and a pin for Carol that the store does not have.
    context.account.pins[bob] = sync::pin_from_row({bob, core::Bytes{9, 9}, "mijn-vinger", std::nullopt, 6, false});
    context.account.pins[carol] = sync::pin_from_row({carol, core::Bytes{7}, "carol", std::nullopt, 7, true});
    co_return client::ClientResult<void>{};
  };
  auto done = run_task(runtime_, run_unit_action(facade_, unit_key(), action));
  ASSERT_TRUE(done) << client::account::ffi_error_kind_name(done.error().kind);
  auto pins = sync::with_read_tx(**other, [](sync::Transaction& tx) { return sync::load_pins(tx.db()); });
  ASSERT_TRUE(pins);
  std::map<Uuid, sync::PinRow> by_user;
  for (const auto& pin : *pins) by_user.emplace(pin.user_id, pin);
  // The write-back adds what is missing and leaves a row that appeared meanwhile: Bob keeps
  // "hun-vinger" and every other field of theirs, and Carol is added.
  EXPECT_EQ(by_user.at(bob), theirs);
  EXPECT_EQ(by_user.at(carol).fingerprint, "carol");
}

// Two actions of this engine on one unit: the second takes the lease while
// the first runs and waits for the account state; the first one's end (its
// pin written back) leaves the lease to the second, and the last gives it back.
TEST_F(FacadeEngineTest, TwoActionsOfOneEngineOnOneUnitKeepTheLeaseUntilTheLastEnds) {
  auto other = sync::open_store(setup_.database(), sync::system_clock());
  ASSERT_TRUE(other);
  // Waits on a timer inside the coroutine, which gives the worker back to the runtime. A blocking
  // sleep could hold up the other action.
  auto pause = []() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  const Uuid marker = sync::new_random_uuid();
  std::vector<std::string> during_second;
  // Off the runtime's workers, as every store transaction.
  auto marker_stored = [marker](sync::Store& store) {
    return sync::with_read_tx(store, [&](sync::Transaction& tx) -> tl::expected<bool, sync::SyncError> {
      auto pins = sync::load_pins(tx.db());
      if (!pins) return tl::unexpected(pins.error());
      return std::any_of(pins->begin(), pins->end(), [&](const auto& pin) { return pin.user_id == marker; });
    });
  };
  auto holders = [this](sync::Store& store) {
    return sync::with_read_tx(store, [&](sync::Transaction& tx) {
      return tx.db().query_all<std::string>("SELECT holder FROM leases WHERE folder_id = ?1", {unit_});
    });
  };
  UnitAction second = [&](ActionContext&, Uuid) -> boost::asio::awaitable<client::ClientResult<void>> {
    // At most 500 rounds of 20 ms, about 10 s, so the test ends even if the pin never appears.
    for (int i = 0; i < 500; ++i) {  // until the first action's write-back has landed
      if ((co_await sync::run_on_store(runtime_, *other, marker_stored)).value()) break;
      co_await pause();
    }
    // Read after the first action's pin has landed while the second is still running. Had the
    // first one's end deleted the lease, this list would be empty.
    during_second = (co_await sync::run_on_store(runtime_, *other, holders)).value();
    co_return client::ClientResult<void>{};
  };
  // Declared outside the first action, so the test can wait for the second after the first has
  // returned.
  std::future<FfiResult<void>> two;
  UnitAction first = [&](ActionContext& context, Uuid) -> boost::asio::awaitable<client::ClientResult<void>> {
    // Started from inside the first action, when that one already holds the lease. Both run under
    // the same holder, so the second is let in and not refused as busy.
    two = boost::asio::co_spawn(runtime_.io_context(), run_unit_action(facade_, unit_key(), second),
                                boost::asio::use_future);
    // 50 rounds of 20 ms give the second about one second to take the lease before the first ends.
    for (int i = 0; i < 50; ++i) co_await pause();  // the second takes its lease meanwhile
    // The pin doubles as a signal: it reaches the database only with the write-back after this
    // action, which is what the second action polls for.
    context.account.pins[marker] = sync::pin_from_row({marker, core::Bytes{1}, "eerste", std::nullopt, 1, true});
    co_return client::ClientResult<void>{};
  };
  ASSERT_TRUE(run_task(runtime_, run_unit_action(facade_, unit_key(), first)));
  // The second action has to be finished before the lease is checked, since the last one to end
  // gives it back.
  ASSERT_TRUE(two.get());
  // One row with the engine's own holder, so two actions on a unit share a lease row and do not
  // add one each.
  EXPECT_EQ(during_second, std::vector<std::string>{a().engine().config.holder});
  EXPECT_TRUE(holders(**other).value().empty());
}

// The action succeeds, but its pin cannot be written back or its lease not
// given back: the caller sees that storage error, and the lease stays.
TEST_F(FacadeEngineTest, AFailedWriteBackFailsASucceededActionAndTheLeaseStays) {
  auto other = sync::open_store(setup_.database(), sync::system_clock());
  ASSERT_TRUE(other);
  // Runs through the second handle. A trigger is part of the database file, so it also binds the
  // statements of the engine's own handle.
  auto run_sql = [&](const std::string& sql) {
    return sync::with_write_tx(**other, [&](sync::Transaction& tx) { return tx.db().execute(sql); });
  };
  // RAISE(ABORT) makes the statement that fired the trigger fail. The first trigger blocks the
  // insert of the pin, the second blocks the delete that gives the lease back.
  const char* const refusals[] = {
      "CREATE TRIGGER vast BEFORE INSERT ON pins BEGIN SELECT RAISE(ABORT, 'vast'); END",
      "CREATE TRIGGER vast BEFORE DELETE ON leases BEGIN SELECT RAISE(ABORT, 'vast'); END",
  };
  for (const char* refusal : refusals) {
    SCOPED_TRACE(refusal);
    // A new user in each round, so that the pin is missing from the table and the write-back has
    // to insert it.
    const Uuid user = sync::new_random_uuid();
    UnitAction action = [&](ActionContext& context, Uuid) -> boost::asio::awaitable<client::ClientResult<void>> {
      // Installed once the action is running, so taking the lease has already passed and only the
      // steps after the action can fail.
      EXPECT_TRUE(run_sql(refusal));  // meanwhile the database starts refusing
      context.account.pins[user] = sync::pin_from_row({user, core::Bytes{1}, "vinger", std::nullopt, 1, true});
      co_return client::ClientResult<void>{};
    };
    auto done = run_task(runtime_, run_unit_action(facade_, unit_key(), action));
    ASSERT_FALSE(done);
    // The action itself returned success, so this error comes from the steps behind it. Both
    // refusals look the same to the caller.
    EXPECT_EQ(done.error(), (FfiError{Kind::storage, 0, "local_state"}));
    ASSERT_TRUE(run_sql("DROP TRIGGER vast"));
    auto holders = sync::with_read_tx(**other, [&](sync::Transaction& tx) {
      return tx.db().query_all<std::string>("SELECT holder FROM leases WHERE folder_id = ?1", {unit_});
    });
    EXPECT_EQ(holders.value(), std::vector<std::string>{a().engine().config.holder});
    // The lease left behind is removed by hand, so that the next round starts without one.
    ASSERT_TRUE(run_sql("DELETE FROM leases"));
  }
}

TEST_F(FacadeEngineTest, ALongActionLearnsBeforeItsCommitThatItsLeaseWasTakenOver) {
  auto other = sync::open_store(setup_.database(), sync::system_clock());
  ASSERT_TRUE(other);
  // An empty optional means the call was never reached, which keeps that apart from a call that
  // returned an error.
  std::optional<tl::expected<void, sync::SyncError>> kept_before;
  std::optional<tl::expected<void, sync::SyncError>> kept_after;
  UnitAction action = [&](ActionContext& context, Uuid) -> boost::asio::awaitable<client::ClientResult<void>> {
    kept_before = co_await context.keep_lease();
    // The lease ran out and another process took it over.
    auto taken = sync::with_write_tx(**other, [&](sync::Transaction& tx) -> tl::expected<void, sync::SyncError> {
      // Deleting the row and taking the lease under another name has the same effect as a lease
      // that ran out and was taken over, without waiting for the time to pass.
      auto gone = tx.db().execute("DELETE FROM leases WHERE folder_id = ?1", {unit_});
      if (!gone) return tl::unexpected(gone.error());
      auto leased = sync::acquire_lease(tx.db(), unit_, "ander-proces", tx.now_ms(), sync::kUnitLeaseMs);
      if (!leased) return tl::unexpected(leased.error());
      return {};
    });
    EXPECT_TRUE(taken);
    // Asked again after the takeover, keep_lease answers busy, because the row now names another
    // holder.
    kept_after = co_await context.keep_lease();
    co_return client::ClientResult<void>{};
  };
  // The run still succeeds although the lease was lost, since the action ignored the second answer
  // and returned success. An action that commits something has to check keep_lease itself just
  // before it does.
  ASSERT_TRUE(run_task(runtime_, run_unit_action(facade_, unit_key(), action)));
  ASSERT_TRUE(kept_before && kept_after);
  EXPECT_TRUE(*kept_before);
  ASSERT_FALSE(*kept_after);
  EXPECT_EQ(kept_after->error().kind(), sync::SyncErrorKind::busy);
}

}  // namespace
}  // namespace lockwren::ffi
