/*
 * Queues local changes for upload as outbox ops: new files and folders, edits and restores.
 * Content is copied into the spool directory first, and the op takes its hash, size and time from
 * that copy before the row naming it is inserted. If the insert fails, the copy is removed again.
 * The batch call does the same in stages: checks and keys, then copies and flushes on two shared
 * thread pools, then the rows together. Repeated creates are looked up in a read transaction and
 * confirmed by hashing afterwards. An edit becomes a modify op, or is folded into a create that is
 * still waiting.
 */
#include <lockwren/sync/intake/outbox_queue.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/node_meta.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/shared_keys.hpp>
#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/fs/spool.hpp>
#include <lockwren/sync/reads/item_checks.hpp>
#include <lockwren/sync/reads/item_target.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>

namespace lockwren::sync {

namespace {

// Views the same bytes without copying them, so the result may not outlive the storage behind
// name.
std::string_view as_text(core::ByteView name) { return {reinterpret_cast<const char*>(name.data()), name.size()}; }

tl::unexpected<SyncError> ring_does_not_open() {
  return tl::unexpected(SyncError(SyncError::Crypto{std::string(kRingDoesNotOpenText)}));
}

// Folds two failures into one error path: a load that fails keeps its own error, while a load that
// succeeds without a ring becomes a crypto error. Callers can then use the ring without a second
// check for emptiness.
tl::expected<core::FolderKeyRing, SyncError> open_ring(const QueueSite& site, const FolderRow& unit) {
  auto ring = site.load_unit_key_ring(unit);
  if (!ring) return tl::unexpected(ring.error());
  if (!*ring) return ring_does_not_open();
  return std::move(**ring);
}

// Runs when the caller already has an error to return, so a failed removal is logged and not
// returned; it would otherwise hide the first error.
void remove_copy_after_failure(const QueueSite& site, std::string_view spool_name) {
  if (!remove_spool_leftovers(site.store, site.fs, spool_name)) {
    client::log::warn(kOutboxTarget, kSpoolCopyUndeletableLog);
  }
}

constexpr std::string_view kNewFileLog = "nieuw bestand in de outbox";

// Takes the file's spool copy and fills the op's content from it; the copy,
// whose name is finished when the row is written.
tl::expected<SpoolCopy, SyncError> take_spool_copy(const QueueSite& site, OutboxOp& op,
                                                   const std::filesystem::path& path, bool spool_dir_made = false,
                                                   CopyFlush flush = CopyFlush::now, bool private_copy = false) {
  // The flush choice reaches spool_copy_in only; with private_copy set the file goes through
  // spool_take_in, which is not given one.
  auto copy = private_copy ? spool_take_in(site.store, site.fs, path, spool_dir_made)
                           : spool_copy_in(site.store, site.fs, path, spool_dir_made, flush);
  if (!copy) return tl::unexpected(copy.error());
  // The op gets the prefixed final name while the copy keeps its present one. The insert needs
  // both: the name for the row and the name the file has until then.
  op.spool_name = std::string(kSpoolFinalPrefix) + copy->name;
  op.content_hash = copy->content_hash;
  op.size = copy->size;
  op.modified_ms = copy->source_modified_ms;
  return copy;
}

// The copy is made before the row is inserted, so the row describes the bytes that were copied,
// even if the source at path changes afterwards. The default flush mode, now, applies here.
tl::expected<std::int64_t, SyncError> queue_with_copy(const QueueSite& site, OutboxOp op,
                                                      const std::filesystem::path& path, std::string_view log_text) {
  auto copy = take_spool_copy(site, op, path);
  if (!copy) return tl::unexpected(copy.error());
  auto op_id = insert_queued_op(site, op, copy->name);
  if (!op_id) return op_id;
  client::log::debug(kOutboxTarget, log_text, {{"op_id", *op_id}});
  return op_id;
}

tl::expected<std::pair<FolderRow, Uuid>, SyncError> checked_parent(const QueueSite& site, const Item& parent,
                                                                   core::ByteView name) {
  // The name is checked first, so a bad one costs no read of the store. The result pairs the
  // unit's row with the id that becomes the op's parent_id.
  if (auto valid = validate_name(as_text(name)); !valid) return tl::unexpected(valid.error());
  return resolve_parent_target(site.store, parent.first, parent.second);
}

// The base version and base hash record which content the edit started from; the key and its
// generation must belong together, since they are stored side by side. The callers decide whether
// that key is the node's present one, a new one or the one of a failed create.
tl::expected<std::int64_t, SyncError> enqueue_modify_op(const QueueSite& site, const Item& item,
                                                        std::uint64_t base_version, const Hash32& base_hash,
                                                        const std::optional<Uuid>& parent,
                                                        const std::optional<core::Bytes>& name, core::Bytes key,
                                                        std::uint32_t generation, const std::filesystem::path& path) {
  OutboxOp op = new_outbox_op(item.first, item.second, OpKind::Modify, site.store.now_ms());
  op.base_version = base_version;
  op.base_content_hash = base_hash;
  op.parent_id = parent;
  op.name = name;
  op.wrapped_node_key = std::move(key);
  op.wrap_generation = generation;
  return queue_with_copy(site, std::move(op), path, "wijziging in de outbox");
}

// Gives a queued create new content in place of a second op, so the caller gets the id of the
// create back. The order matters: the new copy is made, the row is switched to it, and the old
// copy goes last, so the row does not name a copy already deleted here.
tl::expected<std::int64_t, SyncError> fold_into_queued_create(const QueueSite& site, const OutboxOp& create,
                                                              const std::filesystem::path& path) {
  auto copy = spool_copy_in(site.store, site.fs, path);
  if (!copy) return tl::unexpected(copy.error());
  auto replaced = replace_queued_content(site.store, create.op_id, copy->name, copy->content_hash, copy->size,
                                         copy->source_modified_ms, site.store.spool_dir(), site.fs);
  // An error and a plain "not replaced" both leave the new copy without a row, so it is deleted in
  // both cases. They part afterwards: the first returns its own error, the second reports the
  // folder as busy.
  if (!replaced || !*replaced) {
    (void)remove_spool_leftovers(site.store, site.fs, copy->name);
    if (!replaced) return tl::unexpected(replaced.error());
    return tl::unexpected(SyncError(SyncError::Busy{create.folder_id}));
  }
  // This op was read before the replacement, so its spool_name still names the old copy. The row
  // has moved on by now, which is why a failed removal is logged and the call still succeeds.
  if (create.spool_name) {
    if (!remove_spool_file(site.store, site.fs, *create.spool_name)) {
      client::log::warn(kOutboxTarget, "oude spoolkopie niet te wissen");
    }
  }
  return create.op_id;
}

// Draws a random node key and seals it under the ring's current folder key. The additional data is
// built from folder id and node id, so opening the result needs the same pair. The unsealed key
// does not leave this function.
WrappedNodeKey seal_new_node_key(const core::FolderKeyRing& ring, const FolderRow& unit, const Uuid& node) {
  const core::FolderKey current = core::current_folder_key(ring);
  core::Key32 node_key;
  core::system_random().fill(node_key.mutable_view());
  const core::Bytes aad = core::node_key_aad(unit.folder_id, node);
  return WrappedNodeKey{
      core::seal_with_folder_key(current.key, current.generation, aad, node_key.view(), core::system_random()),
      current.generation};
}

// The create op of a new file under the parent, with its node's key.
OutboxOp new_file_op(const QueueSite& site, const std::pair<FolderRow, Uuid>& target, core::ByteView name,
                     const Uuid& node, WrappedNodeKey key) {
  // Spool name, hash, size and modified time are not set here; take_spool_copy fills them in once
  // the content has been copied.
  OutboxOp op = new_outbox_op(target.first.folder_id, node, OpKind::CreateFile, site.store.now_ms());
  op.parent_id = target.second;
  op.name = core::Bytes(name.begin(), name.end());
  op.wrapped_node_key = std::move(key.wrapped);
  op.wrap_generation = key.generation;
  return op;
}

// Spool copies made at once by a batch: a copy is mostly system calls and
// hashing, which overlap across cores; more than a few only contend.
constexpr std::size_t kQueuedCopiesAtOnce = 4;
// Flushes at once: each mostly waits on the disk, which serves many waiting
// together about as fast as one.
constexpr std::size_t kQueuedFlushesAtOnce = 8;
// Copies of a batch kept open for their flush at a time, within the limit on
// open files.
constexpr std::size_t kCopiesOpenAtOnce = 256;
// Copies made one after another by one job and then flushed by one: each
// hand-off wakes a thread, which costs more than a copy where flushes are free.
constexpr std::size_t kCopiesPerHandOff = 8;

// Threads kept for the copies and for the flushes of queued batches: a
// batch would otherwise start and tear down a dozen threads of its own.
// Never destroyed: nothing at exit waits on an idle thread. None when no
// thread can be started; the batches then run on the calling thread.
boost::asio::thread_pool* start_threads(std::size_t count) noexcept {
  try {
    return new boost::asio::thread_pool(count);
  } catch (const std::exception&) {
    // The function is noexcept, so a failure to start threads has to become a null pointer here
    // instead of leaving as an exception.
    return nullptr;
  }
}
boost::asio::thread_pool* copy_threads() {
  // A function-local static is set up once, even with several threads calling, so batches share
  // one pool. A null result is kept as well: a failed start is not tried again.
  static auto* const pool = start_threads(kQueuedCopiesAtOnce);
  return pool;
}
boost::asio::thread_pool* flush_threads() {
  static auto* const pool = start_threads(kQueuedFlushesAtOnce);
  return pool;
}

// Jobs of a batch run on kept threads (or, with none, at once on the
// calling thread) and waited for together; each writes only its own
// results. The first exception a job throws is rethrown by wait.
class BatchJobs {
 public:
  // The pool is borrowed and may be null, which makes post run each job before it returns.
  explicit BatchJobs(boost::asio::thread_pool* threads) : threads_(threads) {}
  // Posted jobs hold a pointer to this object, so it has to stay where it is until they are done.
  BatchJobs(const BatchJobs&) = delete;
  BatchJobs& operator=(const BatchJobs&) = delete;
  // No job is left running past its batch.
  ~BatchJobs() { wait_done(); }

