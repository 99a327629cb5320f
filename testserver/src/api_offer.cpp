// Offering a link (POST /api/v1/folders/{f}/changes): parse the offer, check
// it in the contract's order, apply it.
#include "folders.hpp"
#include "layouts.hpp"

#include <lockwren/core/primitives.hpp>

namespace lockwren::testserver {

namespace prim = core::primitives;

namespace {

bool is_content(LinkKind kind) { return kind == LinkKind::Content || kind == LinkKind::Append; }

// Relies on the membership kinds forming one unbroken range of bytes, both ends included. A new
// kind outside that range would not get its payload decoded as a membership change.
bool is_membership(LinkKind kind) {
  auto byte = core::kind_byte(kind);
  return byte >= core::kFirstMembershipKind && byte <= core::kLastMembershipKind;
}

// Membership changes only the owner may make.
bool owner_only(LinkKind kind) {
  // Kinds not named here fall to the default, so a member with the Writer role may still offer
  // them, for example to register or revoke a writer.
  switch (kind) {
    case LinkKind::AddMember:
    case LinkKind::RemoveMember:
    case LinkKind::NewGeneration:
    case LinkKind::NewOwner:
    case LinkKind::NewAppendKey: return true;
    default: return false;
  }
}

Reply rotation_owed() {
  return error_reply(409, "rotation_required", "Eerst moet de sleutel van deze map worden vernieuwd.");
}

// The members of an offer as every client sends it: one flat object whose
// values are strings of printable ASCII without escapes, or null. Anything
// else (escapes, numbers, nesting, a repeated name) is nullopt and goes to the
// general JSON reader, which gives the same answer for what this one reads;
// this one only spares building a document of a payload of megabytes.
using OfferMember = std::pair<std::string_view, std::optional<std::string_view>>;

// Walks the text once with a single index i that the two helpers share and move forward. The
// results are views into t, so they must not outlive the request body.
std::optional<std::vector<OfferMember>> plain_offer_members(std::string_view t) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  auto quoted = [&]() -> std::optional<std::string_view> {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    // Steps over the opening quote. For "ab" starting at 0, start is 1 and the closing quote is
    // found at 3, so the view is 2 long and i ends at 4.
    std::size_t start = ++i;
    for (; i < t.size(); ++i) {
      auto ch = static_cast<unsigned char>(t[i]);
      // The postfix increment gives the length up to the quote and also moves i past it, ready for
      // the next token.
      if (ch == '"') return t.substr(start, i++ - start);
      if (ch < 0x20 || ch > 0x7e || ch == '\\') return std::nullopt;
    }
    return std::nullopt;
  };
  std::vector<OfferMember> members;
  space();
  if (i >= t.size() || t[i++] != '{') return std::nullopt;
  space();
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      auto name = quoted();
      if (!name) return std::nullopt;
      space();
      if (i >= t.size() || t[i++] != ':') return std::nullopt;
      space();
      // A longer word such as nullx also matches here, but then fails below, where a comma or a
      // closing brace must follow.
      if (t.substr(i, 4) == "null") {
        i += 4;
        members.emplace_back(*name, std::nullopt);
      } else if (auto value = quoted()) {
        members.emplace_back(*name, *value);
      } else {
        return std::nullopt;
      }
      space();
      if (i < t.size() && t[i] == ',') {
        ++i;
        // The next round demands a name, so a comma right before the closing brace makes the
        // result nullopt.
        space();
        continue;
      }
      if (i < t.size() && t[i++] == '}') break;
      return std::nullopt;
    }
  }
  space();
  // Text after the closing brace is not accepted here and leaves the decision to the general
  // reader.
  if (i != t.size()) return std::nullopt;
  // Compares every pair, which is cheap for the few fields of an offer and needs no extra
  // container.
  for (std::size_t a = 0; a < members.size(); ++a)
    for (std::size_t b = a + 1; b < members.size(); ++b)
      if (members[a].first == members[b].first) return std::nullopt;
  return members;
}

