/*
 * Registers accounts and devices with a server that lives as long as the ChainServer, and gives
 * each test a Device that joins both sides of one signed-in device. enrol and second_device draw a
 * fresh seed, have device_for sign a certificate for it, let the driver register the result, and
 * end in device(), which copies the same secret, seed and certificate into the AccountContext. run
 * then drives client coroutines on the one io_context held here, one task after another.
 */
#pragma once
// Accounts and devices with real key material on a loopback server of their
// own, registered through the server's API and test controls, and a way to
// run the chain code's coroutines to their end.
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/signing.hpp>
#include <lockwren/core/writer_cert.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "loopback_server.hpp"

namespace lockwren::client::tree::testing {

namespace ts = testserver::testing;

struct Device {
  AccountContext account;
  ts::User user;
  std::shared_ptr<api::ApiClient> api;
};

class ChainServer {
 public:
  // A constructor cannot return the failed result, so it throws, and a test that holds a
  // ChainServer stops before its first request.
  ChainServer() {
    auto started = ts::LoopbackServer::start();
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
  }

  ts::ServerDriver& driver() { return server_->driver(); }
  const std::string& address() const { return server_->address(); }

  // A new account with its first device.
  Device enrol(const std::string& email) {
    auto secret = std::make_shared<core::AccountSecret>(core::new_account_secret(core::system_random()));
    core::Key32 seed(core::system_random().array<32>());
    core::WriterCert cert;
    // The keys and the certificate are made for the user id, which is known only inside the
    // callback. cert is captured by reference and filled there, so device() must not read it
    // before enrol returns.
    ts::User user = driver().enrol(email, [&](ts::User& u) {
      const core::AccountPublicKeys keys = core::account_keys_from_secret(*secret, u.keys.user);
      u.keys.public_keys = core::account_public_keys_payload(keys);
      u.device = device_for(*secret, u.keys.user, seed, cert);
    });
    return device(std::move(user), *secret, seed, cert);
  }

  // The same account signed in on a further device.
  Device second_device(const Device& first) {
    core::Key32 seed(core::system_random().array<32>());
    core::WriterCert cert;
    // Signing with the first device's account secret and user id keeps both devices on one
    // account; they differ in seed, writer id and certificate.
    ts::Writer writer = device_for(first.account.account_secret, first.account.user_id, seed, cert);
    ts::User user = driver().login_new_device(first.user, writer);
    return device(std::move(user), first.account.account_secret, seed, cert);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    // run() leaves the context stopped once its work is done, so without restart() a second task
    // would never start and get() would wait forever. get() also rethrows what the coroutine
    // threw.
    io_.restart();
    io_.run();
    return future.get();
  }

 private:
  static ts::Writer device_for(const core::AccountSecret& secret, const UserId& user, const core::Key32& seed,
                               core::WriterCert& cert) {
    ts::Writer writer;
    writer.user = user;
    writer.writer = core::system_random().array<16>();
    std::copy(seed.data(), seed.data() + seed.size(), writer.seed.begin());
    auto signed_cert = core::sign_writer_cert(secret, user, writer.writer, core::WriterKind::Device, 1, std::nullopt,
                                              core::ed25519_public_key(seed), 1'700'000'000'000);
    if (!signed_cert) throw std::runtime_error("writer certificate");
    // The caller gets the certificate as a struct and the writer gets its bytes, both from the
    // same signature.
    cert = *signed_cert;
    writer.cert = core::signed_writer_cert_bytes(cert);
    return writer;
  }

  Device device(ts::User user, const core::AccountSecret& secret, const core::Key32& seed,
                const core::WriterCert& cert) {
    Device d;
    d.account.user_id = user.keys.user;
    d.account.writer_id = user.device.writer;
    d.account.account_secret = secret;
    d.account.writer_signing_key = seed;
    d.account.writer_cert = cert;
    auto api = api::new_api_client(address(), user.access);
    if (!api) throw std::runtime_error("api client");
    d.api = *api;
    // Moved last, because the lines above still read the user's keys, device and access.
    d.user = std::move(user);
    return d;
  }

  // Set by the constructor or not at all, as that throws on failure, so driver() and address() use
  // it without a null check.
  std::unique_ptr<ts::LoopbackServer> server_;
  boost::asio::io_context io_;
};

}  // namespace lockwren::client::tree::testing
