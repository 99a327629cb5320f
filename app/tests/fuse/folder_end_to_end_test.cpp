// The synchronised folder end to end, as a user meets it: two devices of one
// account on the loopback server, each running the program's engine host in
// a child process (the test program again, so that it can be killed) with
// its folder mounted, and ordinary tools in further child processes. A third
// device of the account, without a folder, puts files on the server and
// reads back what reached it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <lockwren/app/data_dir.hpp>
#include <lockwren/app/engine_host.hpp>
#include <lockwren/app/folder_owner.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/app/sign_out.hpp>
#include <lockwren/app/sync_folder.hpp>
#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/testing/temp_dir.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/ffi/engine_open.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/platform/cf/fuse_front.hpp>
#include <lockwren/platform/data_protection.hpp>
#include <lockwren/platform/question.hpp>
#include <lockwren/provider/win/registration.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/push_unit.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/pins.hpp>

#include "cf/fuse_test_support.hpp"
#include "loopback_server.hpp"
#include "other_device.hpp"

namespace lockwren::app {
namespace {

namespace fs = std::filesystem;
namespace account = client::account;
using namespace std::chrono_literals;
using platform::cf::test::run_tool;

constexpr std::string_view kFolderPassword = "paard batterij nietje";
constexpr std::string_view kFolderEmail = "femke@example.org";

template <class T>
T await_on(client::Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.io_context(), std::move(task), boost::asio::use_future).get();
}

template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string bytes_for(std::size_t size, char salt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(salt + (i * 7 + i / 13) % 26);
  return bytes;
}

// One device's own home: its XDG tree, data directory and folder.
struct DeviceTree {
  fs::path base;
  fs::path home() const { return base / "home"; }
  fs::path data_home() const { return base / "data"; }
  AppPaths paths() const {
    const fs::path data = data_home() / "lockwren";
    return AppPaths{data, data / "toestand.sqlite", data / "tmp", home() / "Lockwren"};
  }
  fs::path root() const { return paths().sync_root; }
  std::string at(std::string_view relative) const { return (root() / relative).string(); }
  std::unique_ptr<platform::DataProtection> protection() const {
    return platform::key_file_protection(data_home().string());
  }
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", home().string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"XDG_CONFIG_HOME", (base / "config").string()},
            {"XDG_RUNTIME_DIR", (base / "runtime").string()}};
  }
};

// A running engine host in a child process.
struct HostChild {
  pid_t pid = -1;
  fs::path ready;
  fs::path stop;
  fs::path output;
  fs::path questions;  // every question the host asked, each answered Cancel
  // Each question stays open until this file appears (a minute at most).
  fs::path answer() const { return questions.string() + ".antwoord"; }
};

// The user's side of the host's questions: each text written to a file,
// then Cancel once the answer file appears, as a person answers later.
class RecordedQuestions final : public platform::Questions {
 public:
  explicit RecordedQuestions(fs::path file) : file_(std::move(file)) {}
  bool ask_ok_cancel(std::string_view, std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      std::ofstream(file_, std::ios::app) << text << "\n---\n";
    }
    (void)within(60s, [&] { return fs::exists(file_.string() + ".antwoord"); });
    return false;
  }

 private:
  std::mutex mutex_;
  fs::path file_;
};

class FolderEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOCKWREN_REQUIRE_FUSE();
    auto started = testserver::testing::LoopbackServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    // Three devices sign in within one code period.
    server_->driver().control("/_test/settings", {{"totp_replay_check", false}});
    for (const char* name : {"a", "b", "c"}) {
      DeviceTree tree{temp_.path() / name};
      for (const char* dir : {"home", "data", "config", "runtime"}) fs::create_directories(tree.base / dir);
      fs::permissions(tree.base / "runtime", fs::perms::owner_all);
      fs::create_directories(tree.paths().tmp);
      trees_.push_back(tree);
    }
    ASSERT_NO_FATAL_FAILURE(enrol(a()));
    ASSERT_NO_FATAL_FAILURE(log_in(b()));
    ASSERT_NO_FATAL_FAILURE(log_in(c()));
    ASSERT_NO_FATAL_FAILURE(open_observer());
  }

  void TearDown() override {
    for (auto& host : hosts_) stop_host(host);
    // What the hosts logged, kept for a failed test when asked.
    if (const char* keep = std::getenv("LOCKWREN_E2E_KEEP"); keep != nullptr && HasFailure()) {
      const fs::path into = fs::path(keep) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
      fs::create_directories(into);
      for (const auto& host : hosts_)
        fs::copy_file(host.output, into / host.output.filename(), fs::copy_options::overwrite_existing);
    }
    observer_.reset();
    runtime_.stop();
    for (const auto& tree : trees_) (void)platform::cf::clear_stale_root_mount(tree.root());
  }

  const DeviceTree& a() const { return trees_[0]; }
  const DeviceTree& b() const { return trees_[1]; }
  const DeviceTree& c() const { return trees_[2]; }

  // own_folder: the folder is marked as this account's, as after a first start.
  void keep_secrets(const DeviceTree& tree, const account::LoginOutcome& outcome,
                    std::optional<core::SecretBytes> check, bool own_folder = true) {
    auto protection = tree.protection();
    LoginSecrets secrets{core::SecretBytes(outcome.kek.view()), std::move(check),
                         client::wire::format_uuid(outcome.writer_id)};
    writers_[tree.base] = client::wire::format_uuid(outcome.writer_id);
    ASSERT_TRUE(persist_login_secrets(*protection, tree.paths().data_dir, std::move(secrets)));
    if (own_folder) {
      ASSERT_TRUE(write_folder_owner(tree.paths().data_dir, tree.root(), std::string(kFolderEmail)));
    }
  }

  void enrol(const DeviceTree& tree) {
    auto invitation = server_->driver().control("/_test/invitations", {{"email", kFolderEmail}});
    auto pending = await_on(runtime_,
                            account::accept_invitation(runtime_.blocking_pool(), server_->address(),
                                                       core::SecretString(invitation["token"].get<std::string>()),
                                                       core::SecretString(kFolderPassword)));
    ASSERT_TRUE(pending);
    ASSERT_TRUE(await_on(runtime_, account::start_totp(*pending)));
    const core::ByteArray<32> check = (*pending)->check_tag;
    auto outcome = await_on(
        runtime_, account::finish_totp_enrollment(*pending, server_->driver().totp_code(std::string(kFolderEmail)),
                                                  "werkplek-a", tree.paths().data_dir, account::RootFolderArgs{}));
    ASSERT_TRUE(outcome);
    keep_secrets(tree, *outcome, core::SecretBytes(core::ByteView(check)));
  }

  void log_in(const DeviceTree& tree, bool own_folder = true) {
    auto pending = await_on(
        runtime_, account::start_login(runtime_.blocking_pool(), server_->address(), tree.paths().data_dir,
                                       std::string(kFolderEmail), core::SecretString(kFolderPassword), "werkplek"));
    ASSERT_TRUE(pending);
    account::RootFolderArgs args{client::tree::AskUser{}, account::no_questions_asker(), false};
    auto outcome = await_on(
        runtime_, account::login_second_factor(
                      runtime_.blocking_pool(),
                      client::api::TotpCode{core::SecretString(server_->driver().totp_code(std::string(kFolderEmail)))},
                      std::move(*pending), std::nullopt, std::move(args)));
    ASSERT_TRUE(outcome);
    keep_secrets(tree, *outcome, std::nullopt, own_folder);
  }

  // Device C's engine, in this process: it has no folder of its own.
  void open_observer() {
    auto protection = c().protection();
    auto key = read_sealed_key(*protection, c().paths().data_dir, "kek.dpapi");
    ASSERT_TRUE(key && *key);
    sync::EngineOptions options;
    options.profile_dir = c().paths().data_dir;
    options.database_path = c().paths().database;
    options.folder_root = c().root();
    options.holder_base = "waarnemer";
    auto opened = await_on(runtime_, ffi::open_engine(runtime_, options, core::SecretBytes((**key).view())));
    ASSERT_TRUE(opened);
    observer_ = *opened;
    ASSERT_NO_FATAL_FAILURE(observe());
    auto root = observer_->root_item_view();
    ASSERT_TRUE(root && *root);
    root_key_ = (*root)->key;
    unit_ = *ffi::parse_unit_key(root_key_.substr(0, root_key_.find('/')));
  }

  // The server's account root as device C sees it now.
  void observe() {
    ASSERT_TRUE(await_on(runtime_, sync::refresh_folder_list(observer_->engine())));
    auto root = observer_->root_folder_id();
    ASSERT_TRUE(root && *root);
    auto unit = ffi::parse_unit_key(**root);
    ASSERT_TRUE(unit);
    ASSERT_TRUE(await_on(runtime_, sync::pull_unit(observer_->engine(), *unit, sync::PullOptions{})));
  }

  // A file of three blocks in the root whose middle block the server sends
  // damaged, listed in A's mounted folder: its content.
  std::string damaged_in_the_middle(const std::string& name, char fill) {
    constexpr std::size_t kBlock = sync::kEngineSizeLimit;
    std::string big = bytes_for(2 * kBlock + 100'000, fill);
    const std::string key = put_on_server(root_key_, name, big);
    observe();
    const auto ids = ffi::parse_item_key(key);
    if (!ids) throw std::runtime_error("item key");
    auto node = sync::with_read_tx(*observer_->engine()->store, [&](sync::Transaction& tx) {
      return sync::get_node(tx.db(), ids->first, ids->second);
    });
    if (!node || !*node || (*node)->chunks.size() != 3) throw std::runtime_error("three blocks");
    server_->driver().control("/_test/faults",
                              {{"method", "GET"},
                               {"path", "/api/v1/folders/*/blocks/" + core::to_hex((*node)->chunks[1].id)},
                               {"action", "corrupt_block"}});
    start_host(a());
    if (!tool_shows({"ls", a().root().string()}, name)) throw std::runtime_error("not listed");
    return big;
  }

  // A file device C puts on the server under `parent_key`: its item key.
  std::string put_on_server(const std::string& parent_key, const std::string& name, const std::string& content) {
    const fs::path source = c().paths().data_dir / ("bron-" + name);
    write_text(source, content);
    auto queued = observer_->queue_new_file(parent_key, name, source.string(), false);
    EXPECT_TRUE(queued) << name;
    EXPECT_TRUE(await_on(runtime_, sync::push_unit(observer_->engine(), unit_, true)));
    return queued ? queued->item.key : std::string();
  }
  std::string folder_on_server(const std::string& name) {
    auto queued = observer_->queue_new_folder(root_key_, name);
    EXPECT_TRUE(queued) << name;
    EXPECT_TRUE(await_on(runtime_, sync::push_unit(observer_->engine(), unit_, true)));
    return queued ? queued->item.key : std::string();
  }

  // The item with this key as the server last gave it to device C.
  std::optional<ffi::ItemRecord> on_server(const std::string& key) {
    observe();
    auto item = observer_->item_view(key);
    if (!item || !*item) return std::nullopt;
    return **item;
  }
  std::optional<ffi::ItemRecord> named_on_server(const std::string& parent_key, const std::string& name) {
    observe();
    auto children = observer_->list_children(parent_key);
    if (!children) return std::nullopt;
    for (const auto& child : *children) {
      if (child.name == name && !child.trashed) return child;
    }
    return std::nullopt;
  }

  // The device has confirmed the sharer's keys, as accepting the sharer's
  // invitation does.
  void confirm_sharer(const DeviceTree& tree, const sync::test::OtherDevice& sharer, const std::string& email) {
    auto store = sync::open_store(tree.paths().database, sync::system_clock());
    ASSERT_TRUE(store);
    const core::AccountPublicKeys keys = sync::test::account_keys_of(sharer.account);
    auto pinned = sync::with_write_tx(**store, [&](sync::Transaction& tx) {
      return sync::upsert_pin(tx.db(), sync::PinRow{keys.user_id, core::account_public_keys_payload(keys),
                                                    core::account_fingerprint(keys), email, 1, true});
    });
    ASSERT_TRUE(pinned);
  }

  HostChild& start_host(const DeviceTree& tree) {
    const std::string tag = tree.base.filename().string() + "-" + std::to_string(++host_runs_);
    HostChild host{-1, temp_.path() / ("klaar-" + tag), temp_.path() / ("stop-" + tag),
                   temp_.path() / ("host-" + tag + ".out"), temp_.path() / ("vragen-" + tag)};
    auto env = tree.environment();
    env.emplace_back("LOCKWREN_E2E_SERVER", server_->address());
    env.emplace_back("LOCKWREN_E2E_EMAIL", std::string(kFolderEmail));
    env.emplace_back("LOCKWREN_E2E_READY", host.ready.string());
    env.emplace_back("LOCKWREN_E2E_STOP", host.stop.string());
    env.emplace_back("LOCKWREN_E2E_QUESTIONS", host.questions.string());
    host.pid = platform::cf::test::start_test_child("FolderHostChild.RunsTheEngineHostUntilAskedToStop", env,
                                                    host.output);
    EXPECT_GT(host.pid, 0);
    hosts_.push_back(host);
    const bool ready = within(120s, [&] { return fs::exists(host.ready) || !alive(host); });
    if (!ready || !fs::exists(host.ready)) {
      ADD_FAILURE() << "host not ready\n" << file_text(host.output);
      // It reads its stop file only once ready: ended here, its mount too.
      if (alive(host)) kill_host(hosts_.back());
      (void)platform::cf::clear_stale_root_mount(tree.root());
    }
    return hosts_.back();
  }
  static bool alive(const HostChild& host) { return host.pid > 0 && ::waitpid(host.pid, nullptr, WNOHANG) == 0; }
  void stop_host(HostChild& host) {
    if (host.pid <= 0) return;
    write_text(host.stop, "stop");
    if (!within(60s, [&] { return ::waitpid(host.pid, nullptr, WNOHANG) != 0; })) {
      ADD_FAILURE() << "host did not stop\n" << file_text(host.output);
      ::kill(host.pid, SIGKILL);
      platform::cf::test::wait_child(host.pid);
    }
    host.pid = -1;
  }
  // The sign-out of the settings screen, after which the host ends.
  void sign_out_host(HostChild& host) {
    // Whole before it appears: the host reads it once it sees the name.
    write_text(host.stop.string() + ".nieuw", "uitloggen");
    fs::rename(host.stop.string() + ".nieuw", host.stop);
    EXPECT_TRUE(within(60s, [&] { return !alive(host); })) << file_text(host.output);
    host.pid = -1;
  }
  void kill_host(HostChild& host) {
    ::kill(host.pid, SIGKILL);
    EXPECT_EQ(platform::cf::test::wait_child(host.pid), 128 + SIGKILL);
    host.pid = -1;
  }
  // Runs `args` until its output holds `wanted` (the device's rounds bring
  // remote changes in their own time).
  bool tool_shows(const std::vector<std::string>& args, const std::string& wanted,
                  std::chrono::milliseconds limit = 60s) {
    std::string last;
    const bool seen = within(limit, [&] {
      const auto run = run_tool(args);
      last = run.out + run.err;
      return run.status == 0 && run.out.find(wanted) != std::string::npos;
    });
    if (!seen) ADD_FAILURE() << "not seen: " << wanted << "\nlast output:\n" << last;
    return seen;
  }

  client::testing::TempDir temp_;
  std::unique_ptr<testserver::testing::LoopbackServer> server_;
  std::vector<DeviceTree> trees_;
  std::vector<HostChild> hosts_;
  std::shared_ptr<ffi::EngineFacade> observer_;
  std::string root_key_;
  sync::Uuid unit_{};
  int host_runs_ = 0;
  std::map<fs::path, std::string> writers_;  // each device's writer id
  client::Runtime runtime_{client::Runtime::Options{2, 2}};
};

