// The engine's end of the server event stream: the bounded channel, the
// event source whose open and refresh never overlap, cutting the body into
// events, the payload readers, and the stream task against the loopback
// server (events passed on, reconnection, session restores, its final
// failure, and stopping it).
#include <lockwren/sync/engine/server_events.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/runtime.hpp>
#include <lockwren/sync/engine/sse_cutter.hpp>

#include "engine_setup.hpp"

namespace lockwren::sync::server_events_test {
namespace {

namespace asio = boost::asio;
namespace api = client::api;
using namespace std::chrono_literals;
using test::EngineSetup;
namespace ts = test::ts;

// Repeats one byte through the whole id, so id(0x40) is the "40404040-4040-..." of the payload
// texts below.
Uuid id(std::uint8_t fill) {
  Uuid u;
  u.fill(fill);
  return u;
}

// Holds the folder id and nothing else; a folder event sent with a seq and a hash is expected to
// equal this same value.
ServerEvent folder_event(std::uint8_t fill) { return ServerEvent{ServerEvent::Folder{id(fill)}}; }

// What a receive gets once the sender is gone and the queue is empty. A failure that the stream
// task sends itself is a separate item that comes before it.
const SyncError kStopped = SyncError::Server{"events", "De seintjes van de server zijn gestopt."};

// The stream tasks of the tests are named coroutines whose state arrives as
// parameters by value: a coroutine lambda would read its captures from a
// closure that is gone once the subscription has copied and called it.
asio::awaitable<void> send_then_fail(ServerEventSender out) {
  for (std::uint8_t i = 1; i <= 2; ++i) {
    // Named before the await: GCC 12 frees a converted temporary of a
    // co_await expression twice.
    StreamItem item = folder_event(i);
    co_await out.send(std::move(item));
  }
  // The failure travels through the channel like any other item, so it arrives after the two
  // events. When the coroutine ends, its sender goes with it and the channel ends.
  StreamItem failure = tl::unexpected(SyncError(SyncError::Offline{"weg"}));
  co_await out.send(std::move(failure));
}

asio::awaitable<void> send_until_refused(ServerEventSender out, std::atomic<int>* sent, int limit) {
  for (int i = 1; i <= limit; ++i) {
    StreamItem item = folder_event(static_cast<std::uint8_t>(i));
    // False means that the receiver is gone, so there is no point in going on.
    if (!co_await out.send(std::move(item))) co_return;
    // Counted only after the send has returned: an item still waiting for room is not included.
    ++*sent;
  }
}

class ServerEventsTest : public ::testing::Test {
 protected:
  // Runs the coroutine on the runtime's threads and gives the test thread a future to block on. An
  // exception in the task comes out of get().
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.io_context(), std::move(task), asio::use_future);
  }
  client::Runtime runtime_{client::Runtime::Options{2, 1}};
};

TEST_F(ServerEventsTest, TheSixtyFifthItemWaitsUntilThePumpTakesOne) {
  auto [sender, receiver] = make_server_event_channel(kServerEventRoom);
  std::atomic<int> sent{0};
  // One item more than the channel has room for. The sender moves into the coroutine and is
  // destroyed with it, which later ends the channel.
  auto sending = spawn(send_until_refused(std::move(sender), &sent, 65));
  while (sent.load() < 64) std::this_thread::yield();
  // Gives the 65th send time to slip through if the bound did not hold; that it hasn't can only be
  // seen by waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), 64);
  // Taking one item makes room for exactly the one send that is waiting.
  auto first = spawn(next_stream_item(receiver)).get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, folder_event(1));
  ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sent.load(), 65);
  for (int i = 2; i <= 65; ++i) {
    auto next = spawn(next_stream_item(receiver)).get();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, folder_event(static_cast<std::uint8_t>(i))) << "in the order sent";
  }
  // All 65 items are out and the sender is gone, so this gets the end instead of waiting.
  auto end = spawn(next_stream_item(receiver)).get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), kStopped);
}

