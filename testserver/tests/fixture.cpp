#include "fixture.hpp"

#include <lockwren/core/random.hpp>

namespace lockwren::testserver::testing {

Json Offer::body() const {
  Json j = Json::object();
  if (payload) j["payload"] = b64(*payload);
  if (ring_blob) j["ring_blob"] = b64(*ring_blob);
  j["signed_change"] = b64(signed_change);
  return j;
}

void ServerTest::SetUp() {
  auto name = "lockwren-testserver-" + core::to_hex(core::system_random().array<8>());
  dir_ = std::filesystem::temp_directory_path() / name;
  options_.data_dir = dir_;
  options_.test_controls = true;
  options_.keepalive = std::chrono::milliseconds(300);
  options_.threads = 4;
  start();
}

void ServerTest::TearDown() {
  stop_server();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ServerTest::start_server() {
  auto s = Server::start(options_);
  ASSERT_TRUE(s) << s.error();
  server_ = std::move(*s);
  port_ = server_->port();
}

void ServerTest::stop_server() { server_.reset(); }

void ServerTest::start() {
  start_server();
  client_ = std::make_unique<HttpClient>(port_);
  control("/_test/clock", {{"now_ms", now_ms_}});
}

void ServerTest::restart() {
  stop_server();
  start();
}

Json ServerTest::control(const std::string& path, const Json& body) {
  auto r = http().post(path, body);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return r.json();
}

void ServerTest::advance(std::int64_t ms) {
  now_ms_ += ms;
  control("/_test/clock", {{"now_ms", now_ms_}});
}

std::string ServerTest::totp_code(const std::string& email) {
  // A fresh step each time: the server refuses a code of a step it already took.
  advance(30'000);
  auto r = http().get("/_test/totp?email=" + email);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json()["code"].get<std::string>();
}

User ServerTest::enrol(const std::string& email) {
  User u;
  u.email = email;
  auto inv = control("/_test/invitations", {{"email", email}});
  auto user_id = parse_id(inv["user_id"].get<std::string>());
  u.keys = make_account_keys(user_id);
  auto accept = http().post("/api/v1/invitations/accept",
                            accept_body(u.keys, inv["token"].get<std::string>()));
  EXPECT_EQ(accept.status, 200) << accept.body;
  auto enrolment = accept.json()["enrollment_token"].get<std::string>();
  auto start = http().post("/api/v1/enroll/totp/start", {{"enrollment_token", enrolment}});
  EXPECT_EQ(start.status, 200) << start.body;
  u.device = u.keys.new_device();
  auto finish = http().post(
      "/api/v1/enroll/totp/finish",
      {{"code", totp_code(email)},
       {"device", {{"name", "Laptop"}, {"writer_cert", b64(u.device.cert)}}},
       {"enrollment_token", enrolment},
       {"name", "Telefoonapp"},
       {"registration_token", start.json()["registration_token"]}});
  EXPECT_EQ(finish.status, 200) << finish.body;
  u.access = finish.json()["access_token"].get<std::string>();
  u.refresh = finish.json()["refresh_token"].get<std::string>();
  return u;
}

User ServerTest::login_new_device(const User& user) {
  auto pw = http().post("/api/v1/auth/password",
                        {{"auth_key", b64(user.keys.auth_key)}, {"email", user.email}});
  EXPECT_EQ(pw.status, 200) << pw.body;
  auto sf = http().post("/api/v1/auth/second-factor",
                        {{"challenge_token", pw.json()["challenge_token"]},
                         {"totp_code", totp_code(user.email)}});
  EXPECT_EQ(sf.status, 200) << sf.body;
  User u = user;
  u.device = user.keys.new_device();
  auto dev = http().post("/api/v1/auth/device",
                         {{"device", {{"name", "Nog een"}, {"writer_cert", b64(u.device.cert)}}},
                          {"device_token", sf.json()["device_token"]}});
  EXPECT_EQ(dev.status, 200) << dev.body;
  u.access = dev.json()["access_token"].get<std::string>();
  u.refresh = dev.json()["refresh_token"].get<std::string>();
  return u;
}

Chain ServerTest::create_folder(User& user, bool root) {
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
  auto r = http().post("/api/v1/folders",
                       {{"owner_grant", b64(share_grant(c.folder, user.id(), user.id()))},
                        {"payload", b64(payload)},
                        {"ring_blob", b64(ring)},
                        {"root", root},
                        {"signed_change", b64(sc)}},
                       user.access);
  EXPECT_EQ(r.status, 200) << r.body;
  c.seq = 1;
  c.head = blake3(sc);
  return c;
}

Offer ServerTest::link(const User& user, const Chain& chain, std::uint8_t kind,
                       std::optional<Bytes> payload, std::optional<Bytes> ring_blob) {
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

HttpReply ServerTest::offer(const User& user, const Chain& chain, const Offer& o) {
  return http().post(folder_path(chain.folder) + "/changes", o.body(), user.access);
}

HttpReply ServerTest::append(const User& user, Chain& chain, std::uint8_t kind,
                             std::optional<Bytes> payload, std::optional<Bytes> ring_blob) {
  auto o = link(user, chain, kind, std::move(payload), std::move(ring_blob));
  auto r = offer(user, chain, o);
  if (r.status == 200) {
    chain.seq += 1;
    chain.head = blake3(o.signed_change);
  }
  return r;
}

Hash ServerTest::put_block(const User& user, const Id& folder, const std::string& bytes) {
  auto id = blake3(core::as_bytes(bytes));
  auto r = http().request("PUT", folder_path(folder) + "/blocks/" + hex(id), bytes, user.access,
                          "application/octet-stream");
  EXPECT_EQ(r.status, 200) << r.body;
  return id;
}

}  // namespace lockwren::testserver::testing
