#include "aead_openssl.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "sodium_init.hpp"

namespace lockwren::core::detail {
namespace {

constexpr std::size_t kTagSize = 16;
// EVP takes int lengths; pieces of 1 GiB keep whole ChaCha20 blocks per call.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// Fetched once: an implicit fetch at every init costs a store lookup per call.
const EVP_CIPHER* chacha20_poly1305() noexcept {
  static const EVP_CIPHER* const cipher = [] {
    ERR_set_mark();
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ERR_pop_to_mark();
    return fetched;
  }();
  return cipher;
}

// Freeing the context clears the provider's key and Poly1305 state.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Errors OpenSSL queues here would otherwise be read by the thread's next TLS call.
struct ErrorMark {
  ErrorMark() noexcept { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// HChaCha20 subkey from the first 16 nonce bytes; the IETF nonce is four zero
// bytes and the last 8 nonce bytes.
CipherCtx start(ByteView key, ByteView nonce, int encrypt) {
  SecretArray<32> subkey;
  crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
  ByteArray<12> iv{};
  std::memcpy(iv.data() + 4, nonce.data() + 16, 8);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), chacha20_poly1305(), subkey.data(), iv.data(), encrypt, nullptr) != 1) {
    fault("AEAD: OpenSSL kon ChaCha20-Poly1305 niet starten");
  }
  return ctx;
}

// out is null for associated data.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  for (std::size_t off = 0; off < in.size();) {
    const std::size_t n = std::min(in.size() - off, kPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out ? out + off : nullptr, &written, in.data() + off, static_cast<int>(n)) != 1) {
      return false;
    }
    if (out && static_cast<std::size_t>(written) != n) return false;
    off += n;
  }
  return true;
}

}  // namespace

bool openssl_xchacha_available() noexcept { return chacha20_poly1305() != nullptr; }

void openssl_xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                                    MutableByteView out) {
  ensure_sodium();
  ErrorMark mark;
  CipherCtx ctx = start(key, nonce, 1);
  std::uint8_t* tag = out.data() + plaintext.size();
  int last = 0;
  if (!update(ctx.get(), nullptr, aad) || !update(ctx.get(), out.data(), plaintext) ||
      EVP_CipherFinal_ex(ctx.get(), tag, &last) != 1 || last != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) != 1) {
    fault("AEAD: OpenSSL kon niet versleutelen");
  }
}

bool openssl_xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                    MutableByteView out) {
  ensure_sodium();
  ErrorMark mark;
  const ByteView body = ciphertext.first(ciphertext.size() - kTagSize);
  ByteArray<kTagSize> tag{};
  std::memcpy(tag.data(), ciphertext.data() + body.size(), kTagSize);
  CipherCtx ctx = start(key, nonce, 0);
  if (!update(ctx.get(), nullptr, aad) || !update(ctx.get(), out.data(), body) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) {
    fault("AEAD: OpenSSL kon niet ontsleutelen");
  }
  // Final compares the tag; the plaintext already in out goes if it differs.
  std::uint8_t none[1];
  int last = 0;
  if (EVP_CipherFinal_ex(ctx.get(), none, &last) != 1 || last != 0) {
    secure_zero(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace lockwren::core::detail
