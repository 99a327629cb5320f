#pragma once
// Offers to one folder run one at a time. A folder's mutex lives in the map
// only while some request holds or waits for it, so the map does not grow with
// every folder the server has seen.
#include "text.hpp"

#include <cstddef>
#include <map>
#include <mutex>

namespace lockwren::testserver {

class FolderLocks {
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;
  };

 public:
  class Guard {
   public:
    Guard(FolderLocks& locks, const Id& folder, Entry& entry) : locks_(&locks), folder_(folder), entry_(&entry) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();

   private:
    FolderLocks* locks_;
    Id folder_;
    Entry* entry_;
  };

  Guard lock(const Id& folder);
  // Folders with a holder or a waiter.
  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<Id, Entry> entries_;  // map nodes stay put while others come and go
};

}  // namespace lockwren::testserver
