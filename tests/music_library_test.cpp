// The music library: imports from many threads at once, values stored as
// given (never read as SQL), and sources it refuses.
#include "host_app/library_import.h"
#include "platform/files/music_library.h"
#include "tests/support/import_env.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace {

using hostapp::AudioSource;
using platform::LibraryTrack;

// Each test lays out files inside a device root, calls the import or open entry points, and then
// checks both sides of the result: the rows that libraryTracks reads back and the files on the
// machine's disk. Source files must be written before an import names them by device path. Failure
// is reported through a false result and an error text, so the refusal tests check both, and also
// that nothing was left on disk.
class MusicLibraryTest : public ferrox::test::DeviceTest {};

TEST_F(MusicLibraryTest, ImportsFromManyThreadsAtOnceAllLand) {
  // Eight sources imported six times each make 48 imports, so six of them share each source path
  // while their titles, such as "t3-5", stay distinct.
  constexpr int kThreads = 8, kEach = 6;
  for (int t = 0; t < kThreads; ++t)
    writeMachineFile("/var/mobile/Music/in" + std::to_string(t) + ".m4a", "audio " + std::to_string(t));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // The thread number is captured by value because the loop changes it while earlier threads run.
  // The failure count is shared by reference, so it is atomic and must outlive the threads.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        LibraryTrack track;
        track.importedBy = platform::kImportedByHelper;
        track.title = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::string error;
        if (!hostapp::importIntoLibrary(track, AudioSource{{}, "/var/mobile/Music/in" + std::to_string(t) + ".m4a"},
                                        &error)) {
          ++failures;
          ADD_FAILURE() << error;
        }
      }
    });
  // Joining first means that no import is still under way when the count and the rows are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  const auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> titles, files;
  for (const auto& t : tracks) {
    titles.insert(t.title.value_or(""));
    // Six imports of one source must still get six files: a name derived from the source alone
    // would leave 8 distinct paths instead of 48.
    files.insert(t.filePath);
    // Each copy holds its own source's bytes.
    const std::string source = t.sourcePath;
    EXPECT_EQ(readMachineFile(t.filePath), readMachineFile(source));
  }
  EXPECT_EQ(titles.size(), tracks.size());
  EXPECT_EQ(files.size(), tracks.size());
}

TEST_F(MusicLibraryTest, StoresTextAndBytesExactlyAsGiven) {
  writeMachineFile("/var/mobile/Music/in.m4a", "audio");
  LibraryTrack track;
  track.importedBy = platform::kImportedByStore;
  track.title = "Robert'); DROP TABLE tracks;--";
  // The length is given because a plain C string would end at the NUL: 3 letters, the NUL and 6
  // more letters make 10.
  track.artist = std::string("nul\0inside", 10);
  // Zero bytes at both ends show a loss if the artwork is ever handled as terminated text.
  track.artwork = {0x00, 0xFF, 0x27, 0x00};
  track.durationMilliseconds = 250.0;
  track.year = 2016;
  std::string error;
  ASSERT_TRUE(hostapp::importIntoLibrary(track, AudioSource{{}, "/var/mobile/Music/in.m4a"}, &error)) << error;
  // Importing the same track from the same source again is no error and adds a second row; the
  // checks below read that one.
  ASSERT_TRUE(hostapp::importIntoLibrary(track, AudioSource{{}, "/var/mobile/Music/in.m4a"}, &error)) << error;

  const auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1].title, track.title);
  EXPECT_EQ(tracks[1].artist, track.artist);
  EXPECT_EQ(tracks[1].artwork, track.artwork);
  EXPECT_EQ(tracks[1].durationMilliseconds, 250.0);
  EXPECT_EQ(tracks[1].year, 2016);
  EXPECT_FALSE(tracks[1].genre);  // unset stays unset
}

