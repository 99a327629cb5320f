// The resolver over the generated asset table (page_assets() and
// app_js_hash_source() are defined in the generated page_assets.cpp).
#include <algorithm>

#include <boost/url/pct_string_view.hpp>
#include <brotli/decode.h>

#include <lockwren/app/assets.hpp>

namespace lockwren::app {

// Turns a request path into a page asset ready to serve. resolve_asset tries candidate keys in the
// table, unpacks the Brotli body of the first match and, for HTML, adds the policy that admits the
// page's script by hash. The lookup is a binary search, so the table must stay sorted by key in
// string_view order.
const PageAsset* find_page_asset(std::string_view key) {
  const auto table = page_assets();
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const PageAsset& a, std::string_view k) { return a.key < k; });
  return it != table.end() && it->key == key ? &*it : nullptr;
}

tl::expected<std::string, std::string> decompress_asset(const PageAsset& asset) {
  // One byte of room beyond the known size tells a stream that is too long.
  std::string out(asset.plain_size + 1, '\0');
  std::size_t size = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                                             reinterpret_cast<std::uint8_t*>(out.data()));
  // On entry size is the buffer's room, afterwards the bytes written. With plain_size 100 the room
  // is 101, so a 101-byte result succeeds in Brotli and is refused here.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) {
    return tl::unexpected("asset not readable: " + std::string(asset.key));
  }
  out.resize(size);
  return out;
}

std::string content_security_policy() {
  constexpr std::string_view script = "script-src 'self'";
  std::string policy(kBasePolicy);
  policy.insert(policy.find(script) + script.size(), " " + std::string(app_js_hash_source()));
  return policy;
}

tl::expected<ServedAsset, std::string> resolve_asset(std::string_view path) {
  if (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  std::string decoded(path);
  // A path with malformed percent escapes is looked up as it came.
  if (const auto pct = boost::urls::make_pct_string_view(path)) {
    decoded = pct->decode();
  }
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }

  const PageAsset* asset = nullptr;
  // "/map/" becomes "map" and tries "/map", "/map.html", "/map/index.html", then "/index.html"; an
  // unknown path thus gets the start page.
  for (const std::string& key :
       {"/" + decoded, "/" + decoded + ".html", "/" + decoded + "/index.html", std::string("/index.html")}) {
    if ((asset = find_page_asset(key)) != nullptr) {
      break;
    }
  }
  if (asset == nullptr) {
    return tl::unexpected("asset not found: " + decoded);
  }
  auto body = decompress_asset(*asset);
  if (!body) {
    return tl::unexpected(std::move(body.error()));
  }
  ServedAsset served{std::string(asset->key), std::move(*body), asset->content_type, std::nullopt};
  if (served.content_type == "text/html") {
    served.csp = content_security_policy();
  }
  return served;
}

}  // namespace lockwren::app
