/*
 * Turns raw reply bodies into values the poll can act on, without touching a session. A
 * "/playback-info" body passes through the property list parser into a dictionary, from which
 * typed lookups fill the reply; a failure on the way leaves the dictionary out and a reason in its
 * place. Scrub text is searched for a marker and read by leadingDouble.
 */
#include "airplay/poll_replies.h"

#include "airplay/session_state.h"
#include "platform/core/utf8.h"
#include "platform/plist/plist_codec.h"

#include <string_view>

namespace airplay {

namespace {

constexpr std::string_view kScrubMarker = "position: ";

// Accepts a real or an integer, so a position sent as 30 reads as 30.0.
std::optional<double> numberForKey(const platform::PlistDict& dict, std::string_view key) {
  const platform::PlistValue* value = platform::valueForKey(&dict, key);
  if (!value) return std::nullopt;
  if (const auto* real = value->asReal()) return real->value;
  // Without the unsigned case, a value above the signed 64-bit maximum would come out negative.
  if (const auto* integer = value->asInteger())
    return integer->isUnsigned ? static_cast<double>(integer->unsignedValue()) : static_cast<double>(integer->value);
  return std::nullopt;
}

// An integer 1 does not count as true; it reads as absent.
std::optional<bool> booleanForKey(const platform::PlistDict& dict, std::string_view key) {
  const platform::PlistValue* value = platform::valueForKey(&dict, key);
  const bool* boolean = value ? value->asBoolean() : nullptr;
  return boolean ? std::optional<bool>(*boolean) : std::nullopt;
}

}  // namespace

PlaybackInfoReply readPlaybackInfoReply(const std::vector<uint8_t>* body) {
  PlaybackInfoReply reply;
  if (!body) {
    reply.parseError = "there is no response body";
    return reply;
  }
  auto value = platform::parsePlist(body->data(), body->size(), &reply.parseError);
  if (!value) {
    // Keeps the parser's own reason if it gave one.
    if (reply.parseError.empty()) reply.parseError = "the body is not a property list";
    return reply;
  }
  if (!value->asDict()) {
    reply.parseError = "the property list is not a dictionary";
    return reply;
  }
  // Drops anything the parser may have written although it succeeded.
  reply.parseError.clear();
  // The dictionary is moved out, so the lookups below must use reply.info and not "value".
  reply.info = std::move(*value->asDict());
  reply.readyToPlay = booleanForKey(*reply.info, "readyToPlay");
  reply.position = numberForKey(*reply.info, "position");
  // The poll takes a rate below 0.5 as paused, so a position without a rate shows as paused.
  reply.rate = numberForKey(*reply.info, "rate").value_or(0.0);
  reply.duration = numberForKey(*reply.info, "duration");
  // An "error" that is not a dictionary is ignored.
  if (const platform::PlistValue* error = platform::valueForKey(&*reply.info, "error")) {
    if (const platform::PlistDict* dict = error->asDict()) {
      // The first key in this order with a text that is not empty wins.
      for (const char* key : {"localizedDescription", "NSLocalizedDescription", "description", "message"}) {
        if (const std::string* text = platform::stringForKey(dict, key); text && !text->empty()) {
          reply.error = *text;
          break;
        }
      }
      if (!reply.error) {
        const std::string* domain = platform::stringForKey(dict, "domain");
        const std::optional<double> code = numberForKey(*dict, "code");
        std::string text = domain ? *domain : std::string("the receiver reported an error");
        // The cast drops the decimals: domain "D" and code -12 give "D -12", not "D -12.000000".
        if (code) text += " " + std::to_string(static_cast<long long>(*code));
        reply.error = text;
      }
    }
  }
  return reply;
}

std::optional<double> readScrubReply(const std::vector<uint8_t>* body) {
  if (!body) return std::nullopt;
  const std::string text = platform::decodeUTF8Lossy(body->data(), body->size());
  const size_t marker = text.find(kScrubMarker);
  if (marker == std::string::npos) return std::nullopt;
  return leadingDouble(std::string_view(text).substr(marker + kScrubMarker.size()));
}

}  // namespace airplay
