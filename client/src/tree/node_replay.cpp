#include <lockwren/client/tree/node_replay.hpp>

#include <lockwren/client/in_parallel.hpp>
#include <lockwren/client/tree/display_text.hpp>
#include <lockwren/client/tree/membership_replay.hpp>
#include <lockwren/core/content_payload.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/genesis_payload.hpp>
#include <lockwren/core/name_rules.hpp>
#include <lockwren/core/node_extra.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/shared_keys.hpp>
#include <lockwren/core/utf8.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <tuple>
#include <vector>

namespace lockwren::client::tree {
namespace {

constexpr std::uint8_t kContentKind = 1;
constexpr std::uint8_t kAddMemberKind = 2;
constexpr std::uint8_t kAppendKind = 9;
constexpr std::size_t kAppendWrappedKeySize = 32 + core::kAppendKeyEnvelopeOverhead;

using Parent = std::optional<NodeId>;

// A view's nodes in ascending id order, read off its live map and trashed
// list where they lie, so that comparing two views costs no copy of either;
// a node both live and trashed counts as trashed.
class Places {
 public:
  Places(const std::map<NodeId, NodeRecord>& live, const std::vector<NodeRecord>& trashed)
      : live_(live.begin()), live_end_(live.end()) {
    trashed_.reserve(trashed.size());
    for (const NodeRecord& r : trashed) trashed_.push_back(&r);
    const auto by_id = [](const NodeRecord* a, const NodeRecord* b) { return a->node_id < b->node_id; };
    if (!std::is_sorted(trashed_.begin(), trashed_.end(), by_id)) {
      std::stable_sort(trashed_.begin(), trashed_.end(), by_id);
    }
    settle();
  }

  bool done() const { return current_ == nullptr; }
  const NodeId& id() const { return *current_id_; }
  bool same_place(const Places& other) const {
    const NodeRecord& a = *current_;
    const NodeRecord& b = *other.current_;
    return trashed_now_ == other.trashed_now_ && a.version == b.version && a.meta.parent == b.meta.parent &&
           a.meta.name == b.meta.name;
  }
  void next() { settle(); }

 private:
  // Takes the next node: of equal ids the last trashed entry.
  void settle() {
    const bool trashed_left = next_trashed_ < trashed_.size();
    const bool live_left = live_ != live_end_;
    if (!trashed_left && !live_left) {
      current_ = nullptr;
      return;
    }
    if (trashed_left && (!live_left || !(live_->first < trashed_[next_trashed_]->node_id))) {
      const NodeId& id = trashed_[next_trashed_]->node_id;
      while (next_trashed_ + 1 < trashed_.size() && trashed_[next_trashed_ + 1]->node_id == id) ++next_trashed_;
      current_ = trashed_[next_trashed_++];
      current_id_ = &current_->node_id;
      trashed_now_ = true;
      if (live_left && live_->first == id) ++live_;
      return;
    }
    current_ = &live_->second;
    current_id_ = &live_->first;
    trashed_now_ = false;
    ++live_;
  }

