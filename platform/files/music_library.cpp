#include "platform/files/music_library.h"

#include "platform/core/path_util.h"
#include "platform/core/text.h"
#include "platform/core/uuid.h"
#include "platform/files/confined_open.h"
#include "platform/files/device_root.h"
#include "platform/files/file_manager.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace platform {

namespace {

// The schema, in one place.  user_version records which one a file holds.
constexpr int kSchemaVersion = 1;
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tracks (
  id INTEGER PRIMARY KEY,
  imported_by TEXT NOT NULL,
  file_path TEXT NOT NULL,
  source_path TEXT NOT NULL DEFAULT '',
  source_url TEXT NOT NULL DEFAULT '',
  title TEXT,
  artist TEXT,
  album TEXT,
  duration_ms REAL,
  media_kind TEXT,
  type TEXT,
  software TEXT,
  year INTEGER,
  artwork BLOB,
  genre TEXT,
  purchase_date REAL,
  short_description TEXT,
  long_description TEXT,
  bundle_identifier TEXT,
  composer TEXT,
  copyright TEXT,
  transaction_identifier TEXT,
  added_at REAL NOT NULL
);
)sql";

constexpr const char* kColumns =
    "id, imported_by, file_path, source_path, source_url, title, artist, album, duration_ms, media_kind, type, "
    "software, year, artwork, genre, purchase_date, short_description, long_description, bundle_identifier, "
    "composer, copyright, transaction_identifier, added_at";

constexpr int kBusyTimeoutMs = 5000;

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

std::string lastError(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// A prepared statement; parameters are bound, never written into the SQL.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }

  void bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
  void bind(int i, const std::vector<uint8_t>& v) {
    if (v.empty())
      sqlite3_bind_null(stmt_, i);
    else
      sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT);
  }
  template <class T>
  void bind(int i, const std::optional<T>& v) {
    if (v)
      bind(i, *v);
    else
      sqlite3_bind_null(stmt_, i);
  }

  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return sqlite3_step(stmt_); }

  std::string text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::optional<std::string> optionalText(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }
  std::optional<double> optionalReal(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(stmt_, col);
  }
  std::optional<int64_t> optionalInteger(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, col);
  }
  std::vector<uint8_t> blob(int col) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p && n > 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

bool execute(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error) *error = std::string("sqlite: ") + (message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return false;
}

// SQLite opens the database, and its journal files beside it, by name.  The
// name it is given goes through the library's directory as this process
// holds it open: "/proc/self/fd/N/MediaLibrary.sqlitedb", where N is the
// directory opened beneath the root.  The kernel resolves /proc/self/fd/N
// to that very directory, whatever has become of the path that led to it,
// so a directory swapped for a link afterwards changes nothing; SQLite opens
// the file itself with O_NOFOLLOW.  SQLite's own unix VFS would resolve
// that name to the directory's path text first (it follows links in names
// to find the real file), which would undo all of this: the VFS below is
// the unix one with the name taken as it is.
constexpr const char* kVfsName = "ferrox-beneath";