// `has` tells whether a field is there and not null; `bytes` decodes it, and is
// nullopt when it is absent, not a string or not base64url.
template <class Has, class GetBytes>
bool take_offer_fields(Offer& o, Has has, GetBytes bytes) {
  // Stays true only if the required change decodes and each optional field that is present does
  // too.
  bool ok = true;
  if (auto sc = bytes("signed_change")) {
    o.signed_change = std::move(*sc);
  } else {
    ok = false;
  }
  using Field = std::pair<const char*, std::optional<Bytes>*>;
  for (auto [name, field] : {Field{"payload", &o.payload}, Field{"ring_blob", &o.ring_blob}}) {
    // An absent optional field is no error at this point. Whether a kind of link needs it is
    // decided later, by check_link_sanity and check_membership_rules.
    if (!has(name)) continue;
    *field = bytes(name);
    if (!*field) ok = false;
  }
  return ok;
}

}  // namespace

// Decoding and hashing happen before the folder's lock, so offers to different
// folders overlap.
Offer parse_offer(std::string_view text) {
  // Never answers the request itself. Failures are recorded in the offer, and check_offer turns
  // them into replies in its own order.
  Offer o;
  bool ok = false;
  // Both branches end in take_offer_fields, so the two readers apply the same rules to required
  // and optional fields.
  if (auto members = plain_offer_members(text)) {
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      for (const auto& [n, v] : *members)
        if (n == name) return v;
      return std::nullopt;
    };
    ok = take_offer_fields(
        o, [&](const char* name) { return value(name).has_value(); },
        [&](const char* name) -> std::optional<Bytes> {
          auto v = value(name);
          return v ? b64url_decode(*v) : std::nullopt;
        });
  } else {
    Body b(text);
    ok = b.ok() &&
         take_offer_fields(
             o, [&](const char* name) { return b.has(name); }, [&](const char* name) { return b.bytes(name); });
  }
  o.body_ok = ok;
  // The hashes and decoded views stay empty for a bad body. check_offer tests body_ok first and so
  // never reads them.
  if (!ok) return o;
  // The hash covers the signed bytes as received. It becomes the folder's head hash once the link
  // is accepted.
  o.link_hash = prim::blake3(o.signed_change);
  o.change = read_change(o.signed_change);
  if (o.payload) o.payload_hash = prim::blake3(*o.payload);
  if (o.ring_blob) o.ring_hash = prim::blake3(*o.ring_blob);
  // Which decoder fits the payload depends on the kind in the change, so both must be there. A
  // payload that does not decode leaves its view empty, and check_link_sanity rejects that.
  if (o.change && o.payload) {
    auto kind = o.kind();
    if (is_membership(kind)) o.membership = read_membership_payload(*o.payload);
    if (is_content(kind)) o.content = read_content_payload(*o.payload, kind == LinkKind::Append);
  }
  return o;
}

// Runs an offer through parsing, checking and storing. Only checking and storing need the lock.
Reply Folders::append_change(const Request& r, const Id& folder) {
  auto offer = parse_offer(r.body);
  // Taken before the transaction starts, so the head that check_offer compares with cannot be
  // moved by another offer to the same folder before this one commits.
  auto guard = s_.folder_locks.lock(folder);
  auto call = s_.begin_folder(r, Tx::Write, folder);
  if (!call) return call.error();
  if (auto refused = check_offer(*call, offer)) return std::move(*refused);
  auto resync = apply_offer(*call, offer);
  call->txn.commit();
  // Released only after the commit, so the next offer sees the new head. Telling the members
  // happens outside the lock and does not hold up that offer.
  guard.unlock();
  const auto& ch = *offer.change;
  publish_folder(*call->db, folder, ch.seq, offer.link_hash, resync);
  return record_reply(200, wire::append_change::R{wire_head(ch.seq, offer.link_hash)});
}

