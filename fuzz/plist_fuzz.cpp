// The property-list readers on any bytes: they read or refuse (with a
// reason), never crash, and what they read writes and reads back the same:
// always in binary; in XML unless it holds what XML cannot carry (a control
// character, U+FFFE or U+FFFF, a date beyond its years), never because a
// string is no UTF-8 or the nesting too deep.
#include "platform/plist/plist_codec.h"

#include <cstdlib>
#include <string>

namespace {

// Writes, reads back and writes again: the second text equals the first.
void expectStableWrite(const platform::PlistValue& value, bool binary) {
  auto write = binary ? &platform::writePlistBinary : &platform::writePlistXML;
  std::string error;
  auto first = write(value, &error);
  if (!first) {
    if (binary || error.empty() || error.find("UTF-8") != std::string::npos || error.find("nests") != std::string::npos)
      std::abort();
    return;  // XML cannot carry every string and date
  }
  auto back = platform::parsePlist(first->data(), first->size(), &error);
  if (!back) std::abort();
  auto second = write(*back, nullptr);
  if (!second || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto value = platform::parsePlist(data, size, &error);
  if (!value) {
    if (error.empty()) std::abort();
    return 0;
  }
  expectStableWrite(*value, false);
  expectStableWrite(*value, true);
  constexpr size_t kCut = 4096;
  if (platform::describeForLog(*value, kCut).size() > kCut + 64) std::abort();
  return 0;
}
