/*
 * Handles the quit commands and opening the sync folder, all on the shared flow state. A claimed
 * warning answers a quit request with a view model instead of quitting, and withdrawing the
 * request clears its flag.
 */
#include <lockwren/app/flow_edges.hpp>

#include "bodies.hpp"

namespace lockwren::app::detail {

boost::asio::awaitable<Answer> run_quit_or_folder(Command command, const CommandContext& context) {
  AppState& state = context.state;
  switch (command) {
    case Command::stoppen: {
      {
        // The inner scope ends the guard before quit_app is awaited, so the shutdown does not run
        // under the flow lock.
        co_await state.flow_lock.lock();
        auto guard = state.flow_lock.adopt();
        if (claim_quit_warning(state.flow)) {
          co_return Answer{build_view_model(state.flow), std::nullopt};
        }
      }
      // Quitting: the page's call stays open until the process ends.
      co_await context.host.quit_app();
      // With neither model nor error in the answer, command_task calls neither resolve nor reject.
      co_return Answer{};
    }
    case Command::stoppen_annuleren: {
      co_await state.flow_lock.lock();
      auto guard = state.flow_lock.adopt();
      state.flow.quit_requested = false;
      co_return Answer{build_view_model(state.flow), std::nullopt};
    }
    case Command::map_openen: {
      co_await state.flow_lock.lock();
      auto guard = state.flow_lock.adopt();
      if (!context.host.open_sync_folder(state.flow.paths.sync_root))
        state.flow.hint = std::string(kFolderNotShownHint);
      co_return Answer{build_view_model(state.flow), std::nullopt};
    }
    default: break;
  }
  co_return Answer{};
}

}  // namespace lockwren::app::detail
