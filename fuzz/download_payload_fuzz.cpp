// libFuzzer target: the checks an "addDownload" payload passes before it
// becomes a download.  The input is either a property list (the payload as
// a client could send it) or, when it begins with 0x01, a payload built
// field by field (title, url, outputFilename, duration as a string or a
// real), so that the checks see every kind of value.  A payload the checks
// accept must be one a download can be made of.
#include "downloads/download_files.h"
#include "downloads/download_operation.h"
#include "platform/core/path_util.h"
#include "platform/net/curl_multi.h"
#include "platform/plist/plist_codec.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> fields(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && out.size() < 5)
      out.emplace_back();
    else
      out.back() += static_cast<char>(data[i]);
  }
  return out;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::PlistDict payload;
  if (size > 0 && data[0] == 0x01) {
    const auto f = fields(data + 1, size - 1);
    const char* keys[] = {"title", "url", "outputFilename"};
    for (size_t i = 0; i < 3 && i < f.size(); ++i) payload.set(keys[i], f[i]);
    if (f.size() > 3) {
      if (!f[3].empty() && f[3][0] == 'r' && f[3].size() >= 9) {
        double d;
        std::memcpy(&d, f[3].data() + 1, sizeof d);
        payload.set("duration", d);
      } else {
        payload.set("duration", f[3]);
      }
    }
  } else {
    auto value = platform::parsePlist(data, size);
    if (!value || !value->asDict()) return 0;
    payload = *value->asDict();
  }

  if (downloads::downloadPayloadProblem(&payload)) return 0;
  // Accepted: every value a download needs is there and usable.
  const std::string* url = platform::stringForKey(&payload, "url");
  const std::string* name = platform::stringForKey(&payload, "outputFilename");
  check(url && platform::isAllowedUrl(*url, "http,https"));
  check(name && platform::isPlainFileName(*name) && name->size() <= downloads::kFileNameLimit);
  const platform::PlistValue* title = platform::valueForKey(&payload, "title");
  check(!title || title->asString());
  // As the operation reads it: ".5" has no integer value, and counts as 0.
  const int64_t duration = platform::integerValue(platform::valueForKey(&payload, "duration")).value_or(0);
  check(duration >= 0 && duration <= INT64_MAX / 1000);
  return 0;
}
