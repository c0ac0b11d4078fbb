// Where log entries go when standard error is the journal's stream, and
// when it is not.  The journal's socket and syslog's socket are the test's
// own: the test thread gets a mount namespace of its own with fresh /run and
// /dev, so nothing reaches the machine's journal.  The namespace outlives
// the test, so these tests live in an executable of their own.
#include "platform/core/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kSyslogSocket = "/dev/log";

// Makes the namespace once; the reason when it cannot be made.
std::string isolateLogSockets() {
  static std::string failure = [] {
    struct stat devNull;
    if (::stat("/dev/null", &devNull) != 0) return std::string("no /dev/null");
    if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    auto fail = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) return fail("mount /run");
    if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0)
      return fail("mkdir /run/systemd/journal");
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return fail("mount /dev");
    if (::mknod("/dev/null", S_IFCHR | 0666, devNull.st_rdev) != 0) return fail("mknod /dev/null");
    return std::string();
  }();
  return failure;
}

// A datagram socket bound at path, as the journal and syslog listen.
class DatagramSink {
 public:
  explicit DatagramSink(const std::string& path) : path_(path) {
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "cannot bind " << path << ": " << std::strerror(errno);
  }
  ~DatagramSink() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Stops listening; the socket's file stays, so senders are refused.
  void closeKeepingPath() {
    ::close(fd_);
    fd_ = -1;
  }
  // Every datagram received so far.  Senders to a datagram socket have
  // queued theirs before their call returns.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buffer[65536];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The fields of one entry in the journal's native protocol: "KEY=value\n",
// or "KEY\n", a 64-bit little-endian length and the value, then "\n".
std::map<std::string, std::string> journalFields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  size_t i = 0;
  while (i < datagram.size()) {
    const size_t end = datagram.find_first_of("=\n", i);
    if (end == std::string::npos) break;
    const std::string key = datagram.substr(i, end - i);
    if (datagram[end] == '=') {
      const size_t newline = datagram.find('\n', end);
      fields[key] = datagram.substr(end + 1, newline - end - 1);
      i = newline + 1;
    } else {
      uint64_t length = 0;
      for (int b = 7; b >= 0; --b) length = (length << 8) | static_cast<unsigned char>(datagram[end + 1 + b]);
      fields[key] = datagram.substr(end + 9, length);
      i = end + 9 + length + 1;
    }
  }
  return fields;
}

class JournalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = isolateLogSockets();
    if (!failure.empty()) GTEST_SKIP() << failure;
    journal_ = std::make_unique<DatagramSink>(kJournalSocket);
    syslog_ = std::make_unique<DatagramSink>(kSyslogSocket);
    // Standard error goes to a file of the test's own while it runs.
    char path[] = "/tmp/ferrox-log-stderr-XXXXXX";
    stderrFile_ = ::mkstemp(path);
    ASSERT_GE(stderrFile_, 0);
    stderrPath_ = path;
    std::fflush(stderr);
    savedStderr_ = ::dup(STDERR_FILENO);
    ::dup2(stderrFile_, STDERR_FILENO);
  }

  void TearDown() override {
    if (savedStderr_ >= 0) {
      std::fflush(stderr);
      ::dup2(savedStderr_, STDERR_FILENO);
      ::close(savedStderr_);
      ::close(stderrFile_);
      ::unlink(stderrPath_.c_str());
    }
    ::unsetenv("JOURNAL_STREAM");
    platform::openLog("log_journal_test", false);
    journal_.reset();
    syslog_.reset();
  }

  // JOURNAL_STREAM as systemd sets it for the stream on standard error.
  void setJournalStreamToStderr() {
    struct stat st;
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  }

  std::string stderrText() {
    std::fflush(stderr);
    std::string out;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = ::pread(stderrFile_, buffer, sizeof buffer, offset)) > 0) {
      out.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

  std::unique_ptr<DatagramSink> journal_;
  std::unique_ptr<DatagramSink> syslog_;
  int stderrFile_ = -1;
  int savedStderr_ = -1;
  std::string stderrPath_;
};

