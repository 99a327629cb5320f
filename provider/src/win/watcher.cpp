/*
 * Turns changes on disk under the root into local changes for the provider. One thread reads
 * notify records and sends them through a WatchChannel; a worker runs the first synchronisation,
 * then gathers events into batches; a PassHandler merges, classifies and hands on each batch while
 * the next one gathers. Where records were lost or a read failed, a rescan event takes their place
 * and makes the batch a full scan. WatchControl carries the stop flag and the open directory, so
 * that a stop can cancel a waiting read.
 */
#include <lockwren/provider/win/watcher.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/free_memory.hpp>
#include <lockwren/provider/win/names.hpp>
#include <lockwren/provider/win/paths.hpp>
#include <lockwren/provider/win/win_fs.hpp>

#include "log_targets.hpp"
#include "win/threads.hpp"

namespace lockwren::provider::win {

namespace cf = platform::cf;

namespace {

constexpr std::uint32_t kWatchFilter = cf::kFileNotifyChangeFileName | cf::kFileNotifyChangeDirName |
                                       cf::kFileNotifyChangeAttributes | cf::kFileNotifyChangeSize |
                                       cf::kFileNotifyChangeLastWrite;
// The system's word that changes could not all be recorded and the directory must be listed again;
// it leads to a rescan, not to a reopen.
constexpr cf::HResult kErrorNotifyEnumDir = cf::hr(0x800703FE);
constexpr auto kReopenWait = std::chrono::milliseconds(1000);
// After records, the next read waits this long, so that a burst's records
// are taken many at a time instead of one wake of this thread per change.
constexpr auto kReadPause = std::chrono::milliseconds(10);
// The quiet that ends a batch. It is also how long an idle worker waits before it looks again at
// the stop flag, the pending pins and the held-back names.
constexpr auto kBatchWait = std::chrono::milliseconds(250);

// Little-endian: 10 01 00 00 gives 0x110, or 272. The caller sees to it that four bytes are there
// from at on. The casts come before the shifts, so a high top byte does not land in the sign of an
// int.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// UTF-16LE to UTF-8 without loss: an unpaired surrogate keeps its own
// three-byte form.
std::string from_utf16(std::span<const std::uint8_t> bytes) {
  std::string out;
  // An odd last byte is left out.
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = static_cast<char32_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      const char32_t low = static_cast<char32_t>(bytes[2 * i + 2] | bytes[2 * i + 3] << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i skips the low
        // half; a high half without a low one falls through and is written alone.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    core::append_utf8(out, c);
  }
  return out;
}

// The scope in which the watcher's directory is the one a stop cancels.
struct OpenDirectory {
  OpenDirectory(WatchControl& c, cf::FileHandle h) : control(c), handle(std::move(h)) {
    std::lock_guard lock(control.lock);
    // The pointer leads into this object, so it must stay where it was built; watch_directory
    // emplaces it in an optional and does not move it.
    control.open_dir = &handle;
  }
  // The body runs before the handle member is destroyed, so request_stop, which cancels under the
  // same lock, cannot reach a directory that is already closed.
  ~OpenDirectory() {
    std::lock_guard lock(control.lock);
    control.open_dir = nullptr;
  }
  WatchControl& control;
  cf::FileHandle handle;
};

void watch_directory(std::shared_ptr<WatchControl> control, std::string root, std::size_t buffer_size,
                     std::shared_ptr<WatchChannel> channel, std::shared_ptr<WatchStats> stats) {
  std::vector<std::uint8_t> buffer(buffer_size, 0);
  std::optional<OpenDirectory> dir;
  for (;;) {
    if (control->stop.load()) break;
    if (!dir) {
      auto opened = open_handle(control->files, root, cf::kFileListDirectory, cf::kFileShareAll, cf::kOpenExisting,
                                cf::kFileFlagBackupSemantics | cf::kFileFlagOverlapped);
      if (!opened) {
        stats->watcher_down.store(true);
        if (control->wait_stopped(kReopenWait)) break;
        continue;
      }
      stats->watcher_down.store(false);
      // A stop that came before this found open_dir null and cancelled nothing; going round to the
      // flag again catches it.
      dir.emplace(*control, std::move(*opened));
      continue;  // the flag is looked at before every read
    }
    // A good read of 0 bytes means the changes did not fit in the buffer: which names changed is
    // unknown, so a rescan is sent instead.
    auto read = control->files.read_directory_changes(dir->handle, buffer, true, kWatchFilter);
    if (read && *read == 0) {
      (void)channel->send(WatchEvent{true, {}, ChangeKind::modified});
    } else if (read) {
      for (auto& event : parse_notify_records(buffer, *read)) {
        // Counted before the send, so the handling thread cannot subtract an event that was not
        // yet added. Rescans are not counted on either side.
        stats->unhandled.fetch_add(1);
        if (!channel->send(std::move(event))) return;  // the worker is gone
      }
      if (control->wait_stopped(kReadPause)) break;
    } else if (read.error() == cf::kErrorOperationAborted) {
      // a stop, or a cancel: the flag decides
    } else if (read.error() == kErrorNotifyEnumDir) {
      (void)channel->send(WatchEvent{true, {}, ChangeKind::modified});
    } else {
      client::log::info(kWatchTarget, "bewaker: lezing mislukt, opnieuw openen");
      // Clears open_dir and lets go of the handle; the next round opens the root again.
      dir.reset();
      (void)channel->send(WatchEvent{true, {}, ChangeKind::modified});
      // A root that keeps failing right after each open is not reopened in a tight loop.
      if (control->wait_stopped(kReopenWait)) break;
    }
  }
}

// Keeps an exception from the provider inside this call, since one that left a thread's function
// would end the process. The caller is not told of it; the log is the one trace.
template <class F>
void shielded(F&& call, std::string_view fault_message) {
  try {
    call();
  } catch (...) {
    client::log::warn(kWatchTarget, fault_message);
  }
}

// True on a stop, false when the time is up. It sleeps in steps of at most 50 ms, so 120 ms is 50,
// 50 and 20, and a stop is seen after one step at the latest, give or take scheduling.
bool wait_or_stop(const WatchControl& control, std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!control.stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), until - now));
  }
  return true;
}

