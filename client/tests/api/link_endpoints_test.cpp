#include <lockwren/client/api/api_client.hpp>

#include <gtest/gtest.h>

#include <lockwren/client/api/second_factor.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/core/primitives.hpp>

#include "api/api_fixture.hpp"

namespace lockwren::client::api::link_endpoints_test {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

std::string hash_of(std::string_view body) { return core::to_hex(core::primitives::blake3(core::as_bytes(body))); }

class LinkEndpointsTest : public testing::ApiServerTest {
 protected:
  // The one request the server logged since the log was cleared.
  Json only_request() {
    const Json log = driver().request_log();
    EXPECT_EQ(log.size(), 1u) << log.dump();
    return log.empty() ? Json::object() : log[0];
  }
};

TEST_F(LinkEndpointsTest, RequestsCarryExactlyTheGivenMembers) {
  Uuid folder{}, link{};
  folder.fill(0x0f);
  link.fill(0x1a);
  const std::string f = "/api/v1/folders/0f0f0f0f-0f0f-0f0f-0f0f-0f0f0f0f0f0f";
  struct Case {
    const char* what;
    std::function<asio::awaitable<bool>()> call;
    std::string method;
    std::string path;
    std::string body;
  };
  NewLink required{link, "uitnodiging", core::Bytes{1}, {}, {}, {}, {}, {}, {}};
  NewLink expiring = required;
  expiring.expires_at = wire::DateTime{1700000000, 250000000};
  const std::vector<Case> cases = {
      {"create_link with the required members only",
       [&]() -> asio::awaitable<bool> { co_return (co_await client_->create_link(folder, required)).has_value(); },
       "POST", f + "/links",
       R"({"kind":"uitnodiging","link_id":"1a1a1a1a-1a1a-1a1a-1a1a-1a1a1a1a1a1a","owner_copy":"AQ"})"},
      {"create_link with an expiry 250 ms past a second",
       [&]() -> asio::awaitable<bool> { co_return (co_await client_->create_link(folder, expiring)).has_value(); },
       "POST", f + "/links",
       R"({"expires_at":"2023-11-14T22:13:20.250Z","kind":"uitnodiging","link_id":"1a1a1a1a-1a1a-1a1a-1a1a-1a1a1a1a1a1a","owner_copy":"AQ"})"},
      {"update_link without members",
       [&]() -> asio::awaitable<bool> { co_return (co_await client_->update_link(folder, link, {})).has_value(); },
       "PUT", f + "/links/1a1a1a1a-1a1a-1a1a-1a1a-1a1a1a1a1a1a", "{}"},
      {"delete_link",
       [&]() -> asio::awaitable<bool> { co_return (co_await client_->delete_link(folder, link)).has_value(); },
       "DELETE", f + "/links/1a1a1a1a-1a1a-1a1a-1a1a-1a1a1a1a1a1a", "{}"},
      {"delete_app_key",
       [&]() -> asio::awaitable<bool> { co_return (co_await client_->delete_app_key(folder, link)).has_value(); },
       "DELETE", f + "/app-keys/1a1a1a1a-1a1a-1a1a-1a1a-1a1a1a1a1a1a", "{}"},
      {"revoke_device",
       [&]() -> asio::awaitable<bool> { co_return (co_await client_->revoke_device(link)).has_value(); }, "DELETE",
       "/api/v1/devices/1a1a1a1a-1a1a-1a1a-1a1a-1a1a1a1a1a1a", "{}"},
      {"lookup_contact passes the address unchanged",
       [&]() -> asio::awaitable<bool> { co_return (co_await client_->lookup_contact(" Bea@Example.org")).has_value(); },
       "POST", "/api/v1/contacts/lookup", R"({"email":" Bea@Example.org"})"},
      {"reauth_start", [&]() -> asio::awaitable<bool> { co_return (co_await client_->reauth_start()).has_value(); },
       "POST", "/api/v1/auth/reauth/start", "{}"},
      {"reauth_finish with an authenticator code",
       [&]() -> asio::awaitable<bool> {
         // Named first: GCC 12 frees an aggregate temporary of a co_await expression twice.
         SecondFactorAnswer answer = TotpCode{"123456"};
         co_return (co_await client_->reauth_finish(core::SecretString("uitdaging"), answer)).has_value();
       },
       "POST", "/api/v1/auth/reauth/finish", R"({"challenge_token":"uitdaging","totp_code":"123456"})"},
      {"create_app_key through the client itself",
       [&]() -> asio::awaitable<bool> {
         NewAppKey key{link, "naam", "lezen", {}, {}, {}};
         co_return (co_await client_->create_app_key(folder, key)).has_value();
       },
       "POST", f + "/app-keys",
       R"({"app_key_id":"1a1a1a1a-1a1a-1a1a-1a1a-1a1a1a1a1a1a","name":"naam","scope":"lezen"})"},
  };
  for (const auto& c : cases) {
    driver().clear_request_log();
    (void)run(c.call());
    const Json r = only_request();
    EXPECT_EQ(r["method"], c.method) << c.what;
    EXPECT_EQ(r["path"], c.path) << c.what;
    EXPECT_EQ(r["body_blake3"], hash_of(c.body)) << c.what << ": " << c.body;
  }
}

TEST_F(LinkEndpointsTest, RepliesAreTakenApart) {
  auto devices = run(client_->list_devices());
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  auto start = run(client_->reauth_start());
  ASSERT_TRUE(start) << start.error();
  EXPECT_FALSE(start->challenge_token.empty());
  auto chain = driver().create_folder(user_);
  auto links = run(client_->list_links(chain.folder));
  ASSERT_TRUE(links) << links.error();
  EXPECT_TRUE(links->empty());
  auto keys = run(client_->list_app_keys(chain.folder));
  ASSERT_TRUE(keys) << keys.error();
}

TEST_F(LinkEndpointsTest, RefreshReplacesTheClientsTokenOrReportsNoPair) {
  auto anonymous = new_api_client(server_->address(), std::nullopt);
  ASSERT_TRUE(anonymous);
  driver().clear_request_log();
  auto pair = run((*anonymous)->refresh_tokens(core::SecretString(user_.refresh)));
  ASSERT_TRUE(pair);
  ASSERT_TRUE(*pair);
  EXPECT_EQ(only_request()["session"], nullptr) << "sent without a bearer token";
  auto token = (*anonymous)->current_access_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, (*pair)->access_token);
  EXPECT_TRUE(run((*anonymous)->list_folders())) << "later requests carry the new token";

