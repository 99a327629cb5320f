#pragma once
// SessionApi: the server API as the engine reaches it. Before every call it
// makes its inner backend carry the access token the key source holds now
// (so a token another process stored is used from the next call on); when
// the server answers "unauthorized" it refreshes the token pair once and
// runs the call once more, byte for byte. reauth_finish is never repeated,
// create_app_key is refused without a request, server_url passes through.
//
// The refresh runs under the single refresh lease of the local state, shared
// by every process on the same database: the holder spends the refresh token,
// the others wait (200 ms steps, 150 s on the monotonic clock, time in reads
// and the profile lock included) and take over the access token it stores.
// While the server is asked the lease is renewed every 10 s.
//
// Errors pass through as ApiError; failures of the key source, the lease
// store and blocking tasks are server errors of status 0 and kind "keystore".
// A fresh pair that cannot be stored stays in memory and is preferred over
// the stored, spent one until a store succeeds or another process stores a
// newer pair.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/api/event_source.hpp>
#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/wire/shared_records.hpp>

#include <lockwren/sync/engine/key_source.hpp>
#include <lockwren/sync/store/store.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::sync {

namespace api = client::api;

// What SessionApi needs of the object inside it: the server operations, the
// three token operations and the event source.
class SessionBackend : public api::ServerApi, public api::EventSource {
 public:
  // A new pair, none when the server refused the refresh token, or the
  // ClientError of any other failure.
  virtual boost::asio::awaitable<client::ClientResult<std::optional<client::wire::TokenPair>>> refresh_tokens(
      core::SecretString refresh_token) = 0;
  virtual void set_access_token(std::string_view token) = 0;
  virtual std::optional<core::SecretString> current_access_token() const = 0;
};

// The single refresh lease, as the session reaches it: each operation one
// immediate transaction on the blocking pool.
class RefreshLeaseStore {
 public:
  virtual ~RefreshLeaseStore() = default;
  virtual boost::asio::awaitable<tl::expected<bool, SyncError>> acquire_refresh_lease(std::string holder,
                                                                                      std::int64_t ttl_ms) = 0;
  virtual boost::asio::awaitable<tl::expected<bool, SyncError>> renew_refresh_lease(std::string holder,
                                                                                    std::int64_t ttl_ms) = 0;
  virtual boost::asio::awaitable<tl::expected<void, SyncError>> release_refresh_lease(std::string holder) = 0;
};

// The store as RefreshLeaseStore; a dropped blocking task is the storage
// error "taak afgebroken".
std::shared_ptr<RefreshLeaseStore> store_refresh_lease(std::shared_ptr<Store> store, boost::asio::thread_pool& pool);

struct SessionTiming {
  std::int64_t lease_ttl_ms = 30000;
  std::chrono::milliseconds wait_step{200};
  std::chrono::milliseconds wait_limit{150000};
  std::chrono::milliseconds renewal{10000};
};

class SessionApi final : public api::ServerApi, public api::EventSource {
 public:
  SessionApi(std::shared_ptr<SessionBackend> inner, std::shared_ptr<KeySource> key_source,
             std::shared_ptr<RefreshLeaseStore> leases, std::string holder, boost::asio::thread_pool& pool,
             SessionTiming timing = {});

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

  // EventSource: the opening refreshes once on "unauthorized"; restore
  // refreshes with the token in use.
  boost::asio::awaitable<api::ApiResult<api::EventStream>> open_event_stream() override;
  boost::asio::awaitable<client::ClientResult<void>> restore_session() override;

  // Makes the inner backend carry the stored access token; gives the token
  // now in use (possibly none).
  boost::asio::awaitable<api::ApiResult<std::optional<core::SecretString>>> load_access_token();
  // Success: the inner backend now holds an access token other than rejected.
  boost::asio::awaitable<api::ApiResult<void>> refresh_session_tokens(std::optional<core::SecretString> rejected);

 private:
  template <class T, class Op>
  boost::asio::awaitable<api::ApiResult<T>> call_with_refresh(Op op);
  boost::asio::awaitable<api::ApiResult<std::optional<core::SecretString>>> read_item(std::string name);
  boost::asio::awaitable<api::ApiResult<void>> store_pair(const client::wire::TokenPair& pair);

  // The steps of refresh_session_tokens.
  // Puts token in use when it is not the rejected one.
  bool adopt_if_new(const std::optional<core::SecretString>& token, const std::optional<core::SecretString>& rejected);
  boost::asio::awaitable<api::ApiResult<bool>> take_refresh_lease(const std::optional<core::SecretString>& rejected);
  boost::asio::awaitable<api::ApiResult<void>> refresh_under_lease(const std::optional<core::SecretString>& rejected);
  boost::asio::awaitable<api::ApiResult<std::shared_ptr<client::ClientResult<std::optional<client::wire::TokenPair>>>>>
  spend_refresh_token();

  std::shared_ptr<SessionBackend> inner_;
  std::shared_ptr<KeySource> key_source_;
  std::shared_ptr<RefreshLeaseStore> leases_;
  std::string holder_;
  boost::asio::thread_pool& pool_;
  SessionTiming timing_;

  // A refreshed pair the key source did not take, and the token it replaced.
  struct Unsaved {
    core::SecretString access_token;
    core::SecretString refresh_token;
    std::optional<core::SecretString> replaced;
  };
  std::mutex unsaved_mutex_;
  std::optional<Unsaved> unsaved_;
};

}  // namespace lockwren::sync
