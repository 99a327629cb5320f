// The request core against the real loopback server: base addresses, the
// bearer token, reply checking for every kind of error reply, transport
// failures told apart, and the caps on what a server may send.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/api/server_text.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/wire/reply_envelopes.hpp>

#include "api_fixture.hpp"

namespace lockwren::client::api::testing::request_core_test {
namespace {

using namespace std::chrono_literals;

// A block as get_block returns it (into false) or as get_block_into leaves
// it in a buffer of the cap's size: both must come back the same.
ApiResult<core::Bytes> fetch_block(Runtime& runtime, ApiClient& client, std::uint64_t cap, bool into) {
  if (!into) return run(runtime, client.get_block({}, {}, cap));
  core::Bytes buffer(static_cast<std::size_t>(cap), 0xEE);
  auto length = run(runtime, client.get_block_into({}, {}, buffer));
  if (!length) return tl::unexpected(length.error());
  buffer.resize(*length);
  return buffer;
}
constexpr std::string_view kNeedsHttps =
    "Het serveradres moet met https:// beginnen (http:// alleen naar de eigen machine).";
constexpr std::string_view kNotAUrl = "Het serveradres is geen geldige URL.";
constexpr std::string_view kExtra = "Het serveradres mag geen gebruikersnaam, zoekvraag of anker bevatten.";

TEST(ServerAddress, IsCheckedAndLosesTrailingSlashes) {
  struct Case {
    std::string_view in;
    std::string_view base;  // empty: refused
    std::string_view refusal;
  };
  const Case cases[] = {
      {"https://sync.example.org", "https://sync.example.org", ""},
      {"https://sync.example.org/", "https://sync.example.org", ""},
      {"https://sync.example.org/lw//", "https://sync.example.org/lw", ""},
      {"HTTPS://Sync.Example.ORG/", "HTTPS://Sync.Example.ORG", ""},
      {"http://localhost:8080/", "http://localhost:8080", ""},
      {"http://LOCALHOST", "http://LOCALHOST", ""},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", ""},
      {"http://[::1]:9/", "http://[::1]:9", ""},
      {"http://example.org", "", kNeedsHttps},
      {"http://127.0.0.2", "", kNeedsHttps},
      {"ftp://example.org", "", kNeedsHttps},
      {"https:///pad", "", kNeedsHttps},
      {"sync.example.org", "", kNotAUrl},
      {"", "", kNotAUrl},
      {"https://sync.example.org/?x=1", "", kExtra},
      {"https://sync.example.org/#deel", "", kExtra},
      {"https://ann:geheim@sync.example.org", "", kExtra},
  };
  for (const auto& c : cases) {
    auto r = check_server_url(c.in);
    if (c.base.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), ClientError(ClientError::Refused{std::string(c.refusal)})) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.base);
    }
  }
}

TEST(ServerText, HidesControlAndDirectionCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\tb\nc\rd", "a?b?c?d"},
      {"x\u200By\u202Ez", "x?y?z"},
      {"café ελληνικά 日本 \u2010", "café ελληνικά 日本 \u2010"},
      {"\u200B\u202E\u2066\uFEFF\u061C\u0085", "??????"},
      {"\x7f\xc3", "??"},  // DEL, then a cut-off sequence
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_server_text(in), out) << in;
}

// Every format and default-ignorable character, not only the direction marks.
TEST(ServerText, HidesEveryFormatAndDefaultIgnorableCharacter) {
  const struct {
    const char* what;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"soft hyphen", "ad\u00ADmin", "ad?min"},
      {"Mongolian vowel separator", "a\u180Eb", "a?b"},
      {"interlinear annotation anchor", "a\uFFF9b", "a?b"},
      {"combining grapheme joiner", "a\u034Fb", "a?b"},
      {"Hangul choseong filler", "a\u115Fb", "a?b"},
      {"Hangul filler", "a\u3164b", "a?b"},
      {"language tag", "a\U000E0001b", "a?b"},
      {"tag characters", "a\U000E0020\U000E0041\U000E007Fb", "a???b"},
      {"variation selector", "a\uFE0Fb", "a?b"},
      {"word joiner and line separator", "a\u2060\u2028\u2029b", "a???b"},
      {"letters, marks and spaces kept", "e\u0301 \u00A0\u3000\u1100", "e\u0301 \u00A0\u3000\u1100"},
      {"emoji kept", "\U0001F600", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_server_text(c.in), c.out) << c.what;
}

