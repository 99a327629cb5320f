// Feeds the input to every wire-record reader. A body a reader accepts must
// write back as JSON that reads as the same record and writes as the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <lockwren/client/wire/account_replies.hpp>
#include <lockwren/client/wire/chain_records.hpp>
#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/client/wire/link_records.hpp>
#include <lockwren/client/wire/reply_envelopes.hpp>
#include <lockwren/client/wire/shared_records.hpp>
#include <lockwren/client/wire/stored_records.hpp>

namespace {
namespace wire = lockwren::client::wire;

// Runs one body through a list of record types and then through the folder description reader,
// each attempt independent of the others. A refused body is normal and just ends that attempt.
// Once a body is accepted, its written form must be readable again, and a mismatch aborts. Every
// read gets the same limit, 1,048,576.
constexpr std::size_t kLimit = 1 << 20;

template <class T>
void check(std::string_view body) {
  auto first = wire::read_json<T>(body, kLimit);
  if (!first) return;
  // The round trip starts from this text, not from the body, since accepted JSON may differ in
  // spacing or key order from what the writer gives.
  const std::string text = wire::to_json(*first);
  auto second = wire::read_json<T>(text, kLimit);
  if (!second || !(*second == *first) || wire::to_json(*second) != text) std::abort();
}

// Here the two records are compared only through their written text. That alone would not show a
// field the writer leaves out, so emails are checked separately: the first read may hold them, the
// second must not.
void check_folder_description(std::string_view body) {
  auto first = wire::read_folder_description(body, kLimit);
  if (!first) return;
  const std::string text = wire::write_folder_description(*first);
  auto second = wire::read_folder_description(text, kLimit);
  if (!second || wire::write_folder_description(*second) != text) std::abort();
  for (const auto& member : second->members) {
    if (member.email) std::abort();
  }
}

// The comma fold tries the types from left to right, and a type that refuses the body does not
// stop the rest.
template <class... T>
void check_all(std::string_view body) {
  (check<T>(body), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_all<wire::HeadJson, wire::ErrorBody, wire::TokenPair, wire::FolderSummary, wire::FolderInfo, wire::ChangeItem,
            wire::ChangesPage, wire::HeadEntry, wire::LinkInfo, wire::AppKeyInfo, wire::ContactInfo, wire::OwnDevice,
            wire::ReauthStart, wire::append_change::R, wire::list_folders::R, wire::create_folder::R,
            wire::create_app_key::R, wire::get_heads::R, wire::list_links::R, wire::list_app_keys::R,
            wire::list_devices::R, wire::get_purged::Page, wire::prelogin::R, wire::invitations_accept::R,
            wire::recovery_start::R, wire::recovery_complete::R, wire::DeviceSetupResponse, wire::SessionResponse,
            wire::PasswordResponse, wire::RecoverySecondFactorResponse, wire::TotpEnrollStart, wire::InvitationInfo,
            wire::StateRepr, wire::WriterRepr, wire::PurgedList>(body);
  check_folder_description(body);
  return 0;
}
