#include "host/airplay_interface.h"

#include "platform/bus_object.h"
#include "protocol/bus_errors.h"
#include "protocol/bus_names.h"

#include <cmath>

namespace {

using platform::BusMethodReply;
using platform::BusSignalValue;
using Kind = airplay::PlayOutcome::Kind;

const char* errorNameFor(Kind kind) {
  switch (kind) {
    case Kind::invalidArgument:
      return protocol::kErrorInvalidArgument;
    case Kind::refused:
      return protocol::kErrorReceiverRefused;
    case Kind::replaced:
      return protocol::kErrorInvalidState;
    default:
      return protocol::kErrorReceiverUnreachable;
  }
}

// A control's answer: nothing playing is InvalidState, a receiver that did
// not answer ReceiverUnreachable, any other failure ReceiverRefused.
airplay::ControlCompletion answerControl(BusMethodReply reply) {
  return [reply](const airplay::ControlOutcome& outcome) mutable {
    if (outcome.error.empty()) return reply.succeed();
    if (outcome.error == airplay::AirplayClient::kNothingPlays)
      return reply.fail(protocol::kErrorInvalidState, outcome.error);
    reply.fail(outcome.unreachable ? protocol::kErrorReceiverUnreachable : protocol::kErrorReceiverRefused,
               outcome.error);
  };
}

const std::string& text(const std::vector<BusSignalValue>& arguments, size_t i) {
  static const std::string empty;
  const std::string* s = i < arguments.size() ? std::get_if<std::string>(&arguments[i]) : nullptr;
  return s ? *s : empty;
}
double number(const std::vector<BusSignalValue>& arguments, size_t i) {
  const double* d = i < arguments.size() ? std::get_if<double>(&arguments[i]) : nullptr;
  return d ? *d : 0.0;
}

platform::BusInterfaceSpec makeSpec(airplay::AirplayClient& client) {
  using platform::BusMethodSpec;
  using platform::BusPropertySpec;
  platform::BusInterfaceSpec spec;
  spec.name = protocol::kAirplayInterface;
  spec.methods = {
      BusMethodSpec{"Play",
                    {{"receiver", 's'}, {"url", 's'}, {"startSeconds", 'd'}},
                    {},
                    [&client](const std::vector<BusSignalValue>& a, BusMethodReply reply) {
                      client.play(text(a, 0), text(a, 1), number(a, 2),
                                  [reply](const airplay::PlayOutcome& outcome) mutable {
                                    if (outcome.kind == Kind::played) return reply.succeed();
                                    reply.fail(errorNameFor(outcome.kind), outcome.message);
                                  });
                    }},
      BusMethodSpec{"Pause", {}, {},
                    [&client](const std::vector<BusSignalValue>&, BusMethodReply reply) {
                      client.pause(answerControl(reply));
                      client.announceChanges();
                    }},
      BusMethodSpec{"Resume", {}, {},
                    [&client](const std::vector<BusSignalValue>&, BusMethodReply reply) {
                      client.resume(answerControl(reply));
                      client.announceChanges();
                    }},
      BusMethodSpec{"Stop", {}, {},
                    [&client](const std::vector<BusSignalValue>&, BusMethodReply reply) {
                      client.stop(answerControl(reply));
                      client.announceChanges();
                    }},
      BusMethodSpec{"Seek",
                    {{"seconds", 'd'}},
                    {},
                    [&client](const std::vector<BusSignalValue>& a, BusMethodReply reply) {
                      const double seconds = number(a, 0);
                      if (!std::isfinite(seconds) || seconds < 0)
                        return reply.fail(protocol::kErrorInvalidArgument,
                                          "a position is a number of seconds from 0 on");
                      client.seek(seconds, answerControl(reply));
                    }},
  };
  auto property = [&client](const char* name, char type, auto field) {
    return BusPropertySpec{name, type, [&client, field]() -> BusSignalValue { return field(client.properties()); }};
  };
  using P = airplay::AirplayProperties;
  spec.properties = {
      property("State", 's', [](const P& p) -> BusSignalValue { return p.state; }),
      property("Position", 'd', [](const P& p) -> BusSignalValue { return p.position; }),
      property("Duration", 'd', [](const P& p) -> BusSignalValue { return p.duration; }),
      property("Receiver", 's', [](const P& p) -> BusSignalValue { return p.receiver; }),
      property("URL", 's', [](const P& p) -> BusSignalValue { return p.url; }),
      property("Error", 's', [](const P& p) -> BusSignalValue { return p.error; }),
  };
  return spec;
}

}  // namespace

VxAirplayInterface::VxAirplayInterface(airplay::AirplayClient& client, const std::string& path)
    : client_(client), object_(std::make_unique<platform::BusObject>(path, makeSpec(client))) {
  client_.setPropertiesObserver(
      [object = object_.get()](const std::vector<std::string>& changed) { object->propertiesChanged(changed); });
}

VxAirplayInterface::~VxAirplayInterface() { client_.setPropertiesObserver(nullptr); }

std::string VxAirplayInterface::introspectionXML() const { return object_->introspectionXML(); }
