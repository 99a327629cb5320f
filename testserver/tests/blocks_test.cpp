// Blocks, purging and purged versions, the owner's quota, puts at once.
#include "block_packs.hpp"
#include "db.hpp"
#include "fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

namespace lockwren::testserver::testing {
namespace {

class BlocksTest : public ServerTest {
 protected:
  HttpReply put(const User& u, const Id& folder, const Hash& id, const std::string& bytes) {
    return http().request("PUT", folder_path(folder) + "/blocks/" + hex(id), bytes, u.access,
                          "application/octet-stream");
  }
  int head(const User& u, const Id& folder, const Hash& id) {
    return http().request("HEAD", folder_path(folder) + "/blocks/" + hex(id), {}, u.access, {}).status;
  }
  HttpReply get(const User& u, const Id& folder, const Hash& id) {
    return http().get(folder_path(folder) + "/blocks/" + hex(id), u.access);
  }
};

TEST_F(BlocksTest, ABlockIsStoredByItsHashAndServedExactly) {
  auto u = enrol("anna@example.org");
  auto c = create_folder(u);
  std::string bytes(4 * 1024 * 1024 + 42, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  auto id = blake3(core::as_bytes(bytes));
  EXPECT_EQ(head(u, c.folder, id), 404);
  ASSERT_EQ(put(u, c.folder, id, bytes).status, 200);
  EXPECT_EQ(put(u, c.folder, id, bytes).status, 200);  // idempotent
  EXPECT_EQ(head(u, c.folder, id), 200);
  auto r = get(u, c.folder, id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(r.headers["content-length"], std::to_string(bytes.size()));
  EXPECT_EQ(r.body, bytes);
  // Blocks live per folder.
  auto other = create_folder(u);
  EXPECT_EQ(head(u, other.folder, id), 404);
  EXPECT_EQ(get(u, other.folder, id).json()["error"], "not_found");
  // An empty sealed block is still a block.
  auto empty_id = blake3(core::as_bytes(std::string()));
  EXPECT_EQ(put(u, c.folder, empty_id, "").status, 200);
  EXPECT_EQ(head(u, c.folder, empty_id), 200);
}

// Small blocks are read whole, large ones sent from the file: either way the
// head and the bytes are the same, asked for more than once.
TEST_F(BlocksTest, BlocksOfEverySizeAreServedExactly) {
  auto u = enrol("sara@example.org");
  auto c = create_folder(u);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, std::size_t{256} << 10,
                                 (std::size_t{256} << 10) + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + size);
    auto id = blake3(core::as_bytes(bytes));
    ASSERT_EQ(put(u, c.folder, id, bytes).status, 200);
    for (int round = 0; round < 2; ++round) {
      auto r = get(u, c.folder, id);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
      EXPECT_EQ(r.headers["content-length"], std::to_string(size));
      EXPECT_EQ(r.body, bytes);
    }
  }
}

// A reader that hangs up in the middle of a block must not take the server
// (and the process it runs in) down with a broken pipe.
TEST_F(BlocksTest, AReaderThatHangsUpMidBlockLeavesTheServerServing) {
  auto u = enrol("bart@example.org");
  auto c = create_folder(u);
  const std::string bytes(8 * 1024 * 1024, 'b');
  auto id = blake3(core::as_bytes(bytes));
  ASSERT_EQ(put(u, c.folder, id, bytes).status, 200);
  const std::string request = "GET " + folder_path(c.folder) + "/blocks/" + hex(id) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + u.access + "\r\n\r\n";
  for (int round = 0; round < 8; ++round) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char some[4096];
    ASSERT_GT(::recv(fd, some, sizeof some, 0), 0);
    ::close(fd);
  }
  auto r = get(u, c.folder, id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), bytes.size());
}

TEST_F(BlocksTest, ABodyBeyondTheLimitIsRefusedWithAReadableError) {
  auto u = enrol("bea@example.org");
  auto c = create_folder(u);
  std::string bytes(16 * 1024 * 1024 + 1, 'x');
  auto r = put(u, c.folder, blake3(core::as_bytes(bytes)), bytes);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json()["error"], "invalid_request");
}

