/*
 * Runs the row functions of the splits table against the fixture's database and checks what ends
 * up in the columns. Rows go in through plain SQL, so a test can start from a state of its choice,
 * including texts the state parser rejects, and then calls the functions that change or read them.
 * Results are checked through those functions or through a direct SELECT of the state and error
 * columns. Final states cannot be left again, so a test that needs a fresh start inserts another
 * row.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/tables/split_rows.hpp>
#include "local_state.hpp"

namespace lockwren::sync::split_rows_test {
namespace {

using S = SplitState;
using test::id_of;
using test::storage_text;

class SplitRowsTest : public test::LocalStateTest {
 protected:
  // A split row as the split logic writes it when it begins, then moved on to
  // the given state.
  void insert_split(std::int64_t id, std::string_view state, std::optional<std::string_view> error = std::nullopt,
                    std::int64_t rounds = 0) {
    // The unit is derived from the split id as 0x80 + id, so split 1 gets id_of(0x81), which the
    // whole-row test relies on. The sum is cast to one byte, so ids that differ by 256 would share
    // a unit.
    auto inserted = db().execute(
        "INSERT INTO splits (id, source_folder, source_node, unit, mount_node, original_name, state, rounds, "
        "error, created_ms) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9)",
        {id, id_of(1), id_of(2), id_of(static_cast<std::uint8_t>(0x80 + id)), core::Bytes{'F', 'o', 't', 'o'}, state,
         rounds, error, std::int64_t{1700000000000}});
    // A fatal assertion leaves only this helper; the test body runs on after a failed insert.
    ASSERT_TRUE(inserted) << sync_error_text(inserted.error());
  }

  // Reads both columns straight from the table without parse_split_state, so a test sees the exact
  // stored text and can tell a NULL error from an empty one.
  std::tuple<std::string, std::optional<std::string>> stored(std::int64_t id) {
    return db()
        .query_one<std::tuple<std::string, std::optional<std::string>>>("SELECT state, error FROM splits WHERE id = ?1",
                                                                        {id})
        .value();
  }
};

TEST_F(SplitRowsTest, AFinalStateIsNeverChangedAgain) {
  insert_split(1, "moving");
  // True means the row was changed. After this the split is final: Done and Moving both return
  // false and leave state and reason as they were.
  EXPECT_TRUE(set_split_state(db(), 1, S{S::Failed{"x"}}).value());
  EXPECT_EQ(stored(1), std::make_tuple(std::string("failed"), std::optional<std::string>("x")));
  EXPECT_FALSE(set_split_state(db(), 1, S{S::Done{}}).value());
  EXPECT_FALSE(set_split_state(db(), 1, S{S::Moving{}}).value());
  EXPECT_EQ(stored(1), std::make_tuple(std::string("failed"), std::optional<std::string>("x")));

  // The row carries a leftover reason although it has not failed. Going to done must clear it, so
  // error is expected back as NULL.
  insert_split(2, "finishing", "oude reden");
  EXPECT_TRUE(set_split_state(db(), 2, S{S::Done{}}).value());
  EXPECT_EQ(stored(2), std::make_tuple(std::string("done"), std::optional<std::string>()));
  EXPECT_FALSE(set_split_state(db(), 2, S{S::Failed{"te laat"}}).value());

  // An id without a row also gives false and no error, so the return value alone does not tell a
  // finished split from a missing one.
  EXPECT_FALSE(set_split_state(db(), 99, S{S::Done{}}).value());
}

TEST_F(SplitRowsTest, EveryWrittenStateReadsBackAsTheSameState) {
  // Failed is tried with a text and with an empty reason, since the empty one must come back as
  // Failed and not get lost.
  const SplitState states[] = {S{S::Creating{}},
                               S{S::Moving{}},
                               S{S::Finishing{}},
                               S{S::Done{}},
                               S{S::Failed{"De toestand van deze afsplitsing is onleesbaar."}},
                               S{S::Failed{""}}};
  std::int64_t id = 0;
  for (const auto& state : states) {
    SCOPED_TRACE(split_state_name(state));
    // Each state gets a row of its own, because Done and Failed cannot be left again. The first
    // pass sets Creating on a row that is already creating, and that still has to return true.
    insert_split(++id, "creating");
    ASSERT_TRUE(set_split_state(db(), id, state).value());
    auto row = get_split(db(), id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(parse_split_state((*row)->state, (*row)->error), state);
  }
}

TEST_F(SplitRowsTest, TwoProcessesEndingOneSplitCannotBothSucceed) {
  insert_split(1, "moving");
  // A second store on the same path plays the other process. The two transactions run one after
  // the other: the first ends the split, and the second succeeds as a transaction but reports
  // false because the row is already final.
  auto other = test::open_test_store(path(), clock_);
  auto first = with_write_tx(*other, [](Transaction& tx) { return set_split_state(tx.db(), 1, S{S::Done{}}); });
  auto second = with_write_tx(store(),
                              [](Transaction& tx) { return set_split_state(tx.db(), 1, S{S::Failed{"gestopt"}}); });
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(stored(1), std::make_tuple(std::string("done"), std::optional<std::string>()));
}

TEST_F(SplitRowsTest, UnfinishedSplitsSkipFinalRowsAndKeepUnreadableOnesInIdOrder) {
  EXPECT_TRUE(unfinished_splits(db()).value().empty());
  // Inserted as 5, 2, 3, 1, 4, 6 to show the sorting. The final rows 2 and 4 drop out, leaving 1,
  // 3, 5, 6; row 3 stays because its capitalised text is not one of the final names.
  insert_split(5, "moving");
  insert_split(2, "done");
  insert_split(3, "Moving");
  insert_split(1, "creating");
  insert_split(4, "failed", "reden");
  insert_split(6, "finishing");
  auto rows = unfinished_splits(db());
  ASSERT_TRUE(rows) << sync_error_text(rows.error());
  std::vector<std::int64_t> ids;
  for (const auto& row : *rows) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 5, 6}));
  EXPECT_EQ(parse_split_state(rows->at(1).state, rows->at(1).error), std::nullopt);  // "Moving" is unreadable
}

TEST_F(SplitRowsTest, RowReadsBackWholeWithItsMountNode) {
  EXPECT_EQ(get_split(db(), 1).value(), std::nullopt);
  ASSERT_TRUE(set_split_mount_node(db(), 1, id_of(9)));  // no row: nothing changes, no error

  insert_split(1, "moving", std::nullopt, 3);
  ASSERT_TRUE(set_split_mount_node(db(), 1, id_of(9)));
  const SplitRow expected{1,        id_of(1), id_of(2),     id_of(0x81),  id_of(9), core::Bytes{'F', 'o', 't', 'o'},
                          "moving", 3,        std::nullopt, 1700000000000};
  EXPECT_EQ(get_split(db(), 1).value(), expected);
  EXPECT_EQ(unfinished_splits(db()).value(), std::vector<SplitRow>{expected});
}

TEST_F(SplitRowsTest, CountingARoundGivesTheNewCount) {
  insert_split(1, "moving", std::nullopt, 10);
  EXPECT_EQ(bump_split_rounds(db(), 1).value(), 11u);
  EXPECT_EQ(bump_split_rounds(db(), 1).value(), 12u);

  auto missing = bump_split_rounds(db(), 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(sync_error_text(missing.error()), storage_text("geen rij"));

  // 4294967295 is the largest unsigned 32-bit value, so one more round does not fit and must end
  // in a column error instead of wrapping to 0.
  insert_split(3, "moving", std::nullopt, 4294967295);
  auto beyond = bump_split_rounds(db(), 3);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(sync_error_text(beyond.error()), storage_text("onverwachte waarde in een kolom"));
}

TEST_F(SplitRowsTest, DamagedRowCannotBeRead) {
  struct Case {
    const char* what;
    const char* damage;
    bool listed;  // still selected by unfinished_splits
  };
  // The statements have no WHERE, since the loop appends it. The blobs of 15 and 17 bytes lie just
  // below and above the 16 bytes of a Uuid, and 4294967296 is one more than 32 bits can hold.
  const Case cases[] = {
      {"NULL created_ms", "UPDATE splits SET created_ms = NULL", true},
      {"NULL source folder", "UPDATE splits SET source_folder = NULL", true},
      {"NULL source node", "UPDATE splits SET source_node = NULL", true},
      {"NULL original name", "UPDATE splits SET original_name = NULL", true},
      {"NULL state", "UPDATE splits SET state = NULL", false},
      {"short unit", "UPDATE splits SET unit = zeroblob(15)", true},
      {"long mount node", "UPDATE splits SET mount_node = zeroblob(17)", true},
      {"original name as text", "UPDATE splits SET original_name = 'Foto'", true},
      {"state as blob", "UPDATE splits SET state = CAST('moving' AS BLOB)", true},
      {"negative rounds", "UPDATE splits SET rounds = -1", true},
      {"rounds beyond 32 bits", "UPDATE splits SET rounds = 4294967296", true},
      {"error as blob", "UPDATE splits SET error = x'00'", true},
      {"created_ms as text", "UPDATE splits SET created_ms = 'gisteren'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from two new rows, so damage does not carry over. Row 2 is damaged and row
    // 1 stays whole, to show that reading it is not affected.
    ASSERT_TRUE(db().execute("DELETE FROM splits"));
    insert_split(1, "moving");
    insert_split(2, "moving");
    ASSERT_TRUE(db().execute(std::string(c.damage) + " WHERE id = 2"));
    auto read = get_split(db(), 2);
    ASSERT_FALSE(read);
    EXPECT_EQ(sync_error_text(read.error()), storage_text("onverwachte waarde in een kolom"));
    EXPECT_TRUE(get_split(db(), 1).value().has_value());
    auto listed = unfinished_splits(db());
    // One unreadable row fails the whole list, not just its own entry. A NULL state is the
    // exception: that row is not selected, so row 1 is listed alone, while get_split still fails
    // on row 2.
    if (c.listed) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(sync_error_text(listed.error()), storage_text("onverwachte waarde in een kolom"));
    } else {
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->size(), 1u);
    }
  }
}

}  // namespace
}  // namespace lockwren::sync::split_rows_test
