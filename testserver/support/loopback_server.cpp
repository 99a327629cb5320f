#include "loopback_server.hpp"

#include <lockwren/core/random.hpp>

#include <stdexcept>

namespace lockwren::testserver::testing {

namespace {

const HttpReply& expect_ok(const HttpReply& r, const std::string& what) {
  if (r.status != 200) {
    throw std::runtime_error(what + ": status " + std::to_string(r.status) + ": " + r.body);
  }
  return r;
}

}  // namespace

Json Offer::body() const {
  Json j = Json::object();
  if (payload) j["payload"] = b64(*payload);
  if (ring_blob) j["ring_blob"] = b64(*ring_blob);
  j["signed_change"] = b64(signed_change);
  return j;
}

std::filesystem::path fresh_temp_dir(const std::string& prefix) {
  auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + core::to_hex(core::system_random().array<8>()));
  std::filesystem::create_directories(dir);
  return dir;
}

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
  auto user_id = parse_id(inv["user_id"].get<std::string>());
  u.keys = make_account_keys(user_id);
  if (own_keys) own_keys(u);
  auto accept = http_.post("/api/v1/invitations/accept", accept_body(u.keys, inv["token"].get<std::string>()));
  expect_ok(accept, "accept");
  auto enrolment = accept.json()["enrollment_token"].get<std::string>();
  auto start = http_.post("/api/v1/enroll/totp/start", {{"enrollment_token", enrolment}});
  expect_ok(start, "totp start");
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
  c.head = blake3(sc);
  return c;
}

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
  if (r.status == 200) {
    chain.seq += 1;
    chain.head = blake3(o.signed_change);
  }
  return r;
}

Hash ServerDriver::put_block(const User& user, const Id& folder, const std::string& bytes) {
  auto id = blake3(core::as_bytes(bytes));
  auto r = http_.request("PUT", folder_path(folder) + "/blocks/" + hex(id), bytes, user.access,
                         "application/octet-stream");
  expect_ok(r, "put block");
  return id;
}

tl::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(ServerOptions options) {
  std::unique_ptr<LoopbackServer> out(new LoopbackServer());
  out->dir_ = fresh_temp_dir("lockwren-testserver");
  options.data_dir = out->dir_;
  options.test_controls = true;
  auto server = Server::start(options);
  if (!server) return tl::unexpected(server.error());
  out->server_ = std::move(*server);
  out->driver_ = std::make_unique<ServerDriver>(out->server_->port());
  try {
    out->driver_->sync_clock();
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  return out;
}

LoopbackServer::~LoopbackServer() {
  if (server_) server_->stop();
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace lockwren::testserver::testing