TEST_F(BlocksTest, ABlockWhoseBytesDoNotHashToItsIdIsRefused) {
  auto u = enrol("bram@example.org");
  auto c = create_folder(u);
  auto id = blake3(core::as_bytes(std::string("the real bytes")));
  auto r = put(u, c.folder, id, "other bytes");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "invalid_request");
  EXPECT_EQ(head(u, c.folder, id), 404);
}

TEST_F(BlocksTest, WritesNeedAWritingMember) {
  auto owner = enrol("cor@example.org");
  auto viewer = enrol("daan@example.org");
  auto stranger = enrol("els@example.org");
  auto c = create_folder(owner);
  ASSERT_EQ(append(owner, c, 2, add_member_payload(c.folder, viewer.id(), 3, owner.id())).status, 200);
  std::string bytes = "sealed";
  auto id = blake3(core::as_bytes(bytes));
  EXPECT_EQ(put(viewer, c.folder, id, bytes).json()["error"], "read_only");
  EXPECT_EQ(put(stranger, c.folder, id, bytes).json()["error"], "not_found");
  EXPECT_EQ(head(viewer, c.folder, id), 404);
  EXPECT_EQ(http().request("HEAD", folder_path(c.folder) + "/blocks/" + hex(id), {}, "bad", {}).status, 401);
  ASSERT_EQ(put(owner, c.folder, id, bytes).status, 200);
  EXPECT_EQ(get(viewer, c.folder, id).body, bytes);
}

TEST_F(BlocksTest, APurgedVersionsBlocksGoAndTheVersionIsListed) {
  auto u = enrol("fleur@example.org");
  auto c = create_folder(u);
  auto shared = put_block(u, c.folder, "shared block");
  auto own = put_block(u, c.folder, "only in v2");
  auto node = random_id();
  ASSERT_EQ(append(u, c, 1, content_payload({{node, 2, {shared, own}}})).status, 200);
  ASSERT_EQ(append(u, c, 1, content_payload({{node, 3, {shared}}})).status, 200);

  control(folder_path(c.folder).replace(0, 7, "/_test") + "/purge",
          {{"node_id", uuid(node)}, {"version", 2}, {"hold", true}});
  // Under purge: HEAD says absent, PUT says purging, a link naming it is refused.
  EXPECT_EQ(head(u, c.folder, own), 404);
  EXPECT_EQ(head(u, c.folder, shared), 200);
  auto p = put(u, c.folder, own, "only in v2");
  EXPECT_EQ(p.status, 409);
  EXPECT_EQ(p.json()["error"], "block_purging");
  auto r = append(u, c, 1, content_payload({{random_id(), 4, {own}}}));
  EXPECT_EQ(r.json()["reason"], "unknown-block");
  EXPECT_TRUE(http().get(folder_path(c.folder) + "/purged?after=0&limit=500", u.access).json()["versions"].empty());

  control(folder_path(c.folder).replace(0, 7, "/_test") + "/purge", {{"release", true}});
  EXPECT_EQ(head(u, c.folder, own), 404);
  EXPECT_EQ(put(u, c.folder, own, "only in v2").status, 200);  // a fresh upload is fine again
  auto page = http().get(folder_path(c.folder) + "/purged?after=0&limit=500", u.access).json();
  ASSERT_EQ(page["versions"].size(), 1u);
  EXPECT_EQ(page["versions"][0]["node_id"], uuid(node));
  EXPECT_EQ(page["versions"][0]["version"], 2);
  EXPECT_TRUE(page.value("next", Json()).is_null());  // the last page
}

TEST_F(BlocksTest, PurgedVersionsArePagedWithAGrowingCursor) {
  auto u = enrol("gea@example.org");
  auto c = create_folder(u);
  std::vector<Id> nodes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(random_id());
    auto b = put_block(u, c.folder, "v" + std::to_string(i));
    ASSERT_EQ(append(u, c, 1, content_payload({{nodes.back(), c.seq + 1, {b}}})).status, 200);
    control(folder_path(c.folder).replace(0, 7, "/_test") + "/purge",
            {{"node_id", uuid(nodes.back())}, {"version", c.seq}});
  }
  std::uint64_t after = 0;
  std::vector<std::string> seen;
  for (int round = 0; round < 5; ++round) {
    auto page =
        http().get(folder_path(c.folder) + "/purged?after=" + std::to_string(after) + "&limit=2", u.access).json();
    for (auto& v : page["versions"]) seen.push_back(v["node_id"]);
    if (page.value("next", Json()).is_null() || page["next"].get<std::uint64_t>() <= after) break;
    after = page["next"];
  }
  EXPECT_EQ(seen, (std::vector<std::string>{uuid(nodes[0]), uuid(nodes[1]), uuid(nodes[2])}));
}

