#pragma once
// The login profile on disk, in the data directory:
//   "profiel.json"                   the profile (profile.hpp)
//   "profiel.json.<16 hex>.tmp"      the next profile while it is written
//   "profiel.lock"                   empty; only its lock matters
//
// Writes go to a new temporary file, which is synced, renamed over
// "profiel.json" and followed by a sync of the directory, so a reader (and a
// machine that loses power) sees the old file or the new one, never a torn
// one. A failed write removes its temporary file and leaves the old profile.
//
// The profile lock is an exclusive open-file-description lock (F_OFD_SETLK)
// on the whole of "profiel.lock": it excludes other processes and also other
// handles in this process, and it lives exactly as long as the ProfileLock
// that holds it; the kernel releases it when a holder dies. A change of the
// profile is read-modify-write under the lock: lock, read_profile,
// open_profile_secrets, change, write_profile, drop the lock.
//
// Every call blocks the calling thread for its file work (lock_profile_blocking
// as long as another holder keeps the lock); asynchronous callers run it on
// the blocking pool. Failures carry the store's Dutch texts; the operating
// system's error code is dropped.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include <lockwren/client/account/profile.hpp>
#include <lockwren/core/random.hpp>

namespace lockwren::client {

inline constexpr std::string_view kProfileFileName = "profiel.json";
inline constexpr std::string_view kProfileLockName = "profiel.lock";
// The files the application keeps protected beside the profile.
inline constexpr std::string_view kKekFileName = "kek.dpapi";
inline constexpr std::string_view kRecoveryCheckFileName = "herstelcontrole.dpapi";
inline constexpr std::string_view kDeviceFileName = "apparaat.dpapi";
// A profile read again finds no file: another process signed out.
inline constexpr std::string_view kProfileGoneText = "Er staat geen profiel meer; log opnieuw in.";
inline constexpr std::string_view kProfileStoreTarget = "lockwren_client::account::profile_store";

// A held profile lock: an open handle of "profiel.lock" with the exclusive
// lock on it. Dropping it closes the handle, which is the only way the lock
// ends; a lock taken on a ProfileLockFile's handle unlocks that handle
// instead, which stays open.
class ProfileLock {
 public:
  ProfileLock() = default;
  explicit ProfileLock(int fd) noexcept : fd_(fd) {}
  ProfileLock(ProfileLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), kept_handle_(std::exchange(other.kept_handle_, false)) {}
  ProfileLock& operator=(ProfileLock&& other) noexcept;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock();

  bool held() const noexcept { return fd_ >= 0; }
  // Lets go of the lock now (idempotent).
  void release() noexcept;

 private:
  friend class ProfileLockFile;
  ProfileLock(int fd, bool kept_handle) noexcept : fd_(fd), kept_handle_(kept_handle) {}

  int fd_ = -1;
  bool kept_handle_ = false;
};

// "profiel.lock" opened once and kept open, for an owner that takes the lock
// before every request: a lock is then a lock and an unlock call, not an
// open, a lock and a close. All locks taken through one ProfileLockFile share
// its handle and so do not exclude each other: the owner serialises them, and
// drops every ProfileLock of it before the ProfileLockFile. Not thread-safe.
class ProfileLockFile {
 public:
  explicit ProfileLockFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~ProfileLockFile();
  ProfileLockFile(const ProfileLockFile&) = delete;
  ProfileLockFile& operator=(const ProfileLockFile&) = delete;

  // As try_lock_profile, on the kept handle (opened here when there is none).
  ClientResult<std::optional<ProfileLock>> try_lock();
  // Closes the handle (while no lock of it is held), so that the next lock
  // opens "profiel.lock" anew: for an owner that found the directory changed.
  void reopen_next() noexcept;

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
};

// Creates the directory and its missing parents; an existing one is success.
// "Kon de thuismap niet aanmaken."
ClientResult<void> create_profile_dir(const std::filesystem::path& dir);

// None when there is no "profiel.json" (or no directory). "Kon het profiel
// niet lezen." for another read failure; the damaged profile when it does
// not parse. The sealed part is not opened.
ClientResult<std::optional<Profile>> read_profile(const std::filesystem::path& dir);
// What tells one "profiel.json" from the next without reading it: the file
// is only ever replaced whole, by a new file (inode), and a rewrite changes
// its size or modification time besides.
struct ProfileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  friend bool operator==(const ProfileStamp&, const ProfileStamp&) = default;
};
// The stamp of "profiel.json" now; none when it cannot be looked at (no file).
std::optional<ProfileStamp> profile_stamp(const std::filesystem::path& dir);

// The text of "profiel.json" as read_profile reads it, not parsed yet (the
// same failures but the damaged profile), read to its end. With stamp given,
// the stamp of the very file read is put there.
ClientResult<std::optional<std::string>> read_profile_text(const std::filesystem::path& dir,
                                                           ProfileStamp* stamp = nullptr);

// Seals secrets into profile.sealed (kept in memory whatever happens next)
// and replaces "profiel.json". "Kon het profiel niet opbouwen.", "Kon de
// thuismap niet aanmaken.", "Kon het profiel niet wegschrijven." (the file
// was not moved into place). A failed directory sync after the rename is
// only a warning: the new profile is in place. Takes no lock: the caller
// holds it.
ClientResult<void> write_profile(const std::filesystem::path& dir, Profile& profile, const core::Key32& kek,
                                 const ProfileSecrets& secrets);

// Creates the directory when needed and opens (creating, never truncating)
// "profiel.lock" without locking it. "Kon het profielslot niet openen."
ClientResult<ProfileLock> open_profile_lock(const std::filesystem::path& dir);

// Waits without a time limit for the lock. "Kon het profielslot niet nemen."
ClientResult<ProfileLock> lock_profile_blocking(const std::filesystem::path& dir);

// One attempt without waiting: the held lock, or none when another handle
// holds it. "Kon het profielslot niet nemen." for any other failure.
ClientResult<std::optional<ProfileLock>> try_lock_profile(const std::filesystem::path& dir);

namespace detail {
// write_profile's file steps with the rename replaceable, for tests that
// make the rename fail. rename returns 0 or an errno value.
using RenameStep = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
// The directory sync after the rename: 0 or an errno value; empty: the real one.
using SyncDirStep = std::function<int(const std::filesystem::path& dir)>;
ClientResult<void> write_profile_file(const std::filesystem::path& dir, std::string_view text,
                                      core::RandomSource& random, const RenameStep& rename,
                                      const SyncDirStep& sync_dir = {});
}  // namespace detail

}  // namespace lockwren::client