  std::map<NodeId, NodeRecord>::const_iterator live_;
  std::map<NodeId, NodeRecord>::const_iterator live_end_;
  std::vector<const NodeRecord*> trashed_;
  std::size_t next_trashed_ = 0;
  const NodeRecord* current_ = nullptr;
  const NodeId* current_id_ = nullptr;  // a live node's is its key in the map
  bool trashed_now_ = false;
};

// Ids that came, went or changed place between two views' nodes.
std::set<NodeId> moved_between(Places before, Places after) {
  std::set<NodeId> moved;
  while (!before.done() || !after.done()) {
    if (after.done() || (!before.done() && before.id() < after.id())) {
      moved.insert(moved.end(), before.id());
      before.next();
    } else if (before.done() || after.id() < before.id()) {
      moved.insert(moved.end(), after.id());
      after.next();
    } else {
      if (!before.same_place(after)) moved.insert(moved.end(), after.id());
      before.next();
      after.next();
    }
  }
  return moved;
}

bool same_ids(const std::vector<core::ChunkRef>& chunks, const std::vector<BlockId>& ids) {
  return chunks.size() == ids.size() &&
         std::equal(chunks.begin(), chunks.end(), ids.begin(),
                    [](const core::ChunkRef& c, const BlockId& id) { return c.id == id; });
}

bool is_plain_folder(const NodeRecord& r) { return r.meta.kind == core::NodeKind::Folder && !r.mount && !r.appended; }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
std::tuple<std::int64_t, unsigned, unsigned> civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// A content or append link's versions opened ahead of the replay: pure work on
// the ring, done for many links at once on every core. Each version holds
// what the replay keeps, or nothing when it does not open or check out.
struct OpenedLink {
  std::uint8_t kind = 0;
  std::uint64_t seq = 0;
  Unreadable by;          // the link's author, seq and writer
  bool readable = false;  // a payload that decodes
  std::vector<NodeId> node_ids;
  std::vector<std::optional<NodeVersion>> versions;  // one per node id
  std::vector<NodeId> removed;
  std::vector<core::NodeVersion> entries;  // the payload's versions as decoded
};

// The entry's chunk ids are moved into the version unless keep_ids; its
// node key goes into `key_slot`, which the version then shares.
using KeySlot = std::shared_ptr<core::Key32>;

std::optional<NodeVersion> open_append_entry(const VerifiedLink& link, const core::FolderKeyRing& ring,
                                             const FolderId& folder_id, core::NodeVersion& entry, bool keep_ids,
                                             KeySlot key_slot) {
  if (entry.version != link.seq) return std::nullopt;
  const core::Bytes& wrapped = entry.wrapped_node_key;
  if (wrapped.size() != kAppendWrappedKeySize || wrapped[0] != core::kEnvelopeVersion ||
      wrapped[1] != static_cast<std::uint8_t>(core::EnvelopeKind::ToAppendKey)) {
    return std::nullopt;
  }
  auto generation = core::append_envelope_generation(wrapped);
  if (!generation) return std::nullopt;
  auto key = core::open_append_node_key(ring, folder_id, entry.node_id, wrapped);
  if (!key) return std::nullopt;
  auto meta = core::open_node_meta(*key, folder_id, entry.node_id, entry.version, entry.sealed_meta);
  if (!meta || !core::check_chunk_layout(*meta) || meta->kind != core::NodeKind::File ||
      !same_ids(meta->chunks, entry.chunk_ids)) {
    return std::nullopt;
  }
  *key_slot = std::move(*key);
  return make_version(link, keep_ids ? entry.chunk_ids : std::move(entry.chunk_ids), std::move(*meta),
                      std::move(key_slot), *generation, true);
}

std::optional<NodeVersion> open_content_entry(const VerifiedLink& link, const core::FolderKeyRing& ring,
                                              const FolderId& folder_id, core::NodeVersion& entry, bool keep_ids,
                                              KeySlot key_slot) {
  if (entry.version != link.seq) return std::nullopt;
  auto key = core::open_node_key(ring, folder_id, entry.node_id, entry.wrapped_node_key);
  if (!key) return std::nullopt;
  auto meta = core::open_node_meta(key->node_key, folder_id, entry.node_id, entry.version, entry.sealed_meta);
  if (!meta || !core::check_chunk_layout(*meta)) return std::nullopt;
  if (meta->kind == core::NodeKind::File && !same_ids(meta->chunks, entry.chunk_ids)) {
    return std::nullopt;
  }
  *key_slot = std::move(key->node_key);
  return make_version(link, keep_ids ? entry.chunk_ids : std::move(entry.chunk_ids), std::move(*meta),
                      std::move(key_slot), key->generation, false);
}

// With keep_entries the decoded entries stay in the result (for the caller's
// payloads); else they are let go here, on the thread that opened them.
OpenedLink open_link(const VerifiedLink& link, const core::FolderKeyRing& ring, const FolderId& folder_id,
                     bool keep_entries) {
  OpenedLink opened;
  const core::Change& c = link.change.change;
  const std::uint8_t kind = c.kind;
  opened.kind = kind;
  opened.seq = link.seq;
  opened.by = {c.author, link.seq, c.writer};
  if ((kind != kContentKind && kind != kAppendKind) || !link.payload) return opened;
  const bool append = kind == kAppendKind;
  std::vector<core::NodeVersion>& entries = opened.entries;
  if (append) {
    auto payload = core::decode_append_payload(*link.payload);
    if (!payload) return opened;
    entries = std::move(payload->versions);
  } else {
    auto payload = core::decode_content_payload(*link.payload);
    if (!payload) return opened;
    entries = std::move(payload->versions);
    opened.removed = std::move(payload->removed);
  }
  opened.readable = true;
  opened.node_ids.reserve(entries.size());
  opened.versions.reserve(entries.size());
  // The node keys of a link's entries share one block, each key living as
  // long as the last of them: a block per key, taken between the entries'
  // larger buffers as they went back, left a small gap in the heap that
  // nothing took for about every third entry.
  std::shared_ptr<core::Key32[]> keys;
  if (!entries.empty()) keys = std::make_shared<core::Key32[]>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    core::NodeVersion& entry = entries[i];
    opened.node_ids.push_back(entry.node_id);
    KeySlot slot(keys, &keys[i]);
    opened.versions.push_back(append ? open_append_entry(link, ring, folder_id, entry, keep_entries, std::move(slot))
                                     : open_content_entry(link, ring, folder_id, entry, keep_entries, std::move(slot)));
  }
  if (!keep_entries) std::vector<core::NodeVersion>().swap(entries);
  return opened;
}

// Links opened per batch: a whole page of the fetch, so that the cores wait
// for each other once a page; the opened versions go into the view anyway.
constexpr std::size_t kLinksPerBatch = 512;

// The replay keeps its nodes in shards by the first byte of their id, each
// shard a range of ids: a batch's opened entries are added on every core,
// each shard taking its own nodes in chain order (what a node ends as
// depends only on its own entries, in order), and the shards join in id
// order without a sort.
constexpr unsigned kShardShift = 2;
constexpr std::size_t kShards = 256 >> kShardShift;
// Fewer entries or nodes than this are added or rebuilt on the calling
// thread alone: threads would cost more than they save.
constexpr std::size_t kItemsForThreads = 2048;

std::size_t shard_of(const NodeId& id) { return id[0] >> kShardShift; }

// Ids in byte order as two big-endian words: the shards' maps take this
// order, the view's maps the standard one, which orders alike, and nodes
// move between the two since both hold the same elements.
struct IdOrder {
  static std::uint64_t word(const NodeId& id, std::size_t at) {
    std::uint64_t w = 0;
    std::memcpy(&w, id.data() + at, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  }
  bool operator()(const NodeId& a, const NodeId& b) const {
    const std::uint64_t a0 = word(a, 0);
    const std::uint64_t b0 = word(b, 0);
    return a0 != b0 ? a0 < b0 : word(a, 8) < word(b, 8);
  }
};
template <class T>
using ShardMap = std::map<NodeId, T, IdOrder>;
using ShardSet = std::set<NodeId, IdOrder>;

template <class Node>
const NodeId& key_of(Node& node) {
  if constexpr (requires { node.key(); }) {
    return node.key();
  } else {
    return node.value();
  }
}

// Moves every element of a map or set into the shard of its key. Elements
// come in ascending order, so each lands at the end of its shard's.
template <class Container, class Target, class Part>
void split_into_shards(Container& all, std::vector<Target>& shards, Part Target::*part) {
  while (!all.empty()) {
    auto node = all.extract(all.begin());
    Part& into = shards[shard_of(key_of(node))].*part;
    into.insert(into.end(), std::move(node));
  }
}

// Moves one shard's elements to the end of all, which holds lower ids only.
template <class Container, class Part>
void join_shard(Part& from, Container& all) {
  while (!from.empty()) all.insert(all.end(), from.extract(from.begin()));
}

// Moves the shards' elements back, shard by shard: ascending, so each lands at the end.
template <class Container, class Target, class Part>
void join_shards(std::vector<Target>& shards, Part Target::*part, Container& all) {
  for (Target& shard : shards) join_shard(shard.*part, all);
}

// One entry or trashed id of an opened link, sorted to its shard once so
// that each shard walks only its own, in chain order.
struct Pick {
  std::uint32_t link = 0;  // in the batch
  std::uint32_t at = 0;    // in the link's node ids, or with removed in its trashed ids
  bool removed = false;
};

struct Shard {
  ShardMap<std::vector<NodeVersion>> versions;
  ShardMap<std::vector<Unreadable>> unreadable;
  ShardMap<std::uint64_t> removed_at;
  ShardSet trash;
  std::size_t skipped = 0;  // entries