TEST_F(BlocksTest, AStagedMismatchIsServedAsStoredAndADeletedBlockIsUnknown) {
  auto u = enrol("hugo@example.org");
  auto c = create_folder(u);
  auto id = put_block(u, c.folder, "genuine");
  auto base = folder_path(c.folder).replace(0, 7, "/_test") + "/blocks/" + hex(id);
  control(base, {{"bytes", b64(core::as_bytes(std::string("tampered")))}});
  EXPECT_EQ(get(u, c.folder, id).body, "tampered");
  EXPECT_EQ(http().request("DELETE", base, "{}").status, 200);
  EXPECT_EQ(head(u, c.folder, id), 404);
  EXPECT_EQ(append(u, c, 1, content_payload({{random_id(), 2, {id}}})).json()["reason"], "unknown-block");
}

// The owner's quota against the bytes of the blocks in all of its folders: a
// block that would pass the limit is refused and one that reaches it exactly
// is taken, through deletions, a restaged block, a new owner and a restart.
TEST_F(BlocksTest, TheQuotaHoldsAtExactlyTheLimitThroughEveryChange) {
  auto u = enrol("ida@example.org");
  auto v = enrol("joop@example.org");
  auto a = create_folder(u);
  auto b = create_folder(u);
  ASSERT_EQ(append(u, b, 2, add_member_payload(b.folder, v.id(), 2, u.id())).status, 200);
  ASSERT_EQ(append(v, b, 6, register_writer_payload(v.device.cert)).status, 200);
  control("/_test/accounts/" + uuid(u.id()), {{"quota_bytes", 10}});
  control("/_test/accounts/" + uuid(v.id()), {{"quota_bytes", 6}});

  enum class Op { Put, Delete, Restage, Restart, GiveB, Quota };
  struct Step {
    const char* what;
    Op op;
    char block;  // names the block: `size` copies of this letter
    int size;
    bool in_b;
    int status;  // of the put
  };
  const Step steps[] = {
      {"a first block", Op::Put, 'a', 4, false, 200},
      {"up to the limit in the other folder", Op::Put, 'b', 6, true, 200},
      {"one byte past the limit", Op::Put, 'c', 1, false, 403},
      {"a block already stored", Op::Put, 'a', 4, false, 200},
      {"a deleted block frees its bytes", Op::Delete, 'a', 4, false, 0},
      {"the freed bytes to the limit", Op::Put, 'd', 4, false, 200},
      {"past the limit again", Op::Put, 'c', 1, false, 403},
      {"a restaged block counts its new size", Op::Restage, 'd', 4, false, 0},
      {"the two bytes it gave back", Op::Put, 'e', 2, false, 200},
      {"and not one more", Op::Put, 'c', 1, false, 403},
      {"the count survives a restart", Op::Restart, 0, 0, false, 0},
      {"still full after it", Op::Put, 'c', 1, false, 403},
      {"folder b's bytes go with its new owner", Op::GiveB, 0, 0, false, 0},
      {"the old owner's room is back", Op::Put, 'f', 6, false, 200},
      {"the new owner is full", Op::Put, 'g', 1, true, 403},
      {"a higher quota", Op::Quota, 0, 11, false, 0},
      {"takes exactly one byte more", Op::Put, 'c', 1, false, 200},
      {"and no second", Op::Put, 'h', 1, false, 403},
  };
  const User* b_owner = &u;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto& folder = step.in_b ? b.folder : a.folder;
    const std::string bytes(static_cast<std::size_t>(step.size), step.block);
    const auto id = blake3(core::as_bytes(bytes));
    const auto test_block = folder_path(folder).replace(0, 7, "/_test") + "/blocks/" + hex(id);
    switch (step.op) {
      case Op::Put: {
        auto r = put(step.in_b ? *b_owner : u, folder, id, bytes);
        EXPECT_EQ(r.status, step.status) << r.body;
        if (step.status == 403) {
          EXPECT_EQ(r.json()["error"], "quota_exceeded");
        }
        break;
      }
      case Op::Delete: EXPECT_EQ(http().request("DELETE", test_block, "{}").status, 200); break;
      case Op::Restage: control(test_block, {{"bytes", b64(core::as_bytes(std::string("dd")))}}); break;
      case Op::Restart: restart(); break;
      case Op::GiveB:
        ASSERT_EQ(append(u, b, 5, new_owner_payload(v.id())).status, 200);
        b_owner = &v;
        break;
      case Op::Quota: control("/_test/accounts/" + uuid(u.id()), {{"quota_bytes", step.size}}); break;
    }
  }
  // Each folder's share in the listing: a holds d (2 restaged), e, f and c.
  auto listed = http().get("/api/v1/folders", u.access).json()["folders"];
  ASSERT_EQ(listed.size(), 2u);
  for (auto& f : listed) {
    EXPECT_EQ(f["used_bytes"], f["folder_id"] == uuid(a.folder) ? 11 : 6) << f["folder_id"];
  }
}

