// D-Bus payloads to property lists.  The input is a program that builds a
// message: each byte picks the next value's type (any D-Bus type, mapped or
// not, nested in variants, arrays, dictionaries and structures) and the
// bytes after it give its contents.  The payload is then read as the
// message center reads one; what reads writes back to a message that reads
// to the same value.
#include "platform/bus/bus_value.h"
#include "platform/plist/plist_codec.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t number(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | byte();
    return v;
  }
  std::string text() {
    const size_t length = std::min<size_t>(byte(), size_ - std::min(at_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The signature of a value the input describes, and then its contents.
// Types are drawn from what a payload may hold and what it must not.
std::string signature(Input& in, int depth) {
  static const char kBasic[] = "ynqiuxtdbsogh";
  const uint8_t pick = in.byte();
  if (depth >= 4 || pick < 160) return std::string(1, kBasic[pick % (sizeof kBasic - 1)]);
  switch (pick % 5) {
    case 0:
      return "v";
    case 1:
      return "a" + signature(in, depth + 1);
    case 2:
      return "a{s" + signature(in, depth + 1) + "}";
    case 3:
      return "a{" + std::string(1, kBasic[in.byte() % 9]) + signature(in, depth + 1) + "}";
    default:
      return "(" + signature(in, depth + 1) + signature(in, depth + 1) + ")";
  }
}

// Appends one complete value of type sig[at...]; advances at.  False when
// sd-bus refuses (invalid UTF-8, a bad object path), which ends the input.
bool append(sd_bus_message* m, const std::string& sig, size_t& at, Input& in, int depth) {
  const char type = sig[at++];
  switch (type) {
    case 'y': {
      const auto v = static_cast<uint8_t>(in.number(1));
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'n':
    case 'q': {
      const auto v = static_cast<uint16_t>(in.number(2));
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'i':
    case 'u': {
      const auto v = static_cast<uint32_t>(in.number(4));
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'b': {
      const int v = in.byte() & 1;
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'x':
    case 't':
    case 'd': {
      const uint64_t v = in.number(8);
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 's':
    case 'o':
    case 'g': {
      const std::string s = in.text();
      return s.find('\0') == std::string::npos && sd_bus_message_append_basic(m, type, s.c_str()) >= 0;
    }
    case 'h': {
      const int fd = STDIN_FILENO;
      return sd_bus_message_append_basic(m, type, &fd) >= 0;
    }
    case 'v': {
      const std::string inner = signature(in, depth + 1);
      size_t innerAt = 0;
      return sd_bus_message_open_container(m, 'v', inner.c_str()) >= 0 && append(m, inner, innerAt, in, depth + 1) &&
             sd_bus_message_close_container(m) >= 0;
    }
    case 'a': {
      // The element type runs to the end of one complete type.
      const size_t start = at;
      int open = 0;
      do {
        const char c = sig[at++];
        open += (c == '{' || c == '(') - (c == '}' || c == ')');
      } while (open > 0 || sig[at - 1] == 'a');
      const std::string element = sig.substr(start, at - start);
      const bool entries = element[0] == '{';
      if (sd_bus_message_open_container(m, 'a', element.c_str()) < 0) return false;
      for (int n = in.byte() % 4; n > 0 && !in.empty(); --n) {
        size_t elementAt = 0;
        if (entries) {
          const std::string inner = element.substr(1, element.size() - 2);
          if (sd_bus_message_open_container(m, 'e', inner.c_str()) < 0) return false;
          size_t innerAt = 0;
          if (!append(m, inner, innerAt, in, depth + 1) || !append(m, inner, innerAt, in, depth + 1)) return false;
          if (sd_bus_message_close_container(m) < 0) return false;
        } else if (!append(m, element, elementAt, in, depth + 1)) {
          return false;
        }
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    case '(': {
      const size_t start = at;
      int open = 1;
      while (open > 0) {
        const char c = sig[at++];
        open += (c == '(' || c == '{') - (c == ')' || c == '}');
      }
      const std::string inner = sig.substr(start, at - start - 1);
      if (sd_bus_message_open_container(m, 'r', inner.c_str()) < 0) return false;
      size_t innerAt = 0;
      while (innerAt < inner.size())
        if (!append(m, inner, innerAt, in, depth + 1)) return false;
      return sd_bus_message_close_container(m) >= 0;
    }
    default:
      return false;
  }
}

struct Bus {
  sd_bus* bus = nullptr;
  Bus() {
    int fds[2];
    if (sd_bus_new(&bus) < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0 ||
        sd_bus_set_fd(bus, fds[0], fds[0]) < 0 || sd_bus_start(bus) < 0)
      std::abort();
  }
};

sd_bus_message* newMessage() {
  static Bus bus;
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new(bus.bus, &m, SD_BUS_MESSAGE_METHOD_CALL) < 0) std::abort();
  return m;
}

void seal(sd_bus_message* m) {
  static uint64_t cookie = 0;
  if (sd_bus_message_seal(m, ++cookie, 0) < 0 || sd_bus_message_rewind(m, 1) < 0) std::abort();
}

std::vector<uint8_t> encoded(const platform::PlistDict& d) {
  return platform::writePlistBinary(platform::PlistValue(d)).value_or(std::vector<uint8_t>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // A payload: a dictionary with string keys of any value type.
  const std::string sig = "a{s" + signature(in, 1) + "}";
  sd_bus_message* m = newMessage();
  size_t at = 0;
  const bool built = append(m, sig, at, in, 0);
  if (!built) {
    sd_bus_message_unref(m);
    return 0;
  }
  seal(m);
  platform::PlistDict payload;
  std::string error;
  const int r = platform::bus::readDictionary(m, &payload, &error, 4096);
  sd_bus_message_unref(m);
  if (r < 0) {
    if (error.empty()) std::abort();
    return 0;
  }
  sd_bus_message* out = newMessage();
  if (platform::bus::appendDictionary(out, payload, &error) >= 0) {
    seal(out);
    platform::PlistDict back;
    if (platform::bus::readDictionary(out, &back, &error) < 0 || encoded(back) != encoded(payload)) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  sd_bus_message_unref(out);
  return 0;
}
