// The host program's say in how many downloads transfer at once
// (ferrox-host --max-transfers N).  The host looks the setter up by name
// (kVxSetMaxTransfersSymbol) once it has loaded the service library, before
// it creates its application; start-up hands the value to the downloads
// service.
#pragma once

#include <cstddef>

inline constexpr const char* kVxSetMaxTransfersSymbol = "VxSetMaxTransfers";
using VxSetMaxTransfersFn = void (*)(size_t count);

extern "C" void VxSetMaxTransfers(size_t count);
// What the host set, or the downloads service's default.
size_t VxConfiguredMaxTransfers();

// The same for the transfers from one server (--max-per-server N).
inline constexpr const char* kVxSetMaxPerServerSymbol = "VxSetMaxPerServer";
extern "C" void VxSetMaxPerServer(size_t count);
size_t VxConfiguredMaxPerServer();
