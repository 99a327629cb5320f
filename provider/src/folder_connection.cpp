/*
 * Connects a folder to the Windows sync layer and takes it down again. Connecting checks the
 * folders, registers the root, then starts the workers, the local-fetch thread, the callback
 * connection, the watcher and finally the provider loop; a failure on the way stops what was
 * already started. The result is an object that owns all of it as one host. Stopping moves that
 * host out, signals everything, waits within bounds, disconnects and closes the seam gate, after
 * which work still running can no longer reach the platform.
 */
#include <lockwren/provider/folder_connection.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/platform/cf/windows_names.hpp>
#include <lockwren/provider/folder_handler.hpp>
#include <lockwren/provider/hydration.hpp>
#include <lockwren/provider/win/paths.hpp>

#include "log_targets.hpp"
#include "win/threads.hpp"

namespace lockwren::provider {

namespace cf = platform::cf;

namespace {

// Creates the folder first, since canonical fails on a path that does not exist. Any error, or a
// path that is not a directory, gives nothing.
std::optional<std::string> made_and_resolved(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::nullopt;
  auto canonical = std::filesystem::canonical(path, error);
  if (error || !std::filesystem::is_directory(canonical, error)) return std::nullopt;
  return win::strip_verbatim_prefix(canonical.string());
}

bool temp_inside_root(const std::string& root, const std::string& temp) {
  std::string r = cf::fold_case(core::lossy_utf8(root));
  const std::string t = cf::fold_case(core::lossy_utf8(temp));
  while (!r.empty() && r.back() == '/') r.pop_back();
  // The added slash keeps siblings apart: under root C:/Sync, C:/Sync/tmp counts as inside and
  // C:/Sync2 does not. A root of only slashes has become empty by now, and then every temp path
  // that is not empty counts as inside.
  return t == r || t.rfind(r + "/", 0) == 0 || (r.empty() && !t.empty());
}

// What a failed connect started must not outlive it.
void stop_started(win::SeamGate& seam, const std::shared_ptr<win::FetchPool>& pool,
                  const std::shared_ptr<win::LocalFetchQueue>& queue, std::optional<std::thread>& local_fetch_thread) {
  // The queue is told to stop before the join, which would otherwise wait for a thread that has no
  // reason to end. Queue and thread may both be absent when the failure came early.
  if (queue) win::stop_local_fetch(*queue);
  if (local_fetch_thread && local_fetch_thread->joinable()) local_fetch_thread->join();
  if (pool) {
    win::signal_pool_stop(*pool);
    (void)win::join_idle_workers(*pool, std::chrono::hours(1));
  }
  // Closed last, so work that is still finishing above can use the seam until its thread is done.
  seam.close();
}

}  // namespace

// Signals the pool, the local fetch, the watcher and the loop first and only then waits, so they
// wind down side by side. Each bounded wait may run out; the stop then goes on regardless.
tl::expected<void, FolderError> stop_provider(ProviderHost host, StopBounds bounds) {
  win::signal_pool_stop(*host.pool);
  win::stop_local_fetch(*host.local_fetch);
  host.watcher.stop();
  if (host.stop_hook) {
    auto hook = std::exchange(host.stop_hook, nullptr);
    hook();
  }
  if (host.provider && !host.provider->wait_loop(bounds.loop)) {
    client::log::info(kWinTarget, "stoppen: de achtergrondronde liep nog");
  }
  if (host.local_fetch_thread) {
    // Joined only once the queue reports it finished, because join itself has no time limit. A
    // thread that overruns the bound is detached, since destroying a joinable std::thread ends the
    // process.
    if (win::wait_local_fetch_finished(*host.local_fetch, bounds.local_fetch)) {
      if (host.local_fetch_thread->joinable()) host.local_fetch_thread->join();
    } else {
      host.local_fetch_thread->detach();
    }
    host.local_fetch_thread.reset();
  }
  win::signal_pool_stop(*host.pool);
  (void)win::join_idle_workers(*host.pool, bounds.workers);
  // The result is kept and returned only after the seam is closed, so a failed disconnect does not
  // leave the gate open.
  auto disconnected = win::disconnect_sync_root(host.connection);
  // A round or a job still running now fails its calls of the seam, so the
  // seam may go once this returns.
  if (host.seam) host.seam->close();
  if (!disconnected) return tl::unexpected(FolderError{FolderError::Kind::disconnect, disconnected.error()});
  return {};
}

FolderConnection::FolderConnection(ProviderHost host, std::string root, std::shared_ptr<Reconciliation> provider,
                                   std::shared_ptr<win::FirstSyncSignal> first_sync,
                                   std::shared_ptr<win::WatchStats> stats, std::shared_ptr<FetchCounters> counters,
                                   std::shared_ptr<win::LocalFetchQueue> local_fetch, std::shared_ptr<win::WinFs> fs)
    : host_(std::move(host)),
      root_(std::move(root)),
      provider_(std::move(provider)),
      first_sync_(std::move(first_sync)),
      stats_(std::move(stats)),
      counters_(std::move(counters)),
      local_fetch_(std::move(local_fetch)),
      fs_(std::move(fs)) {
  // Read from host_, as the parameter has been moved from. The copy is needed because stop() later
  // moves the host away.
  pool_ = host_->pool;
}

// Adds the watcher's unhandled changes to the provider's own status. With 3 unhandled, ok becomes
// busy with 3 and busy with 2 becomes busy with 5; the other kinds stay as they are.
ProviderStatus FolderConnection::summary() {
  ProviderStatus status = provider_->status();
  const std::uint64_t unhandled = stats_->unhandled.load();
  if (status.kind == ProviderStatus::Kind::ok && unhandled != 0) return {ProviderStatus::Kind::busy, unhandled, {}};
  if (status.kind == ProviderStatus::Kind::busy) status.count += unhandled;
  return status;
}

FolderConnection::~FolderConnection() { (void)stop(); }

std::optional<FolderError> FolderConnection::stop() {
  if (!host_) return std::nullopt;
  ProviderHost host = std::move(*host_);
  // Emptied before any waiting, so a second stop, or the destructor after an explicit stop,
  // returns at once.
  host_.reset();
  if (win::in_callback_work() || win::in_cf_callback()) {
    // Waiting here would wait for the very threads this one serves.
    std::thread stopper;
    // The host owns a std::thread and cannot be copied; behind a shared_ptr the lambda stays
    // copyable.
    auto shared = std::make_shared<ProviderHost>(std::move(host));
    if (win::start_named_thread("lockwren-stoppen", stopper, [shared] { (void)stop_provider(std::move(*shared)); })) {
      stopper.detach();
    }
    // The stop may still be running on its own thread, so no error here does not mean the folder
    // is already disconnected.
    return std::nullopt;
  }
  auto stopped = stop_provider(std::move(host));
  if (!stopped) return stopped.error();
  return std::nullopt;
}

// Nothing is registered or started until both folders have passed their checks. The later failure
// returns stop the threads started so far, but leave the registration in place.
tl::expected<std::unique_ptr<FolderConnection>, FolderError> connect_sync_folder(cf::CloudFiles& files,
                                                                                 const ReconciliationFactory& make,
                                                                                 FolderOptions options) {
  using Kind = FolderError::Kind;
  auto root = made_and_resolved(options.sync_root);
  if (!root) return tl::unexpected(FolderError{Kind::root, std::nullopt});
  auto temp = made_and_resolved(options.temp_dir);
  if (!temp || temp_inside_root(*root, *temp)) return tl::unexpected(FolderError{Kind::temp_dir, std::nullopt});
  // Comes after the check above, so the clearing never works on a folder inside the synchronised
  // root.
  remove_stale_temp_files(*temp);
  if (auto registered = win::register_sync_folder(options.registry, *root, options.sync_root_id, options.display_name,
                                                  options.icon_resource);
      !registered) {
    return tl::unexpected(FolderError{Kind::register_, registered.error()});
  }
  // Everything the folder starts reaches the seam through the gate, which
  // the stop closes.
  auto seam = std::make_shared<win::SeamGate>(files);
  auto suppressed = std::make_shared<win::SuppressionSet>();
  auto fs = std::make_shared<win::WinFs>(seam, *root, suppressed);
  auto provider = make(
      fs, ProviderConfig{*root, *temp, options.callback_time_limit, options.fetch_time_limit, options.deletion_delay});
  if (options.shared_folder_icon) provider->set_shared_folder_icon(options.shared_folder_icon);

  auto pool = std::make_shared<win::FetchPool>();
  std::shared_ptr<win::LocalFetchQueue> queue;
  std::optional<std::thread> local_fetch_thread;
  if (!win::start_fetch_workers(pool, options.fetch_workers)) {
    stop_started(*seam, pool, queue, local_fetch_thread);
    return tl::unexpected(FolderError{Kind::thread, std::nullopt});
  }
  queue = win::new_local_fetch_queue();
  auto spawned = win::spawn_local_fetch_thread(queue, fs, provider);
  if (!spawned) {
    stop_started(*seam, pool, queue, local_fetch_thread);
    return tl::unexpected(FolderError{Kind::thread, std::nullopt});
  }
  local_fetch_thread.emplace(std::move(*spawned));
  // The callback shares ownership of the queue, so a path reported late still finds a live queue.
  provider->set_path_callback(
      [queue](const std::vector<std::string>& paths) { win::queue_local_fetches(*queue, paths); });

  auto counters = std::make_shared<FetchCounters>();
  auto handler = std::make_shared<FolderHandler>(seam, *root, provider, pool, counters, options.report_progress);
  // Callbacks can arrive from here on, so the pool, the queue and the handler must exist first.
  auto connection = win::connect_sync_root(seam, *root, handler);
  if (!connection) {
    stop_started(*seam, pool, queue, local_fetch_thread);
    return tl::unexpected(FolderError{Kind::connect, connection.error()});
  }

  auto first_sync = std::make_shared<win::FirstSyncSignal>();
  auto stats = std::make_shared<win::WatchStats>();
  auto watcher = win::spawn_watcher_threads(
      *seam, win::WatchConfig{*root, options.watch_retry_delay, provider, fs, suppressed, first_sync, stats,
                              options.watch_buffer_size});
  if (!watcher) {
    (void)win::disconnect_sync_root(*connection);
    // Follows the disconnect because it closes the gate, through which the connection was made.
    stop_started(*seam, pool, queue, local_fetch_thread);
    return tl::unexpected(FolderError{Kind::thread, std::nullopt});
  }

  // Started last, after every step that can return an error, so the failure returns above have no
  // loop to stop.
  provider->start_loop();
  client::log::info(kWinTarget, "Lockwren-map verbonden");
  ProviderHost host{provider,
                    std::move(*connection),
                    std::move(*watcher),
                    pool,
                    queue,
                    [provider] { provider->request_stop(); },
                    std::move(local_fetch_thread),
                    seam};
  return std::make_unique<FolderConnection>(std::move(host), *root, provider, first_sync, stats, counters, queue, fs);
}

}  // namespace lockwren::provider
