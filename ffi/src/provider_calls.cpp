/*
 * Mounts shared folders, cancels a queued deletion and brings in an item's content, to a file or
 * as a stream. Item keys are parsed before the engine is asked, and a malformed one is answered as
 * not_found, like a missing item. Engine errors pass through ffi_error_from_engine together with
 * the facade, because an unauthorized answer also has to mark the session there as rejected.
 */
#include <lockwren/ffi/provider_calls.hpp>

#include <utility>

#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/sync/intake/outbox_cancel.hpp>
#include <lockwren/sync/moves/shared_mounts.hpp>
#include <lockwren/sync/reads/engine_reads.hpp>
#include <lockwren/sync/tables/op_state.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "facade_internal.hpp"

namespace lockwren::ffi {

using Kind = FfiError::Kind;

// The record is filled after the whole pass succeeded, so a failed pass returns an error without a
// partial report.
FfiTask<MountReportRecord> mount_shared_folders(std::shared_ptr<EngineFacade> facade) {
  auto pass = co_await sync::mount_shared_folders(facade->engine());
  if (!pass) co_return tl::unexpected(ffi_error_from_engine(pass.error(), *facade));
  MountReportRecord out;
  for (const auto& pull : pass->pulls) out.pulled_units.push_back(format_unit_key(pull.unit));
  for (const auto& push : pass->pushes) out.pushed_units.push_back(format_unit_key(push.unit_id));
  for (const auto& unit : pass->mount.mounted) out.mounted.push_back(format_unit_key(unit));
  for (const auto& unit : pass->mount.held) out.postponed.push_back(format_unit_key(unit));
  for (const auto& unit : pass->mount.waiting) out.awaiting_unit.push_back(format_unit_key(unit));
  co_return out;
}

// Works on the store directly, without a coroutine. False is a successful answer, apart from the
// errors for a bad key or a failing store.
FfiResult<bool> cancel_queued_deletion(EngineFacade& facade, std::string_view item_key) {
  auto ids = parse_item_key(item_key);
  if (!ids) return tl::unexpected(FfiError{Kind::not_found});
  auto cancelled = sync::cancel_queued_deletion(*facade.engine()->store, ids->first, ids->second);
  if (!cancelled) return tl::unexpected(ffi_error_from_engine(cancelled.error(), facade));
  return *cancelled;
}

namespace {

// The item as it stands after a fetch of its content.
FfiTask<ItemRecord> fetched_item(std::shared_ptr<EngineFacade> facade, sync::Uuid unit, sync::Uuid node) {
  auto item = co_await sync::node_info(facade->engine(), unit, node);
  // Two layers: a failed lookup is an engine error, a lookup that finds no item is not_found.
  if (!item) co_return tl::unexpected(ffi_error_from_engine(item.error(), *facade));
  if (!*item) co_return tl::unexpected(FfiError{Kind::not_found});
  co_return item_record_from_engine(std::move(**item));
}

}  // namespace

// A bad key or a relative path is refused before anything is fetched. The record is read after the
// fetch, so the call can return an error although the content did arrive.
FfiTask<ItemRecord> fetch_content(std::shared_ptr<EngineFacade> facade, std::string item_key,
                                  std::optional<std::uint64_t> version, std::string destination,
                                  std::shared_ptr<sync::CancelToken> cancel, sync::FetchProgress progress) {
  auto ids = parse_item_key(item_key);
  if (!ids) co_return tl::unexpected(FfiError{Kind::not_found});
  auto path = require_absolute_path(destination);
  if (!path) co_return tl::unexpected(std::move(path.error()));
  // cancel must not be null; the coroutine holds its shared_ptr, so the token lives as long as the
  // fetch.
  auto fetched = co_await sync::fetch_content(facade->engine(), ids->first, ids->second, version, *path, *cancel,
                                              std::move(progress));
  if (!fetched) co_return tl::unexpected(ffi_error_from_engine(fetched.error(), *facade));
  co_return co_await fetched_item(std::move(facade), ids->first, ids->second);
}

FfiTask<StreamedContent> stream_content(std::shared_ptr<EngineFacade> facade, std::string item_key,
                                        std::optional<std::uint64_t> version, std::shared_ptr<sync::CancelToken> cancel,
                                        sync::FetchChunkSink chunks, sync::FetchProgress progress,
                                        sync::FetchFirst first) {
  auto ids = parse_item_key(item_key);
  if (!ids) co_return tl::unexpected(FfiError{Kind::not_found});
  auto fetched = co_await sync::stream_content(facade->engine(), ids->first, ids->second, version, *cancel,
                                               std::move(chunks), std::move(progress), std::move(first));
  if (!fetched) co_return tl::unexpected(ffi_error_from_engine(fetched.error(), *facade));
  co_return StreamedContent{fetched->size};
}

// Maps item keys to the op keys of unfinished creations. A later entry replaces an earlier one for
// the same item: op keys 4 and then 9 leave 9.
std::map<std::string, std::string> open_creations(const std::vector<UploadProgressEntry>& ops) {
  std::map<std::string, std::string> out;
  for (const auto& op : ops) {
    const auto kind = static_cast<sync::OpKind>(op.kind);
    const auto state = static_cast<sync::OpState>(op.state);
    if (kind != sync::OpKind::CreateFile && kind != sync::OpKind::CreateFolder) continue;
    if (sync::is_finished(state)) continue;
    out[op.item_key] = op.op_key;
  }
  return out;
}

}  // namespace lockwren::ffi
