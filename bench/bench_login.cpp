// Login wall time on the loopback server, from the typed password to the
// loaded root folder, split into Argon2id, chain work and the rest (network
// and the server's work), beside the `argon2` command-line tool's time for
// the same parameters. A known device logs in; the account was enrolled
// through an invitation first.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/chain_load.hpp>

#include "loopback_server.hpp"

namespace {

namespace ts = lockwren::testserver::testing;
namespace account = lockwren::client::account;
namespace tree = lockwren::client::tree;
namespace core = lockwren::core;
using Clock = std::chrono::steady_clock;

// Times complete logins of one account that is enrolled once, when World is first used, and then
// reused by every round. World owns the runtime, the server and the profile folder, and its run
// method lets the plain benchmark code wait for coroutines. Each round derives the keys on their
// own, does the two-step login, loads the root folder again and finally runs the command-line
// tool. The split is computed from these separate measurements, not taken from inside the login.
constexpr std::string_view kPassword = "paard batterij nietje";
constexpr std::string_view kEmail = "meting@voorbeeld.nl";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct World {
  lockwren::client::Runtime runtime{lockwren::client::Runtime::Options{2, 2}};
  std::unique_ptr<ts::LoopbackServer> server;
  std::filesystem::path dir;
  core::Bytes kdf_params;

  // Starts the task on the runtime's io_context and blocks the calling thread until its result is
  // there, so it must be called from outside the coroutines that the runtime is running.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    // The promise and the task come in as parameters, which the coroutine frame keeps; captures
    // would live in the lambda object instead.
    auto body = [](std::promise<T>& out, boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
      out.set_value(co_await std::move(t));
    };
    boost::asio::co_spawn(runtime.io_context(), body(done, std::move(task)), boost::asio::detached);
    return future.get();
  }

  // The order is fixed: each step needs the result of the one before, from the invitation's token
  // to the pending enrolment that the TOTP code completes. A failing step throws, so no benchmark
  // runs on a half-enrolled account.
  World() {
    auto s = ts::LoopbackServer::start();
    if (!s) throw std::runtime_error(s.error());
    server = std::move(*s);
    // Repeated logins of one account in quick succession would otherwise be subject to the
    // server's limits.
    server->driver().control("/_test/settings", {{"rate_limits", false}});
    dir = ts::fresh_temp_dir("lockwren-bench-login");
    auto invitation = server->driver().control("/_test/invitations", {{"email", std::string(kEmail)}});
    auto pending = run(account::accept_invitation(runtime.blocking_pool(), server->address(),
                                                  core::SecretString(invitation["token"].get<std::string>()),
                                                  core::SecretString(kPassword)));
    if (!pending) throw std::runtime_error("accept");
    if (!run(account::start_totp(*pending))) throw std::runtime_error("totp start");
    auto done = run(account::finish_totp_enrollment(*pending, server->driver().totp_code(std::string(kEmail)),
                                                    "Meetapparaat", dir, account::RootFolderArgs{}));
    if (!done) throw std::runtime_error("finish");
    auto profile = lockwren::client::read_profile(dir);
    // Kept from the enrolled profile, so the separate derivation and the tool run at the account's
    // own cost settings.
    kdf_params = (*profile)->kdf_params;
  }
  ~World() { std::filesystem::remove_all(dir); }
};

World& world() {
  static World w;
  return w;
}

// The same parameters through the command-line tool: its wall time in ms,
// or -1 when the tool is missing.
double argon2_tool_ms(const core::KdfParams& params) {
  // The tool takes the memory as a power of two in KiB.
  int log2_kib = 0;
  while ((1u << (log2_kib + 1)) <= params.memory_kib) ++log2_kib;
  // The loop above rounds down: 65536 KiB gives 16, and 100000 KiB gives 16 too, so the tool does
  // equal work only for powers of two. The password is spelled out here and has to change together
  // with kPassword; printf adds no newline to it.
  const std::string command = "printf '%s' 'paard batterij nietje' | argon2 0123456789abcdef -id -t " +
                              std::to_string(params.iterations) + " -m " + std::to_string(log2_kib) + " -p " +
                              std::to_string(params.lanes) + " -l 32 -r > /dev/null 2>&1";
  const auto start = Clock::now();
  // The measured time includes starting the shell and the tool.
  const int status = std::system(command.c_str());
  const double ms = ms_since(start);
  return status == 0 ? ms : -1;
}