TEST_F(FolderEndToEndTest, TheServersTreeAppearsAndAFileCopiedInOnOneDeviceIsReadOnTheOther) {
  const std::string letter = bytes_for(300'000, 'l');
  const std::string folder = folder_on_server("Documenten");
  put_on_server(folder, "brief.txt", letter);
  put_on_server(root_key_, "notities.txt", "boodschappen\n");

  start_host(a());
  start_host(b());
  ASSERT_TRUE(tool_shows({"ls", "-l", a().root().string()}, "notities.txt"));
  const auto listing = run_tool({"ls", "-l", a().at("Documenten")});
  EXPECT_NE(listing.out.find(" 300000 "), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("brief.txt"), std::string::npos) << listing.out;
  const auto cat = run_tool({"cat", a().at("Documenten/brief.txt")});
  ASSERT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, letter);
  const auto state = run_tool(
      {"getfattr", "--only-values", "-n", std::string(platform::cf::kStateAttribute), a().at("Documenten/brief.txt")});
  EXPECT_NE(state.out.find("hydrated"), std::string::npos) << state.out << state.err;

  const fs::path source = temp_.path() / "foto.jpg";
  const std::string photo = bytes_for(2'500'000, 'f');
  write_text(source, photo);
  const auto copied = run_tool({"cp", source.string(), a().at("Documenten/foto.jpg")});
  ASSERT_EQ(copied.status, 0) << copied.err;
  ASSERT_TRUE(tool_shows({"ls", b().at("Documenten")}, "foto.jpg", 90s));
  const auto read_on_b = run_tool({"cat", b().at("Documenten/foto.jpg")});
  ASSERT_EQ(read_on_b.status, 0) << read_on_b.err;
  EXPECT_EQ(read_on_b.out == photo, true) << read_on_b.out.size();
  const auto arrived = named_on_server(folder, "foto.jpg");
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->size, photo.size());
}

TEST_F(FolderEndToEndTest, RenamesInTheFolderReachTheServerAsRenamesAndARemovedFileItsTrash) {
  const std::string plan = put_on_server(root_key_, "plan.txt", "eerst dit\n");
  const std::string foo = put_on_server(root_key_, "Foo", "hoofdletter\n");
  const std::string old = put_on_server(root_key_, "oud.txt", "weg ermee\n");
  start_host(a());
  ASSERT_TRUE(tool_shows({"ls", a().root().string()}, "plan.txt"));
  ASSERT_TRUE(tool_shows({"ls", a().root().string()}, "Foo"));
  ASSERT_TRUE(tool_shows({"ls", a().root().string()}, "oud.txt"));

  const auto removed = run_tool({"rm", a().at("oud.txt")});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(within(60s, [&] {
    const auto item = on_server(old);
    return item && item->trashed;
  })) << "the removed file is not in the server's trash";

  const auto moved = run_tool({"mv", a().at("plan.txt"), a().at("planning.txt")});
  ASSERT_EQ(moved.status, 0) << moved.err;
  const auto case_only = run_tool({"mv", a().at("Foo"), a().at("foo")});
  ASSERT_EQ(case_only.status, 0) << case_only.err;
  EXPECT_TRUE(within(60s, [&] {
    const auto file = on_server(plan);
    const auto dir = on_server(foo);
    return file && file->name == "planning.txt" && !file->trashed && dir && dir->name == "foo" && !dir->trashed;
  })) << "the server still has the old names";
  const auto listing = run_tool({"ls", a().root().string()});
  EXPECT_EQ(listing.out, "foo\nplanning.txt\n");
  EXPECT_EQ(run_tool({"cat", a().at("planning.txt")}).out, "eerst dit\n");
}

