/*
 * Keeps the registered sync roots as a list of records in one JSON file and finds the root a path
 * belongs to. Registering and unregistering take a file lock, read the whole list, change it in
 * memory and write it back whole; only then do they update the file manager's bookmarks. Lookups
 * read the file without the lock and keep nothing in memory between calls. Paths are brought to
 * one plain form before they are compared, since all comparisons are on text and do not consult
 * the disk.
 */
#include <lockwren/platform/cf/sync_root_registry.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <lockwren/platform/file_io.hpp>

namespace lockwren::platform::cf {

namespace {

using nlohmann::json;

// The keys must match those in from_json, where each one is required. The member context_hex goes
// under the key "context".
json to_json(const SyncRootRecord& r) {
  return json{{"id", r.id},
              {"path", r.path},
              {"display_name", r.display_name},
              {"icon", r.icon},
              {"hydration_policy", r.hydration_policy},
              {"hydration_policy_modifier", r.hydration_policy_modifier},
              {"population_policy", r.population_policy},
              {"in_sync_policy", r.in_sync_policy},
              {"hardlink_policy", r.hardlink_policy},
              {"protection_mode", r.protection_mode},
              {"version", r.version},
              {"allow_pinning", r.allow_pinning},
              {"context", r.context_hex},
              {"store", r.store}};
}

// A record with a missing or mistyped member is unreadable: nullopt.
std::optional<SyncRootRecord> from_json(const json& j) {
  // A missing key and a wrong type both throw a json::exception, so one catch covers them. A new
  // member read with at() would make records written without it unreadable.
  try {
    SyncRootRecord r;
    r.id = j.at("id").get<std::string>();
    r.path = j.at("path").get<std::string>();
    r.display_name = j.at("display_name").get<std::string>();
    r.icon = j.at("icon").get<std::string>();
    r.hydration_policy = j.at("hydration_policy").get<std::uint32_t>();
    r.hydration_policy_modifier = j.at("hydration_policy_modifier").get<std::uint32_t>();
    r.population_policy = j.at("population_policy").get<std::uint32_t>();
    r.in_sync_policy = j.at("in_sync_policy").get<std::uint32_t>();
    r.hardlink_policy = j.at("hardlink_policy").get<std::uint32_t>();
    r.protection_mode = j.at("protection_mode").get<std::uint32_t>();
    r.version = j.at("version").get<std::string>();
    r.allow_pinning = j.at("allow_pinning").get<bool>();
    r.context_hex = j.at("context").get<std::string>();
    r.store = j.at("store").get<std::string>();
    return r;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// True when one path is the other or lies below it.
bool overlaps(std::string_view a, std::string_view b) {
  // The character after the shared start must be a slash: /home/ab starts with /home/a, but the
  // next character is b, so it is not below it. The root "/" is a case of its own because it
  // already ends in the slash. Both paths must have been through clean_path.
  auto below = [](std::string_view inner, std::string_view outer) {
    if (inner.size() < outer.size() || inner.substr(0, outer.size()) != outer) return false;
    return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
  };
  return below(a, b) || below(b, a);
}

std::string clean_path(std::string_view path) {
  // Resolves dots and double slashes by text alone, so links are not followed and the path need
  // not exist. /data/x/../y/ becomes /data/y/, and the loop then takes off the last slash. A lone
  // "/" is kept.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

CfResult<std::vector<SyncRootRecord>> read_records(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) {
    // No file yet is an empty registry, as before the first registration. A file that exists but
    // cannot be opened is an error, or the next write would replace it with a list that lacks its
    // records.
    if (!std::filesystem::exists(file)) return std::vector<SyncRootRecord>{};
    return tl::unexpected(kErrorInvalidData);
  }
  std::stringstream text;
  text << in.rdbuf();
  // The false turns exceptions off: broken text gives a discarded value, which the next check
  // catches.
  const json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("roots") || !doc["roots"].is_array()) {
    return tl::unexpected(kErrorInvalidData);
  }
  std::vector<SyncRootRecord> out;
  for (const json& entry : doc["roots"]) {
    // An unreadable record is left out and the others still count.
    if (auto record = from_json(entry)) out.push_back(std::move(*record));
  }
  return out;
}

// The caller must hold the registry lock: the temporary name is fixed, so two writers at once
// would share one file.
CfResult<void> write_records(const std::filesystem::path& file, const std::vector<SyncRootRecord>& records) {
  json roots = json::array();
  for (const auto& r : records) roots.push_back(to_json(r));
  const std::string text = json{{"roots", roots}}.dump(2) + "\n";
  std::filesystem::path temp = file;
  temp += ".tmp";
  AtomicWrite how;
  // Empties a temporary file left by a write that broke off, so no old tail stays behind the new
  // text.
  how.flags = O_TRUNC;
  auto written = write_file_atomically(temp, file,
                                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), how);
  if (!written) return tl::unexpected(kErrorGenFailure);
  return {};
}

// flock on syncroots.lock beside the file, held for one read-change-write.
class RegistryLock {
 public:
  // The lock sits on a file of its own because the JSON file is replaced on writing, and a lock on
  // it would stay with the old file. The folder is made first, since at the first registration it
  // may not exist yet.
  explicit RegistryLock(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    fd_ = Fd(::open((file.parent_path() / "syncroots.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd_.get() >= 0) {
      // Waits until the other holder is done; a signal that interrupts the wait only starts it
      // again.
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  bool ok() const { return fd_.get() >= 0; }

 private:
  // The lock lasts as long as this descriptor stays open, so the object must outlive both the read
  // and the write.
  Fd fd_;
};

// The GTK bookmarks file beside the registry's folder (<config>/gtk-3.0),
// which the common file managers show in their sidebar: the stand-in for
// the navigation pane Windows lists a sync root in.
std::filesystem::path bookmarks_file(const std::filesystem::path& registry_file) {
  // Two levels up from the file: ~/.config/lockwren/syncroots.json leads to
  // ~/.config/gtk-3.0/bookmarks.
  return registry_file.parent_path().parent_path() / "gtk-3.0" / "bookmarks";
}

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path) {
    // A plain char can be negative for bytes above 127, which isalnum does not accept and which
    // would index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("/-._~").find(c) != std::string_view::npos) {
      uri += c;
    } else {
      uri += '%';
      // High half first, then low half: a space is 0x20 and becomes %20, and each byte of a UTF-8
      // letter is encoded by itself, so é becomes %C3%A9.
      uri += kHex[u >> 4];
      uri += kHex[u & 15];
    }
  }
  return uri;
}

// Adds or removes the folder's line; the user's other lines stay as they
// are. Best effort: a sidebar entry is no part of the registration.
void set_bookmark(const std::filesystem::path& registry_file, std::string_view path, bool present) {
  const std::filesystem::path file = bookmarks_file(registry_file);
  const std::string uri = file_uri(clean_path(path));
  std::vector<std::string> lines;
  bool found = false;
  {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      // A bookmark line is the URI, optionally followed by a space and a label. The encoded URI
      // holds no space, so the first one ends it; without a space the whole line is compared.
      const bool ours = line.substr(0, line.find(' ')) == uri;
      found = found || ours;
      // When adding, a line already there is kept with any label the user gave it; when removing,
      // it is left out.
      if (!ours || present) lines.push_back(std::move(line));
    }
  }
  // Already as asked, so the user's file is not rewritten.
  if (found == present) return;
  if (present) lines.push_back(uri);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path temp = file;
  temp += ".lockwren";
  AtomicWrite how;
  how.flags = O_TRUNC;
  (void)write_file_atomically(temp, file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                              how);
}

}  // namespace

CfResult<std::filesystem::path> SyncRootRegistry::default_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "lockwren" / "syncroots.json";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "lockwren" / "syncroots.json";
  }
  return tl::unexpected(kErrorPathNotFound);
}

