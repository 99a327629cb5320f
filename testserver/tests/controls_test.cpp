// The fault rules, the served-chain tampering and the request log.
#include "fixture.hpp"

#include <functional>

namespace lockwren::testserver::testing {
namespace {

using namespace std::chrono_literals;

// Exercises the test server's control endpoints under /_test from the client's side. Setup enrols
// one user and creates a folder, so the tests start from a chain whose head is seq 1. A test then
// installs a fault rule or tampers with what is served, sends ordinary API requests, and compares
// the reply with what the server kept. The local chain c_ has to match the stored head before the
// next link is built, so a test whose reply was lost or falsified on purpose moves it by hand.
// Later tests cover the request log, expiry, deletion and reset.
class ControlsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    u_ = enrol("anna@example.org");
    c_ = create_folder(u_);
  }
  // A rule stays active until its times count is used up or clear() removes it, so a rule without
  // times also hits later requests in the same test.
  void fault(Json rule) { control("/_test/faults", rule); }
  void clear() { EXPECT_EQ(http().request("DELETE", "/_test/faults", "{}").status, 200); }
  // Reads the head back from the server instead of trusting c_, which shows whether a change was
  // really stored. It reports the served chain, so a truncation set through /serve shows up here
  // too.
  std::uint64_t served_seq() { return http().get(folder_path(c_.folder), u_.access).json()["head"]["seq"]; }
  User u_;
  Chain c_;
};

TEST_F(ControlsTest, NamedShortcutsAnswerWithTheirKind) {
  struct Case {
    const char* action;
    int status;
    const char* kind;
    std::optional<std::string> reason;
  };
  // A reason of nullopt means the reason field is not checked for that action.
  std::vector<Case> cases = {
      {"unknown_block", 409, "chain_rejected", "unknown-block"},
      {"revoked_device_writer", 409, "chain_rejected", "revoked-device-writer"},
      {"block_purging", 409, "block_purging", "block_purging"},
      {"quota_exceeded", 403, "quota_exceeded", std::nullopt},
      {"read_only", 403, "read_only", std::nullopt},
      {"rotation_required", 409, "rotation_required", std::nullopt},
      {"unavailable", 503, "unavailable", std::nullopt},
      {"chain_conflict", 409, "chain_conflict", std::nullopt},
  };
  for (auto& k : cases) {
    // With times 1 the single offer below uses up the rule, so the next case starts without a
    // leftover fault.
    fault({{"method", "POST"}, {"path", "/api/v1/folders/*/changes"}, {"action", k.action}, {"times", 1}});
    auto r = offer(u_, c_, link(u_, c_, 1, content_payload({}, {random_id()})));
    EXPECT_EQ(r.status, k.status) << k.action << ": " << r.body;
    EXPECT_EQ(r.json()["error"], k.kind) << k.action;
    if (k.reason) {
      EXPECT_EQ(r.json()["reason"], *k.reason) << k.action;
    }
    // The conflict reply carries the server's current head, which is still the one in c_ because
    // no earlier offer was stored.
    if (std::string(k.action) == "chain_conflict") {
      EXPECT_EQ(r.json()["head"]["seq"], 1);
      EXPECT_EQ(unb64(r.json()["head"]["hash"]), Bytes(c_.head.begin(), c_.head.end()));
    }
  }
  EXPECT_EQ(served_seq(), 1u);  // none of them did the work

  fault({{"path", "/api/v1/folders"},
         {"action", "too_many_attempts"},
         {"message", "Te veel verzoeken in korte tijd."},
         {"times", 1}});
  auto r = http().get("/api/v1/folders", u_.access);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["message"], "Te veel verzoeken in korte tijd.");
  // This 401 has no JSON body, unlike the named errors above. The last request succeeds with the
  // same token, so the fault did not end the session.
  fault({{"path", "/api/v1/folders"}, {"action", "bare_401"}, {"times", 1}});
  r = http().get("/api/v1/folders", u_.access);
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(http().get("/api/v1/folders", u_.access).status, 200);
}

