// Genesis payloads: strict decoding, decode then encode gives the input, and
// starting a chain from a link that carries the input either succeeds with a
// state that matches it or fails with one of the rules' errors.
#include <lockwren/core/folder_state.hpp>
#include <lockwren/core/genesis_payload.hpp>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto payload = core::decode_genesis_payload(input);
  if (!payload) {
    require(payload.error() == core::CoreError::malformed());
  } else {
    require(core::genesis_payload(*payload) == to_bytes(input));
  }

  const core::SignedChange link = fuzz_link(core::FolderState{}, 0, input);
  auto state = core::apply_genesis(link, input);
  if (!state) {
    auto kind = state.error().kind();
    require(kind == core::CoreErrorKind::Malformed || kind == core::CoreErrorKind::NotAllowed ||
            kind == core::CoreErrorKind::BadSignature || kind == core::CoreErrorKind::ChainBroken);
    return 0;
  }
  require(payload.has_value());
  require(state->owner == payload->owner_keys.user_id);
  require(state->ring_hash == payload->ring_hash);
  require(state->writers.size() == 1 && state->members.size() == 1);
  require(state->append_key == payload->append_cert.public_key);
  return 0;
}
