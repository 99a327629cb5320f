#include <lockwren/sync/pull/pull_write.hpp>

#include <algorithm>
#include <limits>

#include <lockwren/client/log.hpp>
#include <lockwren/client/wire/stored_records.hpp>
#include <lockwren/core/content_payload.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/link_hashes.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

namespace lockwren::sync {

namespace {

namespace log = client::log;
using client::tree::NodeRecord;
using client::tree::NodeVersion;
using client::tree::VerifiedLink;

constexpr std::uint8_t kContentKind = 1;
constexpr std::uint8_t kAppendKind = 9;

const FolderStatus kBusy{FolderStatus::Waiting{WaitKind::busy}};

// The ids with a row are read at once for at least this many changed nodes
// that are at least an eighth of the unit's: a read of one id in a pass costs
// a fraction of a lookup, but the pass reads every id of the unit.
constexpr std::size_t kIdsReadAtOnce = 64;
constexpr std::size_t kUnitShareReadAtOnce = 8;

template <class T>
tl::expected<T, SyncError> fail(const SyncError& error) {
  return tl::unexpected(error);
}

std::uint64_t saturating_inc(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// This holder's lease, taken again when it lapsed and nobody else took it.
sqlite::Result<bool> lease_still_ours(sqlite::Connection& db, const Uuid& unit, std::string_view holder,
                                      std::int64_t now) {
  auto held = holds_lease(db, unit, holder, now);
  if (!held || *held) return held;
  auto taken = acquire_lease(db, unit, holder, now, kUnitLeaseMs);
  if (taken && *taken) log::debug(kPullTarget, "lease verlopen tijdens het laden; opnieuw genomen");
  return taken;
}

struct NodeState {
  const NodeRecord* record = nullptr;
  bool trashed = false;
};

// The trashed records in id order (the first of equal ids first), so that a
// write over many nodes does not scan the whole trash for each.
class TrashedRecords {
 public:
  explicit TrashedRecords(const std::vector<NodeRecord>& trashed) {
    sorted_.reserve(trashed.size());
    for (const NodeRecord& record : trashed) sorted_.push_back(&record);
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const NodeRecord* a, const NodeRecord* b) { return a->node_id < b->node_id; });
  }
  const NodeRecord* find(const Uuid& node) const {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), node,
                               [](const NodeRecord* record, const Uuid& id) { return record->node_id < id; });
    return it != sorted_.end() && (*it)->node_id == node ? *it : nullptr;
  }

 private:
  std::vector<const NodeRecord*> sorted_;
};

NodeState find_state(const client::tree::UnitView& view, const TrashedRecords& trashed, const Uuid& node) {
  if (auto it = view.nodes.find(node); it != view.nodes.end()) return {&it->second, false};
  if (const NodeRecord* record = trashed.find(node)) return {record, true};
  return {};
}

std::uint32_t newest_wrap_generation(const client::tree::UnitView& view, const Uuid& node) {
  auto it = view.versions.find(node);
  if (it == view.versions.end() || it->second.empty()) return 0;
  return it->second.back().wrap_generation;
}

// Version rows this write added, in key order, with the corrupt flag each
// was given: the node rows after them need not read them back.
using AddedVersions = std::vector<std::pair<std::pair<Uuid, std::uint64_t>, bool>>;

const bool* added_corrupt(const AddedVersions& added, const std::pair<Uuid, std::uint64_t>& key) {
  auto it = std::lower_bound(added.begin(), added.end(), key,
                             [](const auto& entry, const auto& k) { return entry.first < k; });
  return it != added.end() && it->first == key ? &it->second : nullptr;
}

