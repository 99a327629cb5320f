// A folder listing on a real database: the records it builds from the
// columns it reads equal the records of the whole rows, the creations it
// lists are exactly those their ops describe, and the work it does follows
// the waiting creations, not the settled ones.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/sync/reads/engine_reads.hpp>
#include <lockwren/sync/reads/item_records.hpp>
#include <lockwren/sync/tables/move_rows.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include "loaded_unit.hpp"
#include "move_tree.hpp"

namespace lockwren::sync::child_listing_test {
namespace {

using test::add_op;
using test::id_of;
using test::numbered_id;
using test::OpSpec;

const Uuid kUnit = test::kLoadedUnit;
const Uuid kRoot = test::kLoadedRoot;

// Keeps the order of the records, so comparing the result with a list of ids checks the order of a
// listing too.
std::vector<Uuid> listed_ids(const std::vector<ItemRecord>& items) {
  std::vector<Uuid> out;
  for (const auto& item : items) out.push_back(item.node_id);
  return out;
}

// The connection opened while this is registered is handed to the test.
std::atomic<sqlite3*> g_opened{nullptr};
// An SQLite auto-extension: SQLite calls it for each connection it opens while it is registered.
// Any result other than SQLITE_OK would make the open fail.
int catch_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  g_opened = db;
  return SQLITE_OK;
}

// SQLite calls this at each jump of a statement's program: about one call
// per row a statement visits.
int count_step(void* counter) {
  ++*static_cast<std::int64_t*>(counter);
  // Zero lets the statement run on; a progress handler that returns anything else interrupts it.
  return 0;
}

// Fixture with two kinds of help: rows and outcomes to fill the unit with, and a way to measure
// how much work a listing does. For the second, counted_connection attaches a step counter to a
// connection of its own and expect_steps_stay_flat compares two readings of it, so rows written
// through db() do not count.
class ChildListingTest : public test::LoadedUnitTest {
 protected:
  // A failed ASSERT here returns from put only; the calling test is marked as failed but runs on.
  void put(NodeRow node) { ASSERT_TRUE(upsert_node(db(), node)); }

  // A file under the root with every column set, the block list included.
  static NodeRow full_file(const Uuid& node, std::string_view name) {
    NodeRow row = test::node_row(kUnit, node, name, 6);
    row.parent_id = kRoot;
    row.extra = {7, 7, 7};
    row.meta_version = 5;
    return row;
  }

  static std::string done_at(const Uuid& node, std::uint64_t version) {
    // The version before the one reached is derived as version - 1. The type is unsigned, so pass
    // 1 or higher: 0 would wrap to the largest value.
    return outcome_json(OpOutcome{OpOutcome::Done{kUnit, node, version}}, version - 1, 0);
  }

  // A bare connection of its own on the test's database, each step of its
  // statements counted in steps_.
  sqlite::Connection counted_connection() {
    // The registration holds for the whole process, which is why it is cancelled straight after
    // the one open it is meant for. Left in place, it would also catch connections opened later.
    // The cast is there because SQLite takes the entry point as a plain void function.
    EXPECT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(catch_connection)), SQLITE_OK);
    auto counted = test::open_local_state(path());
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(catch_connection));
    // Takes the handle and clears the global in one step, so a later call that catches nothing
    // sees null instead of a stale handle.
    sqlite3* handle = g_opened.exchange(nullptr);
    EXPECT_NE(handle, nullptr);
    // Attached after the open, so statements run while opening are not counted. The handler keeps
    // a pointer to steps_, so the connection must not run statements once the fixture is gone; the
    // tests hold it as a local variable.
    if (handle != nullptr) sqlite3_progress_handler(handle, 1, count_step, &steps_);
    return counted;
  }

  // Lists once grow(20) has run and again after grow(400): the steps of the
  // second listing stay within a quarter more than those of the first.
  template <class Grow, class List>
  void expect_steps_stay_flat(Grow grow, List list, const char* grown) {
    // The argument is a total, not an increment: the grow functions remember how far they got, so
    // grow(400) after grow(20) adds 380 rows.
    grow(20);
    // Reset between growing and listing, so that only the listing is measured.
    steps_ = 0;
    list();
    const std::int64_t few = steps_;
    grow(400);
    steps_ = 0;
    list();
    const std::int64_t many = steps_;
    // Zero steps would mean that the counter is not attached to the connection that lists, and the
    // comparison below would say nothing.
    ASSERT_GT(few, 0);
    // With 1000 steps at first, the second listing may take at most 1249. Work in proportion to
    // the rows added would be far above that, while a slightly deeper index search still fits.
    EXPECT_LT(many, few + few / 4) << "20 " << grown << ": " << few << " steps, 400: " << many;
  }

  // Raised by count_step through the pointer handed to SQLite, and set back to zero before each
  // measured listing.
  std::int64_t steps_ = 0;
};

