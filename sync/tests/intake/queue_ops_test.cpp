// Queueing local changes: each operation in its own transaction on a real
// database, spool copies on a real directory.
#include <lockwren/sync/intake/queue_ops.hpp>

#include <gtest/gtest.h>

#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/outbox_transitions.hpp>
#include "outbox_fixture.hpp"

namespace lockwren::sync::queue_ops_test {
namespace {

using test::add_op;
using test::id_of;
using test::insert_folder;
using test::insert_node;
using test::name_bytes;
using test::op_row;
using test::OpSpec;

// Runs the queueing functions against the fixture's database and a spool directory on disk, then
// checks what they left in both. Tests seed rows with helpers such as add_op, place files with
// make_spool_file where a copy is involved, call the function under test and read the result back
// through op_row and the file system. Copies start under a "prep-" name and are expected under
// "tmp-" once a row refers to them. The tests share unit_, which SetUp inserts after the base
// fixture is ready.
class QueueOpsTest : public test::LocalStateTest {
 protected:
  // The base SetUp has to come first, because the later steps use its directory and database. A
  // failed assertion returns before fs_ is set from an error result.
  void SetUp() override {
    LocalStateTest::SetUp();
    auto fs = new_sync_fs({dir_.path()});
    ASSERT_TRUE(fs) << sync_error_text(fs.error());
    fs_ = *fs;
    insert_folder(db(), unit_);
  }
  std::filesystem::path spool(std::string_view name) const { return store().spool_dir() / std::string(name); }
  // Writes six bytes and then stamps the modification time, in that order because writing would
  // overwrite the stamp. A failed assertion here leaves only this helper, so the calling test
  // carries on.
  void make_spool_file(std::string_view name, std::int64_t modified_ms = 0) {
    test::write_file(spool(name), "inhoud");
    ASSERT_TRUE(fs_->set_mtime(spool(name), modified_ms));
  }
  std::int64_t op_count() { return *db().query_one<std::int64_t>("SELECT count(*) FROM outbox"); }
  const Store& store() const { return *store_; }
  Store& store() { return *store_; }

