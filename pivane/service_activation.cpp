/*
 * Sends the bus daemon a blocking StartServiceByName request over a connection opened for this one
 * call, and turns the outcome into an Activation, writing error only with Failed.
 */
#include "pivane/service_activation.h"

#include "platform/bus/bus_connection.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace pivane {

Activation startServiceByName(const std::string& name, std::chrono::milliseconds timeout, std::string* error) {
  std::string openError;
  platform::BusPtr bus = platform::openSessionBus(&openError);
  if (!bus) {
    if (error) *error = openError;
    return Activation::Failed;
  }
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "StartServiceByName");
  if (r >= 0) r = sd_bus_message_append(call, "su", name.c_str(), 0u);
  if (r < 0) {
    sd_bus_message_unref(call);
    if (error) *error = std::string("cannot build the request: ") + std::strerror(-r);
    return Activation::Failed;
  }
  sd_bus_error callError = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // sd-bus counts in microseconds, so 1500 ms becomes 1500000; a timeout of zero makes sd_bus_call
  // use its own default time-out rather than return at once.
  const auto usec = static_cast<uint64_t>(std::chrono::microseconds(timeout).count());
  r = sd_bus_call(bus.get(), call, usec, &callError, &reply);
  sd_bus_message_unref(call);
  // The number in the reply is not read: whether the bus started the service or found it running
  // already, a successful call counts as Started.
  sd_bus_message_unref(reply);
  Activation result = Activation::Started;
  if (r < 0) {
    if (sd_bus_error_has_name(&callError, SD_BUS_ERROR_SERVICE_UNKNOWN)) {
      result = Activation::NotActivatable;
    } else {
      result = Activation::Failed;
      if (error) {
        if (sd_bus_error_is_set(&callError))
          *error = std::string(callError.name) + ": " + (callError.message ? callError.message : "");
        else
          *error = std::strerror(-r);
      }
    }
  }
  sd_bus_error_free(&callError);
  return result;
}

}  // namespace pivane
