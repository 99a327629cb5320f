/*
 * Rebuilds the decrypted view of a unit from the local rows, so that it need not be loaded in full
 * again. restore_unit copies the rows out in one read transaction, checks that the snapshot fits
 * the known head, opens the key ring and then opens each version with it. A unit that fails one of
 * these checks gives an empty answer, while a storage error is returned as an error. A single
 * version that does not open costs only that version. open_stored_unit_ring and stored_ring_loader
 * open just the key ring, through the same open_unit_key_ring.
 */
#include <lockwren/sync/reads/unit_restore.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/client/pins.hpp>
#include <lockwren/client/tree/node_replay.hpp>
#include <lockwren/client/wire/stored_records.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/node_meta.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/share_grant.hpp>
#include <lockwren/core/shared_keys.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

namespace lockwren::sync {

namespace {

namespace log = client::log;
using client::tree::NodeVersion;
using client::tree::UnitView;

constexpr std::size_t kMaxInfoBytes = 16 * 1024 * 1024;

// What the read transaction hands over: copies of the rows, so that decoding and decrypting can
// run after it has ended.
struct StoredUnit {
  FolderRow row;
  LinkHashes hashes;
  std::vector<NodeRow> nodes;
  std::map<Uuid, std::vector<VersionRow>> versions;
};

}  // namespace

// Gives nothing when the row cannot be opened, and leaves counting and reporting to the caller.
// Unit, node and seq go into the opening calls, so they must be the values the row was stored
// under.
std::optional<NodeVersion> open_version_row(const core::FolderKeyRing& ring, const Uuid& unit, const VersionRow& row) {
  // A corrupt row is still opened when the corruption is marked as lying in the content, since its
  // key and metadata can then still serve.
  if (row.corrupt && !row.content_corrupt) return std::nullopt;
  std::optional<core::Key32> key;
  std::uint32_t generation = 0;
  // An appended version has its own envelope form, from which the generation is read separately;
  // the other form yields key and generation together.
  if (row.appended) {
    auto g = core::append_envelope_generation(row.wrapped_node_key);
    if (!g) return std::nullopt;
    auto opened = core::open_append_node_key(ring, unit, row.node_id, row.wrapped_node_key);
    if (!opened) return std::nullopt;
    key = std::move(*opened);
    generation = *g;
  } else {
    auto opened = core::open_node_key(ring, unit, row.node_id, row.wrapped_node_key);
    if (!opened) return std::nullopt;
    key = std::move(opened->node_key);
    generation = opened->generation;
  }
  auto meta = core::open_node_meta(*key, unit, row.node_id, row.seq, row.meta_blob);
  if (!meta) return std::nullopt;
  NodeVersion version;
  version.meta = std::move(*meta);
  version.chunk_ids = row.chunk_ids;
  // The hash must be taken before the next statement moves the key away.
  version.key_hash = core::primitives::blake3(key->view());
  version.node_key = std::make_shared<const core::Key32>(std::move(*key));
  version.seq = row.seq;
  // A negative time becomes 0; cast directly, -1 would turn into the largest 64-bit value.
  version.timestamp_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(row.timestamp_ms, 0));
  version.author = row.author;
  version.author_writer = row.author_writer;
  version.wrap_generation = generation;
  version.appended = row.appended;
  return version;
}

// Opens the ring in steps that each depend on the one before: the grant must be addressed to this
// user and this unit, the sharer's public keys must be known, and the folder key must have the
// expected generation. The result is empty when one step fails, without telling which.
std::optional<core::FolderKeyRing> open_unit_key_ring(const Uuid& unit, std::uint32_t generation,
                                                      core::ByteView my_grant, core::ByteView ring_blob,
                                                      const core::AccountSecret& secret, const Uuid& user_id,
                                                      const client::Pins& pins) {
  auto grant = core::decode_share_grant(my_grant);
  if (!grant || grant->recipient != user_id || grant->folder_id != unit) return std::nullopt;
  std::optional<core::AccountPublicKeys> sharer;
  // A grant the user made to themselves is checked with keys derived from the account secret. For
  // another sharer only pinned keys are accepted, so without a pin the ring stays closed.
  if (grant->sharer == user_id) {
    sharer = client::own_account_keys(secret, user_id);
  } else {
    sharer = client::pinned_keys(pins, grant->sharer);
  }
  if (!sharer) return std::nullopt;
  auto key = core::open_shared_folder_key(*grant, secret.x25519_secret(), user_id, *sharer);
  // The grant must carry the generation the caller expects: a grant for generation 3 does not open
  // a unit whose snapshot says 4.
  if (!key || key->generation != generation) return std::nullopt;
  auto ring = core::open_folder_key_ring(unit, std::move(*key), ring_blob);
  if (!ring) return std::nullopt;
  return std::move(*ring);
}

