// The hot statements of the node, version and folder tables find their rows
// through an index: no statement scans a whole table per row.
#include <algorithm>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/version_rows.hpp>
#include "local_state.hpp"
#include "outbox_fixture.hpp"
#include "row_fixtures.hpp"

namespace lockwren::sync::query_plans_test {
namespace {

// Only the text of a plan is checked, so the plan tests need no rows. The last two tests also
// insert folders and ops and check the results of the list and mark functions against them.
class QueryPlans : public test::LocalStateTest {
 protected:
  // The detail lines of SQLite's plan for sql.
  std::vector<std::string> plan(const std::string& sql) {
    // With this prefix SQLite answers with the steps of its plan and does not run the statement,
    // so the UPDATE among the cases changes nothing.
    auto statement = db().prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(statement);
    // The count comes from the prepared statement, so one helper serves texts with no parameter
    // and texts with three. Nulls are enough because nothing is looked up with them.
    std::vector<sqlite::Param> nulls(static_cast<std::size_t>(statement->parameter_count()), std::nullopt);
    // SQLite gives four columns per plan step: id, parent, an unused number and the readable
    // detail. The tuple has to follow that order, and only the detail is kept.
    auto rows = statement->query_all<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>>(nulls);
    EXPECT_TRUE(rows);
    std::vector<std::string> details;
    for (const auto& row : *rows) details.push_back(std::get<3>(row));
    return details;
  }
};

struct PlanCase {
  // Matched as a substring, so a case may leave out the tail, such as the column terms in
  // brackets, when only the choice of index matters.
  std::string sql;
  std::string expected;  // the part of one plan line that names the index
};

TEST_F(QueryPlans, HotStatementsSearchAnIndex) {
  // The column lists are the constants from the table headers, so a column added there changes the
  // statements planned here. The WHERE and ORDER BY parts are spelled out below and have to be
  // kept in step by hand.
  const std::string nodes = "SELECT " + std::string(kNodeColumns) + " FROM nodes ";
  const std::string versions = "SELECT " + std::string(kVersionColumns) + " FROM versions ";
  // SQLite itself names sqlite_autoindex_<table>_1 for the first PRIMARY KEY or UNIQUE constraint
  // of a table that needs an index, so adding or reordering such constraints in the schema can
  // break these expectations. COVERING means that the index alone answers the statement, without a
  // visit to the table row; selecting one more column can lose it. The case with both folder_id
  // and mount expects just "USING INDEX", which leaves the choice of index to SQLite.
  const PlanCase cases[] = {
      {nodes + "WHERE folder_id = ?1 AND parent_id = ?2 AND trashed = 0 ORDER BY name_key, node_id",
       "SEARCH nodes USING INDEX nodes_by_parent (folder_id=? AND parent_id=?)"},
      {nodes + "WHERE folder_id = ?1 AND node_id = ?2", "SEARCH nodes USING INDEX sqlite_autoindex_nodes_1"},
      {nodes + "WHERE folder_id = ?1 ORDER BY node_id",
       "SEARCH nodes USING INDEX sqlite_autoindex_nodes_1 (folder_id=?)"},
      {nodes + "WHERE mount = ?1 AND trashed = 0 ORDER BY folder_id, node_id",
       "SEARCH nodes USING INDEX nodes_by_mount"},
      {nodes + "WHERE folder_id = ?1 AND mount = ?2 AND trashed = 0 ORDER BY node_id LIMIT 1", "USING INDEX"},
      {"SELECT node_id FROM nodes WHERE folder_id = ?1", "SEARCH nodes USING COVERING INDEX sqlite_autoindex_nodes_1"},
      {versions + "WHERE folder_id = ?1 AND node_id = ?2 ORDER BY seq",
       "SEARCH versions USING INDEX sqlite_autoindex_versions_1 (folder_id=? AND node_id=?)"},
      {"SELECT DISTINCT node_id FROM versions WHERE folder_id = ?1 AND corrupt_unreported = 1 ORDER BY node_id",
       "SEARCH versions USING INDEX sqlite_autoindex_versions_1 (folder_id=?)"},
      {"SELECT " + std::string(kFolderColumns) + " FROM folders WHERE folder_id = ?1",
       "SEARCH folders USING INDEX sqlite_autoindex_folders_1 (folder_id=?)"},
      // The lapsed creations of a push batch claim.
      {"SELECT node_id, effective_node_id FROM outbox WHERE folder_id = ?1 AND state IN (6, 7) AND "
       "((state = 6 AND kind IN (1, 2)) OR (state = 7 AND kind = 2))",
       "SEARCH outbox USING INDEX outbox_by_folder (folder_id=? AND state=?)"},
      // The move roles of a listing's waiting creations.
      {"SELECT 1 FROM op_deps WHERE op_id BETWEEN ?1 AND ?2 LIMIT 1",
       "SEARCH op_deps USING COVERING INDEX op_deps_by_op (op_id>? AND op_id<?)"},
      {"SELECT role = ?2 FROM op_deps WHERE op_id = ?1 LIMIT 1", "SEARCH op_deps USING INDEX op_deps_by_op (op_id=?)"},
      // The root listing's search for the parents of the unit and for the nodes without one.
      {"SELECT parent_id FROM nodes WHERE folder_id = ?1 AND parent_id > ?2 ORDER BY parent_id LIMIT 1",
       "SEARCH nodes USING COVERING INDEX nodes_by_parent (folder_id=? AND parent_id>?)"},
      {"SELECT node_id, version FROM nodes INDEXED BY nodes_by_parent WHERE folder_id = ?1 AND parent_id IS NULL AND "
       "trashed = 0 ORDER BY node_id",
       "SEARCH nodes USING INDEX nodes_by_parent (folder_id=? AND parent_id=?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::vector<std::string> lines = plan(c.sql);
    bool found = false;
    for (const std::string& line : lines) {
      // rfind with start 0 can match only at the beginning of the line: it gives 0 for a line that
      // starts with SCAN and npos for one that starts with SEARCH. A scan through an index is
      // refused here as well, because its line also starts with SCAN.
      EXPECT_EQ(line.rfind("SCAN", 0), std::string::npos) << line;
      // A plan can have several lines, for instance one for each branch of an OR, so the expected
      // text may stand in any of them, while the SCAN check above applies to every line.
      found = found || line.find(c.expected) != std::string::npos;
    }
    EXPECT_TRUE(found) << testing::PrintToString(lines);
  }
}

// A folder listing reads its children in name order straight from the parent
// index, with no sorter that every child would pass through.
TEST_F(QueryPlans, AFolderListingReadsItsChildrenInIndexOrder) {
  // The whole list is compared, not a substring: a sort would show up as a second line about a
  // temporary b-tree. With folder_id and parent_id fixed by equality, the index already gives the
  // rows by name_key, and adding another sort column here could bring the sorter back.
  const std::vector<std::string> lines = plan(
      "SELECT node_id, name, name_key FROM nodes WHERE folder_id = ?1 AND parent_id = ?2 AND trashed = 0 ORDER "
      "BY name_key");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"SEARCH nodes USING INDEX nodes_by_parent (folder_id=? AND parent_id=?)"}));
}

