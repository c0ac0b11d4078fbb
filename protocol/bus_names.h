// The names the service and its clients meet on: bus names, object paths,
// interfaces and the command words.  The service (host/ and the subsystems)
// and the companion app (pivane/) both take them from here, so no such
// literal is written twice.
#pragma once

#include "platform/bus/message_center.h"

namespace protocol {

// The service's center: its well-known bus name, the object the commands
// arrive on, and the interface of the message-center protocol.
inline constexpr const char* kServiceName = "org.brel.ferrox";
inline constexpr const char* kServicePath = "/org/brel/ferrox";
inline constexpr const char* kMessageCenterInterface = platform::kMessageCenterInterface;

// The companion app's center, which receives the progress messages.
inline constexpr const char* kListenerName = "org.brel.dllistener";
inline constexpr const char* kProgressMessageName = "org.brel.dllistener.currentProgress";

// A command's message name is the prefix followed by its word.
inline constexpr const char* kCommandPrefix = "org.brel.ferrox.";
// The command words the service answers to.
inline constexpr const char* kCommandWords[] = {"addDownload", "import",        "startAirplay",
                                                "stopAirplay", "pauseAirplay", "airplayState"};

// The download signals on the service's object.
inline constexpr const char* kDownloadSignalsInterface = "org.brel.ferrox.Downloads";

// The downloads as objects: the ObjectManager and "Downloads1" (Add,
// Clear) on the service's object, and one object with "Download1" for
// each download, "/org/brel/ferrox/downloads/N".
inline constexpr const char* kDownloadsManagerInterface = "org.brel.ferrox.Downloads1";
inline constexpr const char* kDownloadInterface = "org.brel.ferrox.Download1";
inline constexpr const char* kDownloadObjectsPath = "/org/brel/ferrox/downloads";
inline constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// The typed AirPlay interface on the service's object: Play, Pause, Resume,
// Stop, Seek and the session's properties.
inline constexpr const char* kAirplayInterface = "org.brel.ferrox.AirPlay1";
// Its State property's values.
inline constexpr const char* kAirplayStateNone = "none";
inline constexpr const char* kAirplayStateLoading = "loading";
inline constexpr const char* kAirplayStatePlaying = "playing";
inline constexpr const char* kAirplayStatePaused = "paused";

}  // namespace protocol
