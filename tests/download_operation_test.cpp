// The download operation against real servers on loopback: the events and
// log lines of a download in their order, the progress messages on the
// bus, redirects, and every way a download fails without writing a file or
// calling its completion.
#include "downloads/download_client.h"
#include "downloads/download_files.h"
#include "downloads/download_operation.h"
#include "downloads/download_service.h"
#include "platform/core/background_queue.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/core/path_util.h"
#include "platform/files/file_manager.h"
#include "platform/net/transfer_engine.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/download_env.h"
#include "tests/support/httplib_server.h"
#include "tests/support/progress_listener.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ferrox::test::ProgressListener;
using ferrox::test::runUntil;
using ferrox::test::ScriptedHttpServer;
using ferrox::test::ScriptedReply;
using platform::PlistDict;

// This is the path as the product sees it. The platform:: calls and the fixture's readMachineFile,
// writeMachineFile and entriesOf take it as it stands; a std::filesystem call has to pass it
// through machinePath first, as the remove_all calls below do.
constexpr const char* kFolder = "/var/mobile/Library/Application Support/vemi/Downloads";

// The i / 7 term moves the sequence on by one every seven bytes, so it repeats after 7 * 256 =
// 1792 bytes rather than after 256. A body joined at a wrong offset therefore compares unequal
// unless the error is a multiple of 1792. For example, byte 1 is 131, byte 2 is 262 & 0xff = 6,
// and byte 7 is 918 & 0xff = 150.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The import of a converted download; no download here is converted.
class NoImport final : public downloads::TrackImporter {
 public:
  // Being called at all is the failure: the service needs an importer to be built, and a plain
  // download must finish without reaching it.
  void importFileWithQo(const std::string* path, const platform::PlistValue*) override {
    ADD_FAILURE() << "imported " << (path ? *path : "(null)");
  }
};

// Runs one operation at a time on the main loop and watches it from three sides: the log lines,
// the messages on the bus and the directory on disk. log_ and the listener gather over a whole
// test, so a test with several downloads clears the log or counts the messages already there
// before it starts the next one.
class DownloadOperationTest : public ferrox::test::BusTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BusTest::SetUp());
    // A skip inside BusTest::SetUp returns from that function alone, so it has to be asked for
    // here; otherwise the listener would be started without the bus it needs.
    if (IsSkipped()) return;
    listener_ = std::make_unique<ProgressListener>();
    ASSERT_TRUE(listener_->serving());
    // The baseline that TearDown compares with. A difference, rather than an expected zero, keeps
    // an operation that was alive before this test from being blamed on it.
    liveBefore_ = VxDownloadOperation::liveCount();
  }
  void TearDown() override {
    // The time limit is set through a free function and outlives the fixture. It is put back here,
    // not at the end of the test that sets it, so that a failed ASSERT that leaves the test early
    // cannot pass the 1 s limit on to the next test.
    downloads::setDownloadTimeoutForTesting(0ms);
    if (!IsSkipped()) {
      // Skipped after a skip, since liveBefore_ was not taken then.
      EXPECT_EQ(VxDownloadOperation::liveCount(), liveBefore_) << "an operation was kept";
    }
    listener_.reset();
    BusTest::TearDown();
  }

  // What is left to look at once the operation is gone. op is weak, so that holding a Download
  // does not itself keep the operation alive; completions is shared with the callback, which may
  // still run after a wait has timed out; logAtCompletion is the number of log lines at the moment
  // the completion ran, and stays 0 if it did not run.
  struct Download {
    std::weak_ptr<VxDownloadOperation> op;
    std::string location;
    std::shared_ptr<std::vector<std::string>> completions = std::make_shared<std::vector<std::string>>();
    size_t logAtCompletion = 0;
  };

  // Adds the operation to the download queue and runs the loop until it
  // has been released, which happens once its transfer has ended.
  Download download(const std::string& url, const std::string& outputFilename, std::chrono::milliseconds limit = 20s) {
    // The callback gets its own references to the vector and the counter rather than to d, because
    // d is returned to the caller and the callback belongs to the operation.
    Download d;
    auto completions = d.completions;
    auto logAt = std::make_shared<size_t>(0);
    auto op = VxDownloadOperation::initWithInfo(
        PlistDict{{"title", "A title"}, {"url", url}, {"outputFilename", outputFilename}, {"duration", 215}},
        [this, completions, logAt](const std::string& path) {
          completions->push_back(path);
          *logAt = log_.lines().size();
          // Sent after every progress message the body produced.
          ProgressListener::queueMarker("completion");
        },
        service_);
    // Both are read before the move below hands over the only strong reference held here. From
    // then on, an expired weak pointer means that the queue and the transfer have let go as well.
    d.op = op;
    d.location = op->downloadLocation();
    platform::OperationQueue::mainQueue().addOperation(std::move(op));
    EXPECT_TRUE(runUntil([&] { return d.op.expired(); }, limit)) << "the operation was never released";
    d.logAtCompletion = *logAt;
    // The operation can be gone while its last messages are still on their way to the listener's
    // connection. Waiting for a marker sent after them lets callers read messages() without a
    // race.
    EXPECT_TRUE(listener_->sendMarker("drained")) << "the progress messages never all arrived";
    return d;
  }

  std::vector<std::string> stateLines() const {
    std::vector<std::string> out;
    // rfind with position 0 tests for a prefix. The result covers everything logged since the last
    // log_.clear().
    for (const auto& l : log_.lines())
      if (l.rfind("Download state: ", 0) == 0) out.push_back(l);
    return out;
  }

  // The download directory's entries (temporary files included).
  std::vector<std::string> folderEntries() const { return entriesOf(kFolder); }

  std::unique_ptr<ProgressListener> listener_;
  int64_t liveBefore_ = 0;
  // The order of these three members matters: downloads_ is built with a reference to importer_,
  // and service_ comes out of downloads_. Destruction runs the other way round, so the importer
  // outlives the service that refers to it.
  NoImport importer_;
  // The test's own service, on a runtime of its own.
  ferrox::test::TestDownloads downloads_{importer_};
  std::shared_ptr<downloads::DownloadService> service_ = downloads_.shared();
};