// Puts on several connections at once all land, are all visible afterwards,
// and a quota is kept exactly while they race for the last room.
TEST_F(BlocksTest, PutsOnSeveralConnectionsAtOnceAllLand) {
  auto u = enrol("kees@example.org");
  auto c = create_folder(u);
  constexpr int kConnections = 8;
  constexpr int kEach = 6;
  constexpr std::size_t kSize = 64 * 1024;
  auto block = [&](int t, int i) {
    std::string bytes(kSize, static_cast<char>('A' + t));
    bytes[0] = static_cast<char>(i);
    return bytes;
  };
  struct Round {
    const char* what;
    int salt;
    std::optional<std::int64_t> quota;
    int accepted;
  };
  const Round rounds[] = {
      {"no quota: every put lands", 0, std::nullopt, kConnections * kEach},
      {"room for ten more: exactly ten land", 100, static_cast<std::int64_t>((kConnections * kEach + 10) * kSize), 10},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    if (round.quota) control("/_test/accounts/" + uuid(u.id()), {{"quota_bytes", *round.quota}});
    std::atomic<int> ok{0}, full{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto bytes = block(t, round.salt + i);
          auto status = put(u, c.folder, blake3(core::as_bytes(bytes)), bytes).status;
          (status == 200 ? ok : status == 403 ? full : other) += 1;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), round.accepted);
    EXPECT_EQ(full.load(), kConnections * kEach - round.accepted);
    EXPECT_EQ(other.load(), 0);
    int visible = 0;
    for (int t = 0; t < kConnections; ++t) {
      for (int i = 0; i < kEach; ++i) {
        auto bytes = block(t, round.salt + i);
        auto id = blake3(core::as_bytes(bytes));
        if (head(u, c.folder, id) == 200) {
          ++visible;
          EXPECT_EQ(get(u, c.folder, id).body, bytes);
        }
      }
    }
    EXPECT_EQ(visible, round.accepted);
  }
  auto list = http().get("/api/v1/folders", u.access).json()["folders"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["used_bytes"], static_cast<std::int64_t>((kConnections * kEach + 10) * kSize));
}

// A block reported as stored (HEAD, GET, a put again) while groups of other
// puts commit is answered as ever: the reply waits only for the log's sync.
TEST_F(BlocksTest, AStoredBlockIsReportedWhileOtherPutsCommit) {
  auto u = enrol("mila@example.org");
  auto c = create_folder(u);
  const std::string kept = "stored before the puts";
  const auto kept_id = put_block(u, c.folder, kept);
  std::atomic<bool> putting{true};
  std::atomic<int> wrong{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < 6; ++t) {
    putters.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string bytes(16 * 1024, static_cast<char>('a' + t));
        bytes[0] = static_cast<char>(i);
        if (put(u, c.folder, blake3(core::as_bytes(bytes)), bytes).status != 200) ++wrong;
      }
    });
  }
  std::thread reader([&] {
    int rounds = 0;
    while (putting.load() || rounds == 0) {
      ++rounds;
      if (head(u, c.folder, kept_id) != 200) ++wrong;
      if (get(u, c.folder, kept_id).body != kept) ++wrong;
      if (put(u, c.folder, kept_id, kept).status != 200) ++wrong;
    }
  });
  for (auto& p : putters) p.join();
  putting = false;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Bytes appended to a pack whose rows never came (a crash before the commit)
