// Start-up inside the host: the module initializer installs the hooks; the
// host init replacement brings the service up.
#pragma once

#include "platform/core/runtime.h"
#include "protocol/bus_names.h"

// Runs once when the library is loaded into the host process.
extern "C" void VxModuleInitializer();

// The host init replacement and the slot of the displaced init.
platform::Object* VxSpringBoardInit(void* self, platform::SEL sel);
extern platform::IMP VxOriginalSpringBoardInit;

// The center the commands arrive on (commands.h lists them).
inline constexpr const char* kVxCommandCenterName = protocol::kServiceName;
