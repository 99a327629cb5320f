// Block operations and the purged list. Blocks travel as raw bodies: an upload
// is sent from the caller's buffer, a download read within the length the
// caller expects.
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/wire/uuid.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "check_reply.hpp"
#include "http_transport.hpp"
#include "paths.hpp"

namespace lockwren::client::api {

std::string block_path(const Uuid& folder, const BlockHash& hash) {
  return folder_path(folder) + "/blocks/" + core::to_hex(hash);
}

boost::asio::awaitable<ApiResult<bool>> ApiClient::has_block(Uuid folder, BlockHash hash) {
  // Named first: GCC 12 frees an aggregate made inside co_await twice.
  const Outgoing out{Method::head, block_path(folder, hash), std::nullopt, "", false, 0};
  auto reply = co_await send_once(out);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (reply->status >= 200 && reply->status <= 299) co_return true;
  if (reply->status == 404) co_return false;
  // The body of a HEAD reply is never read: the status alone speaks.
  co_return tl::unexpected(status_error(reply->status));
}

boost::asio::awaitable<ApiResult<void>> ApiClient::put_block(Uuid folder, BlockHash hash, core::ByteView content) {
  const std::string_view body(reinterpret_cast<const char*>(content.data()), content.size());
  const Outgoing out{Method::put, block_path(folder, hash), body, "application/octet-stream", false, 0};
  auto reply = co_await send_once(out);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (auto error = detail::check_reply(*reply)) co_return tl::unexpected(std::move(*error));
  co_return ApiResult<void>{};
}

boost::asio::awaitable<ApiResult<core::Bytes>> ApiClient::get_block(Uuid folder, BlockHash hash,
                                                                    std::uint64_t max_size) {
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_size, SIZE_MAX - 1));
  const Outgoing out{Method::get, block_path(folder, hash), std::nullopt, "", true, limit};
  auto reply = co_await send_once(out);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return detail::checked_body(std::move(*reply), kBlockIncomplete);
}

boost::asio::awaitable<ApiResult<std::size_t>> ApiClient::get_block_into(Uuid folder, BlockHash hash,
                                                                         core::MutableByteView into) {
  Outgoing out{Method::get, block_path(folder, hash), std::nullopt, "", true, into.size()};
  out.read_into = into;
  auto reply = co_await send_once(out);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (auto error = detail::check_body(*reply, kBlockIncomplete)) co_return tl::unexpected(std::move(*error));
  co_return reply->body_size;
}

boost::asio::awaitable<ApiResult<std::size_t>> ServerApi::get_block_into(Uuid folder, BlockHash hash,
                                                                         core::MutableByteView into) {
  auto body = co_await get_block(folder, hash, into.size());
  if (!body) co_return tl::unexpected(std::move(body.error()));
  if (body->size() > into.size()) co_return tl::unexpected(ApiError(ApiError::Transport{std::string(kReplyTooLarge)}));
  std::copy(body->begin(), body->end(), into.begin());
  co_return body->size();
}

boost::asio::awaitable<ApiResult<std::vector<wire::get_purged::Row>>> ApiClient::get_purged(Uuid folder,
                                                                                            std::size_t most_rows) {
  // Folded into one set as the pages come: a server cannot make the list
  // outgrow the versions the caller knows of, nor a page outgrow its limit.
  std::set<std::pair<Uuid, std::uint64_t>> rows;
  const auto unreadable = [] { return tl::unexpected(ApiError(ApiError::Transport{std::string(kUnreadableReply)})); };
  std::uint64_t after = 0;
  const std::string base = folder_path(folder) + "/purged?after=";
  // A page without rows ends the list too, and so does the page cap: a server
  // that keeps handing out growing cursors cannot keep the client busy.
  for (std::size_t page = 0;; ++page) {
    if (page == kMaxPurgedPages) co_return unreadable();
    auto reply = co_await request_json<wire::get_purged::Page>(
        Method::get, base + std::to_string(after) + "&limit=" + std::to_string(kPurgedPageRows), std::nullopt);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    if (reply->versions.empty()) break;
    if (reply->versions.size() > kPurgedPageRows) co_return unreadable();
    for (const auto& row : reply->versions) {
      rows.emplace(row.node_id, row.version);
      if (rows.size() > most_rows) co_return unreadable();
    }
    if (!reply->next || *reply->next <= after) break;
    after = *reply->next;
  }
  std::vector<wire::get_purged::Row> listed;
  listed.reserve(rows.size());
  for (const auto& [node, version] : rows) listed.push_back({node, version});
  co_return listed;
}

}  // namespace lockwren::client::api