// The server sends the second of three blocks damaged: a reader of the first
// bytes gets them, and cat gets the good beginning, at most the first block,
// then an input/output error, never a byte that is not the file's.
TEST_F(FolderEndToEndTest, AReaderOfAFileWithADamagedBlockGetsItsGoodBeginningThenAnErrorNeverWrongBytes) {
  constexpr std::size_t kBlock = sync::kEngineSizeLimit;
  const std::string big = damaged_in_the_middle("beschadigd.bin", 'd');

  const auto head = run_tool({"head", "-c", "4096", a().at("beschadigd.bin")});
  ASSERT_EQ(head.status, 0) << head.err;
  EXPECT_TRUE(head.out == big.substr(0, 4096));
  const auto cat = run_tool({"cat", a().at("beschadigd.bin")});
  EXPECT_NE(cat.status, 0);
  EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
  EXPECT_LE(cat.out.size(), kBlock);
  EXPECT_TRUE(cat.out == big.substr(0, cat.out.size())) << cat.out.size();
}

// The server sends the middle of three blocks damaged: a read of the last
// block, the first read of the file, gets that block's bytes without
// waiting for the blocks before it; a read in the damaged block gets an
// input/output error, never its bytes.
TEST_F(FolderEndToEndTest, AReadOfTheLastBlockGetsItsBytesAndAReadInADamagedBlockAnError) {
  constexpr std::size_t kBlock = sync::kEngineSizeLimit;
  const std::string big = damaged_in_the_middle("staart.bin", 'e');

  const std::size_t last_unit = (2 * kBlock + 8192) / 4096;
  const auto tail = run_tool(
      {"dd", "if=" + a().at("staart.bin"), "bs=4096", "skip=" + std::to_string(last_unit), "count=1", "status=none"});
  ASSERT_EQ(tail.status, 0) << tail.err;
  EXPECT_TRUE(tail.out == big.substr(last_unit * 4096, 4096)) << tail.out.size();
  const auto bad = run_tool({"dd", "if=" + a().at("staart.bin"), "bs=4096",
                             "skip=" + std::to_string((kBlock + 8192) / 4096), "count=1", "status=none"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("Input/output error"), std::string::npos) << bad.err;
  EXPECT_TRUE(bad.out.empty()) << bad.out.size();
}

TEST_F(FolderEndToEndTest, KillingTheHostDuringAReadLosesNothingAndTheNextStartCleansTheMount) {
  const std::string big = bytes_for(6'000'000, 'g');
  put_on_server(root_key_, "groot.bin", big);
  put_on_server(root_key_, "klein.txt", "klein\n");
  HostChild& first = start_host(a());
  ASSERT_TRUE(tool_shows({"ls", a().root().string()}, "groot.bin"));

  // Every block arrives late, so the read is still waiting when the host dies.
  server_->driver().control(
      "/_test/faults",
      {{"method", "GET"}, {"path", "/api/v1/folders/*/blocks/*"}, {"action", "delay_ms"}, {"delay_ms", 3000}});
  // Written just before the host dies, so it may not have been sent yet.
  const fs::path source = temp_.path() / "verslag.txt";
  write_text(source, "net bewaard\n");
  ASSERT_EQ(run_tool({"cp", source.string(), a().at("verslag.txt")}).status, 0);
  const fs::path cat_out = temp_.path() / "cat.out";
  const pid_t reader = platform::cf::test::start_tool({"cat", a().at("groot.bin")}, cat_out);
  ASSERT_GT(reader, 0);
  std::this_thread::sleep_for(1s);
  kill_host(first);
  EXPECT_NE(platform::cf::test::wait_child(reader), 0) << "a read of a dead mount cannot succeed";
  server_->driver().http().request("DELETE", "/_test/faults");

  const HostChild& second = start_host(a());
  EXPECT_NE(file_text(second.output).find("oude koppeling van de Lockwren-map losgemaakt"), std::string::npos)
      << file_text(second.output);
  ASSERT_TRUE(tool_shows({"ls", a().root().string()}, "groot.bin"));
  EXPECT_EQ(run_tool({"ls", a().root().string()}).out, "groot.bin\nklein.txt\nverslag.txt\n");
  const auto cat = run_tool({"cat", a().at("groot.bin")});
  ASSERT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out == big, true) << cat.out.size();
  EXPECT_EQ(run_tool({"cat", a().at("klein.txt")}).out, "klein\n");
  EXPECT_EQ(run_tool({"cat", a().at("verslag.txt")}).out, "net bewaard\n");
  EXPECT_TRUE(within(60s, [&] { return named_on_server(root_key_, "verslag.txt").has_value(); }))
      << "the file written before the host died never reached the server";
}

