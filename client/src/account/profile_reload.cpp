/*
 * Merges the secrets in the profile file into the copy held in memory, so that a later write does
 * not undo what another process stored. The plain reload takes no lock, which lets a caller that
 * already holds it use it; the locked variant takes the lock, merges and writes the result back.
 */
#include <lockwren/client/account/profile_reload.hpp>

#include <lockwren/client/account/profile_store.hpp>

namespace lockwren::client {

ClientResult<ReloadOutcome> reload_profile_secrets(const ProfileContext& context, ProfileSecrets& secrets) {
  auto read = read_profile(context.data_dir);
  if (!read) return tl::unexpected(std::move(read.error()));
  if (!*read) return ReloadOutcome::profile_gone;
  if ((*read)->user_id != context.user_id || (*read)->writer_id != context.writer_id) {
    return tl::unexpected(ClientError(
        ClientError::Refused{"Het profiel is intussen vervangen door een andere login; probeer het opnieuw."}));
  }
  // The last step that can return an error; until here the secrets in memory are untouched.
  auto file = open_profile_secrets(**read, context.kek);
  if (!file) return tl::unexpected(std::move(file.error()));

  wipe_text(secrets.refresh_token);
  wipe_text(secrets.access_token);
  // The file's tokens win even when they are empty, since another process may have renewed them.
  secrets.refresh_token = file->refresh_token;
  secrets.access_token = file->access_token;
  for (auto& [user, pin] : file->pins) {
    auto it = secrets.pins.find(user);
    if (it == secrets.pins.end()) {
      // With equal first_seen a confirmed pin in memory stays; a file pin seen at 200 replaces one
      // seen at 100.
      secrets.pins.emplace(user, std::move(pin));
    } else if ((pin.confirmed && !it->second.confirmed) || pin.first_seen > it->second.first_seen) {
      it->second = std::move(pin);  // another process confirmed or re-pinned this key
    }
  }
  for (const auto& [folder, head] : file->known_heads) {
    auto it = secrets.known_heads.find(folder);
    // A head never goes back: seq 7 in memory stays when the file says 5.
    if (it == secrets.known_heads.end() || it->second.seq < head.seq) secrets.known_heads[folder] = head;
  }
  if (!secrets.root_folder) secrets.root_folder = file->root_folder;
  return ReloadOutcome::merged;
}

ClientResult<void> reload_profile_secrets_locked(ProfileContext& context, ProfileSecrets& secrets) {
  auto lock = lock_profile_blocking(context.data_dir);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  auto reloaded = reload_profile_secrets(context, secrets);
  if (!reloaded) return tl::unexpected(std::move(reloaded.error()));
  if (*reloaded == ReloadOutcome::profile_gone) {
    return tl::unexpected(ClientError(ClientError::Refused{std::string(kProfileGoneText)}));
  }
  return write_profile(context.data_dir, context.profile, context.kek, secrets);
}

}  // namespace lockwren::client
