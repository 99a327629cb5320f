/*
 * Turns the app's status into what the tray shows: a tooltip, a picture and the name of an icon in
 * a fitting size. The functions keep no state.
 */
#include <lockwren/app/tray.hpp>

#include <lockwren/core/utf8.hpp>

namespace lockwren::app {

std::string tray_tooltip(const Status& status) {
  static constexpr std::size_t kMaxScalars = 120;
  const std::string full = "Lockwren: " + status.headline;
  std::size_t at = 0;
  // Counts whole scalars rather than bytes, so the cut does not split a UTF-8 character. The
  // prefix takes 10 of the 120, which leaves 110 for the headline.
  for (std::size_t count = 0; count < kMaxScalars && at < full.size(); ++count) {
    char32_t c = 0;
    core::next_scalar_or_subpart(full, at, c);
  }
  return full.substr(0, at);
}

TrayPicture tray_picture(StatusKind kind) {
  switch (kind) {
    case StatusKind::ok: return TrayPicture::plain;
    case StatusKind::busy:
    case StatusKind::starting: return TrayPicture::busy;
    case StatusKind::pause: return TrayPicture::paused;
    case StatusKind::attention:
    case StatusKind::login: return TrayPicture::attention;
  }
  return TrayPicture::plain;
}

int tray_icon_size(double scale_factor) {
  // Written as a negation so that NaN also gives 16. A scale of 1.0 gives 16, 1.25 gives 24 and
  // 1.75 gives 32.
  if (!(scale_factor >= 1.25)) return 16;
  return scale_factor < 1.75 ? 24 : 32;
}

std::string tray_icon_name(TrayPicture picture, int size) {
  // Indexed by the enumerator's value, so the names must keep the order of TrayPicture: index 1
  // with size 24 gives "lockwren-busy-24".
  static constexpr std::string_view kNames[] = {"plain", "busy", "paused", "attention"};
  return "lockwren-" + std::string(kNames[static_cast<int>(picture)]) + "-" + std::to_string(size);
}

}  // namespace lockwren::app
