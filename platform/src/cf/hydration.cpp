// Transfers, provider callbacks and their answers: hydration with one
// transfer per file and joiners, the veto of deletes and renames, folder
// population, connect and disconnect.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <stdexcept>

#include "cf/model.hpp"

namespace lockwren::platform::cf {

namespace {
// Pieces must start on a multiple of this and, except for the one that ends the file, have a
// length that is a multiple of it.
constexpr std::int64_t kTransferUnit = 4096;
}

// Ranges are half-open. Looking for one entry that holds the whole range is enough because add()
// merges ranges that touch or overlap. An empty range counts as covered.
bool Transfer::covers(std::int64_t begin, std::int64_t end) const {
  if (begin >= end) return true;
  for (const auto& [b, e] : covered) {
    if (b <= begin && e >= end) return true;
  }
  return false;
}

// Sorts, then joins neighbours: after [0, 4096) and [8192, 12288), adding [4096, 8192) leaves the
// single range [0, 12288). The `<=` is what joins ranges that only touch; with `<` covers() would
// miss a read across the seam.
void Transfer::add(std::int64_t begin, std::int64_t end) {
  if (begin >= end) return;
  covered.emplace_back(begin, end);
  std::sort(covered.begin(), covered.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  for (const auto& r : covered) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  covered = std::move(merged);
}

// Call with mu_ held. Queues the callback on the pool and returns without waiting. False means
// nothing was queued, and then `after` never runs, so the caller has to clean up itself.
bool ModelImpl::post_callback(std::uint32_t type, const Item& item, CallbackParameters params, const Opener* who,
                              TransferKey transfer, RequestKey request, std::string target,
                              std::function<void()> after) {
  auto fn = callbacks_.find(type);
  if (!connected_ || fn == callbacks_.end()) return false;
  struct Job {
    CallbackFunction fn;
    ConnectionKey connection;
    void* context;
    std::string path;
    std::string target;
    std::vector<std::uint8_t> identity;
    ProcessInfo process;
    FileId id;
    std::int64_t size;
    TransferKey transfer;
    RequestKey request;
    CallbackParameters params;
  };
  // Everything the callback will see is copied while mu_ is held, because the item may change or
  // disappear before a pool thread gets to the job.
  auto job = std::make_shared<Job>(Job{fn->second, connection_, context_, path_locked(item.id), std::move(target),
                                       item.identity, ProcessInfo{}, item.id, item.is_dir ? 0 : item.size, transfer,
                                       request, std::move(params)});
  if (job->path.empty()) job->path = root_.string();
  if (who != nullptr) job->process = ProcessInfo{who->image_path, who->pid};
  // Counted before the job is queued, so disconnect() also waits for jobs that have not started.
  ++callbacks_in_flight_;
  services_.pool->post([this, job, after = std::move(after)] {
    bool live;
    {
      std::lock_guard lock(mu_);
      // A disconnect may have come between queueing and running. Such a job skips the provider,
      // but `after` and the count below still run so that waiters are released.
      live = connected_ && connection_ == job->connection;
    }
    if (live) {
      CallbackInfo info;
      info.connection_key = job->connection;
      info.callback_context = job->context;
      info.normalized_path = job->path;
      info.transfer_key = job->transfer;
      info.request_key = job->request;
      info.file_id = job->id;
      info.sync_root_file_id = kRootItem;
      info.file_size = job->size;
      info.file_identity = job->identity;
      info.process_info = &job->process;
      if (auto* rename = std::get_if<NotifyRenameParameters>(&job->params)) rename->target_path = job->target;
      try {
        // Called without mu_, because the provider may answer from inside its callback through
        // execute(), which takes that lock.
        job->fn(info, job->params);
      } catch (...) {
        // A fault in a provider's callback counts as no answer.
      }
    }
    // Also run without mu_, since the `after` functions take it themselves, and before the count
    // drops, so disconnect() cannot return while one is running.
    if (after) after();
    std::lock_guard lock(mu_);
    --callbacks_in_flight_;
    cv_.notify_all();
  });
  return true;
}

// Asks the provider for a verdict and blocks until execute() records it in the Pending entry under
// the request key. A callback that returns unanswered, a disconnect or the passing of ack_limit
// all give kStatusCloudFileUnsuccessful, so silence is a refusal.
NtStatus ModelImpl::ask(Lock& lock, std::uint32_t type, const Item& item, CallbackParameters params, const Opener& who,
                        std::string target) {
  if (!callbacks_.contains(type)) return kStatusSuccess;  // the provider did not ask to be asked
  // Shared by pending_, `after` and this call, so a callback that returns after the time limit
  // still writes to a live object.
  auto p = std::make_shared<Pending>();
  // execute() compares this with the answer it gets, so a rename answer cannot settle a delete.
  p->answer_type = type == kCfCallbackTypeNotifyDelete ? kCfOperationTypeAckDelete : kCfOperationTypeAckRename;
  const RequestKey request = (*services_.next_key)++;
  const TransferKey transfer = (*services_.next_key)++;
  pending_[request] = p;
  // A callback that returns without an answer counts as failed at once.
  auto after = [this, p] {
    std::lock_guard guard(mu_);
    // An answer given during the callback stands; only a question still open is failed here.
    if (!p->answered) {
      p->answered = true;
      p->status = kStatusCloudFileUnsuccessful;
    }
    cv_.notify_all();
  };
  if (!post_callback(type, item, std::move(params), &who, transfer, request, std::move(target), after)) {
    pending_.erase(request);
    return kStatusCloudFileUnsuccessful;
  }
  const auto deadline = std::chrono::steady_clock::now() + services_.ack_limit;
  // The wait releases mu_, so `item` may be gone afterwards and is not read again.
  cv_.wait_until(lock, deadline, [&] { return p->answered; });
  // Once the entry is erased, an answer that comes too late finds nothing and is refused by
  // execute().
  pending_.erase(request);
  return p->answered ? p->status : kStatusCloudFileUnsuccessful;
}

// Asks the provider to fill a placeholder folder and waits for the answer. Success does not itself
// mark the folder populated: execute() does that only when the answer carries the
// disable-on-demand flag, so without it the next call asks again.
CfResult<void> ModelImpl::ensure_populated(Lock& lock, ItemId folder_id) {
  for (int round = 0; round < 2; ++round) {
    Item* folder = find(folder_id);
    if (folder == nullptr || !folder->is_dir || !folder->placeholder || folder->populated) return {};
    if (!connected_) return tl::unexpected(kErrorCloudFileProviderNotRunning);
    if (!callbacks_.contains(kCfCallbackTypeFetchPlaceholders)) return {};
    if (CallbackPool::on_callback_thread()) return {};  // never wait on our own threads
    auto p = std::make_shared<Pending>();
    p->answer_type = kCfOperationTypeTransferPlaceholders;
    p->folder = folder_id;
    const RequestKey request = (*services_.next_key)++;
    const TransferKey transfer = (*services_.next_key)++;
    pending_[request] = p;
    auto after = [this, p] {
      std::lock_guard guard(mu_);
      if (!p->answered) {
        p->answered = true;
        p->status = kStatusCloudFileUnsuccessful;
      }
      cv_.notify_all();
    };
    // The result can be ignored: the connection and the callback were checked above under the same
    // lock, so the job is queued.
    post_callback(kCfCallbackTypeFetchPlaceholders, *folder, FetchPlaceholdersParameters{}, nullptr, transfer, request,
                  {}, after);
    const auto deadline = std::chrono::steady_clock::now() + services_.ack_limit;
    cv_.wait_until(lock, deadline, [&] { return p->answered; });
    pending_.erase(request);
    if (!p->answered || p->status != kStatusSuccess) return tl::unexpected(kErrorCloudFileUnsuccessful);
    return {};
  }
  return {};
}

// Returns once [begin, end) can be read. The first reader starts the transfer and later ones join
// it through item->transfer, each waiting only for its own range. The wait releases mu_, so
// callers must look up their items again.
CfResult<void> ModelImpl::await_hydration(Lock& lock, ItemId id, std::int64_t begin, std::int64_t end, OpenId waiter,
                                          const Opener& who, bool until_applied) {
  // Waiting here would hold a pool thread that the fetch callback may need in order to run.
  if (CallbackPool::on_callback_thread()) return tl::unexpected(kErrorCloudFileInUse);
  Item* item = find(id);
  if (item == nullptr) return tl::unexpected(kErrorFileNotFound);
  if (item->hydrated || item->size == 0) return {};
  std::shared_ptr<Transfer> t = item->transfer;
  if (!t) {
    if (!connected_) return tl::unexpected(kErrorCloudFileProviderNotRunning);
    if (!callbacks_.contains(kCfCallbackTypeFetchData)) return tl::unexpected(kStatusUnsuccessful);
    t = std::make_shared<Transfer>();
    t->key = (*services_.next_key)++;
    t->connection = connection_;
    t->item = id;
    t->size = item->size;
    t->last_progress = services_.clock();
    // Opened before the transfer is registered, so a failure leaves nothing to undo.
    const int fd = ::open(content_path(id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(kErrorGenFailure);
    t->fd = std::make_shared<Fd>(fd);
    // The map lets execute() find the transfer by key, and item->transfer lets readers join it.
    // Both are dropped when it ends, after which an item that is still not hydrated starts a new
    // one.
    transfers_[t->key] = t;
    item->transfer = t;
    // Hydration is full: one FETCH_DATA for the whole file, whose optional
    // range names what this reader waits for, so that it can be served first.
    const std::int64_t wanted = begin / kTransferUnit * kTransferUnit;
    // A reader of [5000, 10000) gives wanted = 4096 and an optional length of 10000 - 4096 = 5904.
    post_callback(kCfCallbackTypeFetchData, *item,
                  FetchDataParameters{0, 0, item->size, wanted, std::max<std::int64_t>(end - wanted, 0)}, &who, t->key,
                  (*services_.next_key)++, {});
  }
  ++t->readers;
  HResult result = 0;
  bool interrupted = false;
  for (;;) {
    // Coverage is normally enough to leave. With until_applied, a transfer that is completing must
    // be waited out until done or failed. Coverage is tested before failure, so a reader whose
    // bytes have arrived can succeed even if the transfer failed later.
    if (t->done || ((!until_applied || !t->completing) && t->covers(begin, end))) break;
    if (t->failed) {
      result = t->status;
      break;
    }
    // A waiter of 0 has no handle that could be interrupted. A handle that has vanished counts as
    // interrupted, and the flag is cleared once seen so that it does not end the next wait as
    // well.
    if (waiter != 0) {
      auto o = opens_.find(waiter);
      if (o == opens_.end() || o->second.interrupted) {
        if (o != opens_.end()) o->second.interrupted = false;
        interrupted = true;
        result = kErrorOperationAborted;
        break;
      }
    }
    cv_.wait(lock);
  }
  --t->readers;
  // Only the last reader to leave cancels the fetch; while others wait, the transfer goes on. One
  // that is completing is left to finish.
  if (interrupted && t->readers == 0 && !t->done && !t->failed && !t->completing) {
    fail_transfer(t, kErrorOperationAborted, true);
  }
  if (result != 0) return tl::unexpected(result);
  return {};
}

// Call with mu_ held. The first outcome wins and later calls do nothing. `t` is taken by value so
// that it survives the removal of both stored references. send_cancel tells the provider to stop,
// and is false where it reported the failure itself or is being disconnected.
void ModelImpl::fail_transfer(std::shared_ptr<Transfer> t, NtStatus status, bool send_cancel) {
  if (t->failed || t->done) return;
  t->failed = true;
  t->status = status;
  transfers_.erase(t->key);
  Item* item = find(t->item);
  // The item may already have a newer transfer, which must stay.
  if (item != nullptr && item->transfer == t) {
    item->transfer.reset();
    if (send_cancel) {
      post_callback(kCfCallbackTypeCancelFetchData, *item, CancelFetchDataParameters{0, 0, t->size}, nullptr, t->key,
                    (*services_.next_key)++, {});
    }
  }
  cv_.notify_all();
}

// Waits while finish_transfer() or move_in_content() works on the item's file without mu_. The
// item is looked up on each wake because it can be removed meanwhile.
void ModelImpl::settle_completion(Lock& lock, ItemId id) const {
  cv_.wait(lock, [&] {
    const Item* item = find(id);
    return item == nullptr || !item->transfer || !item->transfer->completing;
  });
}

void ModelImpl::finish_transfer(Lock& lock, const std::shared_ptr<Transfer>& t) {
  // Marks the stretch without mu_: the progress check and interrupted readers leave the transfer
  // alone, and a further piece does not start a second finish.
  t->completing = true;
  const auto fd = t->fd;
  const std::int64_t size = t->size;
  lock.unlock();
  // The flush comes before `hydrated` is set and persisted, so the stored state does not claim
  // content that has not reached the disk.
  const bool ok = ::ftruncate(fd->get(), size) == 0 && ::fsync(fd->get()) == 0;
  lock.lock();
  Item* item = find(t->item);
  if (!ok) {
    t->completing = false;
    fail_transfer(t, kStatusUnsuccessful, false);
    return;
  }
  // False if the item was removed, or the transfer failed, while the lock was released; then the
  // item is left as it is.
  if (item != nullptr && item->transfer == t) {
    item->hydrated = true;
    item->transfer.reset();
    stamp(*item);
    (void)persist({item});
    emit(kFileActionModified, path_locked(item->id));
    note({ChangeNote::Kind::content, item->id, 0, {}});
  }
  t->done = true;
  transfers_.erase(t->key);
  cv_.notify_all();
}

// Takes a finished file from the provider by renaming it over the content file instead of copying
// pieces. It must stand for the whole file, come without a buffer and arrive before any piece has
// been recorded.
CfResult<void> ModelImpl::move_in_content(Lock& lock, const std::shared_ptr<Transfer>& t,
                                          const TransferDataParameters& data) {
  if (data.offset != 0 || data.length != t->size || t->size == 0 || !data.buffer.empty() || !t->covered.empty() ||
      t->completing) {
    return tl::unexpected(kErrorInvalidParameter);
  }
  // Held as completing so no piece lands in the file being replaced.
  t->completing = true;
  t->last_progress = services_.clock();
  const std::filesystem::path target = content_path(t->item);
  lock.unlock();
  HResult refused = 0;
  int fd = -1;
  bool replaced = false;
  struct stat source {};
  // The size must match exactly, because the full range is marked as covered below without looking
  // at the content.
  if (::stat(data.source_file.c_str(), &source) != 0 || !S_ISREG(source.st_mode) || source.st_size != t->size) {
    refused = kErrorInvalidParameter;
  } else if (::rename(data.source_file.c_str(), target.c_str()) != 0) {
    // rename works only within one file system, so that case gets its own error, which the
    // provider can tell from other failures.
    refused = errno == EXDEV ? kErrorNotSameDevice : kErrorGenFailure;
  } else {
    replaced = true;
    fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) refused = kErrorGenFailure;
  }
  lock.lock();
  t->completing = false;
  if (refused != 0) {
    // Not moved: the transfer stays open for pieces. Moved but not opened:
    // the handles still point at the replaced file, so nothing can be served.
    if (replaced) fail_transfer(t, kStatusUnsuccessful, true);
    return tl::unexpected(refused);
  }
  // A disconnect, for example, may have failed the transfer while the lock was released. The
  // descriptor has no owner yet and must be closed by hand.
  if (t->failed || t->done) {
    ::close(fd);
    return tl::unexpected(kErrorCloudFileRequestAborted);
  }
  // Every handle on the item reads and writes the moved-in file from now on.
  const auto moved = std::make_shared<Fd>(fd);
  t->fd = moved;
  for (auto& [id, open] : opens_) {
    if (open.item == t->item && open.fd) open.fd = moved;
  }
  // Covers the file in one step, so waiting readers can go on before the flush in
  // finish_transfer().
  t->add(0, t->size);
  cv_.notify_all();
  finish_transfer(lock, t);
  return {};
}

// Takes the provider's answers: file data, folder entries, or the verdict on a delete or rename.
// Data is matched by transfer key, the others by request key, and an answer to something already
// settled gives kErrorCloudFileRequestAborted.
CfResult<void> ModelImpl::execute(const OperationInfo& info, OperationParameters& parameters) {
  Lock lock(mu_);
  // A key kept from an earlier connection is refused here.
  if (!connected_ || info.connection_key != connection_) return tl::unexpected(kErrorCloudFileProviderNotRunning);
  if (auto* data = std::get_if<TransferDataParameters>(&parameters)) {
    if (info.type != kCfOperationTypeTransferData) return tl::unexpected(kErrorInvalidParameter);
    auto found = transfers_.find(info.transfer_key);
    if (found == transfers_.end()) return tl::unexpected(kErrorCloudFileRequestAborted);
    const auto t = found->second;
    // The provider gave up, so its status goes to the waiting readers and no cancel is sent back.
    if (data->completion_status != kStatusSuccess) {
      fail_transfer(t, data->completion_status, false);
      return {};
    }
    if (!data->source_file.empty()) return move_in_content(lock, t, *data);
    const std::int64_t offset = data->offset;
    const std::int64_t length = data->length;
    // For a file of 10000 bytes, offset 8192 with length 1808 passes because it ends the file;
    // length 1808 at offset 0 is refused.
    const bool aligned_end = length % kTransferUnit == 0 || offset + length == t->size;
    if (offset < 0 || length < 0 || offset % kTransferUnit != 0 || !aligned_end || offset + length > t->size ||
        data->buffer.size() != static_cast<std::size_t>(length)) {
      return tl::unexpected(kErrorInvalidParameter);
    }
    t->last_progress = services_.clock();
    // The copy keeps the descriptor open while the write runs without mu_, even if the transfer
    // ends or move_in_content() swaps it.
    const auto fd = t->fd;
    lock.unlock();
    if (auto wrote = pwrite_all(fd->get(), data->buffer, offset); !wrote) {
      const HResult code = wrote.error() == ENOSPC ? kErrorDiskFull : kErrorGenFailure;
      lock.lock();
      // The provider may still be sending other pieces, so it is told to stop.
      fail_transfer(t, kStatusUnsuccessful, true);
      return tl::unexpected(code);
    }
    lock.lock();
    // The transfer may have ended during the write; the piece is then not recorded.
    if (t->failed || t->done) return tl::unexpected(kErrorCloudFileRequestAborted);
    t->add(offset, offset + length);
    // Wakes readers whose range is now there, without waiting for the rest of the file.
    cv_.notify_all();
    // Pieces may arrive on several threads; the `completing` check keeps a second one from
    // finishing the same transfer.
    if (!t->completing && t->covers(0, t->size)) finish_transfer(lock, t);
    return {};
  }
  if (auto* fill = std::get_if<TransferPlaceholdersParameters>(&parameters)) {
    auto found = pending_.find(info.request_key);
    if (found == pending_.end() || found->second->answer_type != kCfOperationTypeTransferPlaceholders ||
        found->second->answered) {
      return tl::unexpected(kErrorCloudFileRequestAborted);
    }
    const auto p = found->second;
    HResult result = 0;
    if (fill->completion_status == kStatusSuccess && !fill->placeholder_array.empty()) {
      // The folder comes from the pending request, not from the answer.
      auto made = create_placeholders_locked(p->folder, fill->placeholder_array, &fill->entries_processed);
      if (!made) result = made.error();
    }
    // Looked up only after the entries are made, so no pointer from before that call is used. Once
    // `populated` is set, ensure_populated() stops asking.
    if (Item* folder = find(p->folder); folder != nullptr && fill->completion_status == kStatusSuccess &&
                                        (fill->flags & kCfOperationTransferPlaceholdersFlagDisableOnDemandPopulation)) {
      folder->populated = true;
      (void)persist({folder});
    }
    p->answered = true;
    p->status = fill->completion_status;
    cv_.notify_all();
    if (result != 0) return tl::unexpected(result);
    return {};
  }
  const bool is_delete = std::holds_alternative<AckDeleteParameters>(parameters);
  const NtStatus status = is_delete ? std::get<AckDeleteParameters>(parameters).completion_status
                                    : std::get<AckRenameParameters>(parameters).completion_status;
  const std::uint32_t expected = is_delete ? kCfOperationTypeAckDelete : kCfOperationTypeAckRename;
  auto found = pending_.find(info.request_key);
  // The declared type, the kind of parameters and the pending question must all agree, and each
  // question takes one answer.
  if (info.type != expected || found == pending_.end() || found->second->answer_type != expected ||
      found->second->answered) {
    return tl::unexpected(kErrorCloudFileRequestAborted);
  }
  found->second->answered = true;
  found->second->status = status;
  cv_.notify_all();
  return {};
}

// Restarts the time limit for a provider that is working but has no piece to deliver yet.
CfResult<void> ModelImpl::report_progress(ConnectionKey key, TransferKey transfer) {
  std::lock_guard lock(mu_);
  auto found = transfers_.find(transfer);
  if (!connected_ || key != connection_ || found == transfers_.end()) {
    return tl::unexpected(kErrorCloudFileRequestAborted);
  }
  found->second->last_progress = services_.clock();
  return {};
}

void ModelImpl::check_progress_limits() {
  std::lock_guard lock(mu_);
  const auto now = services_.clock();
  // Collected first, because fail_transfer() erases from transfers_ and would break the loop over
  // it.
  std::vector<std::shared_ptr<Transfer>> late;
  for (const auto& [key, t] : transfers_) {
    // A completing transfer waits on local disk work, not on the provider, so it is not timed out.
    if (!t->completing && now - t->last_progress >= services_.fetch_progress_limit) late.push_back(t);
  }
  for (const auto& t : late) fail_transfer(t, kStatusIoTimeout, true);
}

CfResult<ConnectionKey> ModelImpl::connect(std::span<const CallbackRegistration> callbacks, void* context,
                                           ConnectionKey key) {
  std::lock_guard lock(mu_);
  if (connected_) return tl::unexpected(kErrorCloudFileAlreadyConnected);
  callbacks_.clear();
  for (const auto& reg : callbacks) {
    // A kCfCallbackTypeNone entry ends the table and anything after it is ignored. If a type
    // appears twice, the later non-null callback wins.
    if (reg.type == kCfCallbackTypeNone) break;
    if (reg.callback != nullptr) callbacks_[reg.type] = reg.callback;
  }
  context_ = context;
  connection_ = key;
  connected_ = true;
  return key;
}

// Ends the connection and returns only when no callback is queued or running, so the provider's
// context is no longer used by then.
CfResult<void> ModelImpl::disconnect(ConnectionKey key) {
  Lock lock(mu_);
  if (!connected_ || key != connection_) return tl::unexpected(kErrorInvalidParameter);
  // The calling callback is itself counted in callbacks_in_flight_, so the wait below would never
  // end.
  if (CallbackPool::on_callback_thread()) {
    throw std::logic_error("disconnect_sync_root on a callback thread of its own connection");
  }
  // Cleared first, so no new callback is queued and jobs still waiting in the pool skip the
  // provider.
  connected_ = false;
  // Releases callers blocked in ask() and ensure_populated() at once instead of leaving them to
  // run into ack_limit.
  for (auto& [request, p] : pending_) {
    if (!p->answered) {
      p->answered = true;
      p->status = kStatusCloudFileUnsuccessful;
    }
  }
  // Copied because fail_transfer() erases from the map.
  std::vector<std::shared_ptr<Transfer>> running;
  for (const auto& [k, t] : transfers_) running.push_back(t);
  for (const auto& t : running) fail_transfer(t, kStatusUnsuccessful, false);
  cv_.notify_all();
  // The wait releases mu_, which running callbacks need in order to finish and lower the count.
  cv_.wait(lock, [&] { return callbacks_in_flight_ == 0; });
  callbacks_.clear();
  context_ = nullptr;
  return {};
}

}  // namespace lockwren::platform::cf
