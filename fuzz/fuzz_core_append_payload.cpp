// Append payloads. A payload that decodes holds 1 to 1,000 versions, and its
// version list must be the one the content payload writer gives for them.
#include <lockwren/core/content_payload.hpp>

#include <lockwren/core/labels.hpp>

#include <algorithm>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto payload = core::decode_append_payload(input);
  if (!payload) {
    require(payload.error() == core::CoreError::malformed());
    return 0;
  }
  require(!payload->versions.empty() && payload->versions.size() <= core::kMaxPayloadVersions);
  // Both payloads share the version list: compare it without the labels and
  // without the content payload's removed count.
  const Bytes content = core::content_payload(payload->versions, {});
  const ByteView list = ByteView(content).subspan(4 + core::labels::kContentPayload.size());
  const ByteView own = input.subspan(4 + core::labels::kAppendPayload.size());
  require(own.size() + 4 == list.size() && std::equal(own.begin(), own.end(), list.begin()));
  return 0;
}
