// The refresh of the session's token pair.
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/wire/json_writer.hpp>

namespace lockwren::client::api {

boost::asio::awaitable<ClientResult<std::optional<wire::TokenPair>>> ApiClient::refresh_tokens(
    core::SecretString refresh_token) {
  core::SecretString body;
  body.reserve(32 + refresh_token.size());  // on the heap from the start, so it is wiped
  body.append("{\"refresh_token\":");
  wire::append_json_string(body, core::text_of(refresh_token));
  body.push_back('}');
  auto pair = co_await request_secret_json<wire::TokenPair>(Method::post, "/api/v1/auth/refresh", std::move(body),
                                                            /*send_token=*/false);
  if (!pair) {
    if (pair.error().server_kind() == "unauthorized") co_return std::optional<wire::TokenPair>{};
    co_return tl::unexpected(client_error_from_api(std::move(pair.error())));
  }
  set_access_token(core::text_of(pair->access_token));
  co_return std::optional<wire::TokenPair>(std::move(*pair));
}

}  // namespace lockwren::client::api