  template <class Job>
  void post(Job job) {
    {
      // The count goes up before the job is handed over. Raised inside the job instead, a wait
      // between hand-over and start would see zero and return too early.
      const std::lock_guard lock(mutex_);
      ++running_;
    }
    // The wrapper is mutable because a job may change what it captured, as the flush job does when
    // it closes its copies.
    auto run = [this, job = std::move(job)]() mutable {
      std::exception_ptr failure;
      try {
        job();
      } catch (...) {
        // The exception is held back so that running_ is still lowered below; without that, wait
        // would block forever on a job that threw.
        failure = std::current_exception();
      }
      bool last = false;
      {
        const std::lock_guard lock(mutex_);
        // The first failure is kept and later ones are dropped, as wait can rethrow just one.
        if (failure && !failure_) failure_ = failure;
        last = --running_ == 0;
      }
      // Only the end of the last job running is worth waking the batch for.
      if (last) done_.notify_all();
    };
    if (threads_ == nullptr) {
      run();
    } else {
      boost::asio::post(*threads_, std::move(run));
    }
  }

  // Taking the failure out with exchange clears it, so a second wait does not throw it again. The
  // destructor waits too, but through wait_done, which does not throw a job's failure.
  void wait() {
    wait_done();
    const std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void wait_done() {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a batch without jobs returns at once, and a
    // spurious wake-up goes back to waiting.
    done_.wait(lock, [&] { return running_ == 0; });
  }

  boost::asio::thread_pool* threads_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;
  std::exception_ptr failure_;
};

}  // namespace

// Loads and opens the ring on each call, which suits a single node. The batch in enqueue_new_files
// keeps its rings and calls seal_new_node_key directly.
tl::expected<WrappedNodeKey, SyncError> new_wrapped_node_key(const QueueSite& site, const FolderRow& unit,
                                                             const Uuid& node) {
  auto ring = open_ring(site, unit);
  if (!ring) return tl::unexpected(ring.error());
  return seal_new_node_key(*ring, unit, node);
}

// Works inwards in two steps: the folder key ring opens the version's node key, and that key opens
// the metadata, which holds the content hash.
tl::expected<Hash32, SyncError> open_version_content_hash(const core::FolderKeyRing& ring, const VersionRow& version) {
  // Appended versions have their own way of opening the key. The other branch returns a larger
  // result, from which map takes the node key, so that both branches have the same type.
  auto key = version.appended
                 ? core::open_append_node_key(ring, version.folder_id, version.node_id, version.wrapped_node_key)
                 : core::open_node_key(ring, version.folder_id, version.node_id, version.wrapped_node_key)
                       .map([](core::OpenedNodeKey opened) { return std::move(opened.node_key); });
  if (!key) return tl::unexpected(sync_crypto_error(key.error()));
  auto meta = core::open_node_meta(*key, version.folder_id, version.node_id, version.seq, version.meta_blob);
  if (!meta) return tl::unexpected(sync_crypto_error(meta.error()));
  return meta->content_hash;
}

// spool_copy is the copy's present name, or nullopt for an op without content. On failure the copy
// is removed here, so callers need no clean-up of their own.
tl::expected<std::int64_t, SyncError> insert_queued_op(const QueueSite& site, const OutboxOp& op,
                                                       const std::optional<std::string>& spool_copy) {
  auto op_id = insert_op_with_spool_copy(site.store, op.folder_id, op.node_id, op, spool_copy, site.store.spool_dir(),
                                         site.fs);
  if (!op_id && spool_copy) remove_copy_after_failure(site, *spool_copy);
  return op_id;
}

// Everything that can fail without touching the spool comes first, so a bad name, an unknown
// parent or a closed ring leaves no copy behind.
tl::expected<std::int64_t, SyncError> enqueue_new_file(const QueueSite& site, const Item& parent, core::ByteView name,
                                                       const std::filesystem::path& path) {
  auto target = checked_parent(site, parent, name);
  if (!target) return tl::unexpected(target.error());
  const Uuid node = new_random_uuid();
  auto key = new_wrapped_node_key(site, target->first, node);
  if (!key) return tl::unexpected(key.error());
  return queue_with_copy(site, new_file_op(site, *target, name, node, std::move(*key)), path, kNewFileLog);
}

// Returns one result per file in the order given, and one file's failure does not stop the others.
// Failed files drop out on the way, so op_of and row_of lead back to the input: with three files
// and a bad name in the second, ops holds two entries and op_of is {0, 2}.
std::vector<tl::expected<std::int64_t, SyncError>> enqueue_new_files(const QueueSite& site,
                                                                     const std::vector<NewFile>& files) {
  using Each = tl::expected<std::int64_t, SyncError>;
  using Target = tl::expected<std::pair<FolderRow, Uuid>, SyncError>;
  // A slot is filled once, by the stage where its file fails or by the row insert at the end, and
  // the last loop relies on none being empty.
  std::vector<std::optional<Each>> out(files.size());
  // Each parent resolved once, in one read transaction.
  std::map<Item, std::optional<Target>> parents;
  // emplace leaves an existing key alone, so a hundred files for one folder make a single entry to
  // resolve.
  for (const NewFile& file : files) parents.emplace(file.parent, std::nullopt);
  auto resolved = with_read_tx(site.store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    // Errors of single parents are stored with the parent and do not end the transaction; resolved
    // itself fails only for the read as a whole.
    for (auto& [parent, target] : parents) target = resolve_item_target(tx.db(), parent.first, parent.second);
    return {};
  });
  std::map<Uuid, tl::expected<core::FolderKeyRing, SyncError>> rings;  // by unit
  std::vector<QueuedCopy> rows;
  std::vector<std::size_t> row_of;  // file index of each row
  // The spool directory is made once for the whole batch.
  const bool spool_dir_made = !files.empty() && site.fs.create_dir_all(site.store.spool_dir()).has_value();
  std::vector<OutboxOp> ops;
  std::vector<std::size_t> op_of;  // file index of each op
  ops.reserve(files.size());
  op_of.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const NewFile& file = files[i];
    auto fail = [&](SyncError error) { out[i] = Each(tl::unexpect, std::move(error)); };
    if (auto valid = validate_name(as_text(file.name)); !valid) {
      fail(valid.error());
      continue;
    }
    if (!resolved) {
      fail(resolved.error());
      continue;
    }
    // Reached only after the read succeeded, so the optional of this parent has been filled.
    const Target& target = *parents.at(file.parent);
    if (!target) {
      fail(target.error());
      continue;
    }
    const FolderRow& unit = target->first;
    auto ring = rings.find(unit.folder_id);
    // A ring that fails to open is kept too, so later files of that unit get the same error
    // without another attempt.
    if (ring == rings.end()) ring = rings.emplace(unit.folder_id, open_ring(site, unit)).first;
    if (!ring->second) {
      fail(ring->second.error());
      continue;
    }
    const Uuid node = new_random_uuid();
    ops.push_back(new_file_op(site, *target, file.name, node, seal_new_node_key(*ring->second, unit, node)));
    op_of.push_back(i);
  }
  // Each few copies are made and hashed and their flush started at once,
  // so the disk writes while the next copies are made; the rows that name
  // the copies are written once all are flushed. The copies stay open for
  // their flush, so many at a time.
  for (std::size_t from = 0; from < ops.size(); from += kCopiesOpenAtOnce) {
    // The last group may be smaller: 600 ops are handled as 256, 256 and 88.
    const std::size_t count = std::min(kCopiesOpenAtOnce, ops.size() - from);
    // The slots are made in advance, so jobs on different threads can write to their own without a
    // lock and without the vector moving.
    std::vector<std::optional<tl::expected<SpoolCopy, SyncError>>> copies(count);
    std::vector<std::optional<tl::expected<void, SyncError>>> flushed(count);
    // A lone copy is made and flushed on the calling thread: there is
    // nothing for other threads to overlap.
    const bool alone = count == 1;
    // Declared first, so that on an exception the copies' flushes are waited
    // for only once no copy can start another.
    BatchJobs flushes(alone ? nullptr : flush_threads());
    BatchJobs copying(alone ? nullptr : copy_threads());
    for (std::size_t first = 0; first < count; first += kCopiesPerHandOff) {
      // With a count of 20, the jobs cover 0 to 7, 8 to 15 and 16 to 19.
      const std::size_t end = std::min(count, first + kCopiesPerHandOff);
      // first and end are captured by value because they change with each turn of the loop. The
      // rest is captured by reference, which holds because both batches are waited for before
      // those variables go away.
      copying.post([&, first, end] {
        std::vector<std::size_t> made;
        std::vector<std::string> names;
        std::vector<std::shared_ptr<FsOpenCopy>> open;
        for (std::size_t k = first; k < end; ++k) {
          const NewFile& file = files[op_of[from + k]];
          // Writes into ops from a pool thread. That works because the ranges of the jobs do not
          // overlap and ops is not resized while they run.
          auto copy = take_spool_copy(site, ops[from + k], file.path, spool_dir_made, CopyFlush::by_caller,
                                      file.private_copy);
          if (copy) {
            // made leads from a position among the successful copies back to the slot. If 9 fails
            // out of 8 to 11, made is {8, 10, 11}, and the second flush result goes to
            // flushed[10].
            made.push_back(k);
            // The name is copied, not moved, because the row built later needs it as well.
            names.push_back(copy->name);
            open.push_back(std::move(copy->unflushed));
          }
          copies[k] = std::move(copy);
        }
        if (made.empty()) return;
        // The flush goes to the other pool, so this copy thread is free for its next few files
        // while the disk works.
        flushes.post([&, made = std::move(made), names = std::move(names), open = std::move(open)]() mutable {
          // The copies are closed once flushed, not when the batch ends.
          auto results = flush_spool_copies(site.store, site.fs, names, open);
          open.clear();
          for (std::size_t m = 0; m < made.size(); ++m) flushed[made[m]] = std::move(results[m]);
        });
      });
    }
    // Copy jobs post the flush jobs, so the copies must be waited for first; waiting on flushes
    // before that could find none running while more were still to come.
    copying.wait();
    flushes.wait();
    for (std::size_t k = 0; k < count; ++k) {
      auto& copy = *copies[k];
      // flushed[k] is filled only for a copy that succeeded, so the copy is checked before that
      // slot is read. From here on, made stands for both steps.
      tl::expected<void, SyncError> made = copy ? *flushed[k] : tl::unexpected(std::move(copy.error()));
      // A failed flush leaves a copy that no row will name, so it is removed.
      if (copy && !made) remove_copy_after_failure(site, copy->name);
      if (!made) {
        out[op_of[from + k]] = Each(tl::unexpect, std::move(made.error()));
        continue;
      }
      rows.push_back(QueuedCopy{std::move(ops[from + k]), std::move(copy->name)});
      row_of.push_back(op_of[from + k]);
    }
  }
  auto written = insert_ops_with_spool_copies(site.store, rows, site.store.spool_dir(), site.fs);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Failure comes at two levels: if the insert fails as a whole, each row gets that error, and
    // otherwise each has its own result.
    Each op_id = written ? std::move((*written)[k]) : Each(tl::unexpect, written.error());
    if (op_id) {
      client::log::debug(kOutboxTarget, kNewFileLog, {{"op_id", *op_id}});
    } else {
      remove_copy_after_failure(site, *rows[k].spool_copy);
    }
    out[row_of[k]] = std::move(op_id);
  }
  std::vector<Each> results;
  results.reserve(out.size());
  for (auto& each : out) results.push_back(std::move(*each));
  return results;
}

