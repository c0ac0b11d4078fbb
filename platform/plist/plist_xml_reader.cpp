// The XML reader: expat reads the text as a stream of events and this file
// builds the value on a stack of open containers, so nesting costs heap, not
// stack, and is measured exactly as the parser sees it.  Entity
// declarations are refused (no expansion beyond the input); only the
// predefined entities and character references are read.
#include "platform/core/base64.h"
#include "platform/core/text.h"
#include "platform/plist/plist_date.h"
#include "platform/plist/plist_limits.h"
#include "platform/plist/plist_readers.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {

namespace {

enum class Element { None, Plist, Array, Dict, Key, String, Integer, Real, Date, Data, True, False };

Element elementNamed(const char* name) {
  static constexpr std::pair<const char*, Element> kNames[] = {
      {"plist", Element::Plist},   {"array", Element::Array},     {"dict", Element::Dict},   {"key", Element::Key},
      {"string", Element::String}, {"integer", Element::Integer}, {"real", Element::Real},   {"date", Element::Date},
      {"data", Element::Data},     {"true", Element::True},       {"false", Element::False},
  };
  for (const auto& [n, e] : kNames)
    if (std::strcmp(n, name) == 0) return e;
  return Element::None;
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<PlistInteger> integerFromText(std::string_view text) {
  text = trimmed(text, kWhiteSpace);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, magnitude, base);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return PlistInteger{static_cast<int64_t>(0 - magnitude), false};
  }
  return PlistInteger{static_cast<int64_t>(magnitude), magnitude > static_cast<uint64_t>(INT64_MAX)};
}

// The value a decimal number too large or too small for a double rounds
// to (from_chars reports it out of range and leaves the value unset):
// infinity when its magnitude is at least 1, else zero, with its sign.
double outOfRange(std::string_view number) {
  const bool negative = !number.empty() && number[0] == '-';
  if (negative) number.remove_prefix(1);
  // The power of ten of the first digit that is not 0, and the exponent.
  int64_t lead = 0;
  bool seenDigit = false, seenPoint = false;
  size_t i = 0;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.') {
      seenPoint = true;
    } else if (!seenDigit && c == '0') {
      if (seenPoint) --lead;
    } else if (!seenDigit) {
      seenDigit = true;
      if (seenPoint) --lead;
    } else if (!seenPoint) {
      ++lead;
    }
  }
  int64_t exponent = 0;
  if (i < number.size()) {
    bool negativeExponent = false;
    if (++i < number.size() && (number[i] == '-' || number[i] == '+')) negativeExponent = number[i++] == '-';
    for (; i < number.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (number[i] - '0'), int64_t{1} << 40);
    if (negativeExponent) exponent = -exponent;
  }
  const double magnitude = lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

std::optional<double> realFromText(std::string_view text) {
  text = trimmed(text, kWhiteSpace);
  // from_chars takes a "-" but no "+" (writers put one before "infinity").
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Out of range reads as the infinity or zero it rounds to.
  if (text.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return outOfRange(text);
  return value;
}

using Parser = std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)>;

// Feeds the document to a parser; false when it stops.  expat takes an int
// length, so a longer document goes in pieces.
bool parseAll(XML_Parser parser, const char* data, size_t length) {
  constexpr size_t kPiece = 1 << 30;
  size_t at = 0;
  do {
    const size_t piece = std::min(kPiece, length - at);
    const bool last = at + piece == length;
    if (XML_Parse(parser, data + at, static_cast<int>(piece), last) != XML_STATUS_OK) return false;
    at += piece;
  } while (at < length);
  return true;
}

