// lockwren-icons <dir>: writes the program's icon in the desktop's sizes as
// <dir>/<n>x<n>/apps/lockwren.png, drawn by the same code as the tray.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <lockwren/platform/desktop_shell.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("gebruik: lockwren-icons MAP\n", stderr);
    return 2;
  }
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    auto png = lockwren::platform::draw_logo_png(size, lockwren::platform::LogoBadge::none);
    if (!png) {
      std::fprintf(stderr, "icoon %d niet te tekenen: %s\n", size, png.error().c_str());
      return 1;
    }
    const std::string side = std::to_string(size);
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / (side + "x" + side) / "apps";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / "lockwren.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    if (!out) return 1;
  }
  return 0;
}
