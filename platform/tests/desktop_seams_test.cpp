/*
 * Checks three desktop services without needing a desktop: a clipboard held in memory, a question
 * with a preset answer, and a folder opener given programs the test picks. The clipboard test
 * passes the number returned by set_text on to clear_if_unchanged. The opener tests work inside a
 * SeamDir, whose destructor removes what they made.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <lockwren/platform/clipboard.hpp>
#include <lockwren/platform/desktop_shell.hpp>
#include <lockwren/platform/question.hpp>

namespace lockwren::platform {
namespace {

namespace fs = std::filesystem;

class SeamDir {
 public:
  SeamDir() {
    std::string pattern = (fs::temp_directory_path() / "lockwren-seams-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so path_ is taken from pattern only
    // after the call. A throw here skips the destructor, and there is no directory to remove then.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~SeamDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(MemoryClipboardTest, ClearsOnlyWhenNothingWasCopiedSince) {
  auto clipboard = memory_clipboard();
  const std::uint64_t ours = clipboard->set_text(core::SecretString("ABCD-EFGH")).value();
  EXPECT_EQ(clipboard->text(), "ABCD-EFGH");
  // The newer text makes ours stale: clearing with it must return false and leave the text alone.
  clipboard->copy_elsewhere("iets anders");
  EXPECT_FALSE(clipboard->clear_if_unchanged(ours));
  EXPECT_EQ(clipboard->text(), "iets anders");

  const std::uint64_t again = clipboard->set_text(core::SecretString("WXYZ")).value();
  EXPECT_GT(again, ours);
  EXPECT_TRUE(clipboard->clear_if_unchanged(again));
  EXPECT_EQ(clipboard->text(), "");
  EXPECT_FALSE(clipboard->clear_if_unchanged(again));  // the clear itself counts as a change

  clipboard->refuse_sets(true);
  EXPECT_EQ(clipboard->set_text(core::SecretString("REFUSED")), std::nullopt);
  EXPECT_EQ(clipboard->text(), "");
}

TEST(FixedAnswerTest, AnswersAsMade) {
  EXPECT_TRUE(fixed_answer(true)->ask_ok_cancel("Lockwren", "Doorgaan?"));
  EXPECT_FALSE(fixed_answer(false)->ask_ok_cancel("Lockwren", "Doorgaan?"));
}

TEST(OpenFolderTest, StartsTheProgramByPathWithTheFolderAsOneArgument) {
  SeamDir dir;
  // Passed through a shell, this name would split at its spaces and run two commands.
  const fs::path folder = dir.path() / "Lockwren; echo gevaar $(id)";
  fs::create_directory(folder);
  const fs::path record = dir.path() / "argumenten";
  const fs::path program = dir.path() / "opener";
  {
    std::ofstream script(program);
    // Writes the argument count and first argument under a temporary name, then moves it into
    // place, so the wait below never sees a half-written record.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << ".tmp'\nmv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  ::chmod(program.c_str(), 0700);

  ASSERT_TRUE(open_folder(folder, program));
  // Gives the script about 4 s (200 times 20 ms) to finish.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(record);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "1\n" + folder.string() + "\n");
}

TEST(OpenFolderTest, RefusesWhatIsNoFolderOrNoAbsoluteProgram) {
  SeamDir dir;
  const fs::path file = dir.path() / "bestand";
  std::ofstream(file) << "x";
  EXPECT_FALSE(open_folder(file, "/bin/true"));
  EXPECT_FALSE(open_folder(dir.path() / "ontbreekt", "/bin/true"));
  EXPECT_FALSE(open_folder(dir.path(), "true"));  // no PATH search
  EXPECT_FALSE(open_folder(dir.path(), dir.path() / "geen-programma"));
  // xdg-open without a file manager starts, then ends with a failure.
  EXPECT_FALSE(open_folder(dir.path(), "/bin/false"));
  EXPECT_TRUE(open_folder(dir.path(), "/bin/true"));
}

}  // namespace
}  // namespace lockwren::platform
