#include "host/transfer_limit_entry.h"

#include "downloads/download_service.h"

#include <atomic>

namespace {
std::atomic<size_t> g_maxTransfers{downloads::kDefaultMaxTransfers};
std::atomic<size_t> g_maxPerServer{downloads::kDefaultMaxPerServer};
}  // namespace

extern "C" void VxSetMaxTransfers(size_t count) { g_maxTransfers = count; }

size_t VxConfiguredMaxTransfers() { return g_maxTransfers.load(); }

extern "C" void VxSetMaxPerServer(size_t count) { g_maxPerServer = count; }

size_t VxConfiguredMaxPerServer() { return g_maxPerServer.load(); }
