// Opening the event stream: the request, the body handed over as it arrives,
// error replies, and the time limits of the opening and of the body.
#include <gtest/gtest.h>

#include <lockwren/client/api/event_stream.hpp>

#include "api_fixture.hpp"

namespace lockwren::client::api::testing::event_stream_test {
namespace {

using namespace std::chrono_literals;

// Reads pieces until the body holds `text` or the stream fails.
boost::asio::awaitable<ApiResult<std::string>> read_until(EventStream& stream, std::string text) {
  std::string body;
  while (body.find(text) == std::string::npos) {
    auto piece = co_await stream.read_some();
    if (!piece) co_return tl::unexpected(std::move(piece.error()));
    if (!*piece) break;
    body += **piece;
  }
  co_return body;
}

using EventStreamOpening = ApiServerTest;

TEST_F(EventStreamOpening, HandsOverTheBodyAsItArrives) {
  auto opened = run(open_event_stream(client()));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->status(), 200);
  auto e = last_request();
  EXPECT_EQ(e["method"], "GET");
  EXPECT_EQ(e["target"], "/api/v1/events");
  EXPECT_EQ(e["accept"], "text/event-stream");
  EXPECT_TRUE(e["bearer"].get<bool>());
  EXPECT_FALSE(e["session"].is_null());

  auto hello = run(read_until(*opened, "event: hello\n"));
  ASSERT_TRUE(hello) << hello.error();
  // A folder created now arrives on the open stream.
  auto chain = driver().create_folder(user_);
  auto folder = run(read_until(*opened, ts::uuid(chain.folder)));
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_NE(folder->find("event: "), std::string::npos);
}

TEST_F(EventStreamOpening, ErrorRepliesAreCheckedLikeAnyOther) {
  client().set_access_token(std::nullopt);
  auto bare = run(open_event_stream(client()));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().server_kind(), "unauthorized");
  EXPECT_FALSE(last_request()["bearer"].get<bool>());

  client().set_access_token(user_.access);
  struct Case {
    ts::Json reply;
    ApiError expected;
  };
  const Case cases[] = {
      {{{"status", 401}, {"body", ""}},
       ApiError::Server{401, "unauthorized", "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in.",
                        std::nullopt}},
      {{{"status", 429}, {"json", {{"error", "too_many_attempts"}, {"message", "Wacht even."}}}},
       ApiError::Server{429, "too_many_attempts", "Wacht even.", std::nullopt}},
      {{{"status", 307}, {"body", ""}},
       ApiError::Server{307, "http", "De server antwoordde met status 307.", std::nullopt}},
  };
  for (const auto& c : cases) {
    driver().http().request("DELETE", "/_test/faults");
    ts::Json rule = c.reply;
    rule["method"] = "GET";
    rule["path"] = "/api/v1/events";
    rule["action"] = "reply";
    add_fault(rule);
    auto r = run(open_event_stream(client()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << r.error();
  }
}

TEST(EventStreamLimits, AGapInTheBodyAndAMissingHeadEndInTime) {
  Runtime runtime{Runtime::Options{2, 2}};
  {
    ScriptedResponder responder(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "6\r\n: ping\r\n",
        true);
    auto client = new_api_client(responder.address(), "t");
    ASSERT_TRUE(client);
    auto opened = run(runtime, detail::open_event_stream_with(**client, 1s, 300ms));
    ASSERT_TRUE(opened) << opened.error();
    auto first = run(runtime, opened->read_some());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(**first, ": ping");
    auto gap = run(runtime, opened->read_some());
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error(), ApiError(ApiError::Transport{"de server antwoordde niet op tijd"}));
  }
  {
    ScriptedResponder responder("", true);  // accepts, never answers
    auto client = new_api_client(responder.address(), std::nullopt);
    ASSERT_TRUE(client);
    auto r = run(runtime, detail::open_event_stream_with(**client, 1s, 300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError(ApiError::Transport{"de server antwoordde niet op tijd"}));
  }
  {
    // An error reply whose body never ends cannot hold the opening beyond the
    // limit of an ordinary request; here it ends at once when cut short.
    ScriptedResponder responder("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n{", false);
    auto client = new_api_client(responder.address(), std::nullopt);
    ASSERT_TRUE(client);
    auto r = run(runtime, open_event_stream(**client));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), status_error(503));
  }
  {
    auto client = new_api_client("http://127.0.0.1:" + std::to_string(closed_port()), std::nullopt);
    ASSERT_TRUE(client);
    auto r = run(runtime, open_event_stream(**client));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError(ApiError::Transport{"kon geen verbinding maken"}));
  }
}

}  // namespace
}  // namespace lockwren::client::api::testing::event_stream_test
