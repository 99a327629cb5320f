// The password change, recovery and new recovery code commands.
#include "bodies.hpp"

namespace lockwren::app::detail {

boost::asio::awaitable<Answer> run_password_or_recovery(Command command, const CommandContext&, CommandArgs&) {
  co_return not_available(command);
}

}  // namespace lockwren::app::detail
