#pragma once
// The local secret files of a signed-in device, each sealed by the
// data-protection seam in a file of its own in the data directory:
//   "kek.dpapi"              the key-encryption key, exactly 32 bytes
//   "herstelcontrole.dpapi"  the recovery check value, exactly 32 bytes
//   "apparaat.dpapi"         the device mark, UTF-8 text
// A file holds the seam's sealed bytes and nothing else. It is written
// through "<name>.nieuw" (truncated, synced) and moved over the final name;
// a failure removes the temporary file and leaves the earlier one.
//
// Errors: storage "dpapi" (does not open; a key not 32 bytes; a mark not
// UTF-8), storage "io" (cannot be read or written), internal "kek_length"
// (a key or check of the wrong length handed in; nothing written).
// Every call blocks (file I/O, the Secret Service): run it on a blocking
// pool. Plain values are held only in wiping buffers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/platform/data_protection.hpp>
#include <tl/expected.hpp>

namespace lockwren::app {

inline constexpr std::string_view kSecretsLogTarget = "lockwren_win_app::secrets";

template <class T>
using SecretResult = tl::expected<T, client::account::FfiError>;

// A whole small local file; none when it does not exist, storage "io" when
// it cannot be read.
SecretResult<std::optional<std::string>> read_local_file(const std::filesystem::path& path);

SecretResult<void> write_sealed_file(platform::DataProtection& protection, const std::filesystem::path& dir,
                                     std::string_view name, core::ByteView plain);
// None when the file does not exist.
SecretResult<std::optional<core::SecretBytes>> read_sealed_file(platform::DataProtection& protection,
                                                                const std::filesystem::path& dir,
                                                                std::string_view name);
// None when the file does not exist; a plain value not 32 bytes is "dpapi".
SecretResult<std::optional<core::Key32>> read_sealed_key(platform::DataProtection& protection,
                                                         const std::filesystem::path& dir, std::string_view name);

// The device mark; none when absent; "dpapi" when it is not UTF-8.
SecretResult<std::optional<std::string>> load_device_secret(platform::DataProtection& protection,
                                                            const std::filesystem::path& data_dir);

// What a finished login or enrolment hands over to be kept.
struct LoginSecrets {
  core::SecretBytes kek;
  std::optional<core::SecretBytes> recovery_check;
  std::string device_mark;
};

// The check (when given), then the key, then the device mark; a mark that
// cannot be written is logged and the call still succeeds.
SecretResult<void> store_local_secrets(platform::DataProtection& protection, const std::filesystem::path& data_dir,
                                       core::ByteView kek, std::optional<core::ByteView> recovery_check,
                                       std::string_view device_mark);
SecretResult<void> store_recovery_check(platform::DataProtection& protection, const std::filesystem::path& data_dir,
                                        core::ByteView recovery_check);
// Deletes "kek.dpapi", then "herstelcontrole.dpapi" (absence is fine); the
// device mark stays.
SecretResult<void> delete_local_secrets(const std::filesystem::path& data_dir);
// store_local_secrets of the record; the record is wiped whatever the result.
SecretResult<void> persist_login_secrets(platform::DataProtection& protection, const std::filesystem::path& data_dir,
                                         LoginSecrets secrets);

}  // namespace lockwren::app
