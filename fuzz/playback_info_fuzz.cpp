// "/playback-info" replies from any bytes: the reader gives either the
// reply's dictionary or a reason, the keys the poll acts on are the ones
// that dictionary holds, and the same reply in the binary encoding is read
// the same way (receivers answer in either).
#include "airplay/poll_replies.h"
#include "platform/plist/plist_codec.h"
#include "platform/plist/plist_value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

bool sameNumber(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a) && std::isnan(*b)) return true;
  return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

void expectConsistent(const airplay::PlaybackInfoReply& reply) {
  if (reply.info.has_value() == !reply.parseError.empty()) std::abort();
  if (!reply.info) {
    if (reply.readyToPlay || reply.position || reply.rate != 0) std::abort();
    return;
  }
  const platform::PlistValue* ready = platform::valueForKey(&*reply.info, "readyToPlay");
  const bool* flag = ready ? ready->asBoolean() : nullptr;
  if ((flag != nullptr) != reply.readyToPlay.has_value() || (flag && *flag != *reply.readyToPlay)) std::abort();
  const platform::PlistValue* position = platform::valueForKey(&*reply.info, "position");
  if ((position && position->isNumber()) != reply.position.has_value()) std::abort();
  const platform::PlistValue* rate = platform::valueForKey(&*reply.info, "rate");
  if (!(rate && rate->isNumber()) && reply.rate != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> body(data, data + size);
  const airplay::PlaybackInfoReply reply = airplay::readPlaybackInfoReply(&body);
  expectConsistent(reply);
  if (!reply.info) return 0;

  auto binary = platform::writePlistBinary(platform::PlistValue(*reply.info));
  if (!binary) return 0;  // a value the binary form cannot hold
  const airplay::PlaybackInfoReply again = airplay::readPlaybackInfoReply(&*binary);
  expectConsistent(again);
  if (!again.info || again.info->size() != reply.info->size() || again.readyToPlay != reply.readyToPlay ||
      !sameNumber(again.position, reply.position) || !sameNumber(again.rate, reply.rate))
    std::abort();
  return 0;
}
