// Requests are read strictly: exact paths, paging numbers in range, and
// request heads that cannot be read are answered before the connection closes.
#include "db.hpp"
#include "fixture.hpp"
#include "folder_locks.hpp"
#include "folders.hpp"
#include "group_commit.hpp"

#include <lockwren/client/testing/log_capture.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <future>
#include <stdexcept>
#include <thread>

namespace lockwren::testserver::testing {
namespace {

class RequestsTest : public ServerTest {
 protected:
  void SetUp() override {
    options_.request_time = std::chrono::milliseconds(1000);
    ServerTest::SetUp();
  }
};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return text;
}

TEST_F(RequestsTest, PathsMatchExactly) {
  auto u = enrol("ilse@example.org");
  auto c = create_folder(u);
  auto id = uuid(c.folder);
  auto digits = id;
  std::erase(digits, '-');
  ASSERT_EQ(http().get("/api/v1/folders/" + id, u.access).status, 200);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
  };
  const Case cases[] = {
      {"trailing slash", "GET", "/api/v1/folders/" + id + "/"},
      {"trailing slash on a list", "GET", "/api/v1/folders/"},
      {"empty segment", "GET", "/api/v1//folders/" + id},
      {"doubled slash inside", "GET", "/api/v1/folders//" + id},
      {"upper-case id", "GET", "/api/v1/folders/" + upper(id)},
      {"id without hyphens", "GET", "/api/v1/folders/" + digits},
      {"upper-case id of a device", "DELETE", "/api/v1/devices/" + upper(uuid(u.device.writer))},
      {"upper-case block hash", "GET", "/api/v1/folders/" + id + "/blocks/" + upper(hex(blake3(Bytes(1, 1))))},
  };
  for (const auto& k : cases) {
    auto r = http().request(k.method, k.target, k.method == "GET" ? "" : "{}", u.access,
                            k.method == "GET" ? "" : "application/json");
    EXPECT_EQ(r.status, 404) << k.name << ": " << r.body;
    EXPECT_EQ(r.json().value("error", ""), "not_found") << k.name;
  }
  // The test controls take the same exact paths.
  EXPECT_EQ(http().post("/_test/reset/", Json::object()).status, 404);
}

TEST_F(RequestsTest, PagingNumbersOutsideTheirRangeAreInvalid) {
  auto u = enrol("jan@example.org");
  auto c = create_folder(u);
  struct Case {
    const char* query;
    int status;
  };
  const Case cases[] = {
      {"/changes?after=0&limit=0", 400},   {"/changes?after=0&limit=501", 400},
      {"/changes?after=0&limit=500", 200}, {"/changes?after=0&limit=1", 200},
      {"/changes?after=-1&limit=5", 400},  {"/changes?after=18446744073709551615&limit=5", 200},
      {"/purged?after=0&limit=0", 400},    {"/purged?after=0&limit=500", 200},
  };
  for (const auto& k : cases) {
    auto r = http().get(folder_path(c.folder) + k.query, u.access);
    EXPECT_EQ(r.status, k.status) << k.query << ": " << r.body;
    if (k.status == 400) {
      EXPECT_EQ(r.json().value("error", ""), "invalid_request") << k.query;
    }
  }
}

TEST_F(RequestsTest, AnUnreadableRequestIsAnsweredBeforeTheConnectionCloses) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"request line", "NOT A REQUEST\r\n\r\n", 400},
      {"header line", "GET /api/v1/folders HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"headers over the limit",
       "GET /api/v1/folders HTTP/1.1\r\nHost: x\r\nx-filler: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& k : cases) {
    RawConnection conn(port());
    conn.send(k.bytes);
    EXPECT_TRUE(conn.read_until_closed(std::chrono::seconds(5))) << k.name;
    EXPECT_EQ(conn.status(), k.status) << k.name << ": " << conn.received();
    EXPECT_NE(conn.received().find("\"invalid_request\""), std::string::npos) << k.name;
  }
}

TEST_F(RequestsTest, ARequestThatTricklesInIsClosed) {
  // One byte at a time keeps sending, but the whole request must be in
  // within the request time (one second here).
  RawConnection conn(port());
  const std::string head = "GET /api/v1/folders HTTP/1.1\r\nHost: 127.0.0.1\r\nx-slow: ";
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    if (!conn.send(i == 0 ? head : "a")) break;
    closed = conn.read_until_closed(std::chrono::milliseconds(100));
  }
  if (!closed) closed = conn.read_until_closed(std::chrono::seconds(1));
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  // An idle kept-alive connection is not a slow request.
  RawConnection idle(port());
  EXPECT_FALSE(idle.read_until_closed(std::chrono::milliseconds(1500)));
  idle.send("GET /api/v1/folders HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(idle.read_until_closed(std::chrono::seconds(5)));
  EXPECT_EQ(idle.status(), 401);
}