// The first pass: the number of children of every array and dictionary
// (values, not keys), in the order they open, so that the second can make
// each at its size instead of growing it.  It stops where the document
// stops being a list the second pass would read (too deep, an entity);
// containers open there keep the count so far, which the second pass
// never goes beyond, as it stops there too.
class ChildCounter {
 public:
  std::vector<uint32_t> count(const char* data, size_t length) {
    Parser parser(XML_ParserCreate(nullptr), XML_ParserFree);
    if (!parser) return {};
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &ChildCounter::onStart, &ChildCounter::onEnd);
    XML_SetEntityDeclHandler(parser_, &ChildCounter::onEntityDecl);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    parseAll(parser_, data, length);
    return std::move(counts_);
  }

 private:
  static constexpr int64_t kNotContainer = -1;

  void start(const char* name) {
    const Element e = elementNamed(name);
    if (!open_.empty() && open_.back() != kNotContainer && e != Element::Key && e != Element::Plist) {
      uint32_t& n = counts_[static_cast<size_t>(open_.back())];
      if (n < UINT32_MAX) ++n;
    }
    if (e == Element::Array || e == Element::Dict) {
      if (++containers_ > kMaxPlistDepth) {
        XML_StopParser(parser_, XML_FALSE);
        return;
      }
      open_.push_back(static_cast<int64_t>(counts_.size()));
      counts_.push_back(0);
    } else {
      open_.push_back(kNotContainer);
    }
  }
  void end() {
    if (open_.empty()) return;
    if (open_.back() != kNotContainer) --containers_;
    open_.pop_back();
  }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<ChildCounter*>(self)->start(name);
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) { static_cast<ChildCounter*>(self)->end(); }
  static void XMLCALL onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    XML_StopParser(static_cast<ChildCounter*>(self)->parser_, XML_FALSE);
  }

  XML_Parser parser_ = nullptr;
  std::vector<uint32_t> counts_;
  std::vector<int64_t> open_;  // every open element: its container's count, or kNotContainer
  size_t containers_ = 0;
};

// Documents from this size on are read in two passes.
constexpr size_t kCountFrom = 32 << 10;
static_assert(kCountFrom * 24 <= kPlistMemorySlack, "a short document's overshoot fits the slack");

class XmlReader {
 public:
  explicit XmlReader(uint64_t budget) : budget_(budget) {}

  std::optional<PlistValue> read(const char* data, size_t length, std::string* error) {
    // A short document grows its containers instead: growing one by
    // doubling holds at most three times its slots at once, within the
    // slack however the document is made, and the second pass is saved.
    if (length >= kCountFrom) childCounts_ = ChildCounter().count(data, length);
    Parser parser(XML_ParserCreate(nullptr), XML_ParserFree);
    if (!parser) return fail(error, "out of memory");
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::onStart, &XmlReader::onEnd);
    XML_SetCharacterDataHandler(parser_, &XmlReader::onText);
    XML_SetEntityDeclHandler(parser_, &XmlReader::onEntityDecl);
    XML_SetSkippedEntityHandler(parser_, &XmlReader::onSkippedEntity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    if (!parseAll(parser_, data, length)) {
      if (!error_) error_ = kPlistNotReadable;
      return fail(error, error_);
    }
    if (!root_) return fail(error, kPlistNotReadable);
    return std::move(root_);
  }

 private:
  struct Frame {
    Element element;  // Array or Dict
    PlistArray array;
    PlistDict dict;
    std::optional<std::string> key;  // a dictionary's key awaiting its value
    uint64_t reserved = 0;           // children made room for (and charged)
    uint64_t placed = 0;             // children placed
  };

  static std::optional<PlistValue> fail(std::string* error, const char* text) {
    if (error) *error = text;
    return std::nullopt;
  }

  void refuse(const char* text) {
    if (!error_) error_ = text;
    XML_StopParser(parser_, XML_FALSE);
  }

  bool charge(uint64_t bytes) {
    charged_ += bytes;
    if (charged_ <= budget_) return true;
    refuse(kPlistTooLarge);
    return false;
  }

  // Whether an element may start here: inside a dictionary keys and values
  // alternate, and the document holds one value.
  bool placeFits(Element e) {
    if (frames_.empty()) return e != Element::Key && !root_;
    Frame& top = frames_.back();
    if (top.element == Element::Array) return e != Element::Key;
    return (e == Element::Key) == !top.key;
  }

  void start(const char* name) {
    if (error_) return;
    if (scalar_ != Element::None) return refuse(kPlistNotReadable);  // no element inside a scalar
    const Element e = elementNamed(name);
    if (e == Element::None) return refuse(kPlistNotReadable);
    if (e == Element::Plist) {
      if (sawPlist_ || !frames_.empty() || root_) return refuse(kPlistNotReadable);
      sawPlist_ = inPlist_ = true;
      return;
    }
    if (!placeFits(e)) return refuse(kPlistNotReadable);
    if (e == Element::Array || e == Element::Dict) {
      if (frames_.size() >= kMaxPlistDepth) return refuse(kPlistTooDeep);
      const size_t ordinal = containers_++;
      const uint64_t children = ordinal < childCounts_.size() ? childCounts_[ordinal] : 0;
      // Room for every child at once, charged now.
      if (!charge(children * (e == Element::Array ? kPlistValueCost : kPlistEntryCost))) return;
      Frame& f = frames_.emplace_back(Frame{e, {}, {}, {}, children, 0});
      if (e == Element::Array)
        f.array.reserve(children);
      else
        f.dict.reserve(children);
      return;
    }
    scalar_ = e;
    text_.clear();
  }

