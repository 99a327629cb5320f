/*
 * Counts a user in before it blocks and out after it releases, so an entry is erased only when
 * nobody can still touch its mutex.
 */
#include "folder_locks.hpp"

namespace lockwren::testserver {

FolderLocks::Guard FolderLocks::lock(const Id& folder) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mutex_);
    entry = &entries_[folder];
    ++entry->users;
  }
  // Waits without mutex_, so one busy folder does not hold up the others.
  entry->mutex.lock();
  return Guard(*this, folder, *entry);
}

void FolderLocks::Guard::unlock() {
  if (!entry_) return;
  entry_->mutex.unlock();
  std::lock_guard lock(locks_->mutex_);
  if (--entry_->users == 0) locks_->entries_.erase(folder_);
  entry_ = nullptr;
}

std::size_t FolderLocks::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace lockwren::testserver
