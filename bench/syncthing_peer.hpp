/*
 * Runs Syncthing processes as children and drives them over HTTP on loopback, with helpers that
 * read their CPU time and peak memory from /proc. An instance picks its ports when constructed and
 * learns its device id in start(), so both instances must have started before introduce() or
 * add_folder() names one to the other. After that, set_paused() releases a folder while
 * connected_to() and folder_status() are there to be polled. The free functions for ports,
 * spawning and waiting do not depend on the class, and the rclone peer uses them too.
 */
#pragma once
// Two Syncthing instances on loopback, the peer the sync benchmark compares
// against: discovery, relays, NAT and usage reports off, each told the other's
// address through its REST API. The folder starts paused on A, so that the
// data set is in place before the clock starts; unpausing it starts A's scan.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace lockwren::bench {

// A free loopback port: bound, read back and released.
inline unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, which makes the kernel choose one; getsockname then reads back the
  // choice in network byte order.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts argv without a shell, output to /dev/null; the pid, or -errno.
inline pid_t spawn_quiet(std::vector<std::string> args, const std::vector<std::string>& extra_env) {
  // args is taken by value because argv needs writable char pointers. They point into args and
  // env_store, which must stay unchanged until the spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store(extra_env);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno. A missing program gives
  // ENOENT, 2, and so the result -2, which no pid can be.
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -error;
}

// Waits again when a signal interrupts the call. The result is the raw wait status, to be read
// with WIFEXITED and WEXITSTATUS, not an exit code.
inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The process and its children: "syncthing serve" runs the syncing process
// as a child of a monitor, even with --no-restart.
inline std::vector<pid_t> process_and_children(pid_t pid) {
  std::vector<pid_t> out{pid};
  // Any thread of the monitor may have started the child.
  std::error_code ec;
  // With the error code, a process that has already gone gives an empty walk instead of an
  // exception, and the result is just the pid itself.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) out.push_back(child);
  }
  return out;
}

