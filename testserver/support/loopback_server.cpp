/*
 * Runs a test server, in this process or as a child, and plays the client side of its HTTP API.
 * LoopbackServer creates a data directory, starts the server on it, builds a ServerDriver for its
 * port and sets the server's clock before handing itself out. The driver then turns accounts into
 * User values and folders into Chain values, and each new link is built from the chain's current
 * head and signed by the user's device. The driver's now_ms_ is the time both sides work with, so
 * the clock should be moved through advance(). Setup steps throw when refused, whereas offer() and
 * append() return the reply for the test to judge.
 */
#include "loopback_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lockwren/core/random.hpp>

#include <cerrno>
#include <stdexcept>
#include <vector>

// Passed to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace lockwren::testserver::testing {

namespace {

// Returns its own argument, so a call on a temporary reply must be used within the same
// expression; a stored reference would dangle.
const HttpReply& expect_ok(const HttpReply& r, const std::string& what) {
  if (r.status != 200) {
    throw std::runtime_error(what + ": status " + std::to_string(r.status) + ": " + r.body);
  }
  return r;
}

}  // namespace

Json Offer::body() const {
  Json j = Json::object();
  // An absent part leaves its key out of the object; it is not sent as null.
  if (payload) j["payload"] = b64(*payload);
  if (ring_blob) j["ring_blob"] = b64(*ring_blob);
  j["signed_change"] = b64(signed_change);
  return j;
}

