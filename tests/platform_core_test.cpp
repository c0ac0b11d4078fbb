// The platform core: property lists, device paths, path text, operation
// queues, task sequences, timers and log formatting.
#include "platform/core/background_queue.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/core/path_util.h"
#include "platform/core/sequence_checker.h"
#include "platform/core/task_sequence.h"
#include "platform/core/text.h"
#include "platform/core/timer.h"
#include "platform/files/device_root.h"
#include "platform/net/url_escape.h"
#include "platform/plist/plist_codec.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;

// Builds one dictionary that mixes strings, integers up to INT64_MAX, a real, both booleans, raw
// bytes, a nested array and dictionary, an empty dictionary and non-ASCII text. The real is 0.25,
// which binary floating point holds exactly, so a round trip can be checked with plain equality.
PlistValue sampleValue() {
  return PlistValue(PlistDict{
      {"title", "Song one"},
      {"count", 42},
      {"negative", int64_t{-7}},
      {"big", int64_t{INT64_MAX}},
      {"ratio", 0.25},
      {"flag", true},
      {"off", false},
      {"bytes", PlistValue::data({0, 1, 2, 255})},
      {"list", PlistArray{PlistValue("a"), PlistValue(1), PlistValue(PlistDict{{"nested", "yes"}})}},
      {"empty", PlistDict{}},
      {"unicode", "Grüße ✓"},
  });
}

TEST(PlistCodecTest, XmlAndBinaryRoundTripEveryType) {
  const PlistValue value = sampleValue();
  // Both writers share one signature, so the same body tests each. parsePlist gets only the bytes
  // and their length, never a format, so it has to tell XML from binary by the content.
  for (auto writer : {&platform::writePlistXML, &platform::writePlistBinary}) {
    auto bytes = writer(value, nullptr);
    ASSERT_TRUE(bytes);
    auto back = platform::parsePlist(bytes->data(), bytes->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value) << platform::describe(*back);
  }
}

// Covers empty input, plain text, other markup, a binary header with nothing valid behind it, XML
// cut off in the middle and bare NUL bytes. The last needs the explicit length 3, because a string
// built from the literal alone would stop at the first NUL and merely repeat the empty case.
TEST(PlistCodecTest, BytesThatAreNoPropertyListGiveNone) {
  const std::vector<std::string> inputs = {
      "",
      "hello",
      "position: 12.5\n",
      "<html><body>404</body></html>",
      "bplist00garbage",
      "<?xml version=\"1.0\"?><plist><dict><key>a</key>",
      std::string("\0\0\0", 3),
  };
  for (const auto& in : inputs) {
    std::string error;
    EXPECT_FALSE(platform::parsePlist(in, &error)) << in;
    // A refusal must also say why, so an empty result with no message fails here.
    EXPECT_FALSE(error.empty()) << in;
  }
}

TEST(PlistCodecTest, NestingBeyondTheLimitIsRefusedWhereTheReaderWouldOverflow) {
  // Makes well-formed XML with the given number of arrays inside one another, so depth is the only
  // thing that can get it refused.
  auto nested = [](int depth) {
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) xml += "<array>";
    for (int i = 0; i < depth; ++i) xml += "</array>";
    return xml + "</plist>";
  };
  EXPECT_TRUE(platform::parsePlist(nested(100)));
  std::string error;
  // Only the two sides of the limit are pinned: 100 levels pass and 300000 do not. The exact
  // message matters, since it shows that the depth check refused the text and not some other parse
  // error.
  EXPECT_FALSE(platform::parsePlist(nested(300000), &error));
  EXPECT_EQ(error, "the property list nests too deeply");
}