// A wait for the next item may resume only after both ends are gone: the
// sender's end posts its wake-up, and the owner drops the receiver before
// it runs (a stop followed at once by dropping the subscription). The wait
// still gets the end, from a channel that outlives it.
TEST_F(ServerEventsTest, AWaitThatResumesAfterBothEndsAreGoneGetsTheEnd) {
  asio::io_context waiting;  // run here, so the wait resumes only when told
  auto ends = std::make_optional(make_server_event_channel(kServerEventRoom));
  auto next = asio::co_spawn(waiting, next_stream_item(ends->second), asio::use_future);
  // Runs the coroutine up to its wait and returns without blocking.
  waiting.poll();
  ASSERT_EQ(next.wait_for(0s), std::future_status::timeout) << "parked";
  // Destroys the receiver that the waiting coroutine was started from. When it resumes it may use
  // only what it holds of the channel itself.
  ends.reset();
  waiting.run();
  auto end = next.get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), kStopped);
}

TEST_F(ServerEventsTest, AStreamTaskThatEndsAfterThreeItemsDeliversThemThenTheEnd) {
  // A plain lambda that passes the sender on to a named coroutine, so no coroutine frame depends
  // on the closure. The source is unused, which is why a null one will do.
  auto stream_task = [](std::shared_ptr<api::EventSource>, ServerEventSender out) {
    return send_then_fail(std::move(out));
  };
  auto subscription = subscribe_server_events(runtime_.io_context(), nullptr, stream_task);
  for (std::uint8_t i = 1; i <= 2; ++i) {
    auto next = spawn(subscription.next()).get();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, folder_event(i));
  }
  auto failure = spawn(subscription.next()).get();
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), SyncError(SyncError::Offline{"weg"}));
  // Asked twice, because the end must be repeatable: a second call may neither wait nor give the
  // task's failure again.
  for (int again = 0; again < 2; ++again) {
    auto end = spawn(subscription.next()).get();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), kStopped);
  }
}

TEST_F(ServerEventsTest, ASendAfterTheReceiverIsGoneFails) {
  auto channel = make_server_event_channel(2);
  ServerEventSender sender = std::move(channel.first);
  { ServerEventReceiver gone = std::move(channel.second); }
  // The channel has room for two, so the send isn't refused for being full. It returns false
  // because nobody can receive any more.
  EXPECT_FALSE(spawn(sender.send(folder_event(1))).get());
}