TEST_F(DownloadOperationTest, PlainDownloadInOrderWithProgressEndingAtOneBeforeTheCompletion) {
  ferrox::test::HttplibServer server;
  // The 5 extra bytes keep the length from being a multiple of the 1 MiB chunk, so the body ends
  // with a short piece that must be written and counted too.
  const std::string body = pattern(3 * 1024 * 1024 + 5);
  server.server().Get("/My Movie.mp4",
                      [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "video/mp4"); });
  server.start();
  // The URL carries the space as %20, while the route and the output name have it plain: the name
  // on disk comes from outputFilename, not from the URL.
  const Download d = download(server.url("/My%20Movie.mp4"), "My Movie.mp4");

  EXPECT_EQ(d.location, std::string(kFolder) + "/My Movie.mp4");
  ASSERT_EQ(*d.completions, std::vector<std::string>{d.location});
  EXPECT_TRUE(readMachineFile(d.location) == body);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"My Movie.mp4"}) << "no temporary file is left";

  // 1 and 4, then the written file, then the completion, then 5.
  EXPECT_EQ(stateLines(), (std::vector<std::string>{"Download state: 1", "Download state: 4", "Download state: 5"}));
  const int started = log_.indexOf("Download state: 1");
  const int receiving = log_.indexOf("Download state: 4");
  const int located = log_.indexOf("downloadLocation: " + d.location);
  const int finished = log_.indexOf("Download state: 5");
  EXPECT_LT(started, receiving);
  EXPECT_LT(receiving, located);
  // An index is zero-based and logAtCompletion is a count, hence the + 1. If three lines were
  // logged when the completion ran, their indices are 0 to 2: the location line must satisfy index
  // + 1 <= 3, and the state 5 line must have index 3 or more.
  EXPECT_LE(static_cast<size_t>(located + 1), d.logAtCompletion);
  EXPECT_GE(static_cast<size_t>(finished), d.logAtCompletion) << "state 5 comes after the completion";

  // One message per chunk, all before the completion, rising to exactly 1.
  const auto all = listener_->messages();
  std::vector<ferrox::test::ProgressMessage> progress;
  // The completion callback queued a marker named "completion" on the same path as the progress
  // messages, so its place in the list shows which of them came before it.
  bool sawCompletion = false;
  for (const auto& m : all) {
    if (m.file == "completion")
      sawCompletion = true;
    else if (m.file == "My Movie.mp4") {
      EXPECT_FALSE(sawCompletion) << "a progress message after the completion";
      progress.push_back(m);
    }
  }
  // Without this floor the loop below could pass on a single message and prove nothing about the
  // order.
  ASSERT_GE(progress.size(), 2u);
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_TRUE(progress[i].wellFormed);
    EXPECT_TRUE(progress[i].isFloat32);
    EXPECT_GT(progress[i].completionPercent, 0.0f);
    if (i > 0) {
      EXPECT_GE(progress[i].completionPercent, progress[i - 1].completionPercent);
    }
  }
  // Compared exactly: the last message must stand for the whole body, not for a fraction that
  // rounds to nearly 1.
  EXPECT_EQ(progress.back().completionPercent, 1.0f);
  // No chunk is larger than the largest chunk size (one download alone
  // gets it), so the count has a floor.
  EXPECT_GE(progress.size(), body.size() / downloads::kDownloadLargestChunk);
}

TEST(DownloadChunkSizeTest, TheChunkShrinksAsMoreDownloadsShareTheEngine) {
  // The size follows the transfers placed on any lane of the engine.
  platform::TransferEngine engine(platform::mainContext(), 3);
  // This list only grows while the table is walked, so the rows must stay in ascending order of
  // the first column; a smaller count after a larger one would find too many transfers placed.
  std::vector<platform::TransferLane*> placed;
  // The sizes follow 2 MiB divided by the number of transfers, held between 128 KiB and 1 MiB.
  // Three give 2097152 / 3 = 699050; one would give 2 MiB and is held to 1 MiB; forty would give
  // 52428 and are raised to 128 KiB.
  const std::vector<std::pair<size_t, size_t>> table = {
      {1, 1024 * 1024}, {2, 1024 * 1024}, {3, 699050}, {4, 512 * 1024}, {8, 256 * 1024}, {16, 128 * 1024}, {40, 128 * 1024}};
  for (const auto& [running, size] : table) {
    while (placed.size() < running) placed.push_back(&engine.place());
    // The first placement is asked here and the last one below. Both must report the total for the
    // engine, whichever lane each of them was put on.
    EXPECT_EQ(placed.front()->placedInEngine(), running);
    EXPECT_EQ(downloads::downloadChunkSize(placed.back()->placedInEngine()), size) << running << " running";
  }
  // A count of zero must be accepted as well, and gives the largest size.
  EXPECT_EQ(downloads::downloadChunkSize(0), downloads::kDownloadLargestChunk);
  // Released on the lanes they were placed on: the count goes down with them.
  for (size_t i = 0; i + 1 < placed.size(); ++i) {
    // release() has to run on the lane itself, so it is posted there. Waiting for the promise
    // makes sure the count has gone down before it is read, and keeps done alive while the posted
    // function uses it.
    std::promise<void> done;
    placed[i]->post([lane = placed[i], &done] {
      lane->release();
      done.set_value();
    });
    done.get_future().wait();
  }
  // The loop stops one short of the end, so exactly one placement is left to count.
  EXPECT_EQ(placed.back()->placedInEngine(), 1u);
}