// Strings are read like a leading number: blanks before it are skipped and text after it is
// ignored, so "  -5abc" gives -5, while "abc" has no digits and gives none. Values out of range
// stop at the nearest int64_t bound; a plain C++ cast of 1e300 would be undefined.
TEST(PlistValueTest, NumericReadsSaturateAndAcceptNumericStrings) {
  struct Case {
    PlistValue value;
    std::optional<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {PlistValue(3), 3},
      {PlistValue("42"), 42},
      {PlistValue("  -5abc"), -5},
      {PlistValue("abc"), std::nullopt},
      {PlistValue("99999999999999999999999"), INT64_MAX},
      {PlistValue(1e300), INT64_MAX},
      {PlistValue(-1e300), INT64_MIN},
      {PlistValue(2.9), 2},
      {PlistValue(PlistArray{}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::integerValue(&c.value), c.expected) << platform::describe(c.value);
  // The products pass the 64-bit range, and the sign of the true result picks the bound. The small
  // product -3 * 1000 shows that ordinary results are left alone.
  EXPECT_EQ(platform::saturatingMultiply(INT64_MAX / 2, 1000), INT64_MAX);
  EXPECT_EQ(platform::saturatingMultiply(INT64_MIN / 2, 1000), INT64_MIN);
  EXPECT_EQ(platform::saturatingMultiply(-3, 1000), -3000);
}

TEST(PlistValueTest, DictionariesCompareWithoutRegardToKeyOrder) {
  PlistDict a{{"x", 1}, {"y", "two"}};
  PlistDict b{{"y", "two"}, {"x", 1}};
  EXPECT_EQ(a, b);
  // Setting a key that is already there changes its value, so the two dictionaries now differ in x
  // alone.
  b.set("x", 2);
  EXPECT_FALSE(a == b);
  // Unlike comparison, the description does depend on order: title comes before n as inserted, not
  // sorted. The text with a space in it is printed in quotes.
  EXPECT_EQ(platform::describe(PlistDict{{"title", "My Song"}, {"n", 3}}),
            "{\n    title = \"My Song\";\n    n = 3;\n}");
}

// Mapping works on the text of the path, and ".." can never climb above the root. In
// "/var/mobile/../../../etc/passwd" the first two ".." remove mobile and var, the third has
// nothing left to remove and is dropped, and etc/passwd lands beneath the root.
TEST(DeviceRootTest, EveryDevicePathMapsInsideTheRoot) {
  platform::setDeviceRoot("/tmp/ferrox-root-test");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/mobile/Media/Downloads/Song.m4a", "/tmp/ferrox-root-test/var/mobile/Media/Downloads/Song.m4a"},
      {"/var/mobile/../../../etc/passwd", "/tmp/ferrox-root-test/etc/passwd"},
      {"relative/x", "/tmp/ferrox-root-test/relative/x"},
      {"//a//b/./c/", "/tmp/ferrox-root-test/a/b/c"},
      {"/", "/tmp/ferrox-root-test"},
      {"..", "/tmp/ferrox-root-test"},
  };
  for (const auto& [device, machine] : cases) EXPECT_EQ(platform::hostPath(device), machine) << device;
  EXPECT_EQ(platform::devicePathForHostPath("/tmp/ferrox-root-test/var/x"), "/var/x");
  // This path shares the root's leading characters but belongs to a sibling directory, so a bare
  // prefix comparison would wrongly accept it. The match has to end at a path separator.
  EXPECT_EQ(platform::devicePathForHostPath("/tmp/ferrox-root-testing/var/x"), std::nullopt);
  EXPECT_EQ(platform::devicePathForHostPath("/etc/passwd"), std::nullopt);
}

// The extension is whatever follows the last dot of the last component, with its case kept.
// "a.b.aac" therefore gives "aac" and leaves "a.b", and "a." gives an empty extension but still
// loses its dot.
TEST(PathUtilTest, ComponentsAndExtensions) {
  struct Case {
    std::string path, last, ext, withoutExt;
  };
  const std::vector<Case> cases = {
      {"/var/Downloads/Song.aac", "Song.aac", "aac", "/var/Downloads/Song"},
      {"/var/Downloads/a.b.aac", "a.b.aac", "aac", "/var/Downloads/a.b"},
      {"/var/Downloads/Song", "Song", "", "/var/Downloads/Song"},
      {"/var/Downloads/Song.AAC", "Song.AAC", "AAC", "/var/Downloads/Song"},
      {"/var/my dir/My Song.m4a", "My Song.m4a", "m4a", "/var/my dir/My Song"},
      // A leading dot is the dot before the extension like any other.
      {"/var/.hidden", ".hidden", "hidden", "/var/"},
      {"/var/.aac", ".aac", "aac", "/var/"},
      {"/var/.m4a", ".m4a", "m4a", "/var/"},
      {"/var/a.", "a.", "", "/var/a"},
      {"Song.tar.gz", "Song.tar.gz", "gz", "Song.tar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::lastPathComponent(c.path), c.last) << c.path;
    EXPECT_EQ(platform::pathExtension(c.path), c.ext) << c.path;
    EXPECT_EQ(platform::deletingPathExtension(c.path), c.withoutExt) << c.path;
  }
  EXPECT_EQ(platform::replacingPathExtension("/d/Song", "m4a"), "/d/Song.m4a");
  // Follows from the leading-dot rule: removing the extension of "/d/.aac" leaves "/d/", and
  // adding ".m4a" gives "/d/.m4a".
  EXPECT_EQ(platform::replacingPathExtension("/d/.aac", "m4a"), "/d/.m4a");
  EXPECT_EQ(platform::appendingPathComponent("/d/", "x.m4a"), "/d/x.m4a");
  // A plain file name is a single component that names an entry of its own, so the empty string,
  // both dot names and anything with a slash are refused.
  for (const char* bad : {"", ".", "..", "a/b", "/x"}) EXPECT_FALSE(platform::isPlainFileName(bad)) << bad;
  EXPECT_TRUE(platform::isPlainFileName("My Song.m4a"));
}

TEST(TextTest, CaseFoldsAsciiLettersOnlyAndTrimsOnlyTheEnds) {
  struct Compare {
    std::string_view a, b;
    bool equal, aStartsWithB;
  };
  const std::vector<Compare> compares = {
      {"Content-Length", "content-length", true, true},
      {"CONTENT-LENGTH", "Content-Length", true, true},
      {"Content-Length", "Content-Lengt", false, true},
      {"Content-Lengt", "Content-Length", false, false},  // a prefix longer than the text
      {"bytes=0-1", "BYTES", false, true},
      {"", "", true, true},
      {"x", "", false, true},
      {"[", "{", false, false},                // one case bit apart, but no letters
      {"\xC3\x89", "\xC3\xA9", false, false},  // "É" and "é": bytes beyond ASCII compare as they are
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true, true},
  };
  for (const auto& c : compares) {
    EXPECT_EQ(platform::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Equality is checked in both directions because it must be symmetric; the prefix test below
    // is not, so it runs one way only.
    EXPECT_EQ(platform::equalsIgnoringCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(platform::startsWithIgnoringCase(c.a, c.b), c.aStartsWithB) << c.a << " / " << c.b;
  }
  EXPECT_EQ(platform::asciiLowercased("Song.M4A \xC3\x89"), "song.m4a \xC3\x89");

  struct Trim {
    std::string_view text, what, result;
  };
  const std::vector<Trim> trims = {
      {" \tchunked, gzip \t", platform::kBlanks, "chunked, gzip"},
      {"value\r\n", platform::kBlanks, "value\r\n"},  // blanks only: the line break stays
      {" value \r\n", platform::kWhiteSpace, "value"},
      {" \t \r\n", platform::kWhiteSpace, ""},
      {"", platform::kBlanks, ""},
      {"a", platform::kBlanks, "a"},
      {"  a b  ", platform::kBlanks, "a b"},
  };
  for (const auto& t : trims) EXPECT_EQ(platform::trimmed(t.text, t.what), t.result) << '"' << t.text << '"';
  EXPECT_EQ(platform::trimmed(" x "), "x");  // blanks unless told

  // The last token strings together the punctuation HTTP allows in a token. The refused ones cover
  // the empty string, separators, blanks, a control character and bytes beyond ASCII.
  for (const char* token : {"GET", "Content-Length", "X-Apple-Session-ID", "!#$%&'*+-.^_`|~09azAZ"})
    EXPECT_TRUE(platform::isHttpToken(token)) << token;
  for (const char* notToken : {"", "Content Length", "Name:", "a/b", "(x)", "a\"b", "{}", "x\t", "caf\xC3\xA9", "\x7F"})
    EXPECT_FALSE(platform::isHttpToken(notToken)) << notToken;
}

// The one percent-decoder, strict (a stray "%" refuses the text) or keeping
// a stray "%" as it stands; a NUL, written or decoded, refuses either way.
TEST(UrlEscapeTest, PercentDecodingStrictAndKeepingStrayPercents) {
  // In both result columns nullopt means the text is refused, which differs from the empty string
  // that an empty input decodes to.
  struct Case {
    std::string_view text;
    std::optional<std::string> strict, keeping;
  };
  const std::vector<Case> cases = {
      {"My%20Song.aac", "My Song.aac", "My Song.aac"},
      {"%c3%A9t%C3%a9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a%2Fb", "a/b", "a/b"},
      {"100%", std::nullopt, "100%"},
      {"a%zz%41", std::nullopt, "a%zzA"},
      {"%4", std::nullopt, "%4"},
      {"%%41", std::nullopt, "%A"},
      {"a%00b", std::nullopt, std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::percentDecode(c.text), c.strict) << c.text;
    // After a stray "%" decoding goes on at the very next character. In "%%41" the first "%" is
    // not followed by two hex digits and stays, then "%41" becomes "A", giving "%A".
    EXPECT_EQ(platform::percentDecodeKeepingStrayPercents(c.text), c.keeping) << c.text;
  }
}

// The apostrophe passes through unchanged, so the result fits only attributes written in double
// quotes.
TEST(TextTest, XmlAttributeValuesEscapeTheirFourMarkupCharacters) {
  EXPECT_EQ(platform::xmlAttributeEscaped("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c'd");
  EXPECT_EQ(platform::xmlAttributeEscaped("org.brel.ferrox.Download1"), "org.brel.ferrox.Download1");
}

TEST(OperationQueueTest, RunsInOrderOnTheMainLoopAndListsWaitingOperations) {
  platform::setMainThread();
  auto& queue = platform::OperationQueue::mainQueue();
  std::vector<int> order;
  platform::OperationQueue* currentInside = nullptr;
  // Each block copies its own i but refers to the other locals, so the test must not return before
  // all three have run; the wait below sees to that.
  for (int i = 0; i < 3; ++i) {
    auto op = std::make_shared<platform::BlockOperation>([&, i] {
      order.push_back(i);
      currentInside = platform::OperationQueue::currentQueue();
    });
    op->setName("op" + std::to_string(i));
    queue.addOperation(op);
  }
  auto waiting = queue.operations();
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[1]->name(), "op1");
  EXPECT_TRUE(order.empty());  // nothing runs until the loop does
  ASSERT_TRUE(ferrox::test::runUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Inside a block currentQueue() names the queue that is running it.
  EXPECT_EQ(currentInside, &queue);
  EXPECT_TRUE(queue.operations().empty());
}

// A sequence's tasks run one at a time in the order handed over, while
// another sequence's run beside them; a task that throws stops nothing.
TEST(TaskSequenceTest, TasksRunOneAtATimeInOrderBesideOtherSequences) {
  platform::TaskSequence sequence(platform::globalQueueHighPriority());
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0}, most{0};
  constexpr int kTasks = 50;
  for (int i = 0; i < kTasks; ++i) {
    sequence.async([&, i] {
      // Counts the tasks inside at this moment and keeps the highest count seen. If two tasks
      // overlapped, inside would reach 2; the sleep that follows widens the window in which that
      // would show.
      most = std::max(most.load(), ++inside);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --inside;
      // Thrown after the task has recorded itself and left the count, so the checks still expect
      // all 50 entries and tasks 11 to 49 must run in spite of it.
      if (i == 10) throw std::runtime_error("task 10");
    });
  }
  // A task of another sequence runs while this one's first task waits for it.
  platform::TaskSequence other(platform::globalQueueHighPriority()), blocked(platform::globalQueueHighPriority());
  std::promise<void> otherRan;
  std::atomic<bool> sawOther{false};
  // This task holds its sequence until the other sequence's task sets the promise. If the two
  // sequences ran one after the other, the wait would time out after 10 seconds and sawOther would
  // stay false.
  blocked.async(
      [&] { sawOther = otherRan.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready; });
  other.async([&] { otherRan.set_value(); });

  std::promise<void> last;
  // Serves as an end marker: tasks run in the order handed over, so once this one runs all 50
  // before it are done.
  sequence.async([&] { last.set_value(); });
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::vector<int> expected(kTasks);
  std::iota(expected.begin(), expected.end(), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most.load(), 1);
  std::promise<void> blockedDone;
  // A second task on the blocked sequence can run only after the first has stored sawOther, so
  // waiting for it makes the read below final.
  blocked.async([&] { blockedDone.set_value(); });
  ASSERT_EQ(blockedDone.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(sawOther);
}

TEST(TimerTest, RepeatsUntilInvalidated) {
  platform::setMainThread();
  int fired = 0;
  std::shared_ptr<platform::Timer> timer;
  timer = platform::Timer::scheduled(std::chrono::milliseconds(5), true, [&] {
    // The callback reaches the timer through the captured variable, which is already assigned by
    // then because the timer fires from the loop, not inside scheduled().
    if (++fired == 3) timer->invalidate();
  });
  std::weak_ptr<platform::Timer> weak = timer;
  ASSERT_TRUE(ferrox::test::runUntil([&] { return fired == 3; }));
  // Gives the loop another six intervals, in which a timer that was not really stopped would fire
  // again.
  ferrox::test::runFor(std::chrono::milliseconds(30));
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(timer->isValid());

  // A scheduled timer nobody holds keeps firing.
  int orphanFired = 0;
  // Only a weak reference is kept, so the returned shared pointer is gone at the end of this
  // statement and the timer lives on only if the scheduling side holds it.
  std::weak_ptr<platform::Timer> orphan =
      platform::Timer::scheduled(std::chrono::milliseconds(5), true, [&] { ++orphanFired; });
  ASSERT_TRUE(ferrox::test::runUntil([&] { return orphanFired >= 2; }));
  // Stops the timer while orphanFired still exists, since its callback writes to that local.
  orphan.lock()->invalidate();
}

TEST(TimerTest, TicksMissedWhileTheLoopWasHeldUpAreSkippedNotCaughtUpInABurst) {
  platform::setMainThread();
  using namespace std::chrono_literals;
  int fired = 0;
  auto timer = platform::Timer::scheduled(100ms, true, [&] { ++fired; });
  // The loop is held up past five ticks; then it runs for less than two
  // more intervals.  Due then: the one late tick, and the ticks at 600 and
  // 700 ms that the fixed-rate schedule keeps (a slow loop only drops
  // more; one that overran its run a little could meet one more).  Every
  // missed tick fired on its own would make at least six.
  std::this_thread::sleep_for(550ms);
  ferrox::test::runFor(190ms);
  timer->invalidate();
  // At least one firing rules out a timer that drops its late tick and never recovers. The
  // expected count is 3, the late tick plus those at 600 and 700 ms, and 4 leaves room for one
  // more on an overrun.
  EXPECT_GE(fired, 1);
  EXPECT_LE(fired, 4);
}

TEST(TimerTest, InvalidateAllStopsEveryScheduledTimer) {
  platform::setMainThread();
  using namespace std::chrono_literals;
  int held = 0, orphan = 0, once = 0;
  auto timer = platform::Timer::scheduled(5ms, true, [&] { ++held; });
  platform::Timer::scheduled(5ms, true, [&] { ++orphan; });  // nobody holds it
  // Due at 40 ms, well after the 5 ms timers first fire, so it is normally still waiting when
  // everything is invalidated. The 80 ms run below goes past its due time, so a count of 0 shows
  // it was cancelled.
  platform::Timer::scheduled(40ms, false, [&] { ++once; });
  ASSERT_TRUE(ferrox::test::runUntil([&] { return held > 0 && orphan > 0; }));
  platform::Timer::invalidateAll();
  const int heldBefore = held, orphanBefore = orphan;
  ferrox::test::runFor(80ms);
  EXPECT_EQ(held, heldBefore);
  EXPECT_EQ(orphan, orphanBefore);
  EXPECT_EQ(once, 0);
  EXPECT_FALSE(timer->isValid());
  // Timers scheduled afterwards run as before.
  int later = 0;
  platform::Timer::scheduled(5ms, false, [&] { ++later; });
  EXPECT_TRUE(ferrox::test::runUntil([&] { return later == 1; }));
}

// Each placeholder takes the next argument whatever its letter, "%%" prints one percent sign and
// takes none, and a placeholder left without an argument prints "(null)".
TEST(LogFormatTest, PlaceholdersTakeTheArgumentsInOrder) {
  EXPECT_EQ(platform::formatLog("Download state: %u", {"4"}), "Download state: 4");
  EXPECT_EQ(platform::formatLog("%@: %@", {"playbackErrorLog", "(null)"}), "playbackErrorLog: (null)");
  EXPECT_EQ(platform::formatLog("a %ld b %lu c %d %%", {"1", "2", "3"}), "a 1 b 2 c 3 %");
  EXPECT_EQ(platform::formatLog("missing %@", {}), "missing (null)");
  ferrox::test::LogRecorder log;
  platform::Log("add download: %@", PlistDict{{"title", "x"}});
  platform::Log(" = %d", 1);
  // The dictionary spans three lines of text but is recorded as a single entry, one per Log call.
  // The value x stands without quotes, as it has no space in it.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"add download: {\n    title = x;\n}", " = 1"}));
}

}  // namespace

// A checker holds its owner's thread: the owner passes, another thread
// stops the process at the call; a detached one binds to the next caller.
TEST(SequenceCheckerDeathTest, TheOwnerPassesAnotherThreadAbortsADetachedOneBindsAgain) {
  platform::SequenceChecker checker;
  FERROX_CHECK_SEQUENCE(checker);
  // Starts as true so that the check below passes only if the other thread really asked and was
  // told no.
  bool otherValid = true;
  std::thread([&] { otherValid = checker.calledOnValidSequence(); }).join();
  EXPECT_FALSE(otherValid);
  // GoogleTest runs a death test's statement in a child process, so the abort ends the child while
  // this process goes on, and the pattern is matched against the child's error output.
  EXPECT_DEATH(std::thread([&] { FERROX_CHECK_SEQUENCE(checker); }).join(), "called off its owner's sequence");

  checker.detach();
  bool bound = false, boundAgain = false;
  std::thread([&] {
    // The first call after detach() binds the checker to this thread, and the second must find it
    // already bound to the same one.
    bound = checker.calledOnValidSequence();
    boundAgain = checker.calledOnValidSequence();
  }).join();
  EXPECT_TRUE(bound);
  EXPECT_TRUE(boundAgain);
  // The original owner is refused now, because detaching gave up its claim and the other thread's
  // call took the binding, which stays after that thread has ended.
  EXPECT_FALSE(checker.calledOnValidSequence());
}
