/*
 * Gives tests a private session bus and ways to talk to programs over it. One daemon per process
 * sits behind a mutex, and its address goes into the environment, where children and bus
 * connections find it, so privateBusAddress has to run before they start. BusTest::SetUp sees to
 * that; ServingHostTest then starts the host and leaves its end to TearDown. Commands go through
 * the message center, while callRaw builds its messages by hand and reports failures of its own
 * under test.* error names.
 */
#include "tests/support/bus_fixture.h"

#include "tests/support/child.h"
#include "tests/support/dbus_daemon.h"

#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_value.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ferrox::test {

namespace {
std::mutex g_busMutex;
DbusDaemon* g_bus = nullptr;
}  // namespace

std::string privateBusAddress(std::string* error) {
  std::lock_guard lock(g_busMutex);
  // A daemon that failed to start is kept too, so later calls report the same error without
  // another try until stopPrivateBus clears it.
  if (!g_bus) {
    // No activatable services: a ferrox installed on the machine must not
    // answer for the one under test.
    g_bus = new DbusDaemon();
    if (!g_bus->address().empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus->address().c_str(), 1);
    // The static registers the handler once, however many daemons are started in turn; at exit it
    // deletes the current one, or null, which does nothing.
    static const bool stopAtExit = std::atexit([] { stopPrivateBus(); }) == 0;
    (void)stopAtExit;
  }
  if (g_bus->address().empty() && error) *error = g_bus->error();
  return g_bus->address();
}

void stopPrivateBus() {
  std::lock_guard lock(g_busMutex);
  delete g_bus;
  g_bus = nullptr;
}

void BusTest::SetUp() {
  std::string error;
  if (privateBusAddress(&error).empty()) GTEST_SKIP() << "no session bus could be started: " << error;
  ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
}

std::optional<platform::PlistDict> sendCommand(const std::string& word, const platform::PlistDict* payload) {
  std::string error;
  auto reply = platform::MessageCenter::centerNamed("org.brel.ferrox")
                   ->sendMessageAndReceiveReply("org.brel.ferrox." + word, payload, std::chrono::seconds(10), &error);
  EXPECT_TRUE(reply) << word << ": " << error;
  return reply;
}

// Defined here, where child.h is included: host_ is a unique_ptr to a Child the header only
// declares, and destroying it needs the whole type.
ServingHostTest::ServingHostTest() = default;
ServingHostTest::~ServingHostTest() = default;

void ServingHostTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(BusTest::SetUp());
  // GTEST_SKIP returns only from BusTest::SetUp and is no fatal failure, so without this check the
  // host would be started with no bus.
  if (IsSkipped()) return;
  host_ = startServingHost(root_);
  ASSERT_TRUE(host_);
}

void ServingHostTest::TearDown() {
  if (host_) {
    // stop returns -1 when the host outlasts its time and has to be killed, and 143 (128 + 15)
    // when SIGTERM itself kills it, so 0 means it handled the signal and exited.
    EXPECT_EQ(host_->stop(SIGTERM), 0);
  }
  BusTest::TearDown();
}

ProgramResult ServingHostTest::pivane(std::vector<std::string> args, const std::vector<std::string>& env) {
  args.insert(args.begin(), {binDir() + "/pivane", "--root", root_});
  return runProgram(args, env);
}

RawReply callRaw(const std::string& center, const std::function<int(sd_bus_message*)>& append,
                 const std::string& interface, const std::string& member) {
  RawReply out;
  thread_local platform::BusPtr bus;
  if (!bus) {
    std::string error;
    bus = platform::openSessionBus(&error);
    if (!bus) {
      out.errorName = "test.NoBus";
      out.errorMessage = error;
      return out;
    }
  }
  std::string path = "/" + center;
  for (char& c : path)
    if (c == '.') c = '/';
  sd_bus_message* m = nullptr;
  int r =
      sd_bus_message_new_method_call(bus.get(), &m, center.c_str(), path.c_str(), interface.c_str(), member.c_str());
  if (r < 0 || (r = append(m)) < 0) {
    sd_bus_message_unref(m);
    out.errorName = "test.CannotBuild";
    out.errorMessage = std::strerror(-r);
    return out;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus.get(), m, 10 * 1000 * 1000, &error, &reply);
  sd_bus_message_unref(m);
  if (r < 0) {
    out.errorName = error.name ? error.name : "test.CallFailed";
    out.errorMessage = error.message ? error.message : std::strerror(-r);
  } else {
    platform::PlistDict dict;
    std::string readError;
    // The signature must be a{sv} and nothing else; a reply of another type is left unread and
    // gives test.BadReply with an empty message.
    if (std::strcmp(sd_bus_message_get_signature(reply, 1), "a{sv}") == 0 &&
        platform::bus::readDictionary(reply, &dict, &readError) >= 0) {
      out.reply = std::move(dict);
    } else {
      out.errorName = "test.BadReply";
      out.errorMessage = readError;
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return out;
}

namespace {

std::thread drain(int fd, std::string* into) {
  return std::thread([fd, into] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      into->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
}

}  // namespace

ProgramResult runProgram(std::vector<std::string> argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  ProgramResult result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  const pid_t pid = spawnChild(argv, env, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  // Both pipes are read from the start: a child that fills one would otherwise block in write and
  // never exit. The strings belong to the readers until the joins.
  std::thread outReader = drain(out[0], &result.out);
  std::thread errReader = drain(err[0], &result.err);
  if (pid > 0) {
    int status = 0;
    bool exited = false;
    // The predicate remembers a success, since waitpid on a child already reaped returns -1 and
    // would make it look still running.
    runUntil([&] { return exited = exited || ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.status = -1;
    } else {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  outReader.join();
  errReader.join();
  if (pid <= 0) result.err = std::string("cannot start ") + argv[0];
  return result;
}

std::unique_ptr<Child> startServingHost(const std::string& root, std::vector<std::string> extraArgs,
                                        std::vector<std::string> wrapper) {
  std::vector<std::string> argv = std::move(wrapper);
  for (std::string arg : {binDir() + "/ferrox-host", std::string("--root"), root, std::string("--log-stderr")})
    argv.push_back(std::move(arg));
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  auto host = std::make_unique<Child>(std::move(argv));
  if (!host->running()) {
    ADD_FAILURE() << "ferrox-host did not start";
    return nullptr;
  }
  // Serving once it answers: the bus name is requested asynchronously.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    std::string error;
    if (platform::MessageCenter::centerNamed("org.brel.ferrox")
            ->sendMessageAndReceiveReply("org.brel.ferrox.airplayState", nullptr, std::chrono::milliseconds(500),
                                         &error))
      return host;
    // A zero wait only polls, and -1 means still running; a host that has ended fails here at once
    // instead of at the 20 s deadline.
    if (host->wait(std::chrono::milliseconds(0)) != -1) {
      ADD_FAILURE() << "ferrox-host ended before it served";
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "ferrox-host never answered: " << error;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ferrox::test