void full_scan(WatchConfig& config, std::map<std::string, std::pair<bool, bool>>& pins) {
  config.stats->full_scans.fetch_add(1);
  // With the memory empty, the next event for a pinned path counts as a pin change again.
  pins.clear();
  shielded([&] { (void)config.provider->reconcile_locked(); }, "volledige scan: paniek opgevangen");
}

// A pass's batch is handled on a thread of its own, so that the next batch
// gathers meanwhile; one batch at a time, each after the one before.
class PassHandler {
 public:
  // Without a thread of its own, each batch is handled as it is handed.
  PassHandler(WatchConfig& config, WatchControl& control) : config_(config), control_(control) {
    (void)start_named_thread("lockwren-bewaker-pas", thread_, [this] { run(); });
  }
  PassHandler(const PassHandler&) = delete;
  PassHandler& operator=(const PassHandler&) = delete;
  // A batch already handed over is still taken by run, which leaves only when there is none; with
  // the stop flag set, handle gives it up early. The join comes before the members go.
  ~PassHandler() {
    {
      std::lock_guard lock(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool busy() {
    std::lock_guard lock(lock_);
    return batch_.has_value() || handling_;
  }
  // Held-back names or a full scan still due; asked while idle.
  bool has_leftovers() {
    std::lock_guard lock(lock_);
    return !held_back_.empty() || scan_next_;
  }
  void wait_idle() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return !batch_ && !handling_; });
  }
  // Opens the batch with the held-back names, then the events gathered,
  // then a rescan when one is due; hands it over. Called while idle.
  void hand(std::vector<WatchEvent> gathered) {
    {
      std::lock_guard lock(lock_);
      std::vector<WatchEvent> batch;
      batch.reserve(held_back_.size() + gathered.size() + 1);
      // Held-back names come first because merge_changes lets later events win: a newer event for
      // the same name then overrides the old one.
      for (auto& h : held_back_) batch.push_back(WatchEvent{false, std::move(h.path), h.kind});
      const std::size_t held = held_back_.size();
      held_back_.clear();
      for (auto& event : gathered) batch.push_back(std::move(event));
      if (std::exchange(scan_next_, false)) batch.push_back(WatchEvent{true, {}, ChangeKind::modified});
      batch_.emplace(Batch{std::move(batch), held});
    }
    // Reached with lock_ free, as take_and_handle locks it itself. In this case hand returns once
    // the batch has been handled.
    if (!thread_.joinable()) {
      take_and_handle();
      return;
    }
    changed_.notify_all();
  }