  void add(std::span<OpenedLink> links, std::span<const Pick> picks) {
    for (const Pick& pick : picks) {
      OpenedLink& opened = links[pick.link];
      if (pick.removed) {
        trashed(opened.removed[pick.at], opened.seq);
      } else if (opened.kind == kAppendKind) {
        appended(opened.node_ids[pick.at], opened.versions[pick.at]);
      } else {
        changed(opened.node_ids[pick.at], opened.versions[pick.at], opened.by);
      }
    }
  }

 private:
  // An appended node is only ever new.
  void appended(const NodeId& id, std::optional<NodeVersion>& version) {
    if (!version || versions.contains(id)) {
      ++skipped;
      return;
    }
    std::vector<NodeVersion> list;
    list.push_back(std::move(*version));
    versions.emplace(id, std::move(list));
  }

  void changed(const NodeId& id, std::optional<NodeVersion>& version, const Unreadable& by) {
    if (!version) {
      ++skipped;
      unreadable[id].push_back(by);
      return;
    }
    versions.try_emplace(id).first->second.push_back(std::move(*version));
    // Most folders trash little: no search where there is nothing to find.
    if (!trash.empty()) trash.erase(id);
    if (!removed_at.empty()) removed_at.erase(id);
  }

  void trashed(const NodeId& id, std::uint64_t seq) {
    if (!versions.contains(id)) return;
    trash.insert(id);
    removed_at[id] = seq;
  }
};

// The picks of each shard from a batch of opened links: each link's entries,
// then its trashed ids, link after link. The lists keep their room between batches.
void sort_to_shards(std::span<const OpenedLink> links, std::vector<std::vector<Pick>>& picks) {
  for (auto& list : picks) list.clear();
  for (std::size_t l = 0; l < links.size(); ++l) {
    const OpenedLink& opened = links[l];
    if (!opened.readable) continue;
    const auto link = static_cast<std::uint32_t>(l);
    for (std::size_t i = 0; i < opened.node_ids.size(); ++i) {
      picks[shard_of(opened.node_ids[i])].push_back({link, static_cast<std::uint32_t>(i), false});
    }
    // An append link trashes nothing.
    if (opened.kind == kAppendKind) continue;
    for (std::size_t i = 0; i < opened.removed.size(); ++i) {
      picks[shard_of(opened.removed[i])].push_back({link, static_cast<std::uint32_t>(i), true});
    }
  }
}

// The records of one shard's nodes, rebuilt from their versions.
struct ShardRecords {
  ShardMap<NodeRecord> live;
  std::vector<NodeRecord> trashed;  // ascending node id
  // The lowest (first seq, node id) among the live top-level plain folders.
  std::optional<std::pair<std::uint64_t, NodeId>> root;
  ShardSet all;           // live and trashed ids, when asked for
  bool appended = false;  // a live or trashed node came by an append link
  std::size_t versions = 0;
};

// A pool thread's heap in glibc grows by what each request needs: for small
// records one system call per 4 KiB page, each under the process's
// memory-map lock, so the threads of a large rebuild, all growing their
// heaps at once, wait on each other. Taking `bytes` in blocks and giving
// them back first grows the heap a block at a time; the pages are touched
// only when the records use them.
void grow_heap_for(std::size_t bytes) {
  constexpr std::size_t kBlock = 64 * 1024;  // below the size from which glibc maps a request apart
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  for (std::size_t taken = 0; taken < bytes; taken += kBlock) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    blocks.push_back(block);
  }
  // The last taken first, so that each goes back to the heap's free top.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

// The heap a shard's records take, about: each node's record in its map
// node with a chunk id or two, and its id in the list.
std::size_t record_bytes(const Shard& shard) { return shard.versions.size() * (sizeof(NodeRecord) + 160); }

// Every record is built here, once, while the shard's versions are walked
// in order: building them batch by batch as the pages came cost a search of
// the records for every entry, more than the walk costs at the end.
ShardRecords shard_records(Shard& shard, bool list_all) {
  ShardRecords out;
  for (const auto& [id, list] : shard.versions) {
    out.versions += list.size();
    if (list.empty()) continue;
    NodeRecord record = *node_from_versions(id, list);
    if (list_all) out.all.insert(out.all.end(), id);
    out.appended = out.appended || record.appended;
    if (!shard.trash.empty() && shard.trash.contains(id)) {
      out.trashed.push_back(std::move(record));
      continue;
    }
    if (is_plain_folder(record) && !record.meta.parent) {
      const auto key = std::make_pair(list.front().seq, id);
      if (!out.root || key < *out.root) out.root = key;
    }
    out.live.emplace_hint(out.live.end(), id, std::move(record));
  }
  return out;
}

// Rebuilds records, root and conflict names from the shards' versions, and
// hands the shards' nodes back to the view. With list_all, the ids of every
// live and trashed node; else those that came, went or changed place.
// Counts the versions into `versions`.
std::set<NodeId> rebuild(UnitView& view, std::vector<Shard>& shards, bool list_all, boost::asio::thread_pool* cpu,
                         std::size_t& versions) {
  std::vector<ShardRecords> built(shards.size());
  std::size_t nodes = 0;
  for (const Shard& shard : shards) nodes += shard.versions.size();
  const bool alone = nodes < kItemsForThreads;
  // Each shard's records are built once, by whichever thread claims them
  // first; each join (one thread each, in id order) takes a shard's nodes as
  // soon as its records are built, so the joins run beside the building
  // instead of after it. A join that finds a shard unclaimed builds it
  // itself, so no thread waits for work that nobody has taken.
  const std::unique_ptr<std::atomic<bool>[]> claimed(new std::atomic<bool>[shards.size()]{});
  const std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[shards.size()]{});
  const auto build = [&](std::size_t s) {
    if (claimed[s].exchange(true, std::memory_order_acq_rel)) return false;
    if (cpu != nullptr && !alone) grow_heap_for(record_bytes(shards[s]));
    built[s] = shard_records(shards[s], list_all);
    ready[s].store(true, std::memory_order_release);
    ready[s].notify_all();
    return true;
  };
  // A join whose next shard is still being built builds a later one meanwhile.
  const auto records_of = [&](std::size_t s) -> ShardRecords& {
    for (std::size_t later = s; !ready[s].load(std::memory_order_acquire);) {
      while (later < shards.size() && !build(later)) ++later;
      if (later == shards.size()) ready[s].wait(false, std::memory_order_acquire);
    }
    return built[s];
  };
  std::map<NodeId, NodeRecord> live;
  std::set<NodeId> all;
  constexpr std::size_t kJoins = 4;
  in_parallel_on(cpu, kJoins + shards.size(), alone ? kJoins + shards.size() : 1, [&](std::size_t j) {
    if (j >= kJoins) {
      build(j - kJoins);
      return;
    }
    for (std::size_t s = 0; s < shards.size(); ++s) {
      switch (j) {
        case 0:
          // The records are built from the versions: they go once those are.
          records_of(s);
          join_shard(shards[s].versions, view.versions);
          break;
        case 1:
          join_shard(shards[s].unreadable, view.unreadable);
          join_shard(shards[s].removed_at, view.removed_at);
          break;
        case 2: join_shard(records_of(s).live, live); break;
        default: join_shard(records_of(s).all, all); break;
      }
    }
  });
  std::vector<NodeRecord> trashed;
  std::optional<std::pair<std::uint64_t, NodeId>> root_key;
  bool appended = false;
  versions = 0;
  for (ShardRecords& b : built) {
    versions += b.versions;
    appended = appended || b.appended;
    std::move(b.trashed.begin(), b.trashed.end(), std::back_inserter(trashed));
    if (b.root && (!root_key || *b.root < *root_key)) root_key = b.root;
  }
  std::optional<NodeId> root;
  if (root_key) root = root_key->second;