int fullPathnameAsGiven(sqlite3_vfs*, const char* name, int size, char* out) {
  const size_t length = std::strlen(name);
  if (name[0] != '/' || length + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// The VFS, registered once; null when SQLite has no unix VFS.
const char* beneathVfs() {
  static const char* name = [] () -> const char* {
    sqlite3_vfs* unixVfs = sqlite3_vfs_find("unix");
    if (!unixVfs) return nullptr;
    static sqlite3_vfs vfs = *unixVfs;
    vfs.zName = kVfsName;
    vfs.pNext = nullptr;
    vfs.xFullPathname = fullPathnameAsGiven;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? kVfsName : nullptr;
  }();
  return name;
}

std::function<void()>& beforeOpenHook() {
  static std::function<void()> hook;
  return hook;
}

// The library's directory, opened beneath the root, and the name SQLite is
// to open the database by.  A database that is there but is not a regular
// file (a FIFO would hold its first read up) is refused.
struct DatabaseLocation {
  FileDescriptor directory;
  std::string name;
};
std::optional<DatabaseLocation> locateDatabase(std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<DatabaseLocation> {
    if (error) *error = std::string("cannot open ") + kMusicLibraryDatabasePath + ": " + why;
    return std::nullopt;
  };
  std::error_code ec;
  auto entry = openParentBeneathRoot(kMusicLibraryDatabasePath, &ec);
  if (!entry) return fail(ec.message());
  struct stat st;
  if (::fstatat(entry->directory.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return fail(S_ISLNK(st.st_mode) ? make_error_code(RootFileError::symbolicLink).message()
                                    : make_error_code(RootFileError::notARegularFile).message());
  DatabaseLocation location;
  location.name = "/proc/self/fd/" + std::to_string(entry->directory.get()) + "/" + entry->name;
  location.directory = std::move(entry->directory);
  return location;
}

}  // namespace

void setBeforeMusicLibraryOpenForTesting(std::function<void()> hook) { beforeOpenHook() = std::move(hook); }

namespace {

double secondsSince1970() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

struct MusicLibrary::Impl {
  // The directory SQLite reaches the database and its journals through;
  // closed after the database (members go in reverse order).
  FileDescriptor directory;
  Database db;
};

MusicLibrary::MusicLibrary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MusicLibrary::~MusicLibrary() = default;

std::unique_ptr<MusicLibrary> MusicLibrary::open(bool readOnly, std::string* error) {
  if (!readOnly) platform::createDirectory(platform::deletingLastPathComponent(kMusicLibraryDatabasePath), true);
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
  std::string path;
  const char* vfs = nullptr;
  FileDescriptor directory;
  if (deviceRoot() == "/") {
    // The machine's own paths, as the machine resolves them.
    path = hostPath(kMusicLibraryDatabasePath);
  } else {
    vfs = beneathVfs();
    if (!vfs) {
      if (error) *error = "sqlite: no unix VFS to open the library with";
      return nullptr;
    }
    auto location = locateDatabase(error);
    if (!location) return nullptr;
    path = std::move(location->name);
    directory = std::move(location->directory);
  }
  if (beforeOpenHook()) beforeOpenHook()();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
  Database db(raw);
  if (rc != SQLITE_OK) {
    if (error) *error = lastError(db.get(), (std::string("cannot open ") + kMusicLibraryDatabasePath).c_str());
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  if (!readOnly) {
    // Switching the journal mode and creating the schema take the database
    // lock in ways SQLite reports as busy at once, without waiting, when
    // another connection does the same; within the process they take turns.
    static std::mutex setUpMutex;
    std::lock_guard lock(setUpMutex);
    if (!execute(db.get(), "PRAGMA journal_mode=WAL;", error)) return nullptr;
    if (!execute(db.get(), kSchema, error)) return nullptr;
    const std::string setVersion = "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    if (!execute(db.get(), setVersion.c_str(), error)) return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->directory = std::move(directory);
  impl->db = std::move(db);
  return std::unique_ptr<MusicLibrary>(new MusicLibrary(std::move(impl)));
}

std::optional<int64_t> MusicLibrary::addTrack(const LibraryTrack& t, std::string* error) {
  sqlite3* db = impl_->db.get();
  Statement insert(db,
                   "INSERT INTO tracks (imported_by, file_path, source_path, source_url, title, artist, album, "
                   "duration_ms, media_kind, type, software, year, artwork, genre, purchase_date, "
                   "short_description, long_description, bundle_identifier, composer, copyright, "
                   "transaction_identifier, added_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
                   "?20, ?21, ?22)");
  if (!insert) {
    if (error) *error = lastError(db, "sqlite");
    return std::nullopt;
  }
  insert.bind(1, t.importedBy);
  insert.bind(2, t.filePath);
  insert.bind(3, t.sourcePath);
  insert.bind(4, t.sourceURL);
  insert.bind(5, t.title);
  insert.bind(6, t.artist);
  insert.bind(7, t.album);
  insert.bind(8, t.durationMilliseconds);
  insert.bind(9, t.mediaKind);
  insert.bind(10, t.type);
  insert.bind(11, t.software);
  insert.bind(12, t.year);
  insert.bind(13, t.artwork);
  insert.bind(14, t.genre);
  insert.bind(15, t.purchaseDate);
  insert.bind(16, t.shortDescription);
  insert.bind(17, t.longDescription);
  insert.bind(18, t.bundleIdentifier);
  insert.bind(19, t.composer);
  insert.bind(20, t.copyright);
  insert.bind(21, t.transactionIdentifier);
  insert.bind(22, secondsSince1970());
  if (insert.step() != SQLITE_DONE) {
    if (error) *error = lastError(db, "sqlite");
    return std::nullopt;
  }
  return sqlite3_last_insert_rowid(db);
}

std::vector<LibraryTrack> MusicLibrary::tracks(std::string* error) {
  std::vector<LibraryTrack> out;
  sqlite3* db = impl_->db.get();
  const std::string sql = std::string("SELECT ") + kColumns + " FROM tracks ORDER BY id";
  Statement select(db, sql.c_str());
  if (!select) {
    if (error) *error = lastError(db, "sqlite");
    return out;
  }
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    LibraryTrack t;
    t.id = select.optionalInteger(0).value_or(0);
    t.importedBy = select.text(1);
    t.filePath = select.text(2);
    t.sourcePath = select.text(3);
    t.sourceURL = select.text(4);
    t.title = select.optionalText(5);
    t.artist = select.optionalText(6);
    t.album = select.optionalText(7);
    t.durationMilliseconds = select.optionalReal(8);
    t.mediaKind = select.optionalText(9);
    t.type = select.optionalText(10);
    t.software = select.optionalText(11);
    t.year = select.optionalInteger(12);
    t.artwork = select.blob(13);
    t.genre = select.optionalText(14);
    t.purchaseDate = select.optionalReal(15);
    t.shortDescription = select.optionalText(16);
    t.longDescription = select.optionalText(17);
    t.bundleIdentifier = select.optionalText(18);
    t.composer = select.optionalText(19);
    t.copyright = select.optionalText(20);
    t.transactionIdentifier = select.optionalText(21);
    t.addedAt = select.optionalReal(22).value_or(0);
    out.push_back(std::move(t));
  }
  if (rc != SQLITE_DONE && error) *error = lastError(db, "sqlite");
  return out;
}

std::string MusicLibrary::newFilePath(std::string_view extension) {
  std::string ext;
  for (unsigned char c : extension)
    if (std::isalnum(c) && ext.size() < 16) ext += platform::asciiLower(static_cast<char>(c));
  platform::createDirectory(kMusicLibraryFilesDirectory, true);
  std::string name = platform::makeUUIDString();
  if (!ext.empty()) name += "." + ext;
  return platform::appendingPathComponent(kMusicLibraryFilesDirectory, name);
}

}  // namespace platform