 private:
  struct Batch {
    std::vector<WatchEvent> events;
    std::size_t held;  // held-back names at its front, counted once already
  };

  void run() {
    for (;;) {
      {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return batch_.has_value() || quit_; });
        if (!batch_) return;
      }
      take_and_handle();
    }
  }

  void take_and_handle() {
    Batch batch;
    {
      std::lock_guard lock(lock_);
      // Emptying batch_ and setting handling_ under one lock leaves no moment in which busy or
      // wait_idle could take the handler for idle. A batch must be there: the optional is read
      // without a check.
      batch = std::move(*std::exchange(batch_, std::nullopt));
      handling_ = true;
    }
    std::vector<MergedChange> held_back;
    bool scan_next = false;
    handle(std::move(batch), held_back, scan_next);
    {
      std::lock_guard lock(lock_);
      // The leftovers are stored under the same lock that ends handling_, so whoever finds the
      // handler idle also finds what it left. The handling itself ran without the lock, so that
      // busy could be asked meanwhile.
      held_back_ = std::move(held_back);
      scan_next_ = scan_next;
      handling_ = false;
    }
    changed_.notify_all();
  }

  void handle(Batch batch, std::vector<MergedChange>& held_back, bool& scan_next) {
    cf::CloudFiles& files = control_.files;
    // Matches what watch_directory added: with 2 held-back names in front and 5 gathered events,
    // one of them a rescan, the count is 4.
    const auto received = static_cast<std::uint64_t>(
        std::count_if(batch.events.begin() + static_cast<std::ptrdiff_t>(batch.held), batch.events.end(),
                      [](const WatchEvent& e) { return !e.rescan; }));
    struct Handed {
      WatchStats& stats;
      std::uint64_t count;
      // Being a destructor, it also runs on a stop, after a full scan and when something throws,
      // so the count does not stay too high.
      ~Handed() { stats.unhandled.fetch_sub(count); }
    } handed{*config_.stats, received};
    if (control_.stop.load()) return;
    try {
      // One rescan is enough to drop the single names, held-back ones included, in favour of the
      // scan.
      if (std::any_of(batch.events.begin(), batch.events.end(), [](const WatchEvent& e) { return e.rescan; })) {
        full_scan(config_, pins_);
        return;
      }
      // Handed over together, so that the burst is queued in few steps.
      std::vector<LocalChange> burst;
      for (const MergedChange& entry : merge_changes(std::move(batch.events))) {
        // Leaves the loop but not the function: what was already put in burst is still handed
        // over.
        if (control_.stop.load()) break;
        const std::string key = path_key(entry.path);
        // A removal makes no LocalChange here. Forgetting the pins lets a later file of that name
        // start unremembered.
        if (entry.kind == ChangeKind::gone) {
          pins_.erase(key);
          continue;
        }
        std::string_view leaf = entry.path;
        if (auto cut = leaf.find_last_of("\\/"); cut != std::string_view::npos) leaf.remove_prefix(cut + 1);
        // A leaf that is not valid UTF-8 is not held against the ignored names and goes on as a
        // normal change.
        if (core::is_utf8(leaf) && is_ignored_name(leaf)) continue;
        const std::string relative = relative_path_in_root(files, config_.root, entry.path);
        auto full = join_under_root(config_.root, relative);
        if (!full) continue;
        // A suppressed path is put off, not dropped: it opens the next batch, which the worker
        // hands over after a quiet wait even if no new event came.
        if (config_.suppressed->contains(path_key(*full))) {
          held_back.push_back(MergedChange{entry.kind, relative});
          continue;
        }
        // Asked now, not when the event came, so the decision rests on the present state of the
        // file.
        const auto info = placeholder_info(files, *full);
        std::optional<std::pair<bool, bool>> remembered;
        if (auto at = pins_.find(key); at != pins_.end()) remembered = at->second;
        Classified decided = classify_change(relative, entry.kind, info, remembered);
        if (decided.remember) {
          pins_[key] = *decided.remember;
        } else {
          pins_.erase(key);
        }
        burst.insert(burst.end(), decided.changes.begin(), decided.changes.end());
      }
      if (!burst.empty()) {
        config_.stats->changes_handled.fetch_add(burst.size());
        shielded([&] { config_.provider->handle_local_change_burst(burst); },
                 "melding van de bewaker: paniek opgevangen");
      }
    } catch (...) {
      client::log::warn(kWatchTarget, "bewaker: paniek opgevangen, volgende ronde een volledige scan");
      // What burst held is lost with the exception, so the next batch carries a rescan. An
      // exception from the provider's burst call does not get here; shielded catches it.
      scan_next = true;
    }
  }

  WatchConfig& config_;
  WatchControl& control_;
  // Pinned first, unpinned second, by path key. Paths with neither have no entry.
  std::map<std::string, std::pair<bool, bool>> pins_;  // touched by the handling thread alone
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<Batch> batch_;
  bool handling_ = false;
  bool quit_ = false;
  std::vector<MergedChange> held_back_;
  bool scan_next_ = false;
  std::thread thread_;
};