TEST(ClientErrors, ComeFromApiErrorsWithTheirTexts) {
  const core::ByteArray<16> user{0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                                 0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  struct Case {
    ClientError error;
    std::string text;
  };
  const Case cases[] = {
      {client_error_from_api(ApiError::ChainConflict{FolderHead{9, {}}}), "De map is intussen gewijzigd."},
      {client_error_from_api(ApiError::Transport{"kon geen verbinding maken"}),
       "Geen verbinding met de server: kon geen verbinding maken"},
      {client_error_from_api(ApiError::Server{409, "chain_rejected", "Niet zo.", "unknown-block"}),
       "Niet zo. (reden: unknown-block)"},
      {client_error_from_api(ApiError::Server{403, "forbidden", "Geen\u202Etoegang\u200B.", std::nullopt}),
       "Geen?toegang?."},
      {client_error_from_api(ApiError::Server{409, "rotation_required", "", std::nullopt}),
       " Er is toegang ingetrokken; de eigenaar moet eerst `lockwren share rotate <pad>` uitvoeren."},
      {ClientError::KeyChanged{std::nullopt, user},
       "De sleutel van 0f8fad5b-d9cb-469f-a165-70867728950e is veranderd. Dit kan een aanval zijn. Er "
       "is niets gewijzigd. Controleer de vingerafdruk met de ander en gebruik `--trust-new-key` als "
       "die klopt."},
      {ClientError::KeyChanged{"bob@example.org", user}, key_changed_text("bob@example.org")},
      {ClientError::NotTrusted{"123", std::nullopt, user, 0}, "Niet vertrouwd; er is niets gewijzigd."},
      {ClientError::WrongPassword{}, "Het wachtwoord klopt niet; het account opent niet."},
      {ClientError::DamagedProfile{}, "Het profiel is beschadigd of aangepast; log opnieuw in."},
      {crypto_check_error(core::CoreError::bad_signature()),
       "Cryptografische controle mislukt: " + core::display(core::CoreError::bad_signature()) + "."},
  };
  for (const auto& c : cases) EXPECT_EQ(client_error_text(c.error), c.text);
  // The chain conflict keeps its kind for the layers above.
  EXPECT_EQ(client_error_from_api(ApiError::ChainConflict{}),
            ClientError(ClientError::Api{"chain_conflict", "De map is intussen gewijzigd."}));
}

TEST(ClientErrors, MissingNameIsFilledOnlyOnceAndOnlyForNotTrusted) {
  const ClientError::NotTrusted bare{"f", std::nullopt, {}, 0};
  auto named = set_missing_name(ClientResult<int>(tl::unexpect, bare), "a@x");
  EXPECT_EQ(named.error().get<ClientError::NotTrusted>()->name, "a@x");
  auto again = set_missing_name(std::move(named), "b@x");
  EXPECT_EQ(again.error().get<ClientError::NotTrusted>()->name, "a@x");
  auto key = set_missing_name(ClientResult<int>(tl::unexpect, ClientError::KeyChanged{}), "a@x");
  EXPECT_FALSE(key.error().get<ClientError::KeyChanged>()->name);
  EXPECT_EQ(*set_missing_name(ClientResult<int>(5), "a@x"), 5);
  std::map<core::ByteArray<16>, int> loaded{{{1}, 7}};
  EXPECT_EQ(**folder_load_error(loaded, {1}), 7);
  EXPECT_EQ(folder_load_error(loaded, {2}).error(),
            ClientError(ClientError::Refused{"De map kon niet worden geladen."}));
}

using RequestCore = ApiServerTest;

// Each row: a fault rule on GET /api/v1/folders and the error it must give.
TEST_F(RequestCore, ChecksEveryKindOfErrorReply) {
  const std::string hash32 = ts::b64(core::Bytes(32, 7));
  const std::string hash31 = ts::b64(core::Bytes(31, 7));
  struct Case {
    std::string name;
    ts::Json reply;
    ApiError expected;
  };
  const Case cases[] = {
      {"409 chain_conflict, 32-byte head",
       {{"status", 409},
        {"json", {{"error", "chain_conflict"}, {"message", "Verder."}, {"head", {{"seq", 7}, {"hash", hash32}}}}}},
       ApiError::ChainConflict{FolderHead{7, core::to_array<32>(core::Bytes(32, 7))}}},
      {"409 chain_conflict, 31-byte head",
       {{"status", 409},
        {"json", {{"error", "chain_conflict"}, {"message", "Verder."}, {"head", {{"seq", 7}, {"hash", hash31}}}}}},
       ApiError::Server{409, "chain_conflict", "Verder.", std::nullopt}},
      {"409 chain_conflict without head",
       {{"status", 409}, {"json", {{"error", "chain_conflict"}, {"message", "Verder."}}}},
       ApiError::Server{409, "chain_conflict", "Verder.", std::nullopt}},
      {"401 without body",
       {{"status", 401}, {"body", ""}},
       ApiError::Server{401, "unauthorized", "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in.",
                        std::nullopt}},
      {"401 with another kind",
       {{"status", 401}, {"json", {{"error", "too_many_attempts"}, {"message", "Wacht."}, {"reason", "x"}}}},
       ApiError::Server{401, "too_many_attempts", "Wacht.", "x"}},
      {"404",
       {{"status", 404}, {"body", ""}},
       ApiError::Server{404, "not_found", "De server antwoordde met status 404.", std::nullopt}},
      {"500",
       {{"status", 500}, {"body", "kapot"}},
       ApiError::Server{500, "internal", "De server gaf een interne fout (status 500); probeer het zo opnieuw.",
                        std::nullopt}},
      {"502",
       {{"status", 502}, {"body", ""}},
       ApiError::Server{502, "unavailable",
                        "De server is tijdelijk niet bereikbaar (status 502); probeer het zo opnieuw.", std::nullopt}},
      {"503 HTML",
       {{"status", 503}, {"body", "<html><body>Onderhoud</body></html>"}},
       ApiError::Server{503, "unavailable",
                        "De server is tijdelijk niet bereikbaar (status 503); probeer het zo opnieuw.", std::nullopt}},
      {"504",
       {{"status", 504}, {"body", "{}"}},
       ApiError::Server{504, "unavailable",
                        "De server is tijdelijk niet bereikbaar (status 504); probeer het zo opnieuw.", std::nullopt}},
      {"418",
       {{"status", 418}, {"body", ""}},
       ApiError::Server{418, "http", "De server antwoordde met status 418.", std::nullopt}},
      {"302 not followed",
       {{"status", 302}, {"body", ""}},
       ApiError::Server{302, "http", "De server antwoordde met status 302.", std::nullopt}},
      {"200 empty object", {{"status", 200}, {"body", "{}"}}, ApiError::Transport{"onleesbaar antwoord van de server"}},
      {"200 trailing data",
       {{"status", 200}, {"body", "{\"folders\":[]} x"}},
       ApiError::Transport{"onleesbaar antwoord van de server"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver().http().request("DELETE", "/_test/faults");
    ts::Json rule = c.reply;
    rule["method"] = "GET";
    rule["path"] = "/api/v1/folders";
    rule["action"] = "reply";
    add_fault(rule);
    auto r = run(client().list_folders());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << r.error();
  }
}

TEST_F(RequestCore, SendsTheBearerTokenOnlyWhileOneIsHeld) {
  ASSERT_TRUE(run(client().list_folders()));
  auto entry = last_request();
  EXPECT_TRUE(entry["bearer"].get<bool>());
  EXPECT_FALSE(entry["session"].is_null());
  EXPECT_EQ(entry["content_type"], "");

  client().set_access_token(std::nullopt);
  EXPECT_FALSE(client().current_access_token());
  auto r = run(client().list_folders());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().server_kind(), "unauthorized");
  EXPECT_FALSE(last_request()["bearer"].get<bool>());

  client().set_access_token(user_.access);
  EXPECT_EQ(std::string_view(*client().current_access_token()), user_.access);
  EXPECT_TRUE(run(client().list_folders()));
  EXPECT_EQ(client().server_url(), server_->address());
}

TEST_F(RequestCore, SendRequestSendsAnEmptyObjectWhenGivenNoBody) {
  auto chain = driver().create_folder(user_);
  driver().clear_request_log();
  auto r = run(client().send_request(
      Method::del, ts::ServerDriver::folder_path(chain.folder) + "/links/" + ts::uuid(ts::random_id()), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().server_kind(), "not_found");
  auto entry = last_request();
  EXPECT_EQ(entry["method"], "DELETE");
  EXPECT_EQ(entry["content_type"], "application/json");
  EXPECT_EQ(entry["body_blake3"], core::to_hex(ts::blake3(core::as_bytes("{}"))));
}

TEST_F(RequestCore, TellsTransportFailuresApart) {
  // Refused connection.
  auto refused = new_api_client("http://127.0.0.1:" + std::to_string(closed_port()), std::nullopt);
  ASSERT_TRUE(refused);
  auto r = run((*refused)->list_folders());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError(ApiError::Transport{"kon geen verbinding maken"}));

  // No reply within the whole-request limit (shortened for the test).
  auto slow = detail::new_api_client_with_limit(server_->address(), user_.access, 300ms);
  ASSERT_TRUE(slow);
  add_fault({{"method", "GET"}, {"path", "/api/v1/folders"}, {"action", "delay_ms"}, {"ms", 2000}, {"times", 1}});
  r = run((*slow)->list_folders());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError(ApiError::Transport{"de server antwoordde niet op tijd"}));

  // The connection closes without a reply.
  add_fault({{"method", "GET"}, {"path", "/api/v1/folders"}, {"action", "drop"}, {"times", 1}});
  r = run(client().list_folders());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError(ApiError::Transport{"het verzoek mislukte"}));
}