TEST_F(ServerEventsTest, StoppingEndsATaskThatWaitsToSendIntoAFullChannel) {
  // Declared before the subscription, so it outlives the task that counts into it.
  std::atomic<int> sent{0};
  auto stream_task = [&sent](std::shared_ptr<api::EventSource>, ServerEventSender out) {
    // Practically without limit: the task ends only when a send is refused.
    return send_until_refused(std::move(out), &sent, std::numeric_limits<int>::max());
  };
  auto subscription = subscribe_server_events(runtime_.io_context(), nullptr, stream_task);
  while (sent.load() < 64) std::this_thread::yield();
  // Nobody receives in this test, so the task sits in its 65th send. The stop must end that wait,
  // as no room will ever come free.
  auto stopped = spawn(subscription.stop());
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

// Opening takes a while; a refresh asked for meanwhile must wait for it.
class SlowSource final : public api::EventSource {
 public:
  // Overlap is looked for from both sides: a refresh that starts during the 200 ms sees opening
  // set, and an opening that was overtaken finds refreshed set when its timer ends. The result is
  // a failure either way, as the test is about order only.
  asio::awaitable<api::ApiResult<api::EventStream>> open_event_stream() override {
    opening = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    co_await timer.async_wait(asio::use_awaitable);
    if (refreshed) overlapped = true;
    opening = false;
    co_return tl::unexpected(api::ApiError(api::ApiError::Transport{"het verzoek mislukte"}));
  }
  asio::awaitable<client::ClientResult<void>> restore_session() override {
    if (opening) overlapped = true;
    refreshed = true;
    co_return client::ClientResult<void>{};
  }
  // Atomic because the two calls may run on different runtime threads while the test thread polls
  // and reads the flags.
  std::atomic<bool> opening{false}, refreshed{false}, overlapped{false};
};

TEST_F(ServerEventsTest, ARefreshWaitsUntilTheOpeningHasFinished) {
  auto slow = std::make_shared<SlowSource>();
  SerialisedEventSource source(slow, std::make_shared<client::AsyncMutex>());
  // A coroutine lambda reads its captures from the closure, so open must stay alive until the
  // coroutine is done. It does: opening.get() comes before the end of this scope.
  auto open = [&source]() -> asio::awaitable<bool> { co_return (co_await source.open_event_stream()).has_value(); };
  auto opening = spawn(open());
  while (!slow->opening.load()) std::this_thread::yield();
  // Asked for once the opening has begun. Both calls go through the same mutex, so the refresh has
  // to wait for the rest of the 200 ms.
  auto refreshing = spawn(source.restore_session());
  EXPECT_FALSE(opening.get());
  EXPECT_TRUE(refreshing.get());
  EXPECT_TRUE(slow->refreshed.load());
  EXPECT_FALSE(slow->overlapped.load());
}

// ---- cutting the body into events

std::vector<SseEvent> cut(const std::vector<std::string>& pieces, SseBuffer& buffer) {
  // Takes out all complete events after each piece, as a reader of a live stream would. The buffer
  // belongs to the caller, who can then check what was left in it.
  std::vector<SseEvent> events;
  for (const std::string& piece : pieces) {
    buffer.append(piece);
    while (auto event = next_sse_event(buffer)) events.push_back(std::move(*event));
  }
  return events;
}

TEST(SseCutterTest, CutsBlocksWhereverThePiecesEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<SseEvent> events;
    // Bytes still in the buffer afterwards, that is, those of a block that has not ended.
    std::size_t left;
  };
  // Only two line feeds in a row end a block. So "event: c" without them leaves its 8 bytes, and
  // "event: a" followed by CR LF CR LF leaves all 12. A block without a usable event line yields
  // no event, but its bytes are still removed, hence 0 left in those cases.
  const Case cases[] = {
      {"one block", {"event: folder\ndata: {}\n\n"}, {{"folder", "{}"}}, 0},
      {"a partial block waits for the rest",
       {"event: fol", "der\ndata: {\"a\"", ":1}\n", "\n"},
       {{"folder", "{\"a\":1}"}},
       0},
      {"the two line feeds in two pieces", {"event: x\n", "\n"}, {{"x", ""}}, 0},
      {"two blocks in one piece, in order", {"event: a\n\nevent: b\n\nevent: c"}, {{"a", ""}, {"b", ""}}, 8},
      {"white space after the colons makes no difference",
       {"event:hello\ndata:{}\n\nevent: \t hello \t\ndata: \t {}\n\n"},
       {{"hello", "{}"}, {"hello", "{}"}},
       0},
      {"Unicode white space is trimmed", {"event:\u00a0x\u3000\ndata:\u2003y\n\n"}, {{"x", "y"}}, 0},
      {"a capitalised or indented field is ignored, so the block is dropped",
       {"Event: folder\n\n event: folder\n\nevent: ok\n\n"},
       {{"ok", ""}},
       0},
      {"comments, id and retry lines are ignored",
       {": ping\n\n:x\nid: 4\nretry: 10\nevent: a\ndata: 1\nevent : b\n\n"},
       {{"a", "1"}},
       0},
      {"data lines are joined with nothing between them",
       {"event: folder\ndata: {\"folder_id\":\ndata: 1}\n\n"},
       {{"folder", "{\"folder_id\":1}"}},
       0},
      {"the last event line wins", {"event: a\nevent: b\n\n"}, {{"b", ""}}, 0},
      {"carriage returns before line feeds are dropped", {"event: a\r\ndata: 1\r\r\n\n"}, {{"a", "1"}}, 0},
      {"CR LF CR LF does not end a block", {"event: a\r\n\r\n"}, {}, 12},
      {"malformed UTF-8 becomes U+FFFD", {"event: a\xff\ndata: \xc3\n\n"}, {{"a\xef\xbf\xbd", "\xef\xbf\xbd"}}, 0},
  };
  for (const Case& c : cases) {
    SseBuffer buffer;
    EXPECT_EQ(cut(c.pieces, buffer), c.events) << c.what;
    EXPECT_EQ(buffer.size(), c.left) << c.what;
  }
}