TEST_F(DownloadOperationTest, ABodyWhoseWritesFallBehindHoldsTheTransferBackAndLandsWhole) {
  // The writes run on the background pool; once every worker is taken,
  // none of them can, and the transfer must be held back rather than
  // gather the body in memory (curl reads loopback as fast as the server
  // sends).  The server sends slowly until then, fast afterwards.  Alone,
  // the download's chunks are large and one and a half of them may wait for
  // the writer; among sixteen they are at their smallest, and one waits
  // while the next is gathered.
  ferrox::test::HttplibServer server;
  // 64 MiB in pieces of 64 KiB makes 1024 pieces. At 2 ms or more for each, a slow transfer needs
  // over two seconds, which leaves time to see it running and block the pool before the body ends.
  constexpr size_t kLength = 64 * 1024 * 1024, kPiece = 64 * 1024;
  const std::string piece = pattern(kPiece);
  std::atomic<size_t> sent{0};
  std::atomic<bool> fast{false};
  server.server().Get("/Big.mp4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kLength, "video/mp4", [&](size_t offset, size_t, httplib::DataSink& sink) {
      // Holds the offset at which the current piece starts, not the bytes already written, so it
      // reaches at most kLength - kPiece. The check on sentWhileBlocked further down compares with
      // that value for this reason.
      sent = offset;
      if (!fast) std::this_thread::sleep_for(2ms);
      // Each call sends the same 64 KiB again, so the file is that piece 1024 times over, and the
      // test can check it piece by piece without holding a second 64 MiB body.
      return sink.write(piece.data(), std::min(kPiece, kLength - offset));
    });
  });
  server.start();

  struct Case {
    const char* name;
    size_t othersPlaced;  // transfers the engine counts beside the download
  };
  // With no others the chunk is 1 MiB; with fifteen beside it the download is the sixteenth
  // transfer and the chunk is 128 KiB.
  for (const Case c : {Case{"Big", 0}, Case{"BigAmongSixteen", 15}}) {
    SCOPED_TRACE(c.name);
    // Both are reset for each case. A count left by the case before would satisfy the wait below
    // at once, and a server still in fast mode could send the whole body before the pool is
    // blocked.
    sent = 0;
    fast = false;
    platform::TransferEngine& engine = downloads_.runtime().transfers();
    std::vector<platform::TransferLane*> others;
    // These placements move no data; they are there to be counted, which is enough to shrink the
    // download's chunks.
    for (size_t i = 0; i < c.othersPlaced; ++i) others.push_back(&engine.place());
    const std::string file = std::string(c.name) + ".mp4";
    std::weak_ptr<VxDownloadOperation> op;
    auto completions = std::make_shared<int>(0);
    {
      auto strong = VxDownloadOperation::initWithInfo(
          PlistDict{{"title", c.name}, {"url", server.url("/Big.mp4")}, {"outputFilename", file}, {"duration", 1}},
          [completions](const std::string&) { ++*completions; }, service_);
      // The inner scope ends with the operation moved into the queue, so that op expires as soon
      // as the operation is let go.
      op = strong;
      platform::OperationQueue::mainQueue().addOperation(std::move(strong));
    }
    // Waits until the body is really flowing. Blocking the pool earlier could stop the download
    // before it takes in any data, and the test would not reach the writer.
    ASSERT_TRUE(runUntil([&] { return log_.contains("Download state: 4") && sent > 512 * 1024; }, 20s));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // More tasks than the pool is expected to have workers: a machine with 2 cores gets 8, one
    // with 16 gets 20. The max also covers hardware_concurrency() returning 0. Each task holds its
    // own copy of the future and gives up after 30 s, so a test that ends early does not block the
    // pool for good.
    const unsigned workers = std::max(4u, std::thread::hardware_concurrency()) + 4;
    for (unsigned i = 0; i < workers; ++i)
      platform::globalQueueHighPriority().async([released] { released.wait_for(30s); });
    fast = true;
    // What the server gets out while held is what the sockets' buffers take
    // (the kernel may give a loopback receiver tens of MiB), and then no
    // more: it stops short of the end and stays where it stopped.
    ferrox::test::runFor(1000ms);
    // Two readings half a second apart: the first is taken once the buffers have had a second to
    // fill, and the second must equal it. A transfer that was merely slowed down would pass the
    // check against the end of the body but not this one.
    const size_t sentOnceFull = sent;
    ferrox::test::runFor(500ms);
    const size_t sentWhileBlocked = sent;
    release.set_value();
    EXPECT_TRUE(runUntil([&] { return op.expired(); }, 30s)) << "the operation was never released";
    EXPECT_LT(sentWhileBlocked, kLength - kPiece) << "the whole body was taken in while no write could run";
    EXPECT_EQ(sentWhileBlocked, sentOnceFull) << "the body kept coming in while no write could run";
    ASSERT_EQ(*completions, 1);
    const std::string written = readMachineFile(std::string(kFolder) + "/" + file);
    ASSERT_EQ(written.size(), kLength);
    for (size_t at = 0; at < kLength; at += kPiece) ASSERT_EQ(written.compare(at, kPiece, piece), 0) << at;
    // The placements belong to the engine of the fixture's runtime and would still be counted in
    // the next case. Each one is released on its own lane and waited for.
    for (platform::TransferLane* lane : others) {
      std::promise<void> done;
      lane->post([lane, &done] {
        lane->release();
        done.set_value();
      });
      done.get_future().wait();
    }
    // The next case waits for "Download state: 4", which would otherwise be found in this case's
    // lines.
    log_.clear();
  }
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"Big.mp4", "BigAmongSixteen.mp4"}));
}