// Each exchange keeps its own whole-request limit: a stalled request of a
// client runs out while the client's other requests come and go, and a later
// stalled request (after the client was idle) runs out as well.
TEST_F(RequestCore, AStalledRequestRunsOutWhileOthersComeAndGo) {
  auto slow = detail::new_api_client_with_limit(server_->address(), user_.access, 300ms);
  ASSERT_TRUE(slow);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    add_fault({{"method", "GET"}, {"path", "/api/v1/folders"}, {"action", "delay_ms"}, {"ms", 1500}, {"times", 1}});
    std::promise<ApiResult<std::vector<wire::FolderSummary>>> stalled;
    auto stalled_call = [](std::shared_ptr<ApiClient> c, std::promise<ApiResult<std::vector<wire::FolderSummary>>>& out)
        -> boost::asio::awaitable<void> { out.set_value(co_await c->list_folders()); };
    auto outcome = stalled.get_future();
    boost::asio::co_spawn(runtime_.io_context(), stalled_call(*slow, stalled), boost::asio::detached);
    const auto start = std::chrono::steady_clock::now();
    int quick = 0;
    while (outcome.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() - start < 2s) {
      auto r = run((*slow)->list_devices());
      ASSERT_TRUE(r) << r.error();
      ++quick;
    }
    EXPECT_GT(quick, 0);
    auto r = outcome.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError(ApiError::Transport{"de server antwoordde niet op tijd"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms) << "the stalled request ran out at its own limit";
  }
}