namespace {

using Repeated = tl::expected<std::optional<std::int64_t>, SyncError>;

// The candidate op that carries this file's very content, if any.
Repeated repeated_create_among(const QueueSite& site, const std::filesystem::path& path,
                               const std::vector<RepeatedCreate>& candidates) {
  // The file is hashed once, however many candidates there are.
  auto hashed = hash_spool_file(site.fs, path);
  if (!hashed) return tl::unexpected(hashed.error());
  for (const auto& candidate : candidates) {
    // A candidate without a recorded hash compares as different and is passed over.
    if (candidate.op.content_hash != hashed->second) continue;
    // For an op in this state the hash is enough, and its spool copy is not looked at.
    if (candidate.done_unsettled) {
      client::log::debug(kOutboxTarget, "herhaalde aanmaak ontdubbeld (vastgelegd)", {{"op_id", candidate.op.op_id}});
      return Repeated(candidate.op.op_id);
    }
    // Other candidates count only while their spool copy is there as a regular file. If it is
    // gone, the search goes on; if that cannot be told, the error is returned, not "no repeat".
    auto copy = site.fs.stat(site.store.spool_dir() / *candidate.op.spool_name);
    if (!copy) return tl::unexpected(copy.error());
    if (*copy && (*copy)->kind == FsKind::file) {
      client::log::debug(kOutboxTarget, "herhaalde aanmaak ontdubbeld", {{"op_id", candidate.op.op_id}});
      return Repeated(candidate.op.op_id);
    }
  }
  return Repeated(std::nullopt);
}

}  // namespace

