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
    Waiter me{std::move(entry), std::nullopt, nullptr, false};
    std::unique_lock lock(mutex_);
    waiting_.push_back(&me);
    while (!me.done) {
      if (committing_) {
        ended_.wait(lock);
        continue;
      }
      committing_ = true;
      std::vector<Waiter*> group;
      group.swap(waiting_);
      lock.unlock();
      std::vector<Entry> entries;
      entries.reserve(group.size());
      for (Waiter* w : group) entries.push_back(w->entry);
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
      ended_.notify_all();
    }
    if (me.error) std::rethrow_exception(me.error);
    return std::move(*me.outcome);
  }

  // Callers waiting for the next commit.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  struct Waiter {
    Entry entry;
    std::optional<Outcome> outcome;
    std::exception_ptr error;
    bool done = false;
  };
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Waiter*> waiting_;
  bool committing_ = false;
};

}  // namespace lockwren::testserver
