// Folders, genesis, chain changes and heads.
#include "api.hpp"
#include "layouts.hpp"

#include <lockwren/core/primitives.hpp>

#include <algorithm>

namespace lockwren::testserver {

namespace prim = core::primitives;

namespace {

constexpr std::size_t kPageBytes = 8u << 20;
const Hash kZeroHash{};

struct Offer {
  Bytes signed_change;
  std::optional<Bytes> payload;
  std::optional<Bytes> ring_blob;
  std::optional<ChangeView> change;
  Hash payload_hash{};
  Hash ring_hash{};
  std::optional<MembershipView> membership;
  std::optional<ContentView> content;
};

}  // namespace

std::vector<wire::FolderSummary> Api::folder_list(Conn& c, const Caller& caller) {
  auto q = c.query(
      "SELECT f.folder_id, m.role FROM members m JOIN folders f ON f.folder_id = m.folder_id "
      "WHERE m.user_id = ? AND m.current = 1 ORDER BY f.created_ms, f.folder_id");
  q.with(caller.user);
  std::vector<std::pair<Id, int>> rows;
  while (q.step()) rows.emplace_back(q.id(0), static_cast<int>(q.i64(1)));
  std::vector<wire::FolderSummary> list;
  for (auto& [id, role] : rows) {
    auto f = load_folder(c, id);
    if (!f) continue;
    wire::FolderSummary s;
    s.folder_id = id;
    s.role = role_word(role);
    s.is_root = f->is_root;
    s.owner_id = f->owner;
    s.head = wire_head(f->head_seq, f->head_hash);
    s.generation = static_cast<std::int64_t>(f->generation);
    s.rotation_required = rotation_required(c, *f);
    s.used_bytes = folder_used_bytes(c, id);
    auto e = c.query("SELECT email FROM accounts WHERE user_id = ?");
    e.with(f->owner);
    if (e.step()) s.owner_email = e.text(0);
    list.push_back(std::move(s));
  }
  return list;
}

Reply Api::list_folders(const Request& r) {
  auto c = db_->acquire();
  Txn t(*c, false);
  auto caller = authenticate(*c, r);
  if (!caller) return caller.error();
  return record_reply(200, wire::list_folders::R{folder_list(*c, *caller)});
}

void Api::publish_folder(Conn& c, const Id& folder, std::uint64_t seq, const Hash& hash,
                         const std::vector<Id>& resync_users) {
  Json data = Json::object();
  data["folder_id"] = uuid_text(folder);
  data["seq"] = seq;
  data["hash"] = b64url_encode(hash);
  auto text = frame_event("folder", data.dump());
  auto q = c.query("SELECT user_id FROM members WHERE folder_id = ? AND current = 1");
  q.with(folder);
  std::vector<Id> members;
  while (q.step()) members.push_back(q.id(0));
  for (auto& m : members) hub_.to_user(m, {StreamItem::Kind::Text, text});
  auto resync = frame_event("resync", "{}");
  for (auto& u : resync_users) hub_.to_user(u, {StreamItem::Kind::Text, resync});
}

Reply Api::create_folder(const Request& r) {
  Body b(r.body);
  auto c = db_->acquire();
  Txn t(*c, true);
  auto caller = authenticate(*c, r);
  if (!caller) return caller.error();
  auto grant = b.bytes("owner_grant");
  auto payload = b.bytes("payload");
  auto ring = b.bytes("ring_blob");
  auto root = b.boolean("root");
  auto signed_change = b.bytes("signed_change");
  if (!grant || !payload || !ring || !root || !signed_change) return err_invalid();
  auto ch = read_change(*signed_change);
  if (!ch) return err_invalid("signed_change");
  if (ch->seq != 1) return err_rejected("seq");
  if (ch->prev_hash != kZeroHash) return err_rejected("prev_hash");
  if (ch->kind != 0) return err_rejected("genesis");
  if (ch->generation != 1) return err_rejected("generation");
  if (ch->author != caller->user) return err_rejected("author");
  if (ch->writer != caller->writer) return err_rejected("writer");
  if (load_folder(*c, ch->folder_id)) return err_conflict();
  if (prim::blake3(*payload) != ch->payload_hash) return err_rejected("payload-hash");
  auto genesis = read_genesis_payload(*payload);
  if (!genesis) return err_rejected("payload");
  {
    auto keys = read_account_keys(genesis->owner_keys);
    auto q = c->query("SELECT account_public_keys FROM accounts WHERE user_id = ?");
    q.with(caller->user);
    if (!keys || keys->user_id != caller->user || !q.step() ||
        q.blob(0) != Bytes(genesis->owner_keys.begin(), genesis->owner_keys.end()))
      return err_rejected("owner");
  }
  auto cert = read_writer_cert(genesis->owner_cert);
  if (!cert || cert->user_id != caller->user || cert->writer_id != caller->writer)
    return err_rejected("writer");
  if (prim::blake3(*ring) != genesis->ring_hash) return err_rejected("ring-hash");
  if (!is_share_grant(*grant)) return err_invalid("owner_grant");
  if (*root) {
    auto q = c->query("SELECT 1 FROM folders WHERE root_of = ?");
    q.with(caller->user);
    if (q.step()) return err_conflict();
  }
  if (account_read_only(*c, caller->user)) return err_read_only();
  if (auto quota = owner_quota(*c, caller->user);
      quota && owner_used_bytes(*c, caller->user) >= *quota)
    return error_reply(403, "quota_exceeded", "De opslagruimte is vol.");

  auto hash = prim::blake3(*signed_change);
  auto now = clock_.now_ms();
  c->query(
       "INSERT INTO folders(folder_id, owner_id, root_of, generation, head_seq, head_hash, "
       "ring_blob, owner_grant, created_ms) VALUES(?, ?, ?, 1, 1, ?, ?, ?, ?)")
      .with(ch->folder_id, caller->user,
            *root ? std::optional<Id>(caller->user) : std::optional<Id>(), hash, *ring, *grant,
            now)
      .run();
  c->query(
       "INSERT INTO links(folder_id, seq, hash, signed_change, payload, kind) "
       "VALUES(?, 1, ?, ?, ?, 0)")
      .with(ch->folder_id, hash, *signed_change, *payload)
      .run();
  c->query("INSERT INTO members(folder_id, user_id, role, current) VALUES(?, ?, 1, 1)")
      .with(ch->folder_id, caller->user)
      .run();
  c->query("INSERT INTO chain_accounts(folder_id, user_id) VALUES(?, ?)")
      .with(ch->folder_id, caller->user)
      .run();
  c->query("INSERT INTO writers(folder_id, user_id, writer_id, revoked) VALUES(?, ?, ?, 0)")
      .with(ch->folder_id, caller->user, caller->writer)
      .run();
  t.commit();
  publish_folder(*c, ch->folder_id, 1, hash, {caller->user});
  return record_reply(200, wire::create_folder::R{ch->folder_id, wire_head(1, hash)});
}

std::pair<std::uint64_t, Hash> Api::served_head(Conn& c, const FolderRow& row) {
  std::uint64_t seq = row.head_seq;
  std::optional<ServedLink> replaced;
  {
    std::lock_guard lock(test_mutex_);
    auto it = serve_.find(row.id);
    if (it == serve_.end()) return {row.head_seq, row.head_hash};
    if (it->second.truncate_to) seq = std::min(seq, *it->second.truncate_to);
    if (auto rep = it->second.replace.find(seq); rep != it->second.replace.end())
      replaced = rep->second;
  }
  if (replaced) return {seq, prim::blake3(replaced->signed_change)};
  auto q = c.query("SELECT hash FROM links WHERE folder_id = ? AND seq = ?");
  q.with(row.id, seq);
  if (!q.step()) return {seq, Hash{}};
  return {seq, q.hash(0)};
}

Reply Api::folder_info(const Request& r, const Id& folder) {
  auto c = db_->acquire();
  Txn t(*c, false);
  auto caller = authenticate(*c, r);
  if (!caller) return caller.error();
  auto access = folder_access(*c, *caller, folder);
  if (!access) return access.error();
  auto& [f, role] = *access;
  auto [seq, hash] = served_head(*c, f);
  wire::FolderInfo info;
  info.folder_id = folder;
  info.owner_id = f.owner;
  info.role = role_word(role);
  info.head = wire_head(seq, hash);
  info.generation = static_cast<std::int64_t>(f.generation);
  info.rotation_required = rotation_required(*c, f);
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
    m.role = role_word(static_cast<int>(mq.i64(1)));
    m.account_public_keys = mq.blob(2);
    m.deleted = mq.text(3) == "deleted";
    m.email = mq.text(4);
    auto dq = c->query(
        "SELECT d.writer_id, d.writer_cert, d.revoked, "
        "EXISTS(SELECT 1 FROM writers w WHERE w.folder_id = ? AND w.user_id = d.user_id AND "
        "w.writer_id = d.writer_id AND w.revoked = 0) FROM devices d WHERE d.user_id = ? "
        "ORDER BY d.created_ms, d.writer_id");
    dq.with(folder, m.user_id);
    while (dq.step()) {
      m.devices.push_back(
          wire::DeviceInfo{dq.id(0), dq.blob(1), dq.i64(3) != 0, dq.i64(2) != 0});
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
  kq.with(folder);
  while (kq.step()) info.chain_keys.push_back(wire::ChainKey{kq.id(0), kq.blob(1)});

  auto pq = c->query(
      "SELECT p.id, p.kind, p.account_public_keys, p.revoked, EXISTS(SELECT 1 FROM members m "
      "WHERE m.folder_id = p.folder_id AND m.user_id = p.user_id AND m.current = 1) "
      "FROM pseudo p WHERE p.folder_id = ? AND p.account_public_keys IS NOT NULL "
      "ORDER BY p.created_ms, p.id");
  pq.with(folder);
  while (pq.step()) {
    info.pseudo_members.push_back(
        wire::PseudoMemberInfo{pq.id(0), pq.text(1), pq.blob(2), pq.i64(4) != 0, pq.i64(3) != 0});
  }
  return record_reply(200, info);
}

Reply Api::get_changes(const Request& r, const Id& folder) {
  auto c = db_->acquire();
  Txn t(*c, false);
  auto caller = authenticate(*c, r);
  if (!caller) return caller.error();
  auto access = folder_access(*c, *caller, folder);
  if (!access) return access.error();
  auto after = query_u64(r, "after", 0);
  auto limit = query_u64(r, "limit", 500);
  if (!after || !limit || *limit > UINT32_MAX) return err_invalid("after/limit");
  auto& f = access->first;
  auto [head_seq, head_hash] = served_head(*c, f);
  ServeOverride over;
  {
    std::lock_guard lock(test_mutex_);
    if (auto it = serve_.find(folder); it != serve_.end()) over = it->second;
  }
  wire::ChangesPage page;
  std::size_t bytes = 0;
  if (*after < head_seq && *limit > 0) {
    auto q = c->query(
        "SELECT seq, hash, signed_change, payload FROM links WHERE folder_id = ? AND seq > ? "
        "AND seq <= ? ORDER BY seq LIMIT ?");
    q.with(folder, static_cast<std::int64_t>(*after), static_cast<std::int64_t>(head_seq),
           static_cast<std::int64_t>(*limit));
    while (q.step()) {
      auto seq = static_cast<std::uint64_t>(q.i64(0));
      Hash hash = q.hash(1);
      Bytes sc = q.blob(2);
      std::optional<Bytes> payload;
      if (!q.is_null(3)) payload = q.blob(3);
      if (auto rep = over.replace.find(seq); rep != over.replace.end()) {
        sc = rep->second.signed_change;
        payload = rep->second.payload;
        hash = prim::blake3(sc);
      }
      if (over.drop_payload.contains(seq)) payload.reset();
      std::size_t size = (sc.size() + (payload ? payload->size() : 0)) * 4 / 3 + 128;
      if (!page.changes.empty() && bytes + size > kPageBytes) break;
      bytes += size;
      page.changes.push_back(
          wire::ChangeItem{seq, Bytes(hash.begin(), hash.end()), std::move(sc), std::move(payload)});
    }
  }
  page.head = wire_head(head_seq, head_hash);
  return record_reply(200, page);
}

Reply Api::append_change(const Request& r, const Id& folder) {
  // Decoding and hashing happen before the folder's lock, so offers to different
  // folders overlap; the checks below report in their fixed order.
  Body b(r.body);
  Offer o;
  bool body_ok = b.ok();
  if (auto sc = b.bytes("signed_change")) o.signed_change = std::move(*sc);
  else body_ok = false;
  if (b.has("payload")) {
    o.payload = b.bytes("payload");
    if (!o.payload) body_ok = false;
  }
  if (b.has("ring_blob")) {
    o.ring_blob = b.bytes("ring_blob");
    if (!o.ring_blob) body_ok = false;
  }
  if (body_ok) {
    o.change = read_change(o.signed_change);
    if (o.payload) o.payload_hash = prim::blake3(*o.payload);
    if (o.ring_blob) o.ring_hash = prim::blake3(*o.ring_blob);
    if (o.change && o.payload) {
      auto kind = o.change->kind;
      if (kind >= 2 && kind <= 8) o.membership = read_membership_payload(*o.payload);
      if (kind == 1 || kind == 9) o.content = read_content_payload(*o.payload, kind == 9);
    }
  }
  auto link_hash = prim::blake3(o.signed_change);

  auto lock = folder_lock(folder);
  std::unique_lock guard(*lock);
  auto c = db_->acquire();
  Txn t(*c, true);
  auto caller = authenticate(*c, r);
  if (!caller) return caller.error();
  auto access = folder_access(*c, *caller, folder);
  if (!access) return access.error();
  auto& [f, role] = *access;
  if (!body_ok) return err_invalid();
  if (!o.change) return err_invalid("signed_change");
  auto& ch = *o.change;
  if (ch.folder_id != folder) return err_invalid("folder_id");
  if (ch.seq != f.head_seq + 1 || ch.prev_hash != f.head_hash)
    return err_chain_conflict(f.head_seq, f.head_hash);

  // Link sanity.
  if (ch.kind == 0) return err_rejected("genesis");
  if (ch.author != caller->user) return err_rejected("author");
  if (ch.writer != caller->writer) return err_rejected("writer");
  if (!o.payload && ch.kind >= 1 && ch.kind <= 8) return err_rejected("payload");
  if (o.payload && o.payload_hash != ch.payload_hash) return err_rejected("payload-hash");
  if (ch.kind >= 2 && ch.kind <= 8 && (!o.membership || o.membership->kind != ch.kind))
    return err_rejected("kind");
  if ((ch.kind == 1 || ch.kind == 9) && o.payload && !o.content) return err_rejected("payload");
  if (ch.generation != f.generation) return err_rejected("generation");
  if (ch.kind == 4 && o.membership->generation != f.generation + 1)
    return err_rejected("new-generation");

  // Writer standing.
  {
    auto revoked = writer_revoked(*c, folder, ch.author, ch.writer);
    if (revoked.value_or(false)) return err_forbidden();
    bool known = revoked.has_value();
    bool self_registration = ch.kind == 6 && o.membership && o.membership->cert &&
                             o.membership->cert->user_id == ch.author &&
                             o.membership->cert->writer_id == ch.writer;
    if (!known && !self_registration) return err_rejected("writer");
  }

  // Role.
  if (role == 3 || account_read_only(*c, caller->user)) return err_read_only();
  if (role == 2 && (ch.kind == 2 || ch.kind == 3 || ch.kind == 4 || ch.kind == 5 || ch.kind == 8))
    return err_forbidden();

  // Rotation owed.
  if ((ch.kind == 1 || ch.kind == 9) && rotation_required(*c, f))
    return error_reply(409, "rotation_required",
                       "Eerst moet de sleutel van deze map worden vernieuwd.");

  // Membership rules.
  if (ch.kind == 4) {
    auto q = c->query(
        "SELECT 1 FROM writers w JOIN devices d ON d.user_id = w.user_id AND "
        "d.writer_id = w.writer_id WHERE w.folder_id = ? AND w.revoked = 0 AND d.revoked = 1 "
        "LIMIT 1");
    q.with(folder);
    if (q.step()) return err_rejected("revoked-device-writer");
  }
  if (ch.kind == 5) {
    auto q = c->query(
        "SELECT 1 FROM writers WHERE folder_id = ? AND user_id = ? AND revoked = 0 LIMIT 1");
    q.with(folder, o.membership->new_owner);
    if (!q.step()) return err_rejected("new-owner-writer");
  }
  if (ch.kind == 2 || ch.kind == 4) {
    std::vector<Id> named = o.membership->grant_recipients;
    if (ch.kind == 2) named.push_back(o.membership->member);
    for (auto& user : named) {
      // A person's active account, or the account of one of this folder's links
      // or app keys.
      auto q = c->query(
          "SELECT 1 FROM accounts WHERE user_id = ? AND status = 'active' UNION ALL "
          "SELECT 1 FROM pseudo WHERE folder_id = ? AND user_id = ? AND revoked = 0");
      q.with(user, folder, user);
      if (!q.step()) return err_rejected("unknown-account");
    }
  }
  if (ch.kind == 4) {
    if (!o.ring_blob || o.ring_hash != o.membership->ring_hash) return err_rejected("ring-hash");
  } else if (o.ring_blob) {
    return err_rejected("ring-blob");
  }

  // Blocks the link names.
  if (o.content) {
    for (auto& v : o.content->versions) {
      for (auto& id : v.chunk_ids) {
        if (!block_held(*c, folder, id)) return err_rejected("unknown-block");
      }
    }
  }

  // Quota: pure deletions always pass.
  if (o.content && !o.content->versions.empty()) {
    if (auto quota = owner_quota(*c, f.owner); quota && owner_used_bytes(*c, f.owner) > *quota)
      return error_reply(403, "quota_exceeded", "De opslagruimte van de eigenaar is vol.");
  }

  // Accept.
  c->query(
       "INSERT INTO links(folder_id, seq, hash, signed_change, payload, kind) "
       "VALUES(?, ?, ?, ?, ?, ?)")
      .with(folder, ch.seq, link_hash, o.signed_change, o.payload, static_cast<int>(ch.kind))
      .run();
  c->query("UPDATE folders SET head_seq = ?, head_hash = ? WHERE folder_id = ?")
      .with(ch.seq, link_hash, folder)
      .run();
  c->query("INSERT OR IGNORE INTO chain_accounts(folder_id, user_id) VALUES(?, ?)")
      .with(folder, ch.author)
      .run();
  std::vector<Id> resync;
  if (o.membership) {
    auto& m = *o.membership;
    for (auto& user : m.grant_recipients) {
      c->query("INSERT OR IGNORE INTO chain_accounts(folder_id, user_id) VALUES(?, ?)")
          .with(folder, user)
          .run();
    }
    switch (ch.kind) {
      case 2:
        c->query(
             "INSERT OR REPLACE INTO members(folder_id, user_id, role, current) "
             "VALUES(?, ?, ?, 1)")
            .with(folder, m.member, static_cast<int>(m.role))
            .run();
        c->query("INSERT OR IGNORE INTO chain_accounts(folder_id, user_id) VALUES(?, ?)")
            .with(folder, m.member)
            .run();
        resync.push_back(m.member);
        break;
      case 3:
        c->query("UPDATE members SET current = 0 WHERE folder_id = ? AND user_id = ?")
            .with(folder, m.member)
            .run();
        c->query("DELETE FROM writers WHERE folder_id = ? AND user_id = ? AND revoked = 0")
            .with(folder, m.member)
            .run();
        c->query("UPDATE folders SET rotation_owed = 1 WHERE folder_id = ?").with(folder).run();
        resync.push_back(m.member);
        break;
      case 4:
        c->query(
             "UPDATE folders SET generation = ?, ring_blob = ?, rotation_owed = 0 "
             "WHERE folder_id = ?")
            .with(m.generation, *o.ring_blob, folder)
            .run();
        break;
      case 5: {
        c->query("UPDATE members SET role = 2 WHERE folder_id = ? AND user_id = ?")
            .with(folder, f.owner)
            .run();
        c->query(
             "INSERT OR REPLACE INTO members(folder_id, user_id, role, current) "
             "VALUES(?, ?, 1, 1)")
            .with(folder, m.new_owner)
            .run();
        c->query("UPDATE folders SET owner_id = ? WHERE folder_id = ?")
            .with(m.new_owner, folder)
            .run();
        auto q = c->query("SELECT user_id FROM members WHERE folder_id = ? AND current = 1");
        q.with(folder);
        while (q.step()) resync.push_back(q.id(0));
        break;
      }
      case 6:
        c->query(
             "INSERT OR IGNORE INTO writers(folder_id, user_id, writer_id, revoked) "
             "VALUES(?, ?, ?, 0)")
            .with(folder, m.cert->user_id, m.cert->writer_id)
            .run();
        break;
      case 7:
        c->query(
             "INSERT OR REPLACE INTO writers(folder_id, user_id, writer_id, revoked) "
             "VALUES(?, ?, ?, 1)")
            .with(folder, m.user, m.writer)
            .run();
        c->query("UPDATE folders SET rotation_owed = 1 WHERE folder_id = ?").with(folder).run();
        break;
      default:
        break;
    }
  }
  t.commit();
  guard.unlock();
  publish_folder(*c, folder, ch.seq, link_hash, resync);
  return record_reply(200, wire::append_change::R{wire_head(ch.seq, link_hash)});
}

Reply Api::get_heads(const Request& r, const Id& folder) {
  auto c = db_->acquire();
  Txn t(*c, false);
  auto caller = authenticate(*c, r);
  if (!caller) return caller.error();
  auto access = folder_access(*c, *caller, folder);
  if (!access) return access.error();
  auto q = c->query(
      "SELECT user_id, writer_id, signed_head FROM heads WHERE folder_id = ? "
      "ORDER BY user_id, writer_id");
  q.with(folder);
  wire::get_heads::R reply;
  while (q.step()) reply.heads.push_back(wire::HeadEntry{q.id(0), q.id(1), q.blob(2)});
  return record_reply(200, reply);
}

Reply Api::put_head(const Request& r, const Id& folder) {
  auto c = db_->acquire();
  Txn t(*c, true);
  auto caller = authenticate(*c, r);
  if (!caller) return caller.error();
  auto access = folder_access(*c, *caller, folder);
  if (!access) return access.error();
  Body b(r.body);
  auto bytes = b.bytes("signed_head");
  if (!bytes) return err_invalid("signed_head");
  auto head = read_head(*bytes);
  if (!head || head->folder_id != folder || head->user_id != caller->user ||
      head->writer_id != caller->writer)
    return err_invalid("signed_head");
  if (writer_revoked(*c, folder, head->user_id, head->writer_id).value_or(false))
    return err_forbidden();
  c->query(
       "INSERT OR REPLACE INTO heads(folder_id, user_id, writer_id, signed_head) "
       "VALUES(?, ?, ?, ?)")
      .with(folder, head->user_id, head->writer_id, *bytes)
      .run();
  t.commit();
  return empty_ok();
}

}  // namespace lockwren::testserver
