// Blocks and purged versions.
#include "blocks.hpp"

#include <algorithm>

namespace lockwren::testserver {

namespace {
constexpr std::size_t kMaxBlockBytes = 8u << 20;

Reply status_only(int status) {
  Reply r;
  r.status = status;
  return r;
}

// Whether `adding` more bytes would take the owner past its quota.
bool over_quota(ServerState& s, Conn& c, const Id& owner, std::size_t adding) {
  auto quota = s.owner_quota(c, owner);
  return quota && s.owner_used_bytes(c, owner) + static_cast<std::int64_t>(adding) > *quota;
}

Reply quota_full() { return error_reply(403, "quota_exceeded", "De opslagruimte van de eigenaar is vol."); }

// The rows of blocks whose bytes are appended, in one transaction after one
// sync of each pack they went to. Puts on other connections may have used
// the room since each put's own check: checked again where each row goes in,
// so the limit holds exactly. A refused block's bytes stay behind unnamed, as
// after a crash before its row. The log is synced once the connection is let
// go, so that other requests (the checks of the puts that form the next
// group) use it meanwhile; the rows are durable when this returns.
std::vector<bool> store_new_blocks(ServerState& s, const std::vector<ServerState::NewBlock>& blocks) {
  std::vector<PackFile*> packs;
  for (const auto& b : blocks) packs.push_back(b.at.pack.get());
  s.block_packs->sync(packs);
  std::vector<bool> stored;
  stored.reserve(blocks.size());
  std::shared_ptr<const platform::Fd> log;
  ++s.unsynced_block_commits;
  try {
    {
      auto c = s.db->acquire();
      Txn t(*c, true);
      for (const auto& b : blocks) {
        if (s.block_stored(*c, b.folder, b.id)) {
          stored.push_back(true);
          continue;
        }
        if (auto owner = s.folder_owner(*c, b.folder); owner && over_quota(s, *c, *owner, b.size)) {
          stored.push_back(false);
          continue;
        }
        c->query("INSERT INTO blocks(folder_id, block_id, size, pack, pack_offset) VALUES(?, ?, ?, ?, ?)")
            .with(b.folder, b.id, b.size, b.at.pack->number, b.at.offset)
            .run();
        stored.push_back(true);
      }
      log = t.commit_unsynced();
    }
    if (log) sync_log(*log);
  } catch (...) {
    // Rows whose sync failed stay counted: every later reply about a block
    // syncs first.
    if (!log) --s.unsynced_block_commits;
    throw;
  }
  --s.unsynced_block_commits;
  return stored;
}
}  // namespace

Reply Blocks::head_block(const Request& r, const Id& folder, const Hash& id) {
  {
    auto call = s_.begin_folder(r, Tx::Read, folder);
    if (!call) return status_only(call.error().status == 401 ? 401 : 404);
    auto& [c, t, caller, f, role] = *call;
    // Absent, purging, or not writable here: 404, so the PUT that follows
    // gets the precise kind.
    if (role == core::Role::Viewer || !s_.block_held(*c, folder, id)) return status_only(404);
  }
  s_.sync_block_rows();
  return status_only(200);
}

Reply Blocks::put_block(const Request& r, const Id& folder, const Hash& id) {
  bool held = false;  // stored already
  {
    auto call = s_.begin_folder(r, Tx::Read, folder);
    if (!call) return call.error();
    auto& [c, t, caller, f, role] = *call;
    if (body_blake3(r) != id) return err_invalid("de inhoud past niet bij het blok-id");
    if (r.body.size() > kMaxBlockBytes) return err_invalid("blok te groot");
    if (role == core::Role::Viewer || s_.account_read_only(*c, caller.user)) return err_read_only();
    if (s_.writer_revoked(*c, folder, caller.user, caller.writer).value_or(false)) return err_forbidden();
    auto q = c->query("SELECT purging FROM blocks WHERE folder_id = ? AND block_id = ?");
    q.with(folder, id);
    if (q.step()) {
      if (q.i64(0) != 0)
        return error_reply(409, "block_purging", "Dit blok wordt op dit moment opgeruimd.", "block_purging");
      held = true;
    } else if (over_quota(s_, *c, f.owner, r.body.size())) {
      return quota_full();
    }
  }
  if (held) {
    s_.sync_block_rows();
    return empty_ok();
  }
  // The bytes are durable before the row that makes them visible, and are
  // written before the writer lock is taken, so puts on other connections go on.
  auto at = s_.block_packs->append(folder, r.body);
  const bool stored = s_.block_commits.run({folder, id, r.body.size(), std::move(at)},
                                           [&s = s_](const auto& blocks) { return store_new_blocks(s, blocks); });
  return stored ? empty_ok() : quota_full();
}

Reply Blocks::get_block(const Request& r, const Id& folder, const Hash& id) {
  std::optional<ServerState::StoredBlock> stored;
  {
    auto call = s_.begin_folder(r, Tx::Read, folder);
    if (!call) return call.error();
    stored = s_.held_block(*call->db, folder, id);
    if (!stored) return err_not_found();
  }
  s_.sync_block_rows();
  auto file = s_.block_packs->open(folder, stored->pack, stored->offset, stored->size);
  if (!file) return err_not_found();
  Reply reply;
  reply.status = 200;
  reply.content_type = "application/octet-stream";
  reply.file = std::move(file);
  return reply;
}

Reply Blocks::get_purged(const Request& r, const Id& folder) {
  auto call = s_.begin_folder(r, Tx::Read, folder);
  if (!call) return call.error();
  auto& [c, t, caller, f, role] = *call;
  auto page_asked = page_query(r);
  if (!page_asked) return err_invalid("after/limit");
  auto [after, limit] = *page_asked;
  wire::get_purged::Page page;
  // Cursors are SQLite row ids, so none lies beyond the signed range.
  if (after > static_cast<std::uint64_t>(INT64_MAX)) return record_reply(200, page);
  auto q = c->query(
      "SELECT cursor, node_id, version FROM purged WHERE folder_id = ? AND cursor > ? "
      "ORDER BY cursor LIMIT ?");
  q.with(folder, after, limit);
  std::int64_t last = 0;
  while (q.step()) {
    last = q.i64(0);
    page.versions.push_back(wire::get_purged::Row{q.id(1), static_cast<std::uint64_t>(q.i64(2))});
  }
  // A full page may have more behind it; a short one is the last.
  if (page.versions.size() == limit) page.next = static_cast<std::uint64_t>(last);
  return record_reply(200, page);
}

}  // namespace lockwren::testserver
