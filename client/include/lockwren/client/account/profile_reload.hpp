#pragma once
// Taking over what another process of the same user wrote into the login
// profile: its tokens, and the trust data it gained (pins, known heads, the
// root folder), merged so that nothing this process knows is lowered.
#include <filesystem>

#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/errors/client_error.hpp>

namespace lockwren::client {

// A login session's hold on its profile.
struct ProfileContext {
  std::filesystem::path data_dir;
  Profile profile;
  ProfileId user_id{};
  ProfileId writer_id{};
  core::Key32 kek;
};

enum class ReloadOutcome { merged, profile_gone };

// Reads "profiel.json" and merges it into secrets: both tokens are the
// file's; a pin of the file is taken when memory has none for that user, or
// when the file's is confirmed and memory's not, or first seen later; a head
// when memory has none or a lower seq; the root folder when memory has none.
// No file: nothing changes (profile_gone). Another login's profile: Refused
// "Het profiel is intussen vervangen door een andere login; probeer het
// opnieuw.".
ClientResult<ReloadOutcome> reload_profile_secrets(const ProfileContext& context, ProfileSecrets& secrets);

// The same under the profile lock, then the merged secrets are written back.
// A profile that is gone (another process signed out) is not written again:
// Refused "Er staat geen profiel meer; log opnieuw in.".
ClientResult<void> reload_profile_secrets_locked(ProfileContext& context, ProfileSecrets& secrets);

}  // namespace lockwren::client
