#pragma once
// The data directory and what start-up reads from it without opening it.
//
// app_paths: the data directory "lockwren" under $XDG_DATA_HOME (else
// $HOME/.local/share), its database "toestand.sqlite" and "tmp", and the
// synchronised folder "Lockwren" in $HOME; storage "path" when HOME is unset,
// empty or relative. ensure_data_dirs creates the data directory and "tmp"
// (storage "io" on failure) for this user alone: an existing one has its
// directories set to 0700 and its files to 0600, and one that is no
// directory of this user, or holds a part of another user's, is refused
// (storage "unsafe_dir").
//
// DataDirFiles reads the profile's plain fields and opens the protected
// files through the data-protection seam. Every call blocks on file I/O (and
// the Secret Service); none keeps a secret: a key read to prove it opens is
// wiped at once. Thread safety: as the DataProtection given.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <lockwren/app/flow_edges.hpp>
#include <lockwren/app/flow_state.hpp>
#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/platform/data_protection.hpp>
#include <tl/expected.hpp>

namespace lockwren::app {

inline constexpr std::string_view kAppLogTarget = "lockwren_win_app::app";
inline constexpr std::string_view kCoreHostLogTarget = "lockwren_win_app::core_host";
inline constexpr std::string_view kNetworkLogTarget = "lockwren_win_app::network";

tl::expected<AppPaths, client::account::FfiError> app_paths();
tl::expected<void, client::account::FfiError> ensure_data_dirs(const AppPaths& paths);

class DataDirFiles final : public LocalFiles {
 public:
  DataDirFiles(std::filesystem::path data_dir, std::shared_ptr<platform::DataProtection> protection)
      : data_dir_(std::move(data_dir)), protection_(std::move(protection)) {}

  bool profile_exists() const override;
  // No "kek.dpapi": false; one that does not open or is not 32 bytes:
  // storage "dpapi"; one that cannot be read: storage "io".
  tl::expected<bool, client::account::FfiError> load_kek() const override;
  std::optional<std::string> read_profile_field(const std::string& key) const override;
  std::optional<std::string> read_writer_id() const override;
  tl::expected<std::optional<std::string>, client::account::FfiError> load_device_secret() const override;

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<platform::DataProtection> protection_;
};

// The server address: the first line of $XDG_CONFIG_HOME/lockwren/server
// (else ~/.config), normalised by the server-address rules (https, or http
// for a loopback host); the built-in default when the file is missing, and
// with a WARN when it holds no usable address. Read once at start.
std::string server_address_setting();

// Whether some argument (the program path included) is exactly `word`.
bool has_switch(int argc, const char* const* argv, std::string_view word);

// This device's default name: the host name, trimmed; "Lockwren op dit
// systeem" when it is empty.
std::string device_name();

}  // namespace lockwren::app
