// Blocks, purging and purged versions.
#include "fixture.hpp"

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
  EXPECT_TRUE(http().get(folder_path(c.folder) + "/purged?after=0&limit=500", u.access)
                  .json()["versions"]
                  .empty());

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
    auto page = http().get(folder_path(c.folder) + "/purged?after=" + std::to_string(after) + "&limit=2",
                           u.access).json();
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
  EXPECT_EQ(append(u, c, 1, content_payload({{random_id(), 2, {id}}})).json()["reason"],
            "unknown-block");
}

}  // namespace
}  // namespace lockwren::testserver::testing