// stored_row: whether the node can have a row already; else none is read.
sqlite::Result<NodeRow> pull_node_row(sqlite::Connection& db, sqlite::Statement& read_node, const Uuid& unit,
                                      const NodeRecord& state, bool trashed, bool corrupt,
                                      std::uint32_t wrap_generation,
                                      const std::map<std::pair<Uuid, std::uint64_t>, PayloadVersion>& payloads,
                                      const AddedVersions& added, bool stored_row) {
  sqlite::Result<std::optional<NodeRow>> stored{std::nullopt};
  if (stored_row) stored = get_node(read_node, unit, state.node_id);
  if (!stored) return tl::unexpected(stored.error());
  const auto payload = payloads.find({state.node_id, state.version});
  const bool* fresh = payload == payloads.end() ? nullptr : added_corrupt(added, payload->first);
  sqlite::Result<std::optional<VersionRow>> stored_version{std::nullopt};
  if (fresh == nullptr) stored_version = get_version(db, unit, state.node_id, state.version);
  if (!stored_version) return tl::unexpected(stored_version.error());

  NodeRow row;
  row.folder_id = unit;
  row.node_id = state.node_id;
  row.version = state.version;
  row.parent_id = state.meta.parent;
  row.name.assign(state.meta.name.begin(), state.meta.name.end());
  row.kind = static_cast<std::uint8_t>(state.meta.kind);
  row.size = state.meta.size;
  row.modified_ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(state.meta.modified_ms, std::numeric_limits<std::int64_t>::max()));
  row.content_hash = state.meta.content_hash;
  row.flags = state.meta.flags;
  row.chunk_size = state.meta.chunk_size;
  for (const core::ChunkRef& chunk : state.meta.chunks) row.chunks.push_back(ChunkRef{chunk.id, chunk.length});
  row.extra = state.meta.extra;
  row.mount = state.mount;
  if (payload != payloads.end()) {
    row.wrapped_node_key = payload->second.wrapped_node_key;
  } else if (*stored_version) {
    row.wrapped_node_key = (*stored_version)->wrapped_node_key;
  } else if (*stored) {
    row.wrapped_node_key = (*stored)->wrapped_node_key;
  }
  row.wrap_generation = wrap_generation;
  row.key_generation = state.key_generation;
  row.appended = state.appended;
  row.timestamp_ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(state.timestamp_ms, std::numeric_limits<std::int64_t>::max()));
  row.trashed = trashed;
  row.corrupt = corrupt || (fresh != nullptr ? *fresh : *stored_version && (*stored_version)->corrupt);
  row.meta_version = state.version;
  if (*stored) {
    const NodeRow& old = **stored;
    row.policy = old.policy;
    row.materialized = old.materialized;
    if (old.meta_version != 0 && old.parent_id == row.parent_id && old.name == row.name) {
      row.meta_version = old.meta_version;
    }
  }
  return row;
}

// Every node of the mounted unit and of the units mounted inside it, each unit once.
sqlite::Result<void> feed_mounted_units(sqlite::Connection& db, const Uuid& unit) {
  std::vector<Uuid> work{unit};
  std::set<Uuid> visited;
  while (!work.empty()) {
    const Uuid next = work.back();
    work.pop_back();
    if (!visited.insert(next).second) continue;
    if (auto fed = feed_folder_nodes(db, next); !fed) return fed;
    auto nodes = folder_nodes(db, next);
    if (!nodes) return tl::unexpected(nodes.error());
    for (const NodeRow& node : *nodes) {
      if (node.mount && !node.trashed) work.push_back(*node.mount);
    }
  }
  return {};
}

// The guards on the unit's row and the pins: a status when the write must
// not go on.
tl::expected<std::optional<FolderStatus>, SyncError> refusal(sqlite::Connection& db, const PullWrite& write,
                                                             const FolderRow& row) {
  using Answer = std::optional<FolderStatus>;
  if (row.tamper) {
    log::warn(kPullTarget, "knoeimelding tijdens het laden; niets geschreven");
    return Answer(folder_row_status(row));
  }
  // A unit stopped meanwhile is reported with its stored status, not as busy.
  if (FolderStatus stored = folder_column_status(row); status_stops_unit(stored)) {
    log::warn(kPullTarget, "de eenheid is intussen geblokkeerd; niets geschreven");
    return Answer(std::move(stored));
  }
  if (row.known_seq != write.expected_known_seq) {
    log::warn(kPullTarget, "bekende kop intussen veranderd; niets geschreven");
    return Answer(kBusy);
  }
  for (const auto& [user, pin] : write.found_pins) {
    (void)pin;
    auto stored = get_pin(db, user);
    if (!stored) return fail<Answer>(stored.error());
    auto start = std::find_if(write.start_pins.begin(), write.start_pins.end(),
                              [&](const PinRow& r) { return r.user_id == user; });
    const bool same = start == write.start_pins.end()
                          ? !*stored
                          : (*stored && (*stored)->account_public_keys == start->account_public_keys);
    if (!same) {
      log::warn(kPullTarget, "een pin is intussen door een ander proces gezet; niets geschreven");
      return Answer(kBusy);
    }
  }
  return Answer();
}

