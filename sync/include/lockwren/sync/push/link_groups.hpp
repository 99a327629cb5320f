#pragma once
// Splitting a batch's node entries and removed ids into link groups, each of
// which becomes one link: at most 1000 entries and 4,128,768 bytes a link.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/node_meta.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::sync {

inline constexpr std::size_t kLinkBudget = 0x3F0000;
inline constexpr std::size_t kLinkBaseSize = 264;
inline constexpr std::size_t kEntryOverhead = 114;
inline constexpr std::size_t kMaxLinkEntries = 1000;
// As many removed ids as an otherwise empty link holds.
inline constexpr std::size_t kMaxRemovedPerLink = (kLinkBudget - kLinkBaseSize) / 16;
inline constexpr std::string_view kEntryTooLargeText =
    "De gegevens van dit onderdeel passen niet in één schakel; het wordt niet gesynchroniseerd.";

enum class NodeEntryKind : std::uint8_t { content = 0, metadata_only = 1, folder = 2 };

// Where an entry's blocks come from when its operation is uploaded.
enum class EntrySource : std::uint8_t {
  spool_content = 0,  // the operation's spool copy
  existing_node = 1,  // an existing node, content unchanged
  no_content = 2,     // a folder or mount point: one block of zero bytes
};

// One node's change in a link.
struct NodeEntry {
  Uuid node_id{};
  core::NodeMeta meta;
  std::shared_ptr<const core::Key32> node_key;
  std::vector<core::ByteArray<32>> chunk_ids;
  NodeEntryKind kind = NodeEntryKind::content;
  // The generation the node's key is already wrapped under (an unchanged existing node).
  std::optional<std::uint32_t> key_generation;
  bool appended = false;  // the node's latest version came under the append key
  EntrySource source = EntrySource::spool_content;
};

struct LinkGroup {
  std::vector<NodeEntry> entries;
  std::vector<Uuid> removed;
};

// An entry that does not fit even an empty link; it goes into no group.
struct RefusedEntry {
  std::size_t index = 0;  // in the entries given
  Uuid node_id{};
  std::string text;
};

struct LinkGrouping {
  std::vector<LinkGroup> groups;
  std::vector<RefusedEntry> refused;
};

// The sealed size of a node's metadata: the encoding framed with its length,
// padded to a multiple of 512, plus the envelope's 42 bytes.
tl::expected<std::size_t, SyncError> sealed_meta_size(const core::NodeMeta& meta);

// Entries keep their order. Removed ids ride with the first group they fit
// beside; too many for that go into removal-only groups after the entries.
tl::expected<LinkGrouping, SyncError> group_link_entries(std::vector<NodeEntry> entries, std::vector<Uuid> removed);

}  // namespace lockwren::sync
