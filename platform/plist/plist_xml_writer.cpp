// The XML writer: one element per value, nested with tabs.  Strings go as
// UTF-8 with "&", "<", ">" and CR escaped (a CR written raw would read back
// as LF); a string XML cannot carry (other control characters, invalid
// UTF-8) or a date outside years 1 to 9999 makes the list unwritable
// rather than unreadable later (so do U+FFFE and U+FFFF, which XML has not).
#include "platform/core/base64.h"
#include "platform/core/utf8.h"
#include "platform/plist/plist_codec.h"
#include "platform/plist/plist_date.h"
#include "platform/plist/plist_limits.h"

#include <charconv>
#include <cmath>

namespace platform {

namespace {

class XmlWriter {
 public:
  bool write(const PlistValue& value, size_t depth) {
    switch (value.type()) {
      case PlistValue::Type::String:
        return text("string", *value.asString(), depth);
      case PlistValue::Type::Integer: {
        const PlistInteger& i = *value.asInteger();
        line("<integer>" + (i.isUnsigned ? std::to_string(i.unsignedValue()) : std::to_string(i.value)) + "</integer>",
             depth);
        return true;
      }
      case PlistValue::Type::Real:
        line("<real>" + realText(value.asReal()->value) + "</real>", depth);
        return true;
      case PlistValue::Type::Boolean:
        line(*value.asBoolean() ? "<true/>" : "<false/>", depth);
        return true;
      case PlistValue::Type::Date: {
        const auto text = plistDateText(value.asDate()->secondsSince2001);
        if (!text) return fail("a date lies outside the years 1 to 9999");
        line("<date>" + *text + "</date>", depth);
        return true;
      }
      case PlistValue::Type::Data: {
        const auto& bytes = value.asData()->bytes;
        line("<data>" + base64Encode(bytes.data(), bytes.size()) + "</data>", depth);
        return true;
      }
      case PlistValue::Type::Array: {
        const PlistArray& array = *value.asArray();
        if (array.empty()) {
          line("<array/>", depth);
          return true;
        }
        if (depth >= kMaxPlistDepth) return fail("the property list nests too deeply");
        line("<array>", depth);
        for (const PlistValue& item : array)
          if (!write(item, depth + 1)) return false;
        line("</array>", depth);
        return true;
      }
      case PlistValue::Type::Dict: {
        const PlistDict& dict = *value.asDict();
        if (dict.empty()) {
          line("<dict/>", depth);
          return true;
        }
        if (depth >= kMaxPlistDepth) return fail("the property list nests too deeply");
        line("<dict>", depth);
        for (const auto& [key, item] : dict)
          if (!text("key", key, depth + 1) || !write(item, depth + 1)) return false;
        line("</dict>", depth);
        return true;
      }
    }
    return fail("a value of no known type");
  }

  std::string out;
  std::string error;

 private:
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  void line(const std::string& element, size_t depth) {
    out.append(depth, '\t');
    out += element;
    out += '\n';
  }

  bool text(const char* element, const std::string& s, size_t depth) {
    out.append(depth, '\t');
    out += '<';
    out += element;
    out += '>';
    for (const char c : s) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\r':
          out += "&#13;";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
            return fail("a string holds a control character that XML cannot carry");
          out += c;
      }
    }
    if (decodeUTF8Lossy(s) != s) return fail("a string is not valid UTF-8");
    // Nor does XML have U+FFFE and U+FFFF.
    if (s.find("\xEF\xBF\xBE") != std::string::npos || s.find("\xEF\xBF\xBF") != std::string::npos)
      return fail("a string holds a character that XML cannot carry (U+FFFE or U+FFFF)");
    out += "</";
    out += element;
    out += ">\n";
    return true;
  }

  // The shortest text that reads back as the same double.
  static std::string realText(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, end);
  }
};

}  // namespace

std::optional<std::vector<uint8_t>> writePlistXML(const PlistValue& value, std::string* error) {
  // What a reader would refuse is not written: every list written reads back.
  if (plistValueCost(value) > kPlistValueBudget) {
    if (error) *error = std::string("The property list could not be written: ") + kPlistTooLargeToRead + ".";
    return std::nullopt;
  }
  XmlWriter writer;
  writer.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  if (!writer.write(value, 0)) {
    if (error) *error = "The property list could not be written: " + writer.error + ".";
    return std::nullopt;
  }
  writer.out += "</plist>\n";
  return std::vector<uint8_t>(writer.out.begin(), writer.out.end());
}

}  // namespace platform
