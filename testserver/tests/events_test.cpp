// The event stream: hello, folder events, keep-alives, resync and expiry.
#include "fixture.hpp"

namespace lockwren::testserver::testing {
namespace {

using namespace std::chrono_literals;

class EventsTest : public ServerTest {};

// Takes the last data line, so earlier blocks in the same text don't count; the text must hold
// one, ended by a newline. For "event: hello\ndata: {}\n\n" at is 13 and end is 21, so the two
// characters from 19 are parsed: "{}".
Json data_of(const std::string& block) {
  auto at = block.rfind("data: ");
  auto end = block.find('\n', at);
  return Json::parse(block.substr(at + 6, end - at - 6));
}

TEST_F(EventsTest, AStreamStartsWithHelloAndCarriesFolderEventsWithinASecond) {
  auto u = enrol("anna@example.org");
  auto c = create_folder(u, true);
  EventStream s(port(), u.access);
  ASSERT_EQ(s.status(), 200);
  auto hello = s.wait_for("\n\n", 2s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->rfind("event: hello\ndata: ", 0), 0u) << *hello;
  auto folders = data_of(*hello)["folders"];
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["folder_id"], uuid(c.folder));
  EXPECT_EQ(folders[0]["seq"], 1);

  // The clock starts before the append, so the second covers the request as well; the two waits
  // below could otherwise add up to two.
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(append(u, c, 1, content_payload({}, {random_id()})).status, 200);
  auto event = s.wait_for("event: folder\n", 1s);
  ASSERT_TRUE(event) << s.body();
  // The wait above matched the event's name; this one runs on to the blank line, which brings in
  // the data.
  auto block = s.wait_for("\n\n", 1s);
  ASSERT_TRUE(block);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  auto data = data_of(*block);
  EXPECT_EQ(data["folder_id"], uuid(c.folder));
  EXPECT_EQ(data["seq"], 2);
  EXPECT_EQ(unb64(data["hash"]), Bytes(c.head.begin(), c.head.end()));
}

TEST_F(EventsTest, AGenesisSendsTheAuthorAFolderEventAndAResync) {
  auto u = enrol("bas@example.org");
  // The stream is open before the folder exists, so both events must be pushed to it rather than
  // read from the hello.
  EventStream s(port(), u.access);
  ASSERT_TRUE(s.wait_for("event: hello", 2s));
  create_folder(u);
  EXPECT_TRUE(s.wait_for("event: folder", 1s));
  EXPECT_TRUE(s.wait_for("event: resync\ndata: {}\n\n", 1s));
}

TEST_F(EventsTest, MembersGetEventsAndAnAddedMemberAResync) {
  auto owner = enrol("carla@example.org");
  auto member = enrol("dick@example.org");
  auto c = create_folder(owner);
  // The member listens before it belongs to the folder, so the change that adds it must already
  // reach it.
  EventStream s(port(), member.access);
  ASSERT_TRUE(s.wait_for("event: hello", 2s));
  ASSERT_EQ(append(owner, c, 2, add_member_payload(c.folder, member.id(), 3, owner.id())).status, 200);
  EXPECT_TRUE(s.wait_for("event: folder", 1s));
  EXPECT_TRUE(s.wait_for("event: resync", 1s));
}

TEST_F(EventsTest, KeepAlivesComeWithinTheIntervalAndCanBeSwitchedOff) {
  auto u = enrol("eef@example.org");
  EventStream s(port(), u.access);
  ASSERT_TRUE(s.wait_for("event: hello", 2s));
  EXPECT_TRUE(s.wait_for(": ping\n\n", 1s));  // interval 300 ms here
  control("/_test/events", {{"keepalive", false}});
  s.wait_for(": ping\n\n", 400ms);  // one may have been under way
  // 900 ms spans three intervals, so a keep-alive still running would show.
  EXPECT_FALSE(s.wait_for(": ping\n\n", 900ms));
}

TEST_F(EventsTest, LogoutAndTokenExpirySendExpiredAndClose) {
  auto u = enrol("frits@example.org");
  {
    EventStream s(port(), u.access);
    ASSERT_TRUE(s.wait_for("event: hello", 2s));
    ASSERT_EQ(http().post("/api/v1/auth/logout", Json::object(), u.access).status, 200);
    EXPECT_TRUE(s.wait_for("event: expired\ndata: {}\n\n", 1s));
    // This text is not sent here: the wait just goes on reading so that the close is noticed.
    s.wait_for("never", 500ms);
    EXPECT_TRUE(s.closed());
  }
  auto other = login_new_device(u);
  EventStream s(port(), other.access);
  ASSERT_TRUE(s.wait_for("event: hello", 2s));
  // Fifteen minutes on the test's clock, 900,000 ms, end the token while the stream is open; the
  // same token then gets 401.
  advance(15 * 60 * 1000);
  EXPECT_TRUE(s.wait_for("event: expired", 1s));
  EXPECT_EQ(EventStream(port(), other.access).status(), 401);
}

TEST_F(EventsTest, TestControlsInjectEventsRawBytesAndClose) {
  auto u = enrol("greet@example.org");
  auto v = enrol("harm@example.org");
  EventStream s(port(), u.access);
  EventStream t(port(), v.access);
  ASSERT_TRUE(s.wait_for("event: hello", 2s));
  ASSERT_TRUE(t.wait_for("event: hello", 2s));
  control("/_test/events", {{"user_id", uuid(u.id())}, {"event", "resync"}, {"data", Json::object()}});
  EXPECT_TRUE(s.wait_for("event: resync\ndata: {}\n\n", 1s));
  control("/_test/events", {{"raw", "event: x\r\ndata: 1\r\n\r\n"}});
  EXPECT_TRUE(s.wait_for("event: x\r\ndata: 1\r\n\r\n", 1s));
  EXPECT_TRUE(t.wait_for("event: x\r\n", 1s));
  // The raw event went to both streams after the resync, so a resync sent to t as well would be in
  // its body by now.
  EXPECT_EQ(t.body().find("resync"), std::string::npos);
  control("/_test/events", {{"close", true}});
  s.wait_for("never", 500ms);
  EXPECT_TRUE(s.closed());
}

// Keep-alives far apart, so that an event left waiting for one shows.
class SlowKeepAliveEventsTest : public ServerTest {
 protected:
  // SetUp sets 300 ms itself just before it starts the server, so a longer interval set ahead of
  // it would be lost; here it comes after.
  void start_server() override {
    options_.keepalive = std::chrono::seconds(60);
    ServerTest::start_server();
  }
};

TEST_F(SlowKeepAliveEventsTest, AnEventPushedWhileTheStreamWritesIsSentRightAfterTheWrite) {
  auto u = enrol("jet@example.org");
  EventStream s(port(), u.access);
  ASSERT_TRUE(s.wait_for("event: hello", 2s));
  // More than the socket buffers take: the server's write waits until read.
  for (int i = 0; i < 16; ++i) control("/_test/events", {{"raw", ": " + std::string(1u << 20, 'x') + "\n\n"}});
  control("/_test/events", {{"event", "resync"}, {"data", Json::object()}});
  // With the next keep-alive a minute away, an event that waited for one would miss these 10
  // seconds.
  EXPECT_TRUE(s.wait_for("event: resync\ndata: {}\n\n", 10s));
}

TEST_F(EventsTest, AnAccountMayHoldEightStreams) {
  auto u = enrol("ida@example.org");
  // Held until the test ends, so that all eight are still open when the ninth asks.
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<EventStream>(port(), u.access));
    ASSERT_EQ(streams.back()->status(), 200);
    ASSERT_TRUE(streams.back()->wait_for("event: hello", 2s));
  }
  EventStream ninth(port(), u.access);
  EXPECT_EQ(ninth.status(), 429);
  EXPECT_NE(ninth.body().find("open verbindingen"), std::string::npos) << ninth.body();
}

}  // namespace
}  // namespace lockwren::testserver::testing