// The status count and the push claim read the outbox through indexes whose
// size follows the open work, not the finished ops.
TEST_F(QueryPlans, TheOpenWorkCountAndTheClaimUseTheOutboxWorkIndexes) {
  // The expected texts start at USING and no line is tested for SCAN, so walking a whole work
  // index passes here. That differs from the first test, where such a line fails.
  const PlanCase cases[] = {
      {"SELECT count(*) FROM outbox WHERE state IN (1, 2, 3)", "USING COVERING INDEX outbox_by_state (state=?)"},
      {"SELECT count(*) FROM outbox WHERE state = 6", "USING COVERING INDEX outbox_by_state (state=?)"},
      {"SELECT o.op_id FROM outbox o WHERE o.state = 4 AND o.kind IN (1, 2, 7) AND o.node_landed = 0 AND NOT EXISTS "
       "( SELECT 1 FROM nodes n WHERE n.folder_id = o.folder_id AND n.node_id = o.node_id) ORDER BY o.op_id",
       "USING INDEX outbox_unlanded_creates"},
      {"UPDATE outbox SET node_landed = 1 WHERE folder_id = ?1 AND state = 4 AND kind IN (1, 2, 7) AND node_landed = 0 "
       "AND EXISTS (SELECT 1 FROM nodes n WHERE n.folder_id = outbox.folder_id AND n.node_id = outbox.node_id)",
       "USING INDEX outbox_unlanded_creates"},
      {"SELECT node_id, effective_node_id FROM outbox WHERE folder_id = ?1 AND effective_node_id IS NOT NULL AND "
       "effective_node_id != node_id AND ((successor = 1 AND state IN (3, 4)) OR (successor = 2 AND state = 4)) "
       "ORDER BY op_id",
       "USING INDEX outbox_remapped (folder_id=?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::vector<std::string> lines = plan(c.sql);
    // One matching line is enough. The lines that the EXISTS subqueries on nodes add to the plan
    // are not judged.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(c.expected) != std::string::npos;
    })) << testing::PrintToString(lines);
  }
}