// Gives each node one peculiarity and compares its listed record with the one built from the full
// row. Literal checks at the end cover what that comparison cannot: two builders that make the
// same mistake would still agree with each other.
TEST_F(ChildListingTest, ListedRecordsEqualTheRecordsOfTheWholeRows) {
  const Uuid shared = id_of(0x11);
  const Uuid file = id_of(0x31);
  const Uuid folder = id_of(0x32);
  const Uuid point = id_of(0x33);
  const Uuid trashed = id_of(0x34);
  const Uuid busy = id_of(0x35);
  const Uuid busy_by_effective = id_of(0x36);
  const Uuid odd_name = id_of(0x37);
  const Uuid in_folder = id_of(0x38);
  const Uuid orphan = id_of(0x39);

  struct Case {
    const char* what;
    Uuid node;
    // A plain function pointer, so the lambdas below cannot capture anything. That is why they
    // write id_of(0x11) and id_of(0x32) instead of using shared and folder.
    void (*shape)(NodeRow&);
  };
  const Case cases[] = {
      {"a file with its flags and policy", file,
       [](NodeRow& r) {
         r.policy = 2;
         r.materialized = true;
         r.appended = true;
         r.corrupt = true;
         // More than 32 bits can hold, so a size cut short on its way to the record would show.
         r.size = 1ULL << 40;
       }},
      {"a folder", folder,
       [](NodeRow& r) {
         r.kind = kFolderKind;
         r.chunks.clear();
         r.policy = 1;
       }},
      {"a mount point", point,
       [](NodeRow& r) {
         r.kind = kFolderKind;
         r.mount = id_of(0x11);
       }},
      {"a trashed file", trashed, [](NodeRow& r) { r.trashed = true; }},
      {"a file with a queued op", busy, [](NodeRow&) {}},
      {"a file an op names by its effective id", busy_by_effective, [](NodeRow&) {}},
      {"a name that is not UTF-8", odd_name,
       [](NodeRow& r) {
         // The byte 0xFF cannot occur in UTF-8. The record must show the replacement character, EF
         // BF BD, in its place, as checked at the end.
         r.name = {'n', '6', 0xFF};
       }},
      {"a file in a folder", in_folder, [](NodeRow& r) { r.parent_id = id_of(0x32); }},
      {"a file whose parent has no row", orphan, [](NodeRow& r) { r.parent_id = id_of(0x77); }},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The running number makes the names n0 to n8, so the expected listing order is the order of
    // the table.
    NodeRow row = full_file(c.node, "n" + std::to_string(index++));
    c.shape(row);
    put(row);
  }
  add_op(db(), OpSpec{.unit = kUnit, .node = busy, .kind = OpKind::Modify});
  // This op belongs to a node without a row and points at busy_by_effective only through its
  // effective id. The file can therefore be busy by that path alone, and the failed state shows
  // that an op need not be queued to count.
  const auto op = add_op(db(),
                         OpSpec{.unit = kUnit, .node = id_of(0x5F), .kind = OpKind::Modify, .state = OpState::failed});
  ASSERT_TRUE(db().execute("UPDATE outbox SET effective_node_id = ?2 WHERE op_id = ?1", {op, busy_by_effective}));

  // Each listed record against the record built from the row read whole.
  const auto check = [&](const Uuid& parent, const std::vector<Uuid>& expected) {
    // A failed ASSERT in this lambda ends the lambda only; the checks after it still run.
    auto listed = list_children(db(), kUnit, parent, kRoot);
    ASSERT_TRUE(listed) << sync_error_text(listed.error());
    ASSERT_EQ(listed_ids(*listed), expected);
    for (const auto& item : *listed) {
      const NodeRow whole = get_node(db(), kUnit, item.node_id).value().value();
      EXPECT_EQ(item, item_record_with_activity(db(), whole, kRoot).value()) << testing::PrintToString(item.node_id);
    }
  };
  // The trashed file is left out and in_folder belongs to the next listing. The orphan's parent
  // has no row, so it is shown under the root instead of being lost from view.
  check(kRoot, {file, folder, point, busy, busy_by_effective, odd_name, orphan});
  check(folder, {in_folder});

  auto listed = list_children(db(), kUnit, kRoot, kRoot).value();
  // The indexes follow the expected order above: 0 is the file, 2 the mount point, 3 and 4 the
  // busy files, 5 the odd name and 6 the orphan.
  EXPECT_EQ(listed[0].size, 1ULL << 40);
  EXPECT_EQ(listed[0].content_hash, full_file(file, "x").content_hash);
  EXPECT_EQ(listed[2].mount, shared);
  EXPECT_TRUE(listed[3].busy && listed[4].busy);
  EXPECT_EQ(listed[5].name, "n6\xEF\xBF\xBD");
  EXPECT_TRUE(listed[6].detached);
}

