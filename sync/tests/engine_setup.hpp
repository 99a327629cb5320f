#pragma once
// A signed-in device for engine tests: an account registered on a loopback
// server of its own with real key material, and a login profile in a
// temporary data directory whose sealed secrets open with the test's key.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/signing.hpp>
#include <lockwren/core/writer_cert.hpp>
#include <lockwren/sync/engine/engine.hpp>

#include "loopback_server.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::test {

namespace ts = testserver::testing;

template <class T>
T run_task(client::Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.io_context(), std::move(task), boost::asio::use_future).get();
}

struct SignedInDevice {
  ts::User user;
  core::AccountSecret account_secret;
  core::Key32 writer_seed;
  core::Bytes writer_cert;
};

// A new account on this server with one device and real key material; its
// profile is not written.
inline SignedInDevice enrol_account(ts::LoopbackServer& server, const std::string& email) {
  SignedInDevice d;
  d.account_secret = core::new_account_secret(core::system_random());
  d.writer_seed = core::Key32(core::system_random().array<32>());
  d.user = server.driver().enrol(email, [&](ts::User& u) {
    const core::AccountPublicKeys keys = core::account_keys_from_secret(d.account_secret, u.keys.user);
    u.keys.public_keys = core::account_public_keys_payload(keys);
    u.device.user = u.keys.user;
    u.device.writer = core::system_random().array<16>();
    std::copy(d.writer_seed.data(), d.writer_seed.data() + d.writer_seed.size(), u.device.seed.begin());
    auto cert = core::sign_writer_cert(d.account_secret, u.keys.user, u.device.writer, core::WriterKind::Device, 1,
                                       std::nullopt, core::ed25519_public_key(d.writer_seed), 1'700'000'000'000);
    if (!cert) throw std::runtime_error("writer certificate");
    u.device.cert = core::signed_writer_cert_bytes(*cert);
  });
  d.writer_cert = d.user.device.cert;
  return d;
}

class EngineSetup {
 public:
  // With a `server_program` (lockwren-testserver) the server runs in a child
  // process.
  explicit EngineSetup(const std::string& email = "ada@voorbeeld.nl", const std::filesystem::path& server_program = {})
      : email_(email) {
    auto started = ts::LoopbackServer::start({}, server_program);
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
    device_ = enrol(email);
    kek_ = core::Key32(core::system_random().array<32>());
    write_profile(profile_dir(), device_, email);
  }

  std::filesystem::path profile_dir() const { return temp_.path() / "gegevens"; }
  std::filesystem::path database() const { return temp_.path() / "gegevens" / "toestand.sqlite"; }
  std::filesystem::path folder_root() const { return temp_.path() / "Lockwren"; }
  ts::LoopbackServer& server() { return *server_; }
  const SignedInDevice& device() const { return device_; }
  const core::Key32& kek() const { return kek_; }

  EngineOptions options(const std::string& label = {}) const {
    EngineOptions o;
    o.profile_dir = profile_dir();
    o.database_path = database();
    o.folder_root = folder_root();
    o.holder_base = "motortest";
    o.label = label;
    return o;
  }

  // The key as the host hands it over, in a buffer the opening takes over.
  core::SecretBytes unsealed_kek() const { return core::SecretBytes(kek_.view()); }

  tl::expected<std::shared_ptr<Engine>, EngineOpenError> open(client::Runtime& runtime, const EngineOptions& o) const {
    return run_task(runtime, open_engine(runtime, o, unsealed_kek()));
  }
  tl::expected<std::shared_ptr<Engine>, EngineOpenError> open(client::Runtime& runtime) const {
    return open(runtime, options());
  }

  // Another device of the same account, logged in on the server with a
  // writer key of its own; its login profile (sealed with the same test key),
  // database and synchronised folder lie under dir.
  EngineOptions add_device(const std::filesystem::path& dir) {
    SignedInDevice d;
    d.account_secret = device_.account_secret;
    d.writer_seed = core::Key32(core::system_random().array<32>());
    ts::Writer writer;
    writer.user = device_.user.keys.user;
    writer.writer = core::system_random().array<16>();
    std::copy(d.writer_seed.data(), d.writer_seed.data() + d.writer_seed.size(), writer.seed.begin());
    auto cert = core::sign_writer_cert(d.account_secret, writer.user, writer.writer, core::WriterKind::Device, 1,
                                       std::nullopt, core::ed25519_public_key(d.writer_seed), 1'700'000'000'000);
    if (!cert) throw std::runtime_error("writer certificate");
    writer.cert = core::signed_writer_cert_bytes(*cert);
    d.writer_cert = writer.cert;
    d.user = server_->driver().login_new_device(device_.user, writer);
    write_profile(dir / "gegevens", d, email_);
    EngineOptions o = options();
    o.profile_dir = dir / "gegevens";
    o.database_path = dir / "gegevens" / "toestand.sqlite";
    o.folder_root = dir / "Lockwren";
    return o;
  }

  // A new account on the server with one device and real key material; its
  // profile is not written.
  SignedInDevice enrol(const std::string& email) { return enrol_account(*server_, email); }

 private:
  void write_profile(const std::filesystem::path& dir, const SignedInDevice& d, const std::string& email) {
    if (auto made = client::create_profile_dir(dir); !made) throw std::runtime_error("profile directory");
    client::Profile p;
    p.server = server_->address();
    p.email = email;
    p.user_id = d.user.keys.user;
    p.writer_id = d.user.device.writer;
    p.kdf_params = core::Bytes(59, 0x33);
    p.wrapped_account_secret = client::account::seal_account_secret(d.account_secret, core::labels::kAccountSecret,
                                                                    p.user_id, kek_, core::system_random());
    client::ProfileSecrets s;
    s.writer_secret = d.writer_seed;
    s.writer_cert = d.writer_cert;
    s.access_token = d.user.access;
    s.refresh_token = d.user.refresh;
    auto lock = client::lock_profile_blocking(dir);
    if (!lock) throw std::runtime_error("lock");
    if (auto done = client::write_profile(dir, p, kek_, s); !done) {
      throw std::runtime_error(client::client_error_text(done.error()));
    }
  }

  std::string email_;
  TempDir temp_;
  std::unique_ptr<ts::LoopbackServer> server_;
  SignedInDevice device_;
  core::Key32 kek_;
};

}  // namespace lockwren::sync::test
