/*
 * Builds a bus interface whose method handlers turn incoming calls into AirplayClient calls and
 * whose property getters read the client's current state. Apart from a seek position refused at
 * once, a handler gives its reply to a completion, so the answer goes out when the client reports
 * an outcome, not when the handler returns. The constructor creates the bus object from this
 * description, then registers an observer that passes changed property names from the client to
 * that object.
 */
#include "host/airplay_interface.h"

#include "platform/bus/bus_object.h"
#include "protocol/airplay_interface.h"
#include "protocol/bus_errors.h"
#include "protocol/bus_names.h"

#include <cmath>

namespace {

using platform::BusMethodReply;
using Kind = airplay::PlayOutcome::Kind;

// Kinds not listed, played included, become ReceiverUnreachable, so a caller must deal with
// success first, as the Play completion does.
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
  // Captured by value because the completion can run after the bus handler, and the reply it was
  // given, are gone.
  return [reply](const airplay::ControlOutcome& outcome) mutable {
    if (outcome.error.empty()) return reply.succeed();
    // This case is told apart by its error text alone; any other wording falls through to the
    // unreachable or refused answer below.
    if (outcome.error == airplay::AirplayClient::kNothingPlays)
      return reply.fail(protocol::kErrorInvalidState, outcome.error);
    reply.fail(outcome.unreachable ? protocol::kErrorReceiverUnreachable : protocol::kErrorReceiverRefused,
               outcome.error);
  };
}

// The handlers and getters keep a reference to client, so it must outlive the bus object built
// from this description.
platform::BusInterfaceDescription describe(airplay::AirplayClient& client) {
  using platform::BusMethodCall;
  using platform::BusMethodDescription;
  using platform::BusPropertyDescription;
  using platform::BusValue;
  platform::BusInterfaceDescription description;
  description.name = protocol::kAirplayInterface;
  description.methods = {
      BusMethodDescription{protocol::kPlayMethod,
                           {{"receiver", "s"}, {"url", "s"}, {"startSeconds", "d"}},
                           {},
                           [&client](const BusMethodCall& call, BusMethodReply reply) {
                             // The indexes follow the argument list above: receiver is 0, url 1
                             // and startSeconds 2.
                             client.play(call.text(0), call.text(1), call.number(2),
                                         [reply](const airplay::PlayOutcome& outcome) mutable {
                                           if (outcome.kind == Kind::played) return reply.succeed();
                                           reply.fail(errorNameFor(outcome.kind), outcome.message);
                                         });
                           }},
      BusMethodDescription{protocol::kAirplayPauseMethod,
                           {},
                           {},
                           [&client](const BusMethodCall&, BusMethodReply reply) {
                             client.pause(answerControl(reply));
                             // Runs as soon as pause() returns, without waiting for the
                             // completion; Resume and Stop do the same.
                             client.announceChanges();
                           }},
      BusMethodDescription{protocol::kAirplayResumeMethod,
                           {},
                           {},
                           [&client](const BusMethodCall&, BusMethodReply reply) {
                             client.resume(answerControl(reply));
                             client.announceChanges();
                           }},
      BusMethodDescription{protocol::kStopMethod,
                           {},
                           {},
                           [&client](const BusMethodCall&, BusMethodReply reply) {
                             client.stop(answerControl(reply));
                             client.announceChanges();
                           }},
      BusMethodDescription{protocol::kSeekMethod,
                           {{"seconds", "d"}},
                           {},
                           [&client](const BusMethodCall& call, BusMethodReply reply) {
                             const double seconds = call.number(0);
                             // The finite test is needed beside the sign test: NaN < 0 is false,
                             // so NaN would otherwise reach the client, as would infinity. 0
                             // passes, -0.5 is refused.
                             if (!std::isfinite(seconds) || seconds < 0)
                               return reply.fail(protocol::kErrorInvalidArgument,
                                                 "a position is a number of seconds from 0 on");
                             client.seek(seconds, answerControl(reply));
                           }},
  };
  // Each getter calls client.properties() anew, so a read gives the state at that moment. The name
  // the bus passes is ignored, since field already picks the member; the type letter must match
  // what field returns.
  auto property = [&client](const char* name, char type, auto field) {
    return BusPropertyDescription{
        name, type, [&client, field](const std::string&) -> BusValue { return field(client.properties()); }};
  };
  using P = airplay::AirplayProperties;
  description.properties = {
      property(protocol::kAirplayStateProperty, 's', [](const P& p) -> BusValue { return p.state; }),
      property(protocol::kPositionProperty, 'd', [](const P& p) -> BusValue { return p.position; }),
      property(protocol::kDurationProperty, 'd', [](const P& p) -> BusValue { return p.duration; }),
      property(protocol::kReceiverProperty, 's', [](const P& p) -> BusValue { return p.receiver; }),
      property(protocol::kAirplayUrlProperty, 's', [](const P& p) -> BusValue { return p.url; }),
      property(protocol::kAirplayErrorProperty, 's', [](const P& p) -> BusValue { return p.error; }),
  };
  return description;
}

}  // namespace

VxAirplayInterface::VxAirplayInterface(platform::BusConnection& bus, airplay::AirplayClient& client,
                                       const std::string& path)
    : client_(client), object_(std::make_unique<platform::BusObject>(bus, path, describe(client))) {
  // Set only once object_ exists, because the observer holds its raw pointer; object_ must not be
  // replaced while the observer is registered.
  client_.setPropertiesObserver(
      [object = object_.get()](const std::vector<std::string>& changed) { object->propertiesChanged(changed); });
}

// The observer goes first: object_ is destroyed after this body, and the client, which lives on,
// would otherwise call into a freed object.
VxAirplayInterface::~VxAirplayInterface() { client_.setPropertiesObserver(nullptr); }

std::string VxAirplayInterface::introspectionXML() const { return object_->introspectionXML(); }