// The checks of an offered link in their fixed order; the first that fails
// answers.
std::optional<Reply> Folders::check_offer(FolderCall& call, const Offer& o) {
  // Later checks lean on earlier ones: the change is dereferenced after its presence is tested,
  // and the membership rules use a payload that check_link_sanity has matched to its kind.
  const auto& f = call.folder;
  if (!o.body_ok) return err_invalid();
  if (!o.change) return err_invalid("signed_change");
  const auto& ch = *o.change;
  if (ch.folder_id != f.id) return err_invalid("folder_id");
  // With the head at 41, only a link with sequence 42 and the hash of link 41 passes. Of two
  // offers made on the same head the second gets a conflict, with the current head to build on.
  if (ch.seq != f.head_seq + 1 || ch.prev_hash != f.head_hash) return err_chain_conflict(f.head_seq, f.head_hash);
  if (auto refused = check_link_sanity(call, o)) return refused;
  // The role before the writer's standing: a viewer never has a registered
  // writer, and is told it may only read.
  if (call.role == core::Role::Viewer || s_.account_read_only(*call.db, call.caller.user)) return err_read_only();
  if (call.role == core::Role::Writer && owner_only(o.kind())) return err_forbidden();
  if (auto refused = check_writer_standing(call, o)) return refused;
  // After a removal or revocation, content waits until a NewGeneration link has renewed the key.
  // Membership links still pass, or that link could not be offered either.
  if (is_content(o.kind()) && s_.rotation_required(*call.db, f)) return rotation_owed();
  if (auto refused = check_membership_rules(call, o)) return refused;
  if (o.content) {
    for (const auto& version : o.content->versions) {
      for (const auto& id : version.chunk_ids) {
        // Every chunk that a version names must already be held for this folder, so the chain
        // never refers to a block that readers cannot fetch.
        if (!s_.block_held(*call.db, f.id, id)) return err_rejected("unknown-block");
      }
    }
  }
  // Pure deletions always pass the quota.
  if (o.content && !o.content->versions.empty()) {
    // Counts against the folder's owner, whoever writes. Usage exactly at the quota still passes;
    // only usage above it is refused.
    if (auto quota = s_.owner_quota(*call.db, f.owner); quota && s_.owner_used_bytes(*call.db, f.owner) > *quota)
      return error_reply(403, "quota_exceeded", "De opslagruimte van de eigenaar is vol.");
  }
  return std::nullopt;
}

// Compares the parts of the offer with each other, with the session and with the loaded folder,
// without a query.
std::optional<Reply> Folders::check_link_sanity(const FolderCall& call, const Offer& o) {
  const auto& ch = *o.change;
  auto kind = o.kind();
  if (kind == LinkKind::Genesis) return err_rejected("genesis");
  if (ch.author != call.caller.user) return err_rejected("author");
  if (ch.writer != call.caller.writer) return err_rejected("writer");
  // Only an Append link may come without its payload. Its signed payload_hash is then stored
  // without having been compared.
  if (!o.payload && kind != LinkKind::Append) return err_rejected("payload");
  if (o.payload && o.payload_hash != ch.payload_hash) return err_rejected("payload-hash");
  // The kind stands both in the change and in the payload, and the two must agree. Later code
  // relies on this when it reads the membership of a membership kind.
  if (is_membership(kind) && (!o.membership || o.membership->kind != ch.kind)) return err_rejected("kind");
  if (is_content(kind) && o.payload && !o.content) return err_rejected("payload");
  // A NewGeneration link is itself still made in the old generation: in a folder at 3 it carries 3
  // and announces 4.
  if (ch.generation != call.folder.generation) return err_rejected("generation");
  if (kind == LinkKind::NewGeneration && o.membership->generation != call.folder.generation + 1)
    return err_rejected("new-generation");
  return std::nullopt;
}

