/*
 * Works out where the app keeps its data, closes that directory to other users and reads the small
 * texts and keys in it. app_paths only computes paths; ensure_data_dirs has to run before the
 * directory is read, because it checks the owner and repairs the modes. The server address and the
 * device name come from the system's settings and fall back to built-in values.
 */
#include <lockwren/app/data_dir.hpp>
#include <lockwren/app/secrets.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/account/profile_store.hpp>
#include <lockwren/client/account/recovery_steps.hpp>
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::app {

namespace {

using client::account::ffi_storage_error;
using client::account::FfiError;
namespace fs = std::filesystem;

// Directories 0700 and files 0600, all the way down, without following a
// link; false when a mode cannot be set or a part belongs to someone else.
bool close_to_others(const fs::path& dir) {
  // The top directory goes first: once it is closed, others can no longer reach what lies below
  // while the walk is still busy.
  if (::chmod(dir.c_str(), 0700) != 0) return false;
  std::error_code error;
  // With an error code the iterator ends the loop instead of throwing, and the last line turns the
  // error into false.
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat st {};
    // lstat describes the link itself. Links are skipped because chmod would follow them and
    // change a file outside this directory.
    if (::lstat(it->path().c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) continue;
    if (st.st_uid != ::geteuid()) return false;
    const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
    // The mask 07777 covers the setuid, setgid and sticky bits too, so 04600 differs from 0600 and
    // is set anew.
    if ((st.st_mode & 07777) != mode && ::chmod(it->path().c_str(), mode) != 0) return false;
  }
  return !error;
}

}  // namespace

tl::expected<AppPaths, FfiError> app_paths() {
  const char* home = std::getenv("HOME");
  // A relative HOME would make the paths depend on the working directory, so it is refused like a
  // missing or empty one.
  if (home == nullptr || home[0] != '/') return tl::unexpected(ffi_storage_error("path"));
  const std::string data_home = platform::xdg_data_home();
  if (data_home.empty()) return tl::unexpected(ffi_storage_error("path"));
  const fs::path data_dir = fs::path(data_home) / "lockwren";
  return AppPaths{data_dir, data_dir / "toestand.sqlite", data_dir / client::account::kTempDirName,
                  fs::path(home) / "Lockwren"};
}

tl::expected<void, FfiError> ensure_data_dirs(const AppPaths& paths) {
  std::error_code error;
  // Only the parents are made here. The data directory itself is made by mkdir with 0700, so a new
  // one is at no moment open to others.
  fs::create_directories(paths.data_dir.parent_path(), error);
  if (error) return tl::unexpected(ffi_storage_error("io"));
  for (const fs::path& dir : {paths.data_dir, paths.tmp}) {
    // An entry that already exists passes at this point; the data directory is judged below. It
    // comes first in the list because tmp lies inside it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(ffi_storage_error("io"));
  }
  // Names, sizes and content live here in plain text: the folder must be a
  // directory of this user, and whatever an earlier start left open to
  // others is closed before anything is read.
  struct stat st {};
  // With lstat a symbolic link in the directory's place shows up as a link and fails the directory
  // check.
  if (::lstat(paths.data_dir.c_str(), &st) != 0) return tl::unexpected(ffi_storage_error("io"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return tl::unexpected(ffi_storage_error("unsafe_dir"));
  // Inside a folder of mode 0700 nothing is reachable for others.
  if ((st.st_mode & 077) != 0 && !close_to_others(paths.data_dir)) {
    return tl::unexpected(ffi_storage_error("unsafe_dir"));
  }
  return {};
}

bool DataDirFiles::profile_exists() const { return client::account::profile_exists(data_dir_); }

// Three outcomes: an error when the key cannot be read, false when there is none, true when there
// is one. The key itself is not handed out.
tl::expected<bool, FfiError> DataDirFiles::load_kek() const {
  auto key = read_sealed_key(*protection_, data_dir_, client::kKekFileName);
  if (!key) return tl::unexpected(key.error());
  return key->has_value();
}

// A missing file, a read error, broken JSON, an absent key and a value that is no string all give
// nullopt, so the caller cannot tell them apart.
std::optional<std::string> DataDirFiles::read_profile_field(const std::string& key) const {
  auto text = read_local_file(data_dir_ / client::kProfileFileName);
  if (!text || !*text) return std::nullopt;
  // Without exceptions, broken text yields a discarded value, which is no object and so ends in
  // the next check.
  const auto json = nlohmann::json::parse(**text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto found = json.find(key);
  if (found == json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A text that is no UUID counts as absent; a valid one is returned as it was stored.
std::optional<std::string> DataDirFiles::read_writer_id() const {
  auto text = read_profile_field("writer_id");
  if (!text || !client::wire::parse_hyphenated_uuid(*text)) return std::nullopt;
  return text;
}

tl::expected<std::optional<std::string>, FfiError> DataDirFiles::load_device_secret() const {
  return app::load_device_secret(*protection_, data_dir_);
}

std::string server_address_setting() {
  const std::string builtin(client::account::kDefaultServerAddress);
  fs::path config;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME.
  if (config_home != nullptr && config_home[0] == '/') {
    config = config_home;
  } else if (home != nullptr && home[0] == '/') {
    config = fs::path(home) / ".config";
  } else {
    return builtin;
  }
  auto text = read_local_file(config / "lockwren" / "server");
  if (!text || !*text) return builtin;
  // Only the first line counts; without a line break find returns npos and the whole text is
  // taken. Trailing blanks and carriage returns go next, or the address check would see them.
  std::string line = (*text)->substr(0, (*text)->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  auto checked = client::api::check_server_url(line);
  if (!checked) {
    client::log::warn(kAppLogTarget, "serverinstelling ongeldig; de ingebouwde server geldt");
    return builtin;
  }
  return std::move(*checked);
}

// Compares whole words, so "--word=1" does not match "--word".
bool has_switch(int argc, const char* const* argv, std::string_view word) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == word) return true;
  }
  return false;
}

std::string device_name() {
  // Zeroed and filled to one byte less than its size, so the name is terminated even when
  // gethostname cuts it off.
  char name[HOST_NAME_MAX + 1] = {};
  std::string text;
  if (::gethostname(name, sizeof(name) - 1) == 0) text = name;
  // A failed call leaves the text empty, so it gets the same built-in name as a host name of
  // blanks only.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "Lockwren op dit systeem";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace lockwren::app
