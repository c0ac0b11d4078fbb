// What a logged value can do to the log: nothing but show itself.  It
// cannot forge an entry with line breaks, leak a URL's credentials or grow
// an entry past the cut.
#include "platform/core/log.h"
#include "platform/core/log_text.h"
#include "platform/net/url.h"
#include "platform/plist/plist_codec.h"
#include "tests/support/plist_samples.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;

std::string lastEntry(const ferrox::test::LogRecorder& log) {
  const auto lines = log.lines();
  return lines.empty() ? std::string() : lines.back();
}

TEST(LogTextTest, ControlCharactersInValuesAreEscapedAndTheFormatsOwnAreKept) {
  ferrox::test::LogRecorder log;
  platform::Log("socket read data:\r\n%@", std::string("HTTP/1.1 200 OK\r\nX: 1\r\n\r\n"));
  EXPECT_EQ(lastEntry(log), "socket read data:\r\nHTTP/1.1 200 OK\\r\\nX: 1\\r\\n\\r\\n");
  platform::Log("title: %@", std::string("a\nDownload state: 5\x1b[2J\t\x7f"));
  EXPECT_EQ(lastEntry(log), "title: a\\nDownload state: 5\\u001b[2J\\t\x7f");
  platform::Log("nul: %@", std::string_view("a\0b", 3));
  EXPECT_EQ(lastEntry(log), "nul: a\\u0000b");
  // In a description, strings are escaped the same way inside their
  // quotes; the description's own layout keeps its line breaks.
  platform::Log("add download: %@", PlistDict{{"title", "Song\r\nfake entry"}, {"n", 1}});
  EXPECT_EQ(lastEntry(log), "add download: {\n    title = \"Song\\r\\nfake entry\";\n    n = 1;\n}");
}

// The log knows no property lists: their texts come from overloads that
// plist_value.h declares with the types.  A pointer to a value must still
// find them (not the address overload), and a real keeps its shortest text.
TEST(LogTextTest, APointerToAValueShowsTheValueAndAnyOtherPointerItsAddress) {
  ferrox::test::LogRecorder log;
  const PlistDict dict{{"n", 1}};
  const PlistValue value("a b");
  PlistValue mutableValue(int64_t{7});
  const PlistValue* none = nullptr;
  platform::Log("%@ %@ %@ %@ %@ %@ %@", &dict, &value, &mutableValue, none, 2.5, 0.1, 1e20);
  EXPECT_EQ(lastEntry(log), "{\n    n = 1;\n} \"a b\" 7 (null) 2.5 0.1 1e+20");
  int number = 0;
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(&number));
  platform::Log("at %p", &number);
  EXPECT_EQ(lastEntry(log), std::string("at ") + address);
}

TEST(LogTextTest, AUrlsUserAndPasswordAreLoggedAsStars) {
  struct Case {
    const char* value;
    const char* logged;
  };
  const Case cases[] = {
      {"http://user:secret@127.0.0.1:8080/Song.aac", "http://***:***@127.0.0.1:8080/Song.aac"},
      {"https://token@host", "https://***@host"},
      {"http://a:b@c@host/x?q=1", "http://***:***@host/x?q=1"},
      {"http://host/path@not-credentials", "http://host/path@not-credentials"},
      {"mailto:someone@host", "mailto:someone@host"},
      {"user:secret@host", "user:secret@host"},
      {"see http://user:pw@host", "see http://user:pw@host"},  // only a value that is a URL
  };
  ferrox::test::LogRecorder log;
  for (const auto& c : cases) {
    platform::Log("url: %@", std::string(c.value));
    EXPECT_EQ(lastEntry(log), std::string("url: ") + c.logged) << c.value;
  }
  platform::Log("add download: %@", PlistDict{{"url", "http://u:p@127.0.0.1/a"}});
  EXPECT_EQ(lastEntry(log), "add download: {\n    url = \"http://***:***@127.0.0.1/a\";\n}");
  platform::Log("urlString: %@", *platform::Url::parse("http://u:p@127.0.0.1:52387/Media"));
  EXPECT_EQ(lastEntry(log), "urlString: http://***:***@127.0.0.1:52387/Media");
  // Descriptions for other uses than the log show the value as it is.
  EXPECT_EQ(platform::describe(PlistValue("http://u:p@h/")), "\"http://u:p@h/\"");
}

TEST(LogTextTest, LongValuesAreCutWithTheCountOfWhatWasLeftOut) {
  constexpr size_t kCut = platform::kMaxLoggedValue;
  ferrox::test::LogRecorder log;
  const std::string more = "\xE2\x80\xA6(";

  // A reply nested 500 levels deep: its description, indentation included,
  // runs to tens of megabytes; the entry keeps the first 64 KiB of it.
  auto deep = platform::parsePlist(ferrox::test::deepDictXmlPlist(500, 20));
  ASSERT_TRUE(deep);
  const std::string whole = platform::describe(*deep);
  ASSERT_GT(whole.size(), 10 * kCut);
  platform::Log("%@: %@", "playbackErrorLog", *deep);
  EXPECT_EQ(lastEntry(log),
            "playbackErrorLog: " + whole.substr(0, kCut) + more + std::to_string(whole.size() - kCut) + " bytes more)");

  // A string is cut the same way, never inside a character.
  platform::Log("%@", std::string(kCut + 100, 'x'));
  EXPECT_EQ(lastEntry(log), std::string(kCut, 'x') + more + "100 bytes more)");
  std::string accented = "a";
  while (accented.size() < kCut + 10) accented += "\xC3\xA9";
  platform::Log("%@", accented);
  EXPECT_EQ(lastEntry(log),
            accented.substr(0, kCut - 1) + more + std::to_string(accented.size() - kCut + 1) + " bytes more)");
  // Up to the cut, nothing changes.
  platform::Log("%@", std::string(kCut, 'y'));
  EXPECT_EQ(lastEntry(log), std::string(kCut, 'y'));
}

// A test's recorder goes away while workers still log: once setLogSink
// returns, the sink it replaced must be neither running nor called again.
// The sink takes a while over each entry, so that a call begun before the
// replacement would still be running after it.
TEST(LogSinkTest, AReplacedSinkIsDoneOnceTheReplacementReturns) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) platform::logLine("worker entry");
  });
  struct Round {
    std::atomic<int> calls{0};
    std::atomic<bool> replaced{false};
    std::atomic<int> late{0};
  };
  int lateCalls = 0;
  for (int i = 0; i < 50; ++i) {
    auto round = std::make_shared<Round>();
    platform::setLogSink([round](const std::string&) {
      ++round->calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (round->replaced) ++round->late;
    });
    while (round->calls == 0) std::this_thread::yield();
    platform::setLogSink(nullptr);
    round->replaced = true;
    // Long enough for a call still under way to reach its check.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lateCalls += round->late;
  }
  stop = true;
  worker.join();
  EXPECT_EQ(lateCalls, 0);
}

}  // namespace
