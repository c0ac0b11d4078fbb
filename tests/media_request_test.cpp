// What the media web server reads from a request: the head, and the Range
// header resolved against the file's size.
#include "host_app/media_request.h"
#include "host_app/byte_ranges.h"

#include <gtest/gtest.h>

namespace {

using hostapp::ByteRange;
using hostapp::ResolvedRanges;
using Kind = ResolvedRanges::Kind;

TEST(ByteRangesTest, ResolvesAgainstTheFileMergingOverlapsAndRefusingMoreThanSixteen) {
  struct Case {
    std::string header;
    uint64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  };
  const std::string seventeen = [] {
    std::string h = "bytes=";
    for (int i = 0; i < 17; ++i) h += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1) + ",";
    return h;
  }();
  const std::string manyOverlapping = [] {
    std::string h = "bytes=0-";
    for (int i = 0; i < 2000; ++i) h += ",0-";
    return h;
  }();
  const Case cases[] = {
      {"bytes=0-3", 10, Kind::partial, {{0, 3}}},
      {"bytes=5-", 10, Kind::partial, {{5, 9}}},
      {"bytes=-3", 10, Kind::partial, {{7, 9}}},
      {"bytes=-50", 10, Kind::partial, {{0, 9}}},
      {"bytes=8-100", 10, Kind::partial, {{8, 9}}},
      {"Bytes = 1-2 , 5-6", 10, Kind::partial, {{1, 2}, {5, 6}}},
      {"bytes=6-7,0-1", 10, Kind::partial, {{0, 1}, {6, 7}}},            // in file order
      {"bytes=0-4,2-6,1-3", 10, Kind::partial, {{0, 6}}},                // overlapping: merged
      {"bytes=0-1,2-3", 10, Kind::partial, {{0, 3}}},                    // touching: merged
      {"bytes=0-1,,4-5,", 10, Kind::partial, {{0, 1}, {4, 5}}},          // empty elements stand for nothing
      {"bytes=20-30,2-3", 10, Kind::partial, {{2, 3}}},                  // the part that lies in the file
      {"bytes=0-99999999999999999999999", 10, Kind::partial, {{0, 9}}},  // saturates
      {"bytes=10-", 10, Kind::unsatisfiable, {}},
      {"bytes=-0", 10, Kind::unsatisfiable, {}},
      {"bytes=0-", 0, Kind::unsatisfiable, {}},
      {seventeen, 1000, Kind::unsatisfiable, {}},
      {manyOverlapping, 10u << 20, Kind::unsatisfiable, {}},
      // Ignored, as HTTP asks: the whole file.
      {"bytes=3-1", 10, Kind::whole, {}},
      {"bytes=a-b", 10, Kind::whole, {}},
      {"bytes=1", 10, Kind::whole, {}},
      {"bytes=", 10, Kind::whole, {}},
      {"items=0-1", 10, Kind::whole, {}},
      {"0-1", 10, Kind::whole, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header.substr(0, 60));
    const auto resolved = hostapp::resolveByteRanges(tc.header, tc.size);
    EXPECT_EQ(resolved.kind, tc.kind);
    EXPECT_EQ(resolved.ranges, tc.ranges);
  }
  EXPECT_EQ(hostapp::resolveByteRanges(seventeen, 1000).refusal, "more than 16 ranges");
  EXPECT_EQ(hostapp::resolveByteRanges("bytes=10-", 10).refusal, "");  // not the header's fault
}

TEST(RequestHeadTest, ReadsTheRequestLineAndFields) {
  const std::string head =
      "\r\nGET /Media/Downloads/a%20b.m4a?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nrange:  bytes=0-1 \r\nConnection: "
      "keep-alive, Close\r\n\r\n";
  ASSERT_EQ(hostapp::endOfRequestHead(head), head.size());
  std::string error;
  const auto request = hostapp::parseRequestHead(head, &error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->target, "/Media/Downloads/a%20b.m4a?x=1");
  EXPECT_EQ(request->minorVersion, 1);
  EXPECT_EQ(request->field("Range"), "bytes=0-1");
  EXPECT_FALSE(request->field("Content-Length"));
  EXPECT_FALSE(request->keepAlive());

  const auto plain = hostapp::parseRequestHead("HEAD / HTTP/1.1\nHost: x\n", &error);
  ASSERT_TRUE(plain) << error;
  EXPECT_TRUE(plain->keepAlive());
  const auto old = hostapp::parseRequestHead("GET / HTTP/1.0\r\n", &error);
  ASSERT_TRUE(old) << error;
  EXPECT_FALSE(old->keepAlive());
}

TEST(RequestHeadTest, FindsTheEndAcrossReadsAndRefusesWhatIsNotHttp) {
  // The blank line split over two reads, at every point.
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (size_t cut = 0; cut < head.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(hostapp::endOfRequestHead(head.substr(0, cut)));
    EXPECT_EQ(hostapp::endOfRequestHead(head, cut), head.size());
  }
  EXPECT_EQ(hostapp::endOfRequestHead("GET / HTTP/1.1\n\nGET"), 16u);

  const char* bad[] = {
      "GET /\r\n",
      "GET  / HTTP/1.1\r\n",
      "GET / HTTP/2.0\r\n",
      "GET / HTTP/1.1 extra\r\n",
      "G(T / HTTP/1.1\r\n",
      "GET /a\x01 HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nNo colon\r\n",
      "GET / HTTP/1.1\r\n: no name\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n",
      "GET / HTTP/1.1\r\nA: b\x7f\r\n",
  };
  for (const char* head : bad) {
    SCOPED_TRACE(head);
    std::string error;
    EXPECT_FALSE(hostapp::parseRequestHead(head, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(RequestHeadTest, TakesOnlyAFramingEveryServerReadsAlike) {
  struct Case {
    const char* fields;
    bool unambiguous;
  };
  const Case cases[] = {
      {"", true},
      {"Content-Length: 0\r\n", true},
      {"Content-Length: 44\r\ncontent-length: 44\r\n", true},  // the same value twice is one length
      {"Transfer-Encoding: chunked\r\n", true},                 // no length to disagree with
      {"Content-Length: 0\r\nContent-Length: 44\r\n", false},
      {"Content-Length: 44\r\nCONTENT-LENGTH: 0\r\n", false},
      {"Content-Length: 0, 44\r\n", false},
      {"Content-Length: 44, 44\r\n", false},  // a list, even of one value
      {"Content-Length: -1\r\n", false},
      {"Content-Length: 0x10\r\n", false},
      {"Content-Length: 1 2\r\n", false},
      {"Content-Length:\r\n", false},
      {"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fields);
    std::string error;
    const auto request = hostapp::parseRequestHead(std::string("GET / HTTP/1.1\r\n") + tc.fields, &error);
    ASSERT_TRUE(request) << error;
    error.clear();
    EXPECT_EQ(hostapp::hasUnambiguousFraming(*request, &error), tc.unambiguous);
    EXPECT_EQ(error.empty(), tc.unambiguous) << error;
  }
}

}  // namespace
