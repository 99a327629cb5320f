#pragma once
// The words of a refused membership link (the core's reason for refusing it
// locally, and the server's reasons that need a hint of what to do), the kind
// of a sharing refusal, and the checks before this device writes in a folder
// or uses a link it owns.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <lockwren/client/api/api_error.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/client/wire/link_records.hpp>
#include <lockwren/core/error.hpp>
#include <lockwren/core/writer_cert.hpp>

namespace lockwren::client {

// Refused with the sentence for the core error's reason.
ClientError writer_check_message(const core::CoreError& error);

// client_error_from_api, with a hint after the message for the server
// reasons "new-owner-writer", "unknown-account" and "revoked-device-writer".
ClientError writer_check_error(api::ApiError error);

inline constexpr std::size_t kMinLinkPasswordLength = 8;

// The kinds of a sharing refusal, numbered as the facade maps them.
enum class ActionErrorKind : std::uint8_t {
  not_shareable = 0,
  not_owner = 1,
  not_member = 2,
  already_member = 3,
  unknown_contact = 4,
  share_with_self = 5,
  owner_cannot_leave = 6,
  not_editor = 7,
  app_keys_active = 8,
  member_deleted = 9,
  invalid_expiry = 10,
  password_too_short = 11,
  not_found = 12,
  this_device = 13,
};

// The kind of a refusal's exact text; none for any text the table lacks.
std::optional<ActionErrorKind> action_error_kind(std::string_view text);

// This device's writer certificate, when it may write in the verified folder:
// a member that is no viewer, a device not revoked there, and a certificate
// that names this account and device and fits the signing seed (else
// DamagedProfile).
ClientResult<core::WriterCert> check_own_writer(const tree::UnitView& view, const tree::AccountContext& account);

// Whether the folder waits for its owner to renew the key after a member's
// access was withdrawn. The view carries it as the server's folder record
// says; the chain itself does not record it.
bool rotation_pending(const tree::UnitView& view);

// Refused "In {naam} is toegang ingetrokken; ..." while the folder waits for
// the key to be renewed: nothing may be written in it until then.
ClientResult<void> refuse_if_rotation_pending(const tree::UnitView& view);

// The owner's copy of a link's key in the folder, opened with this account's
// key; Integrity when it does not open.
ClientResult<core::SecretArray<64>> check_link_owner_copy(const tree::AccountContext& account,
                                                          const core::ByteArray<16>& folder_id,
                                                          const wire::LinkInfo& link);

// The generation of the last entry listed for the id; none when the id is
// absent or its list empty.
template <class Entry>
requires requires(const Entry& entry) { std::uint32_t{entry.generation}; }
std::optional<std::uint32_t> newest_generation(const std::map<core::ByteArray<16>, std::vector<Entry>>& entries,
                                               const core::ByteArray<16>& id) {
  auto it = entries.find(id);
  if (it == entries.end() || it->second.empty()) return std::nullopt;
  return it->second.back().generation;
}

}  // namespace lockwren::client