void run_watch_worker(std::shared_ptr<WatchChannel> channel, WatchConfig config,
                      std::shared_ptr<WatchControl> control) {
  // Whichever way the worker leaves, later sends fail and the watcher thread ends. Declared before
  // the PassHandler, it is destroyed after it, so the last batch is finished by then.
  struct Leave {
    std::shared_ptr<WatchChannel> channel;
    ~Leave() { channel->drop_receiver(); }
  } leave{channel};
  // A. The first synchronisation covers whatever was reported before it.
  for (;;) {
    if (control->stop.load()) return;
    WatchEvent discarded;
    // A wait of zero empties the queue without blocking. It is done anew before each attempt, and
    // the counted events are taken off unhandled, as no batch will do that for them.
    while (channel->receive(discarded, std::chrono::milliseconds(0)) == WatchChannel::Receive::event) {
      if (!discarded.rescan) config.stats->unhandled.fetch_sub(1);
    }
    bool done = false;
    try {
      auto result = config.provider->first_sync();
      if (result) {
        done = true;
      } else if (result.error().kind != ProviderErrorKind::not_ready) {
        client::log::info(kWatchTarget, "eerste synchronisatie lukte niet, later opnieuw",
                          {{"fout", result.error().text()}});
      }
    } catch (...) {
      client::log::warn(kWatchTarget, "eerste synchronisatie: paniek opgevangen");
    }
    if (done) break;
    if (wait_or_stop(*control, config.retry_delay)) return;
  }
  // B. Passes.
  config.first_sync->set();
  PassHandler handler(config, *control);
  bool handed_since_return = false;
  for (;;) {
    if (control->stop.load()) return;
    // Runs on each round, so also while nothing changes, about once per kBatchWait.
    config.fs->restore_pending_pins();
    WatchEvent first;
    const auto got = channel->receive(first, kBatchWait);
    if (got == WatchChannel::Receive::disconnected) return;
    if (got == WatchChannel::Receive::timeout) {
      // What the pass in hand holds back is known once it is handled.
      if (handler.busy()) continue;
      // Leftovers fall through with nothing gathered beyond what the next receives bring, so
      // held-back names are tried again without a new event.
      if (!handler.has_leftovers()) {
        // A burst has ended: what handling it freed goes back to the system.
        if (std::exchange(handed_since_return, false)) (void)cf::return_free_memory();
        continue;
      }
    }
    handed_since_return = true;
    std::vector<WatchEvent> gathered;
    if (got == WatchChannel::Receive::event) gathered.push_back(std::move(first));
    const auto opened = std::chrono::steady_clock::now();
    // The cast cuts to whole seconds: 1.9 s counts as 1 and goes on, 2.0 s ends the loop. A steady
    // stream is thus handed over after about two seconds, a short burst after 250 ms of quiet.
    while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened).count() <= 1) {
      WatchEvent more;
      const auto next = channel->receive(more, kBatchWait);
      if (next == WatchChannel::Receive::disconnected) return;
      if (next == WatchChannel::Receive::timeout) break;
      gathered.push_back(std::move(more));
    }
    if (control->stop.load()) return;
    // The pass before ends first: its held-back names open this batch.
    handler.wait_idle();
    handler.hand(std::move(gathered));
  }
}

}  // namespace

