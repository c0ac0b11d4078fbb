// Receiver addresses from any text: the host and port rule of "/play"
// reads every text, and an address that a start accepts reaches one
// receiver: the URL of every request parses, curl takes it to the same
// host and port as the "/play" connection, and the "/play" request it forms
// is well made.  A link-local address with its zone reaches that zone's
// interface: curl gets the zone, the Host header does not.
#include "airplay/session_state.h"
#include "platform/net/curl_multi.h"
#include "platform/net/http_message.h"
#include "platform/net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host (percent escapes decoded, brackets removed) and port curl
// connects to for url.
bool curlTarget(const std::string& url, std::string& host, long& port, std::string& zone) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* h = nullptr;
  char* p = nullptr;
  const bool ok = curl_url_get(u.get(), CURLUPART_HOST, &h, CURLU_URLDECODE) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_PORT, &p, 0) == CURLUE_OK;
  char* z = nullptr;
  zone = curl_url_get(u.get(), CURLUPART_ZONEID, &z, 0) == CURLUE_OK && z ? z : "";
  curl_free(z);
  if (ok) {
    host = h;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = std::strtol(p, nullptr, 10);
  }
  curl_free(h);
  curl_free(p);
  return ok;
}

// Whether two host texts name the same receiver: the same IPv4 or IPv6
// address however written ("127.1" and "127.0.0.1" alike, as both the
// resolver and curl read them), else the same name.
bool sameHost(const std::string& a, const std::string& b) {
  in_addr a4{}, b4{};
  if (::inet_aton(a.c_str(), &a4) && ::inet_aton(b.c_str(), &b4)) return a4.s_addr == b4.s_addr;
  in6_addr a6{}, b6{};
  if (::inet_pton(AF_INET6, a.c_str(), &a6) == 1 && ::inet_pton(AF_INET6, b.c_str(), &b6) == 1)
    return std::memcmp(&a6, &b6, sizeof a6) == 0;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const airplay::ReceiverAddress address = airplay::receiverAddressFromDeviceIP(text);
  if (address.host.size() > text.size()) std::abort();

  std::string reason;
  const bool usable = airplay::isUsableReceiverAddress(text, &reason);
  if (usable == !reason.empty()) std::abort();
  if (!usable) return 0;

  // The requests' URL: the text, with a zone written "%25" as URLs want it.
  const std::optional<airplay::ZonedAddress> zoned = airplay::zonedAddress(text);
  const std::string urlText =
      zoned ? "http://[" + zoned->address + "%25" + zoned->zone + "]" + zoned->rest : "http://" + std::string(text);
  auto url = airplay::receiverBaseURL(text);
  if (!url || url->text() != urlText || url->port() != address.port || address.port == 0 || address.host.empty())
    std::abort();
  // The connection's host is the address and its zone.
  const std::string connectHost = zoned ? address.host.substr(0, address.host.find('%')) : address.host;
  if (zoned && address.host != zoned->address + "%" + zoned->zone) std::abort();
  const auto base = std::make_shared<const platform::Url>(*url);
  std::string curlHost, curlZone;
  long curlPort = 0;
  for (const char* path :
       {"/play", "/scrub", "/playback-info", "/stop", "/rate?value=0.00000", "/getProperty?playbackErrorLog"}) {
    const std::string request = path == std::string_view("/play") ? url->appendingPathComponent("play").text()
                                                                  : airplay::requestURL(base, path);
    if (request != urlText + path) std::abort();
    if (!platform::isAllowedUrl(request)) std::abort();
    if (!curlTarget(request, curlHost, curlPort, curlZone)) std::abort();
    if (!sameHost(curlHost, connectHost) || curlPort != address.port) std::abort();
    if (curlZone != (zoned ? zoned->zone : "")) std::abort();
  }

  // The Host header names the receiver as the text does, without a zone.
  const std::string hostHeader = zoned ? "[" + zoned->address + "]" + zoned->rest : std::string(text);
  auto message = platform::HttpMessage::request("POST", url->appendingPathComponent("play"));
  if (!message.setHeaderFieldValue("Host", hostHeader)) std::abort();
  const std::vector<uint8_t> bytes = message.serializedMessage();
  const std::string head(bytes.begin(), bytes.end());
  if (head.rfind("POST /play HTTP/1.1\r\nHost: " + hostHeader + "\r\n\r\n", 0) != 0) std::abort();
  return 0;
}