TEST_F(RequestsTest, AFailingRequestIsAnInternalErrorThatLogsWhatBroke) {
  auto u = enrol("karel@example.org");
  auto c = create_folder(u);
  // Blocks can no longer be written: a file stands where their folder was.
  std::filesystem::remove_all(dir_ / "blocks");
  std::ofstream(dir_ / "blocks") << "in the way";
  client::log::Capture capture;
  auto r = http().request("PUT", folder_path(c.folder) + "/blocks/" + hex(blake3(Bytes(3, 7))), std::string(3, '\7'),
                          u.access, "application/octet-stream");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json().value("error", ""), "internal");
  auto texts = capture.texts("lockwren_testserver::api");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("methode=PUT"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("Not a directory"), std::string::npos) << texts[0];
}

TEST_F(RequestsTest, AFailureWhilePlanningARequestIsAnInternalErrorThatLogsWhatBroke) {
  auto u = enrol("lotte@example.org");
  // A fault rule for one account makes the plan look up whose token it is.
  control("/_test/faults", {{"path", "/api/v1/nowhere"}, {"action", "unavailable"}, {"user_id", uuid(u.id())}});
  {
    Conn c(dir_ / "server.sqlite3");
    c.exec("ALTER TABLE access_tokens RENAME TO access_tokens_gone");
  }
  client::log::Capture capture;
  auto r = http().get("/api/v1/folders", u.access);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json().value("error", ""), "internal");
  auto texts = capture.texts("lockwren_testserver::api");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("pad=/api/v1/folders"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("no such table: access_tokens"), std::string::npos) << texts[0];
}