  std::shared_ptr<SyncFs> fs_;
  Uuid unit_ = id_of(0x11);
};

// The function gets the bare name "nieuw". For a queued row the copy moves from "prep-nieuw" to
// "tmp-nieuw" and the row names the latter. For an uploading row the call still succeeds but
// answers false, and both the row and the prepared file stay as they were.
TEST_F(QueueOpsTest, ReplacingQueuedContentAdoptsTheNewCopyOnlyWhileQueued) {
  struct Case {
    const char* name;
    OpState state;
    bool replaced;
  };
  const Case cases[] = {{"queued", OpState::queued, true}, {"taken by a round", OpState::uploading, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto op = add_op(db(), OpSpec{.unit = unit_, .node = id_of(0x21), .state = c.state, .spool = "tmp-oud"});
    make_spool_file("prep-nieuw");
    Hash32 hash{};
    hash.fill(7);
    auto done = replace_queued_content(store(), op, "nieuw", hash, 6, 5000, store().spool_dir(), *fs_);
    ASSERT_TRUE(done) << sync_error_text(done.error());
    EXPECT_EQ(*done, c.replaced);
    const auto row = op_row(db(), op);
    EXPECT_EQ(row.spool_name, c.replaced ? "tmp-nieuw" : "tmp-oud");
    EXPECT_EQ(std::filesystem::exists(spool("prep-nieuw")), !c.replaced);
    EXPECT_EQ(std::filesystem::exists(spool("tmp-nieuw")), c.replaced);
    // Both cases use the same file names, so leftovers must go: a "tmp-nieuw" from the queued case
    // would break the check that the uploading case creates none.
    std::filesystem::remove(spool("prep-nieuw"));
    std::filesystem::remove(spool("tmp-nieuw"));
  }
  // An operation id without a row is a storage error, which keeps it distinct from the plain false
  // given for a row that is no longer queued.
  auto missing = replace_queued_content(store(), 999, "nieuw", Hash32{}, 1, 1, store().spool_dir(), *fs_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SyncErrorKind::storage);
}

// The queued row takes the new parent and name together, while the committing row keeps its name
// and the call answers false.
TEST_F(QueueOpsTest, RenamingAQueuedOpLeavesATakenOneAlone) {
  const auto queued = add_op(db(), OpSpec{.unit = unit_, .node = id_of(0x21), .name = "a"});
  const auto taken = add_op(db(),
                            OpSpec{.unit = unit_, .node = id_of(0x22), .state = OpState::committing, .name = "b"});
  EXPECT_EQ(rename_queued_op(store(), queued, id_of(0x30), name_bytes("c")), true);
  EXPECT_EQ(rename_queued_op(store(), taken, id_of(0x30), name_bytes("c")), false);
  EXPECT_EQ(op_row(db(), queued).parent_id, id_of(0x30));
  EXPECT_EQ(op_row(db(), queued).name, name_bytes("c"));
  EXPECT_EQ(op_row(db(), taken).name, name_bytes("b"));
}

TEST_F(QueueOpsTest, InsertingAnOpChecksMovesParentsAndTheSpoolName) {
  const Uuid parent = id_of(0x30);
  insert_node(db(), unit_, parent);
  // This id has a remap to a live parent. The insert is expected to refuse it with NotFound
  // instead of following the remap to its target.
  const Uuid merged = id_of(0x31);
  ASSERT_TRUE(
      db().execute("INSERT INTO remaps (folder_id, from_id, to_id) VALUES (?1, ?2, ?3)", {unit_, merged, parent}));
  // Sets up a move under way: the node has a move row whose delete operation is already uploading.
  // Using this node either as the parent or as the item itself must give Busy for the unit.
  const Uuid moving = id_of(0x32);
  insert_node(db(), unit_, moving);
  const auto move = insert_move(db(), unit_, moving, id_of(0x12), 1);
  ASSERT_TRUE(move);
  const auto del = add_op(db(),
                          OpSpec{.unit = unit_, .node = moving, .kind = OpKind::Delete, .state = OpState::uploading});
  ASSERT_TRUE(insert_op_dep(db(), *move, del, kDeleteRole));

  struct Case {
    const char* name;
    Uuid node;
    std::optional<Uuid> parent;
    std::optional<std::string> copy;
    std::optional<std::string> row_spool;
    std::optional<SyncError> error;
  };
  // The copy is a bare name and the row holds the full one, so "a" has to pair with "tmp-a"; "b"
  // with "tmp-x" is refused. In the last case the names agree, so the failure comes from the
  // absent file.
  const Case cases[] = {
      {"a new file under a live parent", id_of(0x40), parent, "a", "tmp-a", std::nullopt},
      {"a new folder without a copy", id_of(0x41), parent, std::nullopt, std::nullopt, std::nullopt},
      {"the row names another copy", id_of(0x42), parent, "b", "tmp-x", storage_error(kSpoolNameMismatchText)},
      {"the parent was merged away", id_of(0x43), merged, std::nullopt, std::nullopt, SyncError::NotFound{}},
      {"the parent is moving away", id_of(0x44), moving, std::nullopt, std::nullopt, SyncError::Busy{unit_}},
      {"the item is moving away", moving, parent, std::nullopt, std::nullopt, SyncError::Busy{unit_}},
      {"the copy is gone", id_of(0x45), parent, "weg", "tmp-weg",
       storage_error("een spoolkopie is verdwenen voordat haar rij geschreven was")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "weg" gets no prepared file on purpose, which produces the vanished copy.
    if (c.copy && *c.copy != "weg") make_spool_file("prep-" + *c.copy);
    // Counted before the call so that a refused insert can be shown to leave no extra row behind.
    const auto before = op_count();
    OutboxOp op = new_outbox_op(unit_, c.node, OpKind::CreateFile, 1000);
    op.parent_id = c.parent;
    op.spool_name = c.row_spool;
    auto id = insert_op_with_spool_copy(store(), unit_, c.node, op, c.copy, store().spool_dir(), *fs_);
    if (c.error) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), *c.error);
      EXPECT_EQ(op_count(), before);
    } else {
      ASSERT_TRUE(id) << sync_error_text(id.error());
      EXPECT_EQ(op_row(db(), *id).spool_name, c.row_spool);
      if (c.copy) {
        EXPECT_TRUE(std::filesystem::exists(spool("tmp-" + *c.copy)));
      }
    }
  }
}

TEST_F(QueueOpsTest, RestoresAreQueuedOncePerTrashedItem) {
  const Uuid trashed = id_of(0x50);
  // The parent 0x30 and the version 7 given here are the values the queued restore must carry
  // below.
  insert_node(db(), unit_, trashed, id_of(0x30), 1, true, std::nullopt, 7);
  const Uuid live = id_of(0x51);
  insert_node(db(), unit_, live);
  // Four requests yield one restore: the second is a duplicate, the third item is not trashed and
  // the fourth has no node. These are skipped without an error.
  auto count = queue_restores(store(), {{unit_, trashed}, {unit_, trashed}, {unit_, live}, {unit_, id_of(0x52)}}, 4242);
  ASSERT_TRUE(count) << sync_error_text(count.error());
  EXPECT_EQ(*count, 1u);
  auto restores = *db().query_all<std::int64_t>("SELECT op_id FROM outbox WHERE kind = 6");
  ASSERT_EQ(restores.size(), 1u);
  const auto row = op_row(db(), restores[0]);
  EXPECT_EQ(row.base_version, 7u);
  EXPECT_EQ(row.parent_id, id_of(0x30));
  EXPECT_EQ(row.created_ms, 4242);
  EXPECT_EQ(row.state, OpState::queued);

  // Unlike an unknown item, an unknown unit makes the whole call fail, even when another entry
  // names a known one.
  auto unknown_unit = queue_restores(store(), {{unit_, trashed}, {id_of(0x99), trashed}}, 1);
  ASSERT_FALSE(unknown_unit);
  EXPECT_EQ(unknown_unit.error(), SyncError(SyncError::NotFound{}));
}

TEST_F(QueueOpsTest, ClassifyingTellsQueuedFailedAndInTransitCreates) {
  struct Case {
    const char* name;
    std::optional<OpState> create;
    NodeOpClass::Kind kind;
    Presence presence;
  };
  // Uploading and committing creates report the kind none, just like a missing or cancelled one,
  // so a caller must also read the presence to tell them apart. Failed and conflict share one
  // kind.
  const Case cases[] = {
      {"no op, no row", std::nullopt, NodeOpClass::Kind::none, Presence::absent},
      {"queued", OpState::queued, NodeOpClass::Kind::queued_create, Presence::present},
      {"uploading", OpState::uploading, NodeOpClass::Kind::none, Presence::in_transit},
      {"committing", OpState::committing, NodeOpClass::Kind::none, Presence::in_transit},
      {"failed", OpState::failed, NodeOpClass::Kind::failed_create, Presence::present},
      {"conflict", OpState::conflict, NodeOpClass::Kind::failed_create, Presence::present},
      {"cancelled", OpState::cancelled, NodeOpClass::Kind::none, Presence::absent},
  };
  // Each case gets its own node, 0x60 to 0x66, so operations from earlier cases cannot affect the
  // answer.
  std::uint8_t fill = 0x60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid node = id_of(fill++);
    if (c.create) add_op(db(), OpSpec{.unit = unit_, .node = node, .state = *c.create});
    auto answer = classify_node_op(store(), unit_, node);
    ASSERT_TRUE(answer) << sync_error_text(answer.error());
    EXPECT_EQ(answer->kind, c.kind);
    if (c.kind == NodeOpClass::Kind::none) {
      EXPECT_EQ(answer->presence, c.presence);
    }
    EXPECT_EQ(answer->op.has_value(), c.kind != NodeOpClass::Kind::none);
  }
  const Uuid mount = id_of(0x70);
  // The state is left at its default, yet the answer is in transit, where a queued file create
  // would be reported as queued_create.
  add_op(db(), OpSpec{.unit = unit_, .node = mount, .kind = OpKind::CreateMount, .mounted = id_of(0x71)});
  EXPECT_EQ(classify_node_op(store(), unit_, mount)->presence, Presence::in_transit);
}

