// A server that lies to a pull or a fetch (forked heads, a withheld chain, paging faults, a block body longer than its chunk): the unit keeps its
// stored state, gets its blocked status and detail, and nothing else is
// written; an honest server later does not clear the block.
#include <lockwren/sync/pull/pull.hpp>

#include <functional>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/client/tree/verified_link.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/core/head.hpp>
#include <lockwren/sync/pull/fetch.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

#include "pull_fixture.hpp"

namespace lockwren::sync::pull_hostile_test {
namespace {

using test::content_of;
using test::run_task;
namespace ts = test::ts;

// Lets the loopback server tell a pull or a fetch something false and checks how much of it gets
// into the store. SetUp brings a unit with one file to seq 3; a test then takes written() as a
// picture of the stored content, sets up the lie through the server's control requests, runs the
// engine and compares the picture again. Lies about the chain must end in a stored block that
// outlasts the server's return to honesty. A block body of the wrong length must instead mark the
// version as corrupt and leave the unit's status alone.
class PullHostileTest : public test::PullFixture {
 protected:
  void SetUp() override {
    test::PullFixture::SetUp();
    file_ = commit_file("een.bin", content_of(1000, 1));
    ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
    ASSERT_EQ(pull().status, FolderStatus{});
  }

  // What a pull takes in: head, snapshot, nodes and versions. (A status
  // change does add a feed entry, so the provider looks again.)
  using Written = std::tuple<std::uint64_t, core::ByteArray<32>, core::Bytes, std::int64_t, std::int64_t>;
  Written written() {
    const FolderRow r = row();
    // The counts cover the whole tables, not just this unit, so a row added under another folder
    // would show up as well.
    auto count = [&](const char* sql) {
      return with_read_tx(*engine_->store, [&](Transaction& tx) { return tx.db().query_one<std::int64_t>(sql); })
          .value();
    };
    return {r.known_seq, r.known_hash, r.snapshot, count("SELECT count(*) FROM nodes"),
            count("SELECT count(*) FROM versions")};
  }

  void control(const std::string& path, const ts::Json& body) { setup_.server().driver().control(path, body); }
  std::string folder_control() const { return "/_test/folders/" + ts::uuid(unit_); }

  using Page = std::vector<ts::Json>;
  // The links of the unit as the server serves them, from the first: links()[i] has seq i + 1.
  Page links() {
    // Asks the server directly with the account's own access, past the engine, so the engine's
    // stored state does not move. Call it before a false reply is placed on this path, or that
    // reply could be used up here.
    const std::string path = ts::ServerDriver::folder_path(unit_) + "/changes?after=0&limit=500";
    const ts::Json page = ts::Json::parse(setup_.server().driver().http().get(path, a_.access).body);
    return page["changes"].get<Page>();
  }
  // The next change pages are these, one request each, with the true head.
  void serve_pages(const std::vector<Page>& pages) {
    const std::string path = ts::ServerDriver::folder_path(unit_) + "/changes";
    // The true head is fetched before the first fault is placed, because the faults below answer
    // GET requests on this same path.
    const ts::Json head = ts::Json::parse(
        setup_.server().driver().http().get(path + "?after=0&limit=1", a_.access).body)["head"];
    for (const auto& changes : pages) {
      // Each fault answers one request and is then spent. A pull that asks for more pages than
      // were given reaches the honest server, which the page count of a case brings to light.
      control("/_test/faults", {{"method", "GET"},
                                {"path", path},
                                {"action", "reply"},
                                {"status", 200},
                                {"json", {{"changes", changes}, {"head", head}}},
                                {"times", 1}});
    }
  }

