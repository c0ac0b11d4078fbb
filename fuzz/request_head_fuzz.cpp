// Request heads of any bytes: the end of a head is found the same way
// whether the bytes came at once or in two reads, and a head that parses
// has a method, a target and fields that can be looked up.
#include "host_app/media_request.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto end = hostapp::endOfRequestHead(bytes);
  if (end && *end > bytes.size()) std::abort();
  // Split at every tenth point: the first part searched, then the rest.
  for (size_t cut = 0; cut <= bytes.size(); cut += 1 + bytes.size() / 10) {
    if (hostapp::endOfRequestHead(bytes.substr(0, cut))) continue;
    if (hostapp::endOfRequestHead(bytes, cut) != end) std::abort();
  }
  std::string error;
  const auto request = hostapp::parseRequestHead(end ? bytes.substr(0, *end) : bytes, &error);
  if (!request) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (request->method.empty() || request->target.empty()) std::abort();
  for (const auto& [name, value] : request->fields)
    if (!request->field(name)) std::abort();
  request->keepAlive();
  return 0;
}