TEST(RequestCoreReplies, ByteLevelFaultsAreClearErrors) {
  Runtime runtime{Runtime::Options{2, 2}};
  struct Case {
    std::string name;
    std::string reply;
    bool block;  // get_block, else list_folders
    std::string text;
  };
  const Case cases[] = {
      {"block cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true,
       "het blok kwam niet volledig binnen"},
      {"block over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", true,
       "het antwoord van de server is te groot"},
      {"chunked block over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("10000000\r\n") +
           std::string(5 << 20, 'x'),
       true, "het antwoord van de server is te groot"},
      {"JSON over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 17000000\r\n\r\n{", false,
       "het antwoord van de server is te groot"},
      {"JSON cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"folders\":", false,
       "onleesbaar antwoord van de server"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "het verzoek mislukte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool into : {false, true}) {
      if (into && !c.block) continue;
      SCOPED_TRACE(into ? "into a buffer" : "as bytes");
      ScriptedResponder responder(c.reply, false);
      auto client = new_api_client(responder.address(), "t");
      ASSERT_TRUE(client);
      ApiError error = ApiError::Transport{};
      if (c.block) {
        auto r = fetch_block(runtime, **client, (4u << 20) + 42, into);
        ASSERT_FALSE(r);
        error = r.error();
      } else {
        auto r = run(runtime, (*client)->list_folders());
        ASSERT_FALSE(r);
        error = r.error();
      }
      EXPECT_EQ(error, ApiError(ApiError::Transport{c.text})) << error;
    }
  }
}

