#pragma once
// Group commit: callers that arrive while a commit is under way wait, and the
// next of them commits everything gathered meanwhile in one go, then answers
// each. Durable steps (syncs, a database commit) are thus shared by writes
// that come together, and no write waits for more than the commit before its
// own and its own. Thread-safe; the commit runs on one caller's thread with no
// lock held.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lockwren::testserver {

template <class Entry, class Outcome>
class GroupCommit {
 public:
  // Commits the entries of one group, answering each in the same order.
  using Commit = std::function<std::vector<Outcome>(const std::vector<Entry>&)>;

  // Returns once a commit that took `entry` has ended: its outcome, or the
  // commit's exception, which every entry of that group receives.
  Outcome run(Entry entry, const Commit& commit) {
    auto me = std::make_shared<Waiter>(std::move(entry));
    std::unique_lock lock(mutex_);
    waiting_.push_back(me);
    while (!me->done) {
      if (committing_) {
        me->woken.wait(lock);
        continue;
      }
      committing_ = true;
      std::vector<std::shared_ptr<Waiter>> group;
      group.swap(waiting_);
      lock.unlock();
      std::vector<Entry> entries;
      entries.reserve(group.size());
      for (const auto& w : group) entries.push_back(w->entry);
      std::vector<Outcome> outcomes;
      std::exception_ptr error;
      try {
        outcomes = commit(entries);
        if (outcomes.size() != entries.size()) throw std::logic_error("group commit: one outcome per entry");
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (error) {
          group[i]->error = error;
        } else {
          group[i]->outcome = std::move(outcomes[i]);
        }
        group[i]->done = true;
      }
      committing_ = false;
      // Only the callers of this group and the one that commits next are
      // woken, after the lock is let go: a wake-up for every waiter cost
      // each of them a futex call and a context switch per commit.
      std::shared_ptr<Waiter> next = waiting_.empty() ? nullptr : waiting_.front();
      lock.unlock();
      for (const auto& w : group) {
        if (w != me) w->woken.notify_one();
      }
      if (next) next->woken.notify_one();
      break;  // the committing caller is always in its own group
    }
    if (me->error) std::rethrow_exception(me->error);
    return std::move(*me->outcome);
  }

  // Callers waiting for the next commit.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  // Shared with the thread that commits it, which wakes it after letting go
  // of the lock, when the caller may already have returned.
  struct Waiter {
    explicit Waiter(Entry e) : entry(std::move(e)) {}
    Entry entry;
    std::optional<Outcome> outcome;
    std::exception_ptr error;
    bool done = false;
    std::condition_variable woken;
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> waiting_;
  bool committing_ = false;
};

}  // namespace lockwren::testserver