TEST_F(QueueOpsTest, RepeatedCreatesMatchNameSizeAndBothParents) {
  const Uuid parent = id_of(0x30);
  const Uuid named = id_of(0x31);
  auto add = [&](const Uuid& under, const char* name, std::uint64_t size, OpKind kind = OpKind::CreateFile,
                 std::optional<std::string> spool = "tmp-x") {
    // The row count gives each operation a distinct node: the first insert uses 0x80, the next
    // 0x81.
    OutboxOp op = new_outbox_op(unit_, id_of(static_cast<std::uint8_t>(0x80 + op_count())), kind, 1);
    op.parent_id = under;
    op.name = name_bytes(name);
    op.size = size;
    op.spool_name = spool;
    return *insert_op(db(), op);
  };
  // The four operations between first and second each differ from first in one respect: size,
  // name, kind or the lack of a spool copy. None of them may match.
  const auto first = add(parent, "a", 3);
  add(parent, "a", 4);
  add(parent, "b", 3);
  add(parent, "a", 3, OpKind::CreateFolder);
  add(parent, "a", 3, OpKind::CreateFile, std::nullopt);
  const auto second = add(named, "a", 3);
  auto found = find_repeated_creates(db(), unit_, parent, {unit_, named}, name_bytes("a"), 3);
  ASSERT_TRUE(found) << sync_error_text(found.error());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].op.op_id, first);
  EXPECT_EQ((*found)[1].op.op_id, second);
  EXPECT_FALSE((*found)[0].done_unsettled);
  // The second parent counts only together with its unit. With 0x12 in the pair, the create under
  // named drops out and one match remains.
  auto other_unit = find_repeated_creates(db(), unit_, parent, {id_of(0x12), named}, name_bytes("a"), 3);
  EXPECT_EQ(other_unit->size(), 1u);
}

