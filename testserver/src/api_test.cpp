// The test-only control surface under /_test/ (only with --test-controls):
//   POST /_test/reset                      empty state, faults, log and limits; resync to streams
//   POST /_test/clock {now_ms | advance_ms} one clock for tokens, TOTP and link expiry
//   POST /_test/settings {totp_replay_check?, rate_limits?}
//   POST /_test/invitations {email, role?} -> {token, user_id}
//   GET  /_test/mail?email= -> {codes}     GET /_test/totp?email= -> {secret, code}
//   POST /_test/faults {method?, path, user_id?, skip?, times?, action, ...}; DELETE clears.
//        Without times a rule holds until cleared; delay_ms takes its length from
//        "delay_ms" (or "ms"); corrupt_block takes flip_byte (default 0) and truncate.
//   POST /_test/folders/{f}/serve {truncate_to | replace | drop_payload | reset}
//   POST /_test/folders/{f}/heads {signed_head, user_id?, writer_id?}
//   POST|DELETE /_test/folders/{f}/blocks/{h} {bytes}
//   POST /_test/folders/{f}/purge {node_id, version, hold?} | {release: true}
//   POST /_test/accounts/{user} {quota_bytes?, read_only?, deleted?}
//   POST /_test/sessions/expire {user_id?, refresh?}
//   POST /_test/devices/{writer}/revoke
//   POST /_test/events {user_id?, event, data} | {raw} | {keepalive} | {close}
//   GET|DELETE /_test/log -> {requests: [{method, path, target, content_type, accept, bearer,
//                              body_size, session, user_id, body_blake3, status}]}
#include "test_controls.hpp"

#include "layouts.hpp"
#include "totp.hpp"

#include <lockwren/core/primitives.hpp>

#include <algorithm>
#include <set>
#include <span>