// The unit's row when every guard passes, else the status to answer. The
// guards write nothing but a lapsed lease of this holder taken again.
tl::expected<std::variant<FolderStatus, FolderRow>, SyncError> guarded_folder_row(sqlite::Connection& db,
                                                                                  const PullWrite& write,
                                                                                  std::int64_t now) {
  using Answer = std::variant<FolderStatus, FolderRow>;
  auto ours = lease_still_ours(db, write.unit, write.holder, now);
  if (!ours) return fail<Answer>(ours.error());
  if (!*ours) {
    log::warn(kPullTarget, "lease verloren tijdens het laden; niets geschreven");
    return Answer(kBusy);
  }
  auto row = required_folder(db, write.unit);
  if (!row) return fail<Answer>(row.error());
  auto refused = refusal(db, write, *row);
  if (!refused) return fail<Answer>(refused.error());
  if (*refused) return Answer(std::move(**refused));
  return Answer(std::move(*row));
}

// The new links' hashes, after a full reload dropped the old ones. Answers
// the feed floor: a full reload starts it at the feed's cursor.
sqlite::Result<std::uint64_t> write_link_hashes(sqlite::Connection& db, const PullWrite& write, const FolderRow& row) {
  std::uint64_t feed_floor = row.feed_floor;
  if (write.full_reload) {
    auto cursor = feed_cursor(db);
    if (!cursor) return tl::unexpected(cursor.error());
    feed_floor = *cursor;
    if (auto cleared = delete_link_hashes(db, write.unit); !cleared) return tl::unexpected(cleared.error());
  }
  std::map<std::uint64_t, LinkHash> hashes;
  for (const VerifiedLink& link : write.loaded->links) hashes[link.seq] = link.hash;
  if (auto stored = store_link_hashes(db, write.unit, hashes); !stored) return tl::unexpected(stored.error());
  return feed_floor;
}

using VersionLists = decltype(client::tree::UnitView::versions);

// The version (node, seq) as the load opened it, or none. The payloads come
// in node order, as do the view's versions: `list` only walks forward.
const NodeVersion* opened_version(const client::tree::UnitView& view, VersionLists::const_iterator& list,
                                  const Uuid& node, std::uint64_t seq) {
  while (list != view.versions.end() && list->first < node) ++list;
  const NodeVersion* opened = nullptr;
  if (list != view.versions.end() && list->first == node) {
    for (const NodeVersion& v : list->second) {
      if (v.seq == seq) opened = &v;
    }
  }
  return opened;
}

// A version that did not open is stored, marked corrupt.
VersionRow version_row(const Uuid& unit, const std::pair<Uuid, std::uint64_t>& key, const PayloadVersion& payload,
                       const NodeVersion* opened, const client::tree::UnitView& view) {
  const auto& [node, seq] = key;
  VersionRow version;
  version.folder_id = unit;
  version.node_id = node;
  version.seq = seq;
  version.meta_blob = payload.sealed_meta;
  version.wrapped_node_key = payload.wrapped_node_key;
  if (opened != nullptr) version.wrap_generation = opened->wrap_generation;
  version.chunk_ids = payload.chunk_ids;
  version.appended = payload.appended;
  version.author = payload.author;
  version.author_writer = payload.author_writer;
  version.timestamp_ms = payload.timestamp_ms;
  version.purged = view.purged.contains({node, seq});
  version.corrupt = opened == nullptr;
  return version;
}

