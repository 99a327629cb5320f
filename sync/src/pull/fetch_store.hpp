#pragma once
// The store side of a content fetch: one consistent read of what the fetch
// needs (whether the unit stops its items, the item's node row, the wanted
// version), and the record of a block that did not match its id, which
// blocks the unit.
#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include <lockwren/sync/base/block_kind.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

namespace lockwren::sync {

struct FetchContext {
  NodeRow node;
  VersionRow version;
  bool pending_ops = false;  // an open op names the item
};

// In one read transaction. not_found: no unit row, an absent item, a missing
// or purged version. blocked (carrying `report_id`): the unit is stopped,
// checked before the item. busy (carrying `report_id`): the item has no node
// row yet but is queued or in transit. invalid_name "Een map heeft geen inhoud.": a folder or a mount
// point. `version` absent: the node's current version. Without
// `count_open_ops`, pending_ops stays false and the outbox is not read.
tl::expected<FetchContext, SyncError> read_fetch_context(Store& store, const Uuid& unit, const Uuid& node,
                                                         const Uuid& report_id, std::optional<std::uint64_t> version,
                                                         bool count_open_ops = true);

// A tamper report for the unit in one write transaction; no row: not_found.
tl::expected<void, SyncError> record_fetch_tamper(Store& store, const Uuid& unit, const BlockKind& report);

}  // namespace lockwren::sync
