// Routing, fault rules and the request log.
#include "api.hpp"
#include "test_controls.hpp"

#include <lockwren/client/log.hpp>

#include <lockwren/core/primitives.hpp>

namespace lockwren::testserver {


namespace {

// "*" matches any run of characters, "/" included.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Reply method_not_allowed() {
  return error_reply(405, "invalid_request", "Deze methode hoort niet bij dit adres.");
}

Reply not_supported() {
  return error_reply(501, "not_supported", "Dit wordt door deze server niet ondersteund.");
}

}  // namespace

Api::Api(ApiConfig config) : state_(std::move(config)) {}

FaultPlan Api::plan(const Request& r) {
  try {
    return plan_faults(r);
  } catch (const std::exception& e) {
    // Answered by handle() as a failure of the request itself.
    FaultPlan plan;
    plan.failure = e.what();
    return plan;
  }
}

FaultPlan Api::plan_faults(const Request& r) {
  FaultPlan plan;
  if (r.path.rfind("/api/v1/", 0) != 0) return plan;
  std::optional<Id> user;
  bool need_user = false;
  {
    std::lock_guard lock(state_.test.mutex);
    if (state_.test.faults.empty()) return plan;
    for (auto& f : state_.test.faults) need_user |= f.user_id.has_value();
  }
  if (need_user && r.bearer) {
    auto c = state_.db->acquire();
    auto q = c->query(
        "SELECT s.user_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
        "WHERE a.token_hash = ?");
    q.with(state_.token_hash(*r.bearer));
    if (q.step()) user = q.id(0);
  }
  std::lock_guard lock(state_.test.mutex);
  for (auto& f : state_.test.faults) {
    if (f.times == 0) continue;
    if (f.method != "*" && f.method != r.method) continue;
    if (!glob_match(f.path, r.path)) continue;
    if (f.user_id && f.user_id != user) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times > 0) --f.times;
    plan.rule = f;
    if (f.action == "delay_ms") {
      const auto& p = f.params;
      if (p.contains("delay_ms") && p["delay_ms"].is_number_integer())
        plan.delay_ms = p["delay_ms"].get<std::int64_t>();
      else if (p.contains("ms") && p["ms"].is_number_integer())
        plan.delay_ms = p["ms"].get<std::int64_t>();
    }
    break;
  }
  return plan;
}

Reply Api::handle(const Request& r, const FaultPlan& plan) {
  Reply reply;
  try {
    if (r.path.rfind("/_test/", 0) == 0) {
      if (!state_.config.test_controls) return err_not_found();
      return TestControls(state_).route(r);
    }
    if (plan.failure) throw std::runtime_error(*plan.failure);
    reply = plan.rule ? apply_fault(r, *plan.rule) : route(r);
  } catch (const std::exception& e) {
    client::log::error("lockwren_testserver::api", "verzoek mislukt",
                       {{"methode", r.method}, {"pad", r.path}, {"fout", e.what()}});
    reply = error_reply(500, "internal", "Er ging iets mis op de server.");
  }
  if (state_.config.test_controls && state_.config.request_log) log_request(r, reply.status);
  return reply;
}

// The session is looked up after the handler, which may have started it,
// unless the handler found it already.
void Api::log_request(const Request& r, int status) {
  LogEntry e;
  e.method = r.method;
  e.path = r.path;
  e.target = r.target;
  e.content_type = r.content_type;
  e.accept = r.accept;
  e.bearer = r.bearer.has_value();
  e.body_size = r.body.size();
  if (r.bearer_session) {
    e.session = r.bearer_session->first;
    e.user_id = r.bearer_session->second;
  } else if (r.bearer) {
    try {
      auto c = state_.db->acquire();
      auto q = c->query(
          "SELECT s.id, s.user_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
          "WHERE a.token_hash = ?");
      q.with(state_.token_hash(*r.bearer));
      if (q.step()) {
        e.session = q.i64(0);
        e.user_id = q.id(1);
      }
    } catch (const std::exception&) {
    }
  }
  e.body_blake3 = core::to_hex(body_blake3(r));
  e.status = status;
  std::lock_guard lock(state_.test.mutex);
  state_.test.log.push_back(std::move(e));
}