TEST_F(ControlsTest, ReplyAndDropDoNothingWhileTheHandleVariantsDoTheWork) {
  fault({{"path", "/api/v1/folders"},
         {"action", "reply"},
         {"status", 502},
         {"body", "<html>bad gateway</html>"},
         {"times", 1}});
  auto r = http().get("/api/v1/folders", u_.access);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "<html>bad gateway</html>");
  // A canned reply can also be a 200; the extra folders2 key shows that the body came from the
  // rule.
  fault({{"path", "/api/v1/folders"},
         {"action", "reply"},
         {"status", 200},
         {"json", {{"folders", Json::array()}, {"folders2", 1}}},
         {"times", 1}});
  EXPECT_EQ(http().get("/api/v1/folders", u_.access).json()["folders2"], 1);

  auto changes = "/api/v1/folders/" + uuid(c_.folder) + "/changes";
  fault({{"method", "POST"}, {"path", changes}, {"action", "drop"}, {"times", 1}});
  // Status 0 means that no HTTP reply arrived. The head stays at 1, so drop acts before the change
  // is handled.
  EXPECT_EQ(append(u_, c_, 1, content_payload({}, {random_id()})).status, 0);
  EXPECT_EQ(served_seq(), 1u);

  fault({{"method", "POST"}, {"path", changes}, {"action", "handle_then_drop"}, {"times", 1}});
  // The link is kept in o because the server stores it although the client sees a failure. Without
  // moving c_ to seq 2 and the hash of o, the next link would build on the old head.
  auto o = link(u_, c_, 1, content_payload({}, {random_id()}));
  EXPECT_EQ(offer(u_, c_, o).status, 0);
  EXPECT_EQ(served_seq(), 2u);
  c_.seq = 2;
  c_.head = blake3(o.signed_change);

  fault({{"method", "POST"},
         {"path", changes},
         {"action", "handle_then_reply"},
         {"status", 500},
         {"json", {{"error", "internal"}}},
         {"times", 1}});
  o = link(u_, c_, 1, content_payload({}, {random_id()}));
  EXPECT_EQ(offer(u_, c_, o).status, 500);
  EXPECT_EQ(served_seq(), 3u);
  c_.seq = 3;
  c_.head = blake3(o.signed_change);

  // The reply claims seq 9 and a hash of 31 bytes, one short of a BLAKE3 hash, while the change
  // itself is stored as seq 4.
  fault({{"method", "POST"},
         {"path", changes},
         {"action", "echo_head"},
         {"seq", 9},
         {"hash", b64(Bytes(31, 1))},
         {"times", 1}});
  auto echoed = append(u_, c_, 1, content_payload({}, {random_id()}));
  EXPECT_EQ(echoed.json()["head"]["seq"], 9);
  EXPECT_EQ(echoed.json()["head"]["hash"], b64(Bytes(31, 1)));
  EXPECT_EQ(served_seq(), 4u);
}

TEST_F(ControlsTest, DelaySkipTimesAndUserSelectTheRequests) {
  fault({{"path", "/api/v1/devices"}, {"action", "delay_ms"}, {"delay_ms", 300}, {"times", 1}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(http().get("/api/v1/devices", u_.access).status, 200);
  // There is no upper bound, so a slow machine cannot fail this check.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  // Skip lets the first match through and times then covers one request, which gives 200, 503,
  // 200.
  fault({{"path", "/api/v1/devices"}, {"action", "unavailable"}, {"skip", 1}, {"times", 1}});
  EXPECT_EQ(http().get("/api/v1/devices", u_.access).status, 200);
  EXPECT_EQ(http().get("/api/v1/devices", u_.access).status, 503);
  EXPECT_EQ(http().get("/api/v1/devices", u_.access).status, 200);

  auto v = enrol("bob@example.org");
  // This rule has no times, so it fails both of the second user's requests until clear() is
  // called, while the first user is unaffected.
  fault({{"path", "/api/v1/devices"}, {"action", "unavailable"}, {"user_id", uuid(v.id())}});
  EXPECT_EQ(http().get("/api/v1/devices", u_.access).status, 200);
  EXPECT_EQ(http().get("/api/v1/devices", v.access).status, 503);
  EXPECT_EQ(http().get("/api/v1/devices", v.access).status, 503);
  clear();
  EXPECT_EQ(http().get("/api/v1/devices", v.access).status, 200);
  // Posted directly because fault() returns nothing and the status is what matters here.
  EXPECT_EQ(http().post("/_test/faults", {{"path", "*"}, {"action", "explode"}}).status, 400);
}

TEST_F(ControlsTest, CorruptBlockAltersOnlyTheServedBytes) {
  std::string bytes = "0123456789";
  auto id = put_block(u_, c_.folder, bytes);
  auto path = folder_path(c_.folder) + "/blocks/" + hex(id);
  fault({{"method", "GET"}, {"path", path}, {"action", "corrupt_block"}, {"flip_byte", 3}, {"times", 1}});
  auto r = http().get(path, u_.access);
  ASSERT_EQ(r.body.size(), bytes.size());
  // Index 3 holds '3', 0x33, which becomes 0xcc when inverted. The cast brings the int result back
  // to char, since where char is signed 204 would not equal the stored -52.
  EXPECT_EQ(r.body[3], static_cast<char>('3' ^ 0xff));
  EXPECT_EQ(r.body.substr(4), bytes.substr(4));
  fault({{"method", "GET"}, {"path", path}, {"action", "corrupt_block"}, {"truncate", 4}, {"times", 1}});
  EXPECT_EQ(http().get(path, u_.access).body, "0123");
  EXPECT_EQ(http().get(path, u_.access).body, bytes);
}

TEST_F(ControlsTest, ServedChainTamperingLeavesTheStoredChain) {
  Bytes p2 = content_payload({}, {random_id()});
  ASSERT_EQ(append(u_, c_, 1, p2).status, 200);
  auto h2 = c_.head;
  ASSERT_EQ(append(u_, c_, 1, content_payload({}, {random_id()})).status, 200);
  // Swaps the seven characters of "/api/v1" for "/_test", giving the control path of the same
  // folder.
  auto serve = folder_path(c_.folder).replace(0, 7, "/_test") + "/serve";
  auto changes = folder_path(c_.folder) + "/changes?after=0&limit=10";

  control(serve, {{"truncate_to", 2}});
  EXPECT_EQ(served_seq(), 2u);
  auto page = http().get(changes, u_.access).json();
  EXPECT_EQ(page["changes"].size(), 2u);
  EXPECT_EQ(unb64(page["head"]["hash"]), Bytes(h2.begin(), h2.end()));

  // Built on seq 2 and h2, so the fork is a second, validly linked seq 3 beside the stored one.
  auto fork = link(u_, Chain{c_.folder, 2, h2, 1}, 1, content_payload({}, {random_id()}));
  control(serve, {{"reset", true}});
  control(serve,
          {{"replace", {{"seq", 3}, {"signed_change", b64(fork.signed_change)}, {"payload", b64(*fork.payload)}}}});
  // Counts by seq, so the payload goes missing at index 1 of the page. The replacement of seq 3
  // stays in force alongside it.
  control(serve, {{"drop_payload", 2}});
  page = http().get(changes, u_.access).json();
  auto fh = blake3(fork.signed_change);
  EXPECT_EQ(unb64(page["changes"][2]["hash"]), Bytes(fh.begin(), fh.end()));
  EXPECT_EQ(unb64(page["head"]["hash"]), Bytes(fh.begin(), fh.end()));
  EXPECT_TRUE(page["changes"][1]["payload"].is_null());

  control(serve, {{"reset", true}});
  page = http().get(changes, u_.access).json();
  EXPECT_EQ(unb64(page["head"]["hash"]), Bytes(c_.head.begin(), c_.head.end()));
  EXPECT_EQ(unb64(page["changes"][1]["payload"]), p2);

  auto other = u_.keys.new_device();
  // The planted head claims seq 7 although the chain ends at 3, and it is served all the same.
  auto head = signed_head(c_.folder, 7, Hash{}, other);
  control(folder_path(c_.folder).replace(0, 7, "/_test") + "/heads", {{"signed_head", b64(head)}});
  auto heads = http().get(folder_path(c_.folder) + "/heads", u_.access).json()["heads"];
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0]["writer_id"], uuid(other.writer));
}