// What the version rows leave for the node rows after them.
struct WrittenVersions {
  std::set<Uuid> corrupt_nodes;  // nodes whose current version did not open
  AddedVersions added;
};

// The version rows of the new links; each that did not open is reported.
sqlite::Result<WrittenVersions> write_versions(sqlite::Connection& db, const PullWrite& write,
                                               const TrashedRecords& trashed, PullReport& report) {
  const client::tree::UnitView& view = write.loaded->view;
  const auto& payloads = write.loaded->payloads;
  WrittenVersions written;
  written.added.reserve(payloads.size());
  auto insert_statement = prepare_insert_version(db);
  if (!insert_statement) return tl::unexpected(insert_statement.error());
  auto list = view.versions.begin();
  for (const auto& [key, payload] : payloads) {
    const auto& [node, seq] = key;
    const NodeVersion* opened = opened_version(view, list, node, seq);
    const VersionRow version = version_row(write.unit, key, payload, opened, view);
    auto inserted = insert_version(*insert_statement, version);
    if (!inserted) return tl::unexpected(inserted.error());
    if (*inserted) written.added.emplace_back(key, version.corrupt);
    if (opened == nullptr) {
      report.corrupt.emplace_back(write.unit, node);
      const NodeState state = find_state(view, trashed, node);
      if (state.record == nullptr || state.record->version < seq) written.corrupt_nodes.insert(node);
    }
  }
  return written;
}

// Adds the corrupt versions stored but not yet reported, and makes the
// report's list ascending, each once.
sqlite::Result<void> report_unreported_corrupt(sqlite::Connection& db, const Uuid& unit, PullReport& report) {
  auto unreported = take_unreported_corrupt(db, unit);
  if (!unreported) return tl::unexpected(unreported.error());
  for (const Uuid& node : *unreported) report.corrupt.emplace_back(unit, node);
  std::sort(report.corrupt.begin(), report.corrupt.end());
  report.corrupt.erase(std::unique(report.corrupt.begin(), report.corrupt.end()), report.corrupt.end());
  return {};
}

sqlite::Result<void> purge_versions(sqlite::Connection& db, const Uuid& unit, const client::tree::UnitView& view) {
  for (const auto& [node, seq] : view.purged) {
    if (auto purged = purge_version(db, unit, node, seq); !purged) return tl::unexpected(purged.error());
  }
  return {};
}

// A full reload writes every node of the view, live and trashed; else the
// nodes the new links changed.
std::vector<Uuid> node_ids_to_write(const PullWrite& write) {
  const client::tree::UnitView& view = write.loaded->view;
  std::vector<Uuid> ids;
  if (write.full_reload) {
    for (const auto& [id, record] : view.nodes) ids.push_back(id);
    for (const NodeRecord& record : view.trashed_nodes) ids.push_back(record.node_id);
  } else {
    ids.assign(write.loaded->changed_ids.begin(), write.loaded->changed_ids.end());
  }
  return ids;
}

// The ids that have a node row, when known without a lookup per id; none
// when each id is to be looked up.
sqlite::Result<std::optional<std::set<Uuid>>> ids_with_row(sqlite::Connection& db, const Uuid& unit,
                                                           const client::tree::UnitView& view,
                                                           const std::vector<Uuid>& ids) {
  // A unit without node rows (a first pull) has no row to read back but
  // those this write adds; for many ids, the ids with a row are read in one
  // pass rather than looked up one by one.
  auto had_nodes = any_node(db, unit);
  if (!had_nodes) return tl::unexpected(had_nodes.error());
  std::optional<std::set<Uuid>> with_row;
  if (!*had_nodes) {
    with_row.emplace();
  } else if (ids.size() >= kIdsReadAtOnce &&
             ids.size() * kUnitShareReadAtOnce >= view.nodes.size() + view.trashed_nodes.size()) {
    auto stored_ids = node_ids(db, unit);
    if (!stored_ids) return tl::unexpected(stored_ids.error());
    with_row = std::move(*stored_ids);
  }
  return with_row;
}

