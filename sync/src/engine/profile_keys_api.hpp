#pragma once
// ProfileKeysApi: the SessionBackend inside the engine's SessionApi. It hands
// every server operation to its ApiClient unchanged (create_app_key keeps the
// interface's refusal), keeps the tokens in the login profile through the
// shared ProfileKeys, and refreshes the token pair under the profile lock:
// when the profile already holds a newer pair (another process refreshed),
// it takes that pair over without asking the server; otherwise it asks, and
// writes the new pair into the profile before it lets the lock go. A refresh
// dropped while it waits for the server lets the lock go at once.
#include <memory>

#include <lockwren/client/api/api_client.hpp>

#include <lockwren/sync/engine/session_api.hpp>
#include "engine/profile_keys.hpp"

namespace lockwren::sync {

class ProfileKeysApi final : public SessionBackend {
 public:
  ProfileKeysApi(std::shared_ptr<api::ApiClient> client, std::shared_ptr<ProfileKeys> keys,
                 boost::asio::thread_pool& pool);

  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::FolderSummary>>> list_folders() override;
  boost::asio::awaitable<api::ApiResult<client::wire::FolderInfo>> get_folder(api::Uuid folder) override;
  boost::asio::awaitable<api::ApiResult<client::wire::ChangesPage>> get_changes(api::Uuid folder, std::uint64_t after,
                                                                                std::uint32_t limit) override;
  boost::asio::awaitable<api::ApiResult<api::CreatedFolder>> create_folder(api::NewFolderRequest request) override;
  boost::asio::awaitable<api::ApiResult<api::FolderHead>> append_change(api::Uuid folder, core::Bytes signed_change,
                                                                        std::optional<core::Bytes> payload,
                                                                        std::optional<core::Bytes> ring_blob) override;
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::HeadEntry>>> get_heads(api::Uuid folder) override;
  boost::asio::awaitable<api::ApiResult<void>> put_head(api::Uuid folder, core::Bytes signed_head) override;
  boost::asio::awaitable<api::ApiResult<bool>> has_block(api::Uuid folder, api::BlockHash hash) override;
  boost::asio::awaitable<api::ApiResult<void>> put_block(api::Uuid folder, api::BlockHash hash,
                                                         core::ByteView content) override;
  boost::asio::awaitable<api::ApiResult<core::Bytes>> get_block(api::Uuid folder, api::BlockHash hash,
                                                                std::uint64_t max_size) override;
  boost::asio::awaitable<api::ApiResult<std::size_t>> get_block_into(api::Uuid folder, api::BlockHash hash,
                                                                     core::MutableByteView into) override;
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::get_purged::Row>>> get_purged(
      api::Uuid folder, std::size_t most_rows) override;
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::LinkInfo>>> list_links(api::Uuid folder) override;
  boost::asio::awaitable<api::ApiResult<void>> create_link(api::Uuid folder, api::NewLink link) override;
  boost::asio::awaitable<api::ApiResult<void>> update_link(api::Uuid folder, api::Uuid link,
                                                           api::LinkUpdate update) override;
  boost::asio::awaitable<api::ApiResult<void>> delete_link(api::Uuid folder, api::Uuid link) override;
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::AppKeyInfo>>> list_app_keys(
      api::Uuid folder) override;
  boost::asio::awaitable<api::ApiResult<void>> delete_app_key(api::Uuid folder, api::Uuid app_key) override;
  boost::asio::awaitable<api::ApiResult<client::wire::ContactInfo>> lookup_contact(std::string email) override;
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::OwnDevice>>> list_devices() override;
  boost::asio::awaitable<api::ApiResult<void>> revoke_device(api::Uuid writer) override;
  boost::asio::awaitable<api::ApiResult<client::wire::ReauthStart>> reauth_start() override;
  boost::asio::awaitable<api::ApiResult<void>> reauth_finish(core::SecretString challenge_token,
                                                             api::SecondFactorAnswer answer) override;
  std::string server_url() const override;

  boost::asio::awaitable<client::ClientResult<std::optional<client::wire::TokenPair>>> refresh_tokens(
      core::SecretString refresh_token) override;
  void set_access_token(std::string_view token) override;
  std::optional<core::SecretString> current_access_token() const override;

  boost::asio::awaitable<api::ApiResult<api::EventStream>> open_event_stream() override;
  // Always the refusal "De sessie van dit apparaat is verlopen of beëindigd;
  // log opnieuw in met `lockwren login`.", without a request.
  boost::asio::awaitable<client::ClientResult<void>> restore_session() override;

 private:
  std::shared_ptr<api::ApiClient> client_;
  std::shared_ptr<ProfileKeys> keys_;
  boost::asio::thread_pool& pool_;
};

}  // namespace lockwren::sync
