#pragma once
// ServerApi: the server operations as the engine sees them, one request each
// (get_purged one per page). ApiClient carries them out over HTTP; the
// session wrapper adds the token and one refresh on "unauthorized". Slots in
// order: 0 list_folders, 1 get_folder, 2 get_changes, 3 create_folder,
// 4 append_change, 5 get_heads, 6 put_head, 7 has_block, 8 put_block,
// 9 get_block, 10 get_purged, 11 list_links, 12 create_link, 13 update_link,
// 14 delete_link, 15 list_app_keys, 16 create_app_key, 17 delete_app_key,
// 18 lookup_contact, 19 list_devices, 20 revoke_device, 21 reauth_start,
// 22 reauth_finish, 23 server_url. create_app_key has a default that refuses
// without a request (only ApiClient carries it out).
//
// Arguments are taken by value: a call may be awaited after its caller's
// temporaries are gone.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/api/api_error.hpp>
#include <lockwren/client/wire/chain_records.hpp>
#include <lockwren/client/wire/date_time.hpp>
#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/client/wire/json_value.hpp>
#include <lockwren/client/wire/link_records.hpp>
#include <lockwren/client/wire/reply_envelopes.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::client::api {

using Uuid = wire::Uuid;
using BlockHash = core::ByteArray<32>;

// The genesis of a new folder; every field is sent.
struct NewFolderRequest {
  core::Bytes signed_change;
  core::Bytes payload;
  core::Bytes ring_blob;
  core::Bytes owner_grant;
  bool root = false;
};

struct CreatedFolder {
  Uuid folder_id{};
  FolderHead head;
  friend bool operator==(const CreatedFolder&, const CreatedFolder&) = default;
};

// A new invitation link; optional members are left out of the body.
struct NewLink {
  Uuid link_id{};
  std::string kind;
  core::Bytes owner_copy;
  std::optional<Uuid> node_id;
  std::optional<core::Bytes> account_public_keys;
  std::optional<core::Bytes> link_blob;
  std::optional<std::uint32_t> key_generation;
  std::optional<core::Bytes> kdf_params;
  std::optional<wire::DateTime> expires_at;
};

// The members of a link that change; none at all is sent as "{}".
struct LinkUpdate {
  std::optional<core::Bytes> link_blob;
  std::optional<std::uint32_t> key_generation;
  std::optional<core::Bytes> owner_copy;
};

struct NewAppKey {
  Uuid app_key_id{};
  std::string name;
  std::string scope;
  std::optional<core::Bytes> writer_cert;
  std::optional<core::Bytes> pseudo_public_keys;
  std::optional<Uuid> parent_node;
};

// The answer to a second-factor challenge: an authenticator code as typed,
// or the authenticator's WebAuthn response, sent unchanged.
struct TotpCode {
  core::SecretString code;
};
struct WebauthnResponse {
  wire::JsonValue response;
};
using SecondFactorAnswer = std::variant<TotpCode, WebauthnResponse>;

// The refusal of create_app_key by every ServerApi but ApiClient.
inline constexpr std::string_view kNotSupportedText = "Dit kan via deze verbinding niet.";

class ServerApi {
 public:
  virtual ~ServerApi() = default;

  virtual boost::asio::awaitable<ApiResult<std::vector<wire::FolderSummary>>> list_folders() = 0;
  virtual boost::asio::awaitable<ApiResult<wire::FolderInfo>> get_folder(Uuid folder) = 0;
  virtual boost::asio::awaitable<ApiResult<wire::ChangesPage>> get_changes(Uuid folder, std::uint64_t after,
                                                                           std::uint32_t limit) = 0;
  virtual boost::asio::awaitable<ApiResult<CreatedFolder>> create_folder(NewFolderRequest request) = 0;
  virtual boost::asio::awaitable<ApiResult<FolderHead>> append_change(Uuid folder, core::Bytes signed_change,
                                                                      std::optional<core::Bytes> payload,
                                                                      std::optional<core::Bytes> ring_blob) = 0;
  virtual boost::asio::awaitable<ApiResult<std::vector<wire::HeadEntry>>> get_heads(Uuid folder) = 0;
  virtual boost::asio::awaitable<ApiResult<void>> put_head(Uuid folder, core::Bytes signed_head) = 0;

  // True for 2xx, false for 404; any other status is its status error.
  virtual boost::asio::awaitable<ApiResult<bool>> has_block(Uuid folder, BlockHash hash) = 0;
  // The body is sent from the caller's buffer, which must outlive the call.
  virtual boost::asio::awaitable<ApiResult<void>> put_block(Uuid folder, BlockHash hash, core::ByteView content) = 0;
  // The caller knows how long the block may be: a body over max_size is
  // refused with kReplyTooLarge once the cap is passed, never read whole.
  virtual boost::asio::awaitable<ApiResult<core::Bytes>> get_block(Uuid folder, BlockHash hash,
                                                                   std::uint64_t max_size) = 0;
  // get_block into the caller's buffer, whose size is the cap: the block's
  // length, or the same errors. Here through get_block and a copy; a client
  // that can reads the body straight into place.
  virtual boost::asio::awaitable<ApiResult<std::size_t>> get_block_into(Uuid folder, BlockHash hash,
                                                                        core::MutableByteView into);
  // The distinct purged versions, ordered; more than most_rows of them, or a
  // page with more rows than asked for, is an unreadable reply.
  virtual boost::asio::awaitable<ApiResult<std::vector<wire::get_purged::Row>>> get_purged(Uuid folder,
                                                                                           std::size_t most_rows) = 0;
  virtual boost::asio::awaitable<ApiResult<std::vector<wire::LinkInfo>>> list_links(Uuid folder) = 0;
  virtual boost::asio::awaitable<ApiResult<void>> create_link(Uuid folder, NewLink link) = 0;
  virtual boost::asio::awaitable<ApiResult<void>> update_link(Uuid folder, Uuid link, LinkUpdate update) = 0;
  virtual boost::asio::awaitable<ApiResult<void>> delete_link(Uuid folder, Uuid link) = 0;
  virtual boost::asio::awaitable<ApiResult<std::vector<wire::AppKeyInfo>>> list_app_keys(Uuid folder) = 0;
  // Default: status 501, kind "not_supported", "Dit kan via deze verbinding
  // niet.", without a request and without touching a token.
  virtual boost::asio::awaitable<ApiResult<std::string>> create_app_key(Uuid folder, NewAppKey key);
  virtual boost::asio::awaitable<ApiResult<void>> delete_app_key(Uuid folder, Uuid app_key) = 0;
  virtual boost::asio::awaitable<ApiResult<wire::ContactInfo>> lookup_contact(std::string email) = 0;
  virtual boost::asio::awaitable<ApiResult<std::vector<wire::OwnDevice>>> list_devices() = 0;
  virtual boost::asio::awaitable<ApiResult<void>> revoke_device(Uuid writer) = 0;
  virtual boost::asio::awaitable<ApiResult<wire::ReauthStart>> reauth_start() = 0;
  virtual boost::asio::awaitable<ApiResult<void>> reauth_finish(core::SecretString challenge_token,
                                                                SecondFactorAnswer answer) = 0;

  virtual std::string server_url() const = 0;
};

}  // namespace lockwren::client::api