TEST_F(FolderEndToEndTest, SigningOutLeavesEveryHydratedFileInThePlainFolderAndTheNextLoginSetsItAside) {
  const std::string folder = folder_on_server("Documenten");
  put_on_server(folder, "brief.txt", "beste Anna\n");
  put_on_server(folder, "ongelezen.txt", "nooit geopend\n");
  put_on_server(root_key_, "lijst.txt", "melk\n");
  HostChild& host = start_host(a());
  ASSERT_TRUE(tool_shows({"ls", a().at("Documenten")}, "ongelezen.txt"));
  ASSERT_EQ(run_tool({"cat", a().at("Documenten/brief.txt")}).out, "beste Anna\n");
  const fs::path source = temp_.path() / "eigen.txt";
  write_text(source, "van mij\n");
  ASSERT_EQ(run_tool({"cp", source.string(), a().at("eigen.txt")}).status, 0);
  ASSERT_TRUE(within(60s, [&] { return named_on_server(root_key_, "eigen.txt").has_value(); }));

  sign_out_host(host);
  EXPECT_FALSE(platform::cf::is_mount_point(a().root()));
  EXPECT_EQ(run_tool({"cat", a().at("Documenten/brief.txt")}).out, "beste Anna\n");
  EXPECT_EQ(run_tool({"cat", a().at("eigen.txt")}).out, "van mij\n");
  EXPECT_EQ(run_tool({"ls", "-A", a().root().string(), a().at("Documenten")}).out,
            a().root().string() + ":\nDocumenten\neigen.txt\n\n" + a().at("Documenten") + ":\nbrief.txt\n");
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(a().paths().data_dir / "plaatshouders", ec) || ec) << "content stayed in the data directory";

  // The marker went with the sign-out, so the next login sets the folder
  // aside (nothing of it is sent again) and the server's files come back.
  ASSERT_NO_FATAL_FAILURE(log_in(a(), false));
  start_host(a());
  ASSERT_TRUE(tool_shows({"ls", a().root().string()}, "lijst.txt"));
  EXPECT_EQ(run_tool({"ls", a().root().string()}).out, "Documenten\neigen.txt\nlijst.txt\n");
  EXPECT_EQ(run_tool({"cat", a().at("Documenten/brief.txt")}).out, "beste Anna\n");
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(a().home())) {
    if (entry.path().filename().string().starts_with("Lockwren (vorig account ")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(file_text(aside[0] / "Documenten" / "brief.txt"), "beste Anna\n");
  EXPECT_EQ(file_text(aside[0] / "eigen.txt"), "van mij\n");
  observe();
  auto on_server_now = observer_->list_children(root_key_);
  ASSERT_TRUE(on_server_now);
  std::vector<std::string> names;
  for (const auto& child : *on_server_now) {
    if (!child.trashed) names.push_back(child.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Documenten", "eigen.txt", "lijst.txt"})) << "nothing doubled";
}

// Another device signs this one out: the host stops, and the file read
// here stays readable in the plain folder.
TEST_F(FolderEndToEndTest, ADeviceSignedOutElsewhereKeepsItsHydratedFilesInThePlainFolder) {
  put_on_server(root_key_, "brief.txt", "beste Anna\n");
  put_on_server(root_key_, "lijst.txt", "melk\n");
  HostChild& host = start_host(a());
  ASSERT_TRUE(tool_shows({"ls", a().root().string()}, "lijst.txt"));
  ASSERT_EQ(run_tool({"cat", a().at("brief.txt")}).out, "beste Anna\n");
  server_->driver().control("/_test/devices/" + writers_[a().base] + "/revoke");
  EXPECT_TRUE(within(60s, [&] { return !platform::cf::is_mount_point(a().root()); })) << file_text(host.output);
  EXPECT_TRUE(within(10s, [&] {
    return run_tool({"ls", a().root().string()}).out == "brief.txt\n";
  })) << run_tool({"ls", a().root().string()}).out;
  EXPECT_EQ(run_tool({"cat", a().at("brief.txt")}).out, "beste Anna\n");
}

// The shared folder may already hold the provider's hidden desktop.ini,
// which `rm -r` cannot see: the refusal must come all the same.
TEST_F(FolderEndToEndTest, RemovingASharedFoldersMountPointIsRefusedAndAsksOneQuestion) {
  // Bob shares an empty folder with this account; device A confirmed him.
  auto bob = sync::test::other_account(*server_, "bob@voorbeeld.nl");
  sync::test::make_unit(runtime_, bob, "Vakantie");
  sync::test::add_member(runtime_, bob, sync::test::account_keys_of(observer_->engine()->trust.value.account),
                         std::string(kFolderEmail), core::Role::Writer);
  ASSERT_NO_FATAL_FAILURE(confirm_sharer(a(), bob, "bob@voorbeeld.nl"));
  const HostChild& host = start_host(a());
  ASSERT_TRUE(tool_shows({"ls", a().root().string()}, "Vakantie", 90s));

  const auto removed = run_tool({"rm", "-r", a().at("Vakantie")});
  EXPECT_NE(removed.status, 0) << "the mount point went";
  EXPECT_TRUE(fs::is_directory(a().at("Vakantie")));
  const std::string asked = "Deze map wordt gedeeld: \u201CVakantie\u201D.";
  EXPECT_TRUE(within(30s, [&] { return file_text(host.questions).find(asked) != std::string::npos; }))
      << removed.err << file_text(host.questions) << file_text(host.output);
  // A second attempt while the question is open asks nothing more.
  EXPECT_NE(run_tool({"rm", "-r", a().at("Vakantie")}).status, 0);
  std::this_thread::sleep_for(3s);
  const std::string questions = file_text(host.questions);
  EXPECT_EQ(questions.find(asked), questions.rfind(asked)) << questions;
  write_text(host.answer(), "annuleren");
  // The shared unit itself is untouched on the server.
  const auto kept = named_on_server(root_key_, "Vakantie");
  EXPECT_TRUE(!kept || !kept->trashed);
}

// Both devices' folders mounted: what people do on the two at about the
// same moment must leave both with the same tree, nothing lost.
class TwoMountsTest : public FolderEndToEndTest {
 protected:
  static constexpr std::string_view kUnreadable = "onleesbaar: ";
  // A script of ordinary tools run in the device's folder.
  static platform::cf::test::ToolRun on(const DeviceTree& tree, const std::string& script) {
    return run_tool({"sh", "-c", "cd \"$1\" && " + script, "sh", tree.root().string()});
  }
  // Every entry with its kind, and every file with its bytes' digest: what
  // two devices must agree on. A file that cannot be read fails the run.
  static std::string tree_of(const DeviceTree& tree) {
    // Listed before it is sorted: in a pipe, md5sum's failure would be lost.
    const auto listed = on(tree,
                           "l=$(find . -mindepth 1 -type d -printf 'map %P\\n' && "
                           "find . -mindepth 1 -type f -exec md5sum {} +) && printf '%s\\n' \"$l\" | LC_ALL=C sort");
    if (listed.status != 0) return std::string(kUnreadable) + listed.err + listed.out;
    return listed.out;
  }
  // Waits until both trees are the same on two looks a second apart, with
  // `fence` (a file made last on each device) in them.
  bool settled(const std::vector<std::string>& fences, std::chrono::seconds limit = 150s) {
    std::string before;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const std::string on_a = tree_of(a());
      const std::string on_b = tree_of(b());
      bool fenced = true;
      for (const auto& fence : fences) fenced = fenced && on_a.find(fence) != std::string::npos;
      const bool readable = !on_a.starts_with(kUnreadable) && !on_b.starts_with(kUnreadable);
      if (on_a == on_b && fenced && readable && on_a == before) return true;
      before = on_a == on_b ? on_a : std::string();
      last_a_ = on_a;
      last_b_ = on_b;
      std::this_thread::sleep_for(1s);
    }
    ADD_FAILURE() << "the devices did not settle\nA:\n"
                  << last_a_ << "B:\n"
                  << last_b_ << "server:\n"
                  << server_tree(root_key_, "") << last_lines_of_hosts();
    return false;
  }
  // The server's entries (trashed ones too) with key, version and bytes'
  // digest: which device is behind, when two end apart.
  std::string server_tree(const std::string& parent_key, const std::string& indent) {
    observe();
    auto children = observer_->list_children(parent_key);
    if (!children) return indent + "?\n";
    std::string out;
    for (const auto& child : *children) {
      out += indent + child.name + " " + child.key + " v" + std::to_string(child.version) + " " +
             child.content_hash.value_or("-").substr(0, 12) + (child.trashed ? " weg" : "") + "\n";
      if (child.is_folder && !child.trashed) out += server_tree(child.key, indent + "  ");
    }
    return out;
  }
  // The end of each host's log.
  std::string last_lines_of_hosts() const {
    std::string out;
    for (const auto& host : hosts_) {
      const std::string text = file_text(host.output);
      std::size_t from = text.size();
      for (int lines = 0; lines < 120 && from > 0; ++lines) {
        const std::size_t end = text.rfind('\n', from - 1);
        from = end == std::string::npos ? 0 : end;
      }
      out += "--- " + host.output.filename().string() + "\n" + text.substr(from);
    }
    return out;
  }
  // A fence file written last on each device, then both settled with them.
  bool fenced_and_settled(const std::string& tag) {
    const std::string fence = "klaar-" + tag;
    if (on(a(), "echo a > " + fence + "-a && echo b > '" + b().at(fence + "-b") + "'").status != 0) return false;
    return settled({fence + "-a", fence + "-b"});
  }
  // Each line in some file on both devices.
  void expect_lines_on_both(const std::vector<std::string>& lines) {
    for (const DeviceTree* tree : {&a(), &b()}) {
      for (const auto& line : lines) {
        EXPECT_FALSE(on(*tree, "grep -rlxF -- '" + line + "' .").out.empty()) << line << " lost on " << tree->base;
      }
    }
  }
  // A push has been taken by the server since its request log was cleared.
  bool landed_since_cleared() {
    return within(60s, [&] {
      for (const auto& entry : server_->driver().request_log()) {
        const std::string path = entry.value("path", "");
        if (entry.value("method", "") == "POST" && path.ends_with("/changes") && entry.value("status", 0) == 200) {
          return true;
        }
      }
      return false;
    });
  }
  // Neither device fetches the changes list until the faults are cleared;
  // what lands is counted from here.
  void blind_both() {
    server_->driver().control("/_test/faults",
                              {{"method", "GET"}, {"path", "/api/v1/folders/*/changes"}, {"action", "drop"}});
    server_->driver().clear_request_log();
  }
  std::string names_on_server(const std::string& parent_key) {
    observe();
    std::string names;
    auto children = observer_->list_children(parent_key);
    if (!children) return "?";
    std::vector<std::string> sorted;
    for (const auto& child : *children) {
      if (!child.trashed) sorted.push_back(child.name);
    }
    std::sort(sorted.begin(), sorted.end());
    for (const auto& name : sorted) names += name + "\n";
    return names;
  }

  std::string last_a_, last_b_;
};

// A case-only or NFC/NFD rename on one device, applied to the other's mount,
// must come back from neither as a rename of its own; a folder's case-only
// rename survives a restart.
TEST_F(TwoMountsTest, SpellingOnlyRenamesEndTheSameOnBothDevicesAndSurviveARestart) {
  const std::string nfc = "caf\u00e9.txt";
  const std::string nfd = "cafe\u0301.txt";
  put_on_server(root_key_, "Plan.md", "plan\n");
  put_on_server(root_key_, nfc, "koffie\n");
  const std::string folder = folder_on_server("Foo");
  put_on_server(folder, "in.txt", "binnen\n");
  start_host(a());
  start_host(b());
  for (const DeviceTree* tree : {&a(), &b()}) ASSERT_TRUE(tool_shows({"ls", tree->at("Foo")}, "in.txt"));

  ASSERT_EQ(on(a(), "mv Plan.md plan.md && mv '" + nfc + "' '" + nfd + "' && mv -T Foo foo").status, 0);
  ASSERT_EQ(on(a(), "echo a > klaar-a.txt").status, 0);
  ASSERT_TRUE(settled({"klaar-a.txt"}));
  const std::string wanted = nfd + "\nfoo\nklaar-a.txt\nplan.md\n";
  EXPECT_EQ(on(a(), "LC_ALL=C ls").out, wanted);
  EXPECT_EQ(on(b(), "LC_ALL=C ls").out, wanted);
  // Nothing puts an old spelling back later.
  ASSERT_EQ(on(b(), "echo b > klaar-b.txt").status, 0);
  ASSERT_TRUE(settled({"klaar-a.txt", "klaar-b.txt"}));
  EXPECT_EQ(names_on_server(root_key_), nfd + "\nfoo\nklaar-a.txt\nklaar-b.txt\nplan.md\n");

  stop_host(hosts_[0]);
  start_host(a());
  ASSERT_TRUE(tool_shows({"ls", a().root().string()}, "klaar-b.txt"));
  ASSERT_EQ(on(a(), "echo a > weer-a.txt").status, 0);
  ASSERT_TRUE(settled({"weer-a.txt"}));
  const std::string after = nfd + "\nfoo\nklaar-a.txt\nklaar-b.txt\nplan.md\nweer-a.txt\n";
  EXPECT_EQ(on(a(), "LC_ALL=C ls").out, after);
  EXPECT_EQ(names_on_server(root_key_), after);
}

// A file put over another under another spelling of its name (an editor's
// save: a temporary file renamed over `PLAN.md` as `Plan.md`; or `mv` of one
// file over another, NFD over NFC) is a new version with that spelling, on
// both devices.
TEST_F(TwoMountsTest, AFilePutOverAnotherUnderAnotherSpellingHasThatSpellingOnBothDevices) {
  start_host(a());
  start_host(b());
  struct Case {
    std::string setup;    // on A, the first file then seen on B
    std::string seen;     // its name
    std::string command;  // on A
    std::string name;     // the spelling both end with, holding "twee"
  };
  const std::string nfc = "caf\u00e9.txt";
  const std::string nfd = "cafe\u0301.txt";
  const std::vector<Case> cases = {
      {"echo een > PLAN.md", "PLAN.md", "printf 'twee\\n' > .plan.tmp && sync .plan.tmp && mv -f .plan.tmp Plan.md",
       "Plan.md"},
      {"echo een > '" + nfc + "' && echo twee > ander.txt", nfc, "mv -f ander.txt '" + nfd + "'", nfd},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    ASSERT_EQ(on(a(), c.setup).status, 0);
    ASSERT_TRUE(tool_shows({"cat", b().at(c.seen)}, "een"));
    ASSERT_EQ(on(a(), "sleep 1 && " + c.command).status, 0);
    ASSERT_TRUE(fenced_and_settled(std::to_string(round)));
    for (const DeviceTree* tree : {&a(), &b()}) {
      EXPECT_EQ(on(*tree, "ls | grep -v klaar && cat ./*.*").out, c.name + "\ntwee\n") << tree->base;
    }
    ASSERT_EQ(on(a(), "rm -f ./*").status, 0);
  }
}

// An append made after a newer version arrived goes after that version's
// bytes, not into them: the kernel's idea of the end may be older.
TEST_F(TwoMountsTest, AnAppendAfterANewerVersionArrivedKeepsBothWrites) {
  put_on_server(root_key_, "verslag.txt", "eerste\n");
  start_host(a());
  start_host(b());
  for (const DeviceTree* tree : {&a(), &b()}) ASSERT_TRUE(tool_shows({"cat", tree->at("verslag.txt")}, "eerste"));
  ASSERT_EQ(on(b(), "echo van-b >> verslag.txt").status, 0);
  ASSERT_TRUE(within(60s, [&] {
    const auto item = named_on_server(root_key_, "verslag.txt");
    return item && item->size == std::string("eerste\nvan-b\n").size();
  }));
  ASSERT_EQ(on(a(), "echo van-a-langer >> verslag.txt").status, 0);
  ASSERT_TRUE(fenced_and_settled("1"));
  expect_lines_on_both({"van-b", "van-a-langer"});
}

// The device whose edit lost to a newer one gets the newer one under the
// real name; its own edit is the conflict copy, on both devices.
TEST_F(TwoMountsTest, TheDeviceThatLostAConflictGetsTheWinnersVersion) {
  put_on_server(root_key_, "verslag.txt", "eerste\n");
  start_host(a());
  start_host(b());
  for (const DeviceTree* tree : {&a(), &b()}) ASSERT_TRUE(tool_shows({"cat", tree->at("verslag.txt")}, "eerste"));
  // Neither device fetches anything new while B's version lands and A
  // edits the version it has.
  blind_both();
  ASSERT_EQ(on(b(), "echo van-b >> verslag.txt").status, 0);
  ASSERT_TRUE(landed_since_cleared()) << "B's version did not land";
  ASSERT_EQ(on(a(), "echo van-a-langer >> verslag.txt").status, 0);
  server_->driver().http().request("DELETE", "/_test/faults");
  ASSERT_TRUE(settled({"verslag (conflict"}));
  for (const DeviceTree* tree : {&a(), &b()}) {
    EXPECT_EQ(run_tool({"cat", tree->at("verslag.txt")}).out, "eerste\nvan-b\n") << tree->base;
    const auto copy = on(*tree, "cat verslag\\ \\(conflict*");
    EXPECT_EQ(copy.out, "eerste\nvan-a-langer\n") << tree->base << copy.err;
  }
}

// An editor's save (a temporary file, fsync, a rename over the file) racing
// a change of the same file on the other device: each write survives on
// both devices, as the file or as a conflict copy, and no numbered leftover.
TEST_F(TwoMountsTest, AnEditorsSaveRacingAChangeOnTheOtherDeviceLosesNothing) {
  start_host(a());
  start_host(b());
  const auto save = [](const std::string& name, const std::string& line) {
    const std::string tmp = "'." + name + ".tmp'";
    return "printf '" + line + "\\n' > " + tmp + " && sync " + tmp + " && mv -f " + tmp + " '" + name + "'";
  };
  struct Race {
    std::string name;
    std::string first_on_b;          // run first, on B
    std::string then_on_a;           // run at once after, on A
    std::vector<std::string> lines;  // each on both devices afterwards
  };
  const std::vector<Race> races = {
      // B saves while A renames the file and appends to it.
      {"x", save("x", "van-b"), "mv x 'foto 01.jpg' && echo van-a >> 'foto 01.jpg'", {"van-b", "van-a"}},
      // B appends while A saves.
      {"rapport 2024.docx",
       "echo van-b >> 'rapport 2024.docx'",
       save("rapport 2024.docx", "van-a"),
       {"van-b", "van-a"}},
      // A saves a second after B's append: it may have replaced it knowingly.
      {"\u00dcber uns.bin",
       "echo van-b >> '\u00dcber uns.bin'",
       "sleep 1 && " + save("\u00dcber uns.bin", "van-a"),
       {"van-a"}},
  };
  int round = 0;
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    ++round;
    ASSERT_EQ(on(a(), "echo eerste > '" + race.name + "'").status, 0);
    ASSERT_TRUE(tool_shows({"cat", b().at(race.name)}, "eerste"));
    const auto first = on(b(), race.first_on_b);
    const auto then = on(a(), race.then_on_a);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(then.status, 0) << then.err;
    EXPECT_TRUE(fenced_and_settled(std::to_string(round)));
    expect_lines_on_both(race.lines);
    for (const DeviceTree* tree : {&a(), &b()}) EXPECT_EQ(on(*tree, "ls | grep -F ' (2)'").out, "") << tree->base;
    ASSERT_EQ(on(a(), "rm -f ./*").status, 0);
  }
}

// Two devices each make a folder of one name in another spelling, blind to
// the other's: the server merges the later into the first, and both
// devices end with one folder of one spelling, the server's, holding both
// files.
TEST_F(TwoMountsTest, AFolderMadeOnBothDevicesInTwoSpellingsEndsInOneSpelling) {
  start_host(a());
  start_host(b());
  blind_both();
  ASSERT_EQ(on(a(), "mkdir map && echo van-a > map/a.txt").status, 0);
  ASSERT_TRUE(landed_since_cleared()) << "A's folder did not land";
  ASSERT_EQ(on(b(), "mkdir Map && echo van-b > Map/b.txt").status, 0);
  server_->driver().http().request("DELETE", "/_test/faults");
  ASSERT_TRUE(fenced_and_settled("1"));
  const std::string folder = on(a(), "ls -d */ | tr -d /").out;
  EXPECT_TRUE(folder == "map\n" || folder == "Map\n") << folder;
  for (const DeviceTree* tree : {&a(), &b()}) {
    EXPECT_EQ(on(*tree, "ls -d */ | tr -d / && cat */a.txt */b.txt").out, folder + "van-a\nvan-b\n") << tree->base;
  }
  const std::string names = names_on_server(root_key_);
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 3) << names;
  EXPECT_NE(("\n" + names).find("\n" + folder), std::string::npos) << names;
}