// Children of one name key come in node id order, whatever order they were
// stored in: runs of one key at the start, in the middle and at the end.
TEST_F(ChildListingTest, ChildrenOfOneNameKeyComeInNodeIdOrder) {
  // Keys a and d occur twice, b three times and c twice, and the pairs of a and c happen to be
  // stored both ways round. For b the ids arrive as 49, 42, 46 and must come back as 42, 46, 49.
  const std::pair<std::uint8_t, const char*> stored[] = {{0x48, "a"}, {0x49, "b"}, {0x41, "c"},
                                                         {0x43, "a"}, {0x47, "c"}, {0x42, "b"},
                                                         {0x4A, "d"}, {0x46, "b"}, {0x44, "d"}};
  for (const auto& [id, key] : stored) {
    put(full_file(id_of(id), "n" + std::to_string(id)));
    // Storing the row gives each node its own name, so the shared key is written over it
    // afterwards. A second upsert of the row could undo this.
    ASSERT_TRUE(db().execute("UPDATE nodes SET name_key = ?3 WHERE folder_id = ?1 AND node_id = ?2",
                             {kUnit, id_of(id), std::string(key)}));
  }
  auto listed = list_children(db(), kUnit, kRoot, kRoot);
  ASSERT_TRUE(listed) << sync_error_text(listed.error());
  EXPECT_EQ(listed_ids(*listed), (std::vector<Uuid>{id_of(0x43), id_of(0x48), id_of(0x42), id_of(0x46), id_of(0x49),
                                                    id_of(0x41), id_of(0x47), id_of(0x44), id_of(0x4A)}));
}