  // Only appended nodes are placed and named here: without one, the
  // records of a large folder are not walked.
  if (root && appended) {
    const auto needs_root = [&](const NodeRecord& r) {
      if (!r.appended) return false;
      if (!r.meta.parent) return true;
      auto parent = live.find(*r.meta.parent);
      return parent == live.end() || !is_plain_folder(parent->second);
    };
    // An appended node yields its name to every regular node and to the
    // appended nodes before it, in the order they first appeared on the chain.
    std::vector<std::pair<std::uint64_t, NodeId>> order;
    std::set<Parent> parents;
    for (auto& [id, record] : live) {
      if (!record.appended) continue;
      if (needs_root(record)) record.meta.parent = root;
      order.emplace_back(view.versions.at(id).front().seq, id);
      parents.insert(record.meta.parent);
    }
    for (NodeRecord& record : trashed) {
      if (needs_root(record)) record.meta.parent = root;
    }
    // Only the folders that hold appended nodes are searched for names.
    std::set<std::pair<Parent, std::string>> regular;
    if (!order.empty()) {
      for (const auto& [id, record] : live) {
        if (!record.appended && parents.contains(record.meta.parent)) {
          regular.emplace(record.meta.parent, record.meta.name);
        }
      }
    }
    std::sort(order.begin(), order.end());
    std::set<std::pair<Parent, std::string>> claimed;
    for (const auto& [seq, id] : order) {
      NodeRecord& record = live.at(id);
      const auto taken = [&](const std::string& name) {
        const auto key = std::make_pair(record.meta.parent, name);
        return claimed.contains(key) || regular.contains(key);
      };
      if (taken(record.meta.name)) {
        const std::string name = core::lossy_utf8(record.meta.name);
        const std::string date = calendar_date(record.timestamp_ms);
        std::string candidate;
        for (std::uint64_t n = 1;; ++n) {
          candidate = format_conflict_name(name, "een koppeling", date, n);
          if (!taken(candidate)) break;
        }
        record.meta.name = std::move(candidate);
      }
      claimed.emplace(record.meta.parent, record.meta.name);
    }
  }

