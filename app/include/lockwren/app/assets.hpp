#pragma once
// The page the window shows: index.html, app.js, app.css and logo.svg from
// app/ui, stored Brotli-compressed in the program (the table is generated at
// build time by lockwren-embed), and the one resolver that turns a request
// path of the page's origin into the bytes, type and policy to answer with.
//
// Everything here is constant data or a pure function of its argument: safe
// to call from any thread, nothing cached, nothing read from disk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace lockwren::app {

// One embedded page file.
struct PageAsset {
  std::string_view key;                  // "/app.js": its path under app/ui with a leading "/"
  std::span<const std::uint8_t> brotli;  // one raw Brotli stream
  std::size_t plain_size = 0;            // bytes after decompression
  std::string_view content_type;         // "text/javascript"; chosen by the key's extension at build time
};

// The table, sorted by key.
std::span<const PageAsset> page_assets();

// The asset stored under exactly `key`, or nullptr.
const PageAsset* find_page_asset(std::string_view key);

// The plain bytes of an asset. The streams are built with the program, so an
// error here is a build fault; the text says which asset.
tl::expected<std::string, std::string> decompress_asset(const PageAsset& asset);

// "'sha256-<base64 of SHA-256(app.js)>'" (53 characters) of this build's app.js.
std::string_view app_js_hash_source();

// The policy without hash sources, and the policy an HTML response carries:
// the same with app_js_hash_source() added to script-src.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:";
std::string content_security_policy();

// What a request of the page's origin is answered with.
struct ServedAsset {
  std::string key;                 // the asset served, e.g. "/index.html" for a fallback
  std::string body;                // its plain bytes
  std::string_view content_type;   // the served asset's type, never guessed from the request
  std::optional<std::string> csp;  // set exactly for HTML: the Content-Security-Policy header value
};

// Resolves a request path (without query or fragment): one trailing "/" is
// removed and the rest percent-decoded (an invalid escape leaves the path as
// it was); empty means "index.html", else one leading "/" is dropped; then
// "/<path>", "/<path>.html", "/<path>/index.html" and "/index.html" are tried
// in that order. Since "/index.html" always exists, every unknown path is
// answered with the page as text/html. The error side carries "asset not
// found: <path>" or a decompression failure, neither of which this table can
// produce.
tl::expected<ServedAsset, std::string> resolve_asset(std::string_view path);

}  // namespace lockwren::app
