/*
 * Connects a folder to the Windows Cloud Files API and turns its callbacks into calls on a
 * CloudFilesHandler. connect_sync_root registers the callback table together with a raw pointer to
 * a CallbackContext; each callback gets that context back from its info, and those that need the
 * handler borrow it through take_handler. A delete runs in two steps that share the verdict map:
 * the notice stores its verdict under the file id and the completion takes it out again. A depth
 * count per thread tells disconnect_sync_root whether it runs inside a callback, where it may not
 * wait for itself.
 */
#include <lockwren/provider/win/connection.hpp>

#include <limits>
#include <thread>

#include <lockwren/provider/win/seam_gate.hpp>

#include "win/threads.hpp"

namespace lockwren::provider::win {

namespace cf = platform::cf;

namespace {

// Counted per thread, because the question is whether the current thread is inside a callback, not
// whether one is running somewhere. Code that a handler moves to another thread therefore does not
// count as being in a callback.
thread_local std::uint32_t callback_depth = 0;

// Marks the current thread as being inside a callback for as long as the guard lives. It counts
// instead of setting a flag, so a nested callback on the same thread does not clear the mark of
// the outer one when it ends. Copying is off because a copy would lower the count twice for one
// raise.
struct DepthGuard {
  DepthGuard() {
    if (callback_depth != std::numeric_limits<std::uint32_t>::max()) ++callback_depth;
  }
  ~DepthGuard() {
    if (callback_depth != 0) --callback_depth;
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// The pointer is the one connect_sync_root handed over at registration. It carries no ownership,
// so the connection has to keep the context alive for as long as callbacks can arrive.
CallbackContext* context_of(const cf::CallbackInfo& info) {
  return static_cast<CallbackContext*>(info.callback_context);
}

// The normalized path lacks the drive, so the volume name goes in front: "C:" and "\map\a.txt"
// give "C:\map\a.txt".
std::string full_path(const cf::CallbackInfo& info) {
  return std::string(info.volume_dos_name) + std::string(info.normalized_path);
}

std::optional<CallbackProcess> process_of(const cf::CallbackInfo& info) {
  if (info.process_info == nullptr) return std::nullopt;
  std::string_view image = info.process_info->image_path;
  // Keeps what follows the last separator, so "C:\Windows\explorer.exe" becomes "explorer.exe". A
  // path without a separator is kept whole.
  const std::size_t cut = image.find_last_of("\\/");
  if (cut != std::string_view::npos) image.remove_prefix(cut + 1);
  return CallbackProcess{std::string(image), info.process_info->process_id};
}

CallbackItem item_of(const cf::CallbackInfo& info) {
  return CallbackItem{{info.file_identity.begin(), info.file_identity.end()}, full_path(info), process_of(info)};
}

// Answers a delete or rename notice with the given status; any type other than the delete
// acknowledgement is answered with rename parameters. The connection, transfer and request keys
// come from the callback itself, which is how Windows matches the answer to the waiting operation.
void acknowledge(const cf::CallbackInfo& info, std::uint32_t type, cf::NtStatus status) {
  CallbackContext* context = context_of(info);
  if (context == nullptr || context->files == nullptr) return;
  cf::OperationInfo op{type, info.connection_key, info.transfer_key, info.request_key};
  cf::OperationParameters parameters = type == cf::kCfOperationTypeAckDelete
                                           ? cf::OperationParameters(cf::AckDeleteParameters{0, status})
                                           : cf::OperationParameters(cf::AckRenameParameters{0, status});
  (void)context->files->execute(op, parameters);  // a refused answer is ignored
}

void on_fetch_data(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters) {
  const auto* fetch = std::get_if<cf::FetchDataParameters>(&parameters);
  CallbackContext* context = context_of(info);
  if (fetch == nullptr || context == nullptr) return;
  // The required range is what must be answered, so it bounds the request. The optional range
  // further down only tells the handler how much more could be useful.
  const auto [start, end] = clamp_fetch_range(info.file_size, fetch->required_file_offset, fetch->required_length);
  const std::uint64_t size = info.file_size > 0 ? static_cast<std::uint64_t>(info.file_size) : 0;
  // Built before the handler is looked up, so that every later way out of this function, an
  // exception included, ends in the request's destructor or in the handler that received it.
  FetchRequest request(
      std::make_unique<TransferTicket>(context->files, info.connection_key, info.transfer_key, info.request_key),
      info.transfer_key, size, start, end);
  DepthGuard depth;
  auto handler = context->take_handler();
  if (!handler) return;  // the request fails its range when released
  try {
    const auto [wanted_start, wanted_end] = clamp_fetch_range(info.file_size, fetch->optional_file_offset,
                                                              fetch->optional_length);
    // The request moves to the handler, which may keep it and answer after this callback has
    // returned. The ranges go along as start and length, not as start and end.
    handler->fetch_data(
        FetchInfo{item_of(info), info.transfer_key, size, start, end - start, wanted_start, wanted_end - wanted_start},
        std::move(request));
  } catch (...) {
  }
}

void on_cancel_fetch_data(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters) {
  const auto* cancel = std::get_if<cf::CancelFetchDataParameters>(&parameters);
  CallbackContext* context = context_of(info);
  if (cancel == nullptr || context == nullptr) return;
  DepthGuard depth;
  auto handler = context->take_handler();
  if (!handler) return;
  try {
    // Negative offsets and lengths become 0 before the cast; cast directly, -1 would turn into a
    // huge unsigned number.
    handler->cancel_fetch_data(CancelFetch{{info.file_identity.begin(), info.file_identity.end()},
                                           info.transfer_key,
                                           static_cast<std::uint64_t>(std::max<std::int64_t>(cancel->file_offset, 0)),
                                           static_cast<std::uint64_t>(std::max<std::int64_t>(cancel->length, 0))});
  } catch (...) {
  }
}

// Folders are never populated on demand: the provider creates placeholders.
void on_fetch_placeholders(const cf::CallbackInfo& info, const cf::CallbackParameters&) {
  CallbackContext* context = context_of(info);
  if (context == nullptr || context->files == nullptr) return;
  // Sends an empty list with success and the flag that switches off on-demand population, so
  // Windows takes the folder as complete. No handler is called, which is why there is no depth
  // guard here.
  cf::OperationInfo op{cf::kCfOperationTypeTransferPlaceholders, info.connection_key, info.transfer_key,
                       info.request_key};
  cf::OperationParameters parameters = cf::TransferPlaceholdersParameters{
      cf::kCfOperationTransferPlaceholdersFlagDisableOnDemandPopulation, cf::kStatusSuccess, 0, {}, 0};
  (void)context->files->execute(op, parameters);
}

void on_notify_delete(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters) {
  const auto* notice = std::get_if<cf::NotifyDeleteParameters>(&parameters);
  if (notice == nullptr) return;
  const bool is_directory = (notice->flags & cf::kCfCallbackDeleteFlagIsDirectory) != 0;
  DepthGuard depth;
  CallbackContext* context = context_of(info);
  if (context == nullptr) {
    acknowledge(info, cf::kCfOperationTypeAckDelete, cf::kStatusCloudFileUnsuccessful);
    return;
  }
  // Starts as failed, so a notice that arrives after the handler was emptied, or whose handler
  // throws, blocks the delete instead of letting it through.
  CallbackVerdict verdict = CallbackVerdict::failed;
  if (auto handler = context->take_handler()) {
    try {
      verdict = handler->notify_delete(DeleteNotice{item_of(info), is_directory});
    } catch (...) {
      verdict = CallbackVerdict::failed;
    }
  }
  {
    // The verdict is stored before the acknowledgement goes out, because the completion callback
    // may follow on another thread as soon as Windows has its answer. Entries older than
    // verdict_lifetime are removed here too, since a delete whose completion never arrives would
    // otherwise stay in the map.
    std::lock_guard lock(context->verdicts_lock);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(context->delete_verdicts,
                  [&](const auto& entry) { return now - entry.second.noted > context->verdict_lifetime; });
    context->delete_verdicts[info.file_id] = DeleteVerdict{verdict != CallbackVerdict::allow, is_directory, now};
  }
  acknowledge(info, cf::kCfOperationTypeAckDelete, completion_status_of(verdict));
}

void on_notify_rename(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters) {
  const auto* rename = std::get_if<cf::NotifyRenameParameters>(&parameters);
  if (rename == nullptr) return;
  DepthGuard depth;
  // Without a context or a handler this status stands, so the rename is turned down rather than
  // left to pass unseen.
  cf::NtStatus status = cf::kStatusCloudFileUnsuccessful;
  CallbackContext* context = context_of(info);
  if (context != nullptr) {
    if (auto handler = context->take_handler()) {
      CallbackItem item = item_of(info);
      // The target path comes without a drive as well and gets the volume name of the source. The
      // scope flags tell the handler whether the source and the target lie inside the sync root,
      // which separates a move out of it from a rename within it.
      RenameNotice notice{std::move(item.identity),
                          std::move(item.path),
                          std::string(info.volume_dos_name) + std::string(rename->target_path),
                          std::move(item.process),
                          (rename->flags & cf::kCfCallbackRenameFlagIsDirectory) != 0,
                          (rename->flags & cf::kCfCallbackRenameFlagSourceInScope) != 0,
                          (rename->flags & cf::kCfCallbackRenameFlagTargetInScope) != 0};
      CallbackVerdict verdict = CallbackVerdict::failed;
      try {
        verdict = handler->notify_rename(notice);
      } catch (...) {
        verdict = CallbackVerdict::failed;
      }
      status = completion_status_of(verdict);
    }
  }
  acknowledge(info, cf::kCfOperationTypeAckRename, status);
}

void on_notify_delete_completion(const cf::CallbackInfo& info, const cf::CallbackParameters& parameters) {
  if (std::get_if<cf::NotifyDeleteCompletionParameters>(&parameters) == nullptr) return;
  DepthGuard depth;
  CallbackContext* context = context_of(info);
  if (context == nullptr) return;
  DeleteVerdict found;
  {
    // Finding and erasing happen under one lock, so a verdict is used once and a later delete with
    // the same file id does not meet an old one. The lock is released before the handler runs.
    std::lock_guard lock(context->verdicts_lock);
    if (auto at = context->delete_verdicts.find(info.file_id); at != context->delete_verdicts.end()) {
      found = at->second;
      context->delete_verdicts.erase(at);
    }
  }
  auto handler = context->take_handler();
  if (!handler) return;
  const std::string path = full_path(info);
  // Existence that cannot be determined counts as gone.
  const bool gone = !context->files->file_attributes(path).has_value();
  try {
    handler->notify_delete_completion(DeleteCompletion{
        {info.file_identity.begin(), info.file_identity.end()}, path, found.is_directory, found.refused, gone});
  } catch (...) {
  }
}

}  // namespace

// Limits a requested range to the file and returns start and end, with the end exclusive. A
// negative length means up to the end of the file. For a size of 10000, offset 4096 and length
// 8192 give 4096 to 10000, because 12288 lies past the end.
std::pair<std::uint64_t, std::uint64_t> clamp_fetch_range(std::int64_t file_size, std::int64_t offset,
                                                          std::int64_t length) {
  const std::uint64_t size = file_size > 0 ? static_cast<std::uint64_t>(file_size) : 0;
  std::uint64_t start = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
  std::uint64_t end = size;
  if (length >= 0) {
    const std::uint64_t want = static_cast<std::uint64_t>(length);
    end = start > std::numeric_limits<std::uint64_t>::max() - want ? size : std::min(start + want, size);
  }
  // A start past the end is pulled back to it, so the result is an empty range and end minus start
  // cannot wrap. Offset 12000 in a file of 10000 gives 10000 to 10000.
  start = std::min(start, end);
  return {start, end};
}

cf::NtStatus completion_status_of(CallbackVerdict verdict) {
  switch (verdict) {
    case CallbackVerdict::allow: return cf::kStatusSuccess;
    case CallbackVerdict::refused: return cf::kStatusCloudFileAccessDenied;
    case CallbackVerdict::busy: return cf::kStatusCloudFileInUse;
    case CallbackVerdict::failed: break;
  }
  // Reached by failed and by any value outside the enum, so an unknown verdict is not reported as
  // success.
  return cf::kStatusCloudFileUnsuccessful;
}

// Returns a shared reference instead of holding the lock during the call. A callback that is
// already running keeps its handler alive while another thread empties the context, and a slow
// handler does not hold up empty_handler.
std::shared_ptr<CloudFilesHandler> CallbackContext::take_handler() {
  std::shared_lock lock(handler_lock);
  return handler;
}

void CallbackContext::empty_handler() {
  // Declared outside the locked block, so if this is the last reference, the handler's destructor
  // runs after both locks are released and may itself use the context.
  std::shared_ptr<CloudFilesHandler> dropped;
  {
    std::unique_lock lock(handler_lock);
    dropped = std::move(handler);
  }
  std::lock_guard lock(verdicts_lock);
  delete_verdicts.clear();
}

// The connection held so far is disconnected first, because its key and context are about to be
// overwritten. Clearing connected_ on the source leaves one object responsible for the disconnect.
SyncRootConnection& SyncRootConnection::operator=(SyncRootConnection&& other) noexcept {
  if (this != &other) {
    (void)disconnect_sync_root(*this);
    context_ = std::move(other.context_);
    connection_key_ = other.connection_key_;
    connected_ = other.connected_;
    other.connected_ = false;
  }
  return *this;
}

SyncRootConnection::~SyncRootConnection() { (void)disconnect_sync_root(*this); }

// The closing entry of type None marks the end of the table for Windows, so new callbacks go above
// it.
std::vector<cf::CallbackRegistration> callback_table() {
  return {
      {cf::kCfCallbackTypeFetchData, &on_fetch_data},
      {cf::kCfCallbackTypeCancelFetchData, &on_cancel_fetch_data},
      {cf::kCfCallbackTypeFetchPlaceholders, &on_fetch_placeholders},
      {cf::kCfCallbackTypeNotifyDelete, &on_notify_delete},
      {cf::kCfCallbackTypeNotifyDeleteCompletion, &on_notify_delete_completion},
      {cf::kCfCallbackTypeNotifyRename, &on_notify_rename},
      {cf::kCfCallbackTypeNone, nullptr},
  };
}

CfOutcome<SyncRootConnection> connect_sync_root(cf::CloudFiles& files, std::string_view path,
                                                std::shared_ptr<CloudFilesHandler> handler) {
  return connect_sync_root(unowned_seam(files), path, std::move(handler));
}

CfOutcome<SyncRootConnection> connect_sync_root(std::shared_ptr<cf::CloudFiles> files, std::string_view path,
                                                std::shared_ptr<CloudFilesHandler> handler) {
  auto checked = seam_path(path);
  if (!checked) return tl::unexpected(checked.error());
  auto context = std::make_shared<CallbackContext>();
  // The context is filled before the call below, since callbacks may start arriving before that
  // call has returned.
  context->files = files;
  context->handler = std::move(handler);
  const auto table = callback_table();
  // The flags ask Windows for the process details and the full paths that process_of and full_path
  // read.
  auto key = files->connect_sync_root(*checked, table, context.get(),
                                      cf::kCfConnectFlagRequireProcessInfo | cf::kCfConnectFlagRequireFullFilePath);
  if (!key) {
    // A refused connection lets go of the handler at once.
    context->empty_handler();
    return tl::unexpected(hresult_to_cf_error(key.error(), "CfConnectSyncRoot"));
  }
  return SyncRootConnection(std::move(context), *key);
}

// Disconnects once: the flag is cleared first, so a second call, or the destructor after an
// explicit call, returns success without doing anything. Called from within a callback it returns
// before the disconnect has taken place, and the result of that later disconnect is dropped.
CfOutcome<void> disconnect_sync_root(SyncRootConnection& connection) {
  if (!connection.connected_) return {};
  connection.connected_ = false;
  auto context = connection.context_;
  const cf::ConnectionKey key = connection.connection_key_;
  if (in_cf_callback()) {
    // The seam's disconnect waits for running callbacks, this one included.
    std::thread worker;
    // The lambda holds its own reference to the context, because the SyncRootConnection may be
    // gone before the worker has finished.
    const bool started = start_named_thread("lockwren-cfapi-verbreken", worker, [context, key] {
      (void)context->files->disconnect_sync_root(key);
      context->empty_handler();
    });
    if (!started) return tl::unexpected(CfError::step("draad"));
    worker.detach();
    return {};
  }
  auto done = context->files->disconnect_sync_root(key);
  // The handler is emptied after the disconnect, so callbacks still running during the wait can
  // find it.
  context->empty_handler();
  if (!done) return tl::unexpected(hresult_to_cf_error(done.error(), "CfDisconnectSyncRoot"));
  return {};
}

bool in_cf_callback() noexcept { return callback_depth != 0; }

}  // namespace lockwren::provider::win
