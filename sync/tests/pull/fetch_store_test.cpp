// What a content fetch reads before it asks the server, and the tamper
// record of a block that does not match its id, on a real database.
#include "pull/fetch_store.hpp"

#include <gtest/gtest.h>

#include <lockwren/sync/tables/folder_rows.hpp>
#include "outbox_fixture.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::fetch_store_test {
namespace {

using test::id_of;

// The ids differ so that a mix-up shows. kNowhere never gets a row, and kReport is passed as the
// id to name in errors: being 0x77 and not kUnit's 0x10, it shows which of the two a Busy or
// Blocked error carries.
const Uuid kUnit = id_of(0x10);
const Uuid kFile = id_of(0x31);
const Uuid kFolder = id_of(0x32);
const Uuid kMount = id_of(0x33);
const Uuid kQueued = id_of(0x34);
const Uuid kNowhere = id_of(0x35);
const Uuid kReport = id_of(0x77);

class FetchStoreTest : public test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    FolderRow row = test::folder_row(kUnit);
    row.snapshot = test::snapshot_with_members(kUnit, {});
    ASSERT_TRUE(upsert_folder(db(), row));
    ASSERT_TRUE(upsert_node(db(), test::node_row(kUnit, kFile, "a.txt", 3)));
    // The node is at version 3 and has version rows 2 and 3, so a read without a version gives 3,
    // asking for 2 gives the older one, and asking for 9 finds no row.
    ASSERT_TRUE(insert_version(db(), test::version_row(kUnit, kFile, 2)));
    ASSERT_TRUE(insert_version(db(), test::version_row(kUnit, kFile, 3)));
    NodeRow folder = test::node_row(kUnit, kFolder, "map", 3);
    folder.kind = 2;
    ASSERT_TRUE(upsert_node(db(), folder));
    // Only the mount id sets this node apart from what node_row gives, so the refusal the table
    // expects rests on that field.
    NodeRow mount = test::node_row(kUnit, kMount, "gedeeld", 3);
    mount.mount = id_of(0x50);
    ASSERT_TRUE(upsert_node(db(), mount));
    // This item has an outbox row but no nodes row, which is what makes a read answer busy instead
    // of not_found.
    test::add_op(db(), test::OpSpec{.unit = kUnit, .node = kQueued, .parent = id_of(0xF0), .name = "nieuw.txt"});
  }
};

TEST_F(FetchStoreTest, TheContextNamesTheVersionOrWhyThereIsNone) {
  struct Case {
    const char* name;
    Uuid unit;
    Uuid node;
    std::optional<std::uint64_t> version;
    std::optional<std::string> error_kind;  // none: a context
    // Error cases leave this at 0; it is not compared for them.
    std::uint64_t seq = 0;
  };
  const std::vector<Case> cases = {
      {"current version", kUnit, kFile, std::nullopt, std::nullopt, 3},
      {"older version", kUnit, kFile, 2, std::nullopt, 2},
      {"missing version", kUnit, kFile, 9, "not_found"},
      {"unknown unit", id_of(0x66), kFile, std::nullopt, "not_found"},
      {"unknown item", kUnit, kNowhere, std::nullopt, "not_found"},
      {"only queued", kUnit, kQueued, std::nullopt, "busy"},
      {"folder", kUnit, kFolder, std::nullopt, "invalid_name"},
      {"mount point", kUnit, kMount, std::nullopt, "invalid_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = read_fetch_context(store(), c.unit, c.node, kReport, c.version);
    if (c.error_kind) {
      ASSERT_FALSE(context);
      EXPECT_EQ(sync_error_kind(context.error()), *c.error_kind);
      if (*c.error_kind == "busy") {
        EXPECT_EQ(context.error(), SyncError(SyncError::Busy{kReport}));
      }
      // A failed result holds no context, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(context) << sync_error_text(context.error());
    EXPECT_EQ(context->version.seq, c.seq);
    EXPECT_EQ(context->node.node_id, c.node);
    EXPECT_FALSE(context->pending_ops);
  }
}

TEST_F(FetchStoreTest, OpenOpsAreCountedOnlyWhenAsked) {
  test::add_op(db(), test::OpSpec{.unit = kUnit, .node = kFile, .kind = OpKind::Modify, .base_version = 3});
  // The same Modify op is in the outbox both times, so only the flag changes pending_ops. The
  // version stays 3, as an op still queued does not alter what is read.
  for (const bool count : {true, false}) {
    SCOPED_TRACE(count);
    auto context = read_fetch_context(store(), kUnit, kFile, kReport, std::nullopt, count);
    ASSERT_TRUE(context) << sync_error_text(context.error());
    EXPECT_EQ(context->pending_ops, count);
    EXPECT_EQ(context->version.seq, 3u);
  }
}

TEST_F(FetchStoreTest, APurgedVersionIsGoneAndABlockMismatchBlocksTheUnit) {
  // The purge has to be checked before the mismatch is recorded: once the unit is blocked, reads
  // answer Blocked and the not_found would no longer show.
  ASSERT_TRUE(purge_version(db(), kUnit, kFile, 2));
  auto purged = read_fetch_context(store(), kUnit, kFile, kReport, 2);
  ASSERT_FALSE(purged);
  EXPECT_EQ(sync_error_kind(purged.error()), "not_found");

  const BlockKind mismatch{BlockKind::BlockMismatch{kUnit, kFile}};
  ASSERT_TRUE(record_fetch_tamper(store(), kUnit, mismatch));
  // The row is read back from the database, so the status compared is the stored one.
  auto row = get_folder(db(), kUnit);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(folder_row_status(**row), FolderStatus{FolderStatus::Blocked{mismatch}});
  auto blocked = read_fetch_context(store(), kUnit, kFile, kReport, std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), SyncError(SyncError::Blocked{kReport}));
  // In an unblocked unit these two would give not_found and busy.
  for (const Uuid& absent : {kNowhere, kQueued}) {  // the blocked unit answers before the item is looked up
    auto missing = read_fetch_context(store(), kUnit, absent, kReport, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), SyncError(SyncError::Blocked{kReport}));
  }

  // Unit 0x66 has no folder row, so there is nothing to mark and the call must report that.
  auto unknown = record_fetch_tamper(store(), id_of(0x66), mismatch);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(sync_error_kind(unknown.error()), "not_found");
}

}  // namespace
}  // namespace lockwren::sync::fetch_store_test
