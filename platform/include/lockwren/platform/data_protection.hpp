#pragma once
// DataProtection: seals small local secrets (the key-encryption key, the
// recovery check, device data) so that the sealed file alone is of no use:
// protect() gives bytes that only unprotect() of the same user on the same
// machine opens. It stands where Windows has CryptProtectData.
//
// Both Linux implementations seal with XChaCha20-Poly1305 (a kind-1
// envelope) under a 32-byte protection key that is drawn once per user and
// kept outside the sealed files:
//
//   SecretServiceProtection  the key lives in the desktop's Secret Service
//     (GNOME Keyring, KWallet) through libsecret, in the user's default
//     collection. Protects against: a copy of the sealed files (backup,
//     stolen disk without the keyring's password, another user). Does not
//     protect against: programs running as this user while the keyring is
//     unlocked, or root.
//   KeyFileProtection  the key lives in "$XDG_DATA_HOME/lockwren/beschermsleutel"
//     (default ~/.local/share), mode 0600 in a 0700 directory, for machines
//     without a Secret Service (headless). Protects against: other users of
//     the machine, and a copy of the sealed files without that key file.
//     Does not protect against: anyone who can read this user's files (a
//     backup of the home directory holds both), or root.
//
// select_data_protection picks at run time: the Secret Service when a
// session bus is set and the service answers, else the key file; it says
// which and why, for the caller to log.
//
// Thread safety: an implementation may be called from several threads at
// once. Every call blocks (D-Bus or file I/O): run it on a blocking pool.
// Results are owned by the caller; plaintexts come back in wiping buffers.
// Failures: ProtectionError with a Dutch text; a sealed value that does not
// open (other user, other machine, damaged) is "unprotect_failed".
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>

namespace lockwren::platform {

struct ProtectionError {
  enum class Kind {
    unavailable,       // the key store cannot be reached or refused the key
    key_unusable,      // the key file exists but is unsafe or not a key
    unprotect_failed,  // the sealed value does not open under this user's key
  };
  Kind kind;
  std::string text;
};

template <class T>
using ProtectionResult = tl::expected<T, ProtectionError>;

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // "secret-service" or "sleutelbestand".
  virtual std::string_view name() const = 0;
  virtual ProtectionResult<core::Bytes> protect(core::ByteView plaintext) = 0;
  virtual ProtectionResult<core::SecretBytes> unprotect(core::ByteView sealed) = 0;
};

// The Secret Service on the session bus named by DBUS_SESSION_BUS_ADDRESS.
std::unique_ptr<DataProtection> secret_service_protection();
// The key file under data_home (normally $XDG_DATA_HOME or ~/.local/share).
std::unique_ptr<DataProtection> key_file_protection(std::string data_home);
// $XDG_DATA_HOME when absolute, else $HOME/.local/share; empty when neither is set.
std::string xdg_data_home();

struct DataProtectionChoice {
  std::unique_ptr<DataProtection> protection;
  std::string why;  // a lower-case Dutch sentence for the log
};

// The Secret Service when it answers, else the key file (see above).
DataProtectionChoice select_data_protection();

}  // namespace lockwren::platform
