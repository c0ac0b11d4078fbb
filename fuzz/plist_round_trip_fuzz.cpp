// The property-list readers and writers on any bytes, value by value: what
// a reader reads, each writer writes (XML may refuse what it cannot carry:
// a control character, U+FFFE or U+FFFF, a date beyond its years or not a
// number) and the readers read back as the same value, NaN and the sign of
// a zero included; and what one writer wrote, the other writes too.
#include "fuzz/plist_equality.h"
#include "platform/plist/plist_codec.h"

#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// XML's refusals of a value a reader accepted.
bool xmlCannotCarry(const std::string& error) {
  return error.find("control character") != std::string::npos || error.find("U+FFFE") != std::string::npos ||
         error.find("1 to 9999") != std::string::npos;
}

void roundTrip(const platform::PlistValue& value) {
  std::string error;
  auto binary = platform::writePlistBinary(value, &error);
  check(binary.has_value());
  auto fromBinary = platform::parsePlist(binary->data(), binary->size(), &error);
  check(fromBinary && fuzz::samePlistValue(*fromBinary, value));

  auto xml = platform::writePlistXML(value, &error);
  if (!xml) {
    check(xmlCannotCarry(error));
    return;
  }
  auto fromXml = platform::parsePlist(xml->data(), xml->size(), &error);
  check(fromXml && fuzz::samePlistValue(*fromXml, value));
  // And through the other encoding once more.
  auto again = platform::writePlistBinary(*fromXml, &error);
  check(again.has_value());
  auto last = platform::parsePlist(again->data(), again->size(), &error);
  check(last && fuzz::samePlistValue(*last, value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto value = platform::parsePlist(data, size, &error);
  if (!value) {
    check(!error.empty());
    return 0;
  }
  roundTrip(*value);
  return 0;
}
