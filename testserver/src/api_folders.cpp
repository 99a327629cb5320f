// Folders, genesis, chain changes, heads and the opening of the event stream.
#include "folders.hpp"
#include "layouts.hpp"

#include <lockwren/core/primitives.hpp>

#include <algorithm>

namespace lockwren::testserver {

namespace prim = core::primitives;

namespace {

// Budget for one page of changes, 8 × 2^20 = 8388608 bytes, measured in get_changes on the
// estimated size of the encoded reply and not on the raw blobs.
constexpr std::size_t kPageBytes = 8u << 20;
// The prev_hash a first link must carry, since there is no earlier link whose hash it could name.
const Hash kZeroHash{};
// With 8 streams open the next request is refused, because open_events compares with >=.
constexpr std::size_t kMaxStreamsPerAccount = 8;

}  // namespace

// Reads the caller's memberships first and then looks up each folder by itself. Only current
// memberships count, so a removed member no longer sees the folder. The folder id breaks ties
// between equal creation times, which keeps the order the same from call to call. open_events
// builds its hello event from this list too.
std::vector<wire::FolderSummary> Folders::folder_list(Conn& c, const Caller& caller) {
  auto q = c.query(
      "SELECT f.folder_id, m.role FROM members m JOIN folders f ON f.folder_id = m.folder_id "
      "WHERE m.user_id = ? AND m.current = 1 ORDER BY f.created_ms, f.folder_id");
  q.with(caller.user);
  std::vector<std::pair<Id, core::Role>> rows;
  while (q.step()) rows.emplace_back(q.id(0), static_cast<core::Role>(q.i64(1)));
  std::vector<wire::FolderSummary> list;
  for (auto& [id, role] : rows) {
    auto f = s_.load_folder(c, id);
    // A membership whose folder cannot be loaded is left out, and the rest of the list is still
    // returned.
    if (!f) continue;
    wire::FolderSummary s;
    s.folder_id = id;
    s.role = role_word(role);
    s.is_root = f->is_root;
    s.owner_id = f->owner;
    // This is the stored head. The overrides that served_head applies for tests do not reach this
    // list, nor the hello event built from it.
    s.head = wire_head(f->head_seq, f->head_hash);
    s.generation = static_cast<std::int64_t>(f->generation);
    s.rotation_required = s_.rotation_required(c, *f);
    s.used_bytes = s_.folder_used_bytes(c, id);
    auto e = c.query("SELECT email FROM accounts WHERE user_id = ?");
    e.with(f->owner);
    if (e.step()) s.owner_email = e.text(0);
    list.push_back(std::move(s));
  }
  return list;
}

Reply Folders::list_folders(const Request& r) {
  auto call = s_.begin(r, Tx::Read);
  if (!call) return call.error();
  auto& [c, t, caller] = *call;
  return record_reply(200, wire::list_folders::R{folder_list(*c, caller)});
}

// Sends two kinds of event. Current members get the new head of the folder, and the users in
// resync_users are told to resync. The member list is read from the database, so the change must
// be applied before this is called: a member who was just removed gets no folder event, only the
// resync.
void Folders::publish_folder(Conn& c, const Id& folder, std::uint64_t seq, const Hash& hash,
                             const std::vector<Id>& resync_users) {
  Json data = Json::object();
  data["folder_id"] = wire::format_uuid(folder);
  data["seq"] = seq;
  data["hash"] = wire::base64url_encode(hash);
  // Framed once, then the same text is sent to each member.
  auto text = frame_event("folder", data.dump());
  auto q = c.query("SELECT user_id FROM members WHERE folder_id = ? AND current = 1");
  q.with(folder);
  std::vector<Id> members;
  while (q.step()) members.push_back(q.id(0));
  for (auto& m : members) s_.hub.to_user(m, {StreamItem::Kind::Text, text});
  auto resync = frame_event("resync", "{}");
  for (auto& u : resync_users) s_.hub.to_user(u, {StreamItem::Kind::Text, resync});
}

// Checks the first link of a chain completely before the first insert, then writes the folder, its
// link, its owner and the owner's writer in one transaction. The order of the checks decides which
// error a client sees when several things are wrong at once.
Reply Folders::create_folder(const Request& r) {
  Body b(r.body);
  auto call = s_.begin(r, Tx::Write);
  if (!call) return call.error();
  auto& [c, t, caller] = *call;
  auto grant = b.bytes("owner_grant");
  auto payload = b.bytes("payload");
  auto ring = b.bytes("ring_blob");
  auto root = b.boolean("root");
  auto signed_change = b.bytes("signed_change");
  if (!grant || !payload || !ring || !root || !signed_change) return err_invalid();
  auto ch = read_change(*signed_change);
  if (!ch) return err_invalid("signed_change");
  // These fixed values give every chain the same start: sequence 1, a zero prev_hash and
  // generation 1. The first link offered through append_change must then have sequence 2 and name
  // the hash computed below.
  if (ch->seq != 1) return err_rejected("seq");
  if (ch->prev_hash != kZeroHash) return err_rejected("prev_hash");
  if (ch->link_kind() != LinkKind::Genesis) return err_rejected("genesis");
  if (ch->generation != 1) return err_rejected("generation");
  // Author and writer must be the account and writer of this session, so nobody can create a
  // folder in the name of another account or device.
  if (ch->author != caller.user) return err_rejected("author");
  if (ch->writer != caller.writer) return err_rejected("writer");
  if (s_.load_folder(*c, ch->folder_id)) return err_conflict();
  // The change holds only a hash of the payload. This comparison ties the separately sent payload
  // to the signed bytes, and has to pass before the payload is decoded.
  if (prim::blake3(*payload) != ch->payload_hash) return err_rejected("payload-hash");
  auto genesis = read_genesis_payload(*payload);
  if (!genesis) return err_rejected("payload");
  {
    // Strictly decoded, so its encoding is the bytes the client sent.
    auto q = c->query("SELECT account_public_keys FROM accounts WHERE user_id = ?");
    q.with(caller.user);
    // The user id is compared first, so the query only runs for the caller's own keys. A missing
    // account row gives the same "owner" rejection as different keys.
    if (genesis->owner_keys.user_id != caller.user || !q.step() ||
        q.blob(0) != core::account_public_keys_payload(genesis->owner_keys))
      return err_rejected("owner");
  }
  const auto& cert = genesis->owner_cert;
  if (cert.user_id != caller.user || cert.writer_id != caller.writer) return err_rejected("writer");
  // The ring blob travels beside the payload, which names only its hash. Without this check a ring
  // that does not belong to this genesis could be stored.
  if (prim::blake3(*ring) != genesis->ring_hash) return err_rejected("ring-hash");
  if (!is_share_grant(*grant)) return err_invalid("owner_grant");
  // An account has at most one root folder. The row is found through root_of, which the insert
  // below fills for a root and leaves null for other folders.
  if (*root) {
    auto q = c->query("SELECT 1 FROM folders WHERE root_of = ?");
    q.with(caller.user);
    if (q.step()) return err_conflict();
  }
  if (s_.account_read_only(*c, caller.user)) return err_read_only();
  // An account without a quota skips the usage check. One that has used exactly its quota is
  // already refused, because creating a folder needs room left.
  if (auto quota = s_.owner_quota(*c, caller.user); quota && s_.owner_used_bytes(*c, caller.user) >= *quota)
    return error_reply(403, "quota_exceeded", "De opslagruimte is vol.");

  // Taken over the whole signed change. It becomes the head hash, so the next link must repeat it
  // as its prev_hash.
  auto hash = prim::blake3(*signed_change);
  auto now = s_.clock.now_ms();
  c->query(
       "INSERT INTO folders(folder_id, owner_id, root_of, generation, head_seq, head_hash, "
       "ring_blob, owner_grant, created_ms) VALUES(?, ?, ?, 1, 1, ?, ?, ?, ?)")
      .with(ch->folder_id, caller.user, *root ? std::optional<Id>(caller.user) : std::optional<Id>(), hash, *ring,
            *grant, now)
      .run();
  // The link repeats the hash that the folder row holds as its head. The two must agree, because
  // served_head reads it from links when an override is set and from the folder row otherwise.
  c->query(
       "INSERT INTO links(folder_id, seq, hash, signed_change, payload, kind) "
       "VALUES(?, 1, ?, ?, ?, ?)")
      .with(ch->folder_id, hash, *signed_change, *payload, unsigned{core::kind_byte(LinkKind::Genesis)})
      .run();
  // folder_list and publish_folder find the folder's people through members, so without this row
  // the owner would neither list the new folder nor receive its events.
  set_member(*c, ch->folder_id, caller.user, core::Role::Owner);
  c->query("INSERT INTO chain_accounts(folder_id, user_id) VALUES(?, ?)").with(ch->folder_id, caller.user).run();
  // Registers the creating writer at once. check_writer_standing would otherwise reject the
  // owner's second link, unless that link was a registration of the writer itself.
  c->query("INSERT INTO writers(folder_id, user_id, writer_id, revoked) VALUES(?, ?, ?, 0)")
      .with(ch->folder_id, caller.user, caller.writer)
      .run();
  t.commit();
  // Sent after the commit, so a client that reacts at once can already read the folder. The
  // creator is in both groups and gets the folder event as well as the resync.
  publish_folder(*c, ch->folder_id, 1, hash, {caller.user});
  return record_reply(200, wire::create_folder::R{ch->folder_id, wire_head(1, hash)});
}

// Gives the head that readers are shown, which a test can move back or replace. Without an entry
// for the folder it is the stored head. With truncate_to = 7 and a stored head of 10, the answer
// is sequence 7 with the hash of link 7.
std::pair<std::uint64_t, Hash> Folders::served_head(Conn& c, const FolderRow& row) {
  std::uint64_t seq = row.head_seq;
  std::optional<ServedLink> replaced;
  {
    // Held only while the override is looked up. The replacement is copied out, so the hashing and
    // the query below run without the mutex.
    std::lock_guard lock(s_.test.mutex);
    auto it = s_.test.serve.find(row.id);
    if (it == s_.test.serve.end()) return {row.head_seq, row.head_hash};
    // The minimum means an override can only shorten the chain: with the head at 10, truncate_to =
    // 12 still gives 10.
    if (it->second.truncate_to) seq = std::min(seq, *it->second.truncate_to);
    // Looked up after the truncation, because the replacement that matters is the one for the link
    // that is now last.
    if (auto rep = it->second.replace.find(seq); rep != it->second.replace.end()) replaced = rep->second;
  }
  // Hashed from the replaced bytes, so that the head matches the hash get_changes gives for the
  // same link.
  if (replaced) return {seq, prim::blake3(replaced->signed_change)};
  auto q = c.query("SELECT hash FROM links WHERE folder_id = ? AND seq = ?");
  q.with(row.id, seq);
  // A sequence without a stored link, such as 0 after a full truncation, is answered with a zero
  // hash.
  if (!q.step()) return {seq, Hash{}};
  return {seq, q.hash(0)};
}

// Collects the folder, its people with their devices, the keys of other accounts in the chain, and
// the links and app keys. Only the head goes through served_head; the generation and the ring come
// from the stored row even while a test override is active.
Reply Folders::folder_info(const Request& r, const Id& folder) {
  auto call = s_.begin_folder(r, Tx::Read, folder);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  auto [seq, hash] = served_head(*c, f);
  wire::FolderInfo info;
  info.folder_id = folder;
  info.owner_id = f.owner;
  info.role = role_word(role);
  info.head = wire_head(seq, hash);
  info.generation = static_cast<std::int64_t>(f.generation);
  info.rotation_required = s_.rotation_required(*c, f);
  info.ring_blob = f.ring_blob;
  info.owner_grant = f.owner_grant;

  auto mq = c->query(
      "SELECT m.user_id, m.role, a.account_public_keys, a.status, a.email FROM members m "
      "JOIN accounts a ON a.user_id = m.user_id WHERE m.folder_id = ? AND m.current = 1 "
      "ORDER BY m.user_id");
  mq.with(folder);
  while (mq.step()) {
    wire::MemberInfo m;
    m.user_id = mq.id(0);
    m.role = role_word(static_cast<core::Role>(mq.i64(1)));
    m.account_public_keys = mq.blob(2);
    // Deleted accounts that are still current members stay in the list with this mark, so their
    // keys remain available.
    m.deleted = mq.text(3) == "deleted";
    m.email = mq.text(4);
    auto dq = c->query(
        "SELECT d.writer_id, d.writer_cert, d.revoked, "
        "EXISTS(SELECT 1 FROM writers w WHERE w.folder_id = ? AND w.user_id = d.user_id AND "
        "w.writer_id = d.writer_id AND w.revoked = 0) FROM devices d WHERE d.user_id = ? "
        "ORDER BY d.created_ms, d.writer_id");
    // The folder comes first because the EXISTS part, with its own placeholder, stands before the
    // outer WHERE in the statement.
    dq.with(folder, m.user_id);
    while (dq.step()) {
      // The struct is filled by position and the columns are not in its order: column 3, whether
      // the writer is registered and unrevoked in this folder, goes before column 2, the
      // revocation of the device itself.
      m.devices.push_back(wire::DeviceInfo{dq.id(0), dq.blob(1), dq.i64(3) != 0, dq.i64(2) != 0});
    }
    info.members.push_back(std::move(m));
  }

  // Every account the chain names that is not listed as a person member: former
  // members, earlier owners, and the accounts of links and app keys.
  auto kq = c->query(
      "SELECT ca.user_id, COALESCE(a.account_public_keys, "
      "(SELECT p.account_public_keys FROM pseudo p WHERE p.folder_id = ca.folder_id AND "
      "p.user_id = ca.user_id AND p.account_public_keys IS NOT NULL LIMIT 1)) AS keys "
      "FROM chain_accounts ca LEFT JOIN accounts a ON a.user_id = ca.user_id "
      "WHERE ca.folder_id = ? AND NOT (a.user_id IS NOT NULL AND EXISTS("
      "SELECT 1 FROM members m WHERE m.folder_id = ca.folder_id AND m.user_id = ca.user_id "
      "AND m.current = 1)) AND keys IS NOT NULL ORDER BY ca.user_id");
  // The keys come from the account if there is one, and otherwise from a link or app key of this
  // folder with the same user id. Accounts with neither are filtered out by the query, so the blob
  // read below is never null.
  kq.with(folder);
  while (kq.step()) info.chain_keys.push_back(wire::ChainKey{kq.id(0), kq.blob(1)});

  auto pq = c->query(
      "SELECT p.id, p.kind, p.account_public_keys, p.revoked, EXISTS(SELECT 1 FROM members m "
      "WHERE m.folder_id = p.folder_id AND m.user_id = p.user_id AND m.current = 1) "
      "FROM pseudo p WHERE p.folder_id = ? AND p.account_public_keys IS NOT NULL "
      "ORDER BY p.created_ms, p.id");
  pq.with(folder);
  // As with the devices, column 4 (current membership) goes into the struct before column 3
  // (revoked).
  while (pq.step()) {
    info.pseudo_members.push_back(
        wire::PseudoMemberInfo{pq.id(0), pq.text(1), pq.blob(2), pq.i64(4) != 0, pq.i64(3) != 0});
  }
  return record_reply(200, info);
}

// Returns the links after a given sequence in ascending order. A page ends at the asked limit, at
// the byte budget or at the served head, whichever comes first. A client continues by passing the
// last sequence it received as the next "after".
Reply Folders::get_changes(const Request& r, const Id& folder) {
  auto call = s_.begin_folder(r, Tx::LargeRead, folder);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  auto page_asked = page_query(r);
  if (!page_asked) return err_invalid("after/limit");
  auto [after, limit] = *page_asked;
  auto [head_seq, head_hash] = served_head(*c, f);
  ServeOverride over;
  {
    // The override is copied under the mutex, so the loop below can read blobs and hash without
    // holding it. Without an entry the copy stays empty and changes nothing.
    std::lock_guard lock(s_.test.mutex);
    if (auto it = s_.test.serve.find(folder); it != s_.test.serve.end()) over = it->second;
  }
  wire::ChangesPage page;
  std::size_t bytes = 0;
  // A client that is already at the served head, or beyond it after a truncation, gets an empty
  // page that still carries the head.
  if (after < head_seq) {
    auto q = c->query(
        "SELECT seq, hash, signed_change, payload FROM links WHERE folder_id = ? AND seq > ? "
        "AND seq <= ? ORDER BY seq LIMIT ?");
    q.with(folder, after, head_seq, limit);
    while (q.step()) {
      auto seq = static_cast<std::uint64_t>(q.i64(0));
      Hash hash = q.hash(1);
      Bytes sc = q.blob(2);
      std::optional<Bytes> payload;
      if (!q.is_null(3)) payload = q.blob(3);
      // Change, payload and hash are replaced together, so the hash always belongs to the bytes
      // sent with it.
      if (auto rep = over.replace.find(seq); rep != over.replace.end()) {
        sc = rep->second.signed_change;
        payload = rep->second.payload;
        hash = prim::blake3(sc);
      }
      // Comes after the replacement, so a dropped payload is also missing when the replacement
      // supplied one.
      if (over.drop_payload.contains(seq)) payload.reset();
      // Base64 turns 3 bytes into 4, and 128 covers the field names and the hash. A change of 300
      // bytes with a payload of 600 counts as 900 × 4 / 3 + 128 = 1328.
      std::size_t size = (sc.size() + (payload ? payload->size() : 0)) * 4 / 3 + 128;
      // The first link is sent whatever its size. Otherwise a link larger than the budget would
      // give empty pages for ever and the client could not get past it.
      if (!page.changes.empty() && bytes + size > kPageBytes) break;
      bytes += size;
      page.changes.push_back(wire::ChangeItem{seq, Bytes(hash.begin(), hash.end()), std::move(sc), std::move(payload)});
    }
  }
  page.head = wire_head(head_seq, head_hash);
  // The size counted above runs a little over the body's: one allocation.
  return record_reply(200, page, bytes + 128);
}

Reply Folders::get_heads(const Request& r, const Id& folder) {
  auto call = s_.begin_folder(r, Tx::Read, folder);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  auto q = c->query(
      "SELECT user_id, writer_id, signed_head FROM heads WHERE folder_id = ? "
      "ORDER BY user_id, writer_id");
  q.with(folder);
  wire::get_heads::R reply;
  while (q.step()) reply.heads.push_back(wire::HeadEntry{q.id(0), q.id(1), q.blob(2)});
  return record_reply(200, reply);
}

// Stores the caller's signed statement of the head it has seen, for other members to fetch through
// get_heads. The bytes are kept as received, so the signature still covers them.
Reply Folders::put_head(const Request& r, const Id& folder) {
  auto call = s_.begin_folder(r, Tx::Write, folder);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  Body b(r.body);
  auto bytes = b.bytes("signed_head");
  if (!bytes) return err_invalid("signed_head");
  auto head = read_head(*bytes);
  // The signed fields must match the folder in the path and the session, which keeps one device
  // from replacing the head of another.
  if (!head || head->folder_id != folder || head->user_id != caller.user || head->writer_id != caller.writer)
    return err_invalid("signed_head");
  // Only a writer known to be revoked is refused. An empty answer means it is not registered here,
  // and that passes, so viewers can store a head too.
  if (s_.writer_revoked(*c, folder, head->user_id, head->writer_id).value_or(false)) return err_forbidden();
  c->query(
       "INSERT OR REPLACE INTO heads(folder_id, user_id, writer_id, signed_head) "
       "VALUES(?, ?, ?, ?)")
      .with(folder, head->user_id, head->writer_id, *bytes)
      .run();
  t.commit();
  return empty_ok();
}

// Opens the stream and queues a hello event with the sequence of each folder, from which a client
// can tell what it missed while disconnected.
Reply Folders::open_events(const Request& r) {
  auto call = s_.begin(r, Tx::Read);
  if (!call) return call.error();
  auto& [c, t, caller] = *call;
  // Comes before the limit on the number of opens, so a request refused here never reaches that
  // limiter.
  if (s_.hub.open_for_user(caller.user) >= kMaxStreamsPerAccount)
    return error_reply(429, "too_many_attempts", "Er staan al te veel open verbindingen voor dit account.");
  if (s_.limits.stream_opens_exceeded(caller.user)) return too_many_attempts();
  Json folders = Json::array();
  for (auto& f : folder_list(*c, caller)) {
    Json item = Json::object();
    item["folder_id"] = wire::format_uuid(f.folder_id);
    item["seq"] = f.head.seq;
    folders.push_back(std::move(item));
  }
  Json hello = Json::object();
  hello["folders"] = std::move(folders);
  // The subscription is given the hash of the bearer token and not the token itself.
  auto sub = s_.hub.subscribe(caller.user, caller.session, s_.token_hash(*r.bearer));
  sub->push({StreamItem::Kind::Text, frame_event("hello", hello.dump())});
  Reply reply;
  reply.status = 200;
  reply.content_type = "text/event-stream";
  reply.mode = Reply::Mode::EventStream;
  reply.stream = std::move(sub);
  return reply;
}

}  // namespace lockwren::testserver