// A makes an empty `plan.md` while B renames `x` to `Plan.md` and empties
// it: the same file under another spelling, which B's arrival on A is
// placed beside. Both devices end with the one file under B's name.
TEST_F(TwoMountsTest, ANewFileWithTheBytesOfOneRenamedToItsNameElsewhereEndsAsThatFile) {
  start_host(a());
  start_host(b());
  ASSERT_EQ(on(a(), "echo een > x").status, 0);
  ASSERT_TRUE(tool_shows({"cat", b().at("x")}, "een"));
  ASSERT_EQ(on(a(), "truncate -s 0 plan.md").status, 0);
  ASSERT_EQ(on(b(), "mv -T x Plan.md && truncate -s 0 plan.md").status, 0);
  ASSERT_TRUE(fenced_and_settled("1"));
  for (const DeviceTree* tree : {&a(), &b()}) {
    EXPECT_EQ(on(*tree, "ls | grep -v klaar && wc -c < Plan.md").out, "Plan.md\n0\n") << tree->base;
  }
}

// Two files moved over a third one after the other, at once: both devices
// end with the second one's bytes there and neither of the moved names.
TEST_F(TwoMountsTest, TwoFilesMovedOverOneInARowEndAlikeOnBothDevices) {
  start_host(a());
  start_host(b());
  struct Case {
    std::string moves;  // on B
    std::string kept;   // the one file both end with
    std::string gone;   // the moved names
  };
  const std::vector<Case> cases = {
      {"mv -T een doel && mv -T twee doel", "doel", "een twee"},
      {"mv -T Documenten/een map/doel && mv -T twee map/doel", "map/doel", "Documenten/een twee"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moves);
    ++round;
    ASSERT_EQ(on(a(),
                 "mkdir -p Documenten map && echo een > Documenten/een && cp Documenten/een een && "
                 "echo twee > twee && echo doel > doel && echo doel > map/doel")
                  .status,
              0);
    ASSERT_TRUE(tool_shows({"cat", b().at("map/doel")}, "doel"));
    ASSERT_TRUE(tool_shows({"cat", b().at("Documenten/een")}, "een"));
    // Every name the moves use is on B before they start.
    ASSERT_TRUE(tool_shows({"ls", b().at("een"), b().at("twee"), b().at("doel")}, "twee"));
    const auto moved = on(b(), c.moves);
    ASSERT_EQ(moved.status, 0) << moved.err;
    ASSERT_TRUE(fenced_and_settled(std::to_string(round)));
    for (const DeviceTree* tree : {&a(), &b()}) {
      EXPECT_EQ(on(*tree, "cat " + c.kept + "; ls " + c.gone).out, "twee\n") << tree->base;
    }
    ASSERT_EQ(on(a(), "rm -rf ./*").status, 0);
    ASSERT_TRUE(fenced_and_settled(std::to_string(round) + "-leeg"));
  }
}

// A removal on one device (`rm -r` of a folder; `rm` of a file, after a
// rename or not) while the other writes there: each blind to the other's
// change in either order of landing (a file's removal landing first is the
// conflict shape being fixed apart), or the write landing, and reaching the
// removing device, while its removal is held. The newest writes end on both
// devices, and the devices alike.
TEST_F(TwoMountsTest, RemovingWhatTheOtherDeviceWritesInLosesNoWrite) {
  start_host(a());
  start_host(b());
  enum class Order { removal_first, write_first, write_during_hold };
  struct Race {
    const char* name;
    bool folder;         // else a file
    std::string remove;  // on A
    Order order;
  };
  const std::string folder_write =
      "echo nieuw > Map/nieuw.txt && printf 'bewaard\\n' > Map/.oud.txt.tmp && "
      "sync Map/.oud.txt.tmp && mv -f Map/.oud.txt.tmp Map/oud.txt";
  const std::string move_and_remove = "mv plan.md 'Rapport 2024.docx' && rm 'Rapport 2024.docx'";
  const std::vector<Race> races = {
      {"file, write during the hold", false, "rm plan.md", Order::write_during_hold},
      {"folder, removal first", true, "rm -r Map", Order::removal_first},
      {"folder, writes first", true, "rm -r Map", Order::write_first},
      {"file, write first", false, move_and_remove, Order::write_first},
  };
  int round = 0;
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    ++round;
    const std::string write = race.folder ? folder_write : "echo t13 > plan.md";
    ASSERT_EQ(on(a(), race.folder ? "mkdir Map && echo oud > Map/oud.txt && echo ander > Map/ander.txt"
                                  : "echo eerst > plan.md")
                  .status,
              0);
    ASSERT_TRUE(
        tool_shows({"cat", b().at(race.folder ? "Map/ander.txt" : "plan.md")}, race.folder ? "ander" : "eerst"));
    const bool blind = race.order != Order::write_during_hold;
    // Neither device learns of the other's change until both are made.
    if (blind) {
      server_->driver().control("/_test/faults",
                                {{"method", "GET"}, {"path", "/api/v1/folders/*/changes"}, {"action", "drop"}});
    }
    server_->driver().clear_request_log();
    const bool removal_first = race.order != Order::write_first;
    const auto ran_first = on(removal_first ? a() : b(), removal_first ? race.remove : write);
    EXPECT_EQ(ran_first.status, 0) << ran_first.err;
    if (blind) {
      ASSERT_TRUE(landed_since_cleared());
    }
    const auto ran_second = on(removal_first ? b() : a(), removal_first ? write : race.remove);
    EXPECT_EQ(ran_second.status, 0) << ran_second.err;
    server_->driver().http().request("DELETE", "/_test/faults");
    ASSERT_TRUE(fenced_and_settled(std::to_string(round)));
    expect_lines_on_both(race.folder ? std::vector<std::string>{"nieuw", "bewaard"} : std::vector<std::string>{"t13"});
    ASSERT_EQ(on(a(), "rm -rf ./*").status, 0);
    ASSERT_TRUE(fenced_and_settled(std::to_string(round) + "-leeg"));
  }
}

