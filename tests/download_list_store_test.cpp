// The download list store: which record an update changes and how, the
// encodings, lists it must leave alone, and updates that race each other
// from threads and from a second process.
#include "downloads/download_list.h"
#include "downloads/download_list_store.h"
#include "platform/core/main_loop.h"
#include "platform/core/path_util.h"
#include "platform/files/file_lock.h"
#include "platform/files/file_manager.h"
#include "platform/plist/plist_codec.h"
#include "tests/support/plist_samples.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using namespace std::chrono_literals;

constexpr const char* kList = downloads::kDownloadListPath;

// The title is what an update is matched by, and the extension of outputFilename decides whether
// the stored record is replaced or merely finished. The tests vary these two and keep the rest
// alike.
PlistDict record(const std::string& title, const std::string& file, bool inProgress) {
  return PlistDict{{"title", title},
                   {"url", "http://127.0.0.1/" + file},
                   {"outputFilename", file},
                   {"duration", 180},
                   {"inProgress", inProgress}};
}

// The dictionary is taken by value, so the caller's record stays as it was and calls can be nested
// to change several keys.
PlistDict with(PlistDict d, const std::string& key, PlistValue v) {
  d.set(key, std::move(v));
  return d;
}

// Tests write the list file directly, hand updates to store_ and read the file back, so they check
// what reached the disk and not what the store holds in memory. Completions need the main loop to
// run, which the tests drive through runUntil.
class DownloadListStoreTest : public ferrox::test::DeviceTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up ends this function here, so no store is made without a
    // device root.
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    store_ = std::make_unique<downloads::DownloadListStore>(platform::mainContext());
  }
  void TearDown() override {
    // The store's thread is done with this test's device root before the
    // next test sets another one.
    store_.reset();
    DeviceTest::TearDown();
  }
  // The ASSERT inside needs a void function and leaves this function alone. Callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE so that a test doesn't go on without its list.
  void writeList(const PlistArray& list, bool binary = false) {
    auto bytes = binary ? platform::writePlistBinary(PlistValue(list)) : platform::writePlistXML(PlistValue(list));
    ASSERT_TRUE(bytes);
    writeMachineFile(kList, std::string(bytes->begin(), bytes->end()));
  }
  std::optional<PlistArray> readList() {
    const std::string bytes = readMachineFile(kList);
    auto v = platform::parsePlist(bytes);
    // Bytes that don't parse and a root that isn't an array both give nullopt, which keeps them
    // apart from a valid empty list.
    if (!v || !v->asArray()) return std::nullopt;
    return *v->asArray();
  }
  // Searching backwards from position 0 tests the very start of the file, so a byte order mark
  // before the declaration counts as not XML here.
  bool isXml() { return readMachineFile(kList).rfind("<?xml", 0) == 0; }
  // Names in the list's directory other than the list and its lock file.
  std::vector<std::string> strayFiles() {
    std::vector<std::string> out;
    const std::filesystem::path dir = machinePath(downloads::kAppDataDirectory);
    // With the error code a missing directory yields no names instead of throwing.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename();
      if (name != "Downloads.plist" && name != "Downloads.plist.lock") out.push_back(name);
    }
    return out;
  }
  // Hands the update to the store and runs the loop until it is done (its
  // completion comes back on the main loop).
  void update(const PlistDict& d) {
    // The flag is shared with the completion, because after a timeout this function returns while
    // the update may still be pending, and a late completion must not write to a dead local.
    auto done = std::make_shared<bool>(false);
    store_->updateDownloadsProgress(d, [done] {
      EXPECT_TRUE(platform::isMainThread());
      *done = true;
    });
    ASSERT_TRUE(ferrox::test::runUntil([&] { return *done; }, 40s)) << "the update never finished";
  }
  // Hands updates over from any thread; the count goes up on the main loop
  // as each is done.
  void updateCounted(const PlistDict& d, const std::shared_ptr<int>& count) {
    // A plain int is enough whichever thread hands the update over: the completions that raise it
    // run on the main loop, and the tests read it from that same thread.
    store_->updateDownloadsProgress(d, [count] { ++*count; });
  }

  // The test's own store (the service's is one of these).
  std::unique_ptr<downloads::DownloadListStore> store_;
};

