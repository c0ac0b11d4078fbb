// Helpers of the AirPlay client's session: reading a property list out of
// a text reply, the receiver's host and port, request URLs against the
// session's base URL.
#pragma once

#include "platform/net/url.h"
#include "platform/plist/plist_value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace airplay {

// The property list that text holds (any encoding), or none.  Nothing is
// logged when it holds none.
std::optional<platform::PlistValue> dictionaryValue(std::string_view text);

// The connection address of a receiver address "host:port": the host is
// the text before the first ":", the port the decimal number at the start
// of the text after the last one (leading white space and a sign allowed,
// digits up to the first other character, 0 without digits), reduced to
// 16 bits.  Without a ":" the whole text is both.  An IPv6 address is
// written in brackets, "[fe80::1]:7000": its host is the text inside them.
struct ReceiverAddress {
  std::string host;
  uint16_t port = 0;
};
// A link-local address with its zone, "[fe80::1%eth0]:7000" or in the URL
// form "[fe80::1%25eth0]:7000", has the host "fe80::1%eth0".
ReceiverAddress receiverAddressFromDeviceIP(std::string_view deviceIP);

// A bracketed IPv6 address with a zone, in both forms: the address, the
// zone (an interface name or number), and the rest of the text after "]".
struct ZonedAddress {
  std::string address;  // "fe80::1"
  std::string zone;     // "eth0"
  std::string rest;     // ":7000"
};
std::optional<ZonedAddress> zonedAddress(std::string_view deviceIP);

// The base URL of the receiver's requests: "http://" and the address, a
// zone written as "%25" as URLs want it; none when they form no URL.
std::optional<platform::Url> receiverBaseURL(std::string_view deviceIP);

// Whether host is an IP address literal (IPv6 with or without a zone, no
// brackets): such a host is connected to without a name lookup.
bool isNumericHost(std::string_view host);

// Whether a start may use deviceIP: "http://" and it form a URL that the
// requests can be sent to, made of nothing but a host and a port from 1 to
// 65535, and the connection of "/play" goes to that same host and port.
// A link-local IPv6 address may carry its zone ("%eth0" or "%25eth0").
// On false, reason says what is wrong.
bool isUsableReceiverAddress(std::string_view deviceIP, std::string* reason = nullptr);

// The URL text of path resolved against base; "" when there is no base or
// the path does not resolve, which fails the request that carries it.
std::string requestURL(const std::shared_ptr<const platform::Url>& base, std::string_view path);

// The number at the start of text (after white space), as a decimal with
// an optional sign, fraction and exponent; 0 when it starts with none.
double leadingDouble(std::string_view text);

// A "/play" connection that drops while the video plays is made again up
// to this many times (AirplayTimings::reconnectPause).
inline constexpr int kReconnectAttempts = 3;

inline constexpr const char* kUserAgent = "MediaControl/1.0";
inline constexpr long kPlayTag = 2;
inline constexpr long kOKTag = 10;

}  // namespace airplay
