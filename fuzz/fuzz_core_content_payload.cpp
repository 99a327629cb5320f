// Content payloads. A payload that decodes must write back to exactly the
// input, with no node id twice and every version within the limits.
#include <lockwren/core/content_payload.hpp>

#include <algorithm>
#include <set>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto payload = core::decode_content_payload(input);
  if (!payload) {
    require(payload.error() == core::CoreError::malformed());
    return 0;
  }
  require(payload->versions.size() <= core::kMaxPayloadVersions);
  std::set<ByteArray<16>> ids;
  for (const core::NodeVersion& v : payload->versions) {
    require(!v.chunk_ids.empty() && v.chunk_ids.size() <= core::kMaxVersionChunkIds);
    require(ids.insert(v.node_id).second);
  }
  for (const ByteArray<16>& id : payload->removed) require(ids.insert(id).second);
  const Bytes written = core::content_payload(payload->versions, payload->removed);
  require(written.size() == input.size() && std::equal(input.begin(), input.end(), written.begin()));
  return 0;
}