TEST(SseCutterTest, AnEventSentOneByteAtATimeComesWholeAfterItsLastByte) {
  std::string block = "event: folder\ndata: ";
  // Large on purpose: the cutter is called after each of more than 100,000 bytes, so one that
  // searched the whole buffer again each time would make this test very slow.
  block += std::string(100'000, 'x');
  block += "\n\nevent: resync\n\n";
  SseBuffer buffer;
  std::vector<SseEvent> events;
  for (std::size_t i = 0; i < block.size(); ++i) {
    buffer.append(std::string_view(&block[i], 1));
    while (auto event = next_sse_event(buffer)) events.push_back(std::move(*event));
    // The resync block is 15 bytes long, so the first event is complete at block.size() - 15
    // bytes. The check covers the lengths up to block.size() - 17.
    if (i + 1 < block.size() - 16) {
      ASSERT_TRUE(events.empty()) << i;
    }
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data.size(), 100'000u);
  EXPECT_EQ(events[1].name, "resync");
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(SseCutterTest, ManySmallEventsComeInOrderAndLeaveNothingBehind) {
  SseBuffer buffer;
  std::size_t seen = 0;
  for (int i = 0; i < 20'000; ++i) {
    buffer.append("event: e" + std::to_string(i) + "\ndata: {}\n\n");
    // Takes events out only after every seventh append, so a single pass has to cut up to seven
    // blocks from the buffer: one at i = 0, then e1 to e7 at i = 7.
    if (i % 7 != 0) continue;
    while (auto event = next_sse_event(buffer)) {
      // The running count doubles as the expected number, so a lost, doubled or swapped event
      // shows at once.
      ASSERT_EQ(event->name, "e" + std::to_string(seen));
      ++seen;
    }
  }
  // Takes whatever the last pass left. With 20,000 events that is nothing, as 19,999 is a multiple
  // of 7, but another count would leave some.
  while (auto event = next_sse_event(buffer)) {
    ASSERT_EQ(event->name, "e" + std::to_string(seen));
    ++seen;
  }
  EXPECT_EQ(seen, 20'000u);
  EXPECT_EQ(buffer.size(), 0u);
}

// ---- payloads

TEST(EventPayloadTest, FolderPayloads) {
  const std::string u = "40404040-4040-4040-4040-404040404040";
  struct Case {
    std::string json;
    std::optional<FolderData> read;
  };
  // A payload may be an object with its keys in any order, where unknown keys are skipped, or an
  // array by position. Seq covers the full unsigned 64-bit range, up to 18446744073709551615, but
  // no sign or fraction. A missing or repeated key, an extra array element, or anything but white
  // space after the value makes the reading fail.
  const Case cases[] = {
      {R"({"folder_id":")" + u + R"(","seq":7})", FolderData{id(0x40), 7}},
      {R"({"seq":7,"hash":"AAAA","folder_id":")" + u + R"("} )" + "\t\r\n", FolderData{id(0x40), 7}},
      {R"([")" + u + R"(",18446744073709551615])", FolderData{id(0x40), 18446744073709551615u}},
      {R"({"folder_id":")" + u + R"("})", std::nullopt},
      {R"({"folder_id":")" + u + R"(","seq":-1})", std::nullopt},
      {R"({"folder_id":")" + u + R"(","seq":1.5})", std::nullopt},
      {R"({"folder_id":")" + u + R"(","seq":1,"seq":2})", std::nullopt},
      {R"({"folder_id":"geen","seq":1})", std::nullopt},
      {R"([")" + u + R"(",1,2])", std::nullopt},
      {R"({"folder_id":")" + u + R"(","seq":1} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_folder_data(c.json);
    // Reduces a failed reading to nullopt, so the table need not spell out the errors.
    EXPECT_EQ(read ? std::optional<FolderData>(*read) : std::nullopt, c.read) << c.json;
  }
}

TEST(EventPayloadTest, HelloPayloads) {
  const std::string u = "40404040-4040-4040-4040-404040404040";
  const std::string entry = R"({"folder_id":")" + u + R"(","seq":3})";
  struct Case {
    std::string json;
    std::optional<HelloData> read;
  };
  // Missing folders read as an empty list, but an explicit null is refused. Entries are kept as
  // sent, even when the same folder comes twice, and one bad entry fails the whole payload.
  const Case cases[] = {
      {"{}", HelloData{}},
      {"[]", HelloData{}},
      {R"({"other":[1,{"x":2}]})", HelloData{}},
      {R"({"folders":[)" + entry + "," + entry + "]}", HelloData{{{id(0x40), 3}, {id(0x40), 3}}}},
      {"[[" + entry + "]]", HelloData{{{id(0x40), 3}}}},
      {R"({"folders":[],"folders":[]})", std::nullopt},
      {R"({"folders":[{"folder_id":")" + u + R"("}]})", std::nullopt},
      {R"({"folders":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_hello_data(c.json);
    EXPECT_EQ(read ? std::optional<HelloData>(*read) : std::nullopt, c.read) << c.json;
  }
}

TEST(StreamFailureTest, EachEndingBecomesTheFailureThePumpActsOn) {
  using C = client::ClientError;
  // Two refusals in this test differ only in their text, and just this text gives "unauthorized".
  // The constant is therefore part of the logic, not only a message.
  EXPECT_EQ(stream_failure(C::Refused{std::string(kStreamSessionGoneText)}),
            SyncError(SyncError::Server{"unauthorized", std::string(kStreamSessionGoneText)}));
  EXPECT_EQ(
      stream_failure(C::Api{"unauthorized", "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in."}),
      SyncError(
          SyncError::Server{"unauthorized", "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in."}));
  EXPECT_EQ(stream_failure(C::Transport{"kon geen verbinding maken"}),
            SyncError(SyncError::Offline{"kon geen verbinding maken"}));
  EXPECT_EQ(stream_failure(C::Refused{std::string(kTooManyStreamsText)}),
            SyncError(SyncError::Server{"events", std::string(kTooManyStreamsText)}));
  EXPECT_EQ(sync_error_kind(stream_failure(C::Api{"forbidden", "Nee."})), "server");
  // The API's own kind is not passed on: "forbidden" becomes "events", while "unauthorized" above
  // is kept.
  EXPECT_EQ(stream_failure(C::Api{"forbidden", "Nee."}).get_if<SyncError::Server>()->kind, "events");
}

// ---- the stream task against the loopback server

constexpr StreamTiming kShort{100ms, 400ms};

class EventStreamTaskTest : public ServerEventsTest {
 protected:
  void SetUp() override {
    auto opened = setup_.open(runtime_);
    ASSERT_TRUE(opened);
    engine_ = *opened;
  }
  // Ends the stream while the server and the runtime still exist.
  void TearDown() override { stop(); }

  // Can be called again without harm: with no subscription it returns at once, so a test may stop
  // by itself before TearDown does.
  void stop() {
    if (!subscription_) return;
    auto stopping = spawn(subscription_->stop());
    if (stopping.wait_for(30s) != std::future_status::ready) {
      // Not left hanging: a comment ends the read, as the server's keep-alive would.
      ADD_FAILURE() << "the stop took more than 30 s";
      while (stopping.wait_for(100ms) != std::future_status::ready) send({{"raw", ": ping\n\n"}});
    }
    stopping.get();
    // Only after the stop has finished, because that coroutine works on this object.
    subscription_.reset();
  }
  void clear_faults() { setup_.server().driver().http().request("DELETE", "/_test/faults"); }

  // The default timing keeps reconnections quick. Tests that must tell a pause from an immediate
  // reopening pass a longer one.
  void subscribe(StreamTiming timing = kShort) {
    subscription_.emplace(subscribe_server_events(runtime_.io_context(), engine_->api, timing));
  }
  // The next item, or a failure of the test after 30 s (a loaded machine can take more than 10 s to open the stream).
  StreamItem next() {
    auto item = spawn(subscription_->next());
    if (item.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no item within 30 s";
      // Also ends the wait that is still pending. The error returned next makes the caller's own
      // assertion fail instead of leaving it blocked.
      stop();
      return tl::unexpected(SyncError(SyncError::Cancelled{}));
    }
    return item.get();
  }
  void send(const ts::Json& body) { setup_.server().driver().control("/_test/events", body); }
  void fault(ts::Json rule) { setup_.server().driver().control("/_test/faults", rule); }
  // Counts since the log was last cleared, with the path compared in full.
  std::size_t count(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& entry : setup_.server().driver().request_log()) {
      n += entry["method"].get<std::string>() == method && entry["path"].get<std::string>() == path ? 1 : 0;
    }
    return n;
  }
  // Includes opens that a fault rule answered, which the back-off test relies on.
  std::size_t opens() { return count("GET", "/api/v1/events"); }

  // Members are destroyed in reverse order: the subscription first, then the engine, then the
  // server setup. The runtime is in the base class and outlasts all three.
  EngineSetup setup_;
  std::shared_ptr<Engine> engine_;
  std::optional<EventSubscription> subscription_;
};

TEST_F(EventStreamTaskTest, PassesHelloFolderAndResyncOnAndDropsTheRest) {
  subscribe();
  auto hello = next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, ServerEvent{ServerEvent::Hello{}}) << "an account without folders";
  const std::string u = "40404040-4040-4040-4040-404040404040";
  send({{"event", "folder"}, {"data", {{"folder_id", u}}}});    // no seq: dropped
  send({{"event", "surprise"}, {"data", ts::Json::object()}});  // unknown: dropped
  send({{"raw", "data: {}\n\n"}});                              // no event line: dropped
  send({{"event", "folder"}, {"data", {{"folder_id", u}, {"seq", 4}, {"hash", "AAAA"}}}});
  send({{"raw", "event: resync\n\n"}});
  send({{"event", "hello"}, {"data", {{"folders", {{{"folder_id", u}, {"seq", 9}}}}}}});
  // The three malformed or unknown events were sent earlier on the same stream, so receiving this
  // one next proves that they were skipped.
  EXPECT_EQ(next(), StreamItem(folder_event(0x40)));
  EXPECT_EQ(next(), StreamItem(ServerEvent{ServerEvent::Resync{}}));
  EXPECT_EQ(next(), StreamItem(ServerEvent{ServerEvent::Hello{{{id(0x40), 9}}}}));
  // Still the first connection: a bad event must not cause a reconnection.
  EXPECT_EQ(opens(), 1u);
}

TEST_F(EventStreamTaskTest, AClosedBodyOrAnEndlessBlockOpensTheStreamAgainAfterABackOff) {
  subscribe();
  ASSERT_TRUE(next());
  // The server sends a hello on each new stream, so the next hello is the sign that the task has
  // connected again.
  send({{"close", true}});
  auto again = next();
  ASSERT_TRUE(again) << "hello of the new stream";
  EXPECT_TRUE(std::holds_alternative<ServerEvent::Hello>(again->value));
  // One byte over the limit and without a line feed: the task must give up this stream instead of
  // collecting data without end.
  send({{"raw", std::string(kEventBlockLimit + 1, 'x')}});
  auto third = next();
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<ServerEvent::Hello>(third->value));
  EXPECT_EQ(opens(), 3u);
}

// A server that answers every open with "expired" at once: the session is
// restored with growing pauses, not as fast as the server answers. So with a
// hostile server that answers 200 and then no whole event (a body that ends,
// or a block past the limit): an open alone does not reset the back-off.
TEST_F(EventStreamTaskTest, ExpiredAtOnceOnEveryOpenBacksOffInsteadOfLooping) {
  // In turn: expired at once, expired after a hello, a body that ends inside an event, and a block
  // past the limit. The second shows that a hello does not count as progress that resets the
  // pause.
  const std::string bodies[] = {"event: expired\ndata: {}\n\n",
                                "event: hello\ndata: {}\n\nevent: expired\ndata: {}\n\n", "data: half an event",
                                std::string(kEventBlockLimit + 1, 'x')};
  for (const std::string& body : bodies) {
    setup_.server().driver().control(
        "/_test/faults",
        {{"method", "GET"}, {"path", "/api/v1/events"}, {"action", "reply"}, {"status", 200}, {"body", body}});
    // Starts the counts at zero for each body.
    setup_.server().driver().clear_request_log();
    const auto start = std::chrono::steady_clock::now();
    subscribe(StreamTiming{200ms, 30'000ms});
    std::this_thread::sleep_for(2500ms);
    // On a loaded machine the second open may come later; wait for it.
    while (opens() < 2 && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(50ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop();
    // The n-th open comes 200 * (2^(n-1) - 1) ms after the first at the
    // earliest (0, 0.2, 0.6, 1.4 s ...); one more may start before the stop.
    std::size_t most = 1;
    while (std::chrono::milliseconds(200 * ((1 << most) - 1)) <= elapsed) ++most;
    // With 2.5 s elapsed, the waits of 200, 600 and 1400 ms have passed and 3000 ms has not, so
    // most is 4 and at most 5 opens are allowed.
    EXPECT_LE(opens(), most + 1) << body.substr(0, 40);
    // The lower bound shows that the task does keep trying.
    EXPECT_GE(opens(), 2u) << body.substr(0, 40);
    // Restoring the session falls under the same bound, so it can't run in a tight loop either.
    EXPECT_LE(count("POST", "/api/v1/auth/refresh"), most + 1) << body.substr(0, 40);
    // The rule has no count and would go on answering, so it is removed before the next body.
    clear_faults();
  }
}

TEST_F(EventStreamTaskTest, ExpiredAfterAFolderEventReopensAtOnce) {
  // The first pause would be 5 s, so a hello within 4 s can only come from reopening without a
  // pause.
  subscribe(StreamTiming{5'000ms, 30'000ms});
  ASSERT_TRUE(next());
  // This is what sets the case apart from expiring at once: the stream has delivered a real event
  // before it expires.
  send({{"event", "folder"}, {"data", {{"folder_id", "40404040-4040-4040-4040-404040404040"}, {"seq", 1}}}});
  ASSERT_TRUE(next());
  setup_.server().driver().control("/_test/sessions/expire");
  const auto start = std::chrono::steady_clock::now();
  auto hello = next();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(std::holds_alternative<ServerEvent::Hello>(hello->value));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "no back-off";
  EXPECT_EQ(opens(), 2u);
}

// The server ends the session: the restore is refused, and the stream ends
// as "unauthorized", so the pump reports the session gone instead of trying
// again every 30 seconds.
TEST_F(EventStreamTaskTest, ARestoreTheServerRefusesEndsTheStreamAsUnauthorized) {
  subscribe();
  ASSERT_TRUE(next());
  // Ends the refresh as well, so unlike in the test above the session can't be restored.
  setup_.server().driver().control("/_test/sessions/expire", {{"refresh", true}});
  auto end = next();
  ASSERT_FALSE(end);
  const auto* server = end.error().get_if<SyncError::Server>();
  ASSERT_NE(server, nullptr) << sync_error_text(end.error());
  EXPECT_EQ(server->kind, "unauthorized");
  // The failure is delivered once; after it the channel gives its ordinary end.
  EXPECT_EQ(next().error(), kStopped) << "then the channel ends";
}

TEST_F(EventStreamTaskTest, FailedOpensBackOffOrEndByTheServersKind) {
  struct Case {
    ts::Json rule;
    std::optional<SyncError> end;  // none: backs off and opens again
  };
  // The rule answers two opens, so a task that keeps trying gets through on its third and receives
  // a hello.
  const auto reply = [](int status, const std::string& kind, const std::string& message) {
    return ts::Json{{"method", "GET"},   {"path", "/api/v1/events"},
                    {"action", "reply"}, {"status", status},
                    {"times", 2},        {"json", {{"error", kind}, {"message", message}}}};
  };
  // The two 429 replies have the same kind and differ only in their message: too many requests is
  // tried again, too many open connections ends the stream. The 5xx replies are tried again, while
  // 403 and 401 are final.
  const Case cases[] = {
      {reply(503, "unavailable", "Even niet."), std::nullopt},
      {reply(500, "internal", "Stuk."), std::nullopt},
      {reply(429, "too_many_attempts", "Te veel verzoeken in korte tijd."), std::nullopt},
      {reply(429, "too_many_attempts", "Te veel open verbindingen."),
       SyncError::Server{"events", std::string(kTooManyStreamsText)}},
      {reply(403, "forbidden", "Nee."), SyncError::Server{"events", "Nee."}},
      {ts::Json{{"method", "GET"}, {"path", "/api/v1/events"}, {"action", "bare_401"}},
       SyncError::Server{"unauthorized", std::string(kStreamSessionGoneText)}},
  };
  for (const Case& c : cases) {
    fault(c.rule);
    subscribe();
    auto item = next();
    if (c.end) {
      EXPECT_EQ(item, StreamItem(tl::unexpected(*c.end))) << c.rule.dump();
    } else {
      ASSERT_TRUE(item) << c.rule.dump();
      EXPECT_TRUE(std::holds_alternative<ServerEvent::Hello>(item->value));
    }
    stop();
    // A case that ends at its first open has used only one of its rule's two answers; the other
    // would hit the next case.
    clear_faults();
  }
}

TEST_F(EventStreamTaskTest, StopEndsAnIdleStreamAndABackOffPromptly) {
  subscribe();
  ASSERT_TRUE(next());
  // Idle between the server's keep-alives (25 s apart): the read is ended, not waited out.
  std::this_thread::sleep_for(300ms);
  // The 5 s allowed are well below the 25 s between keep-alives, so the stop can't be passing just
  // because a comment happened to arrive.
  auto stopping = spawn(subscription_->stop());
  EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready) << "while reading an idle stream";
  // Reached after a failed expectation: the comment ends the read, so that get() below doesn't
  // block for long.
  if (stopping.wait_for(0s) != std::future_status::ready) send({{"raw", ": ping\n\n"}});
  stopping.get();
  subscription_.reset();

  fault({{"method", "GET"}, {"path", "/api/v1/events"}, {"action", "drop"}});
  // The open fails and the pause is a minute, so after 300 ms the task is in its back-off.
  // Stopping within 5 s means that the pause was cut short.
  subscribe(StreamTiming{60'000ms, 60'000ms});
  std::this_thread::sleep_for(300ms);
  stopping = spawn(subscription_->stop());
  EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready) << "while backing off";
  subscription_.reset();
}

TEST_F(EventStreamTaskTest, AStopWhileANextWaitsEndsBothAndTheNextGetsTheStoppedFailure) {
  subscribe();
  ASSERT_TRUE(next());
  // Started directly, as the next() helper would block until an item came.
  auto pending = spawn(subscription_->next());
  std::this_thread::sleep_for(300ms);
  // Drops the subscription too, while the call made on it may not have been collected yet. That
  // call must still finish, with the stopped failure.
  stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // Kept in a variable because a future gives its result only once.
  const StreamItem item = pending.get();
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), SyncError(SyncError::Server{"events", std::string(kEventsStoppedText)}));
}

}  // namespace
}  // namespace lockwren::sync::server_events_test
