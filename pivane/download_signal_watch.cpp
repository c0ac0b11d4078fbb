/*
 * Turns bus signals into DownloadEvent callbacks and reports when the service drops off the bus.
 * start() sets up two subscriptions, one for the download signals and one for changes of the
 * service name's owner, then waits until the bus has answered for both. Signals reach the caller
 * through the handlers passed to start(), and lost() reads the state of the same two subscriptions
 * afterwards.
 */
#include "pivane/download_signal_watch.h"

#include "downloads/download_signals.h"
#include "pivane/cli.h"
#include "platform/bus_signals.h"

#include <cstdio>

namespace pivane {

namespace {

using platform::BusSignalSubscription;
using platform::BusSignalValue;
using State = BusSignalSubscription::State;

// Gives null both when the signal has too few arguments and when argument i is not a string, so
// callers need one check.
const std::string* text(const std::vector<BusSignalValue>& args, size_t i) {
  return i < args.size() ? std::get_if<std::string>(&args[i]) : nullptr;
}

}  // namespace

DownloadSignalWatch::DownloadSignalWatch() = default;
DownloadSignalWatch::~DownloadSignalWatch() = default;

bool DownloadSignalWatch::start(std::optional<std::string> title, Handler onEvent,
                                std::function<void()> onServiceLeft) {
  platform::BusSignalMatch downloads;
  downloads.sender = kServiceCenter;
  downloads.path = platform::MessageCenter::centerNamed(kServiceCenter)->objectPath();
  downloads.interface = downloads::kDownloadsInterface;
  // Matches on argument 0, the title; without it, signals for every title come through.
  if (title) downloads.arguments.push_back({0, *title});
  downloads_ = std::make_unique<BusSignalSubscription>(
      downloads, [onEvent](const std::string& member, const std::vector<BusSignalValue>& args) {
        const std::string* title = text(args, 0);
        const std::string* file = text(args, 1);
        if (!title || !file) return;
        DownloadEvent event;
        event.title = *title;
        event.file = *file;
        // The argument count and types must fit the member, so the std::get below cannot throw;
        // any other shape is dropped without an event.
        if (member == downloads::kProgressSignal && args.size() == 3 && std::holds_alternative<double>(args[2])) {
          event.kind = DownloadEvent::Kind::progress;
          event.fraction = std::get<double>(args[2]);
        } else if (member == downloads::kFinishedSignal && args.size() == 2) {
          event.kind = DownloadEvent::Kind::finished;
        } else if (member == downloads::kFailedSignal && args.size() == 3 && text(args, 2)) {
          event.kind = DownloadEvent::Kind::failed;
          event.reason = *text(args, 2);
        } else {
          return;
        }
        onEvent(event);
      });

  platform::BusSignalMatch owner;
  owner.sender = "org.freedesktop.DBus";
  owner.path = "/org/freedesktop/DBus";
  owner.interface = "org.freedesktop.DBus";
  owner.member = "NameOwnerChanged";
  owner.arguments.push_back({0, kServiceCenter});
  owner_ = std::make_unique<BusSignalSubscription>(
      owner, [onServiceLeft](const std::string&, const std::vector<BusSignalValue>& args) {
        const std::string* newOwner = text(args, 2);
        // The arguments are name, old owner and new owner. An empty new owner means the name was
        // released; a service that starts up has a non-empty one and is ignored here.
        if (newOwner && newOwner->empty() && onServiceLeft) onServiceLeft();
      });

  // Both requests are already under way, so the single ten-second limit covers the two together.
  auto settled = [this] { return downloads_->state() != State::Pending && owner_->state() != State::Pending; };
  const WaitResult r = waitUntil(settled, std::chrono::seconds(10));
  if (r == WaitResult::Interrupted) return false;
  for (const auto* subscription : {downloads_.get(), owner_.get()}) {
    if (subscription->state() == State::Installed) continue;
    if (subscription->state() == State::Pending)
      std::fprintf(stderr, "pivane: the bus did not answer the request for the download signals\n");
    else
      std::fprintf(stderr, "pivane: cannot follow the download signals: %s\n",
                   subscription->error().empty() ? "the bus connection was lost" : subscription->error().c_str());
    return false;
  }
  return true;
}

bool DownloadSignalWatch::lost() const {
  // False before start(), while both pointers are still null.
  return (downloads_ && downloads_->state() == State::Lost) || (owner_ && owner_->state() == State::Lost);
}

}  // namespace pivane