// Without an announced length there is nothing to divide by, so the fraction stays 0 to the end,
// including the last message. The completion is then the only sign that the file is whole.
TEST_F(DownloadOperationTest, WithoutALengthEveryMessageSaysZero) {
  ScriptedHttpServer server;
  const std::string body = pattern(90000);
  server.route("/Clip.mov", ScriptedReply::withoutLength(body, 10000, 5ms));
  const Download d = download(server.url("/Clip.mov"), "Clip.mov");
  ASSERT_EQ(d.completions->size(), 1u);
  EXPECT_TRUE(readMachineFile(d.location) == body);
  const auto progress = listener_->messagesFor("Clip.mov");
  // The body of 90000 bytes is below even the smallest chunk of 128 KiB, and still more than one
  // message is expected: progress must be told before a chunk is full.
  ASSERT_GE(progress.size(), 2u);
  for (const auto& m : progress) EXPECT_EQ(m.completionPercent, 0.0f);
}

TEST_F(DownloadOperationTest, ANameAsLongAsTheFileSystemAllowsIsDownloaded) {
  // The temporary file beside the target must fit the name limit too.
  ScriptedHttpServer server;
  server.route("/long", ScriptedReply::withLength("long name body"));
  // 251 + 4 = 255 bytes, the longest name common Linux file systems take. A temporary name made by
  // adding to the whole of it would be refused with ENAMETOOLONG before any byte is written.
  const std::string name = std::string(251, 'n') + ".mp3";
  const Download d = download(server.url("/long"), name);
  ASSERT_EQ(*d.completions, std::vector<std::string>{d.location});
  EXPECT_EQ(readMachineFile(d.location), "long name body");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{name});
}

TEST_F(DownloadOperationTest, RedirectsAreFollowedAndOnlyTheFinalResponseCounts) {
  ScriptedHttpServer server;
  // One Location is relative and the next absolute, and both redirects carry a body. Those bodies
  // must not reach the file, the state lines or the progress.
  server.route("/go", ScriptedReply::status(302, "Found", {"Location: /go2"}, std::string(5000, 'r')));
  server.route("/go2", ScriptedReply::status(303, "See Other", {"Location: " + server.url("/real")}, "redirect"));
  const std::string body = pattern(40000);
  server.route("/real", ScriptedReply::withLength(body, 8000, 2ms));
  const Download d = download(server.url("/go"), "Real.mp4");
  ASSERT_EQ(d.completions->size(), 1u);
  EXPECT_TRUE(readMachineFile(d.location) == body);
  EXPECT_EQ(stateLines(), (std::vector<std::string>{"Download state: 1", "Download state: 4", "Download state: 5"}));
  const auto progress = listener_->messagesFor("Real.mp4");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().completionPercent, 1.0f);
  EXPECT_GT(progress.front().completionPercent, 0.0f) << "the fraction is of the final body alone";
}

TEST_F(DownloadOperationTest, FailuresWriteNothingAndNeverComplete) {
  ScriptedHttpServer server;
  server.route("/missing.mp4", ScriptedReply::status(404, "Not Found", {"Content-Type: text/html"},
                                                     "<html><body>no such file</body></html>"));
  server.route("/empty-error.mp4", ScriptedReply::status(500, "Internal Server Error", {}, ""));
  // Both replies announce 100000 bytes and send 20000. With true the connection stays open and
  // silent, so the time limit has to end the transfer; with false it is closed, and the missing
  // bytes are what shows the failure.
  server.route("/stall.mp4", ScriptedReply::truncated(100000, 20000, true));
  server.route("/drop.mp4", ScriptedReply::truncated(100000, 20000, false));
  server.route("/locked.mp4",
               ScriptedReply::status(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"x\""}, "log in"));
  // A redirect must not lead from HTTP to a local file. The refusal is reported as a transport
  // error, not as an HTTP status.
  server.route("/to-file.mp4", ScriptedReply::status(302, "Found", {"Location: file:///etc/passwd"}, ""));
  server.route("/unasked-part.mp4",
               ScriptedReply::status(206, "Partial Content", {"Content-Range: bytes 0-4/10"}, "parti"));
  server.route("/choices.mp4", ScriptedReply::status(300, "Multiple Choices", {}, "<a href=/a>a</a>"));
  server.route("/nowhere.mp4", ScriptedReply::status(302, "Found", {}, "moved, but not said where"));
  server.route("/no-content.mp4", ScriptedReply::status(204, "No Content", {}, ""));
  // Short enough for the stalled case to end well inside the 8 s allowed for each case below.
  downloads::setDownloadTimeoutForTesting(1s);

  struct Case {
    const char* path;
    std::vector<std::string> states;
    std::string reason;    // in "download failed: A title: REASON"
    std::string url = {};  // when not the server's
  };
  // State 4 appears just where body bytes of an accepted response came in, so an error page's own
  // body does not bring it; state 2 marks the 401. The reasons that do not start with HTTP are
  // libcurl's error texts, and depend on its wording.
  const std::vector<Case> cases{
      {"/missing.mp4", {"Download state: 1", "Download state: 0"}, "HTTP 404 Not Found"},
      {"/empty-error.mp4", {"Download state: 1", "Download state: 0"}, "HTTP 500 Internal Server Error"},
      {"/stall.mp4", {"Download state: 1", "Download state: 4", "Download state: 0"}, "Timeout was reached"},
      {"/drop.mp4", {"Download state: 1", "Download state: 4", "Download state: 0"}, "Transferred a partial file"},
      {"/locked.mp4", {"Download state: 1", "Download state: 2", "Download state: 0"}, "HTTP 401 Unauthorized"},
      {"/to-file.mp4", {"Download state: 1", "Download state: 0"}, "Unsupported protocol"},
      // Only a 200 is the file (or a 206 to a Range that was sent).
      {"/unasked-part.mp4", {"Download state: 1", "Download state: 0"}, "HTTP 206 Partial Content"},
      {"/choices.mp4", {"Download state: 1", "Download state: 0"}, "HTTP 300 Multiple Choices"},
      {"/nowhere.mp4", {"Download state: 1", "Download state: 0"}, "HTTP 302 Found"},
      {"/no-content.mp4", {"Download state: 1", "Download state: 0"}, "HTTP 204 No Content"},
      {"/refused.mp4",
       {"Download state: 1", "Download state: 0"},
       "Couldn't connect to server",
       "http://127.0.0.1:9/refused.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The indices compared below count from the first line of this case.
    log_.clear();
    // An earlier file of that name survives a failed download whole.
    const std::string name = platform::lastPathComponent(c.path);
    writeMachineFile(std::string(kFolder) + "/" + name, "earlier file");
    const auto began = std::chrono::steady_clock::now();
    const Download d = download(c.url.empty() ? server.url(c.path) : c.url, name);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    EXPECT_TRUE(d.completions->empty());
    EXPECT_EQ(stateLines(), c.states);
    // One line with the reason, right after the state line.
    EXPECT_EQ(log_.indexOf("download failed: A title: " + c.reason), log_.indexOf("Download state: 0") + 1);
    EXPECT_EQ(log_.indexOfPrefix("download failed: "), log_.indexOf("download failed: A title: " + c.reason));
    EXPECT_EQ(log_.indexOfPrefix("downloadLocation: "), -1);
    EXPECT_EQ(readMachineFile(d.location), "earlier file");
    // The earlier files of the previous cases stay, so the directory grows by one per case: 1
    // entry after the first, 11 after the last. The subtraction needs c to be a reference into
    // cases; a copy would have an unrelated address.
    EXPECT_EQ(folderEntries().size(), static_cast<size_t>(&c - &cases[0] + 1)) << "no temporary file is left";
  }
}

