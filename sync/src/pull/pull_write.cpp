#include <lockwren/sync/pull/pull_write.hpp>

#include <algorithm>
#include <limits>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/client/wire/stored_records.hpp>
#include <lockwren/core/content_payload.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/link_hashes.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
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
                                      const NodeRecord& state,
                                      bool trashed, bool corrupt, std::uint32_t wrap_generation,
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

// The guards of steps 1 to 5: a status when the write must not go on.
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
      out[{v.node_id, link.seq}] = PayloadVersion{
          std::move(v.wrapped_node_key), std::move(v.sealed_meta), std::move(v.chunk_ids), change.author,
          change.writer,
          static_cast<std::int64_t>(std::min<std::uint64_t>(change.created_ms, std::numeric_limits<std::int64_t>::max())),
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
  const Uuid& unit = write.unit;
  const LoadedUnit& loaded = *write.loaded;
  const client::tree::UnitView& view = loaded.view;
  auto storage = [](const SyncError& e) { return tl::unexpected(e); };
  const std::int64_t now = tx.now_ms();

  // 1-5: the guards; nothing is written before they all pass.
  auto ours = lease_still_ours(db, unit, write.holder, now);
  if (!ours) return storage(ours.error());
  if (!*ours) {
    log::warn(kPullTarget, "lease verloren tijdens het laden; niets geschreven");
    return PullWriteOutcome(kBusy);
  }
  auto row = required_folder(db, unit);
  if (!row) return storage(row.error());
  auto refused = refusal(db, write, *row);
  if (!refused) return tl::unexpected(refused.error());
  if (*refused) return PullWriteOutcome(std::move(**refused));

  // 6: link hashes.
  std::uint64_t feed_floor = row->feed_floor;
  if (write.full_reload) {
    auto cursor = feed_cursor(db);
    if (!cursor) return storage(cursor.error());
    feed_floor = *cursor;
    if (auto cleared = delete_link_hashes(db, unit); !cleared) return storage(cleared.error());
  }
  std::map<std::uint64_t, LinkHash> hashes;
  for (const VerifiedLink& link : loaded.links) hashes[link.seq] = link.hash;
  if (auto stored = store_link_hashes(db, unit, hashes); !stored) return storage(stored.error());

  // 7-8: versions and the corrupt bookkeeping.
  const auto& payloads = loaded.payloads;
  PullReport report;
  report.unit = unit;
  report.new_links = loaded.links.size();
  std::set<Uuid> corrupt_nodes;
  const TrashedRecords trashed(view.trashed_nodes);
  AddedVersions added;
  added.reserve(payloads.size());
  auto insert_statement = prepare_insert_version(db);
  if (!insert_statement) return storage(insert_statement.error());
  // The payloads come in node order, as do the view's versions: one walk
  // finds each node's opened versions.
  auto opened_list = view.versions.begin();
  for (const auto& [key, payload] : payloads) {
    const auto& [node, seq] = key;
    while (opened_list != view.versions.end() && opened_list->first < node) ++opened_list;
    const NodeVersion* opened_version = nullptr;
    if (opened_list != view.versions.end() && opened_list->first == node) {
      for (const NodeVersion& v : opened_list->second) {
        if (v.seq == seq) opened_version = &v;
      }
    }
    const bool opened = opened_version != nullptr;
    VersionRow version;
    version.folder_id = unit;
    version.node_id = node;
    version.seq = seq;
    version.meta_blob = payload.sealed_meta;
    version.wrapped_node_key = payload.wrapped_node_key;
    if (opened) version.wrap_generation = opened_version->wrap_generation;
    version.chunk_ids = payload.chunk_ids;
    version.appended = payload.appended;
    version.author = payload.author;
    version.author_writer = payload.author_writer;
    version.timestamp_ms = payload.timestamp_ms;
    version.purged = view.purged.contains({node, seq});
    version.corrupt = !opened;
    auto inserted = insert_version(*insert_statement, version);
    if (!inserted) return storage(inserted.error());
    if (*inserted) added.emplace_back(key, version.corrupt);
    if (!opened) {
      report.corrupt.emplace_back(unit, node);
      const NodeState state = find_state(view, trashed, node);
      if (state.record == nullptr || state.record->version < seq) corrupt_nodes.insert(node);
    }
  }
  auto unreported = take_unreported_corrupt(db, unit);
  if (!unreported) return storage(unreported.error());
  for (const Uuid& node : *unreported) report.corrupt.emplace_back(unit, node);
  std::sort(report.corrupt.begin(), report.corrupt.end());
  report.corrupt.erase(std::unique(report.corrupt.begin(), report.corrupt.end()), report.corrupt.end());

  // 9: purged versions.
  for (const auto& [node, seq] : view.purged) {
    if (auto purged = purge_version(db, unit, node, seq); !purged) return storage(purged.error());
  }

  // 10: nodes and their feed entries.
  std::vector<Uuid> ids;
  if (write.full_reload) {
    for (const auto& [id, record] : view.nodes) ids.push_back(id);
    for (const NodeRecord& record : view.trashed_nodes) ids.push_back(record.node_id);
  } else {
    ids.assign(loaded.changed_ids.begin(), loaded.changed_ids.end());
  }
  std::set<Uuid> mounts;
  // A node back from the trash drops its row; a unit without rows has none
  // to drop, which spares a statement per node.
  auto removals = any_trash_removal(db, unit);
  if (!removals) return storage(removals.error());
  // Likewise a unit without node rows (a first pull) has no row to read
  // back but those this loop wrote; for many ids, the ids with a row are
  // read in one pass rather than looked up one by one.
  auto had_nodes = any_node(db, unit);
  if (!had_nodes) return storage(had_nodes.error());
  std::optional<std::set<Uuid>> with_row;
  if (!*had_nodes) {
    with_row.emplace();
  } else if (ids.size() >= kIdsReadAtOnce &&
             ids.size() * kUnitShareReadAtOnce >= view.nodes.size() + view.trashed_nodes.size()) {
    auto stored_ids = node_ids(db, unit);
    if (!stored_ids) return storage(stored_ids.error());
    with_row = std::move(*stored_ids);
  }
  auto read_node = prepare_get_node(db);
  if (!read_node) return storage(read_node.error());
  auto write_node = prepare_upsert_node(db);
  if (!write_node) return storage(write_node.error());
  auto feed_entry = prepare_append_feed(db);
  if (!feed_entry) return storage(feed_entry.error());
  for (const Uuid& id : ids) {
    const NodeState state = find_state(view, trashed, id);
    if (state.record == nullptr) continue;
    const bool stored_row = !with_row || with_row->contains(id);
    auto built = pull_node_row(db, *read_node, unit, *state.record, state.trashed, corrupt_nodes.contains(id),
                               newest_wrap_generation(view, id), payloads, added, stored_row);
    if (!built) return storage(built.error());
    if (state.trashed) {
      if (auto at = view.removed_at.find(id); at != view.removed_at.end()) {
        if (auto r = record_trash_removal(db, unit, id, at->second); !r) return storage(r.error());
      }
    } else if (*removals) {
      if (auto r = record_trash_removal(db, unit, id, std::nullopt); !r) return storage(r.error());
    }
    if (built->mount) {
      auto stored = get_node(*read_node, unit, id);
      if (!stored) return storage(stored.error());
      if (!*stored || (*stored)->trashed != built->trashed || (*stored)->mount != built->mount) {
        mounts.insert(*built->mount);
      }
    }
    if (auto upserted = upsert_node(*write_node, *built); !upserted) return storage(upserted.error());
    // Only a full reload can name a node twice (live and trashed).
    if (with_row && write.full_reload) with_row->insert(id);
    const std::uint8_t kind = state.trashed ? kFeedDeleted : kFeedUpdated;
    auto cursor = append_feed(*feed_entry, db, unit, id, kind, built->version);
    if (!cursor) return storage(cursor.error());
    report.touched.push_back(FeedChange{unit, id, built->version, *cursor, state.trashed});
  }

  // 11: a full reload drops what the chain no longer holds.
  if (write.full_reload) {
    std::set<Uuid> keep;
    for (const auto& [id, record] : view.nodes) keep.insert(id);
    for (const NodeRecord& record : view.trashed_nodes) keep.insert(record.node_id);
    auto removed = clear_folder_contents(db, unit, keep);
    if (!removed) return storage(removed.error());
    if (!removed->empty()) {
      log::info(kPullTarget, "knopen weg na volledig herladen", {{"removed", removed->size()}});
      for (const Uuid& id : *removed) {
        if (auto fed = append_feed(*feed_entry, db, unit, id, kFeedDeleted, 0); !fed) return storage(fed.error());
      }
    }
  }

  // 12: mounted units whose mount point came, went or changed.
  for (const Uuid& mounted : mounts) {
    auto points = mount_points_of_unit(db, mounted);
    if (!points) return storage(points.error());
    if (points->empty()) continue;
    if (auto fed = feed_mounted_units(db, mounted); !fed) return storage(fed.error());
  }

  // 13: the folders row.
  FolderRow next = *row;
  next.known_seq = view.state.anchor_seq;
  next.known_hash = view.state.anchor_hash;
  next.snapshot = encode_snapshot(view.state, view.root_node, view.ever_shared, view.owners, view.authors,
                                  view.purged);
  next.ring_blob = view.folder_info.ring_blob;
  if (loaded.new_grant) next.my_grant = *loaded.new_grant;
  next.info_json = client::wire::write_folder_description(view.folder_info);
  next.status = kStatusOk;
  next.status_detail.reset();
  next.last_pull_ms = now;
  next.next_retry_ms.reset();
  if (!loaded.links.empty()) next.published_seq = view.state.anchor_seq;
  next.feed_floor = feed_floor;
  next.pull_count = saturating_inc(row->pull_count);
  const bool first_write = row->snapshot.empty();
  if (write.full_reload) {
    if (auto w = upsert_folder(db, next, kKeepAllFlags); !w) return storage(w.error());
    if (auto fed = feed_unit_mounts(db, unit); !fed) return storage(fed.error());
  } else {
    if (auto w = upsert_folder_with_feed(db, next, kKeepAllFlags); !w) return storage(w.error());
    if (first_write) {
      if (auto fed = feed_unit_mounts(db, unit); !fed) return storage(fed.error());
    }
  }

  // 14: pins, only where they changed.
  for (const auto& [user, pin] : write.found_pins) {
    const PinRow pin_row = pin_row_from_pin(user, pin);
    auto start = std::find_if(write.start_pins.begin(), write.start_pins.end(),
                              [&](const PinRow& r) { return r.user_id == user; });
    if (start != write.start_pins.end() && *start == pin_row) continue;
    if (auto p = upsert_pin(db, pin_row); !p) return storage(p.error());
  }

  // 15: the lease, last.
  if (!write.keep_lease) {
    if (auto released = release_lease(db, unit, write.holder); !released) return storage(released.error());
  }
  report.status = FolderStatus{FolderStatus::Ok{}};
  return PullWriteOutcome(std::move(report));
}

tl::expected<PullWriteOutcome, SyncError> run_write_pull_result(Store& store, const PullWrite& write) {
  return with_write_tx(store, [&](Transaction& tx) { return write_pull_result(tx, write); });
}

}  // namespace lockwren::sync
