/*
 * Turns a server address, a bearer token and request descriptions into HTTP exchanges, and their
 * replies into values or typed errors. A client is built once its address passes check_server_url;
 * its requests then go through send_once, which joins base and path, copies the token and hands
 * the exchange to the transport. An HTTP error status still counts as a reply there, so the
 * request helpers run the detail checks before they use a body. The token may be replaced while
 * requests run, so it sits behind its own mutex.
 */
#include <lockwren/client/api/api_client.hpp>

#include <algorithm>
#include <mutex>
#include <ostream>

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <lockwren/client/api/server_text.hpp>

#include "check_reply.hpp"
#include "http_transport.hpp"

namespace lockwren::client::api {

namespace {

constexpr std::string_view kNotAUrl = "Het serveradres is geen geldige URL.";
constexpr std::string_view kNeedsHttps =
    "Het serveradres moet met https:// beginnen (http:// alleen naar de eigen machine).";
constexpr std::string_view kExtraParts = "Het serveradres mag geen gebruikersnaam, zoekvraag of anker bevatten.";

// Lets "HTTPS" and "LocalHost" match the lowercase literals below. The lambda takes unsigned char
// because std::tolower is undefined for the negative values a plain char can hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Judges the host as written, without a name lookup and whatever the port. For IPv4 just the one
// loopback address counts, not the rest of its 127 block.
bool is_this_machine(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: return u.host_ipv4_address() == boost::urls::ipv4_address::loopback();
    case boost::urls::host_type::ipv6: return u.host_ipv6_address() == boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name: return lower(u.host_address()) == "localhost";
    default: return false;
  }
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::del: return "DELETE";
    case Method::head: return "HEAD";
  }
  return "GET";
}

ClientResult<std::string> check_server_url(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return tl::unexpected(ClientError::Refused{std::string(kNotAUrl)});
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = lower(u.scheme());
  const bool has_host = u.has_authority() && !u.encoded_host().empty();
  const bool allowed = has_host && (scheme == "https" || (scheme == "http" && is_this_machine(u)));
  // An address without a host ends here too, even with https. With a host, https passes for any
  // machine and http for this one.
  if (!allowed) return tl::unexpected(ClientError::Refused{std::string(kNeedsHttps)});
  // Paths are appended to the base as plain text, so a query or fragment would swallow them: with
  // "?a=1" at the end of the base, "/api/v1/folders" would become part of the value of a.
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return tl::unexpected(ClientError::Refused{std::string(kExtraParts)});
  }
  // Request paths begin with a slash, so the base may not end in one: a base path "/files//" is
  // kept as "/files". The scheme in front stops the loop before the view runs empty.
  std::string_view base = address;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

ClientResult<FolderHead> parse_head_hash(const wire::HeadJson& head) {
  // The copy below takes its length from the reply, so the size must be settled first; 31 or 33
  // bytes are refused, not padded or cut.
  if (head.hash.size() != 32) {
    return tl::unexpected(ClientError::Integrity{"De server gaf een ongeldige kop."});
  }
  FolderHead out;
  out.seq = head.seq;
  std::copy(head.hash.begin(), head.hash.end(), out.hash.begin());
  return out;
}

// The error text doubles as the marker: check_body builds its error from the same kReplyTooLarge,
// and another wording at either place would make this return false.
bool reply_too_large(const ApiError& error) {
  const auto* transport = error.transport();
  return transport != nullptr && transport->text == kReplyTooLarge;
}

// Used when an error reply has no readable body, and for HEAD replies, whose body is not read. 503
// becomes "unavailable", while 501 and 505 fall through to "http".
ApiError status_error(std::uint16_t status) {
  const std::string code = std::to_string(status);
  ApiError::Server e;
  e.status = status;
  if (status == 401) {
    e.kind = "unauthorized";
    e.message = "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in.";
  } else if (status == 404) {
    e.kind = "not_found";
    e.message = "De server antwoordde met status " + code + ".";
  } else if (status == 500) {
    e.kind = "internal";
    e.message = "De server gaf een interne fout (status " + code + "); probeer het zo opnieuw.";
  } else if (status >= 502 && status <= 504) {
    e.kind = "unavailable";
    e.message = "De server is tijdelijk niet bereikbaar (status " + code + "); probeer het zo opnieuw.";
  } else {
    e.kind = "http";
    e.message = "De server antwoordde met status " + code + ".";
  }
  return e;
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
  if (auto* c = error.chain_conflict()) return out << "chain_conflict (seq " << c->head.seq << ")";
  if (auto* s = error.server()) {
    out << "server " << s->status << " " << s->kind << ": " << sanitize_server_text(s->message);
    if (s->reason) out << " (" << sanitize_server_text(*s->reason) << ")";
    return out;
  }
  // What is neither a conflict nor a server error must be a transport error, as the pointer is
  // used untested; a further kind of ApiError needs its own branch above.
  return out << "transport: " << error.transport()->text;
}