TEST_F(DownloadOperationTest, AFileThatCannotBeWrittenOrPutInPlaceIsAFailedDownload) {
  ScriptedHttpServer server;
  server.route("/Big.mp4", ScriptedReply::withLength(pattern(2 * 1024 * 1024), 64 * 1024, 1ms));
  server.route("/Small.mp4", ScriptedReply::withLength("small body"));

  // The disk fills up in the middle of the body: writes past 256 KiB fail.
  {
    // The limit holds for the whole process, not just the writer, so it is in force for this one
    // download alone. Only the soft limit is lowered, because an unprivileged process may raise
    // that again.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 256 * 1024;
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG instead,
    // which is the error the log line must show. It is set before the limit so that no write can
    // fall between the two.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // download() checks with EXPECT and so always returns here; an ASSERT in this test body before
    // the limit and the signal are restored would leave both changed for the tests that follow.
    const Download d = download(server.url("/Big.mp4"), "Big.mp4");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_TRUE(d.completions->empty());
    EXPECT_EQ(stateLines(), (std::vector<std::string>{"Download state: 1", "Download state: 4", "Download state: 0"}));
    EXPECT_FALSE(platform::fileExists(d.location));
    EXPECT_TRUE(folderEntries().empty()) << "the partial file is removed";
    EXPECT_TRUE(log_.contains("download failed: A title: " + std::error_code(EFBIG, std::system_category()).message()));
  }

  // A directory stands where the file should go: the rename fails.
  {
    log_.clear();
    // createDirectory returns an error code, so false means it succeeded.
    ASSERT_FALSE(platform::createDirectory(std::string(kFolder) + "/Small.mp4", true));
    const Download d = download(server.url("/Small.mp4"), "Small.mp4");
    EXPECT_TRUE(d.completions->empty());
    // State 4 is there because the body arrives in full; the failure comes with the final rename,
    // and the temporary file must be removed after that as well.
    EXPECT_EQ(stateLines(), (std::vector<std::string>{"Download state: 1", "Download state: 4", "Download state: 0"}));
    EXPECT_TRUE(platform::isDirectory(d.location));
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"Small.mp4"});
    EXPECT_TRUE(
        log_.contains("download failed: A title: " + std::error_code(EISDIR, std::system_category()).message()));
  }

  // A file stands where the download directory should be: nothing can be
  // created in it, and downloadFolder creates nothing either.
  {
    log_.clear();
    std::filesystem::remove_all(machinePath(kFolder));
    writeMachineFile(kFolder, "not a directory");
    const Download d = download(server.url("/Small.mp4"), "Small.mp4");
    EXPECT_TRUE(d.completions->empty());
    // No state 4 this time: the download ends before it reports any body.
    EXPECT_EQ(stateLines(), (std::vector<std::string>{"Download state: 1", "Download state: 0"}));
    EXPECT_EQ(readMachineFile(kFolder), "not a directory");
    EXPECT_TRUE(
        log_.contains("download failed: A title: " + std::error_code(ENOTDIR, std::system_category()).message()));
  }
}