// Two done creates start out unmarked, and only one has its node in the nodes table.
// mark_landed_creates flags that one, after which list_unlanded_creates must give the other alone.
TEST_F(QueryPlans, APullMarksTheDoneCreatesWhoseNodeLandedAndTheCountPassesOverThem) {
  const Uuid unit = test::kOpsUnit;
  test::insert_folder(db(), unit);
  const Uuid landed = test::id_of(0x61);
  const Uuid waiting = test::id_of(0x62);
  // Only this node gets a row in nodes. The one named waiting has an op but no row, which is the
  // whole difference between the two creates.
  ASSERT_TRUE(upsert_node(db(), test::node_row(unit, landed, "a.txt")));
  // No kind is given, so the default of OpSpec applies. The counts below rely on that default
  // being a creation.
  const auto landed_op = test::add_op(db(), test::OpSpec{.unit = unit, .node = landed, .state = OpState::done});
  const auto waiting_op = test::add_op(db(), test::OpSpec{.unit = unit, .node = waiting, .state = OpState::done});
  // A finished Modify on the same landed node must not be marked: the count below is 1, and it
  // would be 2 if the kind were ignored.
  test::add_op(db(), test::OpSpec{.unit = unit, .node = landed, .kind = OpKind::Modify, .state = OpState::done});
  EXPECT_EQ(mark_landed_creates(db(), unit).value(), 1);
  // The second call finds no op whose flag is still unset, so repeating the mark changes nothing
  // and answers 0.
  EXPECT_EQ(mark_landed_creates(db(), unit).value(), 0) << "marked once";
  EXPECT_EQ(db().query_one<std::int64_t>("SELECT node_landed FROM outbox WHERE op_id = ?1", {landed_op}).value(), 1);
  const auto unlanded = list_unlanded_creates(db()).value();
  // Has to be fatal, because the next line reads element 0.
  ASSERT_EQ(unlanded.size(), 1u);
  EXPECT_EQ(unlanded[0].op_id, waiting_op);
}

// A repeated create is looked for among the creations of one name, found
// through an index however many the folder has.
TEST_F(QueryPlans, TheCreationsOfOneNameComeFromTheNameIndex) {
  const Uuid unit = test::kOpsUnit;
  const Uuid parent = test::id_of(0x70);
  test::insert_folder(db(), unit);
  // The ops are collected in the order they are added, so the comparison below also checks that
  // the result comes back in op_id order.
  std::vector<std::int64_t> named;
  for (std::uint8_t i = 0; i < 6; ++i) {
    // True for i = 0 and i = 3, so the nodes 0x71 and 0x74 both get "brief.txt", and the other
    // four get "ander-1", "ander-2", "ander-4" and "ander-5".
    const bool twin = i % 3 == 0;
    const auto op = test::add_op(db(), test::OpSpec{.unit = unit,
                                                    .node = test::id_of(static_cast<std::uint8_t>(0x71 + i)),
                                                    .parent = parent,
                                                    .name = twin ? std::string("brief.txt") : "ander-" + std::to_string(i)});
    if (twin) named.push_back(op);
  }
  // Same folder, parent and name, but cancelled: it matches the looked-up name and must still stay
  // out of the result.
  test::add_op(db(), test::OpSpec{.unit = unit, .node = test::id_of(0x7f), .state = OpState::cancelled,
                                  .parent = parent, .name = "brief.txt"});
  const auto found = list_unlanded_creates_named(db(), unit, parent, test::name_bytes("brief.txt")).value();
  std::vector<std::int64_t> ids;
  for (const auto& op : found) ids.push_back(op.op_id);
  EXPECT_EQ(ids, named);
  // The name is compared byte by byte, so a capital B is another name and finds nothing.
  EXPECT_TRUE(list_unlanded_creates_named(db(), unit, parent, test::name_bytes("Brief.txt")).value().empty());

  // This text repeats the lookup by hand, so it has to follow any change to the statement it
  // stands for.
  const std::vector<std::string> lines = plan(
      "SELECT op_id FROM outbox o WHERE o.folder_id = ?1 AND o.parent_id = ?2 AND o.name = ?3 AND o.kind IN (1, 2, 7) "
      "AND (o.state NOT IN (4, 7) OR (o.state = 4 AND NOT EXISTS ( SELECT 1 FROM nodes n WHERE n.folder_id = "
      "o.folder_id AND n.node_id = o.node_id))) ORDER BY o.op_id");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // Equality on all three columns means that the work grows with the creations of one name under
    // one parent, not with the folder. The order in brackets is that of the index columns, which
    // differs from the order in the WHERE clause.
    return line.find("USING INDEX outbox_creates_by_name (folder_id=? AND name=? AND parent_id=?)") != std::string::npos;
  })) << testing::PrintToString(lines);
}

}  // namespace
}  // namespace lockwren::sync::query_plans_test