TEST_F(JournalLogTest, UnderTheJournalEachEntryIsWrittenOnceWithItsPriority) {
  setJournalStreamToStderr();
  platform::openLog("ferrox-host", true);  // a mirror asked for would be a second copy
  platform::Log("socket read data:\r\n%@", std::string("HTTP/1.1 200 OK\r\n\r\n"));
  platform::Log("download completed!");
  platform::LogWarning("add download refused: %@", std::string("no url"));
  platform::LogError("download failed: %@: %@", std::string("Song"), std::string("HTTP 404 Not Found"));

  const auto entries = journal_->received();
  ASSERT_EQ(entries.size(), 4u);
  const auto first = journalFields(entries[0]);
  // The format's own line break stays; the value's are escaped.
  EXPECT_EQ(first.at("MESSAGE"), "socket read data:\r\nHTTP/1.1 200 OK\\r\\n\\r\\n") << "one entry, lines and all";
  EXPECT_EQ(first.at("PRIORITY"), "6");
  EXPECT_EQ(first.at("SYSLOG_IDENTIFIER"), "ferrox-host");
  EXPECT_EQ(journalFields(entries[1]).at("MESSAGE"), "download completed!");
  EXPECT_EQ(journalFields(entries[2]).at("PRIORITY"), "4");
  EXPECT_EQ(journalFields(entries[3]).at("PRIORITY"), "3");
  EXPECT_EQ(journalFields(entries[3]).at("MESSAGE"), "download failed: Song: HTTP 404 Not Found");
  EXPECT_TRUE(syslog_->received().empty()) << "no syslog copy";
  EXPECT_EQ(stderrText(), "") << "no copy on standard error";
}

TEST_F(JournalLogTest, WithoutAWorkingJournalSocketEntriesGoToTheStreamWithTheirPriority) {
  setJournalStreamToStderr();
  // Gone before the log opens: sending would drop entries without an error.
  journal_.reset();
  platform::openLog("ferrox-host", false);
  platform::Log("first\nsecond");
  platform::LogError("failed");
  EXPECT_EQ(stderrText(),
            "<4>log: no journal socket at /run/systemd/journal/socket; writing to standard error\n"
            "<6>first\n<6>second\n<3>failed\n");

  // There when the log opens, refusing later (nobody reads it any more).
  const size_t before = stderrText().size();
  journal_ = std::make_unique<DatagramSink>(kJournalSocket);
  platform::openLog("ferrox-host", false);
  journal_->closeKeepingPath();
  platform::Log("third");
  platform::Log("fourth");
  EXPECT_EQ(stderrText().substr(before),
            "<4>log: the journal refused an entry (Connection refused); writing to standard error from now on\n"
            "<6>third\n<6>fourth\n");
  EXPECT_TRUE(syslog_->received().empty());
}

TEST_F(JournalLogTest, OtherwiseEntriesGoToSyslogAndTheMirror) {
  struct stat st;
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  // Not set; an inherited value naming another stream; not a pair.
  const std::vector<std::string> streams = {"", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1),
                                            "journal", std::to_string(st.st_dev) + ":"};
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE("JOURNAL_STREAM=" + streams[i]);
    if (streams[i].empty())
      ::unsetenv("JOURNAL_STREAM");
    else
      ::setenv("JOURNAL_STREAM", streams[i].c_str(), 1);
    platform::openLog("ferrox-host", true);
    const std::string text = "entry " + std::to_string(i);
    platform::Log("%@", text);
    const auto sent = syslog_->received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 4), "<14>") << "user facility, info";
    EXPECT_NE(sent[0].find("ferrox-host[" + std::to_string(::getpid()) + "]: " + text), std::string::npos) << sent[0];
    EXPECT_TRUE(journal_->received().empty());
  }
  EXPECT_EQ(stderrText(), "entry 0\nentry 1\nentry 2\nentry 3\n");

  // Refusals and failures at their own priorities.
  platform::openLog("ferrox-host", false);
  platform::LogWarning("refused");
  platform::LogError("failed");
  const auto sent = syslog_->received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].substr(0, 4), "<12>") << "user facility, warning";
  EXPECT_EQ(sent[1].substr(0, 4), "<11>") << "user facility, err";
}

TEST_F(JournalLogTest, WithoutJournalAndSyslogEntriesGoToStandardError) {
  ::unsetenv("JOURNAL_STREAM");
  // No syslog socket at all; then one whose listener is gone.
  for (bool keepPath : {false, true}) {
    SCOPED_TRACE(keepPath ? "socket file without a listener" : "no socket");
    if (keepPath)
      syslog_ = std::make_unique<DatagramSink>(kSyslogSocket), syslog_->closeKeepingPath();
    else
      syslog_.reset();
    const size_t before = stderrText().size();
    platform::openLog("ferrox-host", false);
    platform::Log("started");
    platform::LogError("failed");
    EXPECT_EQ(stderrText().substr(before), "started\nfailed\n");
    // Mirrored, an entry is written once.
    platform::openLog("ferrox-host", true);
    platform::Log("once");
    EXPECT_EQ(stderrText().substr(before), "started\nfailed\nonce\n");
  }
  EXPECT_TRUE(journal_->received().empty());
}

}  // namespace