// A folder removed with `rm -rf` at once after a file was moved or written
// into it on the same device, while an earlier removal holds what it sends:
// nothing of the folder is left on the other device or on the server.
TEST_F(TwoMountsTest, AFolderRemovedRightAfterWorkInItGoesEverywhere) {
  start_host(a());
  start_host(b());
  const std::vector<std::string> commands = {
      "mv -T foto.jpg Documenten/foto.jpg && rm -rf Documenten",
      "echo nieuw > Documenten/nieuw.txt && rm -rf Documenten",
  };
  int round = 0;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    ++round;
    ASSERT_EQ(on(a(), "mkdir Documenten && echo oud > Documenten/oud.txt && echo foto > foto.jpg && echo weg > weg.txt")
                  .status,
              0);
    ASSERT_TRUE(
        tool_shows({"cat", b().at("Documenten/oud.txt"), b().at("foto.jpg"), b().at("weg.txt")}, "oud\nfoto\nweg"));
    const auto ran = on(b(), "rm weg.txt && " + command);
    ASSERT_EQ(ran.status, 0) << ran.err;
    ASSERT_TRUE(fenced_and_settled(std::to_string(round)));
    const std::string left = command.starts_with("mv") ? "" : "foto.jpg\n";
    for (const DeviceTree* tree : {&a(), &b()}) EXPECT_EQ(on(*tree, "ls | grep -v klaar").out, left) << tree->base;
    const std::string names = names_on_server(root_key_);
    EXPECT_EQ(names.find("Documenten"), std::string::npos) << names;
    ASSERT_EQ(on(a(), "rm -rf ./*").status, 0);
    ASSERT_TRUE(fenced_and_settled(std::to_string(round) + "-leeg"));
  }
}

// Folders made and removed at once, with a move into each in between (turned
// away as busy while the provider records the folder): the server ends with
// what the disk has, only a folder whose removal was turned away too.
TEST_F(TwoMountsTest, FoldersMadeAndRemovedAtOnceStayOffTheServer) {
  start_host(a());
  start_host(b());
  ASSERT_EQ(on(a(), "for i in 1 2 3 4 5 6; do echo $i > f$i; done").status, 0);
  ASSERT_TRUE(tool_shows({"cat", b().at("f6")}, "6"));
  const auto ran = on(a(), "for i in 1 2 3 4 5 6; do mkdir Nieuw$i; mv -T f$i Nieuw$i/x; rm -rf Nieuw$i; done");
  ASSERT_TRUE(fenced_and_settled("1"));
  EXPECT_EQ(names_on_server(root_key_), on(a(), "LC_ALL=C ls").out) << ran.err;
}

// A file moved over another is that other file's next version, also for
// what is done to it at once after, before the provider has looked at the
// move: removed, both are gone; moved on, the other file moves with the
// moved file's bytes (over a third file: that one holds them). Both devices
// and the server end alike.
TEST_F(TwoMountsTest, WhatFollowsAMoveOverAFileAtOnceActsOnTheFileItReplaced) {
  start_host(a());
  start_host(b());
  struct Case {
    const char* name;
    std::string command;  // on B
    std::string names;    // on both and on the server, fences left out
    std::string bytes;    // of those files, in name order
  };
  const std::vector<Case> cases = {
      {"removed", "mv -T plan.md foto.jpg && again rm foto.jpg", "ander.txt\n", "ander\n"},
      {"moved on", "mv -T plan.md foto.jpg && again mv -T foto.jpg verslag.txt", "ander.txt\nverslag.txt\n",
       "ander\nplan\n"},
      {"moved on over another", "mv -T plan.md foto.jpg && again mv -T foto.jpg ander.txt", "ander.txt\n", "plan\n"},
      {"another moved over it", "mv -T plan.md foto.jpg && again mv -T ander.txt foto.jpg", "foto.jpg\n", "ander\n"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    ASSERT_EQ(on(a(), "echo plan > plan.md && echo foto > foto.jpg && echo ander > ander.txt").status, 0);
    ASSERT_TRUE(tool_shows({"cat", b().at("plan.md"), b().at("foto.jpg"), b().at("ander.txt")}, "plan\nfoto\nander"));
    // A step the provider cannot take yet is turned away as busy; a person
    // tries it again.
    const auto ran = on(b(),
                        "again() { e=$(mktemp); for n in 1 2 3 4 5 6 7 8 9 10; do \"$@\" 2>\"$e\" && "
                        "{ rm -f \"$e\"; return 0; }; grep -q 'resource busy' \"$e\" || break; sleep 0.2; done; "
                        "cat \"$e\" >&2; rm -f \"$e\"; return 1; }; " +
                            c.command);
    EXPECT_EQ(ran.status, 0) << ran.err;
    ASSERT_TRUE(fenced_and_settled(std::to_string(round)));
    for (const DeviceTree* tree : {&a(), &b()}) {
      EXPECT_EQ(on(*tree, "ls | grep -v klaar").out, c.names) << tree->base;
      EXPECT_EQ(on(*tree, "cat ./*.*").out, c.bytes) << tree->base;
    }
    std::istringstream listed(names_on_server(root_key_));
    std::string names;
    for (std::string name; std::getline(listed, name);) {
      if (!name.starts_with("klaar")) names += name + "\n";
    }
    EXPECT_EQ(names, c.names);
    ASSERT_EQ(on(a(), "rm -f ./*").status, 0);
    ASSERT_TRUE(fenced_and_settled(std::to_string(round) + "-leeg"));
  }
}

// Each device moves another file over the same name, blind to the other's
// move: one move wins the name, the other's bytes are the conflict copy,
// the same on both devices. The losing device's placeholder must not take
// back the version its move was based on once the winner's arrived.
TEST_F(TwoMountsTest, TwoFilesMovedOverOneNameOnTwoDevicesEndAlike) {
  start_host(a());
  start_host(b());
  ASSERT_EQ(on(a(), "echo oud > doel.bin && echo van-a > a.txt && echo van-b > b.txt").status, 0);
  ASSERT_TRUE(tool_shows({"cat", b().at("doel.bin"), b().at("a.txt"), b().at("b.txt")}, "oud\nvan-a\nvan-b"));
  server_->driver().control("/_test/faults",
                            {{"method", "GET"}, {"path", "/api/v1/folders/*/changes"}, {"action", "drop"}});
  server_->driver().clear_request_log();
  ASSERT_EQ(on(a(), "mv -T a.txt doel.bin").status, 0);
  ASSERT_TRUE(landed_since_cleared());
  ASSERT_EQ(on(b(), "mv -T b.txt doel.bin").status, 0);
  server_->driver().http().request("DELETE", "/_test/faults");
  ASSERT_TRUE(settled({"doel (conflict"}));
  ASSERT_TRUE(fenced_and_settled("1"));
  for (const DeviceTree* tree : {&a(), &b()}) {
    EXPECT_EQ(on(*tree, "ls | grep -v klaar | LC_ALL=C sort | while IFS= read -r f; do cat \"$f\"; done").out,
              "van-b\nvan-a\n")
        << tree->base;
    EXPECT_EQ(on(*tree, "cat doel.bin").out, "van-a\n") << tree->base;
  }
}

// Two moves in a row over files this device never read, the second at once
// after the first: its callback must not see the first one half recorded.
// Both devices end with the last name only, holding the first file's bytes.
TEST_F(TwoMountsTest, AFileMovedOverOneNotReadAndAtOnceOverAnotherEndsAsThatOne) {
  start_host(a());
  start_host(b());
  ASSERT_EQ(on(b(), "truncate -s 0 Plan.md && echo t7 > café.txt").status, 0);
  ASSERT_EQ(on(a(), "echo t1 > 'foto 01.jpg'").status, 0);
  ASSERT_TRUE(tool_shows({"ls", a().at("Plan.md"), a().at("café.txt"), b().at("foto 01.jpg")}, a().at("Plan.md")));
  ASSERT_TRUE(tool_shows({"cat", b().at("foto 01.jpg")}, "t1"));
  const auto ran = on(a(), "mv -T plan.md café.txt && mv -T café.txt 'foto 01.jpg'");
  EXPECT_EQ(ran.status, 0) << ran.err;
  ASSERT_TRUE(fenced_and_settled("1"));
  for (const DeviceTree* tree : {&a(), &b()}) {
    EXPECT_EQ(on(*tree, "ls | grep -v klaar && wc -c < 'foto 01.jpg'").out, "foto 01.jpg\n0\n") << tree->base;
  }
}

// The seeded run: ordinary system calls on either device, drawn from the
// seed, in rounds with server faults switched on and off; after each round
// both devices settle to one readable tree that holds every write no later
// step replaced. LOCKWREN_SOAK_SEEDS ("N" for 1..N, or "FIRST-LAST") and
// LOCKWREN_SOAK_STEPS choose the run (`make soak`); `make test` runs a few
// short seeds.
std::vector<std::uint64_t> soak_seeds() {
  const char* text = std::getenv("LOCKWREN_SOAK_SEEDS");
  const std::string range = text != nullptr ? text : "1-2";
  const auto dash = range.find('-');
  std::uint64_t first = 1;
  std::uint64_t last = 0;
  try {
    if (dash == std::string::npos) {
      last = std::stoull(range);
    } else {
      first = std::stoull(range.substr(0, dash));
      last = std::stoull(range.substr(dash + 1));
    }
  } catch (const std::exception&) {
    last = 0;
  }
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = first; seed <= last; ++seed) seeds.push_back(seed);
  return seeds;
}

