// SipHash-1-3 (one compression round per block, three to finish): the
// rounds of SipHash-2-4 halved, as hash tables use it, where the output is
// never shown and only needs to be unpredictable to whoever picks the keys.
#include "platform/plist/plist_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace platform {

namespace {

struct SipKey {
  uint64_t k0, k1;
};

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

SipKey randomKey() {
  SipKey key{};
  size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&key);
  // Never waiting for the kernel's pool (a service started early in the
  // boot would stall): its urandom, which does not wait, else what differs
  // from one process to the next.
  while (got < sizeof key) {
    const ssize_t n = ::getrandom(bytes + got, sizeof key - got, GRND_NONBLOCK);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof key) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < sizeof key) {
        const ssize_t n = ::read(fd, bytes + got, sizeof key - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }
  if (got < sizeof key) {
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k0 ^= mix(now ^ static_cast<uint64_t>(::getpid()) << 32);
    key.k1 ^= mix(reinterpret_cast<uintptr_t>(&key) ^ now * 0x9e3779b97f4a7c15ull);
  }
  return key;
}

const SipKey& processKey() {
  static const SipKey key = randomKey();
  return key;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t littleEndian(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

}  // namespace

uint64_t plistKeyHash(std::string_view bytes) {
  const SipKey& key = processKey();
  State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
          key.k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t length = bytes.size();
  const size_t whole = length & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.block(littleEndian(p + i));
  uint64_t last = static_cast<uint64_t>(length) << 56;
  for (size_t i = whole; i < length; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  s.block(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace platform
