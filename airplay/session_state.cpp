/*
 * Handles the receiver's address in its text form, and the small parsers around it. The same text
 * yields a URL for HTTP requests and a host and port for the socket, by two separate rules, and
 * isUsableReceiverAddress accepts only a text for which both name the same place. Addresses with
 * an IPv6 zone are split by zonedAddress first, since the two sides write the zone differently.
 * The functions keep no state and report bad input through their return values.
 */
#include "airplay/session_state.h"

#include "platform/core/utf8.h"
#include "platform/net/curl_multi.h"
#include "platform/plist/plist_codec.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

namespace airplay {

namespace {

// Returns false so that a check can refuse and give its reason in one statement; "reason" may be
// null.
bool refuse(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return false;
}
}  // namespace

// The top level is not checked: the result may be a value other than a dictionary.
std::optional<platform::PlistValue> dictionaryValue(std::string_view text) {
  // Bytes that are not UTF-8 are replaced rather than failing the
  // encoding; the parser's error is dropped.
  const std::string bytes = platform::decodeUTF8Lossy(text);
  return platform::parsePlist(bytes.data(), bytes.size());
}

// Splits "[fe80::1%25eth0]:7000" into "fe80::1", "eth0" and ":7000". Without brackets or a "%"
// inside them there is no result, and callers treat the text as a plain address. Neither the
// address nor the zone is validated here.
std::optional<ZonedAddress> zonedAddress(std::string_view deviceIP) {
  if (deviceIP.empty() || deviceIP.front() != '[') return std::nullopt;
  const size_t close = deviceIP.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inside = deviceIP.substr(1, close - 1);
  const size_t percent = inside.find('%');
  if (percent == std::string_view::npos) return std::nullopt;
  ZonedAddress zoned;
  zoned.address = std::string(inside.substr(0, percent));
  // The size check below keeps a zone that is just "25" whole instead of emptying it.
  std::string_view zone = inside.substr(percent + 1);
  // The URL form escapes the "%" itself.
  if (zone.size() > 2 && zone.substr(0, 2) == "25") zone.remove_prefix(2);
  zoned.zone = std::string(zone);
  zoned.rest = std::string(deviceIP.substr(close + 1));
  return zoned;
}

std::optional<platform::Url> receiverBaseURL(std::string_view deviceIP) {
  // The zone is written back with "%25", so "%eth0" and "%25eth0" give the same URL.
  if (auto zoned = zonedAddress(deviceIP))
    return platform::Url::parse("http://[" + zoned->address + "%25" + zoned->zone + "]" + zoned->rest);
  return platform::Url::parse("http://" + std::string(deviceIP));
}

bool isNumericHost(std::string_view host) {
  unsigned char bytes[16];
  // A copy, because inet_pton needs a terminated string, and without the zone, which it does not
  // accept.
  const std::string text(host.substr(0, host.find('%')));
  // A "%" with nothing after it, as in "fe80::1%", is not numeric.
  if (host.find('%') != std::string_view::npos && host.size() == text.size() + 1) return false;
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Does not fail: text without a usable port still gives some number, so isUsableReceiverAddress
// has to compare the result with the URL.
ReceiverAddress receiverAddressFromDeviceIP(std::string_view deviceIP) {
  if (auto zoned = zonedAddress(deviceIP)) {
    // "[fe80::1%25eth0]:7000": the connection wants "fe80::1%eth0".
    ReceiverAddress address = receiverAddressFromDeviceIP("[" + zoned->address + "]" + zoned->rest);
    // The inner call has set the port and the bare host; only the host needs its zone back. It
    // cannot recurse further, since the address it gets ends before the first "%".
    address.host = zoned->address + "%" + zoned->zone;
    return address;
  }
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
  std::string_view portText = last == std::string_view::npos ? deviceIP : deviceIP.substr(last + 1);

  size_t i = 0;
  while (i < portText.size() && std::isspace(static_cast<unsigned char>(portText[i]))) ++i;
  bool negative = false;
  if (i < portText.size() && (portText[i] == '+' || portText[i] == '-')) negative = portText[i++] == '-';
  uint32_t value = 0;
  // Reading stops at the first character that is not a digit, and the value wraps at 65536:
  // "70000" gives 4464.
  for (; i < portText.size() && std::isdigit(static_cast<unsigned char>(portText[i])); ++i)
    value = (value * 10 + static_cast<uint32_t>(portText[i] - '0')) % 65536;
  if (negative) value = (65536 - value) % 65536;
  address.port = static_cast<uint16_t>(value);
  return address;
}

bool isUsableReceiverAddress(std::string_view deviceIP, std::string* reason) {
  if (auto zoned = zonedAddress(deviceIP)) {
    // Only a link-local address has a zone, and the zone is an interface.
    in6_addr address{};
    // Tests for fe80::/10, the first byte and the top two bits of the second: febf:: passes,
    // fec0:: does not.
    if (inet_pton(AF_INET6, zoned->address.c_str(), &address) != 1 || address.s6_addr[0] != 0xfe ||
        (address.s6_addr[1] & 0xc0) != 0x80)
      return refuse(reason, "only a link-local IPv6 address has a zone");
    if (zoned->zone.empty() || zoned->zone.size() > 15) return refuse(reason, "its zone is not an interface name");
    for (char c : zoned->zone)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
        return refuse(reason, "its zone is not an interface name");
    // The rest is checked without the zone.
    return isUsableReceiverAddress("[" + zoned->address + "]" + zoned->rest, reason);
  }
  const std::string text = "http://" + std::string(deviceIP);
  auto url = platform::Url::parse(text);
  if (!url) return refuse(reason, "it does not form a URL");
  // A path or query after the port ends up outside the authority, so the two texts differ.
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
  const bool bracketed = url->host.front() == '[';
  // The URL keeps the brackets of an IPv6 host and the connection's host has none, so they are
  // removed before comparing.
  const std::string host = bracketed ? url->host.substr(1, url->host.size() - 2) : url->host;
  if (address.host != host || address.port != *port)
    return refuse(reason, "its connection would go to another host or port");
  return true;
}

// An empty string stands for both a missing base and a path that does not resolve.
std::string requestURL(const std::shared_ptr<const platform::Url>& base, std::string_view path) {
  if (!base) return {};
  auto url = base->resolvingReference(path);
  return url ? url->text() : std::string();
}

// Reads the number at the start of the text and ignores the rest: " 12.5s" gives 12.5. No number
// gives 0, which a caller cannot tell from a real 0.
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
  // Counts digits on both sides of the point, so ".5" is a number and "." is not.
  if (count == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // Looks ahead with j, so an "e" without digits after it is left out: "3e+" reads as 3.
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
      i = j;
      digits();
    }
  }
  double value = 0;
  // Starts after the sign, because from_chars does not accept a "+".
  const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + i, value);
  // A number out of range, such as "1e999", also gives 0.
  if (ec != std::errc()) return 0;
  return negative ? -value : value;
}

}  // namespace airplay
