// Links, app keys, contacts, own devices and re-authentication: one request
// each; bodies carry only the members that are given.
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/api/second_factor.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/client/wire/uuid.hpp>

#include "paths.hpp"

namespace lockwren::client::api {

namespace {

// The key is written only once the value is known to be there, so an absent value leaves no trace
// in the object. A value that is present but holds zero bytes still gets its member; only an unset
// optional is left out.
void bytes_member(wire::JsonWriter& out, std::string_view name, const std::optional<core::Bytes>& value) {
  if (!value) return;
  out.key(name);
  wire::serialize_base64url(out, *value);
}

void id_member(wire::JsonWriter& out, std::string_view name, const std::optional<Uuid>& value) {
  if (!value) return;
  out.key(name);
  out.string(wire::format_uuid(*value));
}

// Presence decides here, not the number: a given 0 is still sent. The value is widened to 64 bits
// before it goes to the writer.
void number_member(wire::JsonWriter& out, std::string_view name, const std::optional<std::uint32_t>& value) {
  if (!value) return;
  out.key(name);
  out.number(static_cast<std::uint64_t>(*value));
}

}  // namespace

// Answers without any request and ignores both arguments. The refusal has the shape of a server
// reply, status 501 with kind "not_supported", so a caller handles it on the same path as an error
// that came over the wire.
boost::asio::awaitable<ApiResult<std::string>> ServerApi::create_app_key(Uuid, NewAppKey) {
  co_return tl::unexpected(ApiError(ApiError::Server{501, "not_supported", std::string(kNotSupportedText), {}}));
}

// The list arrives wrapped in a reply object. A failed request passes its error on unchanged;
// otherwise only the inner vector is moved out to the caller.
boost::asio::awaitable<ApiResult<std::vector<wire::LinkInfo>>> ApiClient::list_links(Uuid folder) {
  auto reply = co_await request_json<wire::list_links::R>(Method::get, folder_path(folder) + "/links", std::nullopt);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return std::move(reply->links);
}

// Only "kind" is written whatever the link holds; every other member depends on its optional. The
// keys are written in alphabetical order, so a new member has its place among them rather than at
// the end.
boost::asio::awaitable<ApiResult<void>> ApiClient::create_link(Uuid folder, NewLink link) {
  std::string body;
  wire::JsonWriter out(body);
  out.begin_object();
  bytes_member(out, "account_public_keys", link.account_public_keys);
  // Written out by hand because the helpers above cover bytes, ids and numbers, while this value
  // goes out as an RFC 3339 string. Without an expiry the member is missing, not null.
  if (link.expires_at) {
    out.key("expires_at");
    out.string(wire::format_rfc3339(*link.expires_at));
  }
  bytes_member(out, "kdf_params", link.kdf_params);
  number_member(out, "key_generation", link.key_generation);
  out.key("kind");
  out.string(link.kind);
  bytes_member(out, "link_blob", link.link_blob);
  id_member(out, "link_id", link.link_id);
  id_member(out, "node_id", link.node_id);
  bytes_member(out, "owner_copy", link.owner_copy);
  out.end_object();
  // The writer was built on this string, so the object has to be closed before the string is moved
  // away, and nothing may be written through it afterwards.
  co_return co_await send_request(Method::post, folder_path(folder) + "/links", std::move(body));
}

// An update with none of its members set still sends an object, just one without members. Folder
// and link are named by the path alone and are not repeated in the body.
boost::asio::awaitable<ApiResult<void>> ApiClient::update_link(Uuid folder, Uuid link, LinkUpdate update) {
  std::string body;
  wire::JsonWriter out(body);
  out.begin_object();
  number_member(out, "key_generation", update.key_generation);
  bytes_member(out, "link_blob", update.link_blob);
  bytes_member(out, "owner_copy", update.owner_copy);
  out.end_object();
  co_return co_await send_request(Method::put, folder_path(folder) + "/links/" + wire::format_uuid(link),
                                  std::move(body));
}

boost::asio::awaitable<ApiResult<void>> ApiClient::delete_link(Uuid folder, Uuid link) {
  co_return co_await send_request(Method::del, folder_path(folder) + "/links/" + wire::format_uuid(link), std::nullopt);
}

boost::asio::awaitable<ApiResult<std::vector<wire::AppKeyInfo>>> ApiClient::list_app_keys(Uuid folder) {
  auto reply = co_await request_json<wire::list_app_keys::R>(Method::get, folder_path(folder) + "/app-keys",
                                                             std::nullopt);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return std::move(reply->app_keys);
}

// Name and scope are always sent, the ids and byte values only when given. Unlike the creation of
// a link, this call reads a reply: the token in it is what the caller gets back.
boost::asio::awaitable<ApiResult<std::string>> ApiClient::create_app_key(Uuid folder, NewAppKey key) {
  std::string body;
  wire::JsonWriter out(body);
  out.begin_object();
  id_member(out, "app_key_id", key.app_key_id);
  out.key("name");
  out.string(key.name);
  id_member(out, "parent_node", key.parent_node);
  bytes_member(out, "pseudo_public_keys", key.pseudo_public_keys);
  out.key("scope");
  out.string(key.scope);
  bytes_member(out, "writer_cert", key.writer_cert);
  out.end_object();
  auto reply = co_await request_json<wire::create_app_key::R>(Method::post, folder_path(folder) + "/app-keys",
                                                              std::move(body));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return std::move(reply->token);
}

boost::asio::awaitable<ApiResult<void>> ApiClient::delete_app_key(Uuid folder, Uuid app_key) {
  co_return co_await send_request(Method::del, folder_path(folder) + "/app-keys/" + wire::format_uuid(app_key),
                                  std::nullopt);
}

// A lookup sent as POST, which carries the address in the JSON body instead of in the request
// path. The writer takes care of quoting it.
boost::asio::awaitable<ApiResult<wire::ContactInfo>> ApiClient::lookup_contact(std::string email) {
  std::string body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("email");
  out.string(email);
  out.end_object();
  co_return co_await request_json<wire::ContactInfo>(Method::post, "/api/v1/contacts/lookup", std::move(body));
}

boost::asio::awaitable<ApiResult<std::vector<wire::OwnDevice>>> ApiClient::list_devices() {
  auto reply = co_await request_json<wire::list_devices::R>(Method::get, "/api/v1/devices", std::nullopt);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return std::move(reply->devices);
}

// The device is addressed by its writer id, the last segment of the path.
boost::asio::awaitable<ApiResult<void>> ApiClient::revoke_device(Uuid writer) {
  co_return co_await send_request(Method::del, "/api/v1/devices/" + wire::format_uuid(writer), std::nullopt);
}

// There is nothing to tell the server yet, so the body is an empty JSON object. It goes through
// the secret variant of the request, which takes its body as a SecretString.
boost::asio::awaitable<ApiResult<wire::ReauthStart>> ApiClient::reauth_start() {
  co_return co_await request_secret_json<wire::ReauthStart>(Method::post, "/api/v1/auth/reauth/start",
                                                            core::SecretString("{}"));
}

// Both arguments are taken by value, so the coroutine owns them while it is suspended. The view of
// the token is read only while the body is built, which is finished before the request starts.
boost::asio::awaitable<ApiResult<void>> ApiClient::reauth_finish(core::SecretString challenge_token,
                                                                 SecondFactorAnswer answer) {
  co_return co_await send_secret_request(Method::post, "/api/v1/auth/reauth/finish",
                                         second_factor_body(answer, core::text_of(challenge_token)));
}

}  // namespace lockwren::client::api
