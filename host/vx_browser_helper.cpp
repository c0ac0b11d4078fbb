#include "host/vx_browser_helper.h"

#include "platform/core/operation_queue.h"

VxBrowserHelper* VxBrowserHelper::sharedInstance() {
  // A function-local static: concurrent first calls run the initialisation
  // once and all get its result.  The object lives for the process.
  static VxBrowserHelper* const instance = [] {
    // The runtime first: the subsystems are built from its pieces.
    auto* helper = new VxBrowserHelper(host::ServiceRuntime::forProcess());
    host::ServiceRuntime& runtime = helper->runtime();
    helper->setPrevInfoRequest("/scrub");
    helper->setOperationQueue(&runtime.mainQueue());
    // The first call comes from the host's init on the main thread, where
    // the current queue is the main queue.  Elsewhere there is no current
    // queue; the main queue is the only one the download queue can be then.
    platform::OperationQueue* current = platform::OperationQueue::currentQueue();
    helper->setDownloadQueue(current ? current : &runtime.mainQueue());
    helper->operationQueue()->setName("Connection Queue");
    helper->downloadQueue()->setName("Download Queue");
    helper->setAirplaying(false);
    helper->setPaused(true);
    helper->setPlaybackPosition(0.0);
    return helper;
  }();
  return instance;
}