int soak_steps() {
  const char* text = std::getenv("LOCKWREN_SOAK_STEPS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 16;
}

// The script's own picture of the shared tree: what each device's user
// could see. A round starts from the tree both devices settled on; within a
// round the two devices' steps are played as if they took turns, and where
// a device may not have seen the other's step yet, a written line counts as
// replaced only when some place it may have gone to was replaced.
class SoakModel {
 public:
  // Names by group: the spellings of one name (case and NFC/NFD).
  static const std::vector<std::vector<std::string>>& file_names() {
    static const std::vector<std::vector<std::string>> names = {
        {"plan.md", "Plan.md", "PLAN.md"},           {"caf\u00e9.txt", "cafe\u0301.txt"},        {"foto 01.jpg"},
        {"\u00dcber uns.bin", "U\u0308ber uns.bin"}, {"rapport 2024.docx", "Rapport 2024.docx"}, {"x"}};
    return names;
  }
  static const std::vector<std::vector<std::string>>& folder_names() {
    static const std::vector<std::vector<std::string>> names = {{"Map", "map"}, {"Documenten"}};
    return names;
  }
  // The group a name is spelt from, or -1.
  static int group_of(const std::vector<std::vector<std::string>>& groups, const std::string& name) {
    for (std::size_t group = 0; group < groups.size(); ++group) {
      if (std::find(groups[group].begin(), groups[group].end(), name) != groups[group].end()) {
        return static_cast<int>(group);
      }
    }
    return -1;
  }
  // A place: folder group (-1 for the top) and name group. A negative name
  // group (or a folder below -1) is a name no step uses, such as a conflict
  // copy's.
  using Place = std::pair<int, int>;
  static bool addressable(Place place) { return place.first >= -1 && place.second >= 0; }
  struct File {
    Place at;
    std::set<std::string> lines;
    std::set<Place> had;  // every place it stood this round
  };

  // `> place` or an editor's save (a line), or a truncate (none).
  void put(Place place, const std::optional<std::string>& line) {
    replace_at(place);
    make_at(place);
    if (line) add_line(place, *line);
  }
  // `>> place`.
  void append(Place place, const std::string& line) {
    make_at(place);
    add_line(place, line);
  }
  void remove_at(Place place) {
    replace_at(place);
    std::erase_if(files_, [&](const File& file) { return file.at == place; });
  }
  void remove_folder(int folder) {
    for (auto& file : files_) {
      for (const Place& place : file.had) {
        if (place.first == folder) drop_lines(file);
      }
    }
    std::erase_if(files_, [&](const File& file) { return file.at.first == folder; });
    folders_.erase(folder);
  }
  // Moves what stands at `from`. What stood at `to` this round is replaced:
  // the moving device may not have seen it leave, and then the moved bytes
  // are a new version of that file, wherever the other device put it.
  void move(Place from, Place to) {
    if (from == to) return;
    auto moved = std::find_if(files_.begin(), files_.end(), [&](const File& file) { return file.at == from; });
    if (moved == files_.end()) return;
    for (auto& file : files_) {
      if (&file == &*moved || file.had.count(to) == 0) continue;
      drop_lines(file);
      moved->had.insert(file.had.begin(), file.had.end());
    }
    moved->at = to;
    moved->had.insert(to);
    File kept = std::move(*moved);
    std::erase_if(files_, [&](const File& file) { return file.at == to; });
    // What left `from` this round may be what the moving device moved.
    for (auto& file : files_) {
      if (file.had.count(from) != 0) file.had.insert(to);
    }
    files_.push_back(std::move(kept));
  }
  // The tree both devices settled on: each file's place and lines, and the
  // folders. A line seen there is wanted again until a later step replaces
  // it.
  void settle(std::vector<File> seen, std::set<int> folders) {
    files_ = std::move(seen);
    for (auto& file : files_) {
      file.had = {file.at};
      for (const auto& line : file.lines) replaced_.erase(line);
    }
    folders_ = std::move(folders);
  }

  std::vector<File*> addressable_files() {
    std::vector<File*> out;
    for (auto& file : files_) {
      if (addressable(file.at)) out.push_back(&file);
    }
    return out;
  }
  const std::vector<File>& files() const { return files_; }
  const std::set<int>& folders() const { return folders_; }
  void add_folder(int folder) { folders_.insert(folder); }
  std::set<std::string> wanted() const {
    std::set<std::string> out;
    for (const auto& line : written_) {
      if (replaced_.count(line) == 0) out.insert(line);
    }
    return out;
  }

 private:
  File& make_at(Place place) {
    for (auto& file : files_) {
      if (file.at == place) return file;
    }
    files_.push_back(File{place, {}, {place}});
    return files_.back();
  }
  // A step that replaces what stood at `place` (also what stood there
  // earlier this round: the other device may not have seen it move).
  void replace_at(Place place) {
    for (auto& file : files_) {
      if (file.had.count(place) != 0) drop_lines(file);
    }
  }
  // A line written at `place` may also have gone into a file that left it
  // this round: the writing device may not have seen it leave.
  void add_line(Place place, const std::string& line) {
    written_.insert(line);
    for (auto& file : files_) {
      if (file.at == place || file.had.count(place) != 0) file.lines.insert(line);
    }
  }
  void drop_lines(File& file) {
    for (const auto& line : file.lines) replaced_.insert(line);
    file.lines.clear();
  }
  std::vector<File> files_;
  std::set<int> folders_;
  std::set<std::string> written_;
  std::set<std::string> replaced_;
};

class TwoMountsSoakTest : public TwoMountsTest, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  std::string spelling(const std::vector<std::string>& group) {
    return group[std::uniform_int_distribution<std::size_t>(0, group.size() - 1)(rng_)];
  }
  std::string folder_path(int folder) {
    return folder < 0 ? std::string(".") : spelling(SoakModel::folder_names()[static_cast<std::size_t>(folder)]);
  }
  std::string path_of(SoakModel::Place place) {
    return "'" + folder_path(place.first) + "/" +
           spelling(SoakModel::file_names()[static_cast<std::size_t>(place.second)]) + "'";
  }
  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng_); }
  SoakModel::Place any_place() {
    std::vector<int> folders{-1};
    for (int folder : model_.folders()) folders.push_back(folder);
    return {folders[static_cast<std::size_t>(pick(static_cast<int>(folders.size())))],
            pick(static_cast<int>(SoakModel::file_names().size()))};
  }
  SoakModel::File* any_file() {
    const auto files = model_.addressable_files();
    if (files.empty()) return nullptr;
    return files[static_cast<std::size_t>(pick(static_cast<int>(files.size())))];
  }

  // One step: a command on one device and what it means for the model.
  void step(int number) {
    const DeviceTree& device = pick(2) == 0 ? a() : b();
    const std::string line = "t" + std::to_string(number);
    std::string command;
    std::function<void()> apply = [] {};
    bool even_if_failed = false;
    const int kind = pick(100);
    if (kind < 16) {
      const auto place = any_place();
      command = "printf '" + line + "\\n' > " + path_of(place);
      apply = [=, this] { model_.put(place, line); };
    } else if (kind < 32) {
      const auto place = any_place();
      command = "printf '" + line + "\\n' >> " + path_of(place);
      apply = [=, this] { model_.append(place, line); };
    } else if (kind < 42) {
      const auto place = any_place();
      const std::string target = path_of(place);
      const std::string tmp = "'" + folder_path(place.first) + "/.opslaan-" + line + ".tmp'";
      command = "printf '" + line + "\\n' > " + tmp + " && sync " + tmp + " && mv -f " + tmp + " " + target;
      apply = [=, this] { model_.put(place, line); };
    } else if (kind < 47) {
      const auto place = any_place();
      command = "truncate -s 0 " + path_of(place);
      apply = [=, this] { model_.put(place, std::nullopt); };
    } else if (kind < 62) {
      SoakModel::File* file = any_file();
      if (file == nullptr) return;
      const SoakModel::Place from = file->at;
      // The same name in another spelling, another name, or another folder.
      SoakModel::Place to = pick(3) == 0
                                ? any_place()
                                : SoakModel::Place{from.first, pick(static_cast<int>(SoakModel::file_names().size()))};
      command = "mv -T " + path_of(from) + " " + path_of(to);
      apply = [=, this] { model_.move(from, to); };
    } else if (kind < 70) {
      const int folder = pick(static_cast<int>(SoakModel::folder_names().size()));
      command = "mkdir -p '" + folder_path(folder) + "'";
      apply = [=, this] { model_.add_folder(folder); };
    } else if (kind < 75) {
      const int folder = pick(static_cast<int>(SoakModel::folder_names().size()));
      command = "rm -rf '" + folder_path(folder) + "'";
      apply = [=, this] { model_.remove_folder(folder); };
      // A file the other device put there meanwhile fails the last rmdir,
      // after every file rm saw is gone.
      even_if_failed = true;
    } else if (kind < 81) {
      SoakModel::File* file = any_file();
      if (file == nullptr) return;
      const SoakModel::Place place = file->at;
      command = "rm -f " + path_of(place);
      apply = [=, this] { model_.remove_at(place); };
    } else if (kind < 93) {
      command = "sleep 0." + std::to_string(2 + pick(8));
    } else {
      toggle_fault();
      return;
    }
    const std::string began = clock_text();
    const auto ran = on(device, command);
    script_ += began + " " + std::string(&device == &a() ? "A" : "B") + " $ " + command + "  -> " +
               std::to_string(ran.status) + (ran.err.empty() ? "" : " " + ran.err) + "\n";
    if (ran.status == 0 || even_if_failed) apply();
  }

  // A wall-clock time as the hosts' logs show it, to find a step there.
  static std::string clock_text(std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return text;
  }

  void toggle_fault() {
    if (fault_on_) {
      server_->driver().http().request("DELETE", "/_test/faults");
      script_ += "storingen uit\n";
      fault_on_ = false;
      return;
    }
    static const std::vector<nlohmann::json> faults = {
        {{"method", "POST"}, {"path", "/api/v1/folders/*/changes"}, {"action", "unavailable"}, {"times", 2}},
        {{"method", "GET"}, {"path", "/api/v1/folders/*/blocks/*"}, {"action", "drop"}, {"times", 3}},
        {{"method", "PUT"}, {"path", "/api/v1/folders/*/blocks/*"}, {"action", "handle_then_drop"}, {"times", 2}},
        {{"path", "/api/v1/folders/*/changes"}, {"action", "delay_ms"}, {"delay_ms", 1500}, {"times", 4}},
        {{"method", "GET"}, {"path", "/api/v1/events"}, {"action", "drop"}, {"times", 2}},
    };
    const auto& fault = faults[static_cast<std::size_t>(pick(static_cast<int>(faults.size())))];
    server_->driver().control("/_test/faults", fault);
    script_ += "storing aan: " + fault.dump() + "\n";
    fault_on_ = true;
  }

  // Ends a round: faults off, a fence on each device, both settled (a
  // device may wait out the longest back-off first), and
  // every wanted line on both.
  bool end_round(int round) {
    if (fault_on_) toggle_fault();
    script_ += clock_text() + " -- ronde " + std::to_string(round) + " klaar\n";
    const std::string fence = "r" + std::to_string(round);
    for (const DeviceTree* tree : {&a(), &b()}) {
      const std::string name = tree == &a() ? "klaar-a" : "klaar-b";
      (void)on(*tree, "echo " + fence + " > " + name);
    }
    const std::string digest = run_tool({"md5sum"}, fence + "\n").out.substr(0, 32);
    if (!settled({digest + "  ./klaar-a", digest + "  ./klaar-b"}, 240s)) return false;
    for (const DeviceTree* tree : {&a(), &b()}) {
      const auto present = on(*tree, "grep -rhx 't[0-9]*' . || true");
      std::set<std::string> lines;
      std::istringstream in(present.out);
      for (std::string line; std::getline(in, line);) lines.insert(line);
      for (const auto& line : model_.wanted()) {
        if (lines.count(line) == 0) {
          ADD_FAILURE() << "write " << line << " lost on " << (tree == &a() ? "A" : "B");
          return false;
        }
      }
    }
    settle_model();
    return true;
  }

  // The settled tree (alike on both devices) as the model's next start.
  void settle_model() {
    const auto listed = on(a(),
                           "find . -mindepth 1 -type f -exec sh -c "
                           "'for f; do printf \"%s\\n\" \"$f\"; grep -x \"t[0-9]*\" \"$f\" | tr \"\\n\" \" \"; echo; "
                           "done' sh {} +");
    std::vector<SoakModel::File> files;
    std::set<int> folders;
    int other = 0;
    std::istringstream in(listed.out);
    for (std::string path, lines; std::getline(in, path) && std::getline(in, lines);) {
      std::vector<std::string> parts;
      std::istringstream split(path);
      for (std::string part; std::getline(split, part, '/');) {
        if (part != ".") parts.push_back(part);
      }
      if (parts.empty()) continue;
      int folder = -1;
      if (parts.size() == 2) {
        folder = SoakModel::group_of(SoakModel::folder_names(), parts[0]);
        if (folder >= 0) folders.insert(folder);
      }
      if (parts.size() > 2 || (parts.size() == 2 && folder < 0)) folder = -2;
      int name = SoakModel::group_of(SoakModel::file_names(), parts.back());
      if (name < 0) name = -1 - other++;
      SoakModel::File file{{folder, name}, {}, {}};
      std::istringstream words(lines);
      for (std::string word; words >> word;) file.lines.insert(word);
      files.push_back(std::move(file));
    }
    const auto dirs = on(a(), "find . -mindepth 1 -maxdepth 1 -type d -printf '%P\\n'");
    std::istringstream dir_lines(dirs.out);
    for (std::string dir; std::getline(dir_lines, dir);) {
      if (const int folder = SoakModel::group_of(SoakModel::folder_names(), dir); folder >= 0) folders.insert(folder);
    }
    model_.settle(std::move(files), std::move(folders));
  }

  // Every item on the server below `key`, with its versions: what each
  // device sent, in order.
  std::string history_of(const std::string& key, const std::string& indent) {
    if (indent.empty()) observe();
    auto device = [&](const std::string& writer) {
      if (writer == writers_[a().base]) return "A";
      if (writer == writers_[b().base]) return "B";
      return writer == writers_[c().base] ? "C" : "?";
    };
    std::string out;
    auto children = observer_->list_children(key);
    if (!children) return indent + "?\n";
    for (const auto& child : *children) {
      out += indent + child.name + (child.trashed ? " (prullenbak)" : "") + "\n";
      auto versions = observer_->item_versions(child.key);
      for (const auto& version : versions ? *versions : std::vector<ffi::VersionRecord>{}) {
        const std::chrono::system_clock::time_point at{std::chrono::milliseconds(version.timestamp_ms)};
        out += indent + "  " + std::to_string(version.seq) + " " + device(version.author_writer) + " " +
               clock_text(at) + " " + version.name.value_or("?") + " " + std::to_string(version.size.value_or(0)) +
               " " + version.content_hash.value_or("-").substr(0, 8) + "\n";
      }
      if (child.is_folder) out += history_of(child.key, indent + "  ");
    }
    return out;
  }

  std::mt19937_64 rng_;
  SoakModel model_;
  std::string script_;
  bool fault_on_ = false;
};