// Runs each state a creation can be in through one outbox and expects only those that still stand
// in for a missing row: waiting or failed ones, and done ones the unit has not caught up with.
// Creations that ended in conflict or were cancelled are not shown.
TEST_F(ChildListingTest, WaitingCreationsAreTheOnesTheirOpsDescribe) {
  const Uuid other_unit = id_of(0x12);
  const Uuid elsewhere = id_of(0x3A);
  test::insert_node(db(), kUnit, elsewhere, kRoot);
  struct Case {
    const char* what;
    OpSpec op;
    // What the creation left in the nodes table: no row, a live row, a trashed row, or a row that
    // a later full reload removes again.
    enum { none, landed, trashed_row, reloaded } node = none;
    bool move_create = false;
    bool listed;
  };
  std::uint64_t n = 0;
  const auto spec = [&](OpState state, std::optional<std::string> outcome = {}, OpKind kind = OpKind::CreateFile) {
    // Every call takes the next number, for the node id as well as the name. An outcome passed as
    // an argument is built before this line runs, so the cases write n + 1 to name the same node:
    // in the eighth case n is still 7, the outcome names number 8, and this line then makes it 8.
    const Uuid node = numbered_id(0x40, ++n);
    return OpSpec{.unit = kUnit,
                  .node = node,
                  .kind = kind,
                  .state = state,
                  .parent = kRoot,
                  .outcome = outcome,
                  .mounted = kind == OpKind::CreateMount ? std::optional<Uuid>(other_unit) : std::nullopt,
                  .name = "c" + std::to_string(n)};
  };
  // The fixture's unit knows sequence 7.
  const Case cases[] = {
      {"queued", spec(OpState::queued), Case::none, false, true},
      {"a folder uploading", spec(OpState::uploading, {}, OpKind::CreateFolder), Case::none, false, true},
      {"committing", spec(OpState::committing), Case::none, false, true},
      {"failed", spec(OpState::failed), Case::none, false, true},
      {"a mount queued", spec(OpState::queued, {}, OpKind::CreateMount), Case::none, false, true},
      {"in conflict", spec(OpState::conflict), Case::none, false, false},
      {"cancelled", spec(OpState::cancelled), Case::none, false, false},
      {"done, not yet caught up with", spec(OpState::done, done_at(numbered_id(0x40, n + 1), 9)), Case::none, false,
       true},
      {"done and settled", spec(OpState::done, done_at(numbered_id(0x40, n + 1), 5)), Case::none, false, false},
      {"done and landed", spec(OpState::done, done_at(numbered_id(0x40, n + 1), 6)), Case::landed, false, false},
      {"done, then deleted", spec(OpState::done, done_at(numbered_id(0x40, n + 1), 6)), Case::trashed_row, false,
       false},
      {"done, landed, then gone in a full reload", spec(OpState::done, done_at(numbered_id(0x40, n + 1), 6)),
       Case::reloaded, false, false},
      {"the creating half of a pending move", spec(OpState::queued), Case::none, true, false},
      {"the creating half of a placed move, not yet caught up with",
       spec(OpState::done, done_at(numbered_id(0x40, n + 1), 9)), Case::none, true, true},
  };
  // Filled in the order in which the ops are added, which is also the order the listing must have.
  std::vector<Uuid> expected_ids;
  std::vector<Uuid> reloaded;
  for (const auto& c : cases) {
    const auto op_id = add_op(db(), c.op);
    if (c.node != Case::none) {
      // The row is inserted directly, as if a pull had brought it in. For the deleted case it is
      // trashed from the start and a finished Delete op is added beside it.
      test::insert_node(db(), kUnit, c.op.node, kRoot, 1, c.node == Case::trashed_row);
      if (c.node == Case::trashed_row) {
        add_op(db(), OpSpec{.unit = kUnit, .node = c.op.node, .kind = OpKind::Delete, .state = OpState::done});
      }
      if (c.node == Case::reloaded) reloaded.push_back(c.op.node);
    }
    if (c.move_create) {
      // Links the op as the creating side of a move from another unit. Whether the move counts as
      // pending or placed follows from the state of that op: queued is hidden, done at version 9
      // is listed because the unit only knows 7.
      const auto move = insert_move(db(), other_unit, c.op.node, kUnit, 500).value();
      ASSERT_TRUE(insert_op_dep(db(), move, op_id, kCreateRole));
    }
    if (c.listed) expected_ids.push_back(c.op.node);
  }
  // A creation under another folder and one of a node that already has its row.
  add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x3B), .parent = elsewhere, .name = "elders"});
  // This op waits for a node that is already stored under the root, so showing it as a waiting
  // creation too would list the node twice.
  add_op(db(), OpSpec{.unit = kUnit, .node = elsewhere, .parent = kRoot, .name = "er al"});
  // The pull marks what landed; a full reload then drops one of them again.
  ASSERT_TRUE(mark_landed_creates(db(), kUnit));
  // Must come after the marking, which needs the row to see that the creation landed. Once the row
  // is gone, only the mark tells this creation from one that has yet to arrive.
  for (const auto& node : reloaded) {
    ASSERT_TRUE(db().execute("DELETE FROM nodes WHERE folder_id = ?1 AND node_id = ?2", {kUnit, node}));
  }

  auto waiting = pending_children(db(), kUnit, kRoot);
  ASSERT_TRUE(waiting) << sync_error_text(waiting.error());
  // The last listed creation is named c14, which sorts before c2 as text, so this also shows that
  // the order is not that of the plain names.
  EXPECT_EQ(listed_ids(*waiting), expected_ids);

  // Each record equals what the creation's own op describes.
  std::vector<ItemRecord> described;
  // Builds the expectation a second way: take every op that touches the root, keep those directly
  // under it whose node has no row, and let pending_item_entry decide. It yields nothing for an op
  // that should not be shown, so the two lists must match in length, order and content.
  const auto under_root = list_ops_touching_node(db(), kUnit, kRoot).value();
  for (const auto& op : under_root) {
    if (op.parent_id != kRoot) continue;
    if (get_node(db(), kUnit, op.node_id).value()) continue;
    if (auto item = pending_item_entry(db(), op).value()) described.push_back(std::move(*item));
  }
  EXPECT_EQ(*waiting, described);
}