Reply Api::route(const Request& r) {
  auto segments = path_segments(r.path);
  if (!segments || segments->size() < 3 || (*segments)[0] != "api" || (*segments)[1] != "v1")
    return err_not_found();
  std::vector<std::string_view> seg(segments->begin() + 2, segments->end());
  const auto& m = r.method;
  auto is = [&](std::initializer_list<std::string_view> want) {
    if (seg.size() != want.size()) return false;
    std::size_t i = 0;
    for (auto w : want) {
      if (w != "{}" && seg[i] != w) return false;
      ++i;
    }
    return true;
  };
  auto post = [&]<class Area>(Area& area, Reply (Area::*fn)(const Request&)) {
    return m == "POST" ? (area.*fn)(r) : method_not_allowed();
  };

  if (is({"auth", "prelogin"})) return post(accounts_, &Accounts::prelogin);
  if (is({"auth", "password"})) return post(accounts_, &Accounts::password);
  if (is({"auth", "second-factor"})) return post(accounts_, &Accounts::second_factor);
  if (is({"auth", "device"})) return post(accounts_, &Accounts::device_login);
  if (is({"auth", "refresh"})) return post(accounts_, &Accounts::refresh);
  if (is({"auth", "logout"})) return post(accounts_, &Accounts::logout);
  if (is({"auth", "reauth", "start"})) return post(accounts_, &Accounts::reauth_start);
  if (is({"auth", "reauth", "finish"})) return post(accounts_, &Accounts::reauth_finish);
  if (is({"auth", "password", "change"})) return post(accounts_, &Accounts::change_password);
  if (is({"auth", "recovery-code"})) return post(accounts_, &Accounts::renew_recovery_code);
  if (is({"recovery", "start"})) return post(accounts_, &Accounts::recovery_start);
  if (is({"recovery", "second-factor"})) return post(accounts_, &Accounts::recovery_second_factor);
  if (is({"recovery", "complete"})) return post(accounts_, &Accounts::recovery_complete);
  if (is({"contacts", "lookup"})) return post(accounts_, &Accounts::contact_lookup);
  if (is({"invitations", "lookup"})) return post(accounts_, &Accounts::invitation_lookup);
  if (is({"invitations", "accept"})) return post(accounts_, &Accounts::invitation_accept);
  if (is({"enroll", "totp", "start"})) return post(accounts_, &Accounts::totp_start);
  if (is({"enroll", "totp", "finish"})) return post(accounts_, &Accounts::totp_finish);
  if (is({"enroll", "webauthn", "finish"})) return not_supported();
  if (is({"events"})) return m == "GET" ? folders_.open_events(r) : method_not_allowed();
  if (is({"devices"})) return m == "GET" ? accounts_.list_devices(r) : method_not_allowed();
  if (is({"devices", "{}"})) {
    auto writer = parse_path_uuid(seg[1]);
    if (!writer) return err_not_found();
    return m == "DELETE" ? accounts_.revoke_device(r, *writer) : method_not_allowed();
  }
  if (is({"folders"})) {
    if (m == "GET") return folders_.list_folders(r);
    if (m == "POST") return folders_.create_folder(r);
    return method_not_allowed();
  }
  if (seg[0] == "folders" && seg.size() >= 2) {
    auto folder = parse_path_uuid(seg[1]);
    if (!folder) return err_not_found();
    if (seg.size() == 2) return m == "GET" ? folders_.folder_info(r, *folder) : method_not_allowed();
    if (is({"folders", "{}", "changes"})) {
      if (m == "GET") return folders_.get_changes(r, *folder);
      if (m == "POST") return folders_.append_change(r, *folder);
      return method_not_allowed();
    }
    if (is({"folders", "{}", "heads"})) {
      if (m == "GET") return folders_.get_heads(r, *folder);
      if (m == "PUT") return folders_.put_head(r, *folder);
      return method_not_allowed();
    }
    if (is({"folders", "{}", "blocks", "{}"})) {
      auto id = parse_hash_hex(seg[3]);
      if (!id) {
        if (m == "HEAD") {
          Reply nf;
          nf.status = 404;
          return nf;
        }
        return err_not_found();
      }
      if (m == "HEAD") return blocks_.head_block(r, *folder, *id);
      if (m == "PUT") return blocks_.put_block(r, *folder, *id);
      if (m == "GET") return blocks_.get_block(r, *folder, *id);
      return method_not_allowed();
    }
    if (is({"folders", "{}", "purged"}))
      return m == "GET" ? blocks_.get_purged(r, *folder) : method_not_allowed();
    if (is({"folders", "{}", "links"})) {
      if (m == "GET") return folders_.list_links(r, *folder);
      if (m == "POST") return folders_.create_link(r, *folder);
      return method_not_allowed();
    }
    if (is({"folders", "{}", "links", "{}"})) {
      auto link = parse_path_uuid(seg[3]);
      if (!link) return err_not_found();
      if (m == "PUT") return folders_.update_link(r, *folder, *link);
      if (m == "DELETE") return folders_.revoke_pseudo(r, *folder, *link, "link");
      return method_not_allowed();
    }
    if (is({"folders", "{}", "app-keys"})) {
      if (m == "GET") return folders_.list_app_keys(r, *folder);
      if (m == "POST") return folders_.create_app_key(r, *folder);
      return method_not_allowed();
    }
    if (is({"folders", "{}", "app-keys", "{}"})) {
      auto key = parse_path_uuid(seg[3]);
      if (!key) return err_not_found();
      return m == "DELETE" ? folders_.revoke_pseudo(r, *folder, *key, "app") : method_not_allowed();
    }
  }
  return err_not_found();
}