// An empty answer means that the unit cannot be restored from its rows; an error means that
// reading the store failed.
tl::expected<std::optional<RestoredUnit>, SyncError> restore_unit(Store& store, const Uuid& unit,
                                                                  const client::tree::AccountContext& account) {
  using Answer = std::optional<RestoredUnit>;
  auto read = with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::optional<StoredUnit>, SyncError> {
    auto& db = tx.db();
    auto row = get_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    // A unit that is missing, has known seq 0 or has no snapshot holds nothing to restore. This is
    // an ordinary state, so it is not logged.
    if (!*row || (*row)->known_seq == 0 || (*row)->snapshot.empty()) return std::optional<StoredUnit>();
    StoredUnit stored;
    stored.row = std::move(**row);
    auto hashes = load_link_hashes(db, unit, stored.row.known_seq);
    if (!hashes) return tl::unexpected(hashes.error());
    stored.hashes = std::move(*hashes);
    auto nodes = folder_nodes(db, unit);
    if (!nodes) return tl::unexpected(nodes.error());
    stored.nodes = std::move(*nodes);
    // The versions are read inside the same transaction as the nodes, so that no write can fall
    // between a node and its versions.
    for (const NodeRow& node : stored.nodes) {
      auto versions = list_versions(db, unit, node.node_id);
      if (!versions) return tl::unexpected(versions.error());
      stored.versions[node.node_id] = std::move(*versions);
    }
    return std::optional<StoredUnit>(std::move(stored));
  });
  if (!read) return tl::unexpected(read.error());
  if (!*read) return Answer();
  StoredUnit& stored = **read;
  const FolderRow& row = stored.row;

  if (!stored.hashes.complete) {
    log::warn(kSnapshotTarget, "schakelhashes onvolledig; de eenheid wordt volledig herladen");
    return Answer();
  }
  auto snapshot = decode_snapshot(row.snapshot);
  if (!snapshot) {
    log::warn(kSnapshotTarget, "momentopname onleesbaar; de eenheid wordt volledig herladen");
    return Answer();
  }
  const auto head_hash = stored.hashes.hashes.find(row.known_seq);
  // Snapshot, folder row and link hashes must agree on one head. With known seq 40, the snapshot
  // must be anchored at 40 with the known hash, and the link hash stored for 40 must be that same
  // hash. A snapshot still anchored at 39 is refused.
  if (snapshot->state.folder_id != unit || snapshot->state.anchor_seq != row.known_seq ||
      snapshot->state.anchor_hash != row.known_hash || head_hash == stored.hashes.hashes.end() ||
      head_hash->second != row.known_hash) {
    log::warn(kSnapshotTarget, "momentopname past niet op de bekende kop; volledig herladen");
    return Answer();
  }
  auto info = client::wire::read_folder_description(row.info_json, kMaxInfoBytes);
  if (!info) {
    log::warn(kSnapshotTarget, "mapgegevens onleesbaar; de eenheid wordt volledig herladen");
    return Answer();
  }
  // The generation comes from the snapshot, so this may only run after the snapshot has been
  // matched to the known head.
  auto ring = open_unit_key_ring(unit, snapshot->state.generation, row.my_grant, row.ring_blob, account.account_secret,
                                 account.user_id, account.pins);
  if (!ring) {
    log::warn(kSnapshotTarget, "de sleutelring opent niet uit de rijen; volledig herladen");
    return Answer();
  }

  RestoredUnit restored;
  UnitView& view = restored.view;
  // The ring moves into the view first, because the loop below opens the versions through
  // view.key_ring.
  view.key_ring = std::move(*ring);
  view.folder_info = std::move(*info);
  view.owners = snapshot->owners;
  view.state = snapshot->state;
  view.folder_id = unit;
  view.authors = snapshot->authors;
  view.purged = snapshot->purged;
  view.root_node = snapshot->root_node;
  view.ever_shared = snapshot->ever_shared;
  std::uint64_t skipped = 0;
  for (const NodeRow& node : stored.nodes) {
    std::vector<NodeVersion> opened;
    for (const VersionRow& version : stored.versions[node.node_id]) {
      if (auto v = open_version_row(view.key_ring, unit, version)) {
        opened.push_back(std::move(*v));
      } else {
        // The author and seq of an unopened version are kept, so the view still shows that it
        // exists.
        view.unreadable[node.node_id].push_back({version.author, version.seq, version.author_writer});
        // Rows already marked corrupt are expected to fail and stay out of the count; the warning
        // is about rows that should have opened.
        if (!version.corrupt) ++skipped;
      }
    }
    // Without a record the node is in neither the live nor the trashed list, but its entries in
    // view.unreadable remain.
    auto record = client::tree::node_from_versions(node.node_id, opened);
    if (!record) {
      ++skipped;
      continue;
    }
    // Name, parent and version come from the node row and replace what the versions gave, so the
    // view agrees with the table.
    record->meta.name.assign(node.name.begin(), node.name.end());
    record->meta.parent = node.parent_id;
    record->version = node.version;
    // The list can be moved only now, after node_from_versions has read it.
    view.versions[node.node_id] = std::move(opened);
    if (node.trashed) {
      view.trashed_nodes.push_back(std::move(*record));
    } else {
      view.nodes.emplace(node.node_id, std::move(*record));
    }
  }
  if (skipped > 0) log::warn(kSnapshotTarget, "versies uit de rijen openden niet", {{"skipped", skipped}});
  restored.link_hashes = std::move(stored.hashes.hashes);
  return Answer(std::move(restored));
}

// Three results are possible: an error when the snapshot does not decode, an empty optional when
// there is no snapshot or the ring does not open, and otherwise the ring.
tl::expected<std::optional<core::FolderKeyRing>, SyncError> open_stored_unit_ring(
    const FolderRow& row, const client::tree::AccountContext& account) {
  if (row.snapshot.empty()) return std::optional<core::FolderKeyRing>();
  auto snapshot = decode_snapshot(row.snapshot);
  if (!snapshot) return tl::unexpected(snapshot.error());
  return open_unit_key_ring(row.folder_id, snapshot->state.generation, row.my_grant, row.ring_blob,
                            account.account_secret, account.user_id, account.pins);
}

// The returned function shares ownership of the account context, so it stays usable after the
// caller has dropped its own pointer.
UnitKeyRingLoader stored_ring_loader(std::shared_ptr<const client::tree::AccountContext> account) {
  return [account = std::move(account)](const FolderRow& row) { return open_stored_unit_ring(row, *account); };
}

}  // namespace lockwren::sync
