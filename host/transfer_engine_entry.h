// The host program's way to stop the downloads' transfers at shutdown: it
// looks the function up by name (kVxStopTransfersSymbol) in the loaded
// service library and calls it from its shutdown thread, off the main loop.
// It returns once every lane of the transfer engine has cancelled its
// transfers (their files are then settled by the background pool, which
// the host drains next).
#pragma once

inline constexpr const char* kVxStopTransfersSymbol = "VxStopTransfers";
using VxStopTransfersFn = void (*)();

extern "C" void VxStopTransfers();
