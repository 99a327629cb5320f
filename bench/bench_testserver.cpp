// The loopback test server under load: appends per second to one folder and to
// eight folders in parallel, and block PUT/GET throughput for 4 MiB and 16 KiB
// blocks, on one connection and on four at once. Every request goes over HTTP
// on loopback through a keep-alive connection. server_cpu_us is the CPU the
// process spent per request outside the benchmark's own threads; switches
// the process's context switches per request (each sleeping thread woken
// counts once; the benchmark's own blocking client adds about one).
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/testserver/server.hpp>

#include "process_usage.hpp"
#include "records.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace prim = lockwren::core::primitives;
namespace records = lockwren::testserver::testing;
using lockwren::core::Bytes;
using lockwren::core::ByteView;
using Json = nlohmann::json;
using records::b64;
using records::Hash;
using records::Id;
using records::uuid;

// One keep-alive HTTP/1.1 connection.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Returns the status; the body lands in `body`.
  int request(const std::string& method, const std::string& target, const std::string& payload,
              const std::string& bearer, std::string& body, const char* type = "application/json") {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!bearer.empty()) head += "Authorization: Bearer " + bearer + "\r\n";
    if (method != "GET") {
      head += std::string("Content-Type: ") + type + "\r\n";
      head += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
    }
    head += "\r\n";
    send_all(head);
    if (method != "GET") send_all(payload);
    // Head, then exactly Content-Length bytes.
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    int status = std::stoi(buffer_.substr(9, 3));
    std::size_t length = 0;
    auto at = buffer_.find("Content-Length: ");
    if (at == std::string::npos || at > end) at = buffer_.find("content-length: ");
    if (at != std::string::npos && at < end) length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < end + 4 + length) fill();
    body.assign(buffer_, end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return status;
  }
  Json post(const std::string& target, const Json& j, const std::string& bearer = {}) {
    std::string body;
    int status = request("POST", target, j.dump(), bearer, body);
    if (status != 200) throw std::runtime_error(target + ": " + body);
    return Json::parse(body);
  }

 private:
  void send_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      done += static_cast<std::size_t>(n);
    }
  }
  void fill() {
    char buf[1 << 16];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("recv");
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  std::string buffer_;
};

struct Folder {
  Id id{};
  std::uint64_t seq = 1;
  Hash head{};
  std::mutex mutex;
};

// One server, one enrolled account with a device, and eight folders.
struct World {
  World() {
    dir = std::filesystem::temp_directory_path() /
          ("lockwren-bench-" + lockwren::core::to_hex(lockwren::core::system_random().array<8>()));
    lockwren::testserver::ServerOptions o;
    o.data_dir = dir;
    o.test_controls = true;  // enrolment of the bench account goes through them
    o.request_log = false;
    o.threads = 8;
    server = std::move(*lockwren::testserver::Server::start(o));
    Connection c(server->port());
    auto inv = c.post("/_test/invitations", {{"email", "bench@example.org"}});
    user = records::parse_id(inv["user_id"]);
    account = records::make_account_keys(user);
    auto enrol = c.post("/api/v1/invitations/accept",
                        records::accept_body(account, inv["token"].get<std::string>()))["enrollment_token"];
    auto start = c.post("/api/v1/enroll/totp/start", {{"enrollment_token", enrol}});
    std::string body;
    c.request("GET", "/_test/totp?email=bench@example.org", "", "", body);
    device = account.new_device();
    auto session = c.post("/api/v1/enroll/totp/finish",
                          {{"code", Json::parse(body)["code"]},
                           {"device", {{"name", "bench"}, {"writer_cert", b64(device.cert)}}},
                           {"enrollment_token", enrol},
                           {"name", "app"},
                           {"registration_token", start["registration_token"]}});
    access = session["access_token"];
    // A quota, as the client benchmarks set one: every new block is checked against it.
    c.post("/_test/accounts/" + uuid(user), {{"quota_bytes", 1LL << 50}});
    Bytes ring(127, 3);
    for (auto& f : folders) {
      f.id = records::random_id();
      Bytes genesis = records::genesis_payload(account.public_keys, device.cert, prim::blake3(ring));
      auto sc = change(f, 0, genesis);
      std::string reply;
      Json create = {{"owner_grant", b64(records::share_grant(f.id, user, user))},
                     {"payload", b64(genesis)},
                     {"ring_blob", b64(ring)},
                     {"root", false},
                     {"signed_change", b64(sc)}};
      if (c.request("POST", "/api/v1/folders", create.dump(), access, reply) != 200)
        throw std::runtime_error("folder: " + reply);
      f.head = prim::blake3(sc);
    }
  }
  ~World() {
    server.reset();
    std::filesystem::remove_all(dir);
  }

  // A signed link extending `f` (genesis when kind is 0).
  Bytes change(const Folder& f, std::uint8_t kind, const Bytes& payload) const {
    records::ChangeFields fields;
    fields.folder = f.id;
    fields.seq = kind == 0 ? 1 : f.seq + 1;
    fields.prev = kind == 0 ? Hash{} : f.head;
    fields.author = user;
    fields.writer = device.writer;
    fields.kind = kind;
    fields.payload_hash = prim::blake3(payload);
    return records::signed_change(fields, device.seed);
  }