TEST_P(TwoMountsSoakTest, BothDevicesEndWithTheSameTreeAndEveryWrite) {
  const std::uint64_t seed = GetParam();
  const int steps = soak_steps();
  rng_.seed(seed);
  start_host(a());
  start_host(b());
  ASSERT_FALSE(HasFailure());
  int number = 0;
  int round = 0;
  bool ok = true;
  while (ok && number < steps) {
    const int length = 3 + pick(5);
    for (int i = 0; i < length && number < steps; ++i) step(++number);
    ok = end_round(++round);
  }
  if (!ok || HasFailure()) {
    ADD_FAILURE() << "seed " << seed << " failed; again with: make soak SEEDS=" << seed << "-" << seed
                  << " STEPS=" << steps << "\nscript:\n"
                  << script_ << "every line where it is on A:\n"
                  << on(a(), "grep -rx 't[0-9]*' . | LC_ALL=C sort").out << "on B:\n"
                  << on(b(), "grep -rx 't[0-9]*' . | LC_ALL=C sort").out
                  << "on the server, each item with its versions (seq, device, time, name, size, content):\n"
                  << history_of(root_key_, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TwoMountsSoakTest, ::testing::ValuesIn(soak_seeds()));

// The engine host of the tests above, run only as their child: the
// program's own start of the engine and the mounted folder for the device
// whose XDG tree the environment names, until the stop file appears.
TEST(FolderHostChild, RunsTheEngineHostUntilAskedToStop) {
  const char* server = std::getenv("LOCKWREN_E2E_SERVER");
  if (server == nullptr) GTEST_SKIP() << "runs as a child of the folder's end-to-end tests only";
  const fs::path ready = std::getenv("LOCKWREN_E2E_READY");
  const fs::path stop = std::getenv("LOCKWREN_E2E_STOP");
  if (std::getenv("LOCKWREN_E2E_DEBUG") != nullptr) client::log::set_level(client::log::Level::debug);
  auto paths = app_paths();
  ASSERT_TRUE(paths);
  ASSERT_TRUE(ensure_data_dirs(*paths));
  auto protection = platform::key_file_protection(platform::xdg_data_home());
  client::Runtime runtime{client::Runtime::Options{2, 2}};
  AppState state;
  state.flow = new_flow_state(*paths, "werkplek", server);
  state.flow.signed_in = true;
  state.flow.account_email = std::getenv("LOCKWREN_E2E_EMAIL");
  state.flow.phase = Phase::status;
  {
    EngineControl::Options options;
    options.runtime = &runtime;
    options.state = &state;
    options.protection = protection.get();
    if (const char* asked = std::getenv("LOCKWREN_E2E_QUESTIONS")) {
      options.questions = std::make_shared<RecordedQuestions>(asked);
    }
    EngineControl control(std::move(options));
    control.schedule_engine_start();
    ASSERT_TRUE(within(90s, [&] { return !control.start_running(); }));
    ASSERT_TRUE(control.host()) << (state.flow.status ? state.flow.status->headline + ": " + state.flow.status->detail
                                                      : "geen status");
    write_text(ready, "klaar");
    // The program's status refresh, which hands the provider's questions on.
    auto refreshed = std::chrono::steady_clock::now();
    while (!fs::exists(stop)) {
      std::this_thread::sleep_for(50ms);
      if (std::chrono::steady_clock::now() - refreshed < 500ms) continue;
      await_on(runtime, control.refresh_status());
      refreshed = std::chrono::steady_clock::now();
    }
    await_on(runtime, control.stop_engine());
    if (file_text(stop) == "uitloggen") {
      state.flow.phase = Phase::settings;
      ASSERT_TRUE(await_on(runtime, sign_out(state.flow, false, runtime, *protection)));
      provider::win::remove_old_registrations({}, std::nullopt);
    }
  }
  runtime.stop();
}

}  // namespace
}  // namespace lockwren::app
