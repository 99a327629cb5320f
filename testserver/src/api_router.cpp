// Routing, fault rules and the request log.
#include "api.hpp"

#include <lockwren/core/primitives.hpp>

namespace lockwren::testserver {

namespace prim = core::primitives;

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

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

FaultPlan Api::plan(const Request& r) {
  FaultPlan plan;
  if (r.path.rfind("/api/v1/", 0) != 0) return plan;
  std::optional<Id> user;
  bool need_user = false;
  {
    std::lock_guard lock(test_mutex_);
    if (faults_.empty()) return plan;
    for (auto& f : faults_) need_user |= f.user_id.has_value();
  }
  if (need_user && r.bearer) {
    auto c = db_->acquire();
    auto q = c->query(
        "SELECT s.user_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
        "WHERE a.token_hash = ?");
    q.with(token_hash(*r.bearer));
    if (q.step()) user = q.id(0);
  }
  std::lock_guard lock(test_mutex_);
  for (auto& f : faults_) {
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
      if (!config_.test_controls) return err_not_found();
      return route_test(r);
    }
    reply = plan.rule ? apply_fault(r, *plan.rule) : route(r);
  } catch (const std::exception&) {
    reply = error_reply(500, "internal", "Er ging iets mis op de server.");
  }
  if (config_.test_controls && config_.request_log) {
    LogEntry e;
    e.method = r.method;
    e.path = r.path;
    e.target = r.target;
    e.content_type = r.content_type;
    e.accept = r.accept;
    e.bearer = r.bearer.has_value();
    e.body_size = r.body.size();
    if (r.bearer) {
      try {
        auto c = db_->acquire();
        auto q = c->query(
            "SELECT s.id, s.user_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
            "WHERE a.token_hash = ?");
        q.with(token_hash(*r.bearer));
        if (q.step()) {
          e.session = q.i64(0);
          e.user_id = q.id(1);
        }
      } catch (const std::exception&) {
      }
    }
    e.body_blake3 = core::to_hex(prim::blake3(view_of(r.body)));
    e.status = reply.status;
    std::lock_guard lock(test_mutex_);
    log_.push_back(std::move(e));
  }
  return reply;
}

Reply Api::route(const Request& r) {
  auto seg = split_path(r.path);
  if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1") return err_not_found();
  seg.erase(seg.begin(), seg.begin() + 2);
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
  auto post = [&](Reply (Api::*fn)(const Request&)) {
    return m == "POST" ? (this->*fn)(r) : method_not_allowed();
  };

  if (is({"auth", "prelogin"})) return post(&Api::prelogin);
  if (is({"auth", "password"})) return post(&Api::password);
  if (is({"auth", "second-factor"})) return post(&Api::second_factor);
  if (is({"auth", "device"})) return post(&Api::device_login);
  if (is({"auth", "refresh"})) return post(&Api::refresh);
  if (is({"auth", "logout"})) return post(&Api::logout);
  if (is({"auth", "reauth", "start"})) return post(&Api::reauth_start);
  if (is({"auth", "reauth", "finish"})) return post(&Api::reauth_finish);
  if (is({"auth", "password", "change"})) return post(&Api::change_password);
  if (is({"auth", "recovery-code"})) return post(&Api::renew_recovery_code);
  if (is({"recovery", "start"})) return post(&Api::recovery_start);
  if (is({"recovery", "second-factor"})) return post(&Api::recovery_second_factor);
  if (is({"recovery", "complete"})) return post(&Api::recovery_complete);
  if (is({"contacts", "lookup"})) return post(&Api::contact_lookup);
  if (is({"invitations", "lookup"})) return post(&Api::invitation_lookup);
  if (is({"invitations", "accept"})) return post(&Api::invitation_accept);
  if (is({"enroll", "totp", "start"})) return post(&Api::totp_start);
  if (is({"enroll", "totp", "finish"})) return post(&Api::totp_finish);
  if (is({"enroll", "webauthn", "finish"})) return not_supported();
  if (is({"events"})) return m == "GET" ? open_events(r) : method_not_allowed();
  if (is({"devices"})) return m == "GET" ? list_devices(r) : method_not_allowed();
  if (is({"devices", "{}"})) {
    auto writer = parse_uuid(seg[1]);
    if (!writer) return err_not_found();
    return m == "DELETE" ? revoke_device(r, *writer) : method_not_allowed();
  }
  if (is({"folders"})) {
    if (m == "GET") return list_folders(r);
    if (m == "POST") return create_folder(r);
    return method_not_allowed();
  }
  if (seg[0] == "folders" && seg.size() >= 2) {
    auto folder = parse_uuid(seg[1]);
    if (!folder) return err_not_found();
    if (seg.size() == 2) return m == "GET" ? folder_info(r, *folder) : method_not_allowed();
    if (is({"folders", "{}", "changes"})) {
      if (m == "GET") return get_changes(r, *folder);
      if (m == "POST") return append_change(r, *folder);
      return method_not_allowed();
    }
    if (is({"folders", "{}", "heads"})) {
      if (m == "GET") return get_heads(r, *folder);
      if (m == "PUT") return put_head(r, *folder);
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
      if (m == "HEAD") return head_block(r, *folder, *id);
      if (m == "PUT") return put_block(r, *folder, *id);
      if (m == "GET") return get_block(r, *folder, *id);
      return method_not_allowed();
    }
    if (is({"folders", "{}", "purged"}))
      return m == "GET" ? get_purged(r, *folder) : method_not_allowed();
    if (is({"folders", "{}", "links"})) {
      if (m == "GET") return list_links(r, *folder);
      if (m == "POST") return create_link(r, *folder);
      return method_not_allowed();
    }
    if (is({"folders", "{}", "links", "{}"})) {
      auto link = parse_uuid(seg[3]);
      if (!link) return err_not_found();
      if (m == "PUT") return update_link(r, *folder, *link);
      if (m == "DELETE") return revoke_pseudo(r, *folder, *link, "link");
      return method_not_allowed();
    }
    if (is({"folders", "{}", "app-keys"})) {
      if (m == "GET") return list_app_keys(r, *folder);
      if (m == "POST") return create_app_key(r, *folder);
      return method_not_allowed();
    }
    if (is({"folders", "{}", "app-keys", "{}"})) {
      auto key = parse_uuid(seg[3]);
      if (!key) return err_not_found();
      return m == "DELETE" ? revoke_pseudo(r, *folder, *key, "app") : method_not_allowed();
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
    auto seg = split_path(r.path);
    if (seg.size() >= 4 && seg[2] == "folders") {
      if (auto folder = parse_uuid(seg[3])) {
        auto c = db_->acquire();
        if (auto f = load_folder(*c, *folder)) {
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