  void append(Connection& c, Folder& f) {
    // A content link that removes one node: no blocks to upload first.
    Bytes payload = records::content_payload({}, {records::random_id()});
    auto sc = change(f, 1, payload);
    Json body = {{"payload", b64(payload)}, {"signed_change", b64(sc)}};
    std::string reply;
    int status = c.request("POST", "/api/v1/folders/" + uuid(f.id) + "/changes", body.dump(), access, reply);
    if (status != 200) throw std::runtime_error("append: " + reply);
    f.seq += 1;
    f.head = prim::blake3(sc);
  }

  std::filesystem::path dir;
  std::unique_ptr<lockwren::testserver::Server> server;
  Id user{};
  records::AccountKeys account;
  records::Writer device;
  std::string access;
  Folder folders[8];
};

World& world() {
  static World w;
  return w;
}

// The process's CPU per request less the benchmark threads' own: thread 0
// adds the process's, every thread takes off its own, and the counters of
// the threads are summed.
class ServerCpu {
 public:
  explicit ServerCpu(const benchmark::State& state)
      : first_(state.thread_index() == 0),
        process_(first_ ? lockwren::bench::cpu_seconds(RUSAGE_SELF) : 0),
        thread_(lockwren::bench::cpu_seconds(RUSAGE_THREAD)),
        switches_(first_ ? lockwren::bench::context_switches(RUSAGE_SELF) : 0) {}
  void report(benchmark::State& state) const {
    double spent = (first_ ? lockwren::bench::cpu_seconds(RUSAGE_SELF) - process_ : 0) -
                   (lockwren::bench::cpu_seconds(RUSAGE_THREAD) - thread_);
    auto ops = static_cast<double>(state.iterations()) * state.threads();
    state.counters["server_cpu_us"] = ops > 0 ? spent / ops * 1e6 : 0;
    const double switched = first_ ? lockwren::bench::context_switches(RUSAGE_SELF) - switches_ : 0;
    state.counters["switches"] = ops > 0 ? switched / ops : 0;
  }

 private:
  bool first_;
  double process_;
  double thread_;
  double switches_;
};

void BM_AppendOneFolder(benchmark::State& state) {
  auto& w = world();
  Connection c(w.server->port());
  auto& f = w.folders[0];
  std::lock_guard lock(f.mutex);
  ServerCpu cpu(state);
  for (auto _ : state) w.append(c, f);
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOneFolder)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_AppendEightFolders(benchmark::State& state) {
  auto& w = world();
  Connection c(w.server->port());
  auto& f = w.folders[state.thread_index()];
  std::lock_guard lock(f.mutex);
  ServerCpu cpu(state);
  for (auto _ : state) w.append(c, f);
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEightFolders)->Threads(8)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

constexpr std::size_t kBlock = 4u << 20;

// Distinct block bytes per thread and round: the round number and thread at
// the front of bytes filled from a random seed.
class BlockMaker {
 public:
  BlockMaker(std::size_t size, int thread) : bytes_(size, '\0'), thread_(thread) {
    auto fill = lockwren::core::system_random().array<64>();
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>(fill[i % 64] ^ i);
  }
  const std::string& next() {
    std::memcpy(bytes_.data(), &n_, sizeof n_);
    std::memcpy(bytes_.data() + sizeof n_, &thread_, sizeof thread_);
    ++n_;
    return bytes_;
  }

 private:
  std::string bytes_;
  int thread_;
  std::uint64_t n_ = 0;
};

std::string block_path(const Folder& f, const std::string& bytes) {
  return "/api/v1/folders/" + uuid(f.id) + "/blocks/" +
         lockwren::core::to_hex(prim::blake3(lockwren::core::as_bytes(bytes)));
}

// New blocks of `size` into `f`, one request each on this thread's own
// connection; making the bytes and their id is not timed.
void put_blocks(benchmark::State& state, const Folder& f, std::size_t size) {
  auto& w = world();
  Connection c(w.server->port());
  BlockMaker maker(size, state.thread_index());
  std::string reply;
  ServerCpu cpu(state);
  for (auto _ : state) {
    state.PauseTiming();
    const auto& bytes = maker.next();
    auto path = block_path(f, bytes);
    state.ResumeTiming();
    int status = c.request("PUT", path, bytes, w.access, reply, "application/octet-stream");
    if (status != 200) state.SkipWithError(reply.c_str());
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// One stored block of `size` in `f`, fetched over and over on this thread's
// own connection.
void get_block(benchmark::State& state, const Folder& f, std::size_t size) {
  auto& w = world();
  Connection c(w.server->port());
  std::string bytes(size, static_cast<char>('a' + state.thread_index()));
  auto path = block_path(f, bytes);
  std::string reply;
  c.request("PUT", path, bytes, w.access, reply, "application/octet-stream");
  ServerCpu cpu(state);
  for (auto _ : state) {
    int status = c.request("GET", path, "", w.access, reply);
    if (status != 200 || reply.size() != size) state.SkipWithError("get");
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_BlockPut4MiB(benchmark::State& state) { put_blocks(state, world().folders[1], kBlock); }
BENCHMARK(BM_BlockPut4MiB)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_BlockGet4MiB(benchmark::State& state) { get_block(state, world().folders[2], kBlock); }
BENCHMARK(BM_BlockGet4MiB)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

// The same on four connections at once (the client's parallel transfers),
// and with 16 KiB blocks (many small files).
void BM_BlockPut(benchmark::State& state) {
  put_blocks(state, world().folders[3], static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_BlockPut)
    ->Arg(16 << 10)
    ->Arg(4 << 20)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

void BM_BlockGet(benchmark::State& state) {
  get_block(state, world().folders[4], static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_BlockGet)
    ->Arg(16 << 10)
    ->Arg(4 << 20)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
