/*
 * Checks the table that keeps a 32-byte hash for each sequence number of a unit. Loading is
 * tolerant of rows that do not belong, leaving them out and reporting the set as incomplete, but
 * it fails on values of the wrong type. Storing is strict: a hash once stored for a number stays,
 * and a different one is an integrity error. A failed store may already have written rows, so
 * undoing them is left to the transaction around it.
 */
#include <limits>

#include <gtest/gtest.h>

#include <lockwren/sync/tables/link_hashes.hpp>
#include "local_state.hpp"

namespace lockwren::sync::link_hashes_test {
namespace {

using test::id_of;
using test::storage_text;

// Filling with one repeated byte makes hashes that are easy to tell apart and to compute again for
// comparison.
LinkHash hash_of(std::uint8_t fill) {
  LinkHash hash{};
  hash.fill(fill);
  return hash;
}

class LinkHashesTest : public test::LocalStateTest {
 protected:
  // Both folders must exist first, because a hash row for an unknown folder is refused by the
  // database.
  void SetUp() override {
    LocalStateTest::SetUp();
    test::insert_folder(db(), unit_);
    test::insert_folder(db(), other_);
  }

  // Writes past store_link_hashes, so tests can create rows with wrong lengths or a seq of 0.
  void put_raw(std::int64_t seq, core::ByteView hash) {
    ASSERT_TRUE(db().execute("INSERT INTO link_hashes (folder_id, seq, hash) VALUES (?1, ?2, ?3)", {unit_, seq, hash}));
  }

  // Counts rows of both units, including ones that loading would leave out.
  std::int64_t row_count() { return db().query_one<std::int64_t>("SELECT count(*) FROM link_hashes").value(); }

  Uuid unit_ = id_of(0x11);
  Uuid other_ = id_of(0x22);
};

// complete means that the unit has exactly the rows 1 to known_seq, each with 32 bytes. A row too
// many breaks it as much as a missing one: with head 3 and a row 4, all three wanted hashes load
// and the set still counts as incomplete. Head 0 without rows is complete.
TEST_F(LinkHashesTest, LoadKeepsOnlyWellFormedHashesUpToTheKnownHead) {
  struct Case {
    const char* what;
    std::uint64_t known_seq;
    std::vector<std::pair<std::int64_t, std::size_t>> rows;  // seq, hash length
    std::vector<std::uint64_t> loaded;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"exactly 1 to 3", 3, {{1, 32}, {2, 32}, {3, 32}}, {1, 2, 3}, true},
      {"a row past the head", 3, {{1, 32}, {2, 32}, {3, 32}, {4, 32}}, {1, 2, 3}, false},
      {"a gap", 3, {{1, 32}, {3, 32}}, {1, 3}, false},
      {"a short hash", 3, {{1, 32}, {2, 31}, {3, 32}}, {1, 3}, false},
      {"a long hash", 2, {{1, 33}, {2, 32}}, {2}, false},
      {"a row at seq 0", 1, {{0, 32}, {1, 32}}, {1}, false},
      {"head 0 without rows", 0, {}, {}, true},
      {"rows missing", 2, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db().execute("DELETE FROM link_hashes"));
    // The fill byte is seq + 1, so a hash handed back under the wrong number does not match in the
    // loop below.
    for (auto [seq, length] : c.rows) put_raw(seq, core::Bytes(length, static_cast<std::uint8_t>(seq + 1)));
    auto loaded = load_link_hashes(db(), unit_, c.known_seq);
    ASSERT_TRUE(loaded) << sync_error_text(loaded.error());
    std::vector<std::uint64_t> seqs;
    for (const auto& [seq, hash] : loaded->hashes) {
      seqs.push_back(seq);
      EXPECT_EQ(hash, hash_of(static_cast<std::uint8_t>(seq + 1)));
    }
    EXPECT_EQ(seqs, c.loaded);
    EXPECT_EQ(loaded->complete, c.complete);
  }
}

TEST_F(LinkHashesTest, LoadReadsOnlyTheUnitAndFailsOnADamagedRow) {
  // The other unit uses the same seq 1 with a different hash, so a load that ignored the unit
  // would show a 9.
  ASSERT_TRUE(store_link_hashes(db(), other_, {{1, hash_of(9)}}));
  ASSERT_TRUE(store_link_hashes(db(), unit_, {{1, hash_of(1)}}));
  auto loaded = load_link_hashes(db(), unit_, 1);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->complete);
  EXPECT_EQ(loaded->hashes, (std::map<std::uint64_t, LinkHash>{{1, hash_of(1)}}));