  void end(const char* name) {
    if (error_) return;
    const Element e = elementNamed(name);
    if (e == Element::Plist) {
      if (!root_) return refuse(kPlistNotReadable);
      inPlist_ = false;
      return;
    }
    if (scalar_ != Element::None) {
      scalar_ = Element::None;
      if (e == Element::Key) {
        if (!charge(plistStringCost(text_.size()))) return;
        frames_.back().key = std::string(text_);
        return;
      }
      auto value = scalarValue(e);
      if (!value) return refuse(kPlistNotReadable);
      return place(std::move(*value));
    }
    Frame& top = frames_.back();
    if (top.key) return refuse(kPlistNotReadable);  // a key without its value
    PlistValue value;
    if (top.element == Element::Array) {
      value = PlistValue(std::move(top.array));
    } else {
      value = PlistValue(std::move(top.dict));
    }
    frames_.pop_back();
    place(std::move(value));
  }

  std::optional<PlistValue> scalarValue(Element e) {
    switch (e) {
      case Element::String:
        if (!charge(plistStringCost(text_.size()))) return std::nullopt;
        return PlistValue(std::string(text_));
      case Element::Integer:
        if (auto i = integerFromText(text_)) return PlistValue(*i);
        return std::nullopt;
      case Element::Real:
        if (auto r = realFromText(text_)) return PlistValue(*r);
        return std::nullopt;
      case Element::Date:
        if (auto d = plistDateFromText(trimmed(text_, kWhiteSpace))) return PlistValue(PlistDate{*d});
        return std::nullopt;
      case Element::Data: {
        auto bytes = base64Decode(text_);
        if (!bytes || !charge(bytes->size())) return std::nullopt;
        return PlistValue::data(std::move(*bytes));
      }
      case Element::True:
      case Element::False:
        if (!trimmed(text_, kWhiteSpace).empty()) return std::nullopt;
        return PlistValue(e == Element::True);
      default:
        return std::nullopt;
    }
  }

  void place(PlistValue value) {
    if (frames_.empty()) {
      if (!charge(kPlistValueCost)) return;
      root_ = std::move(value);
      return;
    }
    Frame& top = frames_.back();
    // A child beyond those counted (none, as both passes read the same
    // document) is charged as it comes.
    if (top.placed++ >= top.reserved && !charge(top.element == Element::Array ? kPlistValueCost : kPlistEntryCost))
      return;
    if (top.element == Element::Array) {
      top.array.push_back(std::move(value));
      return;
    }
    top.dict.set(std::move(*top.key), std::move(value));
    top.key.reset();
  }

  void text(const char* s, int length) {
    if (error_) return;
    const std::string_view t(s, static_cast<size_t>(length));
    if (scalar_ != Element::None) {
      text_.append(t);
      return;
    }
    // Between elements only white space.
    for (char c : t)
      if (!isXmlSpace(c)) return refuse(kPlistNotReadable);
  }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<XmlReader*>(self)->start(name);
  }
  static void XMLCALL onEnd(void* self, const XML_Char* name) { static_cast<XmlReader*>(self)->end(name); }
  static void XMLCALL onText(void* self, const XML_Char* s, int length) {
    static_cast<XmlReader*>(self)->text(s, length);
  }
  static void XMLCALL onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlReader*>(self)->refuse(kPlistNotReadable);
  }
  static void XMLCALL onSkippedEntity(void* self, const XML_Char*, int) {
    static_cast<XmlReader*>(self)->refuse(kPlistNotReadable);
  }

  XML_Parser parser_ = nullptr;
  const uint64_t budget_;
  uint64_t charged_ = 0;
  const char* error_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<uint32_t> childCounts_;  // from the first pass
  size_t containers_ = 0;              // containers opened so far
  Element scalar_ = Element::None;  // the scalar element being read
  std::string text_;
  bool sawPlist_ = false;
  bool inPlist_ = false;
  std::optional<PlistValue> root_;
};

}  // namespace

std::optional<PlistValue> readXmlPlist(const char* data, size_t length, std::string* error, uint64_t budget) {
  // A declaration must open the document; white space before it is let go.
  size_t skip = 0;
  while (skip < length && isXmlSpace(data[skip])) ++skip;
  if (length - skip >= 5 && std::memcmp(data + skip, "<?xml", 5) == 0) {
    data += skip;
    length -= skip;
  }
  XmlReader reader(budget);
  return reader.read(data, length, error);
}

}  // namespace platform
