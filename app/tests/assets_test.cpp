// The embedded page: the stored streams against their sources, the script
// hash, and the resolver's answers.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sodium.h>

#include <lockwren/app/assets.hpp>
#include <lockwren/app/linux_words.hpp>

#include <gtest/gtest.h>

namespace lockwren::app::assets_test {
namespace {

// The source file as the page holds it: markup and script in this build's words.
std::string source_file(std::string_view key) {
  // The leading slash is dropped because joining an absolute path would replace the directory:
  // "/app.js" is read as app.js inside LOCKWREN_UI_DIR. Binary mode keeps the bytes as they are.
  std::ifstream in(std::filesystem::path(LOCKWREN_UI_DIR) / std::string(key.substr(1)), std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  // Style sheets and images are compared byte for byte; only markup and script have their words
  // replaced.
  return key.ends_with(".html") || key.ends_with(".js") ? in_linux_words(text) : text;
}

TEST(PageAssets, EveryStreamDecompressesToItsSourceFile) {
  const auto table = page_assets();
  ASSERT_EQ(table.size(), 4u);
  std::vector<std::string> keys;
  for (const PageAsset& asset : table) {
    keys.emplace_back(asset.key);
    auto plain = decompress_asset(asset);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, source_file(asset.key)) << asset.key;
    // A source that cannot be opened reads as empty text and would equal an empty stream, so
    // emptiness is ruled out separately.
    EXPECT_FALSE(plain->empty());
    EXPECT_LT(asset.brotli.size(), asset.plain_size) << asset.key;
  }
  // Pins the order as well as the set of keys, so a file added to the page has to be added here
  // and to the count above.
  EXPECT_EQ(keys, (std::vector<std::string>{"/app.css", "/app.js", "/index.html", "/logo.svg"}));
}

// The page names no Windows place, program or part of its desktop: every
// entry of the table took.
TEST(PageAssets, ThePageSaysTheLinuxWordsOfTheTable) {
  auto page = decompress_asset(*find_page_asset("/index.html"));
  ASSERT_TRUE(page);
  for (const std::string_view windows_word :
       {"Verkenner", "Windows", "Snelle toegang", "Deze pc", "Netwerk", "rechtsonder bij de klok"}) {
    EXPECT_EQ(page->find(windows_word), std::string::npos) << windows_word;
  }
  // Missing Windows words alone would also pass on a page that lost the sentences, so the Linux
  // words are looked for too. The index 2 ties this check to the order of kLinuxWords.
  EXPECT_NE(page->find(kFileManagerSidebar), std::string::npos);
  EXPECT_NE(page->find("in je bestandsbeheer, links in de kolom"), std::string::npos);
  EXPECT_NE(page->find(kLinuxWords[2].here), std::string::npos);
}

TEST(PageAssets, ContentTypesFollowTheKeys) {
  EXPECT_EQ(find_page_asset("/app.css")->content_type, "text/css");
  EXPECT_EQ(find_page_asset("/app.js")->content_type, "text/javascript");
  EXPECT_EQ(find_page_asset("/index.html")->content_type, "text/html");
  EXPECT_EQ(find_page_asset("/logo.svg")->content_type, "image/svg+xml");
  // The lookup is exact: case counts and the leading slash is required. resolve_asset is more
  // lenient, as its table below shows.
  EXPECT_EQ(find_page_asset("/APP.JS"), nullptr);
  EXPECT_EQ(find_page_asset("app.js"), nullptr);
}

// Computes the hash anew from the source in this build's words, because a browser hashes the
// script text it receives, not the file in the source tree.
TEST(PageAssets, ScriptHashIsTheSha256OfTheSourceScript) {
  const std::string script = source_file("/app.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The length macro counts the closing zero byte, so b64 can be read as a C string.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  const std::string expected = "'sha256-" + std::string(b64) + "'";

  EXPECT_EQ(app_js_hash_source(), expected);
  // The opening quote and "sha256-" take 8 characters, the base64 of 32 bytes takes 44 with its
  // padding, and the closing quote 1: 53 together.
  EXPECT_EQ(app_js_hash_source().size(), 53u);
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; style-src 'self'; script-src 'self' " + expected + "; img-src 'self' data:");
}

TEST(ResolveAsset, PathsTable) {
  // The first rows give other spellings of a stored key: a missing slash, a missing .html, a
  // trailing slash, a percent escape in either case. What matches no key gets the page, and so do
  // a double slash, a bad escape, a zero byte and a path with "..": "/../app.js" is not folded
  // into "/app.js".
  const struct {
    std::string_view path;
    std::string_view key;
    std::string_view type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/app.js/", "/app.js", "text/javascript"},
      {"/app%2Ejs", "/app.js", "text/javascript"},
      {"/app%2ejs", "/app.js", "text/javascript"},
      {"/app.css", "/app.css", "text/css"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/status", "/index.html", "text/html"},
      {"/welkom/", "/index.html", "text/html"},
      {"/a/b/c", "/index.html", "text/html"},
      {"//app.js", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
      {"/%00", "/index.html", "text/html"},
      {"/../app.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = resolve_asset(c.path);
    ASSERT_TRUE(served) << c.path << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    EXPECT_EQ(served->body, source_file(c.key)) << c.path;
    // The policy goes with the page only; scripts, styles and images are served without one.
    EXPECT_EQ(served->csp.has_value(), c.type == "text/html") << c.path;
  }
}

// A missing script or style is answered with the page, typed as the page:
// the type belongs to what is served, not to the name that was asked for.
TEST(ResolveAsset, UnknownPathWithAKnownExtensionIsServedAsThePage) {
  // "/app.js.map" begins with a stored key, which is not enough: the whole path has to match.
  for (std::string_view path : {"/x.js", "/missing.css", "/foto.svg", "/app.js.map"}) {
    auto served = resolve_asset(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->content_type, "text/html") << path;
    ASSERT_TRUE(served->csp) << path;
    EXPECT_EQ(*served->csp, content_security_policy());
  }
}

TEST(ResolveAsset, PagePolicyHoldsTheHashOfTheStoredScript) {
  auto page = resolve_asset("/index.html");
  auto script = resolve_asset("/app.js");
  ASSERT_TRUE(page && script);
  // Looks at the policy sent with the page rather than at the function that builds it, so a page
  // served with another policy would fail here.
  EXPECT_NE(page->csp->find(std::string(app_js_hash_source())), std::string::npos);
  EXPECT_EQ(page->csp->find("'unsafe-inline'"), std::string::npos);
  EXPECT_FALSE(script->csp);
}

}  // namespace
}  // namespace lockwren::app::assets_test
