// Descriptions of property-list values, as "%@" shows them:
// dictionaries as "{\n    key = value;\n}", arrays as "(\n    a,\n    b\n)",
// strings quoted when they hold anything but letters, digits and "_./$".
// One writer serves both the full description and the log's, which stops
// keeping text at its limit and only counts the rest (indentation
// included), so a deep value costs the log no more than its cut.
#include "platform/core/log_text.h"
#include "platform/core/text.h"
#include "platform/plist/plist_value.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform {

namespace {

// Bytes from 0x80 up do not call for quotes, so accented letters stay bare, while spaces, hyphens,
// quotes, backslashes and ASCII controls do. An empty string is quoted so that it remains visible.
bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // The bytes are taken as unsigned because isalnum is undefined for negative values other than
  // EOF.
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$' || c >= 0x80)) return true;
  }
  return false;
}

// Value, dict and array call one another for nested values and append to one bounded buffer. Use
// an instance for one description: a single call at indent 0, then finish.
class Describer {
 public:
  Describer(size_t maxBytes, bool forLog) : out_(maxBytes), forLog_(forLog) {}

  // Writes no leading spaces and no line end; the caller supplies both. indent is the level of the
  // line the value starts on, which containers need to place their closing bracket.
  void value(const PlistValue& v, size_t indent) {
    switch (v.type()) {
      case PlistValue::Type::String:
        string(*v.asString());
        break;
      case PlistValue::Type::Integer: {
        const auto* i = v.asInteger();
        out_.append(i->isUnsigned ? std::to_string(i->unsignedValue()) : std::to_string(i->value));
        break;
      }
      case PlistValue::Type::Real:
        out_.append(shortestReal(v.asReal()->value));
        break;
      case PlistValue::Type::Boolean:
        // Booleans print like the integers 1 and 0, so the text does not tell the two types apart.
        out_.append(*v.asBoolean() ? "1" : "0");
        break;
      case PlistValue::Type::Data: {
        const auto& bytes = v.asData()->bytes;
        std::string text = "{length = " + std::to_string(bytes.size()) + ", bytes = 0x";
        static const char* hex = "0123456789abcdef";
        // At most 24 bytes are turned to hex, however large the data: 100 bytes show their length,
        // 48 hex digits and "...".
        const size_t shown = std::min<size_t>(bytes.size(), 24);
        for (size_t i = 0; i < shown; ++i) {
          text += hex[bytes[i] >> 4];
          text += hex[bytes[i] & 15];
        }
        if (shown < bytes.size()) text += "...";
        out_.append(text + "}");
        break;
      }
      case PlistValue::Type::Date: {
        char buf[64];
        // snprintf stops at the buffer's size, so a huge double, whose fixed form runs to hundreds
        // of digits, is cut short instead of overrunning it.
        std::snprintf(buf, sizeof buf, "date(%.3f)", v.asDate()->secondsSince2001);
        out_.append(buf);
        break;
      }
      case PlistValue::Type::Array:
        array(*v.asArray(), indent);
        break;
      case PlistValue::Type::Dict:
        dict(*v.asDict(), indent);
        break;
    }
  }

  void dict(const PlistDict& d, size_t indent) {
    // The line break follows the brace at once, so an empty dictionary prints as "{" and "}" on
    // two lines.
    out_.append("{\n");
    for (const auto& [key, item] : d) {
      pad(indent + 1);
      string(key);
      out_.append(" = ");
      value(item, indent + 1);
      out_.append(";\n");
    }
    pad(indent);
    out_.append("}");
  }

  void array(const PlistArray& a, size_t indent) {
    out_.append("(\n");
    for (size_t i = 0; i < a.size(); ++i) {
      pad(indent + 1);
      value(a[i], indent + 1);
      // Commas separate elements and the last has none, unlike dictionary entries, which each end
      // in a semicolon.
      out_.append(i + 1 < a.size() ? ",\n" : "\n");
    }
    pad(indent);
    out_.append(")");
  }

  std::string finish() { return out_.finish(); }

 private:
  // The spaces are passed as a count, four per level, so no padding string is built here even at
  // great depth.
  void pad(size_t indent) { out_.appendRepeated(' ', indent * 4); }

  void string(const std::string& raw) {
    // Credentials are hidden before quoting and escaping, so the search sees the raw text and the
    // quotes fit what is shown. Dictionary keys pass through here too. hidden must outlive s,
    // which refers to it.
    const std::string hidden = forLog_ ? hidingCredentials(raw) : std::string();
    const std::string& s = forLog_ ? hidden : raw;
    if (!needsQuotes(s)) {
      out_.append(s);
      return;
    }
    std::string text = "\"";
    for (char c : s) {
      // Inside quotes a quote or backslash gets a backslash before it, so a"b prints as "a\"b".
      // Other characters go through the shared helper one byte at a time.
      if (c == '"' || c == '\\') {
        text += '\\';
        text += c;
      } else {
        appendEscapingControls(text, std::string_view(&c, 1));
      }
    }
    out_.append(text + "\"");
  }

  BoundedText out_;
  bool forLog_;
};

// As a limit, the largest size_t means that nothing is cut in practice.
constexpr size_t kWhole = std::numeric_limits<size_t>::max();

}  // namespace

std::string describe(const PlistValue& value) {
  Describer d(kWhole, false);
  d.value(value, 0);
  return d.finish();
}

std::string describe(const PlistDict& dict) {
  // Starts at the dictionary itself, which saves wrapping it in a PlistValue.
  Describer d(kWhole, false);
  d.dict(dict, 0);
  return d.finish();
}

std::string describe(const PlistArray& array) {
  Describer d(kWhole, false);
  d.array(array, 0);
  return d.finish();
}

std::string describeForLog(const PlistValue& value, size_t maxBytes) {
  // The log form differs in two ways: text beyond maxBytes is not kept, and strings have
  // credentials hidden.
  Describer d(maxBytes, true);
  d.value(value, 0);
  return d.finish();
}

std::string describeForLog(const PlistDict& dict, size_t maxBytes) {
  Describer d(maxBytes, true);
  d.dict(dict, 0);
  return d.finish();
}

std::string describeForLog(const PlistArray& array, size_t maxBytes) {
  Describer d(maxBytes, true);
  d.array(array, 0);
  return d.finish();
}

std::string logArg(const PlistValue& v) { return describeForLog(v, kMaxLoggedValue); }
std::string logArg(const PlistDict& v) { return describeForLog(v, kMaxLoggedValue); }
std::string logArg(const PlistArray& v) { return describeForLog(v, kMaxLoggedValue); }
// A null pointer is logged as "(null)", so callers may pass the result of a lookup unchecked.
std::string logArg(const PlistDict* v) { return v ? describeForLog(*v, kMaxLoggedValue) : "(null)"; }
std::string logArg(const PlistValue* v) { return v ? describeForLog(*v, kMaxLoggedValue) : "(null)"; }

}  // namespace platform
