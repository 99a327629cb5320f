#pragma once
// ApiClient: the HTTP implementation of ServerApi for one server. It holds the
// checked base address, one HTTP client whose connections are reused, and the
// current bearer token behind a mutex. Share it by shared_ptr; any number of
// tasks may call it at once. Every call sends exactly one request once; a
// failure leaves the client as it was.
//
// The request core: build_request (base address + path, "authorization:
// Bearer <token>" when a token is held), request_json (a JSON reply read as
// one record), send_request (the reply body is not read), check_reply (any
// status outside 200..299 becomes an ApiError). Each request wipes its own copy
// of the token when it ends, also when it is abandoned.
//
// Limits: the whole exchange of a request, connecting included, must end
// within 120 s; redirects are never followed. Replies are untrusted, so each
// body is read within a cap (kJsonReplyLimit, a block's known length, 64 KiB
// for an error body); a longer reply is the transport error
// "het antwoord van de server is te groot", never an allocation of its size.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/api/api_error.hpp>
#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/wire/schema.hpp>
#include <lockwren/client/wire/shared_records.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::client::api {

class ApiClient;
namespace detail {
class HttpTransport;
struct HttpReply;
// new_api_client with another whole-request limit, for tests of the limit.
ClientResult<std::shared_ptr<ApiClient>> new_api_client_with_limit(std::string_view address,
                                                                   std::optional<std::string_view> token,
                                                                   std::chrono::milliseconds whole_limit);
}  // namespace detail

inline constexpr auto kRequestTimeLimit = std::chrono::seconds(120);
// A changes page of the largest size the server sends (about 8 MiB of JSON)
// plus one link of the largest payload.
inline constexpr std::size_t kJsonReplyLimit = 16u << 20;
// get_purged stops after this many pages, whatever `next` says.
inline constexpr std::size_t kMaxPurgedPages = 10'000;
// The rows get_purged asks for per page.
inline constexpr std::size_t kPurgedPageRows = 500;

enum class Method { get, post, put, del, head };
std::string_view method_name(Method method);

// The base address: the text as given, less every trailing "/". Refused:
// text that is no absolute URL ("Het serveradres is geen geldige URL."), a
// scheme other than https, or http to a host other than this machine
// ("Het serveradres moet met https:// beginnen (http:// alleen naar de eigen
// machine)."), and an address with user information, a query or a fragment,
// which would carry every request and its token elsewhere.
ClientResult<std::string> check_server_url(std::string_view address);

// Checks a head from the server: a hash of exactly 32 bytes, else Integrity
// "De server gaf een ongeldige kop.".
ClientResult<FolderHead> parse_head_hash(const wire::HeadJson& head);

class ApiClient final : public ServerApi, public std::enable_shared_from_this<ApiClient> {
 public:
  ~ApiClient() override;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Replaces the token; the old one is wiped.
  void set_access_token(std::optional<std::string_view> token);
  // A copy taken under the lock; the caller's to wipe (SecretString does).
  std::optional<core::SecretString> current_access_token() const;

  const std::string& base_address() const { return base_; }
  std::string server_url() const override { return base_; }

  // The body (written compact, members in ascending order of their names) is
  // sent as application/json; no body: none is sent. The reply must be one
  // JSON value of T followed only by blanks, else "onleesbaar antwoord van de
  // server".
  template <class T>
  boost::asio::awaitable<ApiResult<T>> request_json(Method method, std::string path,
                                                    std::optional<std::string> body) const {
    auto reply = co_await request_body(method, std::move(path), std::move(body), kJsonReplyLimit);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    const std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
    auto record = wire::read_json<T>(text, kJsonReplyLimit);
    if (!record) co_return tl::unexpected(ApiError(ApiError::Transport{std::string(kUnreadableReply)}));
    co_return std::move(*record);
  }

  // request_json for an exchange that carries a key or a token: the body is
  // held, and the reply read and parsed, in wiping memory end to end; T's
  // secret fields are SecretStrings. Without send_token no bearer token goes.
  template <class T>
  boost::asio::awaitable<ApiResult<T>> request_secret_json(Method method, std::string path, core::SecretString body,
                                                           bool send_token = true) const {
    auto reply = co_await request_secret_body(method, std::move(path), std::move(body), send_token);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    const std::string_view text(reinterpret_cast<const char*>(reply->data()), reply->size());
    auto record = wire::read_json<T>(text, kJsonReplyLimit);
    if (!record) co_return tl::unexpected(ApiError(ApiError::Transport{std::string(kUnreadableReply)}));
    co_return std::move(*record);
  }

  // Sends the body, or "{}" when none is given; a 2xx reply is dropped unread.
  boost::asio::awaitable<ApiResult<void>> send_request(Method method, std::string path,
                                                       std::optional<std::string> body) const;
  // send_request for a body that carries a key or a token.
  boost::asio::awaitable<ApiResult<void>> send_secret_request(Method method, std::string path,
                                                              core::SecretString body) const;