tl::expected<std::optional<std::int64_t>, SyncError> dedup_repeated_create(const QueueSite& site, const Item& parent,
                                                                           core::ByteView name,
                                                                           const std::filesystem::path& path) {
  // One file in gives exactly one result out, so front has an element to return.
  return std::move(dedup_repeated_creates(site, {NewFile{parent, core::Bytes(name.begin(), name.end()), path}}).front());
}

// Returns, for each file in order, the id of the create already carrying it, nullopt if there is
// none, or an error. The read settles a file in out or leaves candidates in found; those are
// compared by content after the transaction has ended.
std::vector<tl::expected<std::optional<std::int64_t>, SyncError>> dedup_repeated_creates(
    const QueueSite& site, const std::vector<NewFile>& files) {
  std::vector<std::optional<Repeated>> out(files.size());
  std::vector<std::vector<RepeatedCreate>> found(files.size());
  auto read = with_read_tx(site.store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
    std::map<Item, tl::expected<std::pair<FolderRow, Uuid>, SyncError>> parents;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const NewFile& file = files[i];
      auto fail = [&](SyncError error) { out[i] = Repeated(tl::unexpect, std::move(error)); };
      if (auto valid = validate_name(as_text(file.name)); !valid) {
        fail(valid.error());
        continue;
      }
      auto parent = parents.find(file.parent);
      // Parents are resolved on first use and kept, failures included, so files sharing a folder
      // cost one lookup.
      if (parent == parents.end()) {
        parent = parents.emplace(file.parent, resolve_item_target(tx.db(), file.parent.first, file.parent.second)).first;
      }
      const auto& target = parent->second;
      if (!target) {
        fail(target.error());
        continue;
      }
      auto stat = site.fs.stat(file.path);
      if (!stat) {
        fail(stat.error());
        continue;
      }
      // A path with nothing at it counts as "no repeat", not as an error.
      if (!*stat) {
        out[i] = Repeated(std::nullopt);
        continue;
      }
      auto candidates = find_repeated_creates(tx.db(), target->first.folder_id, target->second, file.parent,
                                              file.name, (*stat)->size);
      if (!candidates) {
        fail(candidates.error());
      } else if (candidates->empty()) {
        out[i] = Repeated(std::nullopt);
      } else {
        found[i] = std::move(*candidates);
      }
    }
    return {};
  });
  // Files are hashed only where an op may carry them, after the read.
  std::vector<Repeated> results;
  results.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // What was settled for a file comes first, so a bad name keeps its own error even when the
    // read as a whole failed. The read's error goes to the files still open.
    if (out[i]) {
      results.push_back(std::move(*out[i]));
    } else if (!read) {
      results.push_back(tl::unexpected(read.error()));
    } else {
      results.push_back(repeated_create_among(site, files[i].path, found[i]));
    }
  }
  return results;
}

