#include <lockwren/client/tree/node_replay.hpp>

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
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace lockwren::client::tree {
namespace {

constexpr std::uint8_t kContentKind = 1;
constexpr std::uint8_t kAddMemberKind = 2;
constexpr std::uint8_t kAppendKind = 9;
constexpr std::size_t kAppendWrappedKeySize = 32 + core::kAppendKeyEnvelopeOverhead;

using Parent = std::optional<NodeId>;

struct Place {
  std::string name;
  Parent parent;
  std::uint64_t version = 0;
  bool trashed = false;
  friend bool operator==(const Place&, const Place&) = default;
};

// Every node's place in ascending id order; a node both live and trashed
// counts as trashed.
using PlaceIndex = std::vector<std::pair<NodeId, Place>>;

PlaceIndex place_index(const UnitView& view) {
  PlaceIndex index;
  index.reserve(view.nodes.size() + view.trashed_nodes.size());
  for (const auto& [id, record] : view.nodes) {
    index.emplace_back(id, Place{record.meta.name, record.meta.parent, record.version, false});
  }
  for (const NodeRecord& record : view.trashed_nodes) {
    index.emplace_back(record.node_id, Place{record.meta.name, record.meta.parent, record.version, true});
  }
  const auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  const auto trashed = index.begin() + static_cast<std::ptrdiff_t>(view.nodes.size());
  if (!std::is_sorted(trashed, index.end(), by_id)) std::stable_sort(trashed, index.end(), by_id);
  std::inplace_merge(index.begin(), trashed, index.end(), by_id);
  // Of equal ids the later one, the trashed entry, stays.
  PlaceIndex unique;
  unique.reserve(index.size());
  for (auto& item : index) {
    if (!unique.empty() && unique.back().first == item.first) {
      unique.back() = std::move(item);
    } else {
      unique.push_back(std::move(item));
    }
  }
  return unique;
}

// Ids that came, went or changed place between two indexes.
std::set<NodeId> moved_between(const PlaceIndex& before, const PlaceIndex& after) {
  std::set<NodeId> moved;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      moved.insert(moved.end(), b++->first);
    } else if (b == before.end() || a->first < b->first) {
      moved.insert(moved.end(), a++->first);
    } else {
      if (!(b->second == a->second)) moved.insert(moved.end(), a->first);
      ++a;
      ++b;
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
  bool readable = false;  // a payload that decodes
  std::vector<NodeId> node_ids;
  std::vector<std::optional<NodeVersion>> versions;  // one per node id
  std::vector<NodeId> removed;
  std::vector<core::NodeVersion> entries;  // the payload's versions as decoded
};

std::optional<NodeVersion> open_append_entry(const VerifiedLink& link, const core::FolderKeyRing& ring,
                                             const FolderId& folder_id, const core::NodeVersion& entry) {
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
  return make_version(link, entry.chunk_ids, std::move(*meta), std::move(*key), *generation, true);
}

std::optional<NodeVersion> open_content_entry(const VerifiedLink& link, const core::FolderKeyRing& ring,
                                              const FolderId& folder_id, const core::NodeVersion& entry) {
  if (entry.version != link.seq) return std::nullopt;
  auto key = core::open_node_key(ring, folder_id, entry.node_id, entry.wrapped_node_key);
  if (!key) return std::nullopt;
  auto meta = core::open_node_meta(key->node_key, folder_id, entry.node_id, entry.version, entry.sealed_meta);
  if (!meta || !core::check_chunk_layout(*meta)) return std::nullopt;
  if (meta->kind == core::NodeKind::File && !same_ids(meta->chunks, entry.chunk_ids)) {
    return std::nullopt;
  }
  const std::uint32_t generation = key->generation;
  return make_version(link, entry.chunk_ids, std::move(*meta), std::move(key->node_key), generation, false);
}

OpenedLink open_link(const VerifiedLink& link, const core::FolderKeyRing& ring, const FolderId& folder_id) {
  OpenedLink opened;
  const std::uint8_t kind = link.change.change.kind;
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
  for (const core::NodeVersion& entry : entries) {
    opened.node_ids.push_back(entry.node_id);
    opened.versions.push_back(append ? open_append_entry(link, ring, folder_id, entry)
                                     : open_content_entry(link, ring, folder_id, entry));
  }
  return opened;
}

// work(i) for every i below count as in_parallel, with then(i) on the
// calling thread for every i in ascending order, each as soon as work(i) is
// done: the calling thread takes the results in order while the others go
// on with the items after. The calling thread does work of its own while the
// next result is not there and items are left. Exceptions as in_parallel,
// once every item is done.
template <class Work, class Then>
void in_order_in_parallel(std::size_t count, Work&& work, Then&& then) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min(cores, count);
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      work(i);
      then(i);
    }
    return;
  }
  std::vector<std::atomic<bool>> done(count);
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  // Runs one item if any is left; false when none is.
  const auto run_one = [&] {
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return false;
    try {
      work(i);
    } catch (...) {
      std::lock_guard lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
    done[i].store(true, std::memory_order_release);
    done[i].notify_one();
    return true;
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
      helpers.emplace_back([&] {
        while (run_one()) {
        }
      });
    }
    for (std::size_t i = 0; i < count; ++i) {
      while (!done[i].load(std::memory_order_acquire)) {
        if (!run_one()) done[i].wait(false, std::memory_order_acquire);
      }
      bool failed = false;
      {
        std::lock_guard lock(failure_lock);
        failed = failure != nullptr;
      }
      if (failed) continue;
      try {
        then(i);
      } catch (...) {
        std::lock_guard lock(failure_lock);
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Links opened per batch: enough work to spread over the cores, few enough
// opened versions held at once.
constexpr std::size_t kLinksPerBatch = 64;

class Replay {
 public:
  explicit Replay(UnitView& view) : view_(view) {
    for (const NodeRecord& r : view.trashed_nodes) trash_.insert(r.node_id);
  }

  void link(const VerifiedLink& link, OpenedLink& opened) {
    const std::uint8_t kind = link.change.change.kind;
    if (kind != kContentKind && kind != kAppendKind) return;
    if (!opened.readable) {
      ++skipped_;
      return;
    }
    if (kind == kAppendKind) {
      append_link(opened);
    } else {
      content_link(link, opened);
    }
  }

  std::size_t skipped() const { return skipped_; }
  const std::set<NodeId>& trash() const { return trash_; }

 private:
  // An appended node is only ever new.
  void append_link(OpenedLink& opened) {
    for (std::size_t i = 0; i < opened.node_ids.size(); ++i) {
      const NodeId& id = opened.node_ids[i];
      if (!opened.versions[i] || view_.versions.contains(id)) {
        ++skipped_;
        continue;
      }
      std::vector<NodeVersion> list;
      list.push_back(std::move(*opened.versions[i]));
      view_.versions[id] = std::move(list);
    }
  }

  void content_link(const VerifiedLink& link, OpenedLink& opened) {
    for (std::size_t i = 0; i < opened.node_ids.size(); ++i) {
      const NodeId& id = opened.node_ids[i];
      if (!opened.versions[i]) {
        ++skipped_;
        const core::Change& c = link.change.change;
        view_.unreadable[id].push_back({c.author, link.seq, c.writer});
        continue;
      }
      view_.versions[id].push_back(std::move(*opened.versions[i]));
      trash_.erase(id);
      view_.removed_at.erase(id);
    }
    for (const NodeId& id : opened.removed) {
      if (!view_.versions.contains(id)) continue;
      trash_.insert(id);
      view_.removed_at[id] = link.seq;
    }
  }

  UnitView& view_;
  std::set<NodeId> trash_;
  std::size_t skipped_ = 0;
};

// Rebuilds records, root and conflict names from the view's versions.
void rebuild(UnitView& view, const std::set<NodeId>& trash) {
  std::map<NodeId, NodeRecord> live;
  std::vector<NodeRecord> trashed;
  for (const auto& [id, list] : view.versions) {
    if (list.empty()) continue;
    auto record = node_from_versions(id, list);
    if (trash.contains(id)) {
      trashed.push_back(std::move(*record));
    } else {
      live.emplace_hint(live.end(), id, std::move(*record));
    }
  }
  // Nodes in the order they first appeared on the chain.
  const auto order_key = [&](const NodeId& id) {
    auto it = view.versions.find(id);
    const bool known = it != view.versions.end() && !it->second.empty();
    return std::make_pair(known ? it->second.front().seq : UINT64_MAX, id);
  };

  std::optional<NodeId> root;
  for (const auto& [id, record] : live) {
    if (!is_plain_folder(record) || record.meta.parent) continue;
    if (!root || order_key(id) < order_key(*root)) root = id;
  }

  if (root) {
    const auto needs_root = [&](const NodeRecord& r) {
      if (!r.appended) return false;
      if (!r.meta.parent) return true;
      auto parent = live.find(*r.meta.parent);
      return parent == live.end() || !is_plain_folder(parent->second);
    };
    for (auto& [id, record] : live) {
      if (needs_root(record)) record.meta.parent = root;
    }
    for (NodeRecord& record : trashed) {
      if (needs_root(record)) record.meta.parent = root;
    }

    // An appended node yields its name to every regular node and to the
    // appended nodes before it.
    std::vector<NodeId> order;
    for (const auto& [id, record] : live) {
      if (record.appended) order.push_back(id);
    }
    std::set<std::pair<Parent, std::string>> regular;
    if (!order.empty()) {
      for (const auto& [id, record] : live) {
        if (!record.appended) regular.emplace(record.meta.parent, record.meta.name);
      }
    }
    std::sort(order.begin(), order.end(),
              [&](const NodeId& a, const NodeId& b) { return order_key(a) < order_key(b); });
    std::set<std::pair<Parent, std::string>> claimed;
    for (const NodeId& id : order) {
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

  view.nodes = std::move(live);
  view.trashed_nodes = std::move(trashed);
  view.root_node = root;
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
  explicit Run(UnitView& v) : view(v), before(place_index(v)), old_root(v.root_node), replay(v) {}
  UnitView& view;
  const PlaceIndex before;
  const std::optional<NodeId> old_root;
  Replay replay;
  std::size_t fed = 0;
};

ContentReplay::ContentReplay(UnitView& view) : run_(std::make_unique<Run>(view)) {}
ContentReplay::~ContentReplay() = default;

void ContentReplay::feed(std::span<const VerifiedLink> links, std::vector<LinkPayload>* payloads) {
  UnitView& view = run_->view;
  std::vector<OpenedLink> opened;
  for (std::size_t start = 0; start < links.size(); start += kLinksPerBatch) {
    const auto batch = links.subspan(start, std::min(kLinksPerBatch, links.size() - start));
    opened.assign(batch.size(), OpenedLink{});
    // The replay takes the links in order, each as soon as it is open, while
    // the other threads open the ones after it.
    in_order_in_parallel(
        batch.size(), [&](std::size_t i) { opened[i] = open_link(batch[i], view.key_ring, view.folder_id); },
        [&](std::size_t i) {
          run_->replay.link(batch[i], opened[i]);
          if (payloads != nullptr && opened[i].readable) {
            payloads->push_back(LinkPayload{run_->fed + start + i, std::move(opened[i].entries)});
          }
          opened[i] = OpenedLink{};
        });
  }
  run_->fed += links.size();
}

std::set<NodeId> ContentReplay::finish(NoticeSink& sink) {
  UnitView& view = run_->view;
  const Replay& replay = run_->replay;
  if (replay.skipped() > 0) {
    sink.notice("Let op: " + std::to_string(replay.skipped()) +
                " onderdeel/onderdelen van deze map konden niet worden gelezen en zijn "
                "overgeslagen.");
  }
  rebuild(view, replay.trash());

  // From an empty view (the full road) every node is new: no places to compare.
  std::set<NodeId> moved;
  if (run_->before.empty()) {
    for (const auto& [id, record] : view.nodes) moved.insert(moved.end(), id);
    for (const NodeRecord& record : view.trashed_nodes) moved.insert(record.node_id);
  } else {
    moved = moved_between(run_->before, place_index(view));
  }
  if (run_->old_root != view.root_node) {
    if (run_->old_root) moved.insert(*run_->old_root);
    if (view.root_node) moved.insert(*view.root_node);
  }
  return moved;
}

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
                         core::Key32 node_key, std::uint32_t wrap_generation, bool appended) {
  NodeVersion v;
  v.key_hash = core::primitives::blake3(node_key);
  v.meta = std::move(meta);
  v.chunk_ids = std::move(chunk_ids);
  v.node_key = std::make_shared<const core::Key32>(std::move(node_key));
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
