// Routing, fault rules and the request log.
#include "api.hpp"
#include "test_controls.hpp"

#include <lockwren/client/log.hpp>

#include <lockwren/core/primitives.hpp>

namespace lockwren::testserver {

namespace {

// "*" matches any run of characters, "/" included.
bool glob_match(std::string_view pattern, std::string_view text) {
  // star remembers where the latest "*" stands in the pattern and mark how far it has matched in
  // the text. For "*bc" against "abbc", the star first takes nothing, then "a", then "ab", after
  // which "bc" fits the rest and the match succeeds.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a "*" in the pattern is a wildcard even where the
    // text has a "*" of its own.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and tries the rest of the pattern again from
      // there. Earlier stars need no second try: a later star can take up whatever they would have
      // gained.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here and trailing stars have been skipped, since they may match nothing.
  // Any pattern left over is a literal without a partner, so it is no match.
  return p == pattern.size();
}

Reply method_not_allowed() { return error_reply(405, "invalid_request", "Deze methode hoort niet bij dit adres."); }

Reply not_supported() { return error_reply(501, "not_supported", "Dit wordt door deze server niet ondersteund."); }

}  // namespace

Api::Api(ApiConfig config) : state_(std::move(config)) {}

// To be called once per request, with the result passed on to handle(): planning counts down the
// skip and times of a rule, so a second call would use up the rule twice.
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

// Picks the first rule that fits the request. The mutex is taken twice, with the database lookup
// between the two, so the test state is not locked while the query runs.
FaultPlan Api::plan_faults(const Request& r) {
  FaultPlan plan;
  // A test for the start of the path. Requests under /_test/ therefore neither meet a fault nor
  // use one up, and a rule for "*" cannot block the call that clears it.
  if (r.path.rfind("/api/v1/", 0) != 0) return plan;
  std::optional<Id> user;
  bool need_user = false;
  {
    std::lock_guard lock(state_.test.mutex);
    if (state_.test.faults.empty()) return plan;
    // The session lookup is worth its query only when at least one rule names a user.
    for (auto& f : state_.test.faults) need_user |= f.user_id.has_value();
  }
  if (need_user && r.bearer) {
    auto c = state_.db->acquire();
    // Expiry is not looked at, so a token that has run out still leads to its user and the rules
    // for that user go on applying to it.
    auto q = c->query(
        "SELECT s.user_id FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
        "WHERE a.token_hash = ?");
    q.with(state_.token_hash(*r.bearer));
    if (q.step()) user = q.id(0);
  }
  std::lock_guard lock(state_.test.mutex);
  for (auto& f : state_.test.faults) {
    // A rule that has run out stays in the list with times at 0 and is passed over. A negative
    // times is never counted down and so holds until the rules are cleared.
    if (f.times == 0) continue;
    if (f.method != "*" && f.method != r.method) continue;
    if (!glob_match(f.path, r.path)) continue;
    // An empty user differs from any user a rule names, so a request without a known bearer token
    // does not meet such a rule.
    if (f.user_id && f.user_id != user) continue;
    // Counts only requests that passed all the tests above. With skip 2 and times 1, the first two
    // matching requests go by, the third gets the fault and the fourth goes by again. A request
    // let by here can still meet a later rule.
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times > 0) --f.times;
    // A copy, so handle() can work from it after the lock is gone, even if the rules have been
    // cleared in the meantime.
    plan.rule = f;
    if (f.action == "delay_ms") {
      const auto& p = f.params;
      // contains() has to come first: p is const, and operator[] on a const object must not be
      // asked for a key that is absent. A "delay_ms" that is no integer falls through to "ms".
      if (p.contains("delay_ms") && p["delay_ms"].is_number_integer())
        plan.delay_ms = p["delay_ms"].get<std::int64_t>();
      else if (p.contains("ms") && p["ms"].is_number_integer())
        plan.delay_ms = p["ms"].get<std::int64_t>();
    }
    // One request meets one rule at most; the rules after it neither fire nor count down.
    break;
  }
  return plan;
}

