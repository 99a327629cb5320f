#pragma once
// Another device of the engine's account, logged in on the same loopback
// server and committing through the chain layer with its own writer key.
#include <memory>
#include <stdexcept>
#include <string>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/signing.hpp>
#include <lockwren/core/writer_cert.hpp>

#include "engine_setup.hpp"

namespace lockwren::sync::test {

class RefusingSink final : public client::tree::NoticeSink {
 public:
  client::ClientResult<std::string> ask(const std::string&) override {
    return tl::unexpected(client::ClientError(client::ClientError::Refused{"nee"}));
  }
  void notice(const std::string&) override {}
};

struct OtherDevice {
  client::tree::AccountContext account;
  std::shared_ptr<client::api::ApiClient> api;
  RefusingSink sink;
  client::tree::UnitView view;
};

inline OtherDevice other_device(EngineSetup& setup) {
  OtherDevice d;
  const SignedInDevice& first = setup.device();
  core::Key32 seed(core::system_random().array<32>());
  ts::Writer writer;
  writer.user = first.user.keys.user;
  writer.writer = core::system_random().array<16>();
  std::copy(seed.data(), seed.data() + seed.size(), writer.seed.begin());
  auto cert = core::sign_writer_cert(first.account_secret, writer.user, writer.writer, core::WriterKind::Device, 1,
                                     std::nullopt, core::ed25519_public_key(seed), 1'700'000'000'000);
  if (!cert) throw std::runtime_error("writer certificate");
  writer.cert = core::signed_writer_cert_bytes(*cert);
  ts::User user = setup.server().driver().login_new_device(first.user, writer);
  d.account.user_id = user.keys.user;
  d.account.writer_id = writer.writer;
  d.account.account_secret = first.account_secret;
  d.account.writer_signing_key = seed;
  d.account.writer_cert = *cert;
  auto api = client::api::new_api_client(setup.server().address(), user.access);
  if (!api) throw std::runtime_error("api client");
  d.api = *api;
  return d;
}

}  // namespace lockwren::sync::test