// A trashed node records when it went. A node back from the trash drops that
// record; a unit without any has none to drop, which spares a statement.
sqlite::Result<void> record_removal(sqlite::Connection& db, const Uuid& unit, const Uuid& id, bool trashed,
                                    const client::tree::UnitView& view, bool any_removal) {
  if (trashed) {
    if (auto at = view.removed_at.find(id); at != view.removed_at.end()) {
      return record_trash_removal(db, unit, id, at->second);
    }
  } else if (any_removal) {
    return record_trash_removal(db, unit, id, std::nullopt);
  }
  return {};
}

// Whether a mount point came, went or changed with this node row.
sqlite::Result<bool> mount_point_changed(sqlite::Statement& read_node, const Uuid& unit, const Uuid& id,
                                         const NodeRow& built) {
  auto stored = get_node(read_node, unit, id);
  if (!stored) return tl::unexpected(stored.error());
  return !*stored || (*stored)->trashed != built.trashed || (*stored)->mount != built.mount;
}

// The node rows and a feed entry for each. Answers the units mounted at a
// mount point that came, went or changed.
sqlite::Result<std::set<Uuid>> write_nodes(sqlite::Connection& db, const PullWrite& write,
                                           const TrashedRecords& trashed, const WrittenVersions& versions,
                                           sqlite::Statement& feed_entry, PullReport& report) {
  const Uuid& unit = write.unit;
  const client::tree::UnitView& view = write.loaded->view;
  const std::vector<Uuid> ids = node_ids_to_write(write);
  auto removals = any_trash_removal(db, unit);
  if (!removals) return tl::unexpected(removals.error());
  auto known = ids_with_row(db, unit, view, ids);
  if (!known) return tl::unexpected(known.error());
  std::optional<std::set<Uuid>> with_row = std::move(*known);
  auto read_node = prepare_get_node(db);
  if (!read_node) return tl::unexpected(read_node.error());
  auto write_node = prepare_upsert_node(db);
  if (!write_node) return tl::unexpected(write_node.error());
  std::set<Uuid> mounts;
  for (const Uuid& id : ids) {
    const NodeState state = find_state(view, trashed, id);
    if (state.record == nullptr) continue;
    const bool stored_row = !with_row || with_row->contains(id);
    auto built = pull_node_row(db, *read_node, unit, *state.record, state.trashed, versions.corrupt_nodes.contains(id),
                               newest_wrap_generation(view, id), write.loaded->payloads, versions.added, stored_row);
    if (!built) return tl::unexpected(built.error());
    if (auto r = record_removal(db, unit, id, state.trashed, view, *removals); !r) return tl::unexpected(r.error());
    if (built->mount) {
      auto changed = mount_point_changed(*read_node, unit, id, *built);
      if (!changed) return tl::unexpected(changed.error());
      if (*changed) mounts.insert(*built->mount);
    }
    if (auto upserted = upsert_node(*write_node, *built); !upserted) return tl::unexpected(upserted.error());
    // Only a full reload can name a node twice (live and trashed).
    if (with_row && write.full_reload) with_row->insert(id);
    const std::uint8_t kind = state.trashed ? kFeedDeleted : kFeedUpdated;
    auto cursor = append_feed(feed_entry, db, unit, id, kind, built->version);
    if (!cursor) return tl::unexpected(cursor.error());
    report.touched.push_back(FeedChange{unit, id, built->version, *cursor, state.trashed});
  }
  return mounts;
}

