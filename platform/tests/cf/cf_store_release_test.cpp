/*
 * Tests how a store is turned back into ordinary files once nothing has it open, and how the
 * stores in a data directory are found and protected. Release takes the store's directory and the
 * root folder, moves what has local content into that folder under its own name, and drops
 * placeholders that were never hydrated. The shell and files must be closed first, so the tests
 * take the store's path before they let go of them.
 */
#include <lockwren/platform/cf/store_release.hpp>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "cf/cf_fixture.hpp"
#include "file_modes.hpp"

namespace lockwren::platform::cf::test {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string, so a comparison with expected text fails without a
// separate check.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry below root, relative, sorted.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders end in a slash to tell them from files. The list is sorted because the iterator's
    // order is unspecified.
    out.push_back(entry.path().lexically_relative(root).string() + (entry.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class CfStoreRelease : public CfFixture {};

TEST_F(CfStoreRelease, HydratedAndPlainFilesStayAsPlainFilesAndTheRestGoesWithTheStore) {
  connect();
  place_folder("", "Documenten");
  place("Documenten", "brief.txt", bytes_of("beste Anna\n"));
  place("Documenten", "ongelezen.txt", bytes_of("nooit geopend\n"));
  place_folder("", "Leeg");
  place("Leeg", "ook-ongelezen.txt", bytes_of("weg\n"));
  place("", "lijst.txt", bytes_of("melk\n"));
  // Reading hydrates this one placeholder. With the two files made locally it gives the 3 files
  // kept; ongelezen.txt, ook-ongelezen.txt and lijst.txt are the 3 dropped.
  ASSERT_TRUE(shell_->read("Documenten/brief.txt"));
  ASSERT_TRUE(shell_->set_times("Documenten/brief.txt", 133'000'000'000'000'000));
  ASSERT_TRUE(shell_->create_folder("Eigen"));
  ASSERT_TRUE(shell_->create_file("Eigen/notitie.txt", bytes_of("zelf geschreven\n")));
  ASSERT_TRUE(shell_->create_folder("Eigen/Nog leeg"));
  ASSERT_TRUE(shell_->create_file("eigen.txt", bytes_of("van mij\n")));
  const fs::path store = store_dir();
  shell_.reset();
  files_.reset();
  // A name taken in the unmounted folder is never written over.
  std::ofstream(fs::path(root_) / "eigen.txt") << "stond er al\n";

  auto released = release_store(store, root_);
  ASSERT_TRUE(released) << std::hex << released.error();
  EXPECT_EQ(released->files, 3u);
  EXPECT_EQ(released->dropped, 3u);
  // Leeg is gone, as its only file was dropped, while the local folder Eigen/Nog leeg stays
  // although it is empty. The taken name moves the store's file to "eigen (2).txt", which sorts
  // before "eigen.txt" because a space comes before a dot.
  EXPECT_EQ(tree_of(root_),
            (std::vector<std::string>{"Documenten/", "Documenten/brief.txt", "Eigen/", "Eigen/Nog leeg/",
                                      "Eigen/notitie.txt", "eigen (2).txt", "eigen.txt"}));
  EXPECT_EQ(text_of(fs::path(root_) / "Documenten/brief.txt"), "beste Anna\n");
  EXPECT_EQ(text_of(fs::path(root_) / "Eigen/notitie.txt"), "zelf geschreven\n");
  EXPECT_EQ(text_of(fs::path(root_) / "eigen (2).txt"), "van mij\n");
  EXPECT_EQ(text_of(fs::path(root_) / "eigen.txt"), "stond er al\n");
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(root_) / "Documenten/brief.txt").c_str(), &st), 0);
  // (133000000000000000 - 116444736000000000) / 10000000 = 1655526400 seconds since 1970.
  EXPECT_EQ(st.st_mtim.tv_sec, 1'655'526'400);  // the FILETIME above
  EXPECT_FALSE(fs::exists(store));
  EXPECT_TRUE(stores_on_disk(base_ / "data").empty());
}

// The store holds every item's plain name, size and times, the content files
// what the files hold: this user's alone whatever the umask, the log files
// SQLite makes beside the store too.
TEST_F(CfStoreRelease, TheStoreAndItsFilesAreThisUsersAloneWhateverTheUmask) {
  // Under this umask a file made with the usual mode 0666 would come out as 0644, readable by
  // others, so 0600 has to come from the code that makes the files.
  const file_modes::ScopedUmask open_umask(022);
  connect();
  ASSERT_TRUE(shell_->create_file("a.txt", bytes_of("a")));
  const fs::path store = store_dir() / "plaatshouders.sqlite";
  // Checked while the database is open, because SQLite normally removes the -wal and -shm files
  // when the last connection closes. += extends the file name itself, where / would add a path
  // component.
  for (const fs::path& file : {store, fs::path(store) += "-wal", fs::path(store) += "-shm", content_file("a.txt")}) {
    EXPECT_EQ(file_modes::mode_of(file), 0600u) << file;
  }
}

TEST_F(CfStoreRelease, StoresOnDiskNameTheirSyncRootAndTheirPlace) {
  connect();
  ASSERT_TRUE(shell_->create_file("a.txt", bytes_of("a")));
  const auto stores = stores_on_disk(base_ / "data");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].sync_root_id, "lockwren!S-1-5-21-test!account");
  // The directory can be worked out from the data directory and the id, and the listing has to
  // agree with that.
  EXPECT_EQ(stores[0].dir, store_dir_of(base_ / "data", "lockwren!S-1-5-21-test!account"));
  EXPECT_EQ(stores[0].dir, store_dir());
}

// The directory has content but no database, so nothing tells which name belongs to it. Release
// reports invalid data and leaves the content where it is.
TEST_F(CfStoreRelease, AStoreWithoutItsFileStaysUntouched) {
  const fs::path store = base_ / "data" / "plaatshouders" / "0000000000000000";
  fs::create_directories(store / "inhoud");
  std::ofstream(store / "inhoud" / "0000000000000002") << "zonder naam";
  auto released = release_store(store, root_);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error(), kErrorInvalidData);
  EXPECT_TRUE(fs::exists(store / "inhoud" / "0000000000000002"));
}

}  // namespace
}  // namespace lockwren::platform::cf::test
