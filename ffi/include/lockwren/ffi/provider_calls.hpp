#pragma once
// The facade's calls that only the files-on-demand provider makes: the
// engine's catch-up pass with its mount report, a content fetch the caller
// can cancel and watch, and the lookup of open creations. Same conventions as
// EngineFacade: text identifiers, FfiError with the session check
// ("unauthorized" reports the session rejected once, then device_revoked).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/records.hpp>
#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/pull/fetch.hpp>

namespace lockwren::ffi {

// What one catch-up pass did; the first list names the units it pulled, in
// the order of the pulls.
struct MountReportRecord {
  std::vector<std::string> pulled_units;
  std::vector<std::string> pushed_units;
  std::vector<std::string> mounted;  // units whose mount point was queued
  std::vector<std::string> postponed;
  std::vector<std::string> awaiting_unit;
  bool operator==(const MountReportRecord&) const = default;
};

FfiTask<MountReportRecord> mount_shared_folders(std::shared_ptr<EngineFacade> facade);

// The item's content (the given version, else its current one) checked,
// decrypted and written to `destination`, which must be absolute (storage
// "path" before anything is asked). The engine looks at `cancel` between
// blocks; `progress` hears the bytes written so far.
FfiTask<ItemRecord> fetch_content(std::shared_ptr<EngineFacade> facade, std::string item_key,
                                  std::optional<std::uint64_t> version, std::string destination,
                                  std::shared_ptr<sync::CancelToken> cancel, sync::FetchProgress progress = {});

// What a stream of content gives back: the size of the version streamed.
// The item's record is not read again: the caller looked it up beside the
// stream, and a small file's last bytes would wait for the read.
struct StreamedContent {
  std::uint64_t size = 0;
};

// The same without a file: the checked plain bytes go to `chunks` in order as
// the blocks come (see sync::stream_content).
FfiTask<StreamedContent> stream_content(std::shared_ptr<EngineFacade> facade, std::string item_key,
                                        std::optional<std::uint64_t> version, std::shared_ptr<sync::CancelToken> cancel,
                                        sync::FetchChunkSink chunks, sync::FetchProgress progress = {},
                                        sync::FetchFirst first = {});

// Cancels the item's deletions still queued, with the queued work of the
// tree deletions they root; true when a queued deletion of the item was
// cancelled. Work already uploading or committing stays.
FfiResult<bool> cancel_queued_deletion(EngineFacade& facade, std::string_view item_key);

// Item key -> op key of the open creations (create file or folder, neither
// done nor cancelled) among the ops; a later op of one item wins.
std::map<std::string, std::string> open_creations(const std::vector<UploadProgressEntry>& ops);

}  // namespace lockwren::ffi