namespace lockwren::testserver {

namespace prim = core::primitives;

namespace {

// Fourteen days, or 1,209,600,000 milliseconds.
constexpr std::int64_t kInvitationLifetimeMs = 14LL * 24 * 3600 * 1000;

// The names faults() accepts. Api::apply_fault would treat an unknown name as a normal request, so
// a misspelt one is refused when the rule is set. A new action has to be added both here and
// there.
const std::set<std::string> kActions = {"reply",
                                        "handle_then_drop",
                                        "handle_then_reply",
                                        "drop",
                                        "delay_ms",
                                        "corrupt_block",
                                        "echo_head",
                                        "chain_conflict",
                                        "unknown_block",
                                        "block_purging",
                                        "quota_exceeded",
                                        "read_only",
                                        "rotation_required",
                                        "too_many_attempts",
                                        "unavailable",
                                        "bare_401",
                                        "revoked_device_writer"};

Json ok_json() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

}  // namespace

// Finds the control by its path, fills a Control with the body and the ids from the path, and
// calls the handler through the table. A new control needs one entry here.
Reply TestControls::route(const Request& r) {
  using Handler = Reply (TestControls::*)(const Control&);
  struct Entry {
    std::string_view method;                       // "*": the handler tells the methods apart
    std::initializer_list<std::string_view> path;  // under /_test/; "{}" an id, "{h}" a block
    Handler handler;
  };
  static const Entry kControls[] = {
      {"POST", {"reset"}, &TestControls::reset},
      {"POST", {"clock"}, &TestControls::clock},
      {"POST", {"settings"}, &TestControls::settings},
      {"POST", {"invitations"}, &TestControls::invitation},
      {"GET", {"mail"}, &TestControls::mail},
      {"GET", {"totp"}, &TestControls::totp},
      {"*", {"faults"}, &TestControls::faults},
      {"*", {"log"}, &TestControls::request_log},
      {"POST", {"sessions", "expire"}, &TestControls::expire_sessions},
      {"POST", {"devices", "{}", "revoke"}, &TestControls::revoke_device},
      {"POST", {"accounts", "{}"}, &TestControls::account},
      {"POST", {"events"}, &TestControls::events},
      {"POST", {"folders", "{}", "serve"}, &TestControls::serve},
      {"POST", {"folders", "{}", "heads"}, &TestControls::publish_head},
      {"*", {"folders", "{}", "blocks", "{h}"}, &TestControls::block},
      {"POST", {"folders", "{}", "purge"}, &TestControls::purge},
  };
  auto seg = path_segments(r.path);  // "_test", ...
  if (!seg || seg->empty()) return err_not_found();
  // The segments after "_test", which the patterns in the table are compared with.
  std::span<const std::string_view> rest(seg->begin() + 1, seg->end());
  for (const auto& entry : kControls) {
    // Has to come before std::equal, which is given no end for rest and would read beyond it if
    // the pattern were longer.
    if (entry.path.size() != rest.size()) continue;
    if (!std::equal(
            entry.path.begin(), entry.path.end(), rest.begin(),
            [](std::string_view want, std::string_view got) { return want == "{}" || want == "{h}" || want == got; }))
      continue;
    // A known path with the wrong method is a 404 here, unlike the 405 under /api/v1/.
    if (entry.method != "*" && entry.method != r.method) return err_not_found();
    // The ids start empty and are filled from the path below. Handlers whose pattern has "{}" or
    // "{h}" can therefore use *x.id or *x.block without a check.
    Control x{r, Body(r.body), std::nullopt, std::nullopt};
    std::size_t i = 0;
    for (auto want : entry.path) {
      // The error names the segment before the bad id: folders/xyz/serve complains about
      // "folders". Going back by one is possible because no pattern starts with "{}"; a new entry
      // must keep to that.
      if (want == "{}" && !(x.id = parse_path_uuid(rest[i]))) return err_invalid(rest[i - 1]);
      if (want == "{h}" && !(x.block = parse_hash_hex(rest[i]))) return err_invalid("block");
      ++i;
    }
    return (this->*entry.handler)(x);
  }
  return err_not_found();
}

// Works from the inside out: first the rows, then the packs they point into, then the state in
// memory, and last the word to the clients. The clock keeps its setting.
Reply TestControls::reset(const Control&) {
  {
    auto c = s_.db->acquire();
    // One transaction for all the tables, so they are emptied together or not at all.
    Txn t(*c, true);
    for (const char* table : {"accounts", "devices", "invitations", "enrolments", "registrations", "tokens", "sessions",
                              "access_tokens", "folders", "links", "members", "chain_accounts", "writers", "heads",
                              "blocks", "folder_usage", "purged", "recoveries", "pseudo"}) {
      // A table name cannot be bound as a parameter, so it is joined into the text; the names come
      // only from the fixed list above.
      c->exec((std::string("DELETE FROM ") + table).c_str());
    }
    t.commit();
  }
  s_.block_packs->remove_all();
  {
    std::lock_guard lock(s_.test.mutex);
    s_.test.faults.clear();
    s_.test.serve.clear();
    s_.test.log.clear();
    s_.test.mail.clear();
    s_.test.held_purges.clear();
    s_.test.totp_replay_check = true;
  }
  s_.limits.reset();
  s_.hub.set_keepalive(true);
  // Sent after everything has been emptied, so a client that fetches anew on it finds the empty
  // state and not the old one.
  s_.hub.to_all({StreamItem::Kind::Text, frame_event("resync", "{}")});
  s_.notify_sessions_changed();
  return json_reply(200, ok_json());
}

Reply TestControls::clock(const Control& x) {
  const Body& b = x.b;
  // now_ms is applied before advance_ms: with 1000 and 500 in one call the clock reads 1500. With
  // neither, the call just tells the time.
  if (auto now = b.integer("now_ms")) s_.clock.set(*now);
  if (auto adv = b.integer("advance_ms")) s_.clock.advance(*adv);
  // Expiry is measured against this clock, so moving it can end sessions or bring them back
  // without any row having changed.
  s_.notify_sessions_changed();
  Json j = Json::object();
  j["now_ms"] = s_.clock.now_ms();
  return json_reply(200, j);
}

Reply TestControls::settings(const Control& x) {
  const Body& b = x.b;
  // A setting that is absent stays as it was; each of the two can be changed without the other.
  if (auto replay = b.boolean("totp_replay_check")) {
    std::lock_guard lock(s_.test.mutex);
    s_.test.totp_replay_check = *replay;
  }
  if (auto limits = b.boolean("rate_limits")) s_.limits.set_enabled(*limits);
  return json_reply(200, ok_json());
}

Reply TestControls::invitation(const Control& x) {
  const Body& b = x.b;
  auto email = b.text("email");
  if (!email) return err_invalid("email");
  auto norm = normalise_email(*email);
  auto role = b.text("role").value_or("user");
  auto c = s_.db->acquire();
  Txn t(*c, true);
  // Only an active account stands in the way, so the address of a deleted one can be invited
  // again.
  auto q = c->query("SELECT 1 FROM accounts WHERE email = ? AND status = 'active'");
  q.with(norm);
  if (q.step()) return err_conflict();
  auto token = new_token();
  // The id is fixed with the invitation and returned, so a test knows the user before the
  // invitation is accepted.
  auto user = new_id();
  c->query(
       "INSERT INTO invitations(token_hash, user_id, email, role, expires_ms) "
       "VALUES(?, ?, ?, ?, ?)")
      .with(s_.token_hash(token), user, norm, role, s_.clock.now_ms() + kInvitationLifetimeMs)
      .run();
  t.commit();
  Json j = Json::object();
  // The only place the token appears in clear; the table holds its hash.
  j["token"] = token;
  j["user_id"] = wire::format_uuid(user);
  return json_reply(200, j);
}

Reply TestControls::mail(const Control& x) {
  const Request& r = x.r;
  auto it = r.query.find("email");
  std::string email = it == r.query.end() ? "" : normalise_email(it->second);
  Json codes = Json::array();
  {
    std::lock_guard lock(s_.test.mutex);
    // Codes come in the order they were sent, and reading does not remove them. An address without
    // mail gives an empty list, not an error.
    if (auto mail = s_.test.mail.find(email); mail != s_.test.mail.end()) {
      for (auto& code : mail->second) codes.push_back(code);
    }
  }
  Json j = Json::object();
  j["codes"] = std::move(codes);
  return json_reply(200, j);
}

Reply TestControls::totp(const Control& x) {
  const Request& r = x.r;
  auto it = r.query.find("email");
  if (it == r.query.end()) return err_invalid("email");
  auto email = normalise_email(it->second);
  auto c = s_.db->acquire();
  Txn t(*c, false);
  std::optional<Bytes> sealed;
  // The newest open registration wins over an active factor: that is the
  // code an enrolment in progress needs.
  auto q = c->query(
      "SELECT r.secret FROM registrations r JOIN enrolments e ON e.token_hash = r.enrolment "
      "JOIN accounts a ON a.user_id = e.user_id WHERE a.email = ? AND r.voided = 0 AND "
      "e.spent = 0 AND e.voided = 0 ORDER BY r.rowid DESC LIMIT 1");
  q.with(email);
  if (q.step()) sealed = q.blob(0);
  if (!sealed) {
    auto a = c->query(
        "SELECT totp_secret FROM accounts WHERE email = ? AND status = 'active' AND "
        "totp_secret IS NOT NULL");
    a.with(email);
    if (a.step()) sealed = a.blob(0);
  }
  // The secret is stored sealed. Having no secret at all and having one that cannot be opened both
  // end in the 404 below.
  auto secret = sealed ? s_.open_secret(*sealed) : std::nullopt;
  if (!secret) return err_not_found();
  Json j = Json::object();
  j["secret"] = base32_encode(*secret);
  // Worked out for the server's own clock, so the code follows whatever time /_test/clock has set.
  j["code"] = totp_code(*secret, totp_step(s_.clock.now_ms()));
  return json_reply(200, j);
}

Reply TestControls::faults(const Control& x) {
  const Body& b = x.b;
  const auto& m = x.r.method;
  if (m == "DELETE") {
    std::lock_guard lock(s_.test.mutex);
    s_.test.faults.clear();
    return json_reply(200, ok_json());
  }
  if (m != "POST") return err_not_found();
  auto action = b.text("action");
  auto path = b.text("path");
  // Both are required, so a rule for all paths has to say so with "*".
  if (!action || !path || !kActions.contains(*action)) return err_invalid("action/path");
  FaultRule rule;
  rule.method = b.text("method").value_or("*");
  rule.path = *path;
  if (auto user = b.text("user_id")) {
    rule.user_id = parse_uuid(*user);
    // A malformed id must be refused: a rule with an empty user_id applies to everyone, not to no
    // one.
    if (!rule.user_id) return err_invalid("user_id");
  }
  rule.skip = b.integer("skip").value_or(0);
  // The -1 stands for no limit, since Api::plan_faults counts down only values above 0. A times of
  // 0 makes a rule that never fires.
  rule.times = b.integer("times").value_or(-1);
  rule.action = *action;
  // The whole body is kept, because each action reads fields of its own from it, such as "status"
  // and "json" for a reply or "flip_byte" for a corrupt block.
  rule.params = b.json();
  std::lock_guard lock(s_.test.mutex);
  // Added at the end, and the first rule that fits wins, so an older rule goes before a newer one
  // for the same request.
  s_.test.faults.push_back(std::move(rule));
  return json_reply(200, ok_json());
}

Reply TestControls::request_log(const Control& x) {
  const auto& m = x.r.method;
  // Held until the list is built, because requests running at the same time append to this log.
  std::lock_guard lock(s_.test.mutex);
  // Any method other than DELETE gets the listing, as the table passes all methods on.
  if (m == "DELETE") {
    s_.test.log.clear();
    return json_reply(200, ok_json());
  }
  Json list = Json::array();
  for (auto& e : s_.test.log) {
    Json j = Json::object();
    j["method"] = e.method;
    j["path"] = e.path;
    j["target"] = e.target;
    j["content_type"] = e.content_type;
    j["accept"] = e.accept;
    j["bearer"] = e.bearer;
    j["body_size"] = e.body_size;
    // An unknown session or user is shown as null, so every entry has the same keys.
    j["session"] = e.session ? Json(*e.session) : Json(nullptr);
    j["user_id"] = e.user_id ? Json(wire::format_uuid(*e.user_id)) : Json(nullptr);
    j["body_blake3"] = core::to_hex(e.body_blake3);
    j["status"] = e.status;
    list.push_back(std::move(j));
  }
  Json j = Json::object();
  j["requests"] = std::move(list);
  return json_reply(200, j);
}

Reply TestControls::expire_sessions(const Control& x) {
  const Body& b = x.b;
  std::optional<Id> user;
  if (auto u = b.text("user_id")) {
    user = parse_uuid(*u);
    // Refused and not ignored: without a user the call below expires the tokens of all users.
    if (!user) return err_invalid("user_id");
  }
  // By default only access tokens run out, and the refresh side of a session stays as it was. With
  // "refresh" both end.
  bool refresh = b.boolean("refresh").value_or(false);
  auto c = s_.db->acquire();
  Txn t(*c, true);
  if (user) {
    // Access tokens are reached through their session, which is what names the user. INT64_MIN is
    // the lowest value there is, so they count as expired wherever the test clock has been set.
    c->query(
         "UPDATE access_tokens SET expires_ms = ? WHERE session_id IN "
         "(SELECT id FROM sessions WHERE user_id = ?)")
        .with(INT64_MIN, *user)
        .run();
    if (refresh) c->query("UPDATE sessions SET refresh_expires_ms = ? WHERE user_id = ?").with(INT64_MIN, *user).run();
  } else {
    c->query("UPDATE access_tokens SET expires_ms = ?").with(INT64_MIN).run();
    if (refresh) c->query("UPDATE sessions SET refresh_expires_ms = ?").with(INT64_MIN).run();
  }
  t.commit();
  // Called once the change is committed, so whoever reacts to it reads the new state.
  s_.notify_sessions_changed();
  return json_reply(200, ok_json());
}

Reply TestControls::revoke_device(const Control& x) {
  const Id& writer = *x.id;
  auto c = s_.db->acquire();
  Txn t(*c, true);
  c->query("UPDATE devices SET revoked = 1 WHERE writer_id = ?").with(writer).run();
  // Must follow the UPDATE directly, as it counts the rows of the last statement. SQLite counts
  // matched rows even if their value stays the same, so revoking a device twice still succeeds.
  if (c->changes() == 0) return err_not_found();
  // The sessions of the device end in the same transaction, and with the refresh hash gone no
  // refresh token can match them any more.
  c->query("UPDATE sessions SET ended = 1, refresh_hash = NULL WHERE writer_id = ?").with(writer).run();
  t.commit();
  s_.notify_sessions_changed();
  return json_reply(200, ok_json());
}

Reply TestControls::account(const Control& x) {
  const Body& b = x.b;
  const Id& user = *x.id;
  auto c = s_.db->acquire();
  Txn t(*c, true);
  auto q = c->query("SELECT 1 FROM accounts WHERE user_id = ?");
  q.with(user);
  if (!q.step()) return err_not_found();
  // The quota has three cases: a number sets it, an explicit null clears it in the branch below,
  // and a body without the key leaves it alone. Anything else is refused before a change is made.
  if (b.has("quota_bytes")) {
    auto quota = b.integer("quota_bytes");
    if (!quota) return err_invalid("quota_bytes");
    c->query("UPDATE accounts SET quota_bytes = ? WHERE user_id = ?").with(*quota, user).run();
  } else if (b.ok() && b.json().contains("quota_bytes")) {
    c->query("UPDATE accounts SET quota_bytes = NULL WHERE user_id = ?").with(user).run();
  }
  if (auto ro = b.boolean("read_only"))
    c->query("UPDATE accounts SET read_only = ? WHERE user_id = ?").with(*ro, user).run();
  bool deleted = b.boolean("deleted").value_or(false);
  // The account's row stays, with another status; queries that ask for 'active' no longer find it.
  // Its sessions end in the same transaction.
  if (deleted) {
    c->query("UPDATE accounts SET status = 'deleted' WHERE user_id = ?").with(user).run();
    s_.end_sessions(*c, "user_id = ?", user);
  }
  t.commit();
  // Only a deletion touches sessions, so quota and read_only changes need no notice.
  if (deleted) s_.notify_sessions_changed();
  return json_reply(200, ok_json());
}

Reply TestControls::events(const Control& x) {
  const Body& b = x.b;
  // The keepalive switch belongs to the whole hub, so it works on all streams even when a user_id
  // is given.
  if (auto ka = b.boolean("keepalive")) s_.hub.set_keepalive(*ka);
  std::optional<Id> user;
  if (auto u = b.text("user_id")) {
    user = parse_uuid(*u);
    if (!user) return err_invalid("user_id");
  }
  auto send = [&](StreamItem item) {
    if (user) {
      s_.hub.to_user(*user, item);
    } else {
      s_.hub.to_all(item);
    }
  };
  // Goes out exactly as given, without the framing "event" gets below, so a test can send a broken
  // or partial frame.
  if (auto raw = b.text("raw")) send({StreamItem::Kind::Text, *raw});
  if (auto event = b.text("event")) {
    // The data is sent as JSON text, so a string keeps its quotes; without "data" an empty object
    // is sent.
    std::string data = b.json().contains("data") ? b.json()["data"].dump() : "{}";
    send({StreamItem::Kind::Text, frame_event(*event, data)});
  }
  // Comes last, so that one call can send a text and then close the stream behind it.
  if (b.boolean("close").value_or(false)) send({StreamItem::Kind::Close, {}});
  return json_reply(200, ok_json());
}

Reply TestControls::serve(const Control& x) {
  const Body& b = x.b;
  const Id& folder = *x.id;
  std::lock_guard lock(s_.test.mutex);
  // Creates the folder's entry on first use. The reference points into the shared map, so the lock
  // has to be held for as long as it is used.
  auto& over = s_.test.serve[folder];
  if (b.boolean("reset").value_or(false)) {
    // From here on the reference above is dangling, so the method must return without touching it.
    s_.test.serve.erase(folder);
    return json_reply(200, ok_json());
  }
  if (auto n = b.integer("truncate_to")) over.truncate_to = static_cast<std::uint64_t>(*n);
  // Calls add up until a reset: each one adds a sequence number to the set, while truncate_to is
  // overwritten and a replacement takes the place of an earlier one for the same seq.
  if (auto n = b.integer("drop_payload")) over.drop_payload.insert(static_cast<std::uint64_t>(*n));
  if (auto* rep = b.object("replace")) {
    // Wrapped in a Body of its own, so that the nested fields are read with the same typed readers
    // as the outer ones.
    Body rb(rep->dump());
    auto seq = rb.integer("seq");
    auto sc = rb.bytes("signed_change");
    if (!seq || !sc) return err_invalid("replace");
    ServedLink link{*sc, rb.has("payload") ? rb.bytes("payload") : std::nullopt};
    over.replace[static_cast<std::uint64_t>(*seq)] = std::move(link);
  }
  return json_reply(200, ok_json());
}

Reply TestControls::publish_head(const Control& x) {
  const Body& b = x.b;
  const Id& folder = *x.id;
  auto bytes = b.bytes("signed_head");
  if (!bytes) return err_invalid("signed_head");
  Id user{}, writer{};
  // A head that can be read supplies its own ids. One that cannot is still stored, under zero ids
  // unless the body gives others, so a test can publish damaged bytes.
  if (auto h = read_head(*bytes)) {
    user = h->user_id;
    writer = h->writer_id;
  }
  // Overrides the id in the head, which lets a test file a head under another user or device. A
  // text that is no UUID is ignored.
  if (auto u = b.text("user_id"); u && parse_uuid(*u)) user = *parse_uuid(*u);
  if (auto w = b.text("writer_id"); w && parse_uuid(*w)) writer = *parse_uuid(*w);
  auto c = s_.db->acquire();
  c->query(
       "INSERT OR REPLACE INTO heads(folder_id, user_id, writer_id, signed_head) "
       "VALUES(?, ?, ?, ?)")
      .with(folder, user, writer, *bytes)
      .run();
  return json_reply(200, ok_json());
}

Reply TestControls::block(const Control& x) {
  const Body& b = x.b;
  const auto& m = x.r.method;
  const Id& folder = *x.id;
  const Hash& id = *x.block;
  auto c = s_.db->acquire();
  if (m == "POST") {
    auto bytes = b.bytes("bytes");
    if (!bytes) return err_invalid("bytes");
    // A view of the decoded bytes without a copy, so bytes has to live until the write below is
    // done.
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Appended again and the row pointed there: a pack is never written in place.
    auto at = s_.block_packs->write(folder, text);
    c->query(
         "INSERT OR REPLACE INTO blocks(folder_id, block_id, size, purging, pack, pack_offset) "
         "VALUES(?, ?, ?, 0, ?, ?)")
        .with(folder, id, static_cast<std::int64_t>(bytes->size()), at.pack->number, at.offset)
        .run();
    return json_reply(200, ok_json());
  }
  if (m == "DELETE") {
    // Its bytes stay in their pack, unnamed.
    c->query("DELETE FROM blocks WHERE folder_id = ? AND block_id = ?").with(folder, id).run();
    // Also the answer when there was no such block, so deleting twice does no harm.
    return json_reply(200, ok_json());
  }
  return err_not_found();
}

// Works in two stages, marking blocks as purging and then deleting them. With "hold" the call
// stops after the first, so a test can look at the state in between; a later "release" carries out
// the second.
Reply TestControls::purge(const Control& x) {
  const Body& b = x.b;
  const Id& folder = *x.id;
  auto c = s_.db->acquire();
  Txn t(*c, true);
  std::vector<std::pair<Id, std::uint64_t>> finish;
  if (b.boolean("release").value_or(false)) {
    std::lock_guard lock(s_.test.mutex);
    if (auto it = s_.test.held_purges.find(folder); it != s_.test.held_purges.end()) {
      // Taken out of the shared state whole, so a second release does not list the same versions
      // again.
      finish = std::move(it->second);
      s_.test.held_purges.erase(it);
    }
  } else {
    auto node_text = b.text("node_id");
    auto version = b.integer("version");
    auto node = node_text ? parse_uuid(*node_text) : std::nullopt;
    if (!node || !version) return err_invalid("node_id/version");
    // Every version the chain names, with its blocks; the purged ones are done.
    std::set<std::pair<Id, std::uint64_t>> gone;
    auto pq = c->query("SELECT node_id, version FROM purged WHERE folder_id = ?");
    pq.with(folder);
    while (pq.step()) gone.emplace(pq.id(0), static_cast<std::uint64_t>(pq.i64(1)));
    // target gathers the blocks of the version to purge, keep those of every other version not yet
    // purged. If version 1 has A and B and version 2 has B and C, purging version 1 marks only A.
    std::set<Hash> target, keep;
    auto q = c->query(
        "SELECT kind, payload FROM links WHERE folder_id = ? AND kind IN (?, ?) AND "
        "payload IS NOT NULL");
    q.with(folder, unsigned{core::kind_byte(LinkKind::Content)}, unsigned{core::kind_byte(LinkKind::Append)});
    while (q.step()) {
      // Both kinds of link go through the same reader; the second argument tells it that the
      // payload is from an append.
      auto content = read_content_payload(q.blob(1), q.i64(0) == core::kind_byte(LinkKind::Append));
      if (!content) continue;
      for (auto& v : content->versions) {
        std::pair<Id, std::uint64_t> key{v.node_id, v.version};
        if (key == std::make_pair(*node, static_cast<std::uint64_t>(*version))) {
          // A version can turn up in more than one link; the sets gather its blocks without
          // duplicates.
          target.insert(v.chunk_ids.begin(), v.chunk_ids.end());
        } else if (!gone.contains(key)) {
          keep.insert(v.chunk_ids.begin(), v.chunk_ids.end());
        }
      }
    }
    for (auto& h : target) {
      if (keep.contains(h)) continue;
      c->query("UPDATE blocks SET purging = 1 WHERE folder_id = ? AND block_id = ?").with(folder, h).run();
    }
    if (b.boolean("hold").value_or(false)) {
      std::lock_guard lock(s_.test.mutex);
      // Remembers only the version. Which blocks are affected is already in the database, as their
      // purging mark, and that is what the release goes by.
      s_.test.held_purges[folder].emplace_back(*node, static_cast<std::uint64_t>(*version));
      t.commit();
      return json_reply(200, ok_json());
    }
    finish.emplace_back(*node, static_cast<std::uint64_t>(*version));
  }
  // Finish: the blocks under purge go (their bytes stay in their packs,
  // unnamed), the versions are listed.
  c->query("DELETE FROM blocks WHERE folder_id = ? AND purging = 1").with(folder).run();
  for (auto& [node, version] : finish) {
    c->query("INSERT INTO purged(folder_id, node_id, version) VALUES(?, ?, ?)").with(folder, node, version).run();
  }
  // Marking, deleting and listing are committed together, so no one sees a version listed as
  // purged while its blocks are still there.
  t.commit();
  return json_reply(200, ok_json());
}

}  // namespace lockwren::testserver