void BM_LoginKnownDevice(benchmark::State& state) {
  World& w = world();
  auto params = core::decode_kdf_params(w.kdf_params);
  double argon2_ms = 0, chain_ms = 0, total_ms = 0, tool_ms = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // A derivation outside the login, done only to learn its cost; the login below gets the plain
    // password and does its own.
    auto keys = account::derive_login_keys_now(kPassword, w.kdf_params);
    argon2_ms += ms_since(start);
    benchmark::DoNotOptimize(keys);

    start = Clock::now();
    auto pending = w.run(account::start_login(w.runtime.blocking_pool(), w.server->address(), w.dir,
                                              std::string(kEmail), core::SecretString(kPassword), "Meetapparaat"));
    if (!pending) {
      state.SkipWithError("password step");
      return;
    }
    const auto code_start = Clock::now();
    const std::string code = w.server->driver().totp_code(std::string(kEmail));
    const double code_ms = ms_since(code_start);  // the test control's request is no part of a login
    lockwren::client::api::SecondFactorAnswer answer = lockwren::client::api::TotpCode{
        lockwren::core::SecretString(code)};
    auto outcome = w.run(
        account::login_second_factor(std::move(answer), std::move(*pending), account::RootFolderArgs{}));
    if (!outcome) {
      state.SkipWithError("second factor");
      return;
    }
    // Covers both login steps and the code between them, less the time spent fetching the TOTP
    // code.
    total_ms += ms_since(start) - code_ms;

    // The chain work of the login: the root folder loaded and verified again.
    auto profile = lockwren::client::read_profile(w.dir);
    auto secrets = lockwren::client::open_profile_secrets(**profile, outcome->kek);
    // Rebuilds from the stored profile and the login's kek what load_folder needs; none of this is
    // timed.
    account::UnlockedProfile unlocked;
    unlocked.secrets = *secrets;
    unlocked.account_secret = *core::open_account_secret((*profile)->wrapped_account_secret, outcome->user_id,
                                                         outcome->kek);
    unlocked.user_id = outcome->user_id;
    unlocked.writer_id = outcome->writer_id;
    auto context = account::account_context_of(unlocked);
    auto api = lockwren::client::api::new_api_client(w.server->address(), std::string_view(secrets->access_token));
    auto sink = account::no_questions_asker();
    // Restarted here so that opening the profile and creating the client don't count as chain
    // work.
    start = Clock::now();
    auto view = w.run(tree::load_folder(tree::AskUser{}, **api, *context, *sink, outcome->root_folder));
    chain_ms += ms_since(start);
    if (!view) {
      state.SkipWithError("load");
      return;
    }
    // A missing tool adds -1 in every round, so its average also comes out as -1.
    tool_ms += argon2_tool_ms(*params);
  }
  // The library's own time spans the whole loop body, including the extra derivation, the second
  // load and the tool; these counters carry the login figures.
  const double n = static_cast<double>(state.iterations());
  state.counters["login_ms"] = total_ms / n;
  state.counters["argon2id_ms"] = argon2_ms / n;
  state.counters["chain_ms"] = chain_ms / n;
  // What the other two leave over: a 300 ms login with 180 ms of Argon2id and 20 ms of chain work
  // gives 100 ms.
  state.counters["network_and_rest_ms"] = (total_ms - argon2_ms - chain_ms) / n;
  state.counters["argon2_cli_ms"] = tool_ms / n;
}
BENCHMARK(BM_LoginKnownDevice)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
