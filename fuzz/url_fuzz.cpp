// URL parsing on any text: a URL that parses writes back to text that
// parses to the same parts, and what the AirPlay client derives from it
// parses too; the log's rendering of any text stays within its cut.
#include "platform/core/log_text.h"
#include "platform/net/url.h"

#include <cstdlib>
#include <string_view>

namespace {

bool sameParts(const platform::Url& a, const platform::Url& b) {
  return a.scheme == b.scheme && a.authority == b.authority && a.host == b.host && a.portText == b.portText &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

void expectReparses(const platform::Url& url) {
  auto again = platform::Url::parse(url.text());
  if (!again || !sameParts(*again, url)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (platform::loggedText(text).size() > platform::kMaxLoggedValue + 64) std::abort();
  auto url = platform::Url::parse(text);
  if (!url) return 0;
  expectReparses(*url);
  url->port();
  expectReparses(url->appendingPathComponent("play"));
  for (std::string_view reference : {"/scrub", "/rate?value=0.000000", "/getProperty?playbackErrorLog", "/../x"}) {
    auto resolved = url->resolvingReference(reference);
    if (!resolved) std::abort();
    expectReparses(*resolved);
  }
  // The text after the first "/" is a reference of its own.
  const size_t slash = text.find('/', text.find("//") + 2);
  if (slash != std::string_view::npos)
    if (auto resolved = url->resolvingReference(text.substr(slash))) expectReparses(*resolved);
  return 0;
}
