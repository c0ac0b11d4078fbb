/*
 * Holds the address, URL and number rules the session's requests share, plus the two poll timings.
 * A device address is checked once, before a start replaces the running session, by comparing what
 * the URL parser sees with what the socket would be given. Later requests resolve their paths
 * against the base URL made from that address. The parsing helpers here report bad input through
 * their return values.
 */
#include "airplay/session_state.h"

#include "platform/curl_multi.h"
#include "platform/plist_codec.h"
#include "platform/utf8.h"

#include <cctype>
#include <charconv>

namespace airplay {

namespace {
// Ticks alternate between two requests, so at 3 seconds each kind is asked about every 6, and a 30
// second loading limit spans about five "/playback-info" turns.
std::chrono::steady_clock::duration g_pollInterval = std::chrono::seconds(3);
std::chrono::steady_clock::duration g_loadingLimit = std::chrono::seconds(30);

// Lets each failed check store its text and return false in one statement; a null reason just
// drops the text.
bool refuse(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return false;
}
}  // namespace

// Despite the name, any top-level value that parses is returned, not only a dictionary.
std::optional<platform::PlistValue> dictionaryValue(std::string_view text) {
  // Bytes that are not UTF-8 are replaced rather than failing the
  // encoding; the parser's error is dropped.
  const std::string bytes = platform::decodeUTF8Lossy(text);
  return platform::parsePlist(bytes.data(), bytes.size());
}

// Splits at two different colons: the host ends at the first, the port starts after the last.
// "host:7000" gives "host" and 7000. This never fails by itself, so isUsableReceiverAddress must
// vet the text first.
ReceiverAddress receiverAddressFromDeviceIP(std::string_view deviceIP) {
  ReceiverAddress address;
  const size_t first = deviceIP.find(':');
  address.host = std::string(deviceIP.substr(0, first));
  // "[v6]:port": the host is the bracketed address.  Cut at the first
  // colon, it would be "[", which never connects.
  if (deviceIP.size() > 1 && deviceIP.front() == '[') {
    const size_t close = deviceIP.find(']');
    if (close != std::string_view::npos && close > 1 && close + 1 < deviceIP.size() && deviceIP[close + 1] == ':')
      address.host = std::string(deviceIP.substr(1, close - 1));
  }
  const size_t last = deviceIP.rfind(':');
  // With no colon the whole text is read as the port too, so a plain "host" gets port 0.
  std::string_view portText = last == std::string_view::npos ? deviceIP : deviceIP.substr(last + 1);

  size_t i = 0;
  while (i < portText.size() && std::isspace(static_cast<unsigned char>(portText[i]))) ++i;
  bool negative = false;
  if (i < portText.size() && (portText[i] == '+' || portText[i] == '-')) negative = portText[i++] == '-';
  uint32_t value = 0;
  // Reading stops at the first non-digit, and the remainder is taken at every step so that a long
  // number cannot overflow. "70000" becomes 4464, and "-1" becomes 65535 below.
  for (; i < portText.size() && std::isdigit(static_cast<unsigned char>(portText[i])); ++i)
    value = (value * 10 + static_cast<uint32_t>(portText[i] - '0')) % 65536;
  if (negative) value = (65536 - value) % 65536;
  address.port = static_cast<uint16_t>(value);
  return address;
}

bool isUsableReceiverAddress(std::string_view deviceIP, std::string* reason) {
  const std::string text = "http://" + std::string(deviceIP);
  auto url = platform::Url::parse(text);
  if (!url) return refuse(reason, "it does not form a URL");
  // The text must be the whole authority: "host:7000/x" parses, but its authority is "host:7000",
  // so it is refused.
  if (url->authority != deviceIP) return refuse(reason, "it is more than a host and a port");
  if (url->authority.find('@') != std::string::npos) return refuse(reason, "it holds a user name");
  if (url->host.empty() || url->host == "[]") return refuse(reason, "it has no host");
  // curl would decode an escape in the host, the connection would not.
  if (url->host.find('%') != std::string::npos) return refuse(reason, "its host holds a percent escape");
  const std::optional<uint16_t> port = url->port();
  if (!port || *port == 0) return refuse(reason, "its port is not a number from 1 to 65535");
  std::string curlReason;
  if (!platform::isAllowedUrl(text, "http", &curlReason)) return refuse(reason, curlReason);
  // The connection's host and port come from the text by a rule of their
  // own; both must name the receiver the URL names.
  const ReceiverAddress address = receiverAddressFromDeviceIP(deviceIP);
  // The URL keeps the brackets of an IPv6 host and receiverAddressFromDeviceIP drops them, so they
  // are cut before comparing.
  const bool bracketed = url->host.front() == '[';
  const std::string host = bracketed ? url->host.substr(1, url->host.size() - 2) : url->host;
  if (address.host != host || address.port != *port)
    return refuse(reason, "its connection would go to another host or port");
  return true;
}

// A missing base or a path that does not resolve gives an empty string. Resolving, unlike
// appending a path component, keeps "?value=0.00000" as a query.
std::string requestURL(const std::shared_ptr<const platform::Url>& base, std::string_view path) {
  if (!base) return {};
  auto url = base->resolvingReference(path);
  return url ? url->text() : std::string();
}

// Measures the longest decimal prefix by hand, then converts just that part. " -12.5e3abc" gives
// -12500. The sign is taken off first because from_chars accepts no leading plus.
double leadingDouble(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t start = i;
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i - from;
  };
  size_t count = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    count += digits();
  }
  // At least one digit is needed on either side of the point: "5." and ".5" count, "." gives 0.
  if (count == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is looked at through j and accepted only if a digit follows, so "12em" still
    // reads as 12.
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      i = j;
      digits();
    }
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, value);
  // A number outside the range of double, such as "1e999", also ends as 0.
  if (ec != std::errc()) return 0;
  return negative ? -value : value;
}

// Read when the "/play" reply schedules the timer, so a change leaves a running timer alone;
// loadingLimit is read afresh for a reply that is not ready.
std::chrono::steady_clock::duration pollInterval() { return g_pollInterval; }
void setPollIntervalForTesting(std::chrono::steady_clock::duration interval) { g_pollInterval = interval; }

std::chrono::steady_clock::duration loadingLimit() { return g_loadingLimit; }
void setLoadingLimitForTesting(std::chrono::steady_clock::duration limit) { g_loadingLimit = limit; }

}  // namespace airplay