  // The view still holds its nodes from before the replay.
  if (!list_all) all = moved_between(Places(view.nodes, view.trashed_nodes), Places(live, trashed));
  view.nodes = std::move(live);
  view.trashed_nodes = std::move(trashed);
  view.root_node = root;
  return all;
}

}  // namespace

// "%d-%m-%Y" of a UTC time; empty beyond the calendar's last year.
std::string calendar_date(std::uint64_t timestamp_ms) {
  constexpr std::int64_t kLastYear = 262143;
  const auto [y, m, d] = civil_from_days(static_cast<std::int64_t>(timestamp_ms / 86'400'000));
  if (y > kLastYear) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%02u-%02u-%04lld", d, m, static_cast<long long>(y));
  return text;
}

struct ContentReplay::Run {
  Run(UnitView& v, boost::asio::thread_pool* pool)
      : view(v),
        cpu(pool),
        all_new(v.nodes.empty() && v.trashed_nodes.empty()),
        old_root(v.root_node),
        shards(kShards) {
    split_into_shards(v.versions, shards, &Shard::versions);
    split_into_shards(v.unreadable, shards, &Shard::unreadable);
    split_into_shards(v.removed_at, shards, &Shard::removed_at);
    for (const NodeRecord& r : v.trashed_nodes) shards[shard_of(r.node_id)].trash.insert(r.node_id);
  }
  // A replay dropped before its finish hands the view's nodes back as they
  // are; after it, the shards are empty.
  ~Run() {
    join_shards(shards, &Shard::versions, view.versions);
    join_shards(shards, &Shard::unreadable, view.unreadable);
    join_shards(shards, &Shard::removed_at, view.removed_at);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Adds the links opened last to the shards while the next ones (if any)
  // are opened: one parallel step, so that a batch's opening and the adding
  // of the one before wait for each other once.
  void add_pending_and_open(std::span<const VerifiedLink> next, std::vector<OpenedLink>& opened, bool keep_entries) {
    std::size_t pending_entries = 0;
    for (const OpenedLink& o : pending) pending_entries += o.node_ids.size() + o.removed.size();
    const bool add = !pending.empty();
    const std::size_t first_open = add ? shards.size() : 0;
    const std::size_t count = first_open + next.size();
    const bool alone = next.size() < 2 && pending_entries < kItemsForThreads;
    if (add) sort_to_shards(pending, picks);
    in_parallel_on(cpu, count, alone ? std::max<std::size_t>(count, 1) : 1, [&](std::size_t i) {
      if (i < first_open) {
        shards[i].add(pending, picks[i]);
      } else {
        opened[i - first_open] = open_link(next[i - first_open], view.key_ring, view.folder_id, keep_entries);
      }
    });
    pending.clear();
  }

  UnitView& view;
  boost::asio::thread_pool* const cpu;
  const bool all_new;  // an empty view (the full road): every node is new, no places to compare
  const std::optional<NodeId> old_root;
  std::vector<Shard> shards;        // the view's versions, unreadable entries and trash until finish
  std::vector<OpenedLink> pending;  // opened, not yet added
  std::vector<std::vector<Pick>> picks = std::vector<std::vector<Pick>>(kShards);  // of pending, per shard
  std::size_t skipped = 0;                                                         // unreadable payloads
  std::size_t fed = 0;
  std::size_t versions = 0;  // the view's, once finished
};

ContentReplay::ContentReplay(UnitView& view, boost::asio::thread_pool* cpu) : run_(std::make_unique<Run>(view, cpu)) {}
ContentReplay::~ContentReplay() = default;

void ContentReplay::feed(std::span<const VerifiedLink> links, std::vector<LinkPayload>* payloads) {
  Run& run = *run_;
  for (std::size_t start = 0; start < links.size(); start += kLinksPerBatch) {
    const auto batch = links.subspan(start, std::min(kLinksPerBatch, links.size() - start));
    std::vector<OpenedLink> opened(batch.size());
    run.add_pending_and_open(batch, opened, payloads != nullptr);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (opened[i].kind != kContentKind && opened[i].kind != kAppendKind) continue;
      if (!opened[i].readable) {
        ++run.skipped;
      } else if (payloads != nullptr) {
        payloads->push_back(LinkPayload{run.fed + start + i, std::move(opened[i].entries)});
      }
    }
    run.pending = std::move(opened);
  }
  run.fed += links.size();
}

