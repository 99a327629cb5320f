#pragma once
// Bringing one remote item onto the disk once its place is known: records
// into the index, the folder and name an item gets (Windows-safe, unique
// under its folder), the update of an existing placeholder to the remote
// version, a place that something else already holds, and the remote pass
// over the engine's changes feed.
//
// Every caller holds the state's apply_lock. The state lock is taken only
// around index reads and writes, never across an engine or Windows call.
// Nothing here returns an error: an item that cannot be settled now goes to
// retry_keys, a local item that needs the local handling to retry_paths.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <lockwren/ffi/records.hpp>
#include <lockwren/provider/item_index.hpp>
#include <lockwren/provider/provider_error.hpp>
#include <lockwren/provider/win/placeholders.hpp>

namespace lockwren::provider {

class ProviderState;
struct ProviderInner;
using ItemInfo = ffi::ItemRecord;  // what the engine knows of an item
// Relative paths of files to fetch because they are kept local.
using HydrateList = std::vector<std::string>;

// A fresh index holding the root record alone.
ItemIndex new_index(ItemRecord root);
// True when the record now stands in the index; a refusal is logged.
bool insert_record(ProviderState& state, ItemRecord record);

// The index key of the folder the engine shows the item under, placing that
// folder first when the index lacks it; none when it cannot be placed.
std::optional<std::string> placement_parent(ProviderState& state, const std::string& key, std::uint32_t depth,
                                            HydrateList& hydrate);
// Under the state lock (the caller's): the item's Windows-safe name made
// unique under the parent with " (n)"; none while the safe name is held by a
// local item whose creation is on its way.
std::optional<std::string> placement_name(const ProviderInner& inner, const std::string& parent, const ItemInfo& info);

// The placeholder at path, seen carrying `identity`, is another item's, and
// no identity write queued there for that placeholder names `key`: a file
// was moved over the item here that is not recorded yet, and what stands
// there is not the item's to change. A change made after this look is
// checked against the same identity, or a file moved there since is changed.
bool moved_over_here(ProviderState& state, const std::string& path, const std::string& key,
                     std::span<const std::uint8_t> identity);

// Brings the item's placeholder (recorded as `record`) to the engine's
// version: moves or renames it, then its metadata, content state and
// identity. Records with a pending creation or an equal or newer version are
// left alone.
void apply_remote_update(ProviderState& state, const ItemRecord& record, const ItemInfo& info, std::uint32_t depth,
                         HydrateList& hydrate);
void record_applied(ProviderState& state, const ItemInfo& info);

// A new item's target path is occupied (`occupant` as read there): take the
// occupant over as the item's placeholder when that loses nothing,
// otherwise leave it to the local handling and retry the item.
void resolve_taken_place(ProviderState& state, const ItemInfo& info, const std::string& parent, const std::string& name,
                         const std::string& path, const win::PlaceholderInfo& occupant, std::uint32_t depth,
                         HydrateList& hydrate);
// An ordinary local file at the item's place becomes its placeholder when
// its content is the item's (or the item is this device's own unlanded
// creation); nothing is uploaded for an equal content.
bool adopt_local_file(ProviderState& state, const ItemInfo& info, const std::string& parent, const std::string& name,
                      const std::string& path);
// The op key of the item's first open create operation; none on any error.
std::optional<std::string> first_pending_create(ProviderState& state, const std::string& key);
void apply_children_or_keep_local(ProviderState& state, const ItemInfo& info, const std::string& path,
                                  std::uint32_t depth, HydrateList& hydrate);

// The remote pass of a provider round (the caller holds apply_lock): with
// no changes_cursor, the full comparison; otherwise every page of the feed
// from the cursor (page_limit keys a page), then each changed key and each
// retry key applied, merges settled, the cursor moved to the last page's
// and the kept-local files fetched. A feed that fails applies nothing and
// leaves the cursor; an expired anchor runs the full comparison instead,
// which sets the cursor to its own anchor. between_pages (tests) runs after
// each page that has more behind it, so a test can change the engine there.
tl::expected<void, ProviderError> remote_pass(ProviderState& state, std::uint32_t page_limit = 500,
                                              const std::function<void()>& between_pages = {});

}  // namespace lockwren::provider