// The mount point, a plain folder and the root go through the same call; only the mount point is
// redirected, to the root of the unit it mounts. Stored children and waiting creations must both
// follow that redirection.
TEST_F(ChildListingTest, AMountPointShowsTheChildrenOfTheRootOfItsUnit) {
  const Uuid shared = id_of(0x11);
  const Uuid shared_root = id_of(0x3F);
  const Uuid point = id_of(0x30);
  const Uuid trashed_point = id_of(0x31);
  const Uuid folder = id_of(0x32);
  test::insert_node(db(), kUnit, point, kRoot, 2, false, shared);
  // It mounts the same unit as the live point, so the NotFound expected below can only come from
  // its being trashed.
  test::insert_node(db(), kUnit, trashed_point, kRoot, 2, true, shared);
  test::insert_node(db(), kUnit, folder, kRoot, 2);
  test::insert_node(db(), kUnit, id_of(0x33), folder, 1);
  add_op(db(), OpSpec{.unit = kUnit, .node = id_of(0x34), .parent = folder, .name = "nieuw"});

  // Asked before the mounted unit is stored. The error carries the id of that unit, not the id of
  // the mount point or of the unit it lies in.
  EXPECT_EQ(read_shown_children(store(), kUnit, point).error(), SyncError(SyncError::Unavailable{shared}))
      << "the mounted unit is not known here yet";
  test::put_loaded_unit(db(), shared, shared_root, true);
  test::insert_node(db(), shared, id_of(0x41), shared_root, 1);
  add_op(db(), OpSpec{.unit = shared, .node = id_of(0x42), .parent = shared_root, .name = "wacht"});

  struct Case {
    const char* what;
    Uuid node;
    Uuid shows_unit;
    Uuid shows_node;
  };
  const Case cases[] = {
      {"a mount point", point, shared, shared_root},
      {"a folder", folder, kUnit, folder},
      {"the root", kRoot, kUnit, kRoot},
  };
  for (const auto& c : cases) {
    auto shown = read_shown_children(store(), kUnit, c.node);
    ASSERT_TRUE(shown) << c.what << ": " << sync_error_text(shown.error());
    // Compared with a direct read of the place the node should show, so the redirection is tested
    // without spelling out each record again.
    EXPECT_EQ(*shown, read_child_views(store(), c.shows_unit, c.shows_node).value()) << c.what;
  }
  // The stored child comes first, the creation still waiting in the mounted unit after it.
  EXPECT_EQ(listed_ids(read_shown_children(store(), kUnit, point).value()),
            (std::vector<Uuid>{id_of(0x41), id_of(0x42)}));
  EXPECT_EQ(read_shown_children(store(), kUnit, trashed_point).error(), SyncError(SyncError::NotFound{}))
      << "a trashed mount point is no folder";
  EXPECT_EQ(read_shown_children(store(), kUnit, id_of(0x99)).error(), SyncError(SyncError::NotFound{}));
}

