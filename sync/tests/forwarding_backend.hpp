/*
 * Lets a test stand between an engine's session and its server. Each call goes to the wrapped
 * backend and its result comes back unchanged, so a derived class overrides just the calls it
 * needs and leaves the others to the base. The wrapper keeps no session state of its own: tokens
 * live in the wrapped backend. The function template at the end builds a real backend from the
 * engine's own key source and server address, passes it through the test's wrapper and puts a new
 * session around the result in the engine. Install it before starting the work to be watched,
 * since whatever copied the old session pointer earlier goes on using that one.
 */
#pragma once
// A session backend that hands every call on to another one. Tests derive
// from it and override the calls they watch or cut short (a crash point, a
// count of requests).
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/engine/session_api.hpp>
#include "engine/profile_keys.hpp"
#include "engine/profile_keys_api.hpp"

namespace lockwren::sync::test {

class ForwardingBackend : public SessionBackend {
 public:
  // inner must not be null, because the methods below use it without a check. Ownership is shared,
  // so a test may keep its own pointer to the same backend.
  explicit ForwardingBackend(std::shared_ptr<SessionBackend> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<api::ApiResult<api::FolderHead>> append_change(api::Uuid folder, core::Bytes signed_change,
                                                                        std::optional<core::Bytes> payload,
                                                                        std::optional<core::Bytes> ring_blob) override {
    // None of these methods is a coroutine: they call the inner method at once and return its
    // awaitable, so nothing of this frame is needed later. Arguments taken by value are moved on,
    // which spares a copy of what may be a large payload.
    return inner_->append_change(folder, std::move(signed_change), std::move(payload), std::move(ring_blob));
  }
  boost::asio::awaitable<api::ApiResult<void>> put_head(api::Uuid folder, core::Bytes signed_head) override {
    return inner_->put_head(folder, std::move(signed_head));
  }
  boost::asio::awaitable<api::ApiResult<void>> put_block(api::Uuid folder, api::BlockHash hash,
                                                         core::ByteView content) override {
    // content is a view and is passed on as one, so the caller must keep the bytes alive until the
    // returned awaitable has finished. An override that stores the block for later has to copy it.
    return inner_->put_block(folder, hash, content);
  }
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::FolderSummary>>> list_folders() override {
    return inner_->list_folders();
  }
  boost::asio::awaitable<api::ApiResult<client::wire::FolderInfo>> get_folder(api::Uuid folder) override {
    return inner_->get_folder(folder);
  }
  boost::asio::awaitable<api::ApiResult<client::wire::ChangesPage>> get_changes(api::Uuid folder, std::uint64_t after,
                                                                                std::uint32_t limit) override {
    return inner_->get_changes(folder, after, limit);
  }
  boost::asio::awaitable<api::ApiResult<api::CreatedFolder>> create_folder(api::NewFolderRequest request) override {
    return inner_->create_folder(std::move(request));
  }
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::HeadEntry>>> get_heads(api::Uuid folder) override {
    return inner_->get_heads(folder);
  }
  boost::asio::awaitable<api::ApiResult<bool>> has_block(api::Uuid folder, api::BlockHash hash) override {
    return inner_->has_block(folder, hash);
  }
  boost::asio::awaitable<api::ApiResult<core::Bytes>> get_block(api::Uuid folder, api::BlockHash hash,
                                                                std::uint64_t max_size) override {
    return inner_->get_block(folder, hash, max_size);
  }
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::get_purged::Row>>> get_purged(
      api::Uuid folder, std::size_t most_rows) override {
    return inner_->get_purged(folder, most_rows);
  }
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::LinkInfo>>> list_links(api::Uuid folder) override {
    return inner_->list_links(folder);
  }
  boost::asio::awaitable<api::ApiResult<void>> create_link(api::Uuid folder, api::NewLink link) override {
    return inner_->create_link(folder, std::move(link));
  }
  boost::asio::awaitable<api::ApiResult<void>> update_link(api::Uuid folder, api::Uuid link,
                                                           api::LinkUpdate update) override {
    return inner_->update_link(folder, link, std::move(update));
  }
  boost::asio::awaitable<api::ApiResult<void>> delete_link(api::Uuid folder, api::Uuid link) override {
    return inner_->delete_link(folder, link);
  }
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::AppKeyInfo>>> list_app_keys(
      api::Uuid folder) override {
    return inner_->list_app_keys(folder);
  }
  boost::asio::awaitable<api::ApiResult<void>> delete_app_key(api::Uuid folder, api::Uuid app_key) override {
    return inner_->delete_app_key(folder, app_key);
  }
  boost::asio::awaitable<api::ApiResult<client::wire::ContactInfo>> lookup_contact(std::string email) override {
    return inner_->lookup_contact(std::move(email));
  }
  boost::asio::awaitable<api::ApiResult<std::vector<client::wire::OwnDevice>>> list_devices() override {
    return inner_->list_devices();
  }
  boost::asio::awaitable<api::ApiResult<void>> revoke_device(api::Uuid writer) override {
    return inner_->revoke_device(writer);
  }
  boost::asio::awaitable<api::ApiResult<client::wire::ReauthStart>> reauth_start() override {
    return inner_->reauth_start();
  }
  boost::asio::awaitable<api::ApiResult<void>> reauth_finish(core::SecretString challenge_token,
                                                             api::SecondFactorAnswer answer) override {
    return inner_->reauth_finish(std::move(challenge_token), std::move(answer));
  }
  std::string server_url() const override { return inner_->server_url(); }

  boost::asio::awaitable<client::ClientResult<std::optional<client::wire::TokenPair>>> refresh_tokens(
      core::SecretString refresh_token) override {
    // The secret is moved, so an override that wants to look at it has to do so before calling the
    // base.
    return inner_->refresh_tokens(std::move(refresh_token));
  }
  // The token is set in the inner backend, which is also where current_access_token reads it. An
  // override of one of the two that keeps a token itself must override the other as well, or they
  // will disagree.
  void set_access_token(std::string_view token) override { inner_->set_access_token(token); }
  std::optional<core::SecretString> current_access_token() const override { return inner_->current_access_token(); }
  boost::asio::awaitable<api::ApiResult<api::EventStream>> open_event_stream() override {
    return inner_->open_event_stream();
  }
  // Calls the inner backend makes on itself while it does this go to its own methods, not to
  // overrides in a class derived from this one. A test that counts requests sees only what comes
  // in through the wrapper.
  boost::asio::awaitable<client::ClientResult<void>> restore_session() override { return inner_->restore_session(); }

 protected:
  // Protected rather than private, so an override can reach the inner backend directly, for
  // example to make a call that its own counting should not see.
  std::shared_ptr<SessionBackend> inner_;
};

// The engine's server session, rebuilt around wrap(the real backend).
template <class Wrap>
void install_backend(Engine& engine, Wrap wrap) {
  // The backend built below needs the concrete ProfileKeys type, while the engine holds its key
  // source under a more general one. The cast shares ownership with the engine, so session and
  // engine keep working with the same keys.
  auto keys = std::dynamic_pointer_cast<ProfileKeys>(engine.key_source);
  if (!keys) throw std::runtime_error("the engine's key source is not the login profile");
  // A client made here for the same server, so the real backend does not share one with the
  // session it replaces.
  auto client = api::new_api_client(engine.identity.server, std::nullopt);
  if (!client) throw std::runtime_error("api client");
  boost::asio::thread_pool& pool = engine.runtime.blocking_pool();
  // Typed as the base pointer because wrap takes and returns a SessionBackend, which lets wrappers
  // be nested.
  std::shared_ptr<SessionBackend> real = std::make_shared<ProfileKeysApi>(*client, keys, pool);
  // The session gets the wrapped backend but the engine's own key source, store and holder name,
  // so its refresh lease is still taken in the engine's database under the engine's name.
  engine.api = std::make_shared<SessionApi>(wrap(std::move(real)), engine.key_source,
                                            store_refresh_lease(engine.store, pool), engine.config.holder, pool);
}

}  // namespace lockwren::sync::test