std::set<NodeId> ContentReplay::finish(NoticeSink& sink) {
  Run& run = *run_;
  std::vector<OpenedLink> none;
  run.add_pending_and_open({}, none, false);
  std::size_t skipped = run.skipped;
  for (const Shard& shard : run.shards) skipped += shard.skipped;
  if (skipped > 0) {
    sink.notice("Let op: " + std::to_string(skipped) +
                " onderdeel/onderdelen van deze map konden niet worden gelezen en zijn "
                "overgeslagen.");
  }
  UnitView& view = run.view;
  std::set<NodeId> moved = rebuild(view, run.shards, run.all_new, run.cpu, run.versions);
  if (run.old_root != view.root_node) {
    if (run.old_root) moved.insert(*run.old_root);
    if (view.root_node) moved.insert(*view.root_node);
  }
  return moved;
}

std::size_t ContentReplay::versions() const { return run_->versions; }

std::set<NodeId> replay_content_links(UnitView& view, std::span<const VerifiedLink> links, NoticeSink& sink,
                                      std::vector<LinkPayload>* payloads) {
  ContentReplay replay(view);
  replay.feed(links, payloads);
  return replay.finish(sink);
}

void set_history(UnitView& view, std::span<const VerifiedLink> links) {
  UserId first_owner = view.state.owner;
  if (!links.empty() && links.front().payload) {
    if (auto genesis = core::decode_genesis_payload(*links.front().payload)) {
      first_owner = genesis->owner_keys.user_id;
    }
  }
  auto history = owners_and_authors(links, first_owner);
  view.owners = std::move(history.owners);
  view.authors = std::move(history.authors);
  view.ever_shared = std::any_of(links.begin(), links.end(),
                                 [](const VerifiedLink& l) { return l.change.change.kind == kAddMemberKind; });
}

