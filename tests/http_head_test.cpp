// Header lines of a response, as libcurl hands them over one by one.
#include "platform/net/http_head_parser.h"

#include <gtest/gtest.h>

namespace {

using platform::HeadLine;

// One head takes in two responses in a row. The second status line drops what the interim 100 left
// behind, so X-Interim is absent from the result. Both the kind returned for each line and the
// head left at the end are checked.
TEST(HttpHeadParserTest, LinesBuildTheHeadOfTheLastResponse) {
  platform::HttpResponseHead head;
  const std::pair<const char*, HeadLine> lines[] = {
      {"HTTP/1.1 100 Continue\r\n", HeadLine::StatusLine},
      {"X-Interim: 1\r\n", HeadLine::Field},
      {"\r\n", HeadLine::End},
      {"HTTP/1.1 200 OK\r\n", HeadLine::StatusLine},  // the interim head is gone
      {"Content-Type :  text/plain \r\n", HeadLine::Field},
      {"X-Folded: a\r\n", HeadLine::Field},
      {" \t b \r\n", HeadLine::Continuation},
      {"no colon here\r\n", HeadLine::Ignored},
      {"X-Empty:\r\n", HeadLine::Field},
      {"  c\r\n", HeadLine::Continuation},  // no blank before the first word
      {"content-length: 12\r\n", HeadLine::Field},
      {"Content-Length: 34\n", HeadLine::Field},  // the last one counts
      {"\r\n", HeadLine::End},
  };
  // The order of the table matters: all lines go into the same head, and a continuation extends
  // the field stored last.
  for (const auto& [line, kind] : lines) EXPECT_EQ(platform::addHeaderLine(head, line), kind) << line;
  // "X-Folded: a" followed by " \t b " becomes "a b": outer blanks go and one space joins the
  // parts. The line without a colon leaves no entry, and the two lengths stay separate, each with
  // its name spelled as received.
  const std::vector<std::pair<std::string, std::string>> expected = {{"Content-Type", "text/plain"},
                                                                     {"X-Folded", "a b"},
                                                                     {"X-Empty", "c"},
                                                                     {"content-length", "12"},
                                                                     {"Content-Length", "34"}};
  EXPECT_EQ(head.headers, expected);
  // Both 12 and 34 are still in the list; the later one gives the length.
  EXPECT_EQ(platform::announcedLength(head), 34u);
}

TEST(HttpHeadParserTest, OnlyAPlainNumberAnnouncesALength) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<uint64_t> length;
  };
  // 18446744073709551615 is the largest uint64_t. One more gives no length instead of wrapping
  // round to 0.
  const std::vector<Case> cases = {
      {{"Content-Length: 0"}, 0},
      {{"Content-Length: 18446744073709551615"}, UINT64_MAX},
      {{"Content-Length: 18446744073709551616"}, std::nullopt},
      {{"Content-Length: 12abc"}, std::nullopt},
      {{"Content-Length: -1"}, std::nullopt},
      {{"Content-Length:"}, std::nullopt},
      {{"Content-Length: 5", "Transfer-Encoding: chunked"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::HttpResponseHead head;
    // No status line comes first here: a field line alone is enough to fill a fresh head.
    for (const auto& line : c.lines) platform::addHeaderLine(head, line + "\r\n");
    // The last case has no lines, so the message must not reach for lines[0] there.
    EXPECT_EQ(platform::announcedLength(head), c.length) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

}  // namespace