Reply Api::handle(const Request& r, const FaultPlan& plan) {
  Reply reply;
  try {
    // A control request returns from inside the try, past the logging below, so reading the log
    // does not add to it. Only one that throws goes on to be logged.
    if (r.path.rfind("/_test/", 0) == 0) {
      if (!state_.config.test_controls) return err_not_found();
      return TestControls(state_).route(r);
    }
    // Thrown here so that a failure while planning takes the same way as one in a handler: logged,
    // answered with a 500 and entered in the request log.
    if (plan.failure) throw std::runtime_error(*plan.failure);
    reply = plan.rule ? apply_fault(r, *plan.rule) : route(r);
  } catch (const std::exception& e) {
    client::log::error("lockwren_testserver::api", "verzoek mislukt",
                       {{"methode", r.method}, {"pad", r.path}, {"fout", e.what()}});
    // The exception's own text goes to the server log only; the client gets this general message.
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
  // Only whether a token was sent is kept, not the token.
  e.bearer = r.bearer.has_value();
  e.body_size = r.body.size();
  if (r.bearer_session) {
    e.session = r.bearer_session->first;
    e.user_id = r.bearer_session->second;
  } else if (r.bearer) {
    // A lookup that fails must not spoil a reply that is already made, so the entry is then
    // written without session and user.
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
  e.body_blake3 = body_blake3(r);
  e.status = status;
  // Taken only for the append; the query and the hashing of the body are done by then and do not
  // hold up other requests.
  std::lock_guard lock(state_.test.mutex);
  state_.test.log.push_back(std::move(e));
}

namespace {

// A request's path below /api/v1/, matched against one pattern at a time.
struct RoutePath {
  // Borrowed, and the entries of seg are views as well, so a RoutePath must not outlive the
  // Api::route call that builds it.
  const Request& r;
  std::vector<std::string_view> seg;

  // "{}" matches any one segment.
  bool is(std::initializer_list<std::string_view> want) const {
    // Lengths must agree before anything is compared. That keeps seg[i] in range, and it means
    // {"auth", "password"} does not catch auth/password/change, so the order of the routes does
    // not matter.
    if (seg.size() != want.size()) return false;
    std::size_t i = 0;
    for (auto w : want) {
      if (w != "{}" && seg[i] != w) return false;
      ++i;
    }
    return true;
  }

  // Used once the path has matched, which is why another method is answered with 405 and not with
  // 404.
  template <class Area>
  Reply post(Area& area, Reply (Area::*fn)(const Request&)) const {
    return r.method == "POST" ? (area.*fn)(r) : method_not_allowed();
  }
};

// Sign-in, recovery, enrolment, contacts and invitations: every one a POST.
std::optional<Reply> route_account_posts(const RoutePath& p, Accounts& accounts) {
  // An empty result means that no path here matched and the caller should look further. A known
  // path with the wrong method does give a reply, a 405, and ends the search.
  if (p.is({"auth", "prelogin"})) return p.post(accounts, &Accounts::prelogin);
  if (p.is({"auth", "password"})) return p.post(accounts, &Accounts::password);
  if (p.is({"auth", "second-factor"})) return p.post(accounts, &Accounts::second_factor);
  if (p.is({"auth", "device"})) return p.post(accounts, &Accounts::device_login);
  if (p.is({"auth", "refresh"})) return p.post(accounts, &Accounts::refresh);
  if (p.is({"auth", "logout"})) return p.post(accounts, &Accounts::logout);
  if (p.is({"auth", "reauth", "start"})) return p.post(accounts, &Accounts::reauth_start);
  if (p.is({"auth", "reauth", "finish"})) return p.post(accounts, &Accounts::reauth_finish);
  if (p.is({"auth", "password", "change"})) return p.post(accounts, &Accounts::change_password);
  if (p.is({"auth", "recovery-code"})) return p.post(accounts, &Accounts::renew_recovery_code);
  if (p.is({"recovery", "start"})) return p.post(accounts, &Accounts::recovery_start);
  if (p.is({"recovery", "second-factor"})) return p.post(accounts, &Accounts::recovery_second_factor);
  if (p.is({"recovery", "complete"})) return p.post(accounts, &Accounts::recovery_complete);
  if (p.is({"contacts", "lookup"})) return p.post(accounts, &Accounts::contact_lookup);
  if (p.is({"invitations", "lookup"})) return p.post(accounts, &Accounts::invitation_lookup);
  if (p.is({"invitations", "accept"})) return p.post(accounts, &Accounts::invitation_accept);
  if (p.is({"enroll", "totp", "start"})) return p.post(accounts, &Accounts::totp_start);
  if (p.is({"enroll", "totp", "finish"})) return p.post(accounts, &Accounts::totp_finish);
  // Answered with 501 whatever the method, since no handler stands behind it.
  if (p.is({"enroll", "webauthn", "finish"})) return not_supported();
  return std::nullopt;
}

// The event stream and the account's devices.
std::optional<Reply> route_account_reads(const RoutePath& p, Accounts& accounts, Folders& folders) {
  const auto& m = p.r.method;
  if (p.is({"events"})) return m == "GET" ? folders.open_events(p.r) : method_not_allowed();
  if (p.is({"devices"})) return m == "GET" ? accounts.list_devices(p.r) : method_not_allowed();
  if (p.is({"devices", "{}"})) {
    // The id is read before the method is looked at, so a malformed one is a 404 even for a method
    // that would otherwise get a 405.
    auto writer = parse_path_uuid(p.seg[1]);
    if (!writer) return err_not_found();
    return m == "DELETE" ? accounts.revoke_device(p.r, *writer) : method_not_allowed();
  }
  return std::nullopt;
}

// folders/{}/blocks/{}: a HEAD of a malformed id gets a bare 404, as a HEAD
// has no body.
Reply route_block(const RoutePath& p, Blocks& blocks, const Id& folder) {
  const auto& m = p.r.method;
  auto id = parse_hash_hex(p.seg[3]);
  if (!id) {
    if (m == "HEAD") {
      Reply nf;
      nf.status = 404;
      return nf;
    }
    return err_not_found();
  }
  if (m == "HEAD") return blocks.head_block(p.r, folder, *id);
  if (m == "PUT") return blocks.put_block(p.r, folder, *id);
  if (m == "GET") return blocks.get_block(p.r, folder, *id);
  return method_not_allowed();
}

// A folder's sharing: links and app keys.
std::optional<Reply> route_folder_sharing(const RoutePath& p, Folders& folders, const Id& folder) {
  const auto& m = p.r.method;
  if (p.is({"folders", "{}", "links"})) {
    if (m == "GET") return folders.list_links(p.r, folder);
    if (m == "POST") return folders.create_link(p.r, folder);
    return method_not_allowed();
  }
  if (p.is({"folders", "{}", "links", "{}"})) {
    // seg counts from below /api/v1/: "folders" is 0, the folder's id 1, "links" 2 and the link's
    // id 3.
    auto link = parse_path_uuid(p.seg[3]);
    if (!link) return err_not_found();
    if (m == "PUT") return folders.update_link(p.r, folder, *link);
    // Links and app keys are revoked through the same method; the last argument tells it which of
    // the two is meant.
    if (m == "DELETE") return folders.revoke_pseudo(p.r, folder, *link, "link");
    return method_not_allowed();
  }
  if (p.is({"folders", "{}", "app-keys"})) {
    if (m == "GET") return folders.list_app_keys(p.r, folder);
    if (m == "POST") return folders.create_app_key(p.r, folder);
    return method_not_allowed();
  }
  if (p.is({"folders", "{}", "app-keys", "{}"})) {
    auto key = parse_path_uuid(p.seg[3]);
    if (!key) return err_not_found();
    return m == "DELETE" ? folders.revoke_pseudo(p.r, folder, *key, "app") : method_not_allowed();
  }
  return std::nullopt;
}

// folders/{}/...: the folder, its chain, its heads, its blocks and its sharing.
Reply route_folder(const RoutePath& p, Folders& folders, Blocks& blocks) {
  const auto& m = p.r.method;
  // Read once for all the paths below, so the handlers get a well-formed id. Whether the folder
  // exists is not settled here.
  auto folder = parse_path_uuid(p.seg[1]);
  if (!folder) return err_not_found();
  if (p.seg.size() == 2) return m == "GET" ? folders.folder_info(p.r, *folder) : method_not_allowed();
  if (p.is({"folders", "{}", "changes"})) {
    if (m == "GET") return folders.get_changes(p.r, *folder);
    if (m == "POST") return folders.append_change(p.r, *folder);
    return method_not_allowed();
  }
  if (p.is({"folders", "{}", "heads"})) {
    if (m == "GET") return folders.get_heads(p.r, *folder);
    if (m == "PUT") return folders.put_head(p.r, *folder);
    return method_not_allowed();
  }
  if (p.is({"folders", "{}", "blocks", "{}"})) return route_block(p, blocks, *folder);
  if (p.is({"folders", "{}", "purged"})) return m == "GET" ? blocks.get_purged(p.r, *folder) : method_not_allowed();
  // The move is needed for a cheap return: *reply is not a plain local variable, so without it the
  // Reply would be copied.
  if (auto reply = route_folder_sharing(p, folders, *folder)) return std::move(*reply);
  return err_not_found();
}

}  // namespace

Reply Api::route(const Request& r) {
  auto segments = path_segments(r.path);
  // Three segments at least, so begin() + 2 below is valid and p.seg has at least one entry. The
  // reading of p.seg[0] further down relies on that.
  if (!segments || segments->size() < 3 || (*segments)[0] != "api" || (*segments)[1] != "v1") return err_not_found();
  const RoutePath p{r, std::vector<std::string_view>(segments->begin() + 2, segments->end())};
  if (auto reply = route_account_posts(p, accounts_)) return std::move(*reply);
  if (auto reply = route_account_reads(p, accounts_, folders_)) return std::move(*reply);
  if (p.is({"folders"})) {
    if (r.method == "GET") return folders_.list_folders(r);
    if (r.method == "POST") return folders_.create_folder(r);
    return method_not_allowed();
  }
  // Reached only for paths longer than plain "folders". route_folder always answers, with a 404
  // where nothing fits, so nothing after it gets a try.
  if (p.seg[0] == "folders" && p.seg.size() >= 2) return route_folder(p, folders_, blocks_);
  return err_not_found();
}

namespace {

int fault_status(const Json& p, int fallback) {
  return p.contains("status") && p["status"].is_number_integer() ? p["status"].get<int>() : fallback;
}

// "reply": the status given (500 without), with the JSON or text body given.
Reply fault_reply(const Json& p) {
  Reply reply;
  reply.status = fault_status(p, 500);
  // "json" wins when both are given. With neither, or with a "body" that is no string, the reply
  // has a status and no body.
  if (p.contains("json")) {
    reply.content_type = "application/json";
    reply.body = p["json"].dump();
  } else if (p.contains("body") && p["body"].is_string()) {
    reply.content_type = "text/plain";
    reply.body = p["body"].get<std::string>();
  }
  return reply;
}

// "handle_then_reply": the request had its effect; the answer is replaced,
// with a JSON body only.
Reply reply_after_handling(const Json& p) {
  Reply reply;
  reply.status = fault_status(p, 500);
  if (p.contains("json")) {
    reply.content_type = "application/json";
    reply.body = p["json"].dump();
  }
  return reply;
}

// Keeps what the handler did and gives up only the answer. An event stream the handler opened is
// released, as nobody will read from it.
Reply dropped(Reply reply) {
  reply.mode = Reply::Mode::Drop;
  reply.stream.reset();
  return reply;
}

// The errors a fault answers with in place of the handler; none for an
// action of another kind.
std::optional<Reply> fault_error(const std::string& a, const Json& p) {
  if (a == "unknown_block") return err_rejected("unknown-block");
  if (a == "revoked_device_writer") return err_rejected("revoked-device-writer");
  if (a == "block_purging")
    return error_reply(409, "block_purging", "Dit blok wordt op dit moment opgeruimd.", "block_purging");
  if (a == "quota_exceeded") return error_reply(403, "quota_exceeded", "De opslagruimte is vol.");
  if (a == "read_only") return err_read_only();
  if (a == "rotation_required")
    return error_reply(409, "rotation_required", "Eerst moet de sleutel van deze map worden vernieuwd.");
  if (a == "too_many_attempts")
    return error_reply(429, "too_many_attempts",
                       p.value("message", "Te veel verzoeken in korte tijd; probeer het later."));
  if (a == "unavailable") return error_reply(503, "unavailable", "De server is tijdelijk niet beschikbaar.");
  if (a == "bare_401") {
    Reply reply;
    reply.status = 401;
    return reply;
  }
  return std::nullopt;
}

// "corrupt_block": a block sent whole with a byte flipped (the first, or
// flip_byte) or cut short (to truncate, or by one byte).
Reply corrupt_block(Reply reply, const Json& p) {
  // A block may come as a file instead of a body. It is read into memory to be altered, and the
  // file is let go so that the altered body is what remains in the reply.
  if (reply.file) {
    reply.body = reply.file->read_all();
    reply.file.reset();
  }
  // An error reply is passed on as it is. The check for an empty body also keeps size() - 1 below
  // from wrapping around.
  if (reply.status != 200 || reply.body.empty()) return reply;
  if (p.contains("truncate")) {
    // For a body of 100 bytes, "truncate": 10 leaves 10 bytes and "truncate": true leaves 99,
    // while 200 leaves it whole, since the body is never made longer.
    std::size_t keep = reply.body.size() - 1;
    if (p["truncate"].is_number_unsigned()) keep = p["truncate"].get<std::size_t>();
    if (keep < reply.body.size()) reply.body.resize(keep);
  }
  // Comes after the cut, so the position is checked against the shortened body and one past its
  // end changes nothing. With only "truncate" given, no byte is flipped.
  if (p.contains("flip_byte") || !p.contains("truncate")) {
    std::size_t at = p.contains("flip_byte") && p["flip_byte"].is_number_unsigned() ? p["flip_byte"].get<std::size_t>()
                                                                                    : 0;
    // Inverts all eight bits, so the byte is sure to differ: 0x41 becomes 0xbe.
    if (at < reply.body.size()) reply.body[at] = static_cast<char>(reply.body[at] ^ 0xff);
  }
  return reply;
}

// "echo_head": a successful JSON answer with the head given added to it.
Reply echo_head(Reply reply, const Json& p) {
  if (reply.status < 200 || reply.status >= 300) return reply;
  // Parses without throwing; a body that is not a JSON object is returned untouched.
  auto j = Json::parse(reply.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return reply;
  Json head = Json::object();
  head["seq"] = p.value("seq", Json(0));
  head["hash"] = p.value("hash", Json(""));
  // Takes the place of a "head" the answer already had. Without "seq" or "hash" in the rule it
  // carries 0 or an empty text.
  j["head"] = std::move(head);
  reply.body = j.dump();
  return reply;
}

// "chain_conflict": the folder's real head, or a zero one when the path
// names no folder that exists.
Reply chain_conflict(ServerState& state, const Request& r) {
  // The handler is not run, so the request leaves the folder unchanged and only the answer speaks
  // of a conflict.
  std::uint64_t seq = 0;
  Hash hash{};
  auto seg = path_segments(r.path);
  // These segments are those of the whole path, so "folders" is at 2 and the id at 3, two further
  // on than in RoutePath.
  if (seg && seg->size() >= 4 && (*seg)[2] == "folders") {
    if (auto folder = parse_path_uuid((*seg)[3])) {
      auto c = state.db->acquire();
      if (auto f = state.load_folder(*c, *folder)) {
        seq = f->head_seq;
        hash = f->head_hash;
      }
    }
  }
  return err_chain_conflict(seq, hash);
}

}  // namespace

// An action this server does not know handles the request as usual, as does
// delay_ms, whose wait is over by now.
Reply Api::apply_fault(const Request& r, const FaultRule& rule) {
  // The actions fall into two kinds: those that call route() let the request take effect and then
  // alter the answer, the others answer without running the handler.
  const auto& a = rule.action;
  const auto& p = rule.params;
  if (a == "reply") return fault_reply(p);
  if (a == "drop") return dropped(Reply{});
  if (a == "handle_then_drop") return dropped(route(r));
  if (a == "handle_then_reply") {
    // Run for its effect only and its reply is discarded. An exception from it still reaches
    // handle() and becomes a 500 instead of the reply asked for.
    route(r);
    return reply_after_handling(p);
  }
  if (a == "corrupt_block") return corrupt_block(route(r), p);
  if (a == "echo_head") return echo_head(route(r), p);
  if (a == "chain_conflict") return chain_conflict(state_, r);
  if (auto reply = fault_error(a, p)) return std::move(*reply);
  return route(r);
}

}  // namespace lockwren::testserver