// are not served; after the restart a put of the same id stores and serves
// it, and no append lands on a range a row names.
TEST_F(BlocksTest, BytesAppendedWithoutTheirRowAreNotServedUntilPutAgain) {
  auto u = enrol("lotte@example.org");
  auto c = create_folder(u);
  const std::string kept(70'000, 'k');
  const std::string lost(300'000, 'l');
  const std::string later(5'000, 'n');
  put_block(u, c.folder, kept);
  const auto lost_id = blake3(core::as_bytes(lost));
  const auto later_id = blake3(core::as_bytes(later));
  stop_server();
  // The crash: the block's bytes went on the end of the pack, its row never.
  std::vector<std::filesystem::path> packs;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "blocks" / uuid(c.folder))) packs.push_back(e.path());
  ASSERT_EQ(packs.size(), 1u);
  {
    std::ofstream pack(packs[0], std::ios::binary | std::ios::app);
    pack << lost;
  }
  start();
  EXPECT_EQ(head(u, c.folder, lost_id), 404);
  EXPECT_EQ(get(u, c.folder, lost_id).status, 404);
  ASSERT_EQ(put(u, c.folder, lost_id, lost).status, 200);
  ASSERT_EQ(put(u, c.folder, later_id, later).status, 200);
  for (const auto* bytes : {&kept, &lost, &later}) {
    auto r = get(u, c.folder, blake3(core::as_bytes(*bytes)));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, *bytes);
  }
}