TEST_F(DownloadOperationTest, CodedBodiesAreDecodedBeforeTheyAreWritten) {
  const std::string text = "a line of a subtitle file that compresses well\n";
  std::string body;
  for (int i = 0; i < 3000; ++i) body += std::to_string(i) + " " + text;
  for (const std::string coding : {"gzip", "deflate"}) {
    SCOPED_TRACE(coding);
    const std::string plain = root_ + "/plain.txt", coded = root_ + "/coded";
    std::ofstream(plain, std::ios::binary) << body;
    // HTTP's "deflate" means the zlib format, which zlib.compress writes, not a raw deflate
    // stream.
    const std::string script =
        coding == "gzip" ? "import gzip,sys; sys.stdout.buffer.write(gzip.compress(open(sys.argv[1],'rb').read()))"
                         : "import zlib,sys; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],'rb').read()))";
    // The arguments after the sh -c script become $0, $1 and $2: the Python source, the plain file
    // and the output file. Passing them this way spares quoting the source inside the shell line.
    ASSERT_EQ(
        ferrox::test::runProgram({"/bin/sh", "-c", "python3 -c \"$0\" \"$1\" > \"$2\"", script, plain, coded}).status,
        0);
    std::ifstream in(coded, std::ios::binary);
    const std::string compressed{std::istreambuf_iterator<char>(in), {}};
    // Makes sure the bytes on the wire are far from the plain text, so that a body written without
    // decoding could not be taken for a good one.
    ASSERT_LT(compressed.size(), body.size() / 4);

    ScriptedHttpServer server;
    server.route("/subs.srt", ScriptedReply::status(200, "OK", {"Content-Encoding: " + coding}, compressed));
    const Download d = download(server.url("/subs.srt"), coding + ".srt");
    ASSERT_EQ(d.completions->size(), 1u);
    EXPECT_TRUE(readMachineFile(d.location) == body);
  }
}

// A body cut off after part of it came, with a validator: the partial and
// its record are kept beside the other hidden files.
class ResumeTest : public DownloadOperationTest {
 protected:
  // 123457 is not a multiple of the 1792 bytes after which pattern() repeats, so a rest joined at
  // the wrong place would show in the comparison with body_.
  static constexpr size_t kLength = 300000;
  static constexpr size_t kCut = 123457;

  std::string head200(const std::string& etag, size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nETag: " + etag +
           "\r\nConnection: close\r\n\r\n";
  }
  // Announces all 300000 bytes, sends 123457 and closes. The ETag is what lets the partial be
  // kept; the cut-off downloads in the tests above have none and leave nothing.
  ScriptedReply cutOff() { return {{{head200("\"v1\"", kLength), 20ms}, {body_.substr(0, kCut), 0ms}}, false}; }
  ScriptedReply whole(const std::string& etag, const std::string& body) {
    return {{{head200(etag, body.size()) + body, 0ms}}, false};
  }
  // The last position in Content-Range is inclusive. From 123457 the header reads bytes
  // 123457-299999/300000, with a Content-Length of 176543. The caller may pass an offset other
  // than the one asked for, to play a server that answers wrongly.
  ScriptedReply rest(size_t from) {
    return {{{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                  std::to_string(kLength - 1) + "/" + std::to_string(kLength) + "\r\nContent-Length: " +
                  std::to_string(kLength - from) + "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" + body_.substr(from),
              0ms}},
            false};
  }
  // Cuts the first try off; afterwards the partial and its record are there.
  std::string cutFirstTry(ScriptedHttpServer& server) {
    // Must be the first request for /Film.mp4 and start from an empty directory: the two entries
    // expected below are the partial and its record, and nothing else. It clears the log when
    // done, but the listener keeps its messages.
    const Download first = download(server.url("/Film.mp4"), "Film.mp4");
    EXPECT_TRUE(first.completions->empty());
    EXPECT_TRUE(log_.contains("download failed: A title: Transferred a partial file"));
    EXPECT_TRUE(downloads::hasPartial(first.location, server.url("/Film.mp4")));
    const auto entries = folderEntries();
    EXPECT_EQ(entries.size(), 2u);
    for (const auto& name : entries) {
      // ".partial" has 8 characters; the length test keeps size() - 8 from wrapping round for a
      // shorter name.
      if (name.size() > 8 && name.substr(name.size() - 8) == ".partial") {
        EXPECT_TRUE(readMachineFile(std::string(kFolder) + "/" + name) == body_.substr(0, kCut));
      }
    }
    log_.clear();
    return first.location;
  }

  const std::string body_ = pattern(kLength);
};

TEST_F(ResumeTest, TheNextTryAsksForTheRestAndTheFileLandsByteForByte) {
  ScriptedHttpServer server;
  server.routeInTurn("/Film.mp4", {cutOff(), rest(kCut)});
  cutFirstTry(server);
  // The first try's messages have the same file name, so the second try's begin at this index.
  const size_t messagesBefore = listener_->messagesFor("Film.mp4").size();

  const Download second = download(server.url("/Film.mp4"), "Film.mp4");
  ASSERT_EQ(*second.completions, std::vector<std::string>{second.location});
  EXPECT_TRUE(readMachineFile(second.location) == body_);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"Film.mp4"}) << "the partial is gone";

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ferrox::test::requestHeader(requests[0], "Range"), std::nullopt);
  EXPECT_EQ(ferrox::test::requestHeader(requests[1], "Range"), "bytes=" + std::to_string(kCut) + "-");
  // If-Range makes the request safe against a changed file: a server whose ETag is no longer "v1"
  // answers 200 with the whole body instead of a rest that does not fit.
  EXPECT_EQ(ferrox::test::requestHeader(requests[1], "If-Range"), "\"v1\"");

  // The fractions count the bytes that were already there.
  const auto progress = listener_->messagesFor("Film.mp4");
  ASSERT_GT(progress.size(), messagesBefore);
  // The first message of the second try must already be above 123457 / 300000, about 0.41. A count
  // that began at the Range offset would start lower.
  EXPECT_GT(progress[messagesBefore].completionPercent, static_cast<float>(kCut) / kLength);
  EXPECT_EQ(progress.back().completionPercent, 1.0f);
}

