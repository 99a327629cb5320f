#pragma once
// Local changes of existing nodes: a placeholder no longer in sync is a
// modification (its content copied, compared and queued as a new version, or
// as a new file next to it when the node cannot take one); a placeholder
// carrying the identity of a node whose own placeholder stands elsewhere is a
// second copy, recorded as a new file of its own while the original stays;
// a pin change sets the node's keep-local policy and fetches or frees the
// files below it.
//
// Same conventions as local_changes.hpp: relative paths, the caller holds
// apply_lock, unfinished work ends in retry_paths, temporary copies are
// removed before returning.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <lockwren/ffi/records.hpp>
#include <lockwren/provider/item_index.hpp>
#include <lockwren/provider/provider_state.hpp>

namespace lockwren::provider {

void record_local_modification(ProviderState& state, const std::string& path, const ItemRecord& record);
// Queues the copy `tmp` as a new file beside the record (same folder and
// name) and gives the placeholder at path the new node.
void record_as_new_file(ProviderState& state, const std::string& path, const ItemRecord& record,
                        const std::filesystem::path& tmp, const win::FileStamp& stamp);

enum class IdentityWrite : std::uint8_t { in_sync, not_in_sync, failed };
// Gives the placeholder at path the identity of `created` (version 0) and
// moves the index record from old_key to it; a failed write is kept in
// pending_new_identities and tried again by the path's next change.
IdentityWrite apply_new_identity(ProviderState& state, const std::string& path, const std::string& old_key,
                                 const ffi::QueuedOp& created, win::InSyncMode mode);

// Whether the index places `key` at another path where a placeholder with
// the same key stands.
bool is_second_copy(ProviderState& state, const std::string& path, const std::string& key);
// Records a file copy at path as a new file and leaves the original alone;
// a folder copy is left as it stands.
void handle_second_copy(ProviderState& state, const std::string& path);

// Appends the files that must now be fetched to fetch_list.
void apply_pin_change(ProviderState& state, const std::string& path, std::vector<std::string>& fetch_list);

}  // namespace lockwren::provider
