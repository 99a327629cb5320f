// One page command round trip: "toestand" on the status screen, as the page
// polls it every 2 s. Measured from the dispatcher's call to the reply: the
// task spawned on the runtime, the arguments read, the flow lock taken, the
// view model built and serialised. Reports p50 and p99 over the iterations
// and the size of the JSON answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <lockwren/app/commands.hpp>
#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/status_texts.hpp>
#include <lockwren/app/view_model.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/platform/data_protection.hpp>

namespace {

using namespace lockwren::app;
using Clock = std::chrono::steady_clock;

// A host whose every answer is empty, false or an immediate return, so the measured command meets
// no engine, no profile and no folder to open. Only runtime() and data_protection() hand out real
// objects.
struct IdleHost final : Host {
  explicit IdleHost(lockwren::client::Runtime& on) : commands_runtime(on) {}
  // Absence is reported as a successful empty result (false or nullopt), not as an FfiError, so
  // callers take their ordinary "nothing there" path.
  struct NoFiles final : LocalFiles {
    bool profile_exists() const override { return false; }
    tl::expected<bool, lockwren::client::account::FfiError> load_kek() const override { return false; }
    std::optional<std::string> read_profile_field(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> read_writer_id() const override { return std::nullopt; }
    tl::expected<std::optional<std::string>, lockwren::client::account::FfiError> load_device_secret() const override {
      return std::optional<std::string>();
    }
  } files;
  // Still a coroutine although it does nothing: co_return lets a caller await it and get control
  // straight back.
  boost::asio::awaitable<void> stop_engine() override { co_return; }
  void schedule_engine_start() override {}
  boost::asio::awaitable<void> quit_app() override { co_return; }
  bool open_sync_folder(const std::filesystem::path&) override { return false; }
  const LocalFiles& local_files() const override { return files; }
  lockwren::platform::DataProtection& data_protection() override { return *protection; }
  lockwren::client::Runtime& runtime() override { return commands_runtime; }
  bool copy_recovery_code(lockwren::core::SecretString) override { return false; }
  void clear_copied_code() override {}
  bool engine_start_running() const override { return false; }
  std::shared_ptr<lockwren::ffi::EngineFacade> engine_handle() override { return nullptr; }

  // Held by reference, so the runtime must outlive this host.
  lockwren::client::Runtime& commands_runtime;
  // Never asked to seal anything here.
  std::unique_ptr<lockwren::platform::DataProtection> protection = lockwren::platform::key_file_protection(
      std::filesystem::temp_directory_path().string());
};

// A signed-in device on its status screen with notices and two invitations.
FlowState status_screen() {
  const std::filesystem::path data = "/home/anna/.local/share/lockwren";
  FlowState flow = new_flow_state(AppPaths{data, data / "toestand.sqlite", data / "tmp", "/home/anna/Lockwren"},
                                  "werkplek", "https://lockwren.nl");
  flow.signed_in = true;
  flow.phase = Phase::status;
  flow.account_email = "anna@example.org";
  flow.status = sync_status(SyncSummary{SyncSummary::Busy{12}}, "lockwren.nl");
  add_notices(flow, {"Geaccepteerd. De map verschijnt zo in je Lockwren-map.",
                     "Accepteren lukte nu niet. Controleer je internetverbinding en probeer het zo nog eens."});
  set_offered_invites(flow, {{"3f2a1c9e-0000-4000-8000-000000000001", "ABCD EFGH IJKL MNOP", "Vakantie", false},
                             {"3f2a1c9e-0000-4000-8000-000000000002", "QRST UVWX YZ23 4567", std::nullopt, true}});
  // Names only the first invitation's id, so the second gets no details from this call. The ids
  // must match those offered above.
  merge_invitation_details(flow, {{"3f2a1c9e-0000-4000-8000-000000000001", {std::nullopt, "Bram"}}});
  return flow;
}

void BM_ToestandRoundTrip(benchmark::State& state) {
  // Declared before the app state and the host, so it is destroyed after them; the host and the
  // context both refer to it.
  lockwren::client::Runtime runtime{lockwren::client::Runtime::Options{2, 1}};
  AppState app{{}, status_screen()};
  IdleHost host(runtime);
  const CommandContext context{runtime.io_context(), app, host};
  std::vector<double> micros;
  std::size_t json_bytes = 0;
  for (auto _ : state) {
    // A promise can be fulfilled once, so each round needs a new one. The reply callbacks capture
    // it by reference, which is why the round waits for the answer before the scope ends.
    std::promise<std::string> answer;
    const auto start = Clock::now();
    // Both callbacks fulfil the promise, so a command that answers with an error also ends the
    // wait below instead of blocking it for good.
    invoke_handler(context, "toestand", "{}",
                   Reply{[&](std::string json) { answer.set_value(std::move(json)); },
                         [&](std::string error) { answer.set_value("fout: " + error); }});
    const std::string json = answer.get_future().get();
    // The clock is read after get() returns, so the sample includes waking this thread as well as
    // the command's own work.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // Overwritten each round: the counter shows the size of the last answer, not an average.
    json_bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  // at() picks percentiles by position, which only works on sorted samples.
  std::sort(micros.begin(), micros.end());
  // Takes the sample at q * (n - 1), rounded down, without interpolating. With 20,000 samples p50
  // is index 9,999 (from 9,999.5) and p99 is index 19,799 (from 19,799.01). The empty check also
  // keeps size() - 1 from wrapping round.
  auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
}
// Real time is used because the benchmark thread mostly sleeps in get() while the runtime works;
// its own CPU time would miss that.
BENCHMARK(BM_ToestandRoundTrip)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same without the runtime hop: lock-free build and serialise only.
void BM_BuildAndSerialize(benchmark::State& state) {
  // Built once outside the loop, so filling in the screen is not part of the figure.
  const FlowState flow = status_screen();
  for (auto _ : state) {
    auto json = serialize_view_model(build_view_model(flow));
    benchmark::DoNotOptimize(json->data());
  }
}
BENCHMARK(BM_BuildAndSerialize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
