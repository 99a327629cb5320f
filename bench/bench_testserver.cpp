// The loopback test server under load: appends per second to one folder and to
// eight folders in parallel, and block PUT/GET throughput for 4 MiB blocks.
// Every request goes over HTTP on loopback through a keep-alive connection.
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/testserver/server.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace prim = lockwren::core::primitives;
using lockwren::core::Bytes;
using lockwren::core::ByteView;
using Json = nlohmann::json;
using Id = lockwren::core::ByteArray<16>;
using Hash = lockwren::core::ByteArray<32>;

std::string b64(ByteView bytes) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kA[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kA[(acc << (6 - bits)) & 63]);
  return out;
}

std::string uuid(const Id& id) {
  auto h = lockwren::core::to_hex(id);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

Id parse_id(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  Bytes b;
  lockwren::core::from_hex(digits, b);
  return lockwren::core::to_array<16>(b);
}

struct Out {
  Bytes b;
  Out& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Out& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  Out& u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  Out& raw(ByteView v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Out& bytes(ByteView v) { return u32(static_cast<std::uint32_t>(v.size())).raw(v); }
  Out& label(std::string_view t) { return bytes(lockwren::core::as_bytes(t)); }
  Out& sign(ByteView seed) {
    auto signature = prim::ed25519_sign(seed, b);  // over the bytes so far, before the length
    return u32(64).raw(signature);
  }
};

// One keep-alive HTTP/1.1 connection.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Returns the status; the body lands in `body`.
  int request(const std::string& method, const std::string& target, const std::string& payload,
              const std::string& bearer, std::string& body,
              const char* type = "application/json") {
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
    user = parse_id(inv["user_id"]);
    auto account_seed = lockwren::core::system_random().array<32>();
    Out keys;
    keys.label("lockwren/v1/account-public-keys").raw(user).bytes(Bytes(32, 5));
    keys.bytes(prim::ed25519_public_key(account_seed));
    Out kdf;
    kdf.label("lockwren/v1/kdf-params").u8(1).u32(65536).u32(3).u32(1).bytes(Bytes(16, 1));
    auto enrol = c.post("/api/v1/invitations/accept",
                        {{"account_public_keys", b64(keys.b)}, {"auth_key", b64(Bytes(32, 2))},
                         {"kdf_params", b64(kdf.b)}, {"recovery_auth", b64(Bytes(32, 3))},
                         {"token", inv["token"]}, {"wrapped_account_secret", b64(Bytes(154, 4))},
                         {"wrapped_recovery_secret", b64(Bytes(154, 4))}})["enrollment_token"];
    auto start = c.post("/api/v1/enroll/totp/start", {{"enrollment_token", enrol}});
    std::string body;
    c.request("GET", "/_test/totp?email=bench@example.org", "", "", body);
    seed = lockwren::core::system_random().array<32>();
    writer = lockwren::core::to_array<16>(lockwren::core::system_random().array<16>());
    Out cert;
    cert.label("lockwren/v1/writer-cert").raw(user).raw(writer).u8(1).u8(1).u8(0);
    cert.bytes(prim::ed25519_public_key(seed)).u64(1).sign(account_seed);
    auto session = c.post("/api/v1/enroll/totp/finish",
                          {{"code", Json::parse(body)["code"]},
                           {"device", {{"name", "bench"}, {"writer_cert", b64(cert.b)}}},
                           {"enrollment_token", enrol}, {"name", "app"},
                           {"registration_token", start["registration_token"]}});
    access = session["access_token"];
    Bytes ring(127, 3);
    for (auto& f : folders) {
      f.id = lockwren::core::to_array<16>(lockwren::core::system_random().array<16>());
      Out ak;
      ak.label("lockwren/v1/append-public-key").raw(f.id).u32(1).bytes(Bytes(32, 6)).raw(user);
      ak.u32(64).raw(Bytes(64, 0));
      Out genesis;
      genesis.label("lockwren/v1/genesis-payload").bytes(keys.b).bytes(cert.b).bytes(ak.b);
      genesis.bytes(prim::blake3(ring));
      Out grant;
      grant.label("lockwren/v1/share-grant").raw(f.id).raw(user).raw(user).u32(1).u64(1);
      grant.bytes(Bytes(32, 0)).u64(1).bytes(Bytes(82, 1)).u32(64).raw(Bytes(64, 0));
      auto sc = change(f, 0, genesis.b);
      c.post("/api/v1/folders", {{"owner_grant", b64(grant.b)}, {"payload", b64(genesis.b)},
                                 {"ring_blob", b64(ring)}, {"root", false},
                                 {"signed_change", b64(sc)}},
             access);
      f.head = prim::blake3(sc);
    }
  }
  ~World() {
    server.reset();
    std::filesystem::remove_all(dir);
  }

  // A signed link extending `f` (genesis when kind is 0).
  Bytes change(const Folder& f, std::uint8_t kind, const Bytes& payload) {
    Out o;
    o.label("lockwren/v1/change").raw(f.id).u64(kind == 0 ? 1 : f.seq + 1);
    o.bytes(kind == 0 ? Hash{} : f.head).raw(user).raw(writer).u8(kind).u32(1).u64(1);
    o.bytes(prim::blake3(payload)).sign(seed);
    return o.b;
  }

  void append(Connection& c, Folder& f) {
    // A content link that removes one node: no blocks to upload first.
    Out payload;
    payload.label("lockwren/v1/content-payload").u32(0).u32(1);
    payload.raw(lockwren::core::system_random().array<16>());
    auto sc = change(f, 1, payload.b);
    Json body = {{"payload", b64(payload.b)}, {"signed_change", b64(sc)}};
    std::string reply;
    int status = c.request("POST", "/api/v1/folders/" + uuid(f.id) + "/changes", body.dump(),
                           access, reply);
    if (status != 200) throw std::runtime_error("append: " + reply);
    f.seq += 1;
    f.head = prim::blake3(sc);
  }

  std::filesystem::path dir;
  std::unique_ptr<lockwren::testserver::Server> server;
  Id user{};
  Id writer{};
  lockwren::core::ByteArray<32> seed{};
  std::string access;
  Folder folders[8];
};

World& world() {
  static World w;
  return w;
}

void BM_AppendOneFolder(benchmark::State& state) {
  auto& w = world();
  Connection c(w.server->port());
  auto& f = w.folders[0];
  std::lock_guard lock(f.mutex);
  for (auto _ : state) w.append(c, f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOneFolder)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_AppendEightFolders(benchmark::State& state) {
  auto& w = world();
  Connection c(w.server->port());
  auto& f = w.folders[state.thread_index()];
  std::lock_guard lock(f.mutex);
  for (auto _ : state) w.append(c, f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEightFolders)->Threads(8)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

constexpr std::size_t kBlock = 4u << 20;

void BM_BlockPut4MiB(benchmark::State& state) {
  auto& w = world();
  Connection c(w.server->port());
  std::string bytes(kBlock, '\0');
  auto fill = lockwren::core::system_random().array<64>();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(fill[i % 64] ^ i);
  std::uint64_t n = 0;
  std::string reply;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(bytes.data(), &n, sizeof n);
    ++n;
    auto id = lockwren::core::to_hex(prim::blake3(lockwren::core::as_bytes(bytes)));
    state.ResumeTiming();
    int status = c.request("PUT", "/api/v1/folders/" + uuid(w.folders[1].id) + "/blocks/" + id,
                           bytes, w.access, reply, "application/octet-stream");
    if (status != 200) state.SkipWithError(reply.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockPut4MiB)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_BlockGet4MiB(benchmark::State& state) {
  auto& w = world();
  Connection c(w.server->port());
  std::string bytes(kBlock, 'g');
  auto id = lockwren::core::to_hex(prim::blake3(lockwren::core::as_bytes(bytes)));
  auto path = "/api/v1/folders/" + uuid(w.folders[2].id) + "/blocks/" + id;
  std::string reply;
  c.request("PUT", path, bytes, w.access, reply, "application/octet-stream");
  for (auto _ : state) {
    int status = c.request("GET", path, "", w.access, reply);
    if (status != 200 || reply.size() != kBlock) state.SkipWithError("get");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockGet4MiB)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