TEST_F(ResumeTest, APartialOfNoUseStartsOverWithTheWholeFile) {
  // Dropping 7 bytes moves each of the first 199993 bytes by 7 * 131 + 1 = 918, which is 150
  // modulo 256, so each of them differs from body_ there. Any of the old partial left at the front
  // of the new file would be noticed.
  const std::string changed = pattern(200000).substr(7) + "changed";
  struct Case {
    const char* what;
    std::vector<ScriptedReply> afterCut;
    std::string landed;
    size_t requests;
    bool lastAsksForARange;
  };
  // A 200 to the Range request already carries the whole new file, so two requests are enough and
  // the last one has a Range. After a 416 or a 206 that starts at 1000 instead of 123457 the
  // answer cannot be used, and the same download asks a third time without Range.
  const std::vector<Case> cases{
      {"the file changed: 200 with a new ETag", {whole("\"v2\"", changed)}, changed, 2, true},
      {"416", {ScriptedReply::status(416, "Range Not Satisfiable", {}, ""), whole("\"v1\"", body_)}, body_, 3, false},
      {"a 206 from another offset", {rest(1000), whole("\"v1\"", body_)}, body_, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server;
    std::vector<ScriptedReply> replies{cutOff()};
    replies.insert(replies.end(), c.afterCut.begin(), c.afterCut.end());
    server.routeInTurn("/Film.mp4", replies);
    cutFirstTry(server);
    const Download d = download(server.url("/Film.mp4"), "Film.mp4");
    ASSERT_EQ(d.completions->size(), 1u);
    EXPECT_TRUE(readMachineFile(d.location) == c.landed);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"Film.mp4"});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(ferrox::test::requestHeader(requests.back(), "Range").has_value(), c.lastAsksForARange);
    // cutFirstTry expects exactly two entries in the directory, so the finished file has to go
    // before the next case.
    ASSERT_FALSE(platform::removeItem(d.location));
  }
}

// Unlike a connection that breaks, an error status is an answer about the file itself: neither the
// partial nor its record is kept for another try, and the 404 is not followed by a request for the
// whole file.
TEST_F(ResumeTest, AnErrorStatusEndsThePartial) {
  ScriptedHttpServer server;
  server.routeInTurn("/Film.mp4", {cutOff(), ScriptedReply::status(404, "Not Found", {}, "gone")});
  cutFirstTry(server);
  const Download d = download(server.url("/Film.mp4"), "Film.mp4");
  EXPECT_TRUE(d.completions->empty());
  EXPECT_TRUE(log_.contains("download failed: A title: HTTP 404 Not Found"));
  EXPECT_TRUE(folderEntries().empty());
}

TEST_F(ResumeTest, APartialThatDoesNotMatchIsRemovedAndTheDownloadStartsOver) {
  const std::string name = "Film.mp4";
  const std::string partialName = "." + name + ".00000000-0000-4000-8000-000000000000.partial";
  const std::string partialPath = std::string(kFolder) + "/" + partialName;
  const std::string recordPath = std::string(kFolder) + "/." + name + ".resume";
  // An empty file argument stands for the partial these cases write; another value makes the
  // record point elsewhere.
  auto record = [&](const std::string& url, uint64_t length, std::optional<uint64_t> total, const std::string& file) {
    const auto bytes =
        downloads::encodePartialRecord({url, name, "\"v1\"", length, total}, file.empty() ? partialName : file);
    return std::string(bytes.begin(), bytes.end());
  };
  ScriptedHttpServer server;
  server.route("/Film.mp4", whole("\"v1\"", body_));
  const std::string url = server.url("/Film.mp4");
  const std::string outside = "/var/mobile/outside.partial";

  struct Case {
    const char* what;
    std::string record;
    size_t partialLength;
    bool partialRemoved;  // else it waits for the clean-up at the next start
  };
  // In the first three cases the record can be read and names a partial in the directory, so both
  // are removed. An unreadable record names no partial, and one that points outside must not be
  // followed, so there the partial stays. The four ".." lead from Downloads up to /var/mobile,
  // which makes the path hit the file named by outside.
  const std::vector<Case> cases{
      {"another URL", record(server.url("/Other.mp4"), kCut, kLength, ""), kCut, true},
      {"a partial of another size", record(url, kCut, kLength, ""), kCut + 1, true},
      {"a size beyond the announced length", record(url, kCut, kCut - 1, ""), kCut, true},
      {"an unreadable record", "<plist><dict><key>url</key>", kCut, false},
      {"a record naming a file outside", record(url, kCut, kLength, "../../../../outside.partial"), kCut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeMachineFile(outside, body_.substr(0, kCut));
    writeMachineFile(partialPath, body_.substr(0, c.partialLength));
    writeMachineFile(recordPath, c.record);
    // The server is shared by all cases, because the records contain its URL, and its list of
    // requests keeps growing; hence one more than before, not one.
    const size_t before = server.requests().size();
    const Download d = download(url, name);
    ASSERT_EQ(d.completions->size(), 1u);
    EXPECT_TRUE(readMachineFile(d.location) == body_);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(ferrox::test::requestHeader(requests.back(), "Range"), std::nullopt);
    EXPECT_EQ(readMachineFile(outside), body_.substr(0, kCut)) << "nothing outside the directory is touched";
    EXPECT_FALSE(platform::fileExists(recordPath));
    EXPECT_EQ(platform::fileExists(partialPath), !c.partialRemoved);
    // Also clears the partial that the last two cases leave behind.
    std::filesystem::remove_all(machinePath(kFolder));
  }
}

TEST_F(DownloadOperationTest, PropertiesComeFromThePayload) {
  struct Case {
    platform::PlistValue duration;
    int64_t trackDuration;
  };
  // The result is in milliseconds, taken from whole seconds: 3.9 is cut to 3 and gives 3000.
  // INT64_MAX / 10 seconds times 1000 does not fit in 64 bits and must stop at INT64_MAX instead
  // of wrapping to a negative duration.
  const std::vector<Case> cases{
      {int64_t{215}, 215000}, {"42", 42000}, {3.9, 3000}, {int64_t{INT64_MAX / 10}, INT64_MAX}};  // saturates
  for (const auto& c : cases) {
    const PlistDict info{
        {"title", "T"}, {"url", "http://127.0.0.1:1/a b.mp3"}, {"outputFilename", "a b.mp3"}, {"duration", c.duration}};
    // The operation is built and not queued, so nothing is sent to the URL. The null completion
    // must be accepted and read back as empty.
    auto op = VxDownloadOperation::initWithInfo(info, nullptr, service_);
    EXPECT_EQ(op->trackDuration(), c.trackDuration);
    EXPECT_EQ(op->name(), std::optional<std::string>("T"));
    EXPECT_EQ(op->downloadInfo(), info);
    EXPECT_EQ(op->downloadLocation(), std::string(kFolder) + "/a b.mp3");
    EXPECT_FALSE(op->CompletedBlock());
  }
  // downloadFolder made the directory with its parents.
  EXPECT_TRUE(platform::isDirectory(kFolder));

  // Decimal strings of seconds are durations, however they are written.
  for (const char* duration : {"42", " 7 ", "3.9", ".5", "0"}) {
    SCOPED_TRACE(duration);
    const PlistDict info{
        {"title", "T"}, {"url", "http://127.0.0.1:1/a.mp3"}, {"outputFilename", "a.mp3"}, {"duration", duration}};
    EXPECT_EQ(downloads::downloadPayloadProblem(&info), std::nullopt);
  }
}

}  // namespace