  // ServerApi.
  boost::asio::awaitable<ApiResult<std::vector<wire::FolderSummary>>> list_folders() override;
  boost::asio::awaitable<ApiResult<wire::FolderInfo>> get_folder(Uuid folder) override;
  boost::asio::awaitable<ApiResult<wire::ChangesPage>> get_changes(Uuid folder, std::uint64_t after,
                                                                   std::uint32_t limit) override;
  boost::asio::awaitable<ApiResult<CreatedFolder>> create_folder(NewFolderRequest request) override;
  boost::asio::awaitable<ApiResult<FolderHead>> append_change(Uuid folder, core::Bytes signed_change,
                                                              std::optional<core::Bytes> payload,
                                                              std::optional<core::Bytes> ring_blob) override;
  boost::asio::awaitable<ApiResult<std::vector<wire::HeadEntry>>> get_heads(Uuid folder) override;
  boost::asio::awaitable<ApiResult<void>> put_head(Uuid folder, core::Bytes signed_head) override;
  boost::asio::awaitable<ApiResult<bool>> has_block(Uuid folder, BlockHash hash) override;
  boost::asio::awaitable<ApiResult<void>> put_block(Uuid folder, BlockHash hash, core::ByteView content) override;
  boost::asio::awaitable<ApiResult<core::Bytes>> get_block(Uuid folder, BlockHash hash,
                                                           std::uint64_t max_size) override;
  boost::asio::awaitable<ApiResult<std::size_t>> get_block_into(Uuid folder, BlockHash hash,
                                                                core::MutableByteView into) override;
  boost::asio::awaitable<ApiResult<std::vector<wire::get_purged::Row>>> get_purged(Uuid folder,
                                                                                   std::size_t most_rows) override;
  boost::asio::awaitable<ApiResult<std::vector<wire::LinkInfo>>> list_links(Uuid folder) override;
  boost::asio::awaitable<ApiResult<void>> create_link(Uuid folder, NewLink link) override;
  boost::asio::awaitable<ApiResult<void>> update_link(Uuid folder, Uuid link, LinkUpdate update) override;
  boost::asio::awaitable<ApiResult<void>> delete_link(Uuid folder, Uuid link) override;
  boost::asio::awaitable<ApiResult<std::vector<wire::AppKeyInfo>>> list_app_keys(Uuid folder) override;
  boost::asio::awaitable<ApiResult<std::string>> create_app_key(Uuid folder, NewAppKey key) override;
  boost::asio::awaitable<ApiResult<void>> delete_app_key(Uuid folder, Uuid app_key) override;
  boost::asio::awaitable<ApiResult<wire::ContactInfo>> lookup_contact(std::string email) override;
  boost::asio::awaitable<ApiResult<std::vector<wire::OwnDevice>>> list_devices() override;
  boost::asio::awaitable<ApiResult<void>> revoke_device(Uuid writer) override;
  boost::asio::awaitable<ApiResult<wire::ReauthStart>> reauth_start() override;
  boost::asio::awaitable<ApiResult<void>> reauth_finish(core::SecretString challenge_token,
                                                        SecondFactorAnswer answer) override;

  // POST /api/v1/auth/refresh with the refresh token and no bearer token. A
  // new pair first becomes this client's token, then is returned; a refused
  // refresh token ("unauthorized") gives none; any other failure its
  // ClientError. An unreadable reply leaves the token as it was.
  boost::asio::awaitable<ClientResult<std::optional<wire::TokenPair>>> refresh_tokens(core::SecretString refresh_token);

 private:
  friend ClientResult<std::shared_ptr<ApiClient>> detail::new_api_client_with_limit(std::string_view,
                                                                                    std::optional<std::string_view>,
                                                                                    std::chrono::milliseconds);
  ApiClient(std::string base, std::shared_ptr<detail::HttpTransport> http, std::optional<std::string_view> token);

  // build_request and one send: the reply as read, or the transport error.
  // The copy of the token lives in this call's frame and is wiped with it.
  struct Outgoing {
    Method method = Method::get;
    std::string path;
    std::optional<std::string_view> body;
    std::string_view content_type;
    bool read_body = false;
    std::size_t limit = 0;
    bool send_token = true;                            // false for the token refresh, which carries its own
    std::optional<core::MutableByteView> read_into{};  // a 2xx body goes here, its size the cap
    bool secret = false;                               // the 2xx body is read into wiping memory
  };
  boost::asio::awaitable<ApiResult<detail::HttpReply>> send_once(const Outgoing& request) const;

  // request_json up to the parse: the checked 2xx body, read within limit.
  boost::asio::awaitable<ApiResult<core::Bytes>> request_body(Method method, std::string path,
                                                              std::optional<std::string> body, std::size_t limit,
                                                              bool send_token = true) const;
  // The same for a secret exchange: the checked 2xx body in wiping memory.
  boost::asio::awaitable<ApiResult<core::WipedBytes>> request_secret_body(Method method, std::string path,
                                                                          core::SecretString body,
                                                                          bool send_token) const;

  std::string base_;
  std::shared_ptr<detail::HttpTransport> http_;
  struct Token;
  std::unique_ptr<Token> token_;
};

// check_server_url, then the HTTP client ("kon geen HTTP-client maken" as
// Transport when it cannot be built), then the client with the given token.
ClientResult<std::shared_ptr<ApiClient>> new_api_client(std::string_view address,
                                                        std::optional<std::string_view> token);

// The path of a block: "/api/v1/folders/<folder>/blocks/<64 lower-case hex>".
std::string block_path(const Uuid& folder, const BlockHash& hash);

}  // namespace lockwren::client::api