// Registering an id again replaces its record. A folder that equals, contains or lies within that
// of another id is refused, and nothing is written then.
CfResult<void> SyncRootRegistry::register_root(const SyncRootRecord& record) {
  std::error_code ec;
  // A mount a crashed host left on the folder fails stat with ENOTCONN; it is
  // still the user's folder, and the connect that follows clears the mount.
  if (!std::filesystem::is_directory(record.path, ec) && ec != std::errc::not_connected) {
    return tl::unexpected(kErrorFileNotFound);
  }
  RegistryLock lock(file_);
  if (!lock.ok()) return tl::unexpected(kErrorGenFailure);
  auto records = read_records(file_);
  if (!records) return tl::unexpected(records.error());
  SyncRootRecord added = record;
  added.path = clean_path(record.path);
  for (const auto& r : *records) {
    // The record with the same id is skipped, or a root could not be registered again on its own
    // folder.
    if (r.id != added.id && overlaps(clean_path(r.path), added.path)) {
      return tl::unexpected(kErrorCloudFileOverlappingRegistration);
    }
  }
  std::erase_if(*records, [&](const SyncRootRecord& r) { return r.id == added.id; });
  // Copied before the record is moved into the list, because the bookmark needs it afterwards.
  const std::string path = added.path;
  records->push_back(std::move(added));
  if (auto written = write_records(file_, *records); !written) return written;
  set_bookmark(file_, path, true);
  return {};
}

CfResult<void> SyncRootRegistry::unregister_root(std::string_view id) {
  RegistryLock lock(file_);
  if (!lock.ok()) return tl::unexpected(kErrorGenFailure);
  auto records = read_records(file_);
  if (!records) return tl::unexpected(records.error());
  std::vector<std::string> paths;
  const auto removed = std::erase_if(*records, [&](const SyncRootRecord& r) {
    // The path is noted while the record still exists; after the erase it would be gone.
    if (r.id == id) paths.push_back(clean_path(r.path));
    return r.id == id;
  });
  // An unknown id is an error, and neither the registry nor the bookmarks are written.
  if (removed == 0) return tl::unexpected(kErrorNotFound);
  if (auto written = write_records(file_, *records); !written) return written;
  for (const auto& path : paths) set_bookmark(file_, path, false);
  return {};
}

CfResult<std::vector<SyncRootRecord>> SyncRootRegistry::current_sync_roots() const { return read_records(file_); }

// A path outside every root is a success with an empty value; an error means the registry could
// not be read. The first match is enough, since register_root refuses overlapping folders.
CfResult<std::optional<SyncRootRecord>> SyncRootRegistry::root_of(std::string_view path) const {
  auto records = read_records(file_);
  if (!records) return tl::unexpected(records.error());
  const std::string asked = clean_path(path);
  for (auto& r : *records) {
    const std::string root = clean_path(r.path);
    // With the root /data/cloud, /data/cloud/x matches because character 11 is a slash, while
    // /data/cloud2/x has a 2 there and does not.
    if (asked == root || (asked.size() > root.size() && asked.compare(0, root.size(), root) == 0 &&
                          (root == "/" || asked[root.size()] == '/'))) {
      return std::optional<SyncRootRecord>(std::move(r));
    }
  }
  return std::optional<SyncRootRecord>();
}

}  // namespace lockwren::platform::cf