// A client's cancel, asked for on the main loop, reaches its transfer on
// its lane wherever the transfer is, and the end comes back as one failure
// with operation_aborted: long before the silence limit of a stalled
// server, with what came kept as a partial or removed as asked.
class CancelRecorder final : public downloads::DownloadClientDelegate {
 public:
  // The fields have no lock. The test reads them on the main loop between its turns, so this holds
  // only as long as the client calls its delegate there.
  void downloadStateChanged(downloads::DownloadClient&, unsigned state) override { states.push_back(state); }
  void downloadStarted(downloads::DownloadClient&) override {}
  void downloadReceivedData(downloads::DownloadClient& client, size_t) override { received = client.receivedLength(); }
  void downloadFinished(downloads::DownloadClient&, const std::string&) override { ++finished; }
  void downloadFailed(downloads::DownloadClient&, std::error_code error) override { failures.push_back(error); }
  // Recorded as a failure with a code of its own, so that a refused login would fail the
  // isCancelled check instead of going unnoticed.
  void downloadAuthenticationFailed(downloads::DownloadClient&, const platform::HttpResponseHead&) override {
    failures.push_back(std::make_error_code(std::errc::permission_denied));
  }
  std::vector<unsigned> states;
  std::vector<std::error_code> failures;
  uint64_t received = 0;
  int finished = 0;
};

TEST_F(ResumeTest, ACancelFromTheMainLoopStopsTheTransferOnItsLane) {
  struct Case {
    const char* what;
    downloads::CancelMode mode;
    bool afterData;  // else at once, before any answer
    bool partialKept;
  };
  const Case cases[] = {
      {"while the body comes, keeping what came", downloads::CancelMode::keepPartial, true, true},
      {"while the body comes, removing what came", downloads::CancelMode::discard, true, false},
      {"right after the start", downloads::CancelMode::discard, false, false},
  };
  // One engine serves all cases, so a cancelled transfer must leave it fit for the next one.
  auto engine = std::make_shared<platform::TransferEngine>(platform::mainContext(), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server;
    // The head and part of the body, then silence with the connection open.
    server.route("/Film.mp4", ScriptedReply{{{head200("\"v1\"", kLength), 0ms}, {body_.substr(0, kCut), 0ms}}, true});
    const std::string target = std::string(kFolder) + "/Film.mp4";
    // The client is used directly here, without an operation whose downloadFolder would make the
    // directory.
    ASSERT_FALSE(platform::createDirectory(kFolder, true));
    auto recorder = std::make_shared<CancelRecorder>();
    auto client = downloads::DownloadClient::create(recorder, engine, platform::globalQueueHighPriority());
    platform::HttpRequest request;
    request.url = server.url("/Film.mp4");
    // Far above the 5 s allowed after the cancel, so an end within that time cannot come from the
    // silence limit.
    request.timeout = 60s;
    client->start(request, target);
    // Waits for everything the server will send. The cancel then meets a transfer that is idle
    // with its connection open, and no later data could wake it.
    if (c.afterData) ASSERT_TRUE(runUntil([&] { return recorder->received >= kCut; }, 10s));
    const auto cancelledAt = std::chrono::steady_clock::now();
    client->cancel(c.mode);
    ASSERT_TRUE(runUntil([&] { return !recorder->failures.empty(); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
    // Gives a second failure or a late finish time to arrive; the count of one below would
    // otherwise be read too early.
    ferrox::test::runFor(50ms);
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_TRUE(downloads::isCancelled(recorder->failures[0])) << recorder->failures[0].message();
    EXPECT_EQ(recorder->finished, 0);
    EXPECT_EQ(recorder->states.back(), downloads::kDownloadIdle);
    // The ETag in the reply makes the partial one that can be resumed, so here the cancel mode
    // alone decides whether it stays.
    EXPECT_EQ(downloads::hasPartial(target, request.url), c.partialKept);
    if (!c.partialKept) EXPECT_TRUE(folderEntries().empty());
    client->cancel(c.mode);  // once it has ended, nothing
    ferrox::test::runFor(20ms);
    EXPECT_EQ(recorder->failures.size(), 1u);
    std::error_code ec;
    std::filesystem::remove_all(machinePath(kFolder), ec);
  }
}