// The two waiting creations stay the same while finished ones grow from 20 to 400. The finished
// ops remain in the outbox, so a listing that scanned all creations under the root would exceed
// the step limit.
TEST_F(ChildListingTest, TheWaitingCreationsAreFoundWithoutVisitingTheSettledOnes) {
  auto counted = counted_connection();
  for (std::uint64_t i = 0; i < 2; ++i) {
    add_op(db(), OpSpec{.unit = kUnit, .node = numbered_id(0x60, i), .parent = kRoot, .name = "w" + std::to_string(i)});
  }
  std::uint64_t settled = 0;
  // Done creations whose node has landed, as a pull leaves them.
  const auto settle_to = [&](std::uint64_t total) {
    for (; settled < total; ++settled) {
      const Uuid node = numbered_id(0x61, settled);
      test::insert_node(db(), kUnit, node, kRoot, 1);
      add_op(db(), OpSpec{.unit = kUnit,
                          .node = node,
                          .state = OpState::done,
                          .parent = kRoot,
                          .outcome = done_at(node, 6),
                          .name = "d"});
    }
    // The mark is set after each growth and before the measured listing. Without it, the listing
    // would have to look at each finished creation again to rule it out.
    ASSERT_TRUE(mark_landed_creates(db(), kUnit));
  };
  expect_steps_stay_flat(settle_to, [&] {
    auto waiting = pending_children(counted, kUnit, kRoot);
    EXPECT_TRUE(waiting);
    // An empty list stands in for a failed read, so the size check fails normally instead of
    // dereferencing an error.
    EXPECT_EQ(waiting.value_or(std::vector<ItemRecord>{}).size(), 2u);
  }, "settled");
}

// Listing the root looks for the nodes cut off from it without passing the
// files of every folder of the unit.
TEST_F(ChildListingTest, TheRootListingDoesNotVisitTheFilesOfOtherFolders) {
  auto counted = counted_connection();
  const Uuid folder = id_of(0x32);
  test::insert_node(db(), kUnit, folder, kRoot, 2);
  test::insert_node(db(), kUnit, id_of(0x33), kRoot, 1);
  std::uint64_t filed = 0;
  const auto file_to = [&](std::uint64_t total) {
    // The added files all go into the one folder, so the root keeps its two children and any extra
    // steps come from rows the listing did not need.
    for (; filed < total; ++filed) test::insert_node(db(), kUnit, numbered_id(0x62, filed), folder, 1);
  };
  expect_steps_stay_flat(file_to, [&] {
    auto listed = list_children(counted, kUnit, kRoot, kRoot);
    EXPECT_TRUE(listed);
    EXPECT_EQ(listed_ids(listed.value_or(std::vector<ItemRecord>{})), (std::vector<Uuid>{folder, id_of(0x33)}));
  }, "files in the folder");
}

}  // namespace
}  // namespace lockwren::sync::child_listing_test