TEST_F(DownloadListStoreTest, UpdatesTheRightRecordTheRightWay) {
  const PlistDict a = record("Song", "Song.aac", true);
  const PlistDict b = record("Other", "Other.mp3", true);
  // The key "artwork" is in no handed record, so its presence afterwards tells a record that was
  // finished in place from one that was replaced.
  const PlistDict appOnly = with(record("Song", "Song.m4a", true), "artwork", "cover.png");
  struct Case {
    const char* what;
    std::optional<PlistArray> before;  // none: no list file
    PlistDict handed;
    PlistArray after;
  };
  // The cases pin two steps. The last record with the title is found, and the change then lands on
  // the first record equal to it. With n = 1 and n = 2 that is the later record itself, at index
  // 2; with identical records at 0 and 2 the last is 2, but the first equal one is 0. An extension
  // of exactly "m4a" in the handed name replaces the record, and any other sets inProgress to
  // false, whatever value was handed.
  const Case cases[] = {
      {"no list file: an empty list, the update's record not added",
       std::nullopt,
       record("Song", "Song.mp3", false),
       {}},
      {"two records with the title: only the later one changes",
       PlistArray{PlistValue(with(a, "n", 1)), PlistValue(b), PlistValue(with(a, "n", 2))},
       record("Song", "Song.mp3", false),
       {PlistValue(with(a, "n", 1)), PlistValue(b), PlistValue(with(with(a, "n", 2), "inProgress", false))}},
      {"identical records: the update lands on the earlier position",
       PlistArray{PlistValue(a), PlistValue(b), PlistValue(a)},
       record("Song", "Song.mp3", false),
       {PlistValue(with(a, "inProgress", false)), PlistValue(b), PlistValue(a)}},
      {"Song.M4A is not m4a: only inProgress of the stored record changes",
       PlistArray{PlistValue(appOnly)},
       record("Song", "Song.M4A", true),
       {PlistValue(with(appOnly, "inProgress", false))}},
      {"Song.m4a: the stored record is replaced whole, its own keys gone",
       PlistArray{PlistValue(b), PlistValue(appOnly)},
       with(record("Song", "Song.m4a", false), "extra", "x"),
       {PlistValue(b), PlistValue(with(record("Song", "Song.m4a", false), "extra", "x"))}},
      {"the test is on the handed name, not the stored one",
       PlistArray{PlistValue(appOnly)},
       record("Song", "Song.mp3", true),
       {PlistValue(with(appOnly, "inProgress", false))}},
      {"titles are case-sensitive: no record matches, the list is written back",
       PlistArray{PlistValue(a), PlistValue(b)},
       record("song", "song.mp3", false),
       {PlistValue(a), PlistValue(b)}},
      {"already finished stays finished",
       PlistArray{PlistValue(with(a, "inProgress", false))},
       record("Song", "Song.aac", true),
       {PlistValue(with(a, "inProgress", false))}},
      {"a handed record without a name only finishes the stored one",
       PlistArray{PlistValue(a)},
       PlistDict{{"title", "Song"}},
       {PlistValue(with(a, "inProgress", false))}},
      {".m4a (a name that is all extension) replaces the stored record",
       PlistArray{PlistValue(record("Dot", ".aac", true))},
       record("Dot", ".m4a", false),
       {PlistValue(record("Dot", ".m4a", false))}},
      {"a handed record without a title matches nothing",
       PlistArray{PlistValue(a)},
       PlistDict{{"outputFilename", "Song.m4a"}},
       {PlistValue(a)}},
      {"elements that are not records stay where they are",
       PlistArray{PlistValue("loose"), PlistValue(a), PlistValue(42)},
       record("Song", "x.ogg", true),
       {PlistValue("loose"), PlistValue(with(a, "inProgress", false)), PlistValue(42)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The list of the previous case has to go, since a case without a "before" stands for a
    // missing file. In the first round there may be nothing to remove, so the result is not looked
    // at.
    platform::removeItem(kList);
    if (c.before) {
      ASSERT_NO_FATAL_FAILURE(writeList(*c.before));
    }
    ASSERT_NO_FATAL_FAILURE(update(c.handed));
    auto list = readList();
    ASSERT_TRUE(list);
    EXPECT_EQ(PlistValue(*list), PlistValue(c.after)) << platform::describe(PlistValue(*list));
    // This holds for the cases without a match or without a file too, because the store writes the
    // list in each of them.
    EXPECT_TRUE(isXml());
  }
  EXPECT_TRUE(strayFiles().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DownloadListStoreTest, BinaryListIsRewrittenAsXmlAlsoWithoutAMatch) {
  const PlistArray list{PlistValue(record("Song", "Song.aac", true)), PlistValue(record("B", "B.mp3", true))};
  ASSERT_NO_FATAL_FAILURE(writeList(list, /*binary=*/true));
  // This makes sure the list really starts out binary; otherwise the XML check after the update
  // would prove nothing.
  ASSERT_EQ(readMachineFile(kList).rfind("bplist", 0), 0u);
  ASSERT_NO_FATAL_FAILURE(update(record("Nobody", "Nobody.mp3", false)));
  EXPECT_TRUE(isXml());
  EXPECT_EQ(readList(), list);
}

// UTF-16 text with its declaration saying so, in either byte order.
std::string utf16(const std::string& ascii, bool bigEndian) {
  // Each character is paired with a zero high byte, so only ASCII input comes out right. The
  // character '<' (0x3C) becomes 3C 00 in little-endian order and 00 3C in big-endian order.
  std::string out;
  for (char c : ascii) {
    out += bigEndian ? '\0' : c;
    out += bigEndian ? c : '\0';
  }
  return out;
}

TEST_F(DownloadListStoreTest, ListsWithAByteOrderMarkOrInUtf16AreReadAndWrittenBackAsUtf8) {
  const PlistArray list{PlistValue(record("Chanson \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5", "Chanson.mp3", true)),
                        PlistValue(record("B", "B.mp3", true))};
  auto xml = platform::writePlistXML(PlistValue(list));
  ASSERT_TRUE(xml);
  const std::string utf8(xml->begin(), xml->end());
  std::string declared16 = utf8;
  const size_t encoding = declared16.find("encoding=\"UTF-8\"");
  // The position must be valid before it is used, as replace throws for npos. The 16 below is the
  // length of encoding="UTF-8" with its quotes.
  ASSERT_NE(encoding, std::string::npos);
  declared16.replace(encoding, 16, "encoding=\"UTF-16\"");
  // The title's non-ASCII letters and the surrogate pair, in UTF-16.
  auto toUtf16 = [&](bool bigEndian) {
    std::string out;
    // The index moves on by the length of each UTF-8 sequence, at the i += n below. The input
    // comes from the list writer, so the sequences are taken to be well formed.
    for (size_t i = 0; i < declared16.size();) {
      const unsigned char c = declared16[i];
      uint32_t cp = c;
      size_t n = 1;
      if (c >= 0xF0)
        cp = c & 0x07, n = 4;
      else if (c >= 0xE0)
        cp = c & 0x0F, n = 3;
      else if (c >= 0xC0)
        cp = c & 0x1F, n = 2;
      // Each continuation byte adds six bits. For C3 A9 the lead byte gives 3, and 3 << 6 | 0x29
      // is 0xE9, the letter é.
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (declared16[i + k] & 0x3F);
      i += n;
      auto unit = [&](uint32_t u) {
        out += static_cast<char>(bigEndian ? u >> 8 : u & 0xFF);
        out += static_cast<char>(bigEndian ? u & 0xFF : u >> 8);
      };
      // Code points from 0x10000 on need two units. The note in the title is U+1F3B5: less 0x10000
      // that is 0xF3B5, whose upper ten bits give D83C and whose lower ten give DFB5.
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
    }
    return out;
  };
  const std::vector<std::pair<const char*, std::string>> files = {
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + utf8},
      {"UTF-16LE with a mark", "\xFF\xFE" + toUtf16(false)},
      {"UTF-16BE with a mark", "\xFE\xFF" + toUtf16(true)},
      {"UTF-16LE without one", toUtf16(false)},
  };
  // Only record B is updated, so the title with the accents and the note has to survive reading
  // and writing unchanged for the comparison to hold.
  PlistArray after = list;
  after[1] = PlistValue(record("B", "B.mp3", false));
  for (const auto& [what, content] : files) {
    SCOPED_TRACE(what);
    writeMachineFile(kList, content);
    ASSERT_NO_FATAL_FAILURE(update(record("B", "B.mp3", false)));
    EXPECT_TRUE(isXml()) << "written back as UTF-8 XML, without the mark";
    EXPECT_NE(readMachineFile(kList).find("encoding=\"UTF-8\""), std::string::npos);
    EXPECT_EQ(readList(), after);
  }
  // UTF-16 that does not decode (a lone surrogate) is no list: left alone.
  const std::string broken =
      "\xFF\xFE" + utf16("<?xml version=\"1.0\"?><plist><array/></plist>", false) + std::string("\x00\xD8", 2);
  // The last two bytes, 00 D8, are the unit D800 in little-endian order, a high surrogate with
  // nothing after it. Their length is given explicitly because the string starts with a zero byte
  // and would otherwise be empty.
  writeMachineFile(kList, broken);
  ASSERT_NO_FATAL_FAILURE(update(record("B", "B.mp3", false)));
  EXPECT_EQ(readMachineFile(kList), broken);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DownloadListStoreTest, ListThatIsNoArrayIsLeftUntouched) {
  // The dictionary holds the very title that is handed over below, so it is the type of the root,
  // and not a missing match, that keeps the file as it is.
  auto dictXml = platform::writePlistXML(PlistValue(PlistDict{{"title", "Song"}}));
  ASSERT_TRUE(dictXml);
  const std::vector<std::pair<const char*, std::string>> contents = {
      {"garbage", "not a property list at all"},
      {"empty file", ""},
      {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>title</key>"},
      {"a dictionary", std::string(dictXml->begin(), dictXml->end())},
  };
  for (const auto& [what, content] : contents) {
    SCOPED_TRACE(what);
    writeMachineFile(kList, content);
    // Writing the same bytes again would pass the comparison of contents, so the modification time
    // is compared as well.
    const auto before = std::filesystem::last_write_time(machinePath(kList));
    ASSERT_NO_FATAL_FAILURE(update(record("Song", "Song.m4a", false)));
    EXPECT_EQ(readMachineFile(kList), content);
    EXPECT_EQ(std::filesystem::last_write_time(machinePath(kList)), before);
  }
  // Unreadable: a directory where the list should be.
  platform::removeItem(kList);
  // createDirectory returns an error, so false means that the directory was made.
  ASSERT_FALSE(platform::createDirectory(kList, false));
  ASSERT_NO_FATAL_FAILURE(update(record("Song", "Song.m4a", false)));
  EXPECT_TRUE(platform::isDirectory(kList));
  EXPECT_TRUE(strayFiles().empty());
  EXPECT_TRUE(log_.lines().empty());
}

// Binary lists the XML writer could not write back: one that holds no text
// where a string should be is no list (left alone, like any other), one
// that holds what only XML cannot carry is left as it is with a line that
// says why the update was lost.
TEST_F(DownloadListStoreTest, BinaryListsThatCannotBeWrittenBackAsXmlAreLeftAsTheyAre) {
  using ferrox::test::BinaryPlistBuilder;
  // Each case puts one odd value into a record that the update matches by title. If the store did
  // write the list, inProgress would change and the bytes with it.
  struct Case {
    const char* what;
    std::function<uint64_t(BinaryPlistBuilder&)> odd;  // the app's value of the record's key "note"
    std::string line;                                  // none: no line
  };
  // The first two values fail when the list is read, so it counts as no list and nothing is
  // logged. The last two can be read but not written as XML. The explicit length 3 keeps the zero
  // byte inside the string, and 1e13 seconds are more than 300,000 years.
  const std::vector<Case> cases{
      {"a byte from 0x80 on in an ASCII string", [](BinaryPlistBuilder& b) { return b.ascii("caf\x9e"); }, ""},
      {"a lone surrogate in a UTF-16 string", [](BinaryPlistBuilder& b) { return b.utf16(u"x\xD800"); }, ""},
      {"a control character", [](BinaryPlistBuilder& b) { return b.ascii(std::string("a\0b", 3)); },
       "download list not updated: Song: The property list could not be written: a string holds a control "
       "character that XML cannot carry."},
      {"a date beyond the year 9999", [](BinaryPlistBuilder& b) { return b.date(1e13); },
       "download list not updated: Song: The property list could not be written: a date lies outside the years 1 "
       "to 9999."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is compared whole further down, so lines from the previous case must not remain.
    log_.clear();
    BinaryPlistBuilder b;
    const uint64_t keys[] = {b.ascii("title"), b.ascii("inProgress"), b.ascii("note")};
    // The builder's calls return references to the objects added, and the dictionary is then built
    // from two parallel lists, with the key at each position belonging to the value at the same
    // position.
    const uint64_t values[] = {b.ascii("Song"), b.boolean(true), c.odd(b)};
    const std::string bytes =
        b.finish(b.array({b.dict({keys[0], keys[1], keys[2]}, {values[0], values[1], values[2]})}));
    writeMachineFile(kList, bytes);
    ASSERT_NO_FATAL_FAILURE(update(record("Song", "Song.mp3", false)));
    EXPECT_EQ(readMachineFile(kList), bytes);
    EXPECT_EQ(log_.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(strayFiles().empty());
}

// Updates land in the order they were handed over: each replaces the same
// record, so the last one handed over is the one the list keeps.
TEST_F(DownloadListStoreTest, UpdatesLandInTheOrderTheyWereHandedOver) {
  ASSERT_NO_FATAL_FAILURE(writeList({PlistValue(record("Song", "Song.aac", true))}));
  constexpr int kUpdates = 40;
  auto done = std::make_shared<int>(0);
  // The name ends in m4a, so each update replaces the record whole and n shows which one came
  // last. After 40 updates it must be 39; if number 38 landed after it, the list would end with
  // 38.
  for (int i = 0; i < kUpdates; ++i) updateCounted(with(record("Song", "Song.m4a", false), "n", i), done);
  ASSERT_TRUE(ferrox::test::runUntil([&] { return *done == kUpdates; }, 60s)) << *done;
  EXPECT_EQ(readList(), (PlistArray{PlistValue(with(record("Song", "Song.m4a", false), "n", kUpdates - 1))}));
}

// Every update finishes a record of its own; a lost update leaves one of
// them in progress.
constexpr int kRecords = 120;
std::string titleOf(int i) { return "Track " + std::to_string(i); }

PlistArray allInProgress() {
  PlistArray list;
  for (int i = 0; i < kRecords; ++i) list.push_back(PlistValue(record(titleOf(i), titleOf(i) + ".mp3", true)));
  return list;
}

std::vector<std::string> stillInProgress(const PlistArray& list) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    // A missing or non-boolean inProgress counts as still in progress, so a damaged record shows
    // up as a failure too. The elements have to be dictionaries with a title, which is read
    // without a check.
    const PlistValue* p = platform::valueForKey(v.asDict(), "inProgress");
    if (!p || !p->asBoolean() || *p->asBoolean()) out.push_back(*platform::stringForKey(v.asDict(), "title"));
  }
  return out;
}

TEST_F(DownloadListStoreTest, UpdatesFromManyThreadsLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(writeList(allInProgress()));
  std::vector<std::thread> threads;
  constexpr int kThreads = 6;
  auto done = std::make_shared<int>(0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t, done] {
      // Thread t takes the records t, t + 6, t + 12 and so on, so each title is handed over
      // exactly once and no other update can cover for a lost one. The handed inProgress is true,
      // yet the update finishes the record.
      for (int i = t; i < kRecords; i += kThreads) updateCounted(record(titleOf(i), titleOf(i) + ".mp3", true), done);
    });
  // Joining first is fine because the threads merely hand updates over. They don't wait for
  // completions, which run once the main loop turns below.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(ferrox::test::runUntil([&] { return *done == kRecords; }, 60s)) << *done;
  auto list = readList();
  ASSERT_TRUE(list);
  // The size is checked first, since a list that had lost its records would also have none in
  // progress.
  ASSERT_EQ(list->size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(stillInProgress(*list), std::vector<std::string>{});
}

// A second process writes the list the way the companion app does: under
// the lock file, read, change one record, replace atomically.
void appWriterMarksFinished(int from, int step) {
  for (int i = from; i < kRecords; i += step) {
    // The lock lives for one round of the loop, so the parent's updates can get in between two
    // records. Holding it over the whole loop would leave no race to test.
    platform::FileLock lock = platform::FileLock::acquire(downloads::kDownloadListLockPath, std::nullopt);
    if (!lock) _exit(3);
    // The list is read anew under each lock, because the parent may have changed it since the last
    // round, and writing an older copy would undo its updates.
    auto bytes = platform::readFile(kList);
    if (!bytes) _exit(4);
    auto value = platform::parsePlist(bytes->data(), bytes->size());
    if (!value || !value->asArray()) _exit(5);
    for (auto& v : *value->asArray())
      if (auto* d = v.asDict(); d && *platform::stringForKey(d, "title") == titleOf(i)) d->set("inProgress", false);
    auto xml = platform::writePlistXML(*value);
    // writeFileAtomically returns an error, so a true value means that the write failed.
    if (!xml || platform::writeFileAtomically(kList, *xml)) _exit(6);
  }
  _exit(0);
}

TEST_F(DownloadListStoreTest, UpdatesRacingASecondProcessUnderTheLockLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(writeList(allInProgress()));
  // The lock file's directory exists (the list is in it).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child takes the even records and does not come back from this call, so everything below
  // runs in the parent alone.
  if (pid == 0) appWriterMarksFinished(0, 2);
  std::vector<std::thread> threads;
  auto done = std::make_shared<int>(0);
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([this, t, done] {
      // The parent's threads share the odd records: the first takes 1, 5, 9 and so on, the second
      // 3, 7, 11.
      for (int i = 1 + 2 * t; i < kRecords; i += 4) updateCounted(record(titleOf(i), titleOf(i) + ".mp3", true), done);
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(ferrox::test::runUntil([&] { return *done == kRecords / 2; }, 60s)) << *done;
  int status = 0;
  // The child may still be writing when the parent's own updates are done, so the list is read
  // after it has ended.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto list = readList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(stillInProgress(*list), std::vector<std::string>{});
}

TEST_F(DownloadListStoreTest, MainThreadDoesNotWaitOutAHeldLock) {
  ASSERT_NO_FATAL_FAILURE(writeList({PlistValue(record("Song", "Song.mp3", true))}));
  platform::FileLock held = platform::FileLock::acquire(downloads::kDownloadListLockPath, std::nullopt);
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  store_->updateDownloadsProgress(record("Song", "Song.mp3", true));
  // The lock is held throughout the call, so returning within this limit shows that the wait for
  // it takes place elsewhere.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(stillInProgress(*readList()), std::vector<std::string>{"Song"});
  // The update was handed on, not dropped: it lands once the lock is free.
  std::this_thread::sleep_for(300ms);
  held.unlock();
  // No completion was handed over with this update, so the file itself is polled. Each poll
  // dereferences the result, which relies on a reader finding a whole list at any moment.
  EXPECT_TRUE(ferrox::test::runUntil([&] { return stillInProgress(*readList()).empty(); }, 10s));
  EXPECT_TRUE(log_.lines().empty());
  // The store's thread is done with this test's device root before the
  // next test sets another one.
  ASSERT_NO_FATAL_FAILURE(update(record("Song", "Song.mp3", true)));
}

TEST(FileLockTest, BoundedWaitTimesOutWhileHeldAndSucceedsOnceFree) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/ferrox-lock-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string path = std::string(pattern) + "/x.lock";
  platform::FileLock first = platform::FileLock::acquireMachinePath(path, 0ms);
  ASSERT_TRUE(first);
  std::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  platform::FileLock second = platform::FileLock::acquireMachinePath(path, 100ms, &ec);
  EXPECT_FALSE(second);
  EXPECT_EQ(ec, std::errc::timed_out);
  // The lower bound shows that the second attempt used up its 100 ms and did not give up at the
  // first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // The lock is still held when the third attempt is about to start and comes free after some 50
  // ms, well within that attempt's five seconds.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    first.unlock();
  });
  platform::FileLock third = platform::FileLock::acquireMachinePath(path, 5s, &ec);
  // The thread has to be joined before it goes out of scope, as destroying a joinable one ends the
  // program.
  releaser.join();
  EXPECT_TRUE(third) << ec.message();
  std::filesystem::remove_all(pattern);
}

// The app's own keys come back as the app wrote them, dates past 2038 and
// integers past INT64_MAX among them.
TEST_F(DownloadListStoreTest, AnUpdateKeepsTheAppsOtherValuesExactly) {
  // The list is written as literal text, not with the list writer, so that a value the writer
  // itself would alter can't slip through on both sides. The integer is 2^64 - 1, and the date in
  // 1900 lies before the Unix epoch.
  writeMachineFile(kList,
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict>"
                   "<key>title</key><string>Song</string><key>outputFilename</key><string>Song.mp3</string>"
                   "<key>inProgress</key><true/><key>added</key><date>2100-01-01T00:00:00Z</date>"
                   "<key>first</key><date>1900-06-30T12:00:00Z</date>"
                   "<key>size</key><integer>18446744073709551615</integer></dict></array></plist>\n");
  ASSERT_NO_FATAL_FAILURE(update(record("Song", "Song.mp3", true)));
  const std::string after = readMachineFile(kList);
  // The text is searched instead of the parsed values, since a parser that misread a value the
  // same way twice would hide the loss. The last entry shows that the update did take effect, as
  // inProgress was true before.
  for (const char* kept : {"<date>2100-01-01T00:00:00Z</date>", "<date>1900-06-30T12:00:00Z</date>",
                           "<integer>18446744073709551615</integer>", "<key>inProgress</key>\n\t\t<false/>"})
    EXPECT_NE(after.find(kept), std::string::npos) << kept << " not in\n" << after;
}

// An XML list is updated from its records' bytes: the result is the list
// the whole-list reader and writer would have made, and the records the
// update does not touch keep their very bytes.  Lists the split cannot
// vouch for (a comment, CDATA) go the whole way and land the same.
TEST_F(DownloadListStoreTest, SplitListsLandAsTheWholeListReaderWouldHaveThem) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
  const std::string tail = "</array>\n</plist>\n";
  // The three spaces between the key and its string are kept only if the record's bytes are
  // copied. Parsing and writing the record again would lay it out differently.
  const std::string other = "<dict><key>title</key>   <string>Other</string><key>n</key><integer>7</integer></dict>";
  auto rec = [](const std::string& title, const std::string& extra = "") {
    return "\t<dict><key>title</key><string>" + title + "</string><key>outputFilename</key><string>x.mp3</string>" +
           "<key>inProgress</key><true/>" + extra + "</dict>\n";
  };
  struct Case {
    const char* what;
    std::string list;
    PlistDict update;
  };
  // The handed titles hold decoded characters, so &amp; and &#x263A; must be resolved before they
  // can match. The title in the nested dictionary must not match its outer record. With two equal
  // Song records at 0 and 2, the last match is 2 and the change lands at 0.
  const std::vector<Case> cases{
      {"a title with references", head + other + "\n" + rec("Rock &amp; Roll &#x263A;") + tail,
       record("Rock & Roll \u263A", "x.mp3", true)},
      {"a title only a nested dictionary holds",
       head + other + "\n" + rec("Outer", "<key>inner</key><dict><key>title</key><string>Song</string></dict>") +
           tail,
       record("Song", "x.mp3", true)},
      {"the last of a title, at the first record equal to it", head + rec("Song") + other + rec("Song") + tail,
       record("Song", "x.mp3", true)},
      {"replaced whole", head + rec("Song", "<key>art</key><data>AAEC</data>") + other + tail,
       record("Song", "Song.m4a", false)},
      {"an empty title", head + other + "<dict><key>title</key><string/><key>k</key><false/></dict>" + tail,
       record("", "x.mp3", true)},
      {"no record of the title", head + other + tail, record("Absent", "x.mp3", true)},
      {"an empty array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", record("Song", "x", true)},
      {"a comment: the whole way", head + "<!-- app -->" + other + rec("Song") + tail, record("Song", "x.mp3", true)},
      {"CDATA: the whole way", head + other + rec("<![CDATA[Song]]>") + tail, record("Song", "x.mp3", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeMachineFile(kList, c.list);
    // What the whole-list reader makes of it.
    auto expected = platform::parsePlist(c.list);
    ASSERT_TRUE(expected && expected->asArray());
    // This refers into the parsed value, so the changes below turn that value into the expected
    // list.
    PlistArray& records = *expected->asArray();
    const std::string title = *platform::stringForKey(&c.update, "title");
    if (auto at = downloads::recordPositionForTitle(records, title)) {
      // The expectation follows the store's rule on the parsed list: m4a in the handed name
      // replaces the record, and any other extension just finishes it. Without a matching title
      // the list stays as parsed.
      if (platform::pathExtension(*platform::stringForKey(&c.update, "outputFilename")) == "m4a") {
        records[*at] = PlistValue(c.update);
      } else {
        PlistDict changed = *records[*at].asDict();
        changed.set("inProgress", false);
        records[*at] = PlistValue(changed);
      }
    }
    ASSERT_NO_FATAL_FAILURE(update(c.update));
    EXPECT_EQ(readList(), records);
    const std::string after = readMachineFile(kList);
    // The marker "<!" begins both a comment and a CDATA section, so the lists that go the whole
    // way are left out here: their records may be laid out anew. The empty array is left out
    // because it does not contain the record.
    if (c.list.find("<!") == std::string::npos && c.list.find(other) != std::string::npos)
      EXPECT_NE(after.find(other), std::string::npos) << "an untouched record keeps its bytes:\n" << after;
  }
  EXPECT_TRUE(log_.lines().empty());
}

// While another writer holds the lock, updates wait, and those handed over
// meanwhile join them: once the lock is free, all land in one write, in
// order, and each one's completion runs.
TEST_F(DownloadListStoreTest, UpdatesWaitingForAHeldLockLandTogetherAndNoneIsLost) {
  ASSERT_NO_FATAL_FAILURE(writeList(allInProgress()));
  platform::FileLock held = platform::FileLock::acquire(downloads::kDownloadListLockPath, std::nullopt);
  ASSERT_TRUE(held);
  constexpr int kUpdates = 5;
  auto done = std::make_shared<int>(0);
  {
    downloads::DownloadListStore store(platform::mainContext());
    // The short wait makes the store report the busy lock soon. A separate store is used, so
    // store_ keeps its own setting.
    store.setLockWaitForTesting(100ms);
    for (int i = 0; i < kUpdates; ++i)
      store.updateDownloadsProgress(record(titleOf(i), titleOf(i) + ".mp3", true), [done] { ++*done; });
    // The line is awaited before the lock is freed. Its count of 5 shows that the later updates
    // joined the first in one waiting batch, and its second try that the batch outlived a failed
    // attempt.
    ASSERT_TRUE(ferrox::test::runUntil(
        [&] { return log_.contains("download list is busy; 5 updates wait for its lock (try 2)"); }, 10s));
    // A completion stands for an update that has been dealt with, so none may run while the batch
    // is still waiting, and the file must still show all 120 records in progress.
    EXPECT_EQ(*done, 0);
    EXPECT_EQ(stillInProgress(*readList()).size(), static_cast<size_t>(kRecords));
    held.unlock();
    ASSERT_TRUE(ferrox::test::runUntil([&] { return *done == kUpdates; }, 10s)) << *done;
  }
  const auto left = stillInProgress(*readList());
  EXPECT_EQ(left.size(), static_cast<size_t>(kRecords - kUpdates));
  // The size of 115 alone would not tell which records were finished, so each of the five titles
  // is looked for.
  for (int i = 0; i < kUpdates; ++i) EXPECT_EQ(std::count(left.begin(), left.end(), titleOf(i)), 0) << i;
}

}  // namespace
