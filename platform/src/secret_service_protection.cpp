// The protection key kept by the desktop's Secret Service (libsecret).
#include <cstdlib>
#include <mutex>
#include <optional>

#include <libsecret/secret.h>

#include <lockwren/core/hex_digits.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/platform/data_protection.hpp>

#include "protection_key.hpp"

namespace lockwren::platform {
namespace {

// Storing and looking up must use the same schema and attribute, or the stored key is not found
// again. The null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "nl.lockwren.Beschermsleutel",
      SECRET_SCHEMA_NONE,
      {{"doel", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

constexpr const char* kPurpose = "gegevensbescherming";

ProtectionError unavailable() {
  return ProtectionError{ProtectionError::Kind::unavailable, "De sleutelbos van de desktop is niet bereikbaar."};
}

// Upper-case digits give -1, as does the terminating NUL, which from_hex relies on to stop in
// time.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The key travels as 64 lower-case hex digits, the form a Secret Service
// password takes. Every buffer that held it is wiped.
struct HexKey {
  // 64 digits for 32 bytes, plus the terminating NUL.
  char text[65] = {};
  ~HexKey() { core::secure_zero(text, sizeof text); }
};

void to_hex(const core::Key32& key, HexKey& out) {
  *core::write_hex(key, out.text) = '\0';
}

// False for anything but exactly 64 lower-case hex digits. On false the key may be partly filled
// and must not be used.
bool from_hex(const char* text, core::Key32& key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    // Checked before the next character is read, so a text that is too short ends at its NUL and
    // is not read past it.
    if (hi < 0) return false;
    const int lo = hex_value(text[2 * i + 1]);
    if (lo < 0) return false;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // Rejects a longer text whose first 64 characters happen to be valid.
  return text[64] == '\0';
}

// A looked-up password, freed with the wiping secret_password_free.
struct Password {
  gchar* text = nullptr;
  ~Password() {
    if (text != nullptr) secret_password_free(text);
  }
};

class SecretServiceProtection final : public DataProtection {
 public:
  std::string_view name() const override { return "secret-service"; }

  // The first call on a desktop without a key makes and stores one; later calls find it again.
  ProtectionResult<core::Bytes> protect(core::ByteView plaintext) override {
    auto key = load_or_make_key();
    if (!key) return tl::unexpected(std::move(key.error()));
    return detail::seal_under(*key, plaintext);
  }

  // Looks the key up but never makes one: a fresh key could not open what was sealed before. A
  // missing key therefore gives the same error as a value that does not open.
  ProtectionResult<core::SecretBytes> unprotect(core::ByteView sealed) override {
    auto key = lookup();
    if (!key) return tl::unexpected(std::move(key.error()));
    if (!*key) {
      return tl::unexpected(ProtectionError{ProtectionError::Kind::unprotect_failed,
                                            "Het beschermde bestand opent niet voor deze gebruiker."});
    }
    return detail::open_under(**key, sealed);
  }

  // None when the service holds no key yet.
  ProtectionResult<std::optional<core::Key32>> lookup() {
    GError* error = nullptr;
    Password password;
    password.text = secret_password_lookup_sync(schema(), nullptr, &error, "doel", kPurpose, nullptr);
    if (error != nullptr) {
      g_error_free(error);
      return tl::unexpected(unavailable());
    }
    // No text and no error means that nothing matched, which is a normal result here and not a
    // failure.
    if (password.text == nullptr) return std::optional<core::Key32>{};
    core::Key32 key;
    if (!from_hex(password.text, key)) {
      return tl::unexpected(ProtectionError{ProtectionError::Kind::key_unusable,
                                            "De sleutelbos bevat geen bruikbare sleutel voor Lockwren."});
    }
    return std::optional<core::Key32>(std::move(key));
  }

 private:
  ProtectionResult<core::Key32> load_or_make_key() {
    // Lookup and store form one step under the lock. Otherwise two first calls could each make a
    // key, and the later store would replace the key the earlier call had already sealed with.
    std::lock_guard guard(mutex_);
    auto found = lookup();
    if (!found) return tl::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
    core::Key32 key;
    core::system_random().fill(key.mutable_view());
    HexKey hex;
    to_hex(key, hex);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Lockwren-beschermsleutel",
                                                       hex.text, nullptr, &error, "doel", kPurpose, nullptr);
    if (error != nullptr) g_error_free(error);
    // A key that was not stored is not handed out, because data sealed under it could not be
    // opened again.
    if (!stored) return tl::unexpected(unavailable());
    return key;
  }

  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<DataProtection> secret_service_protection() { return std::make_unique<SecretServiceProtection>(); }

// Chooses once, by trying: without a session bus, or when the lookup gives an error, the key lives
// in a file. The second member tells the user which it became.
DataProtectionChoice select_data_protection() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || bus[0] == '\0') {
    return {key_file_protection(xdg_data_home()), "geen sessiebus; de beschermsleutel staat in een sleutelbestand"};
  }
  auto service = std::make_unique<SecretServiceProtection>();
  // Tests for an error only. A service that answers but holds no key yet is still chosen, and the
  // first protect fills it.
  if (!service->lookup()) {
    return {key_file_protection(xdg_data_home()),
            "de sleutelbos antwoordt niet; de beschermsleutel staat in een sleutelbestand"};
  }
  return {std::move(service), "de beschermsleutel staat in de sleutelbos van de desktop"};
}

}  // namespace lockwren::platform
