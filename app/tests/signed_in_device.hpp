#pragma once
// A device signed in through the client's own enrolment, inside a TestApp's
// data directory: the profile and root folder written by the enrolment, the
// local secret files kept as a finished enrolment keeps them, the owner
// marker written, and the flow on the settings screen of a signed-in device.
// Unsent work is queued through the engine on that data directory.
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <lockwren/app/folder_owner.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/ffi/engine_open.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/sync/pull/pull.hpp>

#include "test_app.hpp"

namespace lockwren::app::testing {

template <class T>
T run_on(client::Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.io_context(), std::move(task), boost::asio::use_future).get();
}

inline constexpr std::string_view kTestPassword = "paard batterij nietje";

// Enrols `email` on this device; false (with a test failure) when a step fails.
inline bool sign_in_device(TestApp& app, const std::string& email) {
  namespace account = client::account;
  auto& runtime = app.runtime();
  const std::string link = app.invitation_link(email);
  auto pending = run_on(runtime, account::accept_invitation(runtime.blocking_pool(), app.server().address(),
                                                            core::SecretString(link.substr(link.find('#') + 1)),
                                                            core::SecretString(kTestPassword)));
  if (!pending) {
    ADD_FAILURE() << "accept: " << pending.error().source;
    return false;
  }
  if (auto uri = run_on(runtime, account::start_totp(*pending)); !uri) {
    ADD_FAILURE() << "totp: " << uri.error().source;
    return false;
  }
  auto outcome = run_on(runtime, account::finish_totp_enrollment(*pending, app.totp_code(email), "werkplek",
                                                                 app.paths().data_dir, account::RootFolderArgs{}));
  if (!outcome) {
    ADD_FAILURE() << "finish: " << outcome.error().source;
    return false;
  }
  LoginSecrets secrets{core::SecretBytes(outcome->kek.view()), core::SecretBytes(core::ByteView((*pending)->check_tag)),
                       client::wire::format_uuid(outcome->writer_id)};
  if (!persist_login_secrets(app.host().data_protection(), app.paths().data_dir, std::move(secrets))) {
    ADD_FAILURE() << "secrets";
    return false;
  }
  if (!write_folder_owner(app.paths().data_dir, app.paths().sync_root, email)) {
    ADD_FAILURE() << "owner marker";
    return false;
  }
  FlowState& flow = app.flow();
  flow.signed_in = true;
  flow.account_email = email;
  flow.phase = Phase::settings;
  return true;
}

// The engine on the app's data directory, opened with the kept key.
inline std::shared_ptr<ffi::EngineFacade> open_app_engine(TestApp& app) {
  auto key = read_sealed_key(app.host().data_protection(), app.paths().data_dir, "kek.dpapi");
  if (!key || !*key) {
    ADD_FAILURE() << "no kept key";
    return nullptr;
  }
  sync::EngineOptions options;
  options.profile_dir = app.paths().data_dir;
  options.database_path = app.paths().database;
  options.folder_root = app.paths().sync_root;
  options.holder_base = "test";
  auto opened = run_on(app.runtime(), ffi::open_engine(app.runtime(), options, core::SecretBytes((**key).view())));
  if (!opened) {
    ADD_FAILURE() << "open: " << client::account::ffi_error_kind_name(opened.error().kind);
    return nullptr;
  }
  return *opened;
}

// Queues `count` new folders under the account's root folder; the engine is
// closed again afterwards, so the work stays unsent.
inline bool queue_unsent_work(TestApp& app, int count) {
  auto facade = open_app_engine(app);
  if (!facade) return false;
  auto listed = run_on(app.runtime(), sync::refresh_folder_list(facade->engine()));
  auto root = facade->root_folder_id();
  if (!listed || !root || !*root) {
    ADD_FAILURE() << "no root folder";
    return false;
  }
  auto unit = ffi::parse_unit_key(**root);
  if (!unit || !run_on(app.runtime(), sync::pull_unit(facade->engine(), *unit, sync::PullOptions{}))) {
    ADD_FAILURE() << "root folder not pulled";
    return false;
  }
  auto top = facade->root_item_view();
  if (!top || !*top) {
    ADD_FAILURE() << "no root item";
    return false;
  }
  for (int i = 0; i < count; ++i) {
    if (!facade->queue_new_folder((*top)->key, "map " + std::to_string(i))) {
      ADD_FAILURE() << "queue";
      return false;
    }
  }
  return facade->pending_op_count().value_or(0) == static_cast<std::uint64_t>(count);
}

}  // namespace lockwren::app::testing