TEST_F(QueueOpsTest, OrphanSpoolFilesGoAndEverythingElseStays) {
  // A fixed clock makes the ages exact to the millisecond, and ten times the limit keeps the
  // oldest stamps above zero.
  const std::int64_t now = 10LL * kPrepSpoolMaxAgeMs;
  clock_->set(now);
  add_op(db(), OpSpec{.unit = unit_, .node = id_of(0x21), .spool = "tmp-genoemd"});
  struct Entry {
    const char* name;
    std::int64_t age_ms;  // negative: stamped in the future
    bool removed;
  };
  // A "tmp-" file goes at any age unless a row names it. A "prep-" file stays up to and including
  // the limit and goes one millisecond later; a stamp one minute ahead is tolerated, one two
  // limits ahead is not. Interrupted writes go only with a spool prefix and the long hexadecimal
  // suffix.
  const Entry entries[] = {
      {"tmp-genoemd", 0, false},
      {"tmp-wees", 0, true},
      {"prep-jong", 1000, false},
      {"prep-precies", kPrepSpoolMaxAgeMs, false},
      {"prep-oud", kPrepSpoolMaxAgeMs + 1, true},
      {"prep-toekomst", -(2 * kPrepSpoolMaxAgeMs), true},
      {"prep-even-vooruit", -60000, false},
      {"abc", 0, false},
      {"anders.bin", 0, false},
      // Writes into the spool that a crash stopped before their rename.
      {".prep-kopie.lockwren-0123456789abcdef.tmp", 0, true},
      {".tmp-kopie.lockwren-fedcba9876543210.tmp", 0, true},
      {".anders.lockwren-0123456789abcdef.tmp", 0, false},
      {".prep-kort.lockwren-0123.tmp", 0, false},
  };
  for (const auto& e : entries) make_spool_file(e.name, now - e.age_ms);
  // No row names this directory, but it must survive and stay out of the count, since only files
  // are removed.
  std::filesystem::create_directory(spool("tmp-map"));
  auto removed = clean_orphan_spool_files(store(), *fs_);
  ASSERT_TRUE(removed) << sync_error_text(removed.error());
  EXPECT_EQ(*removed, 5u);
  for (const auto& e : entries) EXPECT_EQ(std::filesystem::exists(spool(e.name)), !e.removed) << e.name;
  EXPECT_TRUE(std::filesystem::is_directory(spool("tmp-map")));

  // A missing spool directory counts as nothing to clean, not as an error.
  std::filesystem::remove_all(store().spool_dir());
  EXPECT_EQ(clean_orphan_spool_files(store(), *fs_), 0u);
}

}  // namespace
}  // namespace lockwren::sync::queue_ops_test
