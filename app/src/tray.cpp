#include <lockwren/app/tray.hpp>

#include <lockwren/core/utf8.hpp>

namespace lockwren::app {

std::string tray_tooltip(const Status& status) {
  static constexpr std::size_t kMaxScalars = 120;
  const std::string full = "Lockwren: " + status.headline;
  std::size_t at = 0;
  for (std::size_t count = 0; count < kMaxScalars && at < full.size(); ++count) {
    char32_t c = 0;
    core::next_scalar_or_subpart(full, at, c);
  }
  return full.substr(0, at);
}

}  // namespace lockwren::app
