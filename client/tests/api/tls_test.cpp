// TLS the way a deployment serves it: nginx terminates TLS in front of the
// loopback server, with a certificate from a CA made here with openssl. The
// client trusts the CA only through the test's own trust configuration
// (SSL_CERT_FILE); nothing may fall back to plain http.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "api_fixture.hpp"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace lockwren::client::api::testing::tls_test {
namespace {

// An absolute path, since access() and posix_spawn() do not search PATH.
constexpr const char* kNginx = "/usr/sbin/nginx";

// Waits for the program and returns its exit code, or -1 if it could not be started or a signal
// ended it. No shell is involved, so paths need no quoting.
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn. The list has to end with a null
  // pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool port_open(std::uint16_t port) {
  ts::HttpClient probe(port);
  try {
    // Any HTTP answer will do. nginx answers a plain request on a TLS port with an error of its
    // own, so the probe needs no certificate.
    probe.request("GET", "/");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class TlsThroughNginx : public ApiServerTest {
 protected:
  void SetUp() override {
    // gtest calls TearDown after a skipped SetUp too, so TearDown has to cope with nginx_ at 0 and
    // an empty dir_.
    if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
    ApiServerTest::SetUp();
    dir_ = ts::fresh_temp_dir("lockwren-nginx");
    make_certificates();
    start_nginx();
  }

  void TearDown() override {
    if (nginx_ > 0) {
      // Ended and reaped before its directory is removed, so nginx no longer writes there and no
      // zombie is left.
      kill(nginx_, SIGTERM);
      int status = 0;
      waitpid(nginx_, &status, 0);
    }
    // The environment belongs to the whole process; a value left behind would point later tests at
    // a deleted CA file.
    unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string file(const char* name) const { return (dir_ / name).string(); }

  void make_certificates() {
    // openssl's form for a new key on the curve in a parameter file. The CA and the server share
    // the curve, while each request below makes its own key.
    const std::string ec = "ec:" + file("params.pem");
    ASSERT_EQ(run_program({"openssl", "ecparam", "-name", "prime256v1", "-out", file("params.pem")}), 0);
    ASSERT_EQ(run_program({"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", file("ca.key"), "-out",
                           file("ca.pem"), "-days", "2", "-subj", "/CN=Lockwren test CA"}),
              0);
    ASSERT_EQ(run_program({"openssl", "req", "-newkey", ec, "-nodes", "-keyout", file("server.key"), "-out",
                           file("server.csr"), "-subj", "/CN=localhost"}),
              0);
    std::ofstream(file("ext.cnf")) << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n";
    ASSERT_EQ(run_program({"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
                           file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "2", "-extfile",
                           file("ext.cnf")}),
              0);
  }

  void start_nginx() {
    port_ = closed_port();
    std::ofstream conf(file("nginx.conf"));
    // Without daemon and master process, nginx stays the one process that was spawned, so nginx_
    // is the pid to signal and to wait for. The pid file, logs and temporary paths all lie in the
    // test's directory, away from the system's own.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << file("nginx.pid") << ";\nerror_log "
         << file("error.log") << " warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  client_max_body_size 16m;\n"
         << "  client_body_temp_path " << file("body") << ";\n  proxy_temp_path " << file("proxy")
         << ";\n  fastcgi_temp_path " << file("fastcgi") << ";\n  uwsgi_temp_path " << file("uwsgi")
         << ";\n  scgi_temp_path " << file("scgi") << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
         << "    ssl_certificate " << file("server.pem") << ";\n    ssl_certificate_key " << file("server.key") << ";\n"
         << "    location / {\n      proxy_pass http://127.0.0.1:" << server_->port() << ";\n"
         << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
         << "      proxy_request_buffering off;\n      proxy_buffering off;\n    }\n  }\n}\n";
    // Flushes the configuration to disk before nginx reads it.
    conf.close();
    std::vector<std::string> args = {kNginx, "-p", dir_.string(), "-c", file("nginx.conf"), "-e", file("error.log")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&nginx_, kNginx, nullptr, nullptr, argv.data(), environ), 0);
    // Up to 100 tries with 50 ms between them, so about five seconds of waiting before the test
    // gives up.
    for (int i = 0; i < 100 && !port_open(port_); ++i) usleep(50'000);
    ASSERT_TRUE(port_open(port_)) << "nginx did not start; see " << file("error.log");
  }

  std::shared_ptr<ApiClient> tls_client(const std::string& host, bool trust_ca) {
    if (trust_ca) {
      // OpenSSL takes its default CA file from this variable, so it is set before the client is
      // made. Unset, the system's store applies, which does not know the test's CA.
      setenv("SSL_CERT_FILE", file("ca.pem").c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    auto c = new_api_client("https://" + host + ":" + std::to_string(port_), user_.access);
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t nginx_ = 0;
};

TEST_F(TlsThroughNginx, FolderAndBlockCallsSucceedWithTheTrustedCa) {
  auto chain = driver().create_folder(user_);
  auto api = tls_client("localhost", true);
  auto info = run(api->get_folder(chain.folder));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->folder_id, chain.folder);
  // 1 << 20 is 1,048,576 bytes, well under the 16m body limit in the nginx configuration.
  const core::Bytes block(1 << 20, 0x5a);
  const BlockHash hash = ts::blake3(block);
  ASSERT_TRUE(run(api->put_block(chain.folder, hash, block)));
  auto back = run(api->get_block(chain.folder, hash, block.size()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, block);
  auto folders = run(api->list_folders());
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(folders->size(), 1u);
}

TEST_F(TlsThroughNginx, AnUntrustedCertificateOrAnotherHostNameIsRefused) {
  // Empties the log first, so that an empty log at the end speaks for this test's calls alone.
  driver().clear_request_log();
  struct Case {
    std::string host;
    bool trust_ca;
  };
  for (const Case& c : {Case{"localhost", false}, Case{"127.0.0.1", true}}) {
    auto api = tls_client(c.host, c.trust_ca);
    auto r = run(api->list_folders());
    ASSERT_FALSE(r) << c.host;
    EXPECT_EQ(r.error(), ApiError(ApiError::Transport{"kon geen verbinding maken"})) << r.error();
  }
  // Nothing reached the server, over TLS or in plain http.
  EXPECT_TRUE(driver().request_log().empty());
}

}  // namespace
}  // namespace lockwren::client::api::testing::tls_test
