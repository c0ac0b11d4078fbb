// The device's music library: one SQLite database under the device root,
// and the library's own copies of the audio files beside it.  Every import
// (the import helper's and the store download manager's) ends here; the
// companion CLI reads it.  Both the host program and the CLI link it.
//
// A MusicLibrary is one connection.  Open one per piece of work: imports
// run on the main thread and on background workers at once, and the
// database (WAL, busy timeout) lets them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr const char* kMusicLibraryDatabasePath =
    "/var/mobile/Media/iTunes_Control/iTunes/MediaLibrary.sqlitedb";
inline constexpr const char* kMusicLibraryFilesDirectory = "/var/mobile/Media/iTunes_Control/Music";

// How a track reached the library.
inline constexpr const char* kImportedByHelper = "import-helper";
inline constexpr const char* kImportedByStore = "store-download";

struct LibraryTrack {
  int64_t id = 0;  // set by the library
  std::string importedBy;
  // The library's own copy of the audio file (a device path), and where it
  // was taken from.
  std::string filePath;
  std::string sourcePath;
  std::string sourceURL;

  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<double> durationMilliseconds;
  std::optional<std::string> mediaKind;
  std::optional<std::string> type;
  std::optional<std::string> software;
  std::optional<int64_t> year;
  std::vector<uint8_t> artwork;  // image bytes; empty when none

  // Store metadata (direct store imports).
  std::optional<std::string> genre;
  std::optional<double> purchaseDate;  // seconds since 1970
  std::optional<std::string> shortDescription;
  std::optional<std::string> longDescription;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> composer;
  std::optional<std::string> copyright;
  std::optional<std::string> transactionIdentifier;

  double addedAt = 0;  // seconds since 1970, set by the library
};

// Tests only: runs hook after the library's directory has been opened and
// before SQLite opens the database in it (a test swaps the directory for a
// link there).  Empty removes it.
void setBeforeMusicLibraryOpenForTesting(std::function<void()> hook);

class MusicLibrary {
 public:
  // Opens the library at its device path.  Writable opens create the
  // database, its directory and its schema when missing; a read-only open
  // of a library that does not exist fails.  Null with *error set on
  // failure.
  static std::unique_ptr<MusicLibrary> open(bool readOnly, std::string* error);

  ~MusicLibrary();
  MusicLibrary(const MusicLibrary&) = delete;
  MusicLibrary& operator=(const MusicLibrary&) = delete;

  // Adds the track (its file must already be in place); its id, or none
  // with *error set.
  std::optional<int64_t> addTrack(const LibraryTrack& track, std::string* error);
  // Every track, oldest first.
  std::vector<LibraryTrack> tracks(std::string* error);

  // A new device path in the library's file directory for an audio file of
  // the extension (sanitised; "" gives none).  The directory is created.
  static std::string newFilePath(std::string_view extension);

 private:
  struct Impl;
  explicit MusicLibrary(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