TEST_F(ControlsTest, TheLogRecordsEveryRequestWithItsSessionAndBodyHash) {
  // Drops the entries left by setup. The two log calls themselves are not counted in the expected
  // size of 2.
  http().request("DELETE", "/_test/log", "{}");
  EXPECT_EQ(http().post("/api/v1/auth/refresh", {{"refresh_token", u_.refresh}}).status, 200);
  http().get("/api/v1/devices", u_.access);
  auto log = http().get("/_test/log").json()["requests"];
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/api/v1/auth/refresh");
  EXPECT_TRUE(log[0]["session"].is_null());
  // The hash covers the raw body, so this dump must match the bytes the client sent.
  auto body = Json{{"refresh_token", u_.refresh}}.dump();
  EXPECT_EQ(log[0]["body_blake3"], hex(blake3(core::as_bytes(body))));
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["status"], 200);
  EXPECT_EQ(log[1]["user_id"], uuid(u_.id()));
}

TEST_F(ControlsTest, SessionExpiryAndAccountDeletionEndAccess) {
  auto v = enrol("carl@example.org");
  // Ends this user's access token but leaves the refresh token usable, and the other user stays
  // signed in.
  control("/_test/sessions/expire", {{"user_id", uuid(u_.id())}});
  EXPECT_EQ(http().get("/api/v1/folders", u_.access).status, 401);
  EXPECT_EQ(http().get("/api/v1/folders", v.access).status, 200);
  auto pair = http().post("/api/v1/auth/refresh", {{"refresh_token", u_.refresh}});
  ASSERT_EQ(pair.status, 200);
  control("/_test/sessions/expire", {{"refresh", true}});
  // Presents the token issued just above, which had not been used before the expiry.
  EXPECT_EQ(http().post("/api/v1/auth/refresh", {{"refresh_token", pair.json()["refresh_token"]}}).status, 401);
  control("/_test/accounts/" + uuid(v.id()), {{"deleted", true}});
  // Even the correct auth key is refused once the account is deleted.
  auto pw = http().post("/api/v1/auth/password", {{"auth_key", b64(v.keys.auth_key)}, {"email", v.email}});
  EXPECT_EQ(pw.status, 401);
}

TEST_F(ControlsTest, ResetEmptiesTheServer) {
  control("/_test/reset");
  EXPECT_EQ(http().get("/api/v1/folders", u_.access).status, 401);
  // The same address can enrol again, and the new account sees no folders. From here u_ and c_
  // describe things the server no longer has.
  auto u = enrol("anna@example.org");
  EXPECT_TRUE(http().get("/api/v1/folders", u.access).json()["folders"].empty());
}

}  // namespace
}  // namespace lockwren::testserver::testing
