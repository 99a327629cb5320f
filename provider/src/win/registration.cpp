/*
 * Registers and removes sync roots, finds the ones belonging to this user, and moves placeholder
 * stores back into a folder once their registration is gone. Registry work runs on a short-lived
 * named thread that the caller waits for. A sync root id joins provider, user sid and account with
 * exclamation marks, and both building and parsing pass through format_sync_root_id, so the same
 * rules apply in each direction. Unregistering a folder looks up its path first, removes the
 * registration, and only then releases the store. The end of the file supplies the icons.
 */
#include <lockwren/provider/win/registration.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>

#include <lockwren/client/log.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/store_release.hpp>
#include <lockwren/platform/cf/sync_root_registry.hpp>
#include <lockwren/platform/cf/user_identity.hpp>
#include <lockwren/platform/file_io.hpp>

#include "win/threads.hpp"

namespace lockwren::provider::win {

namespace cf = platform::cf;

namespace {

constexpr std::string_view kHostTarget = "lockwren_win_app::core_host";

// The once-only initialisation: the per-user registry's place.
const CfOutcome<std::filesystem::path>& default_registry() {
  // The first outcome is kept for the life of the process, a failure included, so later calls
  // return the same error without trying again.
  static const CfOutcome<std::filesystem::path> place = []() -> CfOutcome<std::filesystem::path> {
    auto file = cf::SyncRootRegistry::default_file();
    if (!file) return tl::unexpected(hresult_to_cf_error(file.error(), "CoIncrementMTAUsage"));
    return *file;
  }();
  return place;
}

template <class T, class Job>
CfOutcome<T> run_on_winrt_thread(const RegistryPlace& place, Job&& job) {
  std::filesystem::path file = place.file;
  // An explicit file bypasses the default entirely, so a failed default does not affect callers
  // that name their own registry.
  if (file.empty()) {
    const auto& resolved = default_registry();
    if (!resolved) return tl::unexpected(resolved.error());
    file = *resolved;
  }
  std::optional<CfOutcome<T>> result;
  std::thread worker;
  // The lambda refers to local variables, which is valid only because the worker is joined before
  // this function returns. Callers therefore block for as long as the job takes.
  const bool started = start_named_thread("lockwren-cfapi-winrt", worker, [&] {
    try {
      cf::SyncRootRegistry registry(file);
      result.emplace(job(registry));
    } catch (...) {
    }
  });
  if (!started) return tl::unexpected(CfError::step("draad"));
  worker.join();
  if (!result) return tl::unexpected(CfError::step("draad"));
  return std::move(*result);
}

std::string hex_of(std::string_view bytes) {
  return core::to_hex(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

CfOutcome<void> register_sync_root(const RegistryPlace& place, const SyncRootRegistration& registration) {
  return run_on_winrt_thread<void>(place, [&](cf::SyncRootRegistry& registry) -> CfOutcome<void> {
    std::error_code error;
    // The error_code overload does not throw: a missing path, an unreadable one and a plain file
    // all give false and are reported as file not found.
    if (!std::filesystem::is_directory(registration.path, error)) {
      return tl::unexpected(hresult_to_cf_error(cf::kErrorFileNotFound, "GetFolderFromPathAsync"));
    }
    cf::SyncRootRecord record;
    record.id = registration.id;
    record.path = registration.path;
    record.display_name = registration.display_name;
    record.icon = registration.icon;
    record.hydration_policy = 2;  // Full
    record.hydration_policy_modifier = 0;
    record.population_policy = 2;  // AlwaysFull
    record.in_sync_policy = 0x311;
    record.hardlink_policy = 0;
    record.protection_mode = 0;
    record.version = "0.1.0";
    record.allow_pinning = true;
    // The id's raw bytes in hex, so an id starting with "P!" gives a context starting with "5021".
    record.context_hex = hex_of(registration.id);
    auto done = registry.register_root(record);
    if (!done) return tl::unexpected(hresult_to_cf_error(done.error(), "StorageProviderSyncRootManager::Register"));
    return {};
  });
}

CfOutcome<void> unregister_sync_root(const RegistryPlace& place, const std::string& id) {
  return run_on_winrt_thread<void>(place, [&](cf::SyncRootRegistry& registry) -> CfOutcome<void> {
    auto done = registry.unregister_root(id);
    // An id that is already absent counts as removed, so the call can be repeated.
    if (!done && done.error() != cf::kErrorNotFound) {
      return tl::unexpected(hresult_to_cf_error(done.error(), "StorageProviderSyncRootManager::Unregister"));
    }
    return {};
  });
}

CfOutcome<std::vector<std::string>> list_sync_roots(const RegistryPlace& place, std::string_view provider,
                                                    std::string_view sid) {
  return run_on_winrt_thread<std::vector<std::string>>(
      place, [&](cf::SyncRootRegistry& registry) -> CfOutcome<std::vector<std::string>> {
        auto roots = registry.current_sync_roots();
        if (!roots) return tl::unexpected(hresult_to_cf_error(roots.error(), "GetCurrentSyncRoots"));
        std::vector<std::string> out;
        for (const auto& record : *roots) {
          const std::string id = core::lossy_utf8(record.id);
          // Both tests are needed: parsing proves that the id is well formed, which
          // is_own_sync_root_id does not check, and the second ties it to this provider and user.
          if (parse_sync_root_id(id) && is_own_sync_root_id(id, provider, sid)) out.push_back(id);
        }
        return out;
      });
}

CfOutcome<std::string> current_user_sid() {
  std::string sid = cf::user_sid();
  if (!core::is_utf8(sid)) return tl::unexpected(CfError::step("sid"));
  return sid;
}

CfOutcome<std::string> format_sync_root_id(std::string_view provider, std::string_view sid, std::string_view account) {
  // Letters and digits only, which rules out the exclamation mark; parsing relies on that to find
  // where the provider ends.
  const bool provider_ok = !provider.empty() && provider.size() <= 64 &&
                           std::all_of(provider.begin(), provider.end(), [](char c) {
                             return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                           });
  if (!provider_ok) return tl::unexpected(CfError::invalid("provider"));
  // The minimum of 5 leaves at least one character after "S-1-". The length is tested first, which
  // keeps begin() + 4 within the text.
  const bool sid_ok = sid.size() >= 5 && sid.size() <= 184 && sid.substr(0, 4) == "S-1-" &&
                      std::all_of(sid.begin() + 4, sid.end(),
                                  [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
  if (!sid_ok) return tl::unexpected(CfError::invalid("sid"));
  bool account_ok = !account.empty() && core::is_utf8(account);
  std::size_t scalars = 0;
  // The encoding is checked before the walk. The limit further down counts characters rather than
  // bytes, so an account of 128 two-byte characters is still accepted.
  if (account_ok) {
    core::for_each_scalar(account, [&](char32_t c, std::string_view) {
      ++scalars;
      if (c < 32 || c == U'!' || c == U'/' || c == U'\\') account_ok = false;
    });
  }
  if (!account_ok || scalars > 128) return tl::unexpected(CfError::invalid("account"));
  // For example, provider "P", sid "S-1-5-21" and account "a1" give "P!S-1-5-21!a1".
  std::string id(provider);
  id += '!';
  id += sid;
  id += '!';
  id += account;
  return id;
}

CfOutcome<std::string> sync_root_id_for(std::string_view provider, std::string_view account) {
  auto sid = current_user_sid();
  if (!sid) return tl::unexpected(sid.error());
  return format_sync_root_id(provider, *sid, account);
}

std::optional<std::string> parse_sync_root_id(std::string_view id) {
  const std::size_t first = id.find('!');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = id.find('!', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Splits at the first two marks only. In "P!S-1-5!a!b" the account would be "a!b", which the
  // formatter refuses, so an id that parses comes back identical to its input.
  auto formatted = format_sync_root_id(id.substr(0, first), id.substr(first + 1, second - first - 1),
                                       id.substr(second + 1));
  if (!formatted) return std::nullopt;
  return *formatted;
}

bool is_own_sync_root_id(std::string_view id, std::string_view provider, std::string_view sid) {
  const std::size_t first = id.find('!');
  if (first == std::string_view::npos) return false;
  const std::size_t second = id.find('!', first + 1);
  // Without a second mark the rest of the text is taken as the sid, so "P!S-1-5" still matches
  // provider "P" and sid "S-1-5". Use parse_sync_root_id where a complete id is required.
  const std::string_view sid_part = id.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  return id.substr(0, first) == provider && sid_part == sid;
}

CfOutcome<void> register_sync_folder(const RegistryPlace& place, std::string_view root, std::string_view id,
                                     std::string_view display_name, std::string_view icon_resource) {
  // An embedded NUL would cut the text short for code that reads NUL-terminated strings, leaving a
  // registration for another path.
  if (has_nul(root) || has_nul(icon_resource)) return tl::unexpected(CfError::invalid("pad"));
  return register_sync_root(place, SyncRootRegistration{std::string(id), std::string(root), std::string(display_name),
                                                        std::string(icon_resource)});
}

namespace {

// The registered records, read on the registry's own thread.
CfOutcome<std::vector<cf::SyncRootRecord>> registered_roots(const RegistryPlace& place) {
  // Returns the records of all providers with their ids untouched, where list_sync_roots filters
  // and converts them; callers here compare the ids directly.
  return run_on_winrt_thread<std::vector<cf::SyncRootRecord>>(
      place, [](cf::SyncRootRegistry& registry) -> CfOutcome<std::vector<cf::SyncRootRecord>> {
        auto roots = registry.current_sync_roots();
        if (!roots) return tl::unexpected(hresult_to_cf_error(roots.error(), "GetCurrentSyncRoots"));
        return std::move(*roots);
      });
}

void release_store_into(const std::filesystem::path& store, const std::filesystem::path& root) {
  std::error_code error;
  // No store means nothing to release, which is normal and so not logged.
  if (!std::filesystem::exists(store, error)) return;
  auto released = cf::release_store(store, root);
  // A failure is only logged. Callers are not told, because a problem with the store should not
  // turn a completed unregistration into an error.
  if (!released) {
    client::log::warn(kHostTarget, "plaatshouders niet in de Lockwren-map gezet",
                      {{"fout", static_cast<std::uint32_t>(released.error())}});
    return;
  }
  client::log::info(kHostTarget, "plaatshouders in de Lockwren-map gezet",
                    {{"bestanden", released->files}, {"niet_opgehaald", released->dropped}});
}

}  // namespace

CfOutcome<void> unregister_sync_folder(const RegistryPlace& place, std::string_view id) {
  std::optional<std::filesystem::path> root;
  // The path has to be read now, since the record is gone after unregistering. If the records
  // cannot be read the registration is still removed, but the store stays where it is.
  if (auto roots = registered_roots(place)) {
    for (const auto& record : *roots) {
      if (record.id == id) root = record.path;
    }
  }
  // On failure the store is left alone, because the folder is still registered and may still need
  // it.
  if (auto done = unregister_sync_root(place, std::string(id)); !done) return done;
  auto data_dir = cf::stores_data_dir(place.data_dir);
  if (root && data_dir) release_store_into(cf::store_dir_of(*data_dir, id), *root);
  return {};
}

void release_unregistered_stores(const RegistryPlace& place, const std::filesystem::path& root, std::string_view keep) {
  auto data_dir = cf::stores_data_dir(place.data_dir);
  auto roots = registered_roots(place);
  // Without the list of registrations every store would look orphaned, so nothing is touched.
  if (!data_dir || !roots) return;
  for (const auto& store : cf::stores_on_disk(*data_dir)) {
    // An unreadable store names no registration: it stays as it is.
    if (store.sync_root_id.empty() || store.sync_root_id == keep) continue;
    // Only a store whose id has no registration is released. The one named by keep was skipped
    // above even if it is unregistered.
    const bool registered = std::any_of(roots->begin(), roots->end(),
                                        [&](const cf::SyncRootRecord& r) { return r.id == store.sync_root_id; });
    if (registered) continue;
    client::log::info(kHostTarget, "plaatshouders zonder registratie gevonden");
    // No record tells where an orphaned store belonged, so its contents go into the root given by
    // the caller.
    release_store_into(store.dir, root);
  }
}

CfOutcome<std::vector<std::string>> list_own_sync_roots(const RegistryPlace& place, std::string_view provider) {
  auto sid = current_user_sid();
  if (!sid) return tl::unexpected(sid.error());
  return list_sync_roots(place, provider, *sid);
}

void remove_old_registrations(const RegistryPlace& place, const std::optional<std::string>& keep) {
  auto ids = list_own_sync_roots(place, "Lockwren");
  if (!ids) {
    client::log::warn(kHostTarget, "registraties niet te lezen");
    return;
  }
  for (const auto& id : *ids) {
    // Without a value in keep, every registration of this provider and user is removed.
    if (keep && *keep == id) continue;
    // One failed removal is logged and the loop goes on, so it does not hold up the others.
    if (unregister_sync_folder(place, id)) {
      client::log::info(kHostTarget, "oude registratie afgemeld");
    } else {
      client::log::warn(kHostTarget, "oude registratie kon niet worden afgemeld");
    }
  }
}

std::string folder_icon_resource() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "lockwren.exe,0";
  // The suffix selects the first icon in the program file, in the "path,index" form that Windows
  // uses for icon resources.
  return core::lossy_utf8(program.string()) + ",0";
}

std::optional<std::filesystem::path> ensure_shared_folder_icon(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "map-gedeeld.ico";
  const auto icon = shared_folder_icon_bytes();
  // The existing file is compared first, so an icon that is already right is not rewritten.
  if (platform::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); in.get() >= 0) {
    // One byte more than the icon tells a longer file.
    std::vector<std::uint8_t> present(icon.size() + 1);
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(in.get(), present.data() + got, present.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both end the loop. After an error the bytes read so far are
      // compared, and an incomplete copy is simply rewritten.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got == present.size()) break;
    }
    // For a 1000-byte icon the buffer holds 1001: reading exactly 1000 leads to the comparison,
    // while 1001 means a longer file that has to be replaced.
    if (got == icon.size() && std::equal(icon.begin(), icon.end(), present.begin())) return path;
  }
  platform::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // The result of close counts too, since a write error may only surface there. A partly written
  // file can remain, but the next call sees the difference and writes it again.
  if (out.get() < 0 || !platform::write_all(out.get(), icon) || out.close() != 0) {
    client::log::info(kHostTarget, "mapicoon niet neergezet");
    return std::nullopt;
  }
  return path;
}

}  // namespace lockwren::provider::win
