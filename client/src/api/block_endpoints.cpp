// Block operations and the purged list. Blocks travel as raw bodies: an upload
// is sent from the caller's buffer, a download read within kBlockReplyLimit.
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/wire/uuid.hpp>

#include "check_reply.hpp"
#include "http_transport.hpp"

namespace lockwren::client::api {

std::string block_path(const Uuid& folder, const BlockHash& hash) {
  return "/api/v1/folders/" + wire::format_uuid(folder) + "/blocks/" + core::to_hex(hash);
}

boost::asio::awaitable<ApiResult<bool>> ApiClient::has_block(Uuid folder, BlockHash hash) {
  const std::optional<core::SecretString> token = current_access_token();
  const std::string url = base_ + block_path(folder, hash);
  detail::HttpExchange x;
  x.method = method_name(Method::head);
  x.url = url;
  x.token = token ? &*token : nullptr;
  auto reply = co_await http_->exchange(x);
  if (!reply) co_return tl::unexpected(detail::transport_error(reply.error()));
  if (reply->status >= 200 && reply->status <= 299) co_return true;
  if (reply->status == 404) co_return false;
  // The body of a HEAD reply is never read: the status alone speaks.
  co_return tl::unexpected(status_error(reply->status));
}

boost::asio::awaitable<ApiResult<void>> ApiClient::put_block(Uuid folder, BlockHash hash,
                                                             core::Bytes content) {
  const std::optional<core::SecretString> token = current_access_token();
  const std::string url = base_ + block_path(folder, hash);
  detail::HttpExchange x;
  x.method = method_name(Method::put);
  x.url = url;
  x.token = token ? &*token : nullptr;
  x.body = std::string_view(reinterpret_cast<const char*>(content.data()), content.size());
  x.content_type = "application/octet-stream";
  auto reply = co_await http_->exchange(x);
  if (!reply) co_return tl::unexpected(detail::transport_error(reply.error()));
  if (auto error = detail::check_reply(*reply)) co_return tl::unexpected(std::move(*error));
  co_return ApiResult<void>{};
}

boost::asio::awaitable<ApiResult<core::Bytes>> ApiClient::get_block(Uuid folder, BlockHash hash) {
  const std::optional<core::SecretString> token = current_access_token();
  const std::string url = base_ + block_path(folder, hash);
  detail::HttpExchange x;
  x.method = method_name(Method::get);
  x.url = url;
  x.token = token ? &*token : nullptr;
  x.read_success_body = true;
  x.success_body_limit = kBlockReplyLimit;
  auto reply = co_await http_->exchange(x);
  if (!reply) co_return tl::unexpected(detail::transport_error(reply.error()));
  if (auto error = detail::check_reply(*reply)) co_return tl::unexpected(std::move(*error));
  switch (reply->body_fault) {
    case detail::BodyFault::none: break;
    case detail::BodyFault::too_large:
      co_return tl::unexpected(ApiError(ApiError::Transport{std::string(kReplyTooLarge)}));
    case detail::BodyFault::incomplete:
      co_return tl::unexpected(ApiError(ApiError::Transport{std::string(kBlockIncomplete)}));
  }
  co_return std::move(reply->body);
}

boost::asio::awaitable<ApiResult<std::vector<wire::get_purged::Row>>> ApiClient::get_purged(
    Uuid folder) {
  std::vector<wire::get_purged::Row> rows;
  std::uint64_t after = 0;
  const std::string base = "/api/v1/folders/" + wire::format_uuid(folder) + "/purged?after=";
  // A page without rows ends the list too, and so does the page cap: a server
  // that keeps handing out growing cursors cannot keep the client busy.
  for (std::size_t page = 0;; ++page) {
    if (page == kMaxPurgedPages) {
      co_return tl::unexpected(ApiError(ApiError::Transport{std::string(kUnreadableReply)}));
    }
    auto reply = co_await request_json<wire::get_purged::Page>(
        Method::get, base + std::to_string(after) + "&limit=500", std::nullopt);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    if (reply->versions.empty()) break;
    rows.insert(rows.end(), std::make_move_iterator(reply->versions.begin()),
                std::make_move_iterator(reply->versions.end()));
    if (!reply->next || *reply->next <= after) break;
    after = *reply->next;
  }
  co_return rows;
}

}  // namespace lockwren::client::api
