// The six commands, in one table: for each, its command word, where start-up
// registers its message name, the function that decodes its payload into
// the command's struct and the operation it calls.  Every command replies
// through its row's handler, whichever way it was delivered.
//
// Adding a command: its struct, its decode and perform functions and one row
// in commands.cpp, the operation in its subsystem, and its tests.
#pragma once

#include "platform/core/runtime.h"
#include "platform/plist/plist_value.h"
#include "protocol/bus_names.h"

#include <optional>
#include <span>
#include <string>

namespace commands {

// The payload keys each command reads; absent values stay absent.
struct Import {
  std::optional<std::string> filePath;
  std::optional<platform::PlistValue> duration;
};
struct StartAirplay {
  std::optional<platform::PlistDict> payload;  // handed on whole
};
struct StopAirplay {};
struct PauseAirplay {};
struct AirplayState {};
struct AddDownload {
  std::optional<platform::PlistDict> payload;  // handed on whole
};

// Where start-up registers a command's message name: with the host
// application object, whose command handler (handleMessageName:userInfo:)
// dispatches it, or directly with the service object.
enum class Receiver { hostObject, serviceObject };

using Reply = std::optional<platform::PlistDict>;

struct Route {
  const char* word;
  Receiver receiver;
  // Decodes the payload and calls the operation on the service object;
  // the reply, or none.  hostObject is the handler's receiver (null for a
  // message registered with the service object).
  Reply (*handle)(platform::Object* hostObject, const platform::PlistDict* payload);
};

inline constexpr const char* kMessagePrefix = protocol::kCommandPrefix;

// The commands, in the order start-up registers them.
std::span<const Route> routes();

// The command of a message name: the one whose word is the name's path
// extension (what follows its last "."); none for any other name.
const Route* routeForMessageName(const std::string& name);

inline std::string messageName(const Route& route) { return kMessagePrefix + std::string(route.word); }

}  // namespace commands