// CPU seconds (user and system) a process and its children have used so far.
inline double process_cpu_seconds(pid_t pid) {
  double ticks = 0;
  for (const pid_t one : process_and_children(pid)) {
    std::ifstream stat("/proc/" + std::to_string(one) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may hold spaces or parentheses of
    // its own, so counting starts after the last one. What follows ") " is field 3, which is why
    // the loop begins at 3.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
  }
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Peak resident memory of a process and its children, added up.
inline double process_peak_mib(pid_t pid) {
  // VmHWM is given in kB, and stod stops at the unit. The peaks of parent and child may fall at
  // different moments, so 2,048 kB and 51,200 kB add up to 52 MiB even if they never coincided.
  double kib = 0;
  for (const pid_t one : process_and_children(pid)) {
    std::ifstream status("/proc/" + std::to_string(one) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) kib += std::stod(line.substr(6));
    }
  }
  return kib / 1024.0;
}

// Owns one serving process and stops it on destruction. Copying is off because two copies would
// both signal and reap the same pid.
class SyncthingInstance {
 public:
  // ENOENT from start() means syncthing is not installed.
  SyncthingInstance(std::filesystem::path home, std::string api_key)
      : home_(std::move(home)), key_(std::move(api_key)), gui_port_(free_port()), sync_port_(free_port()) {}
  SyncthingInstance(const SyncthingInstance&) = delete;
  SyncthingInstance& operator=(const SyncthingInstance&) = delete;
  ~SyncthingInstance() { stop(); }

  // Returns 0 or a positive errno value. It generates the home first, waits for that to finish,
  // and then serves from it; the options are patched last because that needs a working REST API.
  int start() {
    const std::vector<std::string> env{"STNOUPGRADE=1", "STNODEFAULTFOLDER=1", "HOME=" + home_.string()};
    const pid_t gen = spawn_quiet({"syncthing", "generate", "--home=" + home_.string(), "--no-default-folder"}, env);
    if (gen < 0) return -gen;
    if (const int status = wait_exit(gen); !WIFEXITED(status) || WEXITSTATUS(status) != 0) return EINVAL;
    pid_ = spawn_quiet({"syncthing", "serve", "--home=" + home_.string(), "--no-browser", "--no-restart",
                        "--skip-port-probing", "--gui-address=http://127.0.0.1:" + std::to_string(gui_port_),
                        "--gui-apikey=" + key_, "--logfile=" + (home_ / "syncthing.log").string()},
                       env);
    // Turns -2 into the return value 2 and puts pid_ back to -1, so that it does not look like a
    // process.
    if (pid_ < 0) return -std::exchange(pid_, -1);
    for (int i = 0; i < 300; ++i) {  // up to 30 s for the REST API
      try {
        // Until the server listens, rest() throws on the refused connection, and the catch below
        // turns that into another try.
        device_id_ = nlohmann::json::parse(rest("GET", "/rest/system/status")).at("myID").get<std::string>();
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (device_id_.empty()) return ETIMEDOUT;
    rest("PATCH", "/rest/config/options",
         nlohmann::json{{"listenAddresses", {address()}},
                        {"globalAnnounceEnabled", false},
                        {"localAnnounceEnabled", false},
                        {"relaysEnabled", false},
                        {"natEnabled", false},
                        {"urAccepted", -1},
                        {"crashReportingEnabled", false},
                        {"autoUpgradeIntervalH", 0},
                        {"setLowPriority", false},
                        {"stunServers", nlohmann::json::array()}}
             .dump());
    return 0;
  }

  // Tells this instance about the other, not the reverse, so a pair needs a call on each side.
  void introduce(const SyncthingInstance& other) {
    rest("POST", "/rest/config/devices",
         nlohmann::json{{"deviceID", other.device_id_}, {"addresses", {other.address()}}}.dump());
  }

  // With the watcher off and a rescan once in 3600 s, a change on disk normally waits for a scan,
  // so file events add no work of their own during a run.
  void add_folder(const std::string& id, const std::filesystem::path& path, const SyncthingInstance& other,
                  bool paused) {
    rest("POST", "/rest/config/folders",
         nlohmann::json{{"id", id},
                        {"path", path.string()},
                        {"devices", {{{"deviceID", device_id_}}, {{"deviceID", other.device_id_}}}},
                        {"rescanIntervalS", 3600},
                        {"fsWatcherEnabled", false},
                        {"paused", paused}}
             .dump());
  }

  bool connected_to(const SyncthingInstance& other) {
    const auto all = nlohmann::json::parse(rest("GET", "/rest/system/connections"));
    const auto& c = all.at("connections");
    // The id is looked for first, since at() throws on a missing key.
    return c.contains(other.device_id_) && c.at(other.device_id_).at("connected").get<bool>();
  }

  nlohmann::json folder_status(const std::string& id) {
    return nlohmann::json::parse(rest("GET", "/rest/db/status?folder=" + id));
  }

  void set_paused(const std::string& id, bool paused) {
    rest("PATCH", "/rest/config/folders/" + id, nlohmann::json{{"paused", paused}}.dump());
  }

  pid_t pid() const { return pid_; }

  void stop() {
    // kill() with 0 or a negative pid would signal a whole group of processes. The reset below
    // makes a second stop(), such as the destructor's, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_exit(pid_);
    pid_ = -1;
  }

 private:
  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(sync_port_); }

  // One blocking request on a connection of its own; network errors throw as well as bad statuses.
  std::string rest(const std::string& method, const std::string& target, const std::string& body = {}) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), gui_port_});
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set("X-API-Key", key_);
    if (!body.empty()) {
      request.set(http::field::content_type, "application/json");
      request.body() = body;
    }
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    // Integer division keeps the class of the status: 200 and 204 give 2 and pass, 404 gives 4 and
    // throws.
    if (response.result_int() / 100 != 2) {
      throw std::runtime_error("syncthing " + method + " " + target + ": " + std::to_string(response.result_int()));
    }
    return response.body();
  }

  std::filesystem::path home_;
  std::string key_;
  unsigned short gui_port_;
  unsigned short sync_port_;
  pid_t pid_ = -1;
  std::string device_id_;
};

}  // namespace lockwren::bench
