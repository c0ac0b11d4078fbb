#include "host/service_runtime.h"

#include "platform/bus/bus_connection.h"
#include "platform/bus/message_center.h"
#include "platform/core/background_queue.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/files/child_registry.h"
#include "platform/net/curl_multi.h"
#include "platform/net/http_client.h"
#include "platform/net/transfer_engine.h"
#include "protocol/bus_names.h"

namespace host {

// The one place where the service takes the process's pieces.
std::unique_ptr<ServiceRuntime> ServiceRuntime::forProcess(Options options) {
  return std::unique_ptr<ServiceRuntime>(new ServiceRuntime(
      platform::mainContext(), platform::OperationQueue::mainQueue(), platform::globalQueueHighPriority(),
      platform::ChildRegistry::shared(), platform::BusConnection::mainConnection(),
      *platform::MessageCenter::centerNamed(protocol::kServiceName),
      *platform::MessageCenter::centerNamed(protocol::kListenerName), platform::systemClock(), options));
}

ServiceRuntime::ServiceRuntime(asio::io_context& loop, platform::OperationQueue& mainQueue,
                               platform::BackgroundQueue& pool, platform::ChildRegistry& children,
                               platform::BusConnection& bus, platform::MessageCenter& commandCenter,
                               platform::MessageCenter& listenerCenter, const platform::Clock& clock,
                               Options options)
    : loop_(loop),
      mainQueue_(mainQueue),
      pool_(pool),
      children_(children),
      bus_(bus),
      commandCenter_(commandCenter),
      listenerCenter_(listenerCenter),
      clock_(clock),
      http_(std::make_unique<platform::HttpClient>(platform::CurlMulti::forMainLoop(), loop)),
      transfers_(std::make_shared<platform::TransferEngine>(loop, options.transferLanes)) {}

ServiceRuntime::~ServiceRuntime() = default;

}  // namespace host