// At least 64 bytes, rounded up to whole 32-bit words as the system aligns its records: 0 gives
// 64, 65 gives 68, 4096 stays.
std::size_t watch_buffer_size(std::size_t asked) { return (std::max<std::size_t>(asked, 64) + 3) / 4 * 4; }

// One entry per path key, in the order of first appearance; at_key holds each one's place in out.
std::vector<MergedChange> merge_changes(std::vector<WatchEvent> batch) {
  std::vector<MergedChange> out;
  std::map<std::string, std::size_t> at_key;
  for (WatchEvent& event : batch) {
    if (event.rescan) continue;
    auto [at, fresh] = at_key.try_emplace(path_key(event.path), out.size());
    if (fresh) {
      out.push_back(MergedChange{event.kind, std::move(event.path)});
      continue;
    }
    MergedChange& merged = out[at->second];
    if (event.kind == ChangeKind::gone) {
      merged.kind = ChangeKind::gone;
      continue;
    }
    // Appeared outlasts a later modified, so a new file that is then written stays new. Only gone
    // replaces it: appeared, gone, modified ends as modified, and gone, appeared ends as appeared.
    if (merged.kind != ChangeKind::appeared) merged.kind = event.kind;
    // A name that is there again is there in its newest spelling: the old
    // spelling of a case-only rename would read as a rename back.
    merged.path = std::move(event.path);
  }
  return out;
}

// A rename comes as two records and so as two events: the old name is gone, the new one appeared.
// An unknown action counts as modified.
ChangeKind change_kind_of(std::uint32_t action) {
  switch (action) {
    case cf::kFileActionAdded:
    case cf::kFileActionRenamedNewName: return ChangeKind::appeared;
    case cf::kFileActionRemoved:
    case cf::kFileActionRenamedOldName: return ChangeKind::gone;
    default: return ChangeKind::modified;
  }
}

std::vector<WatchEvent> parse_notify_records(std::span<const std::uint8_t> buffer, std::size_t length) {
  std::vector<WatchEvent> out;
  const std::size_t usable = std::min(length, buffer.size());
  std::size_t offset = 0;
  // A record is 12 bytes of next offset, action and name length in bytes, then the name. One whose
  // header or name runs past usable ends the parse; the records before it are kept.
  while (offset + 12 <= usable) {
    const std::uint32_t next = u32_at(buffer, offset);
    const std::uint32_t action = u32_at(buffer, offset + 4);
    const std::uint32_t name_length = u32_at(buffer, offset + 8);
    if (offset + 12 + name_length > usable) break;
    out.push_back(WatchEvent{false, from_utf16(buffer.subspan(offset + 12, name_length)), change_kind_of(action)});
    if (next == 0) break;
    // Counted from the start of this record: a 10-byte name ends at 22, and the next record may
    // start at 24.
    offset += next;
  }
  return out;
}

