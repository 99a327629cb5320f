// Membership payloads: strict decoding, decode then encode gives the input,
// and a link that carries the input, signed by the owner's device, is either
// applied or refused with one of the rules' errors, never anything else.
#include <lockwren/core/folder_state.hpp>
#include <lockwren/core/membership_payload.hpp>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto payload = core::decode_link_payload(input);
  std::uint8_t kind = 2;
  if (!payload) {
    require(payload.error() == core::CoreError::malformed());
  } else {
    kind = core::membership_kind(*payload);
    require(kind >= 2 && kind <= 8);
    require(core::membership_payload(*payload) == to_bytes(input));
  }

  static const core::FolderState state = fuzz_folder_state();
  static const core::KeysOf keys_of = fuzz_keys_of();
  auto next = core::apply_link(state, fuzz_link(state, kind, input), input, keys_of);
  if (!next) {
    auto error = next.error().kind();
    require(error == core::CoreErrorKind::Malformed || error == core::CoreErrorKind::NotAllowed ||
            error == core::CoreErrorKind::BadSignature || error == core::CoreErrorKind::ChainBroken);
    return 0;
  }
  require(payload.has_value());
  require(next->anchor_seq == 2 && next->owner != ByteArray<16>{});
  require(next->members.contains(next->owner));
  require(next->members.at(next->owner) == core::Role::Owner);
  return 0;
}