std::filesystem::path fresh_temp_dir(const std::string& prefix) {
  // Eight random bytes become sixteen hex digits, which keeps fixtures that run at the same time
  // in separate directories.
  auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + core::to_hex(core::system_random().array<8>()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Does not contact the server; the two clocks agree only after sync_clock() or advance().
ServerDriver::ServerDriver(std::uint16_t port, std::int64_t now_ms) : http_(port), now_ms_(now_ms) {}

Json ServerDriver::control(const std::string& path, const Json& body) {
  return expect_ok(http_.post(path, body), path).json();
}

void ServerDriver::sync_clock() { control("/_test/clock", {{"now_ms", now_ms_}}); }

void ServerDriver::advance(std::int64_t ms) {
  now_ms_ += ms;
  sync_clock();
}

std::string ServerDriver::totp_code(const std::string& email) {
  // A fresh step each time: the server refuses a code of a step it already took.
  advance(30'000);
  return expect_ok(http_.get("/_test/totp?email=" + email), "totp").json()["code"].get<std::string>();
}

Json ServerDriver::request_log() { return expect_ok(http_.get("/_test/log"), "log").json()["requests"]; }

void ServerDriver::clear_request_log() { expect_ok(http_.request("DELETE", "/_test/log"), "log"); }

User ServerDriver::enrol(const std::string& email) { return enrol(email, nullptr); }

User ServerDriver::enrol(const std::string& email, const OwnKeys& own_keys) {
  User u;
  u.email = email;
  auto inv = control("/_test/invitations", {{"email", email}});
  // The user id has to come from the invitation first, because make_account_keys() writes it into
  // the public key record.
  auto user_id = parse_id(inv["user_id"].get<std::string>());
  u.keys = make_account_keys(user_id);
  // Runs before the accept request is built, so that keys replaced by the hook are the ones the
  // server receives.
  if (own_keys) own_keys(u);
  auto accept = http_.post("/api/v1/invitations/accept", accept_body(u.keys, inv["token"].get<std::string>()));
  expect_ok(accept, "accept");
  auto enrolment = accept.json()["enrollment_token"].get<std::string>();
  auto start = http_.post("/api/v1/enroll/totp/start", {{"enrollment_token", enrolment}});
  expect_ok(start, "totp start");
  // A device set by the hook is kept. Otherwise one is made here, after the hook, because its
  // certificate is signed with the account seed that the hook may have changed.
  if (u.device.cert.empty()) u.device = u.keys.new_device();
  auto finish = http_.post("/api/v1/enroll/totp/finish",
                           {{"code", totp_code(email)},
                            {"device", {{"name", "Laptop"}, {"writer_cert", b64(u.device.cert)}}},
                            {"enrollment_token", enrolment},
                            {"name", "Telefoonapp"},
                            {"registration_token", start.json()["registration_token"]}});
  expect_ok(finish, "totp finish");
  u.access = finish.json()["access_token"].get<std::string>();
  u.refresh = finish.json()["refresh_token"].get<std::string>();
  return u;
}

User ServerDriver::login_new_device(const User& user) { return login_new_device(user, user.keys.new_device()); }

// Each step hands over the token for the next: the password gives a challenge token, the code
// turns that into a device token, and registering the device yields the access and refresh tokens.
// The result is a copy, so the caller's User keeps its own device and tokens.
User ServerDriver::login_new_device(const User& user, const Writer& device) {
  auto pw = http_.post("/api/v1/auth/password", {{"auth_key", b64(user.keys.auth_key)}, {"email", user.email}});
  expect_ok(pw, "password");
  auto sf = http_.post("/api/v1/auth/second-factor",
                       {{"challenge_token", pw.json()["challenge_token"]}, {"totp_code", totp_code(user.email)}});
  expect_ok(sf, "second factor");
  User u = user;
  u.device = device;
  auto dev = http_.post("/api/v1/auth/device", {{"device", {{"name", "Nog een"}, {"writer_cert", b64(u.device.cert)}}},
                                                {"device_token", sf.json()["device_token"]}});
  expect_ok(dev, "device");
  u.access = dev.json()["access_token"].get<std::string>();
  u.refresh = dev.json()["refresh_token"].get<std::string>();
  return u;
}

Chain ServerDriver::create_folder(User& user, bool root) {
  Chain c;
  c.folder = random_id();
  // Filler bytes, but the hash in the genesis payload must be taken from the same bytes that are
  // sent as ring_blob.
  Bytes ring(127, 3);
  auto payload = genesis_payload(user.keys.public_keys, user.device.cert, blake3(ring));
  ChangeFields f;
  f.folder = c.folder;
  f.seq = 1;
  f.author = user.id();
  f.writer = user.device.writer;
  f.kind = 0;
  f.payload_hash = blake3(payload);
  auto sc = signed_change(f, user.device.seed);
  auto r = http_.post("/api/v1/folders",
                      {{"owner_grant", b64(share_grant(c.folder, user.id(), user.id()))},
                       {"payload", b64(payload)},
                       {"ring_blob", b64(ring)},
                       {"root", root},
                       {"signed_change", b64(sc)}},
                      user.access);
  expect_ok(r, "create folder");
  c.seq = 1;
  // The head is the hash of the whole signed change, signature included; link() puts it into the
  // next change as prev.
  c.head = blake3(sc);
  return c;
}

// Only builds the link: nothing is sent and the chain does not move. From a chain at seq 1 it
// makes a change with seq 2 and prev equal to the head, and calling it twice gives two rivals for
// the same place.
Offer ServerDriver::link(const User& user, const Chain& chain, std::uint8_t kind, std::optional<Bytes> payload,
                         std::optional<Bytes> ring_blob) {
  ChangeFields f;
  f.folder = chain.folder;
  f.seq = chain.seq + 1;
  f.prev = chain.head;
  f.author = user.id();
  f.writer = user.device.writer;
  f.kind = kind;
  f.generation = chain.generation;
  // The hash must be taken before the payload is moved into the offer below.
  if (payload) f.payload_hash = blake3(*payload);
  Offer o;
  o.signed_change = signed_change(f, user.device.seed);
  o.payload = std::move(payload);
  o.ring_blob = std::move(ring_blob);
  return o;
}

HttpReply ServerDriver::offer(const User& user, const Chain& chain, const Offer& o) {
  return http_.post(folder_path(chain.folder) + "/changes", o.body(), user.access);
}

HttpReply ServerDriver::append(const User& user, Chain& chain, std::uint8_t kind, std::optional<Bytes> payload,
                               std::optional<Bytes> ring_blob) {
  auto o = link(user, chain, kind, std::move(payload), std::move(ring_blob));
  auto r = offer(user, chain, o);
  // After a refusal the chain stays as it was, so the next append takes the same seq again. The
  // generation is not updated here; after a link that starts a new one, the caller sets it.
  if (r.status == 200) {
    chain.seq += 1;
    chain.head = blake3(o.signed_change);
  }
  return r;
}

Hash ServerDriver::put_block(const User& user, const Id& folder, const std::string& bytes) {
  // The block's address is the hash of its content, so equal bytes give the same id.
  auto id = blake3(core::as_bytes(bytes));
  auto r = http_.request("PUT", folder_path(folder) + "/blocks/" + hex(id), bytes, user.access,
                         "application/octet-stream");
  expect_ok(r, "put block");
  return id;
}

tl::expected<std::unique_ptr<ServerProcess>, std::string> ServerProcess::start(const std::filesystem::path& program,
                                                                               const ServerOptions& options) {
  std::vector<std::string> args{program.string(),
                                "--listen",
                                options.host + ":" + std::to_string(options.port),
                                "--data",
                                options.data_dir.string(),
                                "--test-controls",
                                "--keepalive-ms",
                                std::to_string(options.keepalive.count()),
                                "--threads",
                                std::to_string(options.threads)};
  // These pointers refer into args, which must be complete before they are taken and must outlive
  // the spawn call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both original pipe ends out of the child; the copy made onto its stdout
  // does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return tl::unexpected(std::string("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Created before the spawn so that it owns the pid and the pipe: on each later error return its
  // destructor ends the child and closes the descriptor.
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  const int spawned = posix_spawn(&p->pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The write end had to be closed in this process first, or the read below would never see end of
  // file when the child exits early.
  p->out_ = out[0];
  if (spawned != 0) {
    // After a failed spawn the pid is unspecified, and end() must not signal it.
    p->pid_ = -1;
    return tl::unexpected("cannot start " + program.string());
  }
  // Its first line is the address; end of file means it did not start.
  std::string line;
  // Reading one byte at a time takes nothing beyond the newline. This blocks until the child
  // prints its line or closes its stdout.
  char ch = 0;
  while (::read(p->out_, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  const auto colon = line.rfind(':');
  if (line.rfind("http://", 0) != 0 || colon == std::string::npos || colon + 1 == line.size()) {
    return tl::unexpected(program.string() + " did not listen: " + line);
  }
  p->address_ = line;
  p->port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  return p;
}

void ServerProcess::end(int signal) {
  // The guard makes repeated calls harmless, such as the destructor's after kill_hard(). It also
  // matters because kill() with -1 would signal every process the caller may signal.
  if (pid_ > 0) {
    ::kill(pid_, signal);
    int status = 0;
    // Waiting reaps the child and ensures it has exited before its data directory is removed; a
    // signal that interrupts the wait only restarts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

tl::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(ServerOptions options,
                                                                                 const std::filesystem::path& program) {
  std::unique_ptr<LoopbackServer> out(new LoopbackServer());
  // Set first, so that an error return below also removes the directory through the destructor.
  out->dir_ = fresh_temp_dir("lockwren-testserver");
  options.data_dir = out->dir_;
  options.test_controls = true;
  if (program.empty()) {
    auto server = Server::start(options);
    if (!server) return tl::unexpected(server.error());
    out->server_ = std::move(*server);
  } else {
    auto process = ServerProcess::start(program, options);
    if (!process) return tl::unexpected(process.error());
    out->process_ = std::move(*process);
  }
  // port() asks whichever of server_ and process_ is set, so the driver can only be made after one
  // of them.
  out->driver_ = std::make_unique<ServerDriver>(out->port());
  // The driver reports failure by throwing, while this function promises an error value.
  try {
    out->driver_->sync_clock();
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  return out;
}

LoopbackServer::~LoopbackServer() {
  // The server has to be gone before its directory is deleted, or it could still be writing there.
  // The error_code overload of remove_all reports a failed removal without throwing from the
  // destructor.
  if (server_) server_->stop();
  server_.reset();
  process_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace lockwren::testserver::testing