  struct Case {
    const char* what;
    const char* insert;
  };
  // Unlike a hash of 31 bytes, which is skipped, these values cannot be read as their type at all:
  // -1 is no unsigned number and text is no blob.
  const Case cases[] = {
      {"negative seq", "INSERT INTO link_hashes (folder_id, seq, hash) VALUES (?1, -1, zeroblob(32))"},
      {"hash as text", "INSERT INTO link_hashes (folder_id, seq, hash) VALUES (?1, 2, 'geen blob')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db().execute(c.insert, {unit_}));
    auto damaged = load_link_hashes(db(), unit_, 2);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(sync_error_text(damaged.error()), storage_text("onverwachte waarde in een kolom"));
    // Removes the damaged row but keeps seq 1, so the next case fails on its own row only.
    ASSERT_TRUE(db().execute("DELETE FROM link_hashes WHERE folder_id = ?1 AND seq != 1", {unit_}));
  }
}

TEST_F(LinkHashesTest, AKnownLinkKeepsItsFirstHash) {
  ASSERT_TRUE(store_link_hashes(db(), unit_, {{1, hash_of(1)}, {2, hash_of(2)}}));
  // The same hashes again, with a new one after them.
  ASSERT_TRUE(store_link_hashes(db(), unit_, {{1, hash_of(1)}, {2, hash_of(2)}, {3, hash_of(3)}}));
  EXPECT_EQ(row_count(), 3);

  // The write transaction commits or rolls back by the result of the lambda, so passing on the
  // error from the store is what undoes the new links.
  auto changed = with_write_tx(store(), [&](Transaction& tx) {
    return store_link_hashes(tx.db(), unit_, {{4, hash_of(4)}, {2, hash_of(0xee)}, {5, hash_of(5)}});
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            SyncError(SyncError::Integrity{BlockKind{BlockKind::Other{std::string(kLinkHashChangedText)}}}));
  EXPECT_EQ(sync_error_kind(changed.error()), "integrity");

  // Rolled back whole: seq 4 went in before the conflict and is gone again.
  auto loaded = load_link_hashes(db(), unit_, 3);
  ASSERT_TRUE(loaded);
  // With head 3 this also proves that neither 4 nor 5 is left, since a row past the head would
  // make the set incomplete.
  EXPECT_TRUE(loaded->complete);
  EXPECT_EQ(loaded->hashes, (std::map<std::uint64_t, LinkHash>{{1, hash_of(1)}, {2, hash_of(2)}, {3, hash_of(3)}}));
}

TEST_F(LinkHashesTest, AStoredHashOfAnotherLengthCountsAsADifferentHash) {
  // These 31 bytes equal the start of hash_of(1), so only the length differs. Loading would skip
  // the row, but storing must not treat it as free or as a match.
  put_raw(1, core::Bytes(31, 1));
  auto stored = store_link_hashes(db(), unit_, {{1, hash_of(1)}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(sync_error_kind(stored.error()), "integrity");
}

// SQLite integers are signed 64-bit, so the largest seq that fits is 2^63 - 1. One more is refused
// instead of wrapping to a negative number, while kMax itself is stored.
TEST_F(LinkHashesTest, SequenceNumberAboveTheSignedRangeIsRefused) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto stored = store_link_hashes(db(), unit_, {{1, hash_of(1)}, {kMax + 1, hash_of(2)}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(sync_error_text(stored.error()), storage_text("waarde buiten bereik"));
  EXPECT_EQ(row_count(), 1);  // left for the transaction's owner to roll back
  ASSERT_TRUE(store_link_hashes(db(), unit_, {{kMax, hash_of(3)}}));
  EXPECT_EQ(row_count(), 2);
}

TEST_F(LinkHashesTest, HashesNeedTheirUnitAndDeleteDropsOnlyThatUnit) {
  auto orphan = store_link_hashes(db(), id_of(0x99), {{1, hash_of(1)}});
  ASSERT_FALSE(orphan);
  // 787 is SQLite's extended code for a failed foreign key.
  EXPECT_EQ(sync_error_text(orphan.error()), storage_text("sqlite ConstraintViolation, code 787"));

  ASSERT_TRUE(store_link_hashes(db(), unit_, {{1, hash_of(1)}, {2, hash_of(2)}}));
  ASSERT_TRUE(store_link_hashes(db(), other_, {{1, hash_of(3)}}));
  ASSERT_TRUE(delete_link_hashes(db(), unit_));
  EXPECT_TRUE(load_link_hashes(db(), unit_, 0).value().hashes.empty());
  EXPECT_EQ(load_link_hashes(db(), other_, 1).value().hashes.size(), 1u);
  ASSERT_TRUE(delete_link_hashes(db(), unit_));  // nothing left to delete is fine
}

}  // namespace
}  // namespace lockwren::sync::link_hashes_test