Reply Api::apply_fault(const Request& r, const FaultRule& rule) {
  const auto& p = rule.params;
  auto status_of = [&](int fallback) {
    return p.contains("status") && p["status"].is_number_integer() ? p["status"].get<int>()
                                                                   : fallback;
  };
  const auto& a = rule.action;
  if (a == "reply") {
    Reply reply;
    reply.status = status_of(500);
    if (p.contains("json")) {
      reply.content_type = "application/json";
      reply.body = p["json"].dump();
    } else if (p.contains("body") && p["body"].is_string()) {
      reply.content_type = "text/plain";
      reply.body = p["body"].get<std::string>();
    }
    return reply;
  }
  if (a == "drop") {
    Reply reply;
    reply.mode = Reply::Mode::Drop;
    return reply;
  }
  if (a == "handle_then_drop") {
    auto reply = route(r);
    reply.mode = Reply::Mode::Drop;
    reply.stream.reset();
    return reply;
  }
  if (a == "handle_then_reply") {
    route(r);
    Reply reply;
    reply.status = status_of(500);
    if (p.contains("json")) {
      reply.content_type = "application/json";
      reply.body = p["json"].dump();
    }
    return reply;
  }
  if (a == "delay_ms") return route(r);
  if (a == "corrupt_block") {
    auto reply = route(r);
    if (reply.file) {
      reply.body = reply.file->read_all();
      reply.file.reset();
    }
    if (reply.status == 200 && !reply.body.empty()) {
      if (p.contains("truncate")) {
        std::size_t keep = reply.body.size() - 1;
        if (p["truncate"].is_number_unsigned()) keep = p["truncate"].get<std::size_t>();
        if (keep < reply.body.size()) reply.body.resize(keep);
      }
      if (p.contains("flip_byte") || !p.contains("truncate")) {
        std::size_t at = p.contains("flip_byte") && p["flip_byte"].is_number_unsigned()
                             ? p["flip_byte"].get<std::size_t>()
                             : 0;
        if (at < reply.body.size()) reply.body[at] = static_cast<char>(reply.body[at] ^ 0xff);
      }
    }
    return reply;
  }
  if (a == "echo_head") {
    auto reply = route(r);
    if (reply.status >= 200 && reply.status < 300) {
      auto j = Json::parse(reply.body, nullptr, false);
      if (!j.is_discarded() && j.is_object()) {
        Json head = Json::object();
        head["seq"] = p.value("seq", Json(0));
        head["hash"] = p.value("hash", Json(""));
        j["head"] = std::move(head);
        reply.body = j.dump();
      }
    }
    return reply;
  }
  if (a == "chain_conflict") {
    std::uint64_t seq = 0;
    Hash hash{};
    auto seg = path_segments(r.path);
    if (seg && seg->size() >= 4 && (*seg)[2] == "folders") {
      if (auto folder = parse_path_uuid((*seg)[3])) {
        auto c = state_.db->acquire();
        if (auto f = state_.load_folder(*c, *folder)) {
          seq = f->head_seq;
          hash = f->head_hash;
        }
      }
    }
    return err_chain_conflict(seq, hash);
  }
  if (a == "unknown_block") return err_rejected("unknown-block");
  if (a == "revoked_device_writer") return err_rejected("revoked-device-writer");
  if (a == "block_purging")
    return error_reply(409, "block_purging", "Dit blok wordt op dit moment opgeruimd.",
                       "block_purging");
  if (a == "quota_exceeded")
    return error_reply(403, "quota_exceeded", "De opslagruimte is vol.");
  if (a == "read_only") return err_read_only();
  if (a == "rotation_required")
    return error_reply(409, "rotation_required",
                       "Eerst moet de sleutel van deze map worden vernieuwd.");
  if (a == "too_many_attempts")
    return error_reply(429, "too_many_attempts",
                       p.value("message", "Te veel verzoeken in korte tijd; probeer het later."));
  if (a == "unavailable")
    return error_reply(503, "unavailable", "De server is tijdelijk niet beschikbaar.");
  if (a == "bare_401") {
    Reply reply;
    reply.status = 401;
    return reply;
  }
  return route(r);
}

}  // namespace lockwren::testserver