  Uuid file_{};
};

TEST_F(PullHostileTest, ALyingChainBlocksTheUnitAndWritesNothingElse) {
  struct Case {
    const char* what;
    std::function<void()> lie;
    std::size_t detail;            // index in BlockKind::detail
    std::size_t change_pages = 0;  // when not 0: the page requests the load made
    std::string_view text = {};    // when set: the message of an Other block
  };
  const std::string_view bad_link = client::tree::kBadLinkText;
  // SetUp leaves the engine at seq 3. Commits inside a case raise the server's chain to 4, or to 5
  // with two files, so links()[3] is the first link the pull still lacks and links()[2] the last
  // one it has.
  const Case cases[] = {
      {"a head of another hash at a known seq",
       [&] {
         // The head is signed with the account's real writer key and names the seq the engine
         // already has, so the random hash is what contradicts the stored chain.
         const auto head = core::sign_head(unit_, core::system_random().array<32>(), 3, a_.account.user_id,
                                           a_.account.writer_id, 1'760'000'000'000, a_.account.writer_signing_key);
         control(folder_control() + "/heads",
                 {{"signed_head", client::wire::base64url_encode(core::signed_head_bytes(head))}});
       },
       1},
      {"an empty page before the head",
       [&] {
         commit_file("twee.bin", content_of(100, 2));
         const auto hash = client::wire::base64url_encode(core::system_random().array<32>());
         // The reply claims a head at seq 4 but brings no links, while the engine stands at 3.
         control("/_test/faults", {{"method", "GET"},
                                   {"path", ts::ServerDriver::folder_path(unit_) + "/changes"},
                                   {"action", "reply"},
                                   {"status", 200},
                                   {"json", {{"changes", ts::Json::array()}, {"head", {{"seq", 4}, {"hash", hash}}}}}});
       },
       4},
      {"a page that repeats a known link",
       [&] {
         commit_file("twee.bin", content_of(100, 2));
         // Index 2 is seq 3, which the engine already holds; the next link due is seq 4.
         serve_pages({Page{links()[2]}});
       },
       4, 1, bad_link},
      {"a page that skips a link",
       [&] {
         commit_file("twee.bin", content_of(100, 2));
         commit_file("drie.bin", content_of(100, 3));
         // Index 4 is seq 5, so seq 4 is missing between the stored chain and this link.
         serve_pages({Page{links()[4]}});
       },
       4, 1, bad_link},
      {"a link whose hash is not its own",
       [&] {
         commit_file("twee.bin", content_of(100, 2));
         auto all = links();
         // The link at seq 4 is genuine except for its hash, which is taken from the link at seq
         // 3.
         all[3]["hash"] = all[2]["hash"];
         serve_pages({Page{all[3]}});
       },
       4, 1, bad_link},
      {"a page over the limit",
       [&] {
         commit_file("twee.bin", content_of(100, 2));
         const auto all = links();
         // One link is missing (4 - 3 = 1) and the page brings two. The expected text is about the
         // number, not about the repeated link, so the size of a page is judged before its links.
         serve_pages({Page{all[3], all[3]}});
       },
       4, 1, "De server gaf meer schakels dan gevraagd; er is niets gewijzigd."},
      {"a second page that does not move past the first",
       [&] {
         commit_file("twee.bin", content_of(100, 2));
         commit_file("drie.bin", content_of(100, 3));
         const auto all = links();
         // The first page is good and brings seq 4. The second has to bring seq 5 but repeats 4,
         // so the block comes after two requests.
         serve_pages({Page{all[3]}, Page{all[3]}});
       },
       4, 2, bad_link},
      {"a short page, then an empty one before the head",
       [&] {
         commit_file("twee.bin", content_of(100, 2));
         commit_file("drie.bin", content_of(100, 3));
         // Seq 4 arrives, then nothing, while the head says 5: an empty page may not pass for the
         // end of the chain.
         serve_pages({Page{links()[3]}, Page{}});
       },
       4, 2, "De server gaf minder schakels dan zijn kop aangeeft; er is niets gewijzigd."},
      {"a chain cut below a published head",
       [&] {
         // This is 3, the engine's own seq. The server's chain goes on to 4 and is cut back to 3,
         // so nothing known disappears and just the newest link is withheld.
         const std::uint64_t served = row().known_seq;
         commit_file("drie.bin", content_of(100, 3));
         control(folder_control() + "/serve", {{"truncate_to", served}});
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Written before = written();
    c.lie();
    // Cleared after the lie, because building one may itself ask the server for change pages, and
    // those must not count as the pull's.
    setup_.server().driver().clear_request_log();
    const PullReport report = pull();
    const auto* blocked = std::get_if<FolderStatus::Blocked>(&report.status.value);
    ASSERT_TRUE(blocked) << folder_status_name(report.status);
    EXPECT_EQ(blocked->block.detail.index(), c.detail) << block_kind_text(blocked->block);
    if (c.change_pages != 0) {
      EXPECT_EQ(change_pages(), c.change_pages) << "no page asked again";
    }
    if (!c.text.empty()) {
      const auto* other = std::get_if<BlockKind::Other>(&blocked->block.detail);
      ASSERT_TRUE(other);
      EXPECT_EQ(other->message, c.text);
    }
    EXPECT_EQ(folder_row_status(row()), report.status) << "stored as reported";
    EXPECT_TRUE(row().tamper);
    EXPECT_EQ(written(), before) << "nothing else written";

    // The server turns honest again; the block stays.
    setup_.server().driver().http().request("DELETE", "/_test/faults");
    // Run for each case, whichever lie it used: the DELETE above removes faults, and this undoes a
    // cut chain.
    control(folder_control() + "/serve", {{"reset", true}});
    EXPECT_EQ(pull().status, report.status);
    EXPECT_EQ(written(), before);

    // The next case starts from a unit that pulls cleanly.
    TearDown();
    // Also needed after the last case, since the test framework calls TearDown once more when the
    // test ends.
    SetUp();
  }
}

TEST_F(PullHostileTest, ABlockBodyLongerThanItsChunkIsDamageAndNothingIsWritten) {
  auto node = with_read_tx(*engine_->store, [&](Transaction& tx) { return get_node(tx.db(), unit_, file_); });
  ASSERT_TRUE(node && *node);
  ASSERT_EQ((*node)->chunks.size(), 1u);
  const ChunkRef chunk = (*node)->chunks[0];
  // For the 1000-byte file this makes 1043 bytes, served under the id of the real chunk.
  const core::Bytes longer(chunk.length + 43, 0x5A);
  control(folder_control() + "/blocks/" + core::to_hex(chunk.id), {{"bytes", client::wire::base64url_encode(longer)}});

  const auto dir = setup_.folder_root();
  std::filesystem::create_directories(dir);
  {
    // An existing destination shows more than a missing one would: the fetch may neither replace
    // nor empty it. The inner scope closes the stream, so the old bytes are on disk before the
    // fetch starts.
    std::ofstream old(dir / "doel", std::ios::binary);
    old << "oud";
  }
  const Written before = written();
  CancelToken cancel;
  auto fetched = run_task(runtime_, fetch_content(engine_, unit_, file_, std::nullopt, dir / "doel", cancel));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(sync_error_kind(fetched.error()), "corrupt");
  std::ifstream in(dir / "doel", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "oud");
  EXPECT_EQ(folder_row_status(row()), FolderStatus{}) << "damage is no tamper block";
  EXPECT_EQ(written(), before);
  auto version = with_read_tx(*engine_->store,
                              [&](Transaction& tx) { return get_version(tx.db(), unit_, file_, (*node)->version); });
  ASSERT_TRUE(version && *version);
  // The mark sits on a version that was already stored, which is why the row counts in written()
  // stay equal although the store did change.
  EXPECT_TRUE((*version)->corrupt) << "never fetched again";
}

}  // namespace
}  // namespace lockwren::sync::pull_hostile_test