TEST_F(MusicLibraryTest, RefusesSourcesOutsideTheDeviceAndLeavesNothingBehind) {
  // A link inside the root that leads out of it, a directory, a missing
  // file, and URLs that are not http.
  const std::filesystem::path music = machinePath("/var/mobile/Music");
  std::filesystem::create_directories(music / "dir");
  std::filesystem::create_symlink("/etc/hostname", music / "link-out.m4a");
  const AudioSource sources[] = {
      {{}, "/var/mobile/Music/link-out.m4a"}, {{}, "/var/mobile/Music/dir"},   {{}, "/var/mobile/Music/missing.m4a"},
      {"file:///etc/hostname", {}},           {"/var/mobile/Music/x.m4a", {}}, {"ftp://127.0.0.1/x.m4a", {}},
  };
  for (const auto& source : sources) {
    // Each source sets either the URL or the device path, so joining the two names the failing
    // case.
    SCOPED_TRACE(source.url + source.devicePath);
    std::string error;
    EXPECT_FALSE(hostapp::importIntoLibrary(LibraryTrack{}, source, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(ferrox::test::libraryTracks().empty());
  // No copies or partial files left in the library's directory.
  EXPECT_TRUE(std::filesystem::is_empty(machinePath(platform::kMusicLibraryFilesDirectory)));
}

TEST_F(MusicLibraryTest, ADatabaseWhoseDirectoryLinksOutOfTheRootIsNeitherOpenedNorMade) {
  // This directory lies beside the root and begins with the root's own path, so a bare comparison
  // of leading characters would take it for a place inside.
  const std::string outside = root_ + "-outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(machinePath("/var/mobile/Media/iTunes_Control"));
  std::filesystem::create_directory_symlink(outside, machinePath("/var/mobile/Media/iTunes_Control/iTunes"));
  // Both modes must refuse: writable because it could create a database through the link,
  // read-only because it could read one there.
  for (bool readOnly : {false, true}) {
    std::string error;
    EXPECT_FALSE(platform::MusicLibrary::open(readOnly, &error));
    EXPECT_NE(error, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // It is removed by hand because it is not under the root.
  std::filesystem::remove_all(outside);
}

// The database is opened in the directory opened beneath the root, never
// by a name resolved again: swapped for a link to a directory outside at
// the last moment, the library still lands in the directory opened (moved
// aside now, inside the root), and nothing is made outside.  A link or a
// FIFO in place of the database file is refused at once.
TEST_F(MusicLibraryTest, TheDatabaseIsOpenedInTheDirectoryHeldNotByName) {
  const std::string outside = root_ + "-outside";
  std::filesystem::create_directories(outside);
  const std::string itunes = machinePath("/var/mobile/Media/iTunes_Control/iTunes");
  std::filesystem::create_directories(itunes);
  platform::setBeforeMusicLibraryOpenForTesting([&] {
    std::filesystem::rename(itunes, itunes + "-aside");
    std::filesystem::create_directory_symlink(outside, itunes);
  });
  std::string error;
  auto library = platform::MusicLibrary::open(false, &error);
  platform::setBeforeMusicLibraryOpenForTesting(nullptr);
  ASSERT_TRUE(library) << error;
  platform::LibraryTrack track;
  track.importedBy = platform::kImportedByHelper;
  track.filePath = "/var/mobile/Media/iTunes_Control/Music/x.m4a";
  EXPECT_TRUE(library->addTrack(track, &error)) << error;
  library.reset();
  EXPECT_TRUE(std::filesystem::is_empty(outside)) << "the library was made outside the root";
  EXPECT_TRUE(std::filesystem::is_regular_file(itunes + "-aside/MediaLibrary.sqlitedb"));
  std::filesystem::remove(itunes);
  std::filesystem::rename(itunes + "-aside", itunes);

  // The database file itself a link (out of the root), or a FIFO.
  const std::string database = itunes + "/MediaLibrary.sqlitedb";
  std::filesystem::remove(database);
  for (const char* what : {"link", "fifo"}) {
    SCOPED_TRACE(what);
    std::filesystem::remove(database);
    if (std::string(what) == "link")
      std::filesystem::create_symlink(outside + "/victim.sqlitedb", database);
    else
      ASSERT_EQ(::mkfifo(database.c_str(), 0644), 0);
    for (bool readOnly : {false, true}) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(platform::MusicLibrary::open(readOnly, &error));
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      EXPECT_NE(error, "");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  std::filesystem::remove_all(outside);
}

}  // namespace