// A full reload drops what the chain no longer holds.
sqlite::Result<void> drop_nodes_gone(sqlite::Connection& db, const PullWrite& write, sqlite::Statement& feed_entry) {
  if (!write.full_reload) return {};
  const client::tree::UnitView& view = write.loaded->view;
  std::set<Uuid> keep;
  for (const auto& [id, record] : view.nodes) keep.insert(id);
  for (const NodeRecord& record : view.trashed_nodes) keep.insert(record.node_id);
  auto removed = clear_folder_contents(db, write.unit, keep);
  if (!removed) return tl::unexpected(removed.error());
  if (!removed->empty()) {
    log::info(kPullTarget, "knopen weg na volledig herladen", {{"removed", removed->size()}});
    for (const Uuid& id : *removed) {
      if (auto fed = append_feed(feed_entry, db, write.unit, id, kFeedDeleted, 0); !fed) {
        return tl::unexpected(fed.error());
      }
    }
  }
  return {};
}

// Feeds the mounted units that are still mounted somewhere.
sqlite::Result<void> feed_changed_mounts(sqlite::Connection& db, const std::set<Uuid>& mounts) {
  for (const Uuid& mounted : mounts) {
    auto points = mount_points_of_unit(db, mounted);
    if (!points) return tl::unexpected(points.error());
    if (points->empty()) continue;
    if (auto fed = feed_mounted_units(db, mounted); !fed) return fed;
  }
  return {};
}

// The folders row after the write: the new head and snapshot, status ok.
FolderRow next_folder_row(const PullWrite& write, const FolderRow& row, std::uint64_t feed_floor, std::int64_t now) {
  const LoadedUnit& loaded = *write.loaded;
  const client::tree::UnitView& view = loaded.view;
  FolderRow next = row;
  next.known_seq = view.state.anchor_seq;
  next.known_hash = view.state.anchor_hash;
  next.snapshot = encode_snapshot(view.state, view.root_node, view.ever_shared, view.owners, view.authors, view.purged);
  next.ring_blob = view.folder_info.ring_blob;
  if (loaded.new_grant) next.my_grant = *loaded.new_grant;
  next.info_json = client::wire::write_folder_description(view.folder_info);
  next.status = kStatusOk;
  next.status_detail.reset();
  next.last_pull_ms = now;
  next.next_retry_ms.reset();
  if (!loaded.links.empty()) next.published_seq = view.state.anchor_seq;
  next.feed_floor = feed_floor;
  next.pull_count = saturating_inc(row.pull_count);
  return next;
}

// A full reload or the unit's first write also feeds the unit's mounts.
sqlite::Result<void> write_folder_row(sqlite::Connection& db, const PullWrite& write, const FolderRow& row,
                                      std::uint64_t feed_floor, std::int64_t now) {
  const FolderRow next = next_folder_row(write, row, feed_floor, now);
  const bool first_write = row.snapshot.empty();
  if (write.full_reload) {
    if (auto w = upsert_folder(db, next, kKeepAllFlags); !w) return w;
    return feed_unit_mounts(db, write.unit);
  }
  if (auto w = upsert_folder_with_feed(db, next, kKeepAllFlags); !w) return w;
  if (first_write) return feed_unit_mounts(db, write.unit);
  return {};
}

// The pins, only where they changed.
sqlite::Result<void> write_changed_pins(sqlite::Connection& db, const PullWrite& write) {
  for (const auto& [user, pin] : write.found_pins) {
    const PinRow pin_row = pin_row_from_pin(user, pin);
    auto start = std::find_if(write.start_pins.begin(), write.start_pins.end(),
                              [&](const PinRow& r) { return r.user_id == user; });
    if (start != write.start_pins.end() && *start == pin_row) continue;
    if (auto p = upsert_pin(db, pin_row); !p) return p;
  }
  return {};
}

}  // namespace

PullReport pull_report_for_status(const Uuid& unit, const FolderStatus& status) {
  PullReport report;
  report.status = status;
  report.unit = unit;
  if (const auto* blocked = std::get_if<FolderStatus::Blocked>(&status.value)) report.block = blocked->block;
  return report;
}

