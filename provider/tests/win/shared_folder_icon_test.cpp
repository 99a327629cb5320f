/*
 * Follows the shared folder icon from the bytes built into the program to the desktop.ini that
 * refers to it. The built-in bytes are first walked as an icon file: header, directory, then the
 * images. After that the function that puts the icon in the data directory meets a missing, equal,
 * different or blocked file, and finally a folder is given the written icon. The fixture writes
 * test content directly, so a file's state never depends on the function being tested.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/provider/win/connection.hpp>
#include <lockwren/provider/win/registration.hpp>
#include <lockwren/provider/win/win_fs.hpp>

#include "allowing_callbacks.hpp"
#include "provider_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

// Icon fields are little-endian, while the PNG fields read by be32 are big-endian. The top byte is
// cast before shifting because it would otherwise be a signed int, which a shift by 24 can
// overflow. The caller must make sure four bytes are present.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 19,612 bytes: nine 32-bit images stored as PNG, 16 to 256 pixels, in order.
TEST(SharedFolderIcon, TheBuiltInIconIsNinePngImagesIn19612Bytes) {
  const auto icon = win::shared_folder_icon_bytes();
  ASSERT_EQ(icon.size(), 19612u);
  EXPECT_EQ(icon[0] | (icon[1] << 8), 0);  // reserved
  EXPECT_EQ(icon[2] | (icon[3] << 8), 1);  // an icon
  ASSERT_EQ(icon[4] | (icon[5] << 8), 9);
  const std::uint32_t sizes[] = {16, 20, 24, 32, 40, 48, 64, 96, 256};
  // The first image starts right after the 6-byte header and nine 16-byte entries, at 150. From
  // there each image must begin where the previous one ended, and the last must end with the file,
  // so there are no gaps or spare bytes.
  std::uint32_t next = 6 + 9 * 16;
  for (std::size_t i = 0; i < 9; ++i) {
    const std::size_t entry = 6 + 16 * i;
    // A size has one byte in the directory, so 256 does not fit and is stored as 0.
    EXPECT_EQ(icon[entry] == 0 ? 256u : icon[entry], sizes[i]);
    EXPECT_EQ(icon[entry + 1] == 0 ? 256u : icon[entry + 1], sizes[i]);
    EXPECT_EQ(icon[entry + 6] | (icon[entry + 7] << 8), 32);  // bits per pixel
    const std::uint32_t length = le32(icon, entry + 8);
    const std::uint32_t offset = le32(icon, entry + 12);
    EXPECT_EQ(offset, next) << i;
    // Fatal on purpose: taking a subspan beyond the data would be undefined.
    ASSERT_LE(offset + length, icon.size());
    const auto png = icon.subspan(offset, length);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin())) << i;
    // Width is at 16: 8 bytes of signature, then 4 for the chunk length and 4 for its type.
    EXPECT_EQ(be32(png, 16), sizes[i]);  // IHDR width
    EXPECT_EQ(be32(png, 20), sizes[i]);  // IHDR height
    EXPECT_EQ(png[24], 8);               // 8 bits per channel
    EXPECT_EQ(png[25], 6);               // RGBA
    next = offset + length;
  }
  EXPECT_EQ(next, icon.size());
}

class EnsureIcon : public ProviderFixture {
 protected:
  std::filesystem::path data() const { return base_ / "data"; }
  std::filesystem::path icon_file() const { return data() / "map-gedeeld.ico"; }
  std::vector<std::uint8_t> built_in() const {
    const auto b = win::shared_folder_icon_bytes();
    return {b.begin(), b.end()};
  }
  void write(const std::vector<std::uint8_t>& bytes) {
    std::ofstream(icon_file(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(EnsureIcon, AMissingOrDifferentFileIsWrittenAndAnIdenticalOneOnlyRead) {
  EXPECT_EQ(win::ensure_shared_folder_icon(data()), icon_file());
  EXPECT_EQ(file_bytes(icon_file()), built_in());

  // Set a day back, so that any write shows up as a newer time even when the content stays the
  // same.
  const auto old_time = std::filesystem::file_time_type::clock::now() - 24h;
  std::filesystem::last_write_time(icon_file(), old_time);
  EXPECT_EQ(win::ensure_shared_folder_icon(data()), icon_file());
  EXPECT_EQ(std::filesystem::last_write_time(icon_file()), old_time);  // not written

  auto changed = built_in();
  // One flipped bit in the middle keeps the length equal, so comparing sizes alone would miss it.
  changed[9000] ^= 0x01;
  auto longer = built_in();
  longer.push_back(0);
  auto shorter = built_in();
  shorter.pop_back();
  for (const auto& present : {changed, longer, shorter, std::vector<std::uint8_t>{}}) {
    write(present);
    // Needed again in each round, since the write just above set the time to now.
    std::filesystem::last_write_time(icon_file(), old_time);
    EXPECT_EQ(win::ensure_shared_folder_icon(data()), icon_file());
    EXPECT_EQ(file_bytes(icon_file()), built_in());
    EXPECT_NE(std::filesystem::last_write_time(icon_file()), old_time);
  }
}

TEST_F(EnsureIcon, AnIconThatCannotBeWrittenGivesNoPathAndALine) {
  std::filesystem::create_directories(icon_file());  // the name is taken by a folder
  client::log::Capture logs;
  EXPECT_EQ(win::ensure_shared_folder_icon(data()), std::nullopt);
  // A missing data directory is not created; this gives no path either and accounts for the second
  // log line.
  EXPECT_EQ(win::ensure_shared_folder_icon(base_ / "bestaat-niet"), std::nullopt);
  const auto lines = logs.texts("lockwren_win_app::core_host");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("mapicoon niet neergezet"), std::string::npos) << lines[0];
  for (const auto& r : logs.records()) {
    if (r.target == "lockwren_win_app::core_host") {
      EXPECT_EQ(r.level, client::log::Level::info);
    }
  }
}

// The written icon is the one a shared folder's desktop.ini names.
TEST_F(EnsureIcon, ASharedFolderNamesTheWrittenIcon) {
  auto c = win::connect_sync_root(*files_, root_, std::make_shared<AllowingCallbacks>());
  ASSERT_TRUE(c);
  win::WinFs fs(*files_, root_, std::make_shared<win::SuppressionSet>());
  place_folder("", "gedeeld");
  const auto icon = win::ensure_shared_folder_icon(data());
  ASSERT_TRUE(icon);
  ASSERT_TRUE(fs.set_folder_icon("gedeeld", icon->string()));
  const auto ini = shell_->read("gedeeld/desktop.ini");
  ASSERT_TRUE(ini);
  std::string text;
  // Skips the two-byte mark at the start and keeps the low byte of each UTF-16 unit. That is
  // enough as long as the text, including the temporary path, is plain ASCII.
  for (std::size_t i = 2; i + 1 < ini->size(); i += 2) text += static_cast<char>((*ini)[i]);
  // The ",0" after the path picks the first icon in the file.
  EXPECT_EQ(text, "[.ShellClassInfo]\r\nIconResource=" + icon_file().string() + ",0\r\n");
  EXPECT_TRUE(shell_->state("gedeeld/desktop.ini")->in_sync);
  (void)win::disconnect_sync_root(*c);
}

}  // namespace
}  // namespace lockwren::provider::test
