// Folder and chain operations: one request each, replies handed over as read.
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/client/wire/uuid.hpp>

#include "paths.hpp"

namespace lockwren::client::api {

namespace {

// Writes key and value together, since the writer needs a key before each value in an object.
// Binary fields travel as base64url text.
void bytes_member(wire::JsonWriter& out, std::string_view name, core::ByteView value) {
  out.key(name);
  wire::serialize_base64url(out, value);
}

// create_folder and append_change: a reply head whose hash is not 32 bytes
// is "onleesbare kop".
ApiResult<FolderHead> reply_head(const wire::HeadJson& head) {
  // parse_head_hash reports a bad hash as an integrity error of type ClientError; callers here
  // return ApiError, so it is replaced by a transport error with a fixed text.
  auto checked = parse_head_hash(head);
  if (!checked) return tl::unexpected(ApiError(ApiError::Transport{std::string(kUnreadableHead)}));
  return *checked;
}

}  // namespace

boost::asio::awaitable<ApiResult<std::vector<wire::FolderSummary>>> ApiClient::list_folders() {
  auto reply = co_await request_json<wire::list_folders::R>(Method::get, "/api/v1/folders", std::nullopt);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // The reply is a wrapper object around the list; the list is moved out, as the wrapper ends with
  // this coroutine.
  co_return std::move(reply->folders);
}

boost::asio::awaitable<ApiResult<wire::FolderInfo>> ApiClient::get_folder(Uuid folder) {
  co_return co_await request_json<wire::FolderInfo>(Method::get, folder_path(folder), std::nullopt);
}

boost::asio::awaitable<ApiResult<wire::ChangesPage>> ApiClient::get_changes(Uuid folder, std::uint64_t after,
                                                                            std::uint32_t limit) {
  // With after 40 and limit 100 the path ends in "/changes?after=40&limit=100". Both are plain
  // decimal numbers, so nothing needs escaping.
  std::string path = folder_path(folder) + "/changes?after=" + std::to_string(after) +
                     "&limit=" + std::to_string(limit);
  co_return co_await request_json<wire::ChangesPage>(Method::get, std::move(path), std::nullopt);
}

boost::asio::awaitable<ApiResult<CreatedFolder>> ApiClient::create_folder(NewFolderRequest request) {
  std::string body;
  // The writer appends to body itself, so body may be moved away once end_object has closed the
  // JSON, and the writer must not be used after that.
  wire::JsonWriter out(body);
  out.begin_object();
  bytes_member(out, "owner_grant", request.owner_grant);
  bytes_member(out, "payload", request.payload);
  bytes_member(out, "ring_blob", request.ring_blob);
  out.key("root");
  out.boolean(request.root);
  bytes_member(out, "signed_change", request.signed_change);
  out.end_object();
  auto reply = co_await request_json<wire::create_folder::R>(Method::post, "/api/v1/folders", std::move(body));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // The server has already answered by now: an error over its head does not show that the folder
  // was not created.
  auto head = reply_head(reply->head);
  if (!head) co_return tl::unexpected(std::move(head.error()));
  co_return CreatedFolder{reply->folder_id, *head};
}

boost::asio::awaitable<ApiResult<FolderHead>> ApiClient::append_change(Uuid folder, core::Bytes signed_change,
                                                                       std::optional<core::Bytes> payload,
                                                                       std::optional<core::Bytes> ring_blob) {
  std::string body;
  wire::JsonWriter out(body);
  out.begin_object();
  // An absent value leaves its key out instead of writing null. A value that is present but has no
  // bytes still writes the key, so the two cases stay distinct for the server.
  if (payload) bytes_member(out, "payload", *payload);
  if (ring_blob) bytes_member(out, "ring_blob", *ring_blob);
  bytes_member(out, "signed_change", signed_change);
  out.end_object();
  auto reply = co_await request_json<wire::append_change::R>(Method::post, folder_path(folder) + "/changes",
                                                             std::move(body));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // The head comes from the server's reply and is not computed from the change sent. As in
  // create_folder, an unreadable one does not prove that the change was refused.
  co_return reply_head(reply->head);
}

boost::asio::awaitable<ApiResult<std::vector<wire::HeadEntry>>> ApiClient::get_heads(Uuid folder) {
  auto reply = co_await request_json<wire::get_heads::R>(Method::get, folder_path(folder) + "/heads", std::nullopt);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return std::move(reply->heads);
}

// Unlike append_change this returns no head: send_request checks the status and does not hand back
// the body of a 2xx reply.
boost::asio::awaitable<ApiResult<void>> ApiClient::put_head(Uuid folder, core::Bytes signed_head) {
  std::string body;
  wire::JsonWriter out(body);
  out.begin_object();
  bytes_member(out, "signed_head", signed_head);
  out.end_object();
  co_return co_await send_request(Method::put, folder_path(folder) + "/heads", std::move(body));
}

}  // namespace lockwren::client::api
