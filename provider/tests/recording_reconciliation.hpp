/*
 * Takes the place of the reconciliation so that a test can see which calls arrive, from whatever
 * thread, and decide their outcome. The recorded calls store their arguments under mu or raise an
 * atomic counter, and then notify, which wakes a test waiting in wait_until. The hooks and
 * verdicts are plain fields read without the lock, so a test sets them before other threads can
 * call in. An empty hook is skipped and the call succeeds.
 */
#pragma once
// A recording stand-in for the reconciliation: every call is counted and
// kept; what fetch_file, first_sync and the verdicts do is set per test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lockwren/provider/reconciliation.hpp>

namespace lockwren::provider::test {

class RecordingReconciliation : public Reconciliation {
 public:
  std::function<void(std::span<const std::uint8_t>, const std::string&, HydrationSink&)> on_fetch;
  std::function<tl::expected<void, ProviderError>()> on_first_sync;
  std::function<void(const LocalChange&)> on_change;
  win::CallbackVerdict delete_verdict = win::CallbackVerdict::allow;
  win::CallbackVerdict rename_verdict = win::CallbackVerdict::allow;

  tl::expected<void, ProviderError> first_sync() override {
    // Counted and announced before the hook runs, so a test can wait for the start of a first sync
    // that its hook is still holding up.
    first_syncs.fetch_add(1);
    notify();
    return on_first_sync ? on_first_sync() : tl::expected<void, ProviderError>{};
  }
  void handle_local_changes(const LocalChange& change) override {
    {
      // The inner scope frees mu before the hook and notify. notify locks mu again, and a
      // std::mutex must not be locked twice by one thread.
      std::lock_guard lock(mu);
      changes.push_back(change);
    }
    // Here the hook runs before the wake-up, unlike in first_sync and fetch_file.
    if (on_change) on_change(change);
    notify();
  }
  void handle_local_change_burst(const std::vector<LocalChange>& burst) override {
    {
      std::lock_guard lock(mu);
      burst_sizes.push_back(burst.size());
    }
    // Only the burst's size is kept here; the changes are left to the base class. It is called
    // without mu, so that overrides reached from there can lock it.
    Reconciliation::handle_local_change_burst(burst);
  }
  tl::expected<void, ProviderError> reconcile_locked() override {
    full_scans.fetch_add(1);
    notify();
    return {};
  }
  void fetch_file(std::span<const std::uint8_t> identity, const std::string& relative_path,
                  HydrationSink& sink) override {
    {
      std::lock_guard lock(mu);
      // The span does not own its bytes, so they are copied for checks made after the call has
      // ended.
      fetched.push_back({std::string(identity.begin(), identity.end()), relative_path});
    }
    notify();
    if (on_fetch) on_fetch(identity, relative_path, sink);
  }
  win::CallbackVerdict notify_delete(const win::DeleteNotice& notice) override {
    {
      std::lock_guard lock(mu);
      deletes.push_back(notice);
    }
    notify();
    return delete_verdict;
  }
  void notify_delete_completion(const win::DeleteCompletion& notice) override {
    {
      std::lock_guard lock(mu);
      completions.push_back(notice);
    }
    notify();
  }
  win::CallbackVerdict notify_rename(const win::RenameNotice& notice) override {
    {
      std::lock_guard lock(mu);
      renames.push_back(notice);
    }
    notify();
    return rename_verdict;
  }
  void revoke_deletion(std::span<const std::uint8_t> identity, const std::string& path) override {
    {
      std::lock_guard lock(mu);
      revoked.push_back({std::string(identity.begin(), identity.end()), path});
    }
    notify();
  }
  void set_shared_folder_icon(std::optional<std::filesystem::path> icon) override { shared_icon = std::move(icon); }
  void set_path_callback(std::function<void(const std::vector<std::string>&)> callback) override {
    path_callback = std::move(callback);
  }
  void start_loop() override { loop_started = true; }
  // Answers at once and waits for nothing: loop_ends decides whether the loop counts as finished
  // in time.
  bool wait_loop(std::chrono::milliseconds) override { return loop_ends; }
  void request_stop() override { stop_requested.store(true); }
  // Neither this nor request_stop notifies. A wait_until on wakes or stop_requested looks again
  // when some other call notifies or when its limit runs out.
  void wake() override { wakes.fetch_add(1); }
  ProviderStatus status() override { return {}; }
  std::vector<std::uint8_t> take_notice_codes() override { return {}; }
  std::vector<SharedFolderQuestion> take_shared_folder_questions() override { return {}; }
  std::optional<std::string> discard_shared_folder(const std::string&, bool) override { return std::nullopt; }

  template <class P>
  bool wait_until(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The predicate runs with mu held, so it may read the vectors directly but must not call
    // anything here that locks mu. The result is false if it still does not hold at the limit.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return predicate(); });
  }
  void notify() {
    // The lock matters for the atomic counters, which change outside mu. Without it a notification
    // could fall between a waiter's check and its sleep and be lost.
    std::lock_guard lock(mu);
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  // The vectors of recorded calls are guarded by mu; a test reads them inside wait_until or with
  // the lock held while calls may still arrive.
  std::vector<LocalChange> changes;
  std::vector<std::pair<std::string, std::string>> fetched;  // identity, relative path
  std::vector<win::DeleteNotice> deletes;
  std::vector<win::DeleteCompletion> completions;
  std::vector<win::RenameNotice> renames;
  std::vector<std::pair<std::string, std::string>> revoked;
  std::atomic<int> first_syncs{0};
  std::atomic<int> full_scans{0};
  std::vector<std::size_t> burst_sizes;  // changes handed over per burst, under mu
  std::atomic<int> wakes{0};
  std::atomic<bool> stop_requested{false};
  std::optional<std::filesystem::path> shared_icon;
  std::function<void(const std::vector<std::string>&)> path_callback;
  bool loop_started = false;
  bool loop_ends = true;
};

}  // namespace lockwren::provider::test
