/*
 * Stores the local secrets as files sealed by DataProtection, and reads them back. Writing seals
 * first and then replaces the file atomically; reading goes through read_local_file, then
 * unprotect, then a check of the length or the text. The readers keep three outcomes apart: an
 * error, nullopt for a file that does not exist, and the contents. Callers must not take an error
 * for a missing secret.
 */
#include <lockwren/app/secrets.hpp>

#include <fcntl.h>

#include <cerrno>

#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/file_io.hpp>

namespace lockwren::app {

namespace {

using client::account::ffi_internal_error;
using client::account::ffi_storage_error;
namespace fs = std::filesystem;

// Length required of the kek and the recovery check before they are written, and of a key when it
// is read back.
constexpr std::size_t kKeyBytes = 32;

}  // namespace

SecretResult<std::optional<std::string>> read_local_file(const fs::path& path) {
  // Read through the descriptor: a stream would throw on a read error (a
  // directory of that name), and a look before the open could race a removal.
  const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    // An existing empty file is different: it gives an empty string, not nullopt.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return tl::unexpected(ffi_storage_error("io"));
  }
  auto bytes = platform::read_all(fd.get());
  if (!bytes) return tl::unexpected(ffi_storage_error("io"));
  return std::move(*bytes);
}

SecretResult<void> write_sealed_file(platform::DataProtection& protection, const fs::path& dir, std::string_view name,
                                     core::ByteView plain) {
  // Sealing comes before the disk is touched, so when it fails the existing file stays as it was.
  auto sealed = protection.protect(plain);
  if (!sealed) return tl::unexpected(ffi_storage_error("dpapi"));
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return tl::unexpected(ffi_storage_error("io"));
  const fs::path target = dir / name;
  fs::path temp = target;
  temp += ".nieuw";
  // A leftover temporary file of an interrupted write is truncated and reused.
  const platform::AtomicWrite truncating{.flags = O_TRUNC, .mode = 0600, .rename = {}, .sync_dir = true};
  if (!platform::write_file_atomically(temp, target, *sealed, truncating)) {
    return tl::unexpected(ffi_storage_error("io"));
  }
  return {};
}

SecretResult<std::optional<core::SecretBytes>> read_sealed_file(platform::DataProtection& protection,
                                                                const fs::path& dir, std::string_view name) {
  auto sealed = read_local_file(dir / name);
  if (!sealed) return tl::unexpected(sealed.error());
  if (!*sealed) return std::nullopt;
  const std::string& bytes = **sealed;
  auto plain = protection.unprotect(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!plain) return tl::unexpected(ffi_storage_error("dpapi"));
  return std::optional<core::SecretBytes>(std::move(*plain));
}

SecretResult<std::optional<core::Key32>> read_sealed_key(platform::DataProtection& protection, const fs::path& dir,
                                                         std::string_view name) {
  auto plain = read_sealed_file(protection, dir, name);
  if (!plain) return tl::unexpected(plain.error());
  if (!*plain) return std::nullopt;
  // Contents that unseal but have the wrong length give the same "dpapi" error as contents that do
  // not unseal.
  if ((*plain)->size() != kKeyBytes) return tl::unexpected(ffi_storage_error("dpapi"));
  return std::optional<core::Key32>(core::Key32::from((*plain)->view()));
}

SecretResult<std::optional<std::string>> load_device_secret(platform::DataProtection& protection,
                                                            const fs::path& data_dir) {
  auto plain = read_sealed_file(protection, data_dir, client::kDeviceFileName);
  if (!plain) return tl::unexpected(plain.error());
  if (!*plain) return std::nullopt;
  if (!core::is_utf8((*plain)->view())) return tl::unexpected(ffi_storage_error("dpapi"));
  return std::string(reinterpret_cast<const char*>((*plain)->data()), (*plain)->size());
}

SecretResult<void> store_local_secrets(platform::DataProtection& protection, const fs::path& data_dir,
                                       core::ByteView kek, std::optional<core::ByteView> recovery_check,
                                       std::string_view device_mark) {
  // Both lengths are checked before the first write, so a wrong one leaves the stored files alone.
  if (kek.size() != kKeyBytes) return tl::unexpected(ffi_internal_error("kek_length"));
  if (recovery_check && recovery_check->size() != kKeyBytes) return tl::unexpected(ffi_internal_error("kek_length"));
  // Without a recovery check, one stored earlier stays in place. With one, it is written before
  // the kek, so if the kek then fails the new check is already on disk.
  if (recovery_check) {
    if (auto written = write_sealed_file(protection, data_dir, client::kRecoveryCheckFileName, *recovery_check);
        !written) {
      return written;
    }
  }
  if (auto written = write_sealed_file(protection, data_dir, client::kKekFileName, kek); !written) return written;
  const core::ByteView mark(reinterpret_cast<const std::uint8_t*>(device_mark.data()), device_mark.size());
  // The device mark may fail: that is logged and the call still succeeds, because the kek is
  // stored by then.
  if (!write_sealed_file(protection, data_dir, client::kDeviceFileName, mark)) {
    client::log::info(kSecretsLogTarget, "apparaatmerk niet bewaard");
  }
  return {};
}

SecretResult<void> store_recovery_check(platform::DataProtection& protection, const fs::path& data_dir,
                                        core::ByteView recovery_check) {
  if (recovery_check.size() != kKeyBytes) return tl::unexpected(ffi_internal_error("kek_length"));
  return write_sealed_file(protection, data_dir, client::kRecoveryCheckFileName, recovery_check);
}

// Removes the kek and the recovery check but leaves the device file. A file that is already gone
// is no error, so the call can be repeated; a real failure stops at that file, and with the kek
// first the recovery check may then remain.
SecretResult<void> delete_local_secrets(const fs::path& data_dir) {
  for (std::string_view name : {client::kKekFileName, client::kRecoveryCheckFileName}) {
    std::error_code error;
    fs::remove(data_dir / name, error);
    if (error) return tl::unexpected(ffi_storage_error("io"));
  }
  return {};
}

SecretResult<void> persist_login_secrets(platform::DataProtection& protection, const fs::path& data_dir,
                                         LoginSecrets secrets) {
  std::optional<core::ByteView> check;
  // This is a view into secrets, not a copy, so the wipe below has to wait until the store is
  // done.
  if (secrets.recovery_check) check = secrets.recovery_check->view();
  auto stored = store_local_secrets(protection, data_dir, secrets.kek.view(), check, secrets.device_mark);
  // The result is kept in stored rather than returned at once, so the keys are wiped after a
  // failed store too.
  secrets.kek.wipe();
  if (secrets.recovery_check) secrets.recovery_check->wipe();
  return stored;
}

}  // namespace lockwren::app
