// The receiver's host name looked up off the main loop, on a thread of the
// lookup's own: a name whose server never answers holds no other start and
// no other lookup.
#pragma once

#include <functional>
#include <string>

namespace asio {
class io_context;
}  // namespace asio

namespace airplay {

// Looks host up (addresses for TCP) and runs done on loop with the
// first address as text ("192.0.2.7", "fe80::1%eth0"), or with "" and the
// reason.  done holds what it needs itself: the thread may end after the
// caller has gone, and loop must outlive it (the service's main loop does).
void lookUpHost(asio::io_context& loop, const std::string& host,
                std::function<void(const std::string& address, const std::string& error)> done);

}  // namespace airplay
