/*
 * Carries one process from its command line to its exit code. Unless asked to sign out, it chooses
 * the data protection, derives the first screen from the files on disk and takes the instance
 * lock, all before a window exists. AppContext brings the policy and the page resolver from a
 * helper thread into the shell's options. DesktopApp then owns the shell and the main loop runs;
 * afterwards on_run_event decides whether this frame is torn down normally.
 */
#include "run_app.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <lockwren/app/assets.hpp>
#include <lockwren/app/data_dir.hpp>
#include <lockwren/app/flow_edges.hpp>
#include <lockwren/app/instance.hpp>
#include <lockwren/app/status_texts.hpp>
#include <lockwren/client/log.hpp>

#include "desktop_app.hpp"

namespace lockwren::app {

namespace {

namespace log = client::log;

constexpr std::string_view kSignOutSwitch = "--afmelden";
constexpr std::string_view kHiddenSwitch = "--verborgen";
constexpr std::string_view kAutomationSwitch = "--automatisering";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kContextFailed = 101;

// The window's configuration and the page it serves.
struct AppContext {
  std::string csp;
  platform::AssetResolver resolve;
  bool failed = false;
};

void* generate_context(void* out) {
  auto* context = static_cast<AppContext*>(out);
  ::pthread_setname_np(::pthread_self(), "lw-context");
  // An exception that left a thread's start function would end the process, so a failure is passed
  // back as a flag. build_context reads it only after the join, which makes the thread's writes
  // visible without a lock.
  try {
    context->csp = content_security_policy();
    context->resolve = [](std::string_view path) -> std::optional<platform::PageAsset> {
      auto served = resolve_asset(path);
      if (!served) return std::nullopt;
      return platform::PageAsset{std::move(served->body), std::string(served->content_type), std::move(served->csp)};
    };
  } catch (const std::exception&) {
    context->failed = true;
  }
  return nullptr;
}

// Runs generate_context on a thread with an 8 MiB stack and waits for it.
int build_context(AppContext& context) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, &generate_context, &context);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return kContextFailed;
  }
  // The context lives in the caller's frame, so returning before the thread ends would leave it
  // writing to a dead object.
  pthread_join(thread, nullptr);
  if (context.failed) {
    std::fputs("the generated context failed during its creation\n", stderr);
    return kContextFailed;
  }
  return 0;
}

}  // namespace

int run_app(int argc, const char* const* argv) {
  // Everything this program writes (state, copies, backups) is for this user alone.
  ::umask(077);
  // 1. The paths, kept as a result.
  auto paths = app_paths();
  if (paths) {
    // A failed directory turns paths into an error too, so sign-out can still run and both
    // failures meet at one check.
    if (auto made = ensure_data_dirs(*paths); !made) paths = tl::unexpected(made.error());
  }
  // 2. Sign-out mode needs neither the paths nor a display.
  if (has_switch(argc, argv, kSignOutSwitch)) return sign_out_running_instance();
  // 3.
  if (!paths) {
    log::error(kAppLogTarget, "geen plek voor de gegevens van Lockwren");
    return 1;
  }
  // 4. The flow, and 5. the start screen.
  platform::DataProtectionChoice protection = platform::select_data_protection();
  log::info(kAppLogTarget, "gegevensbescherming gekozen",
            {{"soort", protection.protection->name()}, {"reden", protection.why}});
  std::shared_ptr<platform::DataProtection> shared_protection = std::move(protection.protection);
  FlowState flow = new_flow_state(*paths, device_name(), server_address_setting());
  DataDirFiles files(paths->data_dir, shared_protection);
  // Three cases: an error loading the key gives the start screen with the stored e-mail and the
  // error's text; a key means signed in, with the engine start left pending for setup; no key,
  // like no profile, leaves the new flow as it is.
  if (files.profile_exists()) {
    auto key = files.load_kek();
    if (!key) {
      start_screen(flow, files.read_profile_field("email"), files);
      flow.message = client::account::user_error_text(key.error());
    } else if (*key) {
      flow.account_email = files.read_profile_field("email");
      flow.signed_in = true;
      flow.engine_start_pending = true;
      flow.status = first_run_status();
      flow.phase = Phase::status;
    }
  }
  // 6.
  const bool start_hidden = flow.signed_in && has_switch(argc, argv, kHiddenSwitch);

  // 7/8. One instance: a second start shows the first one's window and ends.
  auto dir = platform::instance_dir();
  if (!dir) {
    log::error(kCoreHostLogTarget, "geen map voor het draaiende exemplaar", {{"reden", dir.error().reason}});
    return 1;
  }
  auto lock = platform::InstanceLock::try_acquire(*dir);
  if (!lock) {
    // Busy means another process holds the lock. This one ends with 0 even if the message does not
    // arrive, as it must not run beside the first.
    if (lock.error().kind == platform::InstanceError::Kind::busy) {
      if (auto sent = platform::send_control(*dir, platform::ControlMessage::toon); !sent) {
        log::warn(kCoreHostLogTarget, "het draaiende exemplaar niet bereikt", {{"reden", sent.error().reason}});
      }
      return 0;
    }
    log::error(kCoreHostLogTarget, "geen mutex voor het draaiende exemplaar", {{"reden", lock.error().reason}});
    return 1;
  }
  // The app takes over the lock and keeps it while this frame lives. The callbacks below capture
  // app by reference, which holds because app also owns the shell they are given to.
  DesktopApp app(*paths, std::move(flow), shared_protection, *dir, std::move(*lock));

  // 9. The context on its own thread.
  AppContext context;
  if (int failed = build_context(context); failed != 0) return failed;

  // 10. The window.
  platform::ShellOptions options;
  options.resolve = std::move(context.resolve);
  options.csp = std::move(context.csp);
  options.on_invoke = [&app](std::string name, core::SecretString args, platform::ReplyToken reply) {
    return app.invoke(std::move(name), std::move(args), std::move(reply));
  };
  options.on_first_paint = [](std::chrono::milliseconds since_start) {
    log::info(kAppLogTarget, "pagina getoond", {{"ms", static_cast<std::int64_t>(since_start.count())}});
  };
#ifdef LOCKWREN_TEST_HOOKS
  options.automation = has_switch(argc, argv, kAutomationSwitch);
#endif
  auto shell = platform::DesktopShell::create(std::move(options));
  if (!shell) {
    log::error(kAppLogTarget, "het venster kon niet starten", {{"reden", shell.error()}});
    return 1;
  }
  // shell() dereferences the pointer set here, so the signal handlers and the loop must come
  // after.
  app.attach_shell(std::move(*shell));
  app.shell().on_signal(SIGINT, [&app] { app.stop_request_quit(); });
  app.shell().on_signal(SIGTERM, [&app] { app.stop_request_quit(); });

  // 11. The loop, with the set-up hook first.
  const int code = app.shell().run([&app, start_hidden] {
    // Quitting from within the hook ends the loop in the usual way, so on_run_event still follows.
    if (!app.setup(start_hidden)) app.shell().quit(1);
  });
  // Work that did not end in time may still use what the teardown frees:
  // the process ends here instead, as a killed one would.
  if (!app.on_run_event()) std::_Exit(code);
  return code;
}

}  // namespace lockwren::app