// A data directory from before packs, with each block in a file of its own
// and rows without a pack: at the start the blocks move into packs, are
// served as before, and their files go.
TEST_F(BlocksTest, BlocksInFilesOfTheirOwnMoveIntoPacksAtTheStart) {
  auto u = enrol("wim@example.org");
  auto c = create_folder(u);
  const std::string first(90'000, 'f');
  const std::string second(10, 's');
  const std::string gone(20, 'g');
  std::vector<Hash> ids;
  for (const auto* bytes : {&first, &second, &gone}) ids.push_back(put_block(u, c.folder, *bytes));
  stop_server();
  const auto folder_dir = dir_ / "blocks" / uuid(c.folder);
  std::filesystem::remove_all(folder_dir);
  std::filesystem::create_directories(folder_dir);
  for (const auto* bytes : {&first, &second}) {
    std::ofstream(folder_dir / core::to_hex(blake3(core::as_bytes(*bytes))), std::ios::binary) << *bytes;
  }
  {
    Conn db(dir_ / "server.sqlite3");
    db.exec("ALTER TABLE blocks DROP COLUMN pack; ALTER TABLE blocks DROP COLUMN pack_offset;");
  }
  start();
  for (const auto* bytes : {&first, &second}) {
    auto r = get(u, c.folder, blake3(core::as_bytes(*bytes)));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, *bytes);
  }
  EXPECT_EQ(get(u, c.folder, ids[2]).status, 404) << "its file was gone before the start";
  const std::string after(3'000, 'a');
  ASSERT_EQ(get(u, c.folder, put_block(u, c.folder, after)).body, after);
  for (const auto& e : std::filesystem::directory_iterator(folder_dir)) {
    EXPECT_EQ(e.path().extension(), ".pack") << e.path();
  }
}

// Blocks side by side in packs, each served from its own range, read whole
// or sent from the pack; a pack that would pass its limit is followed by a
// new one, and a store opened again appends past every pack on disk.
TEST(BlockPacksTest, EachBlockIsServedFromItsRangeAcrossRolloversAndReopens) {
  const auto root = fresh_temp_dir("lockwren-packs");
  const Id folder = random_id();
  struct Case {
    std::size_t size;
    int pack;  // counted from the first pack of this store
    std::uint64_t offset;
  };
  const Case cases[] = {
      {0, 0, 0},  {300, 0, 0}, {500, 0, 300}, {200, 0, 800},  // to the limit exactly
      {1, 1, 0},  {0, 1, 1},   {1'200, 2, 0},                 // larger than a pack: one of its own
      {10, 3, 0},
  };
  struct Written {
    std::string bytes;
    std::int64_t pack;
    std::uint64_t offset;
  };
  std::vector<Written> written;
  std::int64_t last = 0;
  {
    BlockPacks packs(root, 1'000);
    std::optional<std::int64_t> first;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(i);
      std::string bytes(cases[i].size, static_cast<char>('a' + i));
      auto at = i % 2 ? packs.write(folder, bytes) : packs.append(folder, bytes);
      if (i % 2 == 0) packs.sync({at.pack.get()});
      if (!first) first = at.pack->number;
      EXPECT_EQ(at.pack->number - *first, cases[i].pack);
      EXPECT_EQ(at.offset, cases[i].offset);
      last = std::max(last, at.pack->number);
      written.push_back({bytes, at.pack->number, at.offset});
    }
    for (const auto& w : written) {
      auto body = packs.open(folder, w.pack, w.offset, w.bytes.size());
      ASSERT_TRUE(body);
      EXPECT_EQ(body->read_all(), w.bytes);
    }
  }
  BlockPacks reopened(root, 1'000);
  auto at = reopened.write(folder, "after the restart");
  EXPECT_GT(at.pack->number, last);
  EXPECT_EQ(at.offset, 0u);
  for (const auto& w : written) {
    auto body = reopened.open(folder, w.pack, w.offset, w.bytes.size());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->read_all(), w.bytes);
  }
  reopened.remove_all();
  EXPECT_FALSE(reopened.open(folder, at.pack->number, at.offset, 17));
  EXPECT_GT(reopened.write(folder, "after a reset").pack->number, at.pack->number);
  std::filesystem::remove_all(root);
}

// Appends from many threads at once: each block keeps a range of its own and
// is served exactly. Small blocks share one pack, so a group of them is synced
// once; large ones that come together are written into different packs.
TEST(BlockPacksTest, AppendsAtOnceKeepTheirRangesAndOnlyLargeBlocksSpreadOverPacks) {
  const auto root = fresh_temp_dir("lockwren-lanes");
  const Id folder = random_id();
  BlockPacks packs(root);
  struct Case {
    const char* what;
    std::size_t size;
    bool spread;
  };
  const Case cases[] = {{"small", 4'096, false}, {"large", BlockPacks::kLargeBlock, true}};
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  // Threads that happen to run one after another (two busy cores) write no
  // large blocks together: the spread is looked for over a few tries.
  constexpr int kTries = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int attempt = 0; attempt < (c.spread ? kTries : 1); ++attempt) {
      struct Written {
        std::string bytes;
        BlockPacks::Appended at;
      };
      std::vector<Written> written(kThreads * kEach);
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          ++ready;
          while (ready.load() < kThreads) std::this_thread::yield();
          for (int i = 0; i < kEach; ++i) {
            auto& w = written[static_cast<std::size_t>(t * kEach + i)];
            w.bytes.assign(c.size, static_cast<char>('a' + t));
            w.bytes[0] = static_cast<char>(i);
            w.at = packs.append(folder, w.bytes);
          }
        });
      }
      for (auto& th : threads) th.join();
      std::vector<PackFile*> used;
      std::map<std::int64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
      for (const auto& w : written) {
        used.push_back(w.at.pack.get());
        ranges[w.at.pack->number].emplace_back(w.at.offset, w.at.offset + w.bytes.size());
      }
      packs.sync(used);
      for (auto& [pack, in_pack] : ranges) {
        std::sort(in_pack.begin(), in_pack.end());
        for (std::size_t k = 1; k < in_pack.size(); ++k) EXPECT_LE(in_pack[k - 1].second, in_pack[k].first);
      }
      EXPECT_LE(ranges.size(), BlockPacks::kLanes);
      for (const auto& w : written) {
        auto body = packs.open(folder, w.at.pack->number, w.at.offset, w.bytes.size());
        ASSERT_TRUE(body);
        EXPECT_EQ(body->read_all(), w.bytes);
      }
      packs.remove_all();
      const bool spread = ranges.size() > 1;
      if (spread == c.spread) break;
      if (!c.spread || attempt + 1 == kTries) {
        EXPECT_EQ(spread, c.spread);
      }
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace lockwren::testserver::testing
