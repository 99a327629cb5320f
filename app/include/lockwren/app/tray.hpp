#pragma once
// The tray: its menu, the picture per status, the size per scale factor and
// the tooltip text. Pure; the host draws and shows them.
#include <array>
#include <string>
#include <string_view>

#include <lockwren/app/flow_state.hpp>

namespace lockwren::app {

// "Lockwren: " and the headline, cut to its first 120 Unicode scalar values.
std::string tray_tooltip(const Status& status);

inline constexpr std::string_view kTrayId = "lockwren";
inline constexpr std::string_view kTrayFirstTooltip = "Lockwren";

struct TrayMenuEntry {
  std::string_view id;  // empty: a separator
  std::string_view text;
};
inline constexpr std::array<TrayMenuEntry, 4> kTrayMenu = {{
    {"map", "Lockwren-map openen"},
    {"status", "Status"},
    {"", ""},
    {"stoppen", "Afsluiten"},
}};

enum class TrayPicture { plain, busy, paused, attention };
inline constexpr std::array<TrayPicture, 4> kTrayPictures = {TrayPicture::plain, TrayPicture::busy, TrayPicture::paused,
                                                             TrayPicture::attention};
inline constexpr std::array<int, 3> kTraySizes = {16, 24, 32};

TrayPicture tray_picture(StatusKind kind);
// 16 below 1.25, 24 up to but not including 1.75, else 32; 16 when no scale
// factor can be read (zero or negative).
int tray_icon_size(double scale_factor);
// The icon's file stem: "lockwren-<picture>-<size>".
std::string tray_icon_name(TrayPicture picture, int size);

}  // namespace lockwren::app