BuiltView build_loaded_folder(const FolderId& folder_id, const core::FolderState& state, core::FolderKeyRing key_ring,
                              std::span<const VerifiedLink> links, wire::FolderInfo folder_info, NoticeSink& sink,
                              std::vector<LinkPayload>* payloads) {
  BuiltView built;
  UnitView& view = built.view;
  view.key_ring = std::move(key_ring);
  view.folder_info = std::move(folder_info);
  view.state = state;
  view.folder_id = folder_id;
  built.moved_nodes = replay_content_links(view, links, sink, payloads);
  set_history(view, links);
  return built;
}

NodeVersion make_version(const VerifiedLink& link, std::vector<BlockId> chunk_ids, core::NodeMeta meta,
                         std::shared_ptr<const core::Key32> node_key, std::uint32_t wrap_generation, bool appended) {
  NodeVersion v;
  v.key_hash = core::primitives::blake3(*node_key);
  v.meta = std::move(meta);
  v.chunk_ids = std::move(chunk_ids);
  v.node_key = std::move(node_key);
  v.seq = link.seq;
  v.timestamp_ms = link.change.change.created_ms;
  v.author = link.change.change.author;
  v.author_writer = link.change.change.writer;
  v.wrap_generation = wrap_generation;
  v.appended = appended;
  return v;
}