TEST(FolderLocks, AFolderLeavesTheMapWhenNobodyHoldsOrWaitsForIt) {
  FolderLocks locks;
  Id a{}, b{};
  b[0] = 1;
  {
    auto first = locks.lock(a);
    auto second = locks.lock(b);
    EXPECT_EQ(locks.size(), 2u);
    std::thread waiter([&] { auto again = locks.lock(a); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.unlock();
    waiter.join();
    EXPECT_EQ(locks.size(), 1u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

// Callers that arrive while a commit runs are committed together by the next
// one, each with its own outcome; a failing commit fails every caller of its
// group and no other.
TEST(GroupCommit, CallersThatArriveDuringACommitShareTheNextOne) {
  GroupCommit<int, int> commits;
  std::promise<void> first_started;
  std::promise<void> release_first;
  std::shared_future<void> released = release_first.get_future().share();
  std::mutex mutex;
  std::vector<std::vector<int>> groups;
  const auto commit = [&](const std::vector<int>& entries) {
    {
      std::lock_guard lock(mutex);
      groups.push_back(entries);
      if (groups.size() == 1) first_started.set_value();
    }
    if (entries.front() == 0) released.wait();
    if (entries.front() < 0) throw std::runtime_error("kapot");
    std::vector<int> out;
    for (int e : entries) out.push_back(e * 10);
    return out;
  };
  auto first = std::async(std::launch::async, [&] { return commits.run(0, commit); });
  first_started.get_future().wait();
  std::vector<std::future<int>> waiting;
  for (int i = 1; i <= 6; ++i)
    waiting.push_back(std::async(std::launch::async, [&, i] { return commits.run(i, commit); }));
  // All six are queued behind the held commit before it ends.
  while (commits.waiting() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release_first.set_value();
  EXPECT_EQ(first.get(), 0);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(waiting[static_cast<std::size_t>(i - 1)].get(), i * 10);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].size(), 6u);

  auto failed = std::async(std::launch::async, [&] { return commits.run(-1, commit); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_EQ(commits.run(7, commit), 70);
}

// Many callers at once, over and over: each one returns with its own outcome
// (none waits on for a wake-up that went to another) and every entry is
// committed exactly once.
TEST(GroupCommit, EveryCallerOfManyAtOnceReturnsWithItsOwnOutcome) {
  GroupCommit<int, int> commits;
  std::atomic<int> committed{0};
  const auto commit = [&](const std::vector<int>& entries) {
    committed += static_cast<int>(entries.size());
    std::this_thread::yield();
    std::vector<int> out;
    for (int e : entries) out.push_back(e * 10);
    return out;
  };
  constexpr int kThreads = 8;
  constexpr int kRuns = 300;
  std::vector<std::future<int>> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      int wrong = 0;
      for (int i = 0; i < kRuns; ++i) {
        const int entry = t * kRuns + i;
        wrong += commits.run(entry, commit) == entry * 10 ? 0 : 1;
      }
      return wrong;
    }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), 0);
  EXPECT_EQ(committed.load(), kThreads * kRuns);
}

TEST(Query, RefusesANumberBeyondSqlitesIntegers) {
  auto dir = std::filesystem::temp_directory_path() / ("lockwren-query-" + uuid(random_id()));
  std::filesystem::create_directories(dir);
  {
    Conn c(dir / "q.sqlite3");
    auto big = static_cast<std::uint64_t>(INT64_MAX);
    auto q = c.query("SELECT ?");
    q.with(big);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.i64(0), INT64_MAX);
    EXPECT_THROW(c.query("SELECT ?").with(big + 1), DbError);
  }
  std::filesystem::remove_all(dir);
}

// A database with a table t(k, v) in a directory of its own, removed after
// its writer and its reader, a second connection with a handle of its own on
// the log file, have closed.
struct LogDatabase {
  struct Dir {
    explicit Dir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / ("lockwren-" + name + "-" + uuid(random_id()))) {
      std::filesystem::create_directories(path);
      Conn(path / "log.sqlite3").exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
    }
    ~Dir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
  };
  explicit LogDatabase(const std::string& name)
      : dir(name), writer(dir.path / "log.sqlite3"), reader(dir.path / "log.sqlite3") {}
  Dir dir;
  Conn writer;
  Conn reader;
};

// Reads that read a lot take connections of their own: two are served at
// once, beside a writer in the middle of its transaction, each seeing what
// was committed before it began; the writer is still one at a time.
TEST(Database, TwoLargeReadsAreServedAtOnceBesideTheWriter) {
  LogDatabase::Dir dir("readers");
  Database db(dir.path / "log.sqlite3");
  const auto count = [](Database::Lease& lease) {
    Txn t(*lease, false);
    auto q = lease->query("SELECT count(*) FROM t");
    q.step();
    return q.i64(0);
  };
  {
    auto c = db.acquire();
    c->query("INSERT INTO t(k, v) VALUES(1, x'01')").run();
  }
  std::optional<Database::Lease> writer(db.acquire());
  std::optional<Txn> write(std::in_place, **writer, true);
  (*writer)->query("INSERT INTO t(k, v) VALUES(2, x'02')").run();
  auto first = db.acquire_reader();
  auto second = std::async(std::launch::async, [&] {
    auto lease = db.acquire_reader();
    return count(lease);
  });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(count(first), 1);
  auto other_writer = std::async(std::launch::async, [&] { return db.acquire()->changes(); });
  EXPECT_EQ(other_writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  write->commit();
  write.reset();
  writer.reset();
  other_writer.get();
  auto after = db.acquire_reader();
  EXPECT_EQ(count(after), 2);
}

// A commit may leave the log's sync to its caller: its rows are visible at
// once; a commit that wrote nothing, or whose checkpoint synced the log
// anyway, leaves nothing to sync, and plain commits go on as before.
TEST(Conn, AnUnsyncedCommitLeavesTheLogsSyncToItsCaller) {
  LogDatabase db("unsynced");
  Conn& writer = db.writer;
  Conn& reader = db.reader;
  const auto insert = [&](int key) {
    Txn t(writer, true);
    writer.query("INSERT INTO t(k, v) VALUES(?, ?)").with(key, Bytes(100, 7)).run();
    return t.commit_unsynced();
  };
  const auto visible = [&](int key) {
    auto q = reader.query("SELECT v FROM t WHERE k = ?");
    q.with(key);
    return q.step();
  };
  for (int key = 1; key <= 3; ++key) {
    auto log = insert(key);
    ASSERT_NE(log, nullptr) << key;
    EXPECT_TRUE(visible(key)) << key;
    sync_log(*log);
  }
  {
    Txn t(writer, true);
    EXPECT_EQ(t.commit_unsynced(), nullptr);
  }
  {
    Txn t(writer, true);
    writer.query("INSERT INTO t(k, v) VALUES(4, x'00')").run();
    t.commit();
  }
  EXPECT_TRUE(visible(4));
  writer.exec("PRAGMA wal_autocheckpoint=1");
  EXPECT_EQ(insert(5), nullptr);
  EXPECT_TRUE(visible(5));
}

// A commit is in the log file when it returns, whatever its size: read back
// through a second connection, which has a handle of its own on the file.
TEST(Conn, ACommitOfAnySizeIsInTheLogWhenItReturns) {
  {
    LogDatabase db("log");
    Conn& writer = db.writer;
    Conn& reader = db.reader;
    struct Case {
      int rows;
      std::size_t bytes;
    };
    // Less than a page, pages around the sizes the file takes in one write,
    // and hundreds of pages in one commit.
    const std::vector<Case> cases = {{1, 0},         {1, 100},        {1, 5000},
                                     {1, 64u << 10}, {1, 128u << 10}, {1, (128u << 10) + 1},
                                     {1, 1u << 20},  {400, 3000}};
    int key = 0;
    for (const auto& k : cases) {
      const int first = key;
      {
        Txn t(writer, true);
        for (int i = 0; i < k.rows; ++i, ++key)
          writer.query("INSERT INTO t(k, v) VALUES(?, ?)")
              .with(key, Bytes(k.bytes, static_cast<std::uint8_t>(key)))
              .run();
        t.commit();
      }
      for (int i = first; i < key; ++i) {
        auto q = reader.query("SELECT v FROM t WHERE k = ?");
        q.with(i);
        ASSERT_TRUE(q.step()) << k.rows << " x " << k.bytes;
        EXPECT_EQ(q.blob(0), Bytes(k.bytes, static_cast<std::uint8_t>(i))) << k.rows << " x " << k.bytes;
      }
    }
  }
}

// Every spelling of an offer's body reads the same, whichever reader takes it:
// the plain one a client sends, and those with escapes, other members,
// repeated names or broken JSON.
TEST(ParseOffer, ReadsTheFieldsOfEveryJsonSpelling) {
  using B = std::optional<Bytes>;
  const Bytes sc{0, 1, 2};
  struct Case {
    std::string body;
    bool ok;
    B payload;
    B ring_blob;
  };
  const std::vector<Case> cases = {
      {R"({"signed_change":"AAEC","payload":"AwQ"})", true, Bytes{3, 4}, {}},
      {" {\n \"signed_change\" : \"AAEC\" ,\t\"payload\":null,\"ring_blob\":\"BQ\"}\r\n", true, {}, Bytes{5}},
      {R"({"signed_change":"AA\u0045C"})", true, {}, {}},
      {R"({"signed_change":"AAEC","note":"h\u00e9","n":1,"x":{"a":[true]}})", true, {}, {}},
      {"{\"signed_change\":\"AAEC\",\"note\":\"h\xc3\xa9\"}", true, {}, {}},
      {R"({"payload":"AQ","signed_change":"AAEC","payload":"AwQ"})", true, Bytes{3, 4}, {}},
      {"\xef\xbb\xbf{\"signed_change\":\"AAEC\"}", true, {}, {}},
      {R"({})", false, {}, {}},
      {R"({"payload":"AwQ"})", false, {}, {}},
      {R"({"signed_change":null})", false, {}, {}},
      {R"({"signed_change":5})", false, {}, {}},
      {R"({"signed_change":"AAEC","payload":5})", false, {}, {}},
      {R"({"signed_change":"AAEC","payload":"A"})", false, {}, {}},
      {R"({"signed_change":"AAEC","payload":nul})", false, {}, {}},
      {R"({"signed_change":"AAEC",})", false, {}, {}},
      {R"({"signed_change":"AAEC"} x)", false, {}, {}},
      {R"({"signed_change":"AAEC")", false, {}, {}},
      {R"(["AAEC"])", false, {}, {}},
      {"{\"signed_change\":\"AA\tEC\"}", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto o = parse_offer(c.body);
    EXPECT_EQ(o.body_ok, c.ok) << c.body;
    if (!c.ok || !o.body_ok) continue;
    EXPECT_EQ(o.signed_change, sc) << c.body;
    EXPECT_EQ(o.payload, c.payload) << c.body;
    EXPECT_EQ(o.ring_blob, c.ring_blob) << c.body;
  }
}

}  // namespace
}  // namespace lockwren::testserver::testing
