// Property lists from outside: what the readers refuse, what they must
// still read, and what survives a read and a write in either encoding.  The
// inputs are made here, byte by byte, including the ones that crashed, hung
// or ballooned the reader the platform had before.
#include "platform/plist/plist_codec.h"
#include "platform/plist/plist_limits.h"
#include "platform/plist/plist_readers.h"
#include "tests/support/plist_samples.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

namespace {

using ferrox::test::BinaryPlistBuilder;
using ferrox::test::xmlPlist;
using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;

std::string repeated(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string nestedArraysXml(size_t depth, const std::string& open = "<array>") {
  return xmlPlist(repeated(open, depth) + repeated("</array>", depth));
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Refused, with the reason given.
::testing::AssertionResult refused(const std::string& bytes, const std::string& reason) {
  std::string error;
  auto value = platform::parsePlist(bytes, &error);
  if (value) return ::testing::AssertionFailure() << "read as " << platform::describe(*value);
  if (error != reason) return ::testing::AssertionFailure() << "refused with \"" << error << "\"";
  return ::testing::AssertionSuccess();
}

TEST(PlistReaderTest, NulCharactersAreReadAsCharactersOrTheDocumentIsRefused) {
  // XML cannot hold U+0000 at all, in any spelling.
  for (const std::string& xml :
       {std::string("<string>\0&amp;</string>\n", 24), xmlPlist(std::string("<dict><key>a\0b</key><true/></dict>", 34)),
        xmlPlist("<string>a&#0;b</string>"), xmlPlist("<dict><key>&#x0;</key><true/></dict>")})
    EXPECT_TRUE(refused(xml, platform::kPlistNotReadable)) << xml;

  // The binary forms can, in UTF-16 and in ASCII strings, keys and values.
  BinaryPlistBuilder b;
  const uint64_t key = b.utf16(std::u16string(u"a\0b", 3));
  const uint64_t value = b.ascii(std::string("x\0y", 3));
  auto read = platform::parsePlist(b.finish(b.dict({key}, {value})));
  ASSERT_TRUE(read);
  const std::string* s = platform::stringForKey(read->asDict(), std::string_view("a\0b", 3));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, std::string("x\0y", 3));
}

// A binary string must be text of its encoding: what is not has no form a
// writer could write back, so the list is malformed, wherever the string
// stands.  (A list's reader would otherwise hand out a value that its XML
// writer then refuses.)
TEST(PlistReaderTest, BinaryStringsThatAreNoTextOfTheirEncodingRefuseTheList) {
  struct Case {
    const char* what;
    bool asKey;
    std::string ascii;       // when set, an ASCII string
    std::u16string utf16{};  // else UTF-16
  };
  const std::vector<Case> cases{
      {"a byte from 0x80 on in an ASCII value", false, "Son\x9eg"},
      {"a byte from 0x80 on in an ASCII key", true, "titl\x80"},
      {"a high surrogate at the end", false, "", u"ab\xD83C"},
      {"a high surrogate before a letter", true, "",
       u"\xD83C"
       u"ab"},
      {"a low surrogate alone", false, "",
       u"a\xDFB5"
       u"b"},
      {"two high surrogates", false, "", u"\xD83C\xD83C\xDFB5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BinaryPlistBuilder b;
    const uint64_t odd = c.ascii.empty() ? b.utf16(c.utf16) : b.ascii(c.ascii);
    const uint64_t plain = b.ascii("title");
    const uint64_t record = c.asKey ? b.dict({odd}, {plain}) : b.dict({plain}, {odd});
    EXPECT_TRUE(refused(b.finish(b.array({record})), platform::kPlistBinaryRefused));
  }
  // A surrogate pair is one character; ASCII below 0x80 is read as it is.
  BinaryPlistBuilder b;
  const uint64_t key = b.ascii("title");
  const uint64_t value = b.utf16(u"a\xD83C\xDFB5");
  auto read = platform::parsePlist(b.finish(b.dict({key}, {value})));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, PlistValue(PlistDict{{"title", "a\xF0\x9F\x8E\xB5"}}));
}

TEST(PlistReaderTest, NestingIsMeasuredAsTheParserReadsIt) {
  EXPECT_TRUE(platform::parsePlist(nestedArraysXml(platform::kMaxPlistDepth)));
  EXPECT_TRUE(refused(nestedArraysXml(platform::kMaxPlistDepth + 1), platform::kPlistTooDeep));
  // Markup that a scan of the text would misread: an attribute that looks
  // like the end of an empty tag, closing tags inside a comment and a
  // processing instruction, and a DOCTYPE with an internal subset.
  EXPECT_TRUE(refused(nestedArraysXml(200000, "<array a=\"/>\">"), platform::kPlistTooDeep));
  EXPECT_TRUE(refused(nestedArraysXml(5000, "<array><!-- </array> -->"), platform::kPlistTooDeep));
  EXPECT_TRUE(refused(nestedArraysXml(5000, "<array><?pi \"?>"), platform::kPlistTooDeep));
  EXPECT_TRUE(refused("<!DOCTYPE plist [ <!ELEMENT array ANY> ]><plist>" + repeated("<array>", 5000) +
                          repeated("</array>", 5000) + "</plist>",
                      platform::kPlistTooDeep));
  // Entities could expand beyond the input: a document declaring any is
  // refused, and so is one using an undeclared one.
  EXPECT_TRUE(refused("<!DOCTYPE plist [ <!ENTITY a \"xx\"> ]><plist><string>&a;</string></plist>",
                      platform::kPlistNotReadable));
  EXPECT_TRUE(
      refused("<!DOCTYPE plist SYSTEM \"plist.dtd\"><plist><string>&a;</string></plist>", platform::kPlistNotReadable));

  // Binary: the limit holds however the levels are reached, through objects
  // measured before (44 chains of 1000, each ending in the previous one) or
  // in one chain; and a list that refers to itself is refused.
  using ferrox::test::segmentedChainBinaryPlist;
  EXPECT_TRUE(refused(segmentedChainBinaryPlist(44, 1000), platform::kPlistBinaryRefused));
  EXPECT_TRUE(refused(segmentedChainBinaryPlist(2, 600), platform::kPlistBinaryRefused));
  EXPECT_TRUE(platform::parsePlist(segmentedChainBinaryPlist(1, platform::kMaxPlistDepth - 1)));
  EXPECT_TRUE(refused(segmentedChainBinaryPlist(1, platform::kMaxPlistDepth), platform::kPlistBinaryRefused));
  BinaryPlistBuilder cycle;
  const uint64_t a = cycle.array({});
  const uint64_t b = cycle.array({a});
  cycle.setRefs(a, {b});
  EXPECT_TRUE(refused(cycle.finish(a), platform::kPlistBinaryRefused));
}

TEST(PlistReaderTest, SharedReferencesAreChargedForEveryCopy) {
  using ferrox::test::sharedStringBinaryPlist;
  // 600 KB that would be 300 MB of copies, beyond what a value may take.
  EXPECT_TRUE(refused(sharedStringBinaryPlist(150000, 2000), platform::kPlistBinaryRefused));
  // Arrays that each refer twice to the next: 2^40 copies from 30 objects.
  BinaryPlistBuilder doubling;
  uint64_t next = doubling.array({});
  for (int i = 0; i < 40; ++i) next = doubling.array({next, next});
  EXPECT_TRUE(refused(doubling.finish(next), platform::kPlistBinaryRefused));

  // Sharing within the budget is read, every reference a full copy.
  auto shared = platform::parsePlist(sharedStringBinaryPlist(1000, 100));
  ASSERT_TRUE(shared && shared->asArray());
  ASSERT_EQ(shared->asArray()->size(), 1000u);
  EXPECT_EQ(shared->asArray()->back(), PlistValue(std::string(100, 'x')));
}

// The budget is the value's: what one encoding of a value reads, every
// other does, however much smaller a writer made it by sharing; what the
// readers charge is what plistValueCost counts; and the writers refuse
// what the readers would.
TEST(PlistReaderTest, TheBudgetIsTheValuesWhateverItsEncoding) {
  // 10 MB of <true/> in XML, 1.4 MB in binary.
  const std::string trues = xmlPlist("<array>" + repeated("<true/>", 1430000) + "</array>");
  auto value = platform::parsePlist(trues);
  ASSERT_TRUE(value);
  auto binary = platform::writePlistBinary(*value);
  ASSERT_TRUE(binary);
  EXPECT_LT(binary->size(), trues.size() / 6);
  EXPECT_EQ(platform::parsePlist(text(*binary)), value);
  // A list whose records share a long text: the binary writer writes it
  // once (15 KB for 2 MB of records).
  PlistArray records;
  for (int i = 0; i < 1000; ++i)
    records.push_back(PlistDict{{"url", std::string(2000, 'u')}, {"title", "Song " + std::to_string(i % 10)}});
  const PlistValue list(records);
  binary = platform::writePlistBinary(list);
  ASSERT_TRUE(binary);
  EXPECT_LT(binary->size(), 16000u);
  EXPECT_EQ(platform::parsePlist(text(*binary)), list);

  // Each value read with a budget of exactly its cost, and of a byte less.
  const PlistValue samples[] = {
      list,
      PlistValue(PlistDict{{"a key longer than fifteen bytes", "Grüße ✓ \xF0\x9F\x8E\xB5 and more than fifteen"},
                           {"d", PlistValue::data(std::vector<uint8_t>(100, 7))},
                           {"n", PlistArray{1, 2.5, true, platform::PlistDate{3}, PlistArray{}, PlistDict{}}}}),
      PlistValue(std::string(40, 'x')),
  };
  for (const PlistValue& sample : samples) {
    const uint64_t cost = platform::plistValueCost(sample);
    for (bool inBinary : {false, true}) {
      SCOPED_TRACE(inBinary ? "binary" : "XML");
      const auto bytes = inBinary ? *platform::writePlistBinary(sample) : *platform::writePlistXML(sample);
      auto read = [&](uint64_t budget) {
        std::string error;
        return inBinary ? platform::readBinaryPlist(bytes.data(), bytes.size(), &error, budget)
                        : platform::readXmlPlist(reinterpret_cast<const char*>(bytes.data()), bytes.size(), &error,
                                                 budget);
      };
      EXPECT_EQ(read(cost), sample);
      EXPECT_FALSE(read(cost - 1));
    }
  }
  // A value beyond the budget is not written, in either encoding.
  const PlistValue huge = PlistValue::data(std::vector<uint8_t>(platform::kPlistValueBudget));
  for (auto writer : {&platform::writePlistXML, &platform::writePlistBinary}) {
    std::string error;
    EXPECT_FALSE(writer(huge, &error));
    EXPECT_NE(error.find(platform::kPlistTooLargeToRead), std::string::npos) << error;
  }
}

TEST(PlistReaderTest, ALargeListAsARealWriterMakesItIsRead) {
  // 100,000 download records (about 30 MB): more objects, once keys and
  // shared values are copied, than a fixed object limit of 2^20 admitted.
  const std::string bytes = ferrox::test::downloadListBinaryPlist(100000);
  auto list = platform::parsePlist(bytes);
  ASSERT_TRUE(list && list->asArray());
  ASSERT_EQ(list->asArray()->size(), 100000u);
  const PlistDict* last = list->asArray()->back().asDict();
  ASSERT_TRUE(last);
  EXPECT_EQ(*platform::stringForKey(last, "outputFilename"), "A song with a fairly long title, number 99999.aac");
  EXPECT_EQ(*platform::valueForKey(last, "inProgress"), PlistValue(false));
  EXPECT_EQ(platform::integerValue(platform::valueForKey(last, "duration")), 180 + 99999 % 300);
}

TEST(PlistReaderTest, DictionariesOfManyKeysReadInFullAndInOrder) {
  constexpr uint64_t kKeys = 200000;
  for (const std::string& bytes : {ferrox::test::manyKeysXmlPlist(kKeys), ferrox::test::manyKeysBinaryPlist(kKeys)}) {
    auto value = platform::parsePlist(bytes);
    ASSERT_TRUE(value && value->asDict());
    const PlistDict& dict = *value->asDict();
    ASSERT_EQ(dict.size(), kKeys);
    uint64_t i = 0;
    for (const auto& [key, v] : dict) {
      ASSERT_EQ(key, "k" + std::to_string(i));
      ASSERT_EQ(v, PlistValue(static_cast<int64_t>(i)));
      ++i;
    }
    EXPECT_EQ(*platform::valueForKey(&dict, "k123456"), PlistValue(123456));
    EXPECT_FALSE(dict.contains("k200000"));
  }
}

// Keys chosen to collide under a hash with a fixed seed cost what ordinary
// keys cost, to read (either encoding) and to write in binary (which
// shares equal strings through a table of its own).  Each is timed at its
// best of three against ordinary keys of the same length; with a fixed
// seed the colliding ones took 50 to 100 times as long.
TEST(PlistReaderTest, KeysMadeToCollideCostWhatOrdinaryKeysCost) {
  constexpr uint64_t kKeys = 32768;
  auto best = [](const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      work();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  };
  struct Costs {
    double readXml, writeBinary, readBinary;
  };
  auto costs = [&](bool colliding) {
    const auto keys = ferrox::test::hashFloodKeys(kKeys, colliding);
    const std::string xml = ferrox::test::keysXmlPlist(keys);
    std::optional<PlistValue> value;
    Costs c{};
    c.readXml = best([&] { value = platform::parsePlist(xml); });
    EXPECT_TRUE(value && value->asDict() && value->asDict()->size() == kKeys);
    std::optional<std::vector<uint8_t>> binary;
    c.writeBinary = best([&] { binary = platform::writePlistBinary(*value); });
    EXPECT_TRUE(binary);
    c.readBinary = best([&] { value = platform::parsePlist(text(*binary)); });
    EXPECT_TRUE(value && value->asDict() && value->asDict()->size() == kKeys);
    EXPECT_TRUE(value->asDict()->contains(keys[kKeys / 2]));
    return c;
  };
  const Costs plain = costs(false), flood = costs(true);
  // A few milliseconds of slack, so that the scheduler cannot fail it.
  EXPECT_LE(flood.readXml, 5 * plain.readXml + 0.005);
  EXPECT_LE(flood.writeBinary, 5 * plain.writeBinary + 0.005);
  EXPECT_LE(flood.readBinary, 5 * plain.readBinary + 0.005);
}

// Seconds since 2001-01-01T00:00:00Z of each text, worked out by hand.
struct DateCase {
  const char* text;
  double seconds;
};
constexpr DateCase kDates[] = {
    {"0001-01-01T00:00:00Z", -63113904000.0},  // 730485 days before
    {"1900-01-01T00:00:00Z", -3187296000.0},   // 36890 days before
    {"1932-12-13T20:45:52Z", -2147483648.0},   // the smallest 32-bit value
    {"2001-01-01T00:00:00Z", 0.0},             //
    {"2038-01-19T03:14:08Z", 1169176448.0},    // 2^31 seconds after 1970
    {"2100-01-01T00:00:00Z", 3124137600.0},    // 36159 days after
    {"9999-12-31T23:59:59Z", 252423993599.0},  // 2921574 days after, less a second
};

TEST(PlistReaderTest, DatesKeepTheirFullRangeThroughAReadAndAWrite) {
  for (const auto& d : kDates) {
    SCOPED_TRACE(d.text);
    auto value = platform::parsePlist(xmlPlist(std::string("<date>") + d.text + "</date>"));
    ASSERT_TRUE(value && value->asDate());
    EXPECT_EQ(value->asDate()->secondsSince2001, d.seconds);
    auto xml = platform::writePlistXML(*value);
    ASSERT_TRUE(xml);
    EXPECT_NE(text(*xml).find(std::string("<date>") + d.text + "</date>"), std::string::npos) << text(*xml);
    auto binary = platform::writePlistBinary(*value);
    ASSERT_TRUE(binary);
    EXPECT_EQ(platform::parsePlist(text(*binary)), value);
  }
  for (const char* bad : {"0000-12-31T23:59:59Z", "2023-02-29T00:00:00Z", "2023-01-01T24:00:00Z",
                          "2023-01-01 00:00:00Z", "2023-01-01T00:00:00", "10000-01-01T00:00:00Z"})
    EXPECT_TRUE(refused(xmlPlist(std::string("<date>") + bad + "</date>"), platform::kPlistNotReadable)) << bad;
  // A binary date beyond the text form's years still reads and writes
  // back in binary; XML refuses it rather than writing another date.
  const PlistValue far(platform::PlistDate{1e13});
  std::string error;
  EXPECT_FALSE(platform::writePlistXML(far, &error));
  EXPECT_NE(error.find("1 to 9999"), std::string::npos) << error;
  auto binary = platform::writePlistBinary(far);
  ASSERT_TRUE(binary);
  EXPECT_EQ(platform::parsePlist(text(*binary)), far);
}

// Dates with a fraction of a second keep it through a write in either
// encoding, to the bit: the text carries as many digits as it takes.
TEST(PlistReaderTest, DatesKeepTheirFractionThroughEveryWrite) {
  const struct {
    double seconds;
    const char* text;  // when given, the text XML holds
  } kCases[] = {
      {0.5, "2001-01-01T00:00:00.5Z"},
      {-0.5, "2000-12-31T23:59:59.5Z"},
      {-99.75, "2000-12-31T23:58:20.25Z"},
      {0.3, "2001-01-01T00:00:00.3Z"},
      {694224000.123, "2023-01-01T00:00:00.123Z"},
      {252423993599.5, "9999-12-31T23:59:59.5Z"},
      {-63113904000.0 + 0.25, "0001-01-01T00:00:00.25Z"},
      {5e-324, nullptr},
      {-1e-300, nullptr},
      {std::nextafter(700000000.0, 1e300), nullptr},
      {std::nextafter(-700000000.0, 0.0), nullptr},
  };
  std::vector<double> values;
  for (const auto& c : kCases) values.push_back(c.seconds);
  std::mt19937_64 random(19);
  std::uniform_real_distribution<double> anywhen(-63113904000.0, 252423993599.0);
  for (int i = 0; i < 2000; ++i) values.push_back(anywhen(random));
  for (size_t i = 0; i < values.size(); ++i) {
    const PlistValue date(platform::PlistDate{values[i]});
    auto xml = platform::writePlistXML(date);
    ASSERT_TRUE(xml) << values[i];
    if (i < std::size(kCases) && kCases[i].text)
      EXPECT_NE(text(*xml).find(std::string("<date>") + kCases[i].text + "</date>"), std::string::npos) << text(*xml);
    for (const auto& written : {*xml, *platform::writePlistBinary(date)}) {
      auto back = platform::parsePlist(text(written));
      ASSERT_TRUE(back && back->asDate()) << text(written);
      EXPECT_EQ(back->asDate()->secondsSince2001, values[i]) << text(written);
    }
  }
  // The text reads as the double nearest to its decimal number of seconds.
  for (const char* fraction : {"1", "3", "7", "123456789", "99999999999999999999"}) {
    const std::string t = std::string("2001-01-01T00:00:00.") + fraction + "Z";
    auto value = platform::parsePlist(xmlPlist("<date>" + t + "</date>"));
    ASSERT_TRUE(value && value->asDate()) << t;
    EXPECT_EQ(value->asDate()->secondsSince2001, std::strtod((std::string("0.") + fraction).c_str(), nullptr)) << t;
  }
}

TEST(PlistReaderTest, IntegersKeepTheirValueAcrossTheWholeRange) {
  BinaryPlistBuilder big;
  const std::string bigBinary = big.finish(big.unsignedInteger(UINT64_MAX));
  for (const std::string& bytes : {xmlPlist("<integer>18446744073709551615</integer>"), bigBinary}) {
    auto value = platform::parsePlist(bytes);
    ASSERT_TRUE(value && value->asInteger());
    EXPECT_TRUE(value->asInteger()->isUnsigned);
    EXPECT_EQ(value->asInteger()->unsignedValue(), UINT64_MAX);
    auto xml = platform::writePlistXML(*value);
    ASSERT_TRUE(xml);
    EXPECT_NE(text(*xml).find("<integer>18446744073709551615</integer>"), std::string::npos);
    for (const auto& written : {*xml, *platform::writePlistBinary(*value)})
      EXPECT_EQ(platform::parsePlist(text(written)), value);
  }
  auto smallest = platform::parsePlist(xmlPlist("<integer>-9223372036854775808</integer>"));
  ASSERT_TRUE(smallest);
  EXPECT_EQ(*smallest, PlistValue(int64_t{INT64_MIN}));
  EXPECT_EQ(platform::parsePlist(xmlPlist("<integer> 0x1F </integer>")), PlistValue(31));
  for (const char* bad : {"18446744073709551616", "-9223372036854775809", "12abc", "", "1.5"})
    EXPECT_TRUE(refused(xmlPlist(std::string("<integer>") + bad + "</integer>"), platform::kPlistNotReadable)) << bad;
  // 128 bits that do not fit 64.
  BinaryPlistBuilder huge;
  EXPECT_TRUE(
      refused(huge.finish(huge.raw(std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01", 9) + std::string(8, '\0'))),
              platform::kPlistBinaryRefused));
}

TEST(PlistReaderTest, TextFormsOfEveryScalarRead) {
  const std::string xml = xmlPlist(
      "<dict><key>s</key><string>a &lt;b&gt; &amp; &#x263A; <![CDATA[<c>]]></string>"
      "<key>r</key><real>-2.5e3</real><key>inf</key><real>+infinity</real>"
      "<key>d</key><data>\n  AAEC/w==\n</data><key>t</key><true/><key>f</key><false/>"
      "<key>e</key><array/><key>cr</key><string>a&#13;b</string></dict>");
  auto value = platform::parsePlist(xml);
  ASSERT_TRUE(value) << xml;
  const PlistDict expected{{"s", "a <b> & \u263A <c>"},
                           {"r", -2500.0},
                           {"inf", HUGE_VAL},
                           {"d", PlistValue::data({0, 1, 2, 255})},
                           {"t", true},
                           {"f", false},
                           {"e", PlistArray{}},
                           {"cr", "a\rb"}};
  EXPECT_EQ(*value, PlistValue(expected)) << platform::describe(*value);
  // A key outside a dictionary (the document's only element, once).
  EXPECT_TRUE(refused("<key>rate</key>", platform::kPlistNotReadable));
  for (const char* bad :
       {"<key>a</key>", "<array><key>a</key></array>", "<data>AAE=C</data>", "<data>A*==</data>", "<real>1,5</real>",
        "<true>x</true>", "<dict><key>a</key></dict>", "<dict><string>a</string></dict>", "<unknown/>",
        "<string><string/></string>", "<array>text</array>", "<plist><true/></plist>"})
    EXPECT_TRUE(refused(xmlPlist(bad), platform::kPlistNotReadable)) << bad;
}

// Reals read as IEEE rounding gives them, beyond the range of a double
// too (to an infinity or a zero of their sign), with strtod as the
// reference; each then survives a write and a read in both encodings to
// the bit.
TEST(PlistReaderTest, RealsReadAsTheyRoundAcrossAndBeyondTheRange) {
  const std::string zeros(400, '0');
  for (const std::string& number : std::vector<std::string>{"1e309", "-1e999", "1e-400", "-1e-400", "1e99999999999999999999999", "-1e-99999999999999999999999",
        "1.7976931348623159e308", "1.7976931348623157e308", "-2.4e-324", "2.5e-324", "1e-310", "-0", "0.5",
        "1" + zeros, "-1" + zeros + ".5", "0." + zeros + "1", "-" + zeros + "." + zeros + "3e-1", "123.456e-2"}) {
    SCOPED_TRACE(number);
    const double expected = std::strtod(number.c_str(), nullptr);
    auto value = platform::parsePlist(xmlPlist("<real>" + number + "</real>"));
    ASSERT_TRUE(value && value->asReal());
    const double read = value->asReal()->value;
    EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << read << " instead of " << expected;
    for (auto writer : {&platform::writePlistXML, &platform::writePlistBinary}) {
      auto back = platform::parsePlist(text(*writer(*value, nullptr)));
      ASSERT_TRUE(back && back->asReal());
      EXPECT_EQ(std::signbit(back->asReal()->value), std::signbit(read));
      EXPECT_EQ(*back, *value);
    }
    // A numeric string reads the same way where a number is asked of it.
    const PlistValue numeric(number);
    const auto fromString = platform::doubleValue(&numeric);
    ASSERT_TRUE(fromString);
    EXPECT_EQ(std::memcmp(&*fromString, &expected, sizeof expected), 0) << *fromString;
  }
}

TEST(PlistWriterTest, StringsXmlCannotCarryAreRefusedNotGarbled) {
  std::string error;
  EXPECT_FALSE(platform::writePlistXML(PlistValue("bell\a"), &error));
  EXPECT_NE(error.find("control character"), std::string::npos) << error;
  for (auto writer : {&platform::writePlistXML, &platform::writePlistBinary}) {
    EXPECT_FALSE(writer(PlistValue("\xff\xfe"), &error));
    EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;
  }
  // U+FFFF (a binary list may hold it) is no XML character either; the
  // binary form keeps it.
  const PlistValue noncharacter("a\xEF\xBF\xBF");
  EXPECT_FALSE(platform::writePlistXML(noncharacter, &error));
  EXPECT_NE(error.find("U+FFFF"), std::string::npos) << error;
  EXPECT_EQ(platform::parsePlist(text(*platform::writePlistBinary(noncharacter))), noncharacter);
  // Tabs, line feeds and carriage returns go through both.
  const PlistValue spaced("a\tb\nc\rd");
  for (auto writer : {&platform::writePlistXML, &platform::writePlistBinary})
    EXPECT_EQ(platform::parsePlist(text(*writer(spaced, nullptr))), spaced);
}

// What the writers make, another implementation reads: each list goes
// through libplist and back, and comes out the same.
TEST(PlistWriterTest, AnotherReaderReadsWhatTheWritersWrite) {
  const PlistValue value(PlistDict{
      {"title", "Grüße ✓ \xF0\x9F\x8E\xB5"},
      {"count", 42},
      {"negative", int64_t{-7}},
      {"big", int64_t{INT64_MAX}},
      {"ratio", 0.1},
      {"flag", true},
      {"bytes", PlistValue::data({0, 1, 2, 255})},
      {"when", platform::PlistDate{700000000}},
      {"list", PlistArray{PlistValue("a"), PlistValue("a"), PlistValue(PlistDict{{"nested", PlistArray{}}})}},
      {"long", std::string(300, 'y')},
  });
  for (auto writer : {&platform::writePlistXML, &platform::writePlistBinary}) {
    auto ours = writer(value, nullptr);
    ASSERT_TRUE(ours);
    plist_t node = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(ours->data()), static_cast<uint32_t>(ours->size()), &node);
    ASSERT_TRUE(node) << text(*ours);
    for (bool binary : {false, true}) {
      char* out = nullptr;
      uint32_t length = 0;
      if (binary)
        plist_to_bin(node, &out, &length);
      else
        plist_to_xml(node, &out, &length);
      ASSERT_TRUE(out);
      const std::string theirs(out, length);
      if (binary)
        plist_to_bin_free(out);
      else
        plist_to_xml_free(out);
      EXPECT_EQ(platform::parsePlist(theirs), value) << theirs;
    }
    plist_free(node);
  }
}

}  // namespace
