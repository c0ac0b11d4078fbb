// The platform's parts of a stop: child processes (how they are started so
// that none outlives the process, and how all of them are ended) and the
// cancel of every transfer.  A stop is for good, so the tests that stop
// something come after those that need it running (gtest runs them in
// order; ctest runs each in a process of its own anyway).
#include "platform/core/main_loop.h"
#include "platform/files/child_process.h"
#include "platform/files/child_registry.h"
#include "platform/net/curl_multi.h"
#include "tests/support/child.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ferrox::test::waitFor;

// The program a process runs now (after its exec).
std::string commandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}


TEST(ChildRegistryTest, AChildOutlivesTheThreadThatStartedIt) {
  // The kernel's death signal follows the thread that forked: a child
  // started from a worker must not die when that worker ends.
  platform::ChildProcess sleeper(platform::ChildRegistry::shared(), "/bin/sleep", {"30"});
  std::error_code launched = std::make_error_code(std::errc::io_error);
  std::thread([&] { launched = sleeper.launch(); }).join();
  ASSERT_FALSE(launched) << launched.message();
  EXPECT_EQ(platform::ChildRegistry::shared().runningCount(), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sleeper.isRunning());
  EXPECT_TRUE(sleeper.signal(SIGKILL));
  EXPECT_EQ(sleeper.waitUntilExit(), 128 + SIGKILL);
  EXPECT_EQ(platform::ChildRegistry::shared().runningCount(), 0u);
}

TEST(ChildRegistryTest, TerminateAllEndsEveryChildSigkillAfterTheGraceAndRefusesNewOnes) {
  platform::ChildProcess polite(platform::ChildRegistry::shared(), "/bin/sleep", {"30"});
  // Ignores SIGTERM: the shell sets that up, then becomes sleep.
  platform::ChildProcess stubborn(platform::ChildRegistry::shared(), "/bin/sh", {"-c", "trap '' TERM; exec /bin/sleep 30"});
  ASSERT_FALSE(polite.launch());
  ASSERT_FALSE(stubborn.launch());
  ASSERT_TRUE(waitFor([&] { return commandOf(stubborn.pid()) == "sleep"; }, 5s));
  // Their owners wait for them, as the conversion's worker does.
  int politeStatus = 0, stubbornStatus = 0;
  std::thread politeOwner([&] { politeStatus = polite.waitUntilExit(); });
  std::thread stubbornOwner([&] { stubbornStatus = stubborn.waitUntilExit(); });

  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::ChildRegistry::shared().terminateAll(300ms));
  const auto took = std::chrono::steady_clock::now() - begun;
  politeOwner.join();
  stubbornOwner.join();
  EXPECT_EQ(politeStatus, 128 + SIGTERM);
  EXPECT_EQ(stubbornStatus, 128 + SIGKILL);
  EXPECT_GE(took, 300ms) << "SIGKILL came before the grace was over";
  EXPECT_EQ(platform::ChildRegistry::shared().runningCount(), 0u);

  platform::ChildProcess late(platform::ChildRegistry::shared(), "/bin/sleep", {"30"});
  EXPECT_EQ(late.launch(), std::errc::operation_canceled);
  EXPECT_FALSE(late.isRunning());
}

TEST(CurlMultiStopTest, CancelAllEndsEveryTransferAndRefusesNewOnes) {
  platform::setMainThread();
  ferrox::test::ScriptedHttpServer server;
  server.route("/stalled", ferrox::test::ScriptedReply::truncated(1 << 20, 1000, true));
  auto& curl = platform::CurlMulti::forMainLoop();

  std::vector<std::error_code> ends;
  auto start = [&](const std::string& path) {
    platform::HttpRequest request;
    request.url = server.url(path);
    platform::TransferHandlers handlers;
    handlers.onComplete = [&](std::error_code ec, const platform::HttpResponseHead&) { ends.push_back(ec); };
    curl.start(std::move(request), {}, std::move(handlers));
  };
  start("/stalled");
  start("/stalled");
  ASSERT_TRUE(ferrox::test::runUntil([&] { return server.requestCount("/stalled") == 2; }));
  ferrox::test::runFor(50ms);
  ASSERT_TRUE(ends.empty());

  curl.cancelAll();
  EXPECT_EQ(ends, (std::vector<std::error_code>{asio::error::operation_aborted, asio::error::operation_aborted}));
  EXPECT_EQ(curl.activeTransfers(), 0u);

  // Refused from now on: it ends aborted, from the loop, without a request.
  start("/stalled");
  EXPECT_EQ(ends.size(), 2u) << "completed inside start()";
  ASSERT_TRUE(ferrox::test::runUntil([&] { return ends.size() == 3; }));
  EXPECT_EQ(ends[2], asio::error::operation_aborted);
  ferrox::test::runFor(50ms);
  EXPECT_EQ(server.requestCount("/stalled"), 2u);
}

}  // namespace