TEST(RequestCoreReplies, AStalledBodyEndsAtTheLimit) {
  Runtime runtime{Runtime::Options{2, 2}};
  ScriptedResponder responder("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123", true);
  auto client = detail::new_api_client_with_limit(responder.address(), "t", 300ms);
  ASSERT_TRUE(client);
  auto r = run(runtime, (*client)->get_block({}, {}, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError(ApiError::Transport{"het blok kwam niet volledig binnen"}));
  auto into = fetch_block(runtime, **client, 1000, true);
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error(), ApiError(ApiError::Transport{"het blok kwam niet volledig binnen"}));
  auto head = run(runtime, (*client)->list_folders());
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), ApiError(ApiError::Transport{"onleesbaar antwoord van de server"}));
}

TEST(RequestCoreConnections, ASuccessBodyNobodyReadsKeepsTheConnectionWhenShort) {
  struct Case {
    const char* name;
    std::string reply;
    int connections;  // for three uploads
  };
  const std::string big(5000, ' ');
  const Case cases[] = {
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1},
      {"short JSON body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 1},
      {"long body", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + big, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime{Runtime::Options{2, 2}};
    KeptAliveResponder responder(c.reply);
    auto client = new_api_client(responder.address(), "t");
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i) {
      auto put = run(runtime, (*client)->put_block({}, {}, core::Bytes(100, 7)));
      ASSERT_TRUE(put) << put.error();
    }
    EXPECT_EQ(responder.connections(), c.connections);
  }
}

