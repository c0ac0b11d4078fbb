/*
 * Makes blocking calls to the service over the session bus. callAirplay() and readAirplayStatus()
 * both take the calling thread's connection, build a message and give it to send(), which waits
 * for the reply and turns a failure into readable text. The error pointer may be null in all of
 * them; the return value alone tells success from failure.
 */
#include "pivane/airplay_bus.h"

#include "platform/bus/bus_connection.h"
#include "protocol/airplay_interface.h"
#include "protocol/bus_names.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>

namespace pivane {

namespace {

// The calling thread's connection, opened again after it was lost.
sd_bus* connection(AirplayCallError* error) {
  // One per thread, because an sd_bus connection must not be used from several threads at once.
  thread_local platform::BusPtr bus;
  // Anything but a positive answer counts as lost, so a dropped connection is replaced on the next
  // call instead of failing each one after it.
  if (bus && sd_bus_is_open(bus.get()) <= 0) bus.reset();
  if (!bus) {
    std::string openError;
    bus = platform::openSessionBus(&openError);
    if (!bus) {
      if (error) *error = {"", "no session bus: " + openError};
      return nullptr;
    }
  }
  // Borrowed: the thread-local pointer keeps ownership, so callers must not unref it.
  return bus.get();
}

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Sends call and waits; the reply, or none with error set.
MessagePtr send(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds timeout, AirplayCallError* error) {
  sd_bus_error callError = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // sd_bus_call counts in microseconds: 1500 ms goes in as 1500000. A 0 selects the library's
  // default timeout, not a call without waiting.
  const auto usec = static_cast<uint64_t>(std::chrono::microseconds(timeout).count());
  const int r = sd_bus_call(bus, call, usec, &callError, &reply);
  if (r < 0) {
    if (error) {
      // Copied into strings, since the bus error's own text is freed below.
      if (sd_bus_error_is_set(&callError))
        *error = {callError.name, callError.message ? callError.message : callError.name};
      else
        *error = {"", std::strerror(-r)};
      // Only the message is reworded; the name stays as the bus gave it. The spawn case quotes the
      // message set just above, so that has to come first. The timeout is told in whole seconds:
      // 2500 ms reads as 2 s.
      if (sd_bus_error_has_names(&callError, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
        error->message = "no ferrox service on the bus";
      else if (callError.name && std::strncmp(callError.name, "org.freedesktop.DBus.Error.Spawn.", 33) == 0)
        // The bus knows the service but could not start it.
        error->message =
            "no ferrox service on the bus, and the bus could not start one: " + error->name + ": " + error->message;
      else if (r == -ETIMEDOUT || sd_bus_error_has_name(&callError, SD_BUS_ERROR_NO_REPLY))
        error->message = "no answer within " + std::to_string(timeout.count() / 1000) + " s";
    }
    sd_bus_error_free(&callError);
    return nullptr;
  }
  sd_bus_error_free(&callError);
  return MessagePtr(reply);
}

}  // namespace

bool callAirplay(const std::string& method, const std::vector<platform::BusSignalValue>& arguments,
                 std::chrono::milliseconds timeout, AirplayCallError* error) {
  sd_bus* bus = connection(error);
  if (!bus) return false;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, protocol::kServiceName, protocol::kServicePath,
                                         protocol::kAirplayInterface, method.c_str());
  // Owns the message from here on, also on the early returns; raw stays valid as long as call
  // lives.
  MessagePtr call(raw);
  // The test of r skips the loop when the message could not be created and ends it at the first
  // argument that fails. A string is passed as the pointer itself, a double by its address.
  for (size_t i = 0; r >= 0 && i < arguments.size(); ++i) {
    if (const auto* s = std::get_if<std::string>(&arguments[i]))
      r = sd_bus_message_append_basic(raw, 's', s->c_str());
    else
      r = sd_bus_message_append_basic(raw, 'd', &std::get<double>(arguments[i]));
  }
  if (r < 0) {
    if (error) *error = {"", std::string("cannot build the call: ") + std::strerror(-r)};
    return false;
  }
  // Only the arrival of a reply counts; its contents are released unread.
  return send(bus, raw, timeout, error) != nullptr;
}

std::optional<AirplayStatus> readAirplayStatus(std::chrono::milliseconds timeout, AirplayCallError* error) {
  sd_bus* bus = connection(error);
  if (!bus) return std::nullopt;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, protocol::kServiceName, protocol::kServicePath,
                                         "org.freedesktop.DBus.Properties", "GetAll");
  MessagePtr call(raw);
  // GetAll takes the interface name and answers with an array of name and variant pairs.
  if (r >= 0) r = sd_bus_message_append_basic(raw, 's', protocol::kAirplayInterface);
  if (r < 0) {
    if (error) *error = {"", std::string("cannot build the call: ") + std::strerror(-r)};
    return std::nullopt;
  }
  MessagePtr reply = send(bus, raw, timeout, error);
  if (!reply) return std::nullopt;
  // A property that the reply lacks keeps its initial value from here.
  AirplayStatus status;
  r = sd_bus_message_enter_container(reply.get(), 'a', "{sv}");
  // A positive r means another entry was opened, 0 the end of the array and a negative value a
  // failure, which the check after the loop reports.
  while (r > 0 && (r = sd_bus_message_enter_container(reply.get(), 'e', "sv")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read_basic(reply.get(), 's', &name);
    if (r < 0) break;
    const char* contents = nullptr;
    char type = 0;
    // Looks at the variant's type without consuming it, so that the matching read can be chosen.
    r = sd_bus_message_peek_type(reply.get(), &type, &contents);
    if (r < 0) break;
    if (contents && std::strcmp(contents, "s") == 0) {
      const char* text = nullptr;
      r = sd_bus_message_read(reply.get(), "v", "s", &text);
      const std::string value = text ? text : "";
      if (std::strcmp(name, protocol::kAirplayStateProperty) == 0) status.state = value;
      if (std::strcmp(name, protocol::kReceiverProperty) == 0) status.receiver = value;
      if (std::strcmp(name, protocol::kAirplayUrlProperty) == 0) status.url = value;
      if (std::strcmp(name, protocol::kAirplayErrorProperty) == 0) status.error = value;
    } else if (contents && std::strcmp(contents, "d") == 0) {
      double value = 0;
      r = sd_bus_message_read(reply.get(), "v", "d", &value);
      if (std::strcmp(name, protocol::kPositionProperty) == 0) status.position = value;
      if (std::strcmp(name, protocol::kDurationProperty) == 0) status.duration = value;
    } else {
      // Other types must still be consumed, because a container cannot be left while part of it is
      // unread.
      r = sd_bus_message_skip(reply.get(), "v");
    }
    if (r < 0) break;
    r = sd_bus_message_exit_container(reply.get());
    // The loop condition needs a positive r to try the next entry.
    if (r >= 0) r = 1;
  }
  if (r < 0) {
    if (error) *error = {"", std::string("cannot read the properties: ") + std::strerror(-r)};
    return std::nullopt;
  }
  return status;
}

std::string describeAirplayStatus(const AirplayStatus& status) {
  // An empty state is treated like the none state, with the error appended if there is one.
  if (status.state == protocol::kAirplayStateNone || status.state.empty())
    return status.error.empty() ? "none" : "none: " + status.error;
  char times[64];
  // One decimal each: position 12.34 and duration 200 give 12.3/200.0.
  std::snprintf(times, sizeof times, "%.1f/%.1f", status.position, status.duration);
  return status.state + " " + times + " " + status.receiver;
}

}  // namespace pivane
