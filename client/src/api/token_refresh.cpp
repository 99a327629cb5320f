// The refresh of the session's token pair.
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/wire/json_writer.hpp>

namespace lockwren::client::api {

boost::asio::awaitable<ClientResult<std::optional<wire::TokenPair>>> ApiClient::refresh_tokens(
    std::string refresh_token) {
  std::string body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("refresh_token");
  out.string(refresh_token);
  out.end_object();
  core::secure_zero(refresh_token.data(), refresh_token.size());
  auto reply = co_await request_body(Method::post, "/api/v1/auth/refresh", std::move(body), kJsonReplyLimit,
                                     /*send_token=*/false);
  if (!reply) {
    if (reply.error().server_kind() == "unauthorized") co_return std::optional<wire::TokenPair>{};
    co_return tl::unexpected(client_error_from_api(std::move(reply.error())));
  }
  const std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
  auto pair = wire::read_json<wire::TokenPair>(text, kJsonReplyLimit);
  core::secure_zero(reply->data(), reply->size());
  if (!pair) co_return tl::unexpected(ClientError(ClientError::Transport{std::string(kUnreadableReply)}));
  set_access_token(pair->access_token);
  co_return std::optional<wire::TokenPair>(std::move(*pair));
}

}  // namespace lockwren::client::api