bool WatchChannel::send(WatchEvent event) {
  {
    std::lock_guard lock(lock_);
    if (receiver_gone_) return false;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
  return true;
}

// Events still queued come out before disconnected is told, even when the sender has gone.
WatchChannel::Receive WatchChannel::receive(WatchEvent& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(lock_);
  ready_.wait_for(lock, wait, [&] { return !events_.empty() || sender_gone_; });
  if (!events_.empty()) {
    out = std::move(events_.front());
    events_.pop_front();
    return Receive::event;
  }
  return sender_gone_ ? Receive::disconnected : Receive::timeout;
}

void WatchChannel::drop_sender() {
  {
    std::lock_guard lock(lock_);
    sender_gone_ = true;
  }
  ready_.notify_all();
}

// Under the same lock as send, so no event can slip in after the clear.
void WatchChannel::drop_receiver() {
  std::lock_guard lock(lock_);
  receiver_gone_ = true;
  events_.clear();
}

// The flag goes up before the cancel, so the aborted read finds it set. Taking the lock before the
// notify also means a thread in wait_stopped has either seen the flag or is already waiting for
// the wake.
void WatchControl::request_stop() {
  stop.store(true);
  {
    std::lock_guard guard(lock);
    if (open_dir != nullptr) files.cancel_io(*open_dir);
  }
  wake.notify_all();
}

bool WatchControl::wait_stopped(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock);
  return wake.wait_for(guard, limit, [&] { return stop.load(); });
}

// Does nothing on a handle without control, and a second stop finds no thread left to join.
void WatcherHandle::stop() {
  if (!control_) return;
  control_->request_stop();
  if (watcher_.joinable()) watcher_.join();
  if (worker_.joinable()) worker_.join();
}

tl::expected<WatcherHandle, std::error_code> spawn_watcher_threads(cf::CloudFiles& files, WatchConfig config) {
  auto control = std::make_shared<WatchControl>(files);
  auto channel = std::make_shared<WatchChannel>();
  std::thread watcher;
  std::thread worker;
  const std::size_t buffer_size = watch_buffer_size(config.buffer_size);
  try {
    // Copies root and stats, because config itself is moved into the worker below.
    watcher = std::thread([control, root = config.root, buffer_size, channel, stats = config.stats] {
      name_this_thread("lockwren-bewaker");
      watch_directory(control, root, buffer_size, channel, stats);
      channel->drop_sender();
    });
  } catch (const std::system_error& error) {
    return tl::unexpected(error.code());
  }
  try {
    worker = std::thread([channel, config = std::move(config), control]() mutable {
      name_this_thread("lockwren-bewaker-werk");
      run_watch_worker(channel, std::move(config), control);
    });
  } catch (const std::system_error& error) {
    // Makes the watcher's next send fail. The detached thread has its own shares of control,
    // channel and stats, so they outlive this function.
    channel->drop_receiver();
    watcher.detach();  // ends after its next read that returns names
    return tl::unexpected(error.code());
  }
  return WatcherHandle(std::move(control), std::move(watcher), std::move(worker));
}

Classified classify_change(const std::string& path, ChangeKind kind, const CfOutcome<PlaceholderInfo>& info,
                           std::optional<std::pair<bool, bool>> remembered) {
  Classified out;
  // No information means no change and nothing to remember, so the caller also forgets the path's
  // pins.
  if (!info) return out;
  if (!info->is_placeholder) {
    out.changes.push_back({info->is_dir ? LocalChange::Tag::new_folder : LocalChange::Tag::new_file, path});
    return out;
  }
  const std::pair<bool, bool> now{info->pinned, info->unpinned};
  // Remembered {true, false} and now {false, false} is a change, and the path is then forgotten.
  // Without a memory, either pin counts as a change.
  const bool pin_changed = remembered ? *remembered != now : (info->pinned || info->unpinned);
  if (pin_changed) out.changes.push_back({LocalChange::Tag::pin_changed, path});
  // A modified file that is in sync has no content to report; one that appeared is reported even
  // when in sync.
  if (!(kind == ChangeKind::modified && info->in_sync)) out.changes.push_back({LocalChange::Tag::changed, path});
  // Neither pin is what an unremembered path means: only pins are kept, so
  // a burst of new files leaves nothing behind for each.
  if (now.first || now.second) out.remember = now;
  return out;
}

}  // namespace lockwren::provider::win