// The server holds each connection open after what it sent: a client that
// waited for the rest of the body would run into the whole-request limit.
TEST(RequestCoreReplies, ABlockLongerThanItsKnownLengthIsRefusedUnread) {
  Runtime runtime{Runtime::Options{2, 2}};
  constexpr std::uint64_t kKnown = 1000;
  struct Case {
    std::string name;
    std::string reply;
  };
  const Case cases[] = {
      {"length one over", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n0123456789"},
      {"length far over", "HTTP/1.1 200 OK\r\nContent-Length: 4194346\r\n\r\n" + std::string(64 << 10, 'x')},
      {"chunked, passing the length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000\r\n" + std::string(256 << 10, 'x')},
  };
  for (const auto& c : cases) {
    for (const bool into : {false, true}) {
      SCOPED_TRACE(c.name + (into ? ", into a buffer" : ", as bytes"));
      ScriptedResponder responder(c.reply, true);
      auto client = detail::new_api_client_with_limit(responder.address(), "t", 5s);
      ASSERT_TRUE(client);
      const auto start = std::chrono::steady_clock::now();
      auto r = fetch_block(runtime, **client, kKnown, into);
      ASSERT_FALSE(r);
      EXPECT_TRUE(reply_too_large(r.error())) << r.error();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "refused without waiting for the rest";
    }
  }
  // At the length itself, or under it, the block is whole, with or without
  // a Content-Length, and the body read from the head's buffer and the
  // stream comes back byte for byte.
  std::string body(kKnown, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  struct Whole {
    std::string name;
    std::string reply;
    std::size_t length;
  };
  const Whole whole_cases[] = {
      {"length exact", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body, 1000},
      {"length under", "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n" + body.substr(0, 999), 999},
      {"chunked exact", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body + "\r\n0\r\n\r\n", 1000},
      {"chunked under, two chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + body.substr(0, 500) + "\r\n1f3\r\n" +
           body.substr(500, 499) + "\r\n0\r\n\r\n",
       999},
  };
  for (const auto& c : whole_cases) {
    for (const bool into : {false, true}) {
      SCOPED_TRACE(c.name + (into ? ", into a buffer" : ", as bytes"));
      ScriptedResponder exact(c.reply, true);
      auto client = detail::new_api_client_with_limit(exact.address(), "t", 5s);
      ASSERT_TRUE(client);
      auto whole = fetch_block(runtime, **client, kKnown, into);
      ASSERT_TRUE(whole) << whole.error();
      EXPECT_EQ(std::string(whole->begin(), whole->end()), body.substr(0, c.length));
    }
  }
}

// A block read straight into the caller's buffer leaves the connection at
// the end of the reply, so the next request uses it again.
TEST(RequestCoreConnections, ABlockReadIntoABufferKeepsTheConnection) {
  Runtime runtime{Runtime::Options{2, 2}};
  KeptAliveResponder responder("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'b'));
  auto client = new_api_client(responder.address(), "t");
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    auto block = fetch_block(runtime, **client, 300, true);
    ASSERT_TRUE(block) << block.error();
    EXPECT_EQ(*block, core::Bytes(300, 'b'));
  }
  EXPECT_EQ(responder.connections(), 1);
}

// Bodies larger than the sockets hold at once: what a write or a read cannot
// do at once waits for the socket, and the bytes come out whole and in order
// (an upload's connection then serves the next request).
TEST(RequestCoreConnections, BodiesLargerThanTheSocketsHoldGoWhole) {
  Runtime runtime{Runtime::Options{2, 2}};
  constexpr std::size_t kLarge = 8u << 20;
  KeptAliveResponder responder("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  auto uploader = new_api_client(responder.address(), "t");
  ASSERT_TRUE(uploader);
  for (int i = 0; i < 2; ++i) {
    auto put = run(runtime, (*uploader)->put_block({}, {}, core::Bytes(kLarge, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(put) << put.error();
  }
  EXPECT_EQ(responder.connections(), 1);

  std::string body(kLarge, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  for (const bool into : {false, true}) {
    SCOPED_TRACE(into ? "into a buffer" : "as bytes");
    ScriptedResponder sender("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLarge) + "\r\n\r\n" + body, true);
    auto client = new_api_client(sender.address(), "t");
    ASSERT_TRUE(client);
    auto block = fetch_block(runtime, **client, kLarge, into);
    ASSERT_TRUE(block) << block.error();
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(block->data()), block->size()) == body);
  }
}

}  // namespace
}  // namespace lockwren::client::api::testing::request_core_test
