/*
 * Resolves a host name with a blocking getaddrinfo on a detached thread, turns the first result
 * into text and posts that text, or the reason for failure, back to the caller's loop.
 */
#include "airplay/name_lookup.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace airplay {

namespace {

std::string addressText(const addrinfo* entry) {
  // Large enough for either family; zeroed, so a failed conversion yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (entry->ai_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return text;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  std::string out = text;
  // A link-local IPv6 address is ambiguous without its interface, so the zone is kept: scope 2
  // named eth0 gives "%eth0", or "%2" if the index has no name.
  if (v6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    out += "%" + std::string(if_indextoname(v6->sin6_scope_id, name) ? name : std::to_string(v6->sin6_scope_id));
  }
  return out;
}

}  // namespace

void lookUpHost(asio::io_context& loop, const std::string& host,
                std::function<void(const std::string& address, const std::string& error)> done) {
  // Detached: getaddrinfo cannot be cancelled, and a lookup that hangs
  // must not hold whoever waits for the thread.  It touches nothing but
  // its own copies and posts its result.
  std::thread([&loop, host, done = std::move(done)]() mutable {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int r = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::string address, error;
    if (r != 0)
      error = gai_strerror(r);
    else if (!found)
      error = "no address";
    else
      address = addressText(found);
    // The text is already copied out, so the list can go before the post.
    if (found) freeaddrinfo(found);
    // Posting makes done run on a thread that runs the loop, not on this one.
    asio::post(loop, [done = std::move(done), address, error] { done(address, error); });
  }).detach();
}

}  // namespace airplay