tl::expected<std::int64_t, SyncError> enqueue_new_folder(const QueueSite& site, const Item& parent,
                                                         core::ByteView name) {
  auto target = checked_parent(site, parent, name);
  if (!target) return tl::unexpected(target.error());
  const Uuid node = new_random_uuid();
  auto key = new_wrapped_node_key(site, target->first, node);
  if (!key) return tl::unexpected(key.error());
  const std::int64_t now = site.store.now_ms();
  OutboxOp op = new_outbox_op(target->first.folder_id, node, OpKind::CreateFolder, now);
  op.parent_id = target->second;
  op.name = core::Bytes(name.begin(), name.end());
  // A folder has no bytes, so it gets the hash of empty input and size 0. With the time set as
  // well, op_content_stamp finds all three of its fields.
  op.content_hash = core::primitives::blake3({});
  op.size = 0;
  op.modified_ms = now;
  op.wrapped_node_key = std::move(key->wrapped);
  op.wrap_generation = key->generation;
  auto op_id = insert_queued_op(site, op, std::nullopt);
  if (op_id) client::log::debug(kOutboxTarget, "nieuwe map in de outbox", {{"op_id", *op_id}});
  return op_id;
}

// Splits on whether the store has a row for the node. If so, the edit becomes a modify op on it.
// If not, the node may exist only as a create in the outbox: a failed one gets a modify op built
// from its fields, a waiting one takes the new content itself, and without one the edit is
// refused.
tl::expected<std::int64_t, SyncError> enqueue_modify(const QueueSite& site, const Item& item,
                                                     std::uint64_t base_version, const std::filesystem::path& path) {
  auto context = read_unit_and_node(site.store, item.first, item.second);
  if (!context) return tl::unexpected(context.error());
  if (context->node) {
    const NodeRow& node = *context->node;
    if (node.kind == 2 || node.mount) {
      return tl::unexpected(SyncError(SyncError::InvalidName{std::string(kFolderHasNoContentText)}));
    }
    Hash32 base_hash = node.content_hash;
    // The node row holds the hash of its current version only. With the node at version 7, an edit
    // based on 7 uses that hash directly; one based on 5 needs the stored version and the key
    // ring, and ends in NotFound if that version is not there.
    if (base_version != node.version) {
      auto version = read_base_version(site.store, item.first, item.second, base_version);
      if (!version) return tl::unexpected(version.error());
      if (!*version) return tl::unexpected(SyncError(SyncError::NotFound{}));
      auto ring = open_ring(site, context->unit);
      if (!ring) return tl::unexpected(ring.error());
      auto hash = open_version_content_hash(*ring, **version);
      if (!hash) return tl::unexpected(hash.error());
      base_hash = *hash;
    }
    auto snapshot = decode_snapshot(context->unit.snapshot);
    if (!snapshot) return tl::unexpected(snapshot.error());
    // The node's own key is reused where possible. With key_generation 3 and the unit at 4 a new
    // key is made; with both at 4, and the version not appended, this one stays. The comparison
    // uses key_generation, while the op stores wrap_generation.
    core::Bytes key = node.wrapped_node_key;
    std::uint32_t generation = node.wrap_generation;
    // An appended version's key is one the folder's readers cannot open the
    // usual way, and an old generation must not carry new content.
    if (node.key_generation < snapshot->state.generation || node.appended) {
      auto fresh = new_wrapped_node_key(site, context->unit, item.second);
      if (!fresh) return tl::unexpected(fresh.error());
      key = std::move(fresh->wrapped);
      generation = fresh->generation;
    }
    return enqueue_modify_op(site, item, base_version, base_hash, node.parent_id, node.name, std::move(key), generation,
                             path);
  }
  auto pending = classify_node_op(site.store, item.first, item.second);
  if (!pending) return tl::unexpected(pending.error());
  if (pending->kind == NodeOpClass::Kind::none) return tl::unexpected(no_create_answer(*pending, item.first));
  const OutboxOp& create = *pending->op;
  if (create.kind != OpKind::CreateFile) {
    return tl::unexpected(SyncError(SyncError::InvalidName{std::string(kFolderHasNoContentText)}));
  }
  // The failed create is left as it is. Its content hash serves as the base, and a missing hash,
  // key or generation falls back to an empty or zero value.
  if (pending->kind == NodeOpClass::Kind::failed_create) {
    return enqueue_modify_op(site, item, base_version, create.content_hash.value_or(Hash32{}), create.parent_id,
                             create.name, create.wrapped_node_key.value_or(core::Bytes{}),
                             create.wrap_generation.value_or(0), path);
  }
  return fold_into_queued_create(site, create, path);
}