std::optional<Reply> Folders::check_writer_standing(FolderCall& call, const Offer& o) {
  const auto& ch = *o.change;
  // Has three outcomes: revoked, registered and in good standing, or empty for a writer this
  // folder does not know.
  auto revoked = s_.writer_revoked(*call.db, call.folder.id, ch.author, ch.writer);
  if (revoked.value_or(false)) return err_forbidden();
  const auto& m = o.membership;
  // A writer's first link in a folder can only be its own registration, so an unknown writer
  // passes when the certificate names exactly the author and writer of this link.
  bool self_registration = o.kind() == LinkKind::RegisterWriter && m && m->cert && m->cert->user_id == ch.author &&
                           m->cert->writer_id == ch.writer;
  if (!revoked && !self_registration) return err_rejected("writer");
  return std::nullopt;
}

std::optional<Reply> Folders::check_membership_rules(FolderCall& call, const Offer& o) {
  auto& c = *call.db;
  const auto& folder = call.folder.id;
  auto kind = o.kind();
  if (kind == LinkKind::NewGeneration && s_.revoked_device_writes(c, folder))
    return err_rejected("revoked-device-writer");
  // The new owner must already have an unrevoked writer here. Otherwise the folder could pass to
  // an account that has no device ready to add links.
  if (kind == LinkKind::NewOwner) {
    auto q = c.query("SELECT 1 FROM writers WHERE folder_id = ? AND user_id = ? AND revoked = 0 LIMIT 1");
    q.with(folder, o.membership->new_owner);
    if (!q.step()) return err_rejected("new-owner-writer");
  }
  if (kind == LinkKind::AddMember || kind == LinkKind::NewGeneration) {
    // A copy, because for AddMember the new member is checked along with the recipients.
    std::vector<Id> named = o.membership->grant_recipients;
    if (kind == LinkKind::AddMember) named.push_back(o.membership->member);
    for (const auto& user : named) {
      // A person's active account, or the account of one of this folder's links
      // or app keys.
      auto q = c.query(
          "SELECT 1 FROM accounts WHERE user_id = ? AND status = 'active' UNION ALL "
          "SELECT 1 FROM pseudo WHERE folder_id = ? AND user_id = ? AND revoked = 0");
      // The user id is bound twice, once for each half of the UNION, and one row from either half
      // is enough.
      q.with(user, folder, user);
      if (!q.step()) return err_rejected("unknown-account");
    }
  }
  // A ring comes with a new generation and with no other link. Its hash must be the one in the
  // signed payload, since apply_offer overwrites the stored ring with it.
  if (kind == LinkKind::NewGeneration) {
    if (!o.ring_blob || o.ring_hash != o.membership->ring_hash) return err_rejected("ring-hash");
  } else if (o.ring_blob) {
    return err_rejected("ring-blob");
  }
  return std::nullopt;
}