namespace detail {

std::optional<ApiError> check_reply(const HttpReply& reply) {
  if (reply.status >= 200 && reply.status <= 299) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
  auto body = wire::read_json<wire::ErrorBody>(text, kErrorBodyLimit);
  // The transport empties an error body that was cut short or passed its cap, and empty text is
  // not JSON, so those replies are judged by their status as well.
  if (!body) return status_error(reply.status);
  if (body->error == "chain_conflict" && body->head) {
    if (auto head = parse_head_hash(*body->head)) return ApiError::ChainConflict{*head};
  }
  return ApiError::Server{reply.status, std::move(body->error), std::move(body->message), std::move(body->reason)};
}

std::optional<ApiError> check_body(const HttpReply& reply, std::string_view incomplete) {
  // The status goes first: a 500 with a truncated body must surface as the server's error, not as
  // a body fault.
  if (auto error = check_reply(reply)) return error;
  switch (reply.body_fault) {
    case BodyFault::none: break;
    case BodyFault::too_large: return ApiError(ApiError::Transport{std::string(kReplyTooLarge)});
    case BodyFault::incomplete: return ApiError(ApiError::Transport{std::string(incomplete)});
  }
  return std::nullopt;
}

ApiResult<core::Bytes> checked_body(HttpReply reply, std::string_view incomplete) {
  if (auto error = check_body(reply, incomplete)) return tl::unexpected(std::move(*error));
  return std::move(reply.body);
}

}  // namespace detail

// The value is read and replaced under the mutex. Without a value, requests go out with no
// authorization header.
struct ApiClient::Token {
  mutable std::mutex mutex;
  std::optional<core::SecretString> value;
};

namespace {

// Room is reserved before the text is copied, so the bytes land directly on the heap: a
// 10-character token asks for 32 bytes, a 100-character one for 100.
core::SecretString secret_copy(std::string_view text) {
  core::SecretString out;
  out.reserve(std::max<std::size_t>(text.size(), 32));  // past the small-string buffer: wiped
  out.assign(text);
  return out;
}

}  // namespace

ApiClient::ApiClient(std::string base, std::shared_ptr<detail::HttpTransport> http,
                     std::optional<std::string_view> token)
    : base_(std::move(base)), http_(std::move(http)), token_(std::make_unique<Token>()) {
  // This call locks through token_, so the Token has to be made in the initializer list first.
  set_access_token(token);
}

ApiClient::~ApiClient() = default;

// The copy is made before the lock is taken, which keeps the allocation out of the locked section.
// Requests under way keep the token they started with.
void ApiClient::set_access_token(std::optional<std::string_view> token) {
  std::optional<core::SecretString> fresh;
  if (token) fresh = secret_copy(*token);
  std::lock_guard lock(token_->mutex);
  token_->value = std::move(fresh);  // the old buffer is wiped as it is freed
}

// Hands out a copy, not a reference, since another thread may replace the value as soon as the
// lock is released.
std::optional<core::SecretString> ApiClient::current_access_token() const {
  std::lock_guard lock(token_->mutex);
  if (!token_->value) return std::nullopt;
  return secret_copy(*token_->value);
}

ClientResult<std::shared_ptr<ApiClient>> new_api_client(std::string_view address,
                                                        std::optional<std::string_view> token) {
  return detail::new_api_client_with_limit(address, token, kRequestTimeLimit);
}