std::map<std::pair<Uuid, std::uint64_t>, PayloadVersion> collect_payload_versions(
    std::span<const VerifiedLink> links, std::vector<client::tree::LinkPayload> payloads) {
  std::map<std::pair<Uuid, std::uint64_t>, PayloadVersion> out;
  for (client::tree::LinkPayload& payload : payloads) {
    if (payload.link >= links.size()) continue;
    const VerifiedLink& link = links[payload.link];
    const core::Change& change = link.change.change;
    if (!link.payload || (change.kind != kContentKind && change.kind != kAppendKind)) continue;
    for (core::NodeVersion& v : payload.versions) {
      out[{v.node_id, link.seq}] = PayloadVersion{std::move(v.wrapped_node_key),
                                                  std::move(v.sealed_meta),
                                                  std::move(v.chunk_ids),
                                                  change.author,
                                                  change.writer,
                                                  static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                      change.created_ms, std::numeric_limits<std::int64_t>::max())),
                                                  change.kind == kAppendKind};
    }
  }
  return out;
}

LoadedUnit loaded_unit_from_chain(client::tree::LoadedChain chain) {
  LoadedUnit loaded;
  loaded.changed_ids.insert(chain.moved_nodes.begin(), chain.moved_nodes.end());
  loaded.payloads = collect_payload_versions(chain.new_links, std::move(chain.payloads));
  for (const auto& [key, version] : loaded.payloads) {
    (void)version;
    loaded.changed_ids.insert(key.first);
  }
  loaded.view = std::move(chain.view);
  loaded.links = std::move(chain.new_links);
  loaded.new_grant = std::move(chain.my_grant);
  return loaded;
}

tl::expected<PullWriteOutcome, SyncError> write_pull_result(Transaction& tx, const PullWrite& write) {
  auto& db = tx.db();
  const std::int64_t now = tx.now_ms();
  // Nothing is written before every guard passes.
  auto guarded = guarded_folder_row(db, write, now);
  if (!guarded) return tl::unexpected(guarded.error());
  if (auto* status = std::get_if<FolderStatus>(&*guarded)) return PullWriteOutcome(std::move(*status));
  const FolderRow& row = std::get<FolderRow>(*guarded);

  auto feed_floor = write_link_hashes(db, write, row);
  if (!feed_floor) return tl::unexpected(feed_floor.error());
  PullReport report;
  report.unit = write.unit;
  report.new_links = write.loaded->links.size();
  const TrashedRecords trashed(write.loaded->view.trashed_nodes);
  auto versions = write_versions(db, write, trashed, report);
  if (!versions) return tl::unexpected(versions.error());
  if (auto r = report_unreported_corrupt(db, write.unit, report); !r) return tl::unexpected(r.error());
  if (auto r = purge_versions(db, write.unit, write.loaded->view); !r) return tl::unexpected(r.error());
  // One feed statement serves the node rows and a full reload's drops.
  auto feed_entry = prepare_append_feed(db);
  if (!feed_entry) return tl::unexpected(feed_entry.error());
  auto mounts = write_nodes(db, write, trashed, *versions, *feed_entry, report);
  if (!mounts) return tl::unexpected(mounts.error());
  if (auto r = drop_nodes_gone(db, write, *feed_entry); !r) return tl::unexpected(r.error());
  if (auto r = mark_landed_creates(db, write.unit); !r) return tl::unexpected(r.error());
  if (auto r = feed_changed_mounts(db, *mounts); !r) return tl::unexpected(r.error());
  if (auto r = write_folder_row(db, write, row, *feed_floor, now); !r) return tl::unexpected(r.error());
  if (auto r = write_changed_pins(db, write); !r) return tl::unexpected(r.error());
  // The lease, last.
  if (!write.keep_lease) {
    if (auto released = release_lease(db, write.unit, write.holder); !released) {
      return tl::unexpected(released.error());
    }
  }
  report.status = FolderStatus{FolderStatus::Ok{}};
  return PullWriteOutcome(std::move(report));
}

tl::expected<PullWriteOutcome, SyncError> run_write_pull_result(Store& store, const PullWrite& write) {
  return with_write_tx(store, [&](Transaction& tx) { return write_pull_result(tx, write); });
}

}  // namespace lockwren::sync
