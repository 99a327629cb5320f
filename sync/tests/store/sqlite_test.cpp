/*
 * Runs a typed SQLite wrapper against real database files in temporary directories and checks what
 * goes in, what comes out and how failures read. The fixture gives each of its tests a new
 * connection with two tables, t with one column per storage class and u with a key and a required
 * value. Tests bind values by position, step or query, and compare the typed results. Failures are
 * checked on two levels: the full Dutch sentence from sync_error_text, and the separate detail in
 * SyncError::Storage, which carries the SQLite message, the statement or the column. The last
 * tests use no fixture, because there the opening itself, or the first read after it, has to fail.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <lockwren/sync/store/sqlite.hpp>
#include "temp_dir.hpp"

namespace lockwren::sync::sqlite::sqlite_test {
namespace {

// Builds the whole sentence, so comparisons are exact: storage_text("geen rij") ends in "(geen
// rij).", and an extra code or message in the user text would fail the test.
std::string storage_text(std::string_view detail) {
  return "De lokale toestand is niet te lezen of te schrijven (" + std::string(detail) + ").";
}

std::string text_of(const SyncError& error) { return sync_error_text(error); }

class SqliteLayer : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, which is why the tests can
  // dereference db_ without checking it.
  void SetUp() override {
    auto opened = Connection::open((dir_.path() / "laag.sqlite").string());
    ASSERT_TRUE(opened) << text_of(opened.error());
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(
        db_->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB);"
                           "CREATE TABLE u (k TEXT PRIMARY KEY, v TEXT NOT NULL);"));
  }

  test::TempDir dir_;
  // Declared after dir_ so that it is destroyed first: the connection closes before the directory
  // object goes away. It is optional because opening can fail and happens only in SetUp.
  std::optional<Connection> db_;
};

TEST_F(SqliteLayer, ValuesRoundTripByPositionWithTheirStorageClass) {
  // The zero byte would cut the value short if it passed through a C string, and 0xff can't occur
  // in UTF-8 text, so only a true blob path returns these four bytes.
  const core::Bytes blob = {0, 1, 2, 0xff};
  const core::ByteArray<4> id = {9, 8, 7, 6};
  // The quote and the DROP TABLE travel as a bound value and are never parsed as SQL; the reads
  // from t further down would fail otherwise.
  auto inserted = db_->execute("INSERT INTO t (id, n, r, s, b) VALUES (?1, ?2, ?3, ?4, ?5)",
                               {1, std::int64_t{-5}, 2.5, "tekst met 'quote'; DROP TABLE t;", blob});
  ASSERT_TRUE(inserted) << text_of(inserted.error());
  EXPECT_EQ(*inserted, 1);
  // Bare question marks are numbered from left to right, so 2 goes to id and the empty optional to
  // n. Column r is not named and stays NULL.
  ASSERT_TRUE(
      db_->execute("INSERT INTO t (id, n, s, b) VALUES (?, ?, ?, ?)", {2, std::optional<int>{}, std::string(), id}));

  auto row = db_->query_one<std::tuple<std::int64_t, double, std::string, core::Bytes>>(
      "SELECT n, r, s, b FROM t WHERE id = ?1", {1});
  ASSERT_TRUE(row) << text_of(row.error());
  EXPECT_EQ(*row, std::make_tuple(std::int64_t{-5}, 2.5, std::string("tekst met 'quote'; DROP TABLE t;"), blob));

  // Column n is NULL in this row, so it has to be read as an optional; a plain type refuses NULL,
  // as the "null read as text" case shows.
  auto second = db_->query_one<std::tuple<std::optional<std::int64_t>, std::string, core::ByteArray<4>>>(
      "SELECT n, s, b FROM t WHERE id = ?1", {2});
  ASSERT_TRUE(second) << text_of(second.error());
  EXPECT_EQ(*second, std::make_tuple(std::optional<std::int64_t>{}, std::string(), id));
  // Asks SQLite itself for the storage class. Reading the value back could not tell whether the
  // fixed-size array was stored as a blob, nor whether the empty string had turned into NULL.
  EXPECT_EQ(db_->query_one<std::string>("SELECT typeof(b) FROM t WHERE id = 2").value(), "blob");
  EXPECT_EQ(db_->query_one<std::string>("SELECT typeof(s) FROM t WHERE id = 2").value(), "text");
  // An INTEGER PRIMARY KEY column is an alias of the rowid, so the id given explicitly comes back
  // here.
  EXPECT_EQ(db_->last_insert_rowid(), 2);

  // Descending order differs from the insertion order, so the result shows that rows are kept in
  // the order SQLite delivers them.
  auto all = db_->query_all<std::int64_t>("SELECT id FROM t ORDER BY id DESC");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::int64_t>{2, 1}));
}

TEST_F(SqliteLayer, EmptyBlobStaysABlobAndEmptyOptionalBindsNull) {
  // SQLite binds NULL when it is handed a null blob pointer, and an empty vector may have exactly
  // that as its data pointer. Empty bytes therefore need their own check next to a real NULL.
  ASSERT_TRUE(
      db_->execute("INSERT INTO t (id, b, s) VALUES (1, ?1, ?2)", {core::Bytes{}, std::optional<std::string>{}}));
  EXPECT_EQ(db_->query_one<std::string>("SELECT typeof(b) || ',' || typeof(s) FROM t").value(), "blob,null");
  EXPECT_EQ(db_->query_one<core::Bytes>("SELECT b FROM t").value(), core::Bytes{});
}

TEST_F(SqliteLayer, QueriesAnswerByRowCount) {
  ASSERT_TRUE(db_->execute_batch("INSERT INTO u VALUES ('a', '1'); INSERT INTO u VALUES ('b', '2');"));
  EXPECT_EQ(db_->query_optional<std::string>("SELECT v FROM u WHERE k = ?1", {"a"}).value(), "1");
  // No row is an ordinary answer for query_optional but an error for query_one.
  EXPECT_EQ(db_->query_optional<std::string>("SELECT v FROM u WHERE k = ?1", {"z"}).value(), std::nullopt);
  EXPECT_EQ(text_of(db_->query_one<std::string>("SELECT v FROM u WHERE k = ?1", {"z"}).error()),
            storage_text("geen rij"));
  // Without a WHERE clause both rows match. Neither query form quietly takes the first one.
  EXPECT_EQ(text_of(db_->query_one<std::string>("SELECT v FROM u").error()), storage_text("meer dan een rij"));
  EXPECT_EQ(text_of(db_->query_optional<std::string>("SELECT v FROM u").error()), storage_text("meer dan een rij"));

  std::vector<std::string> seen;
  // The callback returns a Result so that a failed column read can be handed back as an error; an
  // empty success moves on to the next row.
  auto each = db_->query_each("SELECT k FROM u ORDER BY k", {}, [&](const Row& row) -> Result<void> {
    auto k = row.get<std::string>(0);
    if (!k) return tl::unexpected(k.error());
    seen.push_back(*k);
    return {};
  });
  ASSERT_TRUE(each);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SqliteLayer, EveryMisuseHasItsOwnStorageTextAndADetailSayingWhatBroke) {
  // Each value is chosen to break a later read: 300 does not fit in eight bits (0 to 255) and is
  // neither 0 nor 1 for a bool, x'00' is one byte where sixteen are asked, and row 2 has a NULL n
  // and a text holding the invalid UTF-8 byte ff.
  ASSERT_TRUE(
      db_->execute_batch("INSERT INTO t (id, n, s, b) VALUES (1, 300, 'x', x'00');"
                         "INSERT INTO t (id, s) VALUES (2, CAST(x'ff' AS TEXT));"));
  struct Case {
    const char* name;
    // Kept as a function so that the call happens in the loop, once the whole table has been
    // built.
    std::function<SyncError()> run;
    std::string text;
    std::vector<std::string> detail;  // parts the log detail holds
  };
  // Reduces results of different value types to their shared error type. It may only be given a
  // failed result, since a successful one holds no error.
  auto error_of = [](auto result) { return result.error(); };
  // The last two codes are SQLite extended codes, the base code 19 for a constraint plus a subcode
  // times 256: 19 + 6 * 256 = 1555 for a primary key and 19 + 5 * 256 = 1299 for NOT NULL. The
  // message still says UNIQUE for the primary key. The nul case passes length 9 explicitly, eight
  // characters plus the nul, because a plain literal would stop before it.
  const std::vector<Case> cases = {
      {"syntax error",
       [&] { return error_of(db_->prepare("SELEKT 1")); },
       storage_text("ongeldige opdracht, code 1"),
       {"sqlite: near \"SELEKT\": syntax error", "opdracht: SELEKT 1"}},
      {"two statements",
       [&] { return error_of(db_->prepare("SELECT 1; SELECT 2")); },
       storage_text("ongeldige opdracht"),
       {"opdracht: SELECT 1; SELECT 2"}},
      {"empty statement",
       [&] { return error_of(db_->prepare("  -- niets\n")); },
       storage_text("ongeldige opdracht"),
       {"opdracht:   -- niets"}},
      {"nul in sql",
       [&] { return error_of(db_->prepare(std::string_view("SELECT 1\0", 9))); },
       storage_text("nulteken in tekst"),
       {"opdracht: SELECT 1"}},
      {"too few parameters",
       [&] { return error_of(db_->execute("UPDATE t SET n = ?1 WHERE id = ?2", {1})); },
       storage_text("onbekende parameter"),
       {"opdracht: UPDATE t SET n = ?1 WHERE id = ?2"}},
      {"too many parameters",
       [&] { return error_of(db_->query_one<std::int64_t>("SELECT 1", {1})); },
       storage_text("onbekende parameter"),
       {"opdracht: SELECT 1"}},
      {"named parameter",
       [&] { return error_of(db_->execute("UPDATE t SET n = :n", {1})); },
       storage_text("onbekende parameter"),
       {"opdracht: UPDATE t SET n = :n"}},
      {"unsigned above i64",
       [&] { return error_of(db_->execute("UPDATE t SET n = ?1", {std::numeric_limits<std::uint64_t>::max()})); },
       storage_text("onschrijfbare waarde"),
       {"opdracht: UPDATE t SET n = ?1"}},
      {"rows from execute",
       [&] { return error_of(db_->execute("SELECT id FROM t")); },
       storage_text("onverwachte uitkomst"),
       {"opdracht: SELECT id FROM t"}},
      {"rows in a batch",
       [&] { return error_of(db_->execute_batch("SELECT 1;")); },
       storage_text("onverwachte uitkomst"),
       {"opdracht: SELECT 1"}},
      {"text read as integer",
       [&] { return error_of(db_->query_one<std::int64_t>("SELECT s FROM t WHERE id = 1")); },
       storage_text("onverwachte waarde in een kolom"),
       {"opdracht: SELECT s FROM t WHERE id = 1", "kolom: s"}},
      {"null read as text",
       [&] { return error_of(db_->query_one<std::string>("SELECT n FROM t WHERE id = 2")); },
       storage_text("onverwachte waarde in een kolom"),
       {"kolom: n"}},
      {"integer out of range",
       [&] { return error_of(db_->query_one<std::uint8_t>("SELECT n FROM t WHERE id = 1")); },
       storage_text("onverwachte waarde in een kolom"),
       {"kolom: n"}},
      {"integer as bool",
       [&] { return error_of(db_->query_one<bool>("SELECT n AS vlag FROM t WHERE id = 1")); },
       storage_text("onverwachte waarde in een kolom"),
       {"kolom: vlag"}},
      {"text not utf-8",
       [&] { return error_of(db_->query_one<std::string>("SELECT s FROM t WHERE id = 2")); },
       storage_text("onverwachte waarde in een kolom"),
       {"kolom: s"}},
      {"blob of other length",
       [&] { return error_of(db_->query_one<core::ByteArray<16>>("SELECT b FROM t WHERE id = 1")); },
       storage_text("onverwachte waarde in een kolom"),
       {"kolom: b"}},
      {"second column of a tuple",
       [&] {
         // The first column reads well and the second does not, so the detail must name s and not
         // id.
         return error_of(db_->query_one<std::tuple<std::int64_t, std::int64_t>>("SELECT id, s FROM t WHERE id = 1"));
       },
       storage_text("onverwachte waarde in een kolom"),
       {"kolom: s"}},
      {"column outside row",
       [&] {
         // A column that is not there has no name to report, so the detail gives its zero-based
         // position, 1.
         return error_of(db_->query_one<std::tuple<std::int64_t, std::int64_t>>("SELECT id FROM t WHERE id = 1"));
       },
       storage_text("onbekende kolom"),
       {"kolom: 1"}},
      {"optional column outside row",
       [&] {
         // An optional stands for NULL, not for a missing column; an empty value here would hide a
         // mistake in the query.
         return error_of(
             db_->query_one<std::tuple<std::int64_t, std::optional<std::int64_t>>>("SELECT id FROM t WHERE id = 1"));
       },
       storage_text("onbekende kolom"),
       {"kolom: 1"}},
      {"text column outside row",
       [&] { return error_of(db_->query_one<std::tuple<std::int64_t, std::string>>("SELECT id FROM t WHERE id = 1")); },
       storage_text("onbekende kolom"),
       {"kolom: 1"}},
      {"no row",
       [&] { return error_of(db_->query_one<std::int64_t>("SELECT id FROM t WHERE id = 9")); },
       storage_text("geen rij"),
       {"opdracht: SELECT id FROM t WHERE id = 9"}},
      {"unique violation",
       [&] { return error_of(db_->execute("INSERT INTO u VALUES ('a', '1'), ('a', '2')")); },
       storage_text("sqlite ConstraintViolation, code 1555"),
       {"sqlite: UNIQUE constraint failed: u.k", "opdracht: INSERT INTO u VALUES ('a', '1'), ('a', '2')"}},
      {"not null violation",
       [&] { return error_of(db_->execute("INSERT INTO u VALUES ('c', NULL)")); },
       storage_text("sqlite ConstraintViolation, code 1299"),
       {"sqlite: NOT NULL constraint failed: u.v"}},
  };
  // All cases share one connection and run in order. The refused UPDATE statements must not have
  // touched t, since the later range case still expects n to be 300.
  for (const auto& c : cases) {
    const SyncError error = c.run();
    EXPECT_EQ(text_of(error), c.text) << c.name;
    const auto* storage = error.get_if<SyncError::Storage>();
    // Fatal, because the loop below dereferences the pointer.
    ASSERT_NE(storage, nullptr) << c.name;
    for (const auto& part : c.detail) {
      EXPECT_NE(storage->detail.find(part), std::string::npos) << c.name << ": " << storage->detail;
    }
  }
}

TEST_F(SqliteLayer, TheDetailNamesTheStatementButNeverItsValues) {
  // The value is bound first and the NULL then breaks the NOT NULL rule on v, so the failure comes
  // at a moment when the statement already holds the text that must not leak.
  auto failed = db_->execute("INSERT INTO u VALUES (?1, ?2)", {std::string("geheim"), std::nullopt});
  ASSERT_FALSE(failed);
  const auto* storage = failed.error().get_if<SyncError::Storage>();
  ASSERT_NE(storage, nullptr);
  EXPECT_NE(storage->detail.find("opdracht: INSERT INTO u VALUES (?1, ?2)"), std::string::npos) << storage->detail;
  EXPECT_EQ(storage->detail.find("geheim"), std::string::npos) << storage->detail;
  // The detail is beside the error, not part of it.
  EXPECT_EQ(failed.error(), storage_error_from_sqlite({FailureKind::sqlite_code, 1299}));
}

TEST_F(SqliteLayer, CachedStatementsAreReusedResetAndStillCorrectWhenNested) {
  ASSERT_TRUE(db_->execute_batch("INSERT INTO u VALUES ('a', '1'); INSERT INTO u VALUES ('b', '2');"));
  constexpr std::string_view kSql = "SELECT v FROM u WHERE k = ?1";
  {
    // The block ends with this statement still on its row: step is called once and never runs to
    // the end. That is the state the loop below starts from.
    auto outer = db_->prepare_cached(kSql);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->bind({"a"}));
    ASSERT_TRUE(outer->step().value());
    // The same text while the first is still stepping gets its own statement.
    EXPECT_EQ(db_->query_one<std::string>(kSql, {"b"}).value(), "2");
    // The nested query bound "b" on its own statement, so the outer one still stands on the row
    // for "a".
    EXPECT_EQ(outer->row().get<std::string>(0).value(), "1");
  }
  // A statement that went back mid-row was reset; it does not keep a read open.
  for (int i = 0; i < 200; ++i) {
    // Alternates the key, starting with "b" for i = 0 and "a" for i = 1, so a binding or row left
    // over from the previous round would give the wrong answer at once.
    EXPECT_EQ(db_->query_one<std::string>(kSql, {i % 2 ? "a" : "b"}).value(), i % 2 ? "1" : "2");
  }
  EXPECT_TRUE(db_->is_autocommit());
}

TEST_F(SqliteLayer, AutocommitFollowsTheTransaction) {
  EXPECT_TRUE(db_->is_autocommit());
  // An explicit BEGIN switches SQLite's autocommit off, and the ROLLBACK below switches it on
  // again.
  ASSERT_TRUE(db_->execute_batch("BEGIN IMMEDIATE"));
  EXPECT_FALSE(db_->is_autocommit());
  ASSERT_TRUE(db_->execute_batch("ROLLBACK"));
  EXPECT_TRUE(db_->is_autocommit());
}

TEST(SqliteOpen, PathsThatCannotBeHandedToSqliteAreRefused) {
  test::TempDir dir;
  // SQLite takes file names as UTF-8, in which the byte ff never occurs.
  EXPECT_EQ(text_of(Connection::open((dir.path() / "a\xff.sqlite").string()).error()), storage_text("ongeldig pad"));
  // The nul is added as a string of length one, because appending a literal would stop at it.
  // Passed on as a C string, this path would silently open "a" instead.
  const std::string with_nul = (dir.path() / "a").string() + std::string(1, '\0') + "b";
  EXPECT_EQ(text_of(Connection::open(with_nul).error()), storage_text("nulteken in tekst"));
  // SQLite creates a missing file but not a missing directory.
  EXPECT_EQ(text_of(Connection::open((dir.path() / "missing" / "x.sqlite").string()).error()),
            storage_text("sqlite CannotOpen, code 14"));
}

TEST(SqliteOpen, AFileThatIsNoDatabaseReportsNotADatabase) {
  test::TempDir dir;
  const auto path = dir.path() / "kapot.sqlite";
  // A database file starts with a fixed header text, which a run of x does not match.
  test::write_file(path, std::string(4096, 'x'));
  auto db = Connection::open(path.string());
  ASSERT_TRUE(db);  // SQLite reads the header lazily
  // This first read makes SQLite look at the header, so the failure shows up here and not at
  // opening.
  auto read = db->query_one<std::int64_t>("PRAGMA user_version");
  ASSERT_FALSE(read);
  EXPECT_EQ(text_of(read.error()), storage_text("sqlite NotADatabase, code 26"));
  EXPECT_TRUE(is_damaged_database(read.error()));
}

}  // namespace
}  // namespace lockwren::sync::sqlite::sqlite_test