// Stores the link, moves the head and keeps the derived folder state; returns
// the accounts whose folder list changed.
std::vector<Id> Folders::apply_offer(FolderCall& call, const Offer& o) {
  // Expects an offer that check_offer has accepted, and checks nothing again. The caller commits,
  // so the link, the head and the derived tables change together.
  auto& c = *call.db;
  const auto& ch = *o.change;
  const auto& folder = call.folder.id;
  {
    // The payload of a large folder's link runs to megabytes, and the offer
    // outlives the insert: bound where it is.
    auto insert = c.query(
        "INSERT INTO links(folder_id, seq, hash, signed_change, payload, kind) "
        "VALUES(?, ?, ?, ?, ?, ?)");
    insert.with(folder, ch.seq, o.link_hash).bind_in_place(4, o.signed_change);
    if (o.payload) {
      insert.bind_in_place(5, *o.payload);
    } else {
      // An Append link without a payload is stored with null, which get_changes passes on as a
      // missing payload and not as an empty one.
      insert.bind(5, Null{});
    }
    insert.bind(6, unsigned{core::kind_byte(o.kind())}).run();
  }
  c.query("UPDATE folders SET head_seq = ?, head_hash = ? WHERE folder_id = ?").with(ch.seq, o.link_hash, folder).run();
  // Ignores accounts already noted. Rows are never removed here, so folder_info can still give the
  // keys of former members whose signatures are in the chain.
  auto name_in_chain = [&](const Id& user) {
    c.query("INSERT OR IGNORE INTO chain_accounts(folder_id, user_id) VALUES(?, ?)").with(folder, user).run();
  };
  name_in_chain(ch.author);
  // Content changes neither members nor writers, so no client has to resync.
  if (!o.membership) return {};
  const auto& m = *o.membership;
  for (const auto& user : m.grant_recipients) name_in_chain(user);
  auto owe_rotation = [&] { c.query("UPDATE folders SET rotation_owed = 1 WHERE folder_id = ?").with(folder).run(); };
  std::vector<Id> resync;
  switch (o.kind()) {
    case LinkKind::AddMember:
      set_member(c, folder, m.member, m.role);
      name_in_chain(m.member);
      resync.push_back(m.member);
      break;
    case LinkKind::RemoveMember:
      c.query("UPDATE members SET current = 0 WHERE folder_id = ? AND user_id = ?").with(folder, m.member).run();
      // Revoked writers keep their row. If the member is added again later, those devices remain
      // refused, while the others have to register anew.
      c.query("DELETE FROM writers WHERE folder_id = ? AND user_id = ? AND revoked = 0").with(folder, m.member).run();
      // The removed member still knows the current key, so content is held back until the owner
      // starts a new generation.
      owe_rotation();
      resync.push_back(m.member);
      break;
    case LinkKind::NewGeneration:
      // Generation and ring change in one statement, and clearing rotation_owed there lifts the
      // wait that a removal or revocation had set.
      c.query(
           "UPDATE folders SET generation = ?, ring_blob = ?, rotation_owed = 0 "
           "WHERE folder_id = ?")
          .with(m.generation, *o.ring_blob, folder)
          .run();
      break;
    case LinkKind::NewOwner: {
      // Uses the owner loaded before the change. The old owner stays on as a Writer and keeps
      // access to the folder.
      set_member(c, folder, call.folder.owner, core::Role::Writer);
      set_member(c, folder, m.new_owner, core::Role::Owner);
      c.query("UPDATE folders SET owner_id = ? WHERE folder_id = ?").with(m.new_owner, folder).run();
      // Read after both roles are set. All current members resync, because the owner shown in
      // their folder lists has changed.
      auto q = c.query("SELECT user_id FROM members WHERE folder_id = ? AND current = 1");
      q.with(folder);
      while (q.step()) resync.push_back(q.id(0));
      break;
    }
    case LinkKind::RegisterWriter:
      // An existing row is left as it is, so registering again cannot turn a revoked writer back
      // into a valid one.
      c.query(
           "INSERT OR IGNORE INTO writers(folder_id, user_id, writer_id, revoked) "
           "VALUES(?, ?, ?, 0)")
          .with(folder, m.cert->user_id, m.cert->writer_id)
          .run();
      break;
    case LinkKind::RevokeWriter:
      // Replaces the row if there is one and otherwise adds it, so a writer can be revoked before
      // it has registered.
      c.query(
           "INSERT OR REPLACE INTO writers(folder_id, user_id, writer_id, revoked) "
           "VALUES(?, ?, ?, 1)")
          .with(folder, m.user, m.writer)
          .run();
      owe_rotation();
      break;
    default: break;
  }
  return resync;
}

// Serves for a new member, a returning one and a change of role alike: the row is replaced and
// current is set to 1 again.
void set_member(Conn& c, const Id& folder, const Id& user, core::Role role) {
  c.query("INSERT OR REPLACE INTO members(folder_id, user_id, role, current) VALUES(?, ?, ?, 1)")
      .with(folder, user, static_cast<unsigned>(role))
      .run();
}

}  // namespace lockwren::testserver
