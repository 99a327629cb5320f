// Invitation links and app keys of a folder (owner only).
#include "folders.hpp"
#include "layouts.hpp"

#include <lockwren/client/wire/link_records.hpp>

namespace lockwren::testserver {

// Lists revoked and expired links as well, each with its mark, so the owner sees the whole history
// of links. Optional columns are copied only when they are not null, which keeps an absent value
// apart from an empty one.
Reply Folders::list_links(const Request& r, const Id& folder) {
  auto call = s_.begin_folder(r, Tx::Read, folder, Need::Owner);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  // Read once, so all links in one reply are judged against the same moment.
  auto now = s_.clock.now_ms();
  auto q = c->query(
      "SELECT id, link_kind, node_id, key_generation, owner_copy, kdf_params, expires_ms, "
      "created_ms, revoked, link_blob FROM pseudo WHERE folder_id = ? AND kind = 'link' "
      "ORDER BY created_ms, id");
  q.with(folder);
  wire::list_links::R reply;
  while (q.step()) {
    wire::LinkInfo l;
    l.link_id = q.id(0);
    l.kind = q.text(1);
    if (!q.is_null(2)) l.node_id = q.id(2);
    if (!q.is_null(3)) l.key_generation = static_cast<std::uint32_t>(q.i64(3));
    // The folder's generation stands beside the link's own, so a client can see that a link is
    // behind: a link at 2 in a folder at 3 still has to be updated.
    l.current_key_generation = f.generation;
    l.owner_copy = q.blob(4);
    if (!q.is_null(5)) l.kdf_params = q.blob(5);
    if (!q.is_null(6)) l.expires_at = wire::DateTime::from_unix_millis(q.i64(6));
    l.created_at = wire::DateTime::from_unix_millis(q.i64(7));
    l.revoked = q.i64(8) != 0;
    // The expiry moment itself already counts as expired. A link without one never expires.
    l.expired = !q.is_null(6) && q.i64(6) <= now;
    if (!q.is_null(9)) l.link_blob = q.blob(9);
    reply.links.push_back(std::move(l));
  }
  return record_reply(200, reply);
}

// Checks all fields and then stores the link as a row in pseudo, the table it shares with app
// keys. The optional blobs follow one pattern: absent is accepted, but a field that is present
// must decode, so a client learns of a damaged value instead of having it dropped.
Reply Folders::create_link(const Request& r, const Id& folder) {
  auto call = s_.begin_folder(r, Tx::Write, folder, Need::Owner);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  Body b(r.body);
  auto link_text = b.text("link_id");
  auto link = link_text ? parse_uuid(*link_text) : std::nullopt;
  auto kind = b.text("kind");
  auto owner_copy = b.bytes("owner_copy");
  if (!link || !kind || !owner_copy) return err_invalid();
  std::optional<Id> node;
  if (auto n = b.text("node_id")) {
    node = parse_uuid(*n);
    if (!node) return err_invalid("node_id");
  }
  std::optional<Bytes> keys, kdf, blob;
  if (b.has("account_public_keys")) {
    keys = b.bytes("account_public_keys");
    // Decoded here as a check, while the bytes themselves are what gets stored.
    if (!keys || !read_account_keys(*keys)) return err_invalid("account_public_keys");
  }
  if (b.has("kdf_params")) {
    kdf = b.bytes("kdf_params");
    if (!kdf || !is_kdf_params(*kdf)) return err_invalid("kdf_params");
  }
  if (b.has("link_blob")) {
    blob = b.bytes("link_blob");
    if (!blob) return err_invalid("link_blob");
  }
  std::optional<std::int64_t> expires;
  if (auto e = b.text("expires_at")) {
    expires = parse_rfc3339_ms(*e);
    if (!expires) return err_invalid("expires_at");
  }
  auto gen = b.integer("key_generation");
  // Keeps the value within 32 bits, because list_links narrows it to that when reading it back.
  if (gen && (*gen < 0 || *gen > UINT32_MAX)) return err_invalid("key_generation");
  // A link of kind "folder" cannot do without account keys; for other kinds they are optional.
  if (*kind == "folder" && !keys) return err_invalid("account_public_keys");
  // The kind is left out on purpose of this lookup's condition: an id already used by an app key
  // of the folder conflicts too, and later updates that match on folder and id alone touch one
  // row.
  auto exists = c->query("SELECT 1 FROM pseudo WHERE folder_id = ? AND id = ?");
  exists.with(folder, *link);
  if (exists.step()) return err_conflict();
  std::optional<Id> user;
  // The keys decoded before, so the result can be used directly. The user id is stored in its own
  // column because check_membership_rules looks links up by it when a grant names their account.
  if (keys) user = read_account_keys(*keys)->user_id;
  c->query(
       "INSERT INTO pseudo(folder_id, id, kind, link_kind, user_id, account_public_keys, "
       "node_id, key_generation, owner_copy, kdf_params, link_blob, expires_ms, created_ms) "
       "VALUES(?, ?, 'link', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .with(folder, *link, *kind, user, keys, node, gen, *owner_copy, kdf, blob, expires, s_.clock.now_ms())
      .run();
  t.commit();
  return empty_ok();
}

// Changes only the fields that are present, such as after a new key generation. Each field has its
// own update, but they share one transaction.
Reply Folders::update_link(const Request& r, const Id& folder, const Id& link) {
  auto call = s_.begin_folder(r, Tx::Write, folder, Need::Owner);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  // Limited to links, so the id of an app key is answered as not found. The updates below can then
  // leave the kind out.
  auto q = c->query("SELECT 1 FROM pseudo WHERE folder_id = ? AND id = ? AND kind = 'link'");
  q.with(folder, link);
  if (!q.step()) return err_not_found();
  Body b(r.body);
  if (!b.ok()) return err_invalid();
  if (b.has("key_generation")) {
    auto gen = b.integer("key_generation");
    if (!gen || *gen < 0 || *gen > UINT32_MAX) return err_invalid("key_generation");
    c->query("UPDATE pseudo SET key_generation = ? WHERE folder_id = ? AND id = ?").with(*gen, folder, link).run();
  }
  // The column name is joined into the SQL text, which works because it comes from this fixed list
  // and never from the request. The values are still bound.
  for (const char* field : {"link_blob", "owner_copy"}) {
    if (!b.has(field)) continue;
    auto bytes = b.bytes(field);
    // Returns before the commit, so an earlier update in this request, for example of
    // key_generation, is not committed either.
    if (!bytes) return err_invalid(field);
    c->query(std::string("UPDATE pseudo SET ") + field + " = ? WHERE folder_id = ? AND id = ?")
        .with(*bytes, folder, link)
        .run();
  }
  t.commit();
  return empty_ok();
}

// Serves both links and app keys. The row is marked and not deleted, so the lists can still show
// it. From then on check_membership_rules no longer accepts its account as a recipient through
// this row.
Reply Folders::revoke_pseudo(const Request& r, const Id& folder, const Id& id, const char* kind) {
  auto call = s_.begin_folder(r, Tx::Write, folder, Need::Owner);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  c->query("UPDATE pseudo SET revoked = 1 WHERE folder_id = ? AND id = ? AND kind = ?").with(folder, id, kind).run();
  // Counts matched rows, not altered ones, so revoking a second time succeeds. Zero means that the
  // id does not exist in this folder or is of the other kind.
  if (c->changes() == 0) return err_not_found();
  t.commit();
  return empty_ok();
}

// The query leaves the token hash out, so nothing about the token appears in the list.
Reply Folders::list_app_keys(const Request& r, const Id& folder) {
  auto call = s_.begin_folder(r, Tx::Read, folder, Need::Owner);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  auto q = c->query(
      "SELECT id, name, scope, writer_id, node_id, created_ms, last_used_ms, revoked "
      "FROM pseudo WHERE folder_id = ? AND kind = 'app' ORDER BY created_ms, id");
  q.with(folder);
  wire::list_app_keys::R reply;
  while (q.step()) {
    wire::AppKeyInfo a;
    a.app_key_id = q.id(0);
    a.name = q.text(1);
    a.scope = q.text(2);
    if (!q.is_null(3)) a.writer_id = q.id(3);
    if (!q.is_null(4)) a.parent_node = q.id(4);
    a.created_at = wire::DateTime::from_unix_millis(q.i64(5));
    // Stays empty for a key without a recorded use.
    if (!q.is_null(6)) a.last_used_at = wire::DateTime::from_unix_millis(q.i64(6));
    a.revoked = q.i64(7) != 0;
    reply.app_keys.push_back(std::move(a));
  }
  return record_reply(200, reply);
}

// Creates an app key together with its bearer token. The writer certificate and the account keys
// are optional and checked separately. The certificate is only stored here; the writer is not
// added to the folder's writers, which takes a RegisterWriter link in the chain.
Reply Folders::create_app_key(const Request& r, const Id& folder) {
  auto call = s_.begin_folder(r, Tx::Write, folder, Need::Owner);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  Body b(r.body);
  auto id_text = b.text("app_key_id");
  auto id = id_text ? parse_uuid(*id_text) : std::nullopt;
  auto name = b.text("name");
  auto scope = b.text("scope");
  if (!id || !name || !scope) return err_invalid();
  std::optional<Id> writer, parent, user;
  std::optional<Bytes> cert, keys;
  if (b.has("writer_cert")) {
    cert = b.bytes("writer_cert");
    auto view = cert ? read_writer_cert(*cert) : std::nullopt;
    // The certificate must be for an app key and for this very folder, so one issued for a
    // different folder or for a person's device cannot be attached.
    if (!view || view->kind != core::WriterKind::AppKey || view->app_key_folder != folder)
      return err_invalid("writer_cert");
    writer = view->writer_id;
  }
  if (b.has("pseudo_public_keys")) {
    keys = b.bytes("pseudo_public_keys");
    auto view = keys ? read_account_keys(*keys) : std::nullopt;
    if (!view) return err_invalid("pseudo_public_keys");
    // Kept in its own column, so that a member or grant in the chain can be matched to this key.
    user = view->user_id;
  }
  if (auto p = b.text("parent_node")) {
    parent = parse_uuid(*p);
    if (!parent) return err_invalid("parent_node");
  }
  auto exists = c->query("SELECT 1 FROM pseudo WHERE folder_id = ? AND id = ?");
  exists.with(folder, *id);
  if (exists.step()) return err_conflict();
  // Only the hash goes into the database, so this reply is the one time the token can be given
  // out. A client that loses it needs a new app key.
  auto token = new_token();
  c->query(
       "INSERT INTO pseudo(folder_id, id, kind, user_id, account_public_keys, name, scope, "
       "writer_id, writer_cert, node_id, token_hash, created_ms) "
       "VALUES(?, ?, 'app', ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .with(folder, *id, user, keys, *name, *scope, writer, cert, parent, s_.token_hash(token), s_.clock.now_ms())
      .run();
  t.commit();
  return record_reply(200, wire::create_app_key::R{token});
}

}  // namespace lockwren::testserver
