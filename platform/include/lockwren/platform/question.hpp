#pragma once
// A yes/no question to the user, where Windows shows MessageBoxW with OK and
// Cancel. The desktop form (desktop_shell.hpp) is a non-modal warning dialog
// kept above other windows, buttons "OK" and "Annuleren", default
// "Annuleren"; OK gives true, anything else (closing it included) false.
//
// ask_ok_cancel blocks its caller until the answer: call it from a thread of
// its own ("lw-vraag"), never from the GTK main thread or a runtime worker.
// fixed_answer always answers the same, at once, for tests.
#include <memory>
#include <string_view>

namespace lockwren::platform {

class Questions {
 public:
  virtual ~Questions() = default;
  virtual bool ask_ok_cancel(std::string_view title, std::string_view text) = 0;
};

std::unique_ptr<Questions> fixed_answer(bool answer);

}  // namespace lockwren::platform
