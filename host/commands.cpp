/*
 * Turns a message name into a call on the shared service. The name's extension picks a row of a
 * fixed table, and that row's handler decodes the payload into a command struct and performs it.
 * Commands own copies of their payload data, with an empty optional for what was absent, and the
 * perform step hands these to the service as pointers that may be null. Only airplayState returns
 * a reply; the other commands return nullopt.
 */
#include "host/commands.h"

#include "host/vx_browser_helper.h"
#include "hostapi/host_interfaces.h"
#include "platform/core/path_util.h"
#include "protocol/command_payloads.h"

#include <array>

namespace commands {

namespace {

using platform::PlistDict;

// Null becomes an empty optional; anything else is copied, so the command does not depend on the
// payload staying alive.
template <class T>
std::optional<T> copyOf(const T* value) {
  return value ? std::optional<T>(*value) : std::nullopt;
}
// The reverse of copyOf. The pointer leads into the optional itself, so it is valid only as long
// as the command that holds it.
template <class T>
const T* pointerTo(const std::optional<T>& value) {
  return value ? &*value : nullptr;
}

// A lookup that yields null leaves its member empty; nothing here refuses the command for that,
// and the import is still called.
Import decodeImport(const PlistDict* payload) {
  return {copyOf(platform::stringForKey(payload, protocol::kFilePathKey)),
          copyOf(platform::valueForKey(payload, protocol::kDurationKey))};
}
StartAirplay decodeStartAirplay(const PlistDict* payload) { return {copyOf(payload)}; }
AddDownload decodeAddDownload(const PlistDict* payload) { return {copyOf(payload)}; }
// The commands without a payload ignore whatever came.
template <class Command>
Command decodeNothing(const PlistDict*) {
  return {};
}

Reply performImport(platform::Object* hostObject, VxBrowserHelper& service, const Import& command) {
  // The host serves the media downloads directory before the import; the
  // import asks its host once more.
  platform::msgSend<void>(hostObject, hostapi::kStartMediaWebServer);
  service.importFileWithQo(pointerTo(command.filePath), pointerTo(command.duration));
  return std::nullopt;
}
Reply performStartAirplay(platform::Object*, VxBrowserHelper& service, const StartAirplay& command) {
  service.startAirplayFromDictionary(pointerTo(command.payload));
  return std::nullopt;
}
Reply performStopAirplay(platform::Object*, VxBrowserHelper& service, const StopAirplay&) {
  service.stopPlayback();
  return std::nullopt;
}
Reply performPauseAirplay(platform::Object*, VxBrowserHelper& service, const PauseAirplay&) {
  service.togglePaused();
  return std::nullopt;
}
Reply performAirplayState(platform::Object*, VxBrowserHelper& service, const AirplayState&) {
  return service.airplayState();
}
Reply performAddDownload(platform::Object*, VxBrowserHelper& service, const AddDownload& command) {
  service.addDownloadToQueue(pointerTo(command.payload));
  return std::nullopt;
}

// A row's handler: decode, then perform on the service object, which the
// commands reach only through sharedInstance().
template <class Command, Command (*decode)(const PlistDict*),
          Reply (*perform)(platform::Object*, VxBrowserHelper&, const Command&)>
Reply handle(platform::Object* hostObject, const PlistDict* payload) {
  // The decoded command is a temporary that lives until perform returns, so pointers into it must
  // not be kept beyond that call.
  return perform(hostObject, *VxBrowserHelper::sharedInstance(), decode(payload));
}

// The array size must match the rows: too many fail to compile, but too few leave an empty Route
// at the end.
constexpr std::array<Route, 6> kRoutes{{
    {"import", Receiver::hostObject, handle<Import, decodeImport, performImport>},
    {"startAirplay", Receiver::hostObject, handle<StartAirplay, decodeStartAirplay, performStartAirplay>},
    {"stopAirplay", Receiver::serviceObject, handle<StopAirplay, decodeNothing<StopAirplay>, performStopAirplay>},
    {"pauseAirplay", Receiver::serviceObject, handle<PauseAirplay, decodeNothing<PauseAirplay>, performPauseAirplay>},
    {"airplayState", Receiver::serviceObject, handle<AirplayState, decodeNothing<AirplayState>, performAirplayState>},
    {"addDownload", Receiver::hostObject, handle<AddDownload, decodeAddDownload, performAddDownload>},
}};

}  // namespace

std::span<const Route> routes() { return kRoutes; }

// The result points into the static table, so callers may keep it and never free it; null means no
// row matched.
const Route* routeForMessageName(const std::string& name) {
  // Compared exactly, case and all; a name without a "." has no word.
  const std::string word = platform::pathExtension(name);
  // A name ending in ".stopAirplay" gives the word "stopAirplay" and so the third row.
  for (const Route& route : kRoutes)
    if (word == route.word) return &route;
  return nullptr;
}

}  // namespace commands