  auto spent = run((*anonymous)->refresh_tokens(core::SecretString(user_.refresh)));
  ASSERT_TRUE(spent);
  EXPECT_FALSE(*spent) << "a spent refresh token gives no pair";
  token = (*anonymous)->current_access_token();
  EXPECT_EQ(*token, (*pair)->access_token) << "and leaves the token as it was";
}

TEST(SecondFactorTest, BodiesAndKinds) {
  EXPECT_EQ(second_factor_body(WebauthnResponse{Json{{"b", 1}, {"a", "x"}}}, "t"),
            R"({"challenge_token":"t","webauthn_response":{"a":"x","b":1}})");
  EXPECT_EQ(recovery_second_factor_body(EmailCode{"12345678"}, "r"),
            R"({"email_code":"12345678","recovery_token":"r"})");
  EXPECT_EQ(recovery_second_factor_body(TotpCode{"123456"}, "r"), R"({"recovery_token":"r","totp_code":"123456"})");
  EXPECT_EQ(enroll_finish_request(TotpCode{"1"}).path, "/api/v1/enroll/totp/finish");
  EXPECT_EQ(enroll_finish_request(WebauthnResponse{Json::object()}).field, "response");
  EXPECT_EQ(second_factor_kinds({"webauthn", "sms", "totp", "TOTP"}),
            (std::vector<SecondFactorKind>{SecondFactorKind::webauthn, SecondFactorKind::totp}));
}

}  // namespace
}  // namespace lockwren::client::api::link_endpoints_test
