// Node metadata and node keys. The input is tried as a sealed metadata
// envelope and as a padded plaintext that is sealed and then opened, so the
// padding check and the payload reader see arbitrary bytes. Metadata that
// opens must pad and encode back to exactly the input, its chunk layout and
// extra entries are checked, and the extra entries must write back unchanged.
// The input is also given to the node-key opener of a two-generation ring.
#include <lockwren/core/node_extra.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/node_meta.hpp>

#include <lockwren/core/envelope.hpp>

#include <algorithm>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

namespace {

constexpr std::uint64_t kVersion = 3;

const core::FolderKeyRing& ring() {
  static const core::FolderKeyRing r = [] {
    core::FolderKeyRing out;
    out.folder_id = filled_id(kFolderId);
    for (std::uint32_t g = 1; g <= 2; ++g) {
      out.keys.emplace_back(filled_key(static_cast<std::uint8_t>(kFolderKey + g - 1)), g);
      out.appends.push_back(
          core::append_key_pair_from_seed(filled_key(static_cast<std::uint8_t>(kAppendSeed + g - 1))));
    }
    return out;
  }();
  return r;
}

bool same(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const ByteArray<16> folder = filled_id(kFolderId);
  const ByteArray<16> node = filled_id(kNodeId);
  const Key32 node_key = filled_key(kNodeKey);

  (void)core::open_node_meta(node_key, folder, node, kVersion, input);
  if (auto opened = core::open_node_key(ring(), folder, node, input)) {
    require(opened->generation == 1 || opened->generation == 2);
  }
  (void)core::mount_unit_of_extra(input);

  const Bytes aad = core::node_meta_aad(folder, node, kVersion);
  const Bytes sealed = core::seal_symmetric(node_key, aad, ByteArray<24>{}, input);
  auto meta = core::open_node_meta(node_key, folder, node, kVersion, sealed);
  if (!meta) {
    require(meta.error() == core::CoreError::malformed() || meta.error().kind() == core::CoreErrorKind::UnknownVersion);
    return 0;
  }
  // The record seals back to the same padded plaintext.
  ReplayRandom nonce(ByteView{});
  auto resealed = core::seal_node_meta(*meta, node_key, folder, node, kVersion, nonce);
  require(resealed && same(*resealed, sealed));

  (void)core::check_chunk_layout(*meta);
  auto entries = core::decode_node_extra(meta->extra);
  if (entries) {
    require(same(core::encode_node_extra(*entries), meta->extra));
    auto mount = core::mount_unit_of_extra(meta->extra);
    require(mount.has_value());
  }
  return 0;
}