tl::expected<std::uint32_t, SyncError> enqueue_restore(const QueueSite& site, const std::vector<Item>& items) {
  // The items go over in one call with a single timestamp.
  return queue_restores(site.store, items, site.store.now_ms());
}

tl::expected<std::optional<ContentStamp>, SyncError> op_content_stamp(Store& store, std::int64_t op_id) {
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::optional<ContentStamp>, SyncError> {
    auto op = get_op(tx.db(), op_id);
    if (!op) return tl::unexpected(op.error());
    // A missing op and an op lacking any of the three values give the same empty answer; an error
    // means the read itself failed.
    if (!*op || !(*op)->content_hash || !(*op)->size || !(*op)->modified_ms) return std::optional<ContentStamp>();
    return std::optional<ContentStamp>(ContentStamp{*(*op)->content_hash, *(*op)->size, *(*op)->modified_ms});
  });
}

tl::expected<std::vector<UploadProgress>, SyncError> upload_progress(Store& store, const std::optional<Uuid>& unit) {
  // Ops and their chunk counts are read in one transaction, so they describe the same state. A
  // failed count ends the whole call, so the list never has gaps.
  return with_read_tx(store, [&](Transaction& tx) -> tl::expected<std::vector<UploadProgress>, SyncError> {
    auto ops = list_unfinished_ops(tx.db(), unit);
    if (!ops) return tl::unexpected(ops.error());
    std::vector<UploadProgress> out;
    out.reserve(ops->size());
    for (const auto& op : *ops) {
      auto progress = chunk_progress(tx.db(), op.op_id);
      if (!progress) return tl::unexpected(progress.error());
      out.push_back(UploadProgress{op.error, op.op_id, op.folder_id, op.node_id, op.attempts, progress->first,
                                   progress->second, op.kind, op.mounted_unit, op.state});
    }
    return out;
  });
}

// Uses the same hashing as the search for repeated creates, so the result can be compared with an
// op's content_hash.
tl::expected<Hash32, SyncError> hash_local_file(SyncFs& fs, const std::filesystem::path& path) {
  auto hashed = hash_spool_file(fs, path);
  if (!hashed) return tl::unexpected(hashed.error());
  return hashed->second;
}

}  // namespace lockwren::sync