std::optional<NodeRecord> node_from_versions(const NodeId& node_id, std::span<const NodeVersion> versions) {
  if (versions.empty()) return std::nullopt;
  const NodeVersion& last = versions.back();
  NodeRecord r;
  r.meta = last.meta;
  r.chunk_ids = last.chunk_ids;
  r.node_key = last.node_key;
  r.appended = last.appended;
  r.node_id = node_id;
  r.version = last.seq;
  r.timestamp_ms = last.timestamp_ms;
  r.key_generation = last.wrap_generation;
  for (const NodeVersion& v : versions) {
    if (v.key_hash == last.key_hash) r.key_generation = std::min(r.key_generation, v.wrap_generation);
  }
  if (r.meta.kind == core::NodeKind::Folder) {
    if (auto mount = core::mount_unit_of_extra(r.meta.extra)) r.mount = *mount;
  }
  return r;
}

namespace {

// Labels of a conflict copy's name are cut to this many bytes.
constexpr std::size_t kMaxConflictLabelBytes = 64;

// The longest start of text of at most max bytes that ends between two
// characters (a malformed subpart counts as one).
std::string_view cut_between_chars(std::string_view text, std::size_t max) {
  std::size_t at = 0;
  std::size_t end = 0;
  while (at < text.size()) {
    char32_t code = 0;
    core::next_scalar_or_subpart(text, at, code);
    if (at > max) break;
    end = at;
  }
  return text.substr(0, end);
}

// A label with the characters a name refuses as "_", at most 64 bytes.
std::string conflict_label(std::string_view raw) {
  std::string out;
  core::for_each_scalar(raw, [&](char32_t code, std::string_view bytes) {
    if (core::is_refused_name_char(code)) {
      out.push_back('_');
    } else {
      out.append(bytes.empty() ? std::string_view("\xEF\xBF\xBD") : bytes);
    }
  });
  out.resize(cut_between_chars(out, kMaxConflictLabelBytes).size());
  return out;
}

}  // namespace

// The name is one the item-name rules accept whatever the labels hold: in
// the labels a slash, backslash or control character becomes "_" and each is
// cut to 64 bytes; the stem is cut between characters so the whole fits 255
// bytes (the extension with it when the extension alone leaves no room).
// Every device makes the same name from the same input.
std::string format_conflict_name(std::string_view name, std::string_view first, std::string_view second,
                                 std::uint64_t counter) {
  std::string middle = " (conflict van " + conflict_label(first) + ", " + conflict_label(second);
  if (counter > 1) middle += ", " + std::to_string(counter);
  middle += ")";
  std::string_view stem = name;
  std::string_view extension;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  // An extension that leaves no room is cut as part of the stem.
  if (middle.size() + extension.size() > core::kMaxNameBytes) {
    stem = name;
    extension = {};
  }
  stem = cut_between_chars(stem, core::kMaxNameBytes - middle.size() - extension.size());
  return std::string(stem) + middle + std::string(extension);
}

}  // namespace lockwren::client::tree