ClientResult<std::shared_ptr<ApiClient>> detail::new_api_client_with_limit(std::string_view address,
                                                                           std::optional<std::string_view> token,
                                                                           std::chrono::milliseconds whole_limit) {
  auto base = check_server_url(address);
  if (!base) return tl::unexpected(std::move(base.error()));
  detail::HttpSettings settings;
  // Counted from the start of each request, connecting included. Zero or less switches the limit
  // off.
  settings.whole = whole_limit;
  auto http = detail::HttpTransport::make(settings);
  if (!http) return tl::unexpected(ClientError::Transport{std::string(kNoHttpClient)});
  return std::shared_ptr<ApiClient>(new ApiClient(std::move(*base), std::move(*http), token));
}

// An error from here means that no usable reply came. A 404 or 500 is returned as an ordinary
// reply, so each caller has to look at the status itself.
boost::asio::awaitable<ApiResult<detail::HttpReply>> ApiClient::send_once(const Outgoing& request) const {
  // Held by the frame, so the copy is wiped however the request ends.
  const std::optional<core::SecretString> token = request.send_token ? current_access_token()
                                                                     : std::optional<core::SecretString>{};
  const std::string url = base_ + request.path;
  detail::HttpExchange x;
  x.method = method_name(request.method);
  x.url = url;
  // Points into this frame: token must stay alive until the exchange has finished.
  x.token = token ? &*token : nullptr;
  x.body = request.body;
  x.content_type = request.content_type;
  x.read_success_body = request.read_body;
  x.success_body_limit = request.limit;
  x.success_body_into = request.read_into;
  x.secret = request.secret;
  auto reply = co_await http_->exchange(x);
  if (!reply) co_return tl::unexpected(detail::transport_error(reply.error()));
  co_return std::move(*reply);
}

boost::asio::awaitable<ApiResult<core::Bytes>> ApiClient::request_body(Method method, std::string path,
                                                                       std::optional<std::string> body,
                                                                       std::size_t limit, bool send_token) const {
  Outgoing out{method, std::move(path), std::nullopt, "", true, limit, send_token};
  // Without a body the request carries neither a content type nor a content length; an empty
  // string would still send both.
  if (body) {
    out.body = *body;
    out.content_type = "application/json";
  }
  auto reply = co_await send_once(out);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return detail::checked_body(std::move(*reply), kUnreadableReply);
}

boost::asio::awaitable<ApiResult<core::WipedBytes>> ApiClient::request_secret_body(Method method, std::string path,
                                                                                   core::SecretString body,
                                                                                   bool send_token) const {
  Outgoing out{method, std::move(path), core::text_of(body), "application/json", true, kJsonReplyLimit, send_token};
  // A 2xx body now arrives in secret_body, and the connection's read buffer is wiped afterwards.
  // Error bodies still arrive in the ordinary body, so check_body works unchanged.
  out.secret = true;
  auto reply = co_await send_once(out);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (auto error = detail::check_body(*reply, kUnreadableReply)) co_return tl::unexpected(std::move(*error));
  co_return std::move(reply->secret_body);
}

boost::asio::awaitable<ApiResult<void>> ApiClient::send_request(Method method, std::string path,
                                                                std::optional<std::string> body) const {
  // The named local keeps the text alive across the co_await. An absent body goes out as an empty
  // JSON object.
  const std::string sent = body ? std::move(*body) : std::string("{}");
  // A 2xx body is not handed back, so the limit of 0 has nothing to bound; error bodies have a cap
  // of their own.
  const Outgoing out{method, std::move(path), sent, "application/json", false, 0};
  auto reply = co_await send_once(out);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (auto error = detail::check_reply(*reply)) co_return tl::unexpected(std::move(*error));
  co_return ApiResult<void>{};
}

// Keeps the body in its wiping string until the request is over, where send_request would hold it
// in a plain std::string.
boost::asio::awaitable<ApiResult<void>> ApiClient::send_secret_request(Method method, std::string path,
                                                                       core::SecretString body) const {
  const Outgoing out{method, std::move(path), core::text_of(body), "application/json", false, 0};
  auto reply = co_await send_once(out);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (auto error = detail::check_reply(*reply)) co_return tl::unexpected(std::move(*error));
  co_return ApiResult<void>{};
}

}  // namespace lockwren::client::api
