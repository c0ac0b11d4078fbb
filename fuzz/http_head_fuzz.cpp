// Response heads from any bytes, cut into lines as libcurl cuts them: the
// fields come out trimmed, and the announced length is a plain number.
#include "platform/net/http_head_parser.h"

#include <cstdlib>
#include <string_view>

namespace {

bool padded(const std::string& s) {
  return !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  platform::HttpResponseHead head;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    const size_t before = head.headers.size();
    const platform::HeadLine kind = platform::addHeaderLine(head, line);
    if (kind == platform::HeadLine::Field && head.headers.size() != before + 1) std::abort();
    if (kind == platform::HeadLine::StatusLine && !head.headers.empty()) std::abort();
  }
  for (const auto& [name, value] : head.headers)
    if (padded(name) || padded(value) || name.find(':') != std::string::npos) std::abort();
  if (platform::announcedLength(head)) {
    const std::string* text = platform::headerValue(head, "Content-Length");
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) std::abort();
  }
  return 0;
}
