// The steps share one Files, which only the writer's sequence touches: a
// step runs after the one before has returned, so none needs a lock.  The
// loop learns of each step only through its result.
#include "downloads/body_writer.h"

#include "downloads/disk_space.h"
#include "downloads/download_client.h"
#include "platform/core/background_queue.h"
#include "platform/core/main_loop.h"
#include "platform/core/path_util.h"
#include "platform/files/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace downloads {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

constexpr size_t kWritebackStep = 2 * 1024 * 1024;

// Runs then(result) on the transfer's lane.
template <typename Result>
void postResult(platform::TransferLane& lane, std::function<void(Result)> then, Result result) {
  lane.post([then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
}

}  // namespace

struct BodyWriter::Files {
  explicit Files(std::string t) : target(std::move(t)) {}
  ~Files() {
    // Only when the writer never finished (a client never started).
    closeBody(body);
    if (resume) closeBody(resume->body);
  }

  const std::string target;
  std::optional<ResumePoint> resume;  // claimed, not yet written to
  BodyFile body;
  std::error_code error;  // the body file could not be made or written
  std::string shortfall;  // the body did not fit
  // The record of a partial a 206 would have continued when the rest did
  // not fit: it is kept as it was.
  std::optional<PartialRecord> unchangedRecord;
  // Bytes written since the body's pages were last handed to writeback.
  size_t unflushed = 0;
};

BodyWriter::BodyWriter(std::string target, platform::TransferLane& lane, platform::BackgroundQueue& pool)
    : files_(std::make_shared<Files>(std::move(target))), lane_(lane), pool_(pool), sequence_(pool) {}
BodyWriter::~BodyWriter() = default;

void BodyWriter::claim(const std::string& url, std::function<void(std::optional<PartialRecord>)> then) {
  FERROX_CHECK_SEQUENCE(laneSequence_);
  sequence_.async([files = files_, lane = &lane_, pool = &pool_, url, then = std::move(then)]() mutable {
    std::optional<PartialRecord> record;
    // At shutdown a partial stays where it is: the transfer would not run.
    if (!pool->stopRequested()) {
      files->resume = claimPartial(files->target, url);
      if (files->resume) record = files->resume->record;
    }
    postResult(*lane, std::move(then), std::move(record));
  });
}

void BodyWriter::open(BodyPlan plan, std::function<void(BodyOpened)> then) {
  FERROX_CHECK_SEQUENCE(laneSequence_);
  sequence_.async([files = files_, lane = &lane_, plan, then = std::move(then)]() mutable {
    Files& f = *files;
    if (plan.needed) {
      const std::optional<uint64_t> available = availableBytes(platform::deletingLastPathComponent(f.target));
      if (std::optional<std::string> shortfall = available ? spaceShortfall(*plan.needed, *available, plan.promised) : std::nullopt) {
        // Nothing is written.  A partial the server would continue is kept
        // as it was; one it would replace is of no use any more.
        if (plan.appending && f.resume) {
          f.body = std::move(f.resume->body);
          f.unchangedRecord = f.resume->record;
        } else if (f.resume) {
          discardBody(f.resume->body);
        }
        f.resume.reset();
        f.shortfall = *shortfall;
        postResult(*lane, std::move(then), BodyOpened{DownloadError::notEnoughSpace, *shortfall});
        return;
      }
    }
    if (f.resume) {
      f.body = std::move(f.resume->body);
      f.resume.reset();
      // A 200 to the Range: the server sends the whole file again.
      if (!plan.appending && (::ftruncate(f.body.fd, 0) != 0 || ::lseek(f.body.fd, 0, SEEK_SET) != 0))
        f.error = lastError();
    } else if (auto body = createBodyFile(f.target, &f.error)) {
      f.body = std::move(*body);
    }
    if (f.error) discardBody(f.body);
    // Without its note the body is only not continued after a kill.
    if (!f.error && plan.resumable) noteRunningBody(f.body, *plan.resumable);
    postResult(*lane, std::move(then), BodyOpened{f.error, {}});
  });
}

void BodyWriter::write(std::vector<char> chunk, std::function<void(std::error_code, std::vector<char>)> then) {
  FERROX_CHECK_SEQUENCE(laneSequence_);
  sequence_.async([files = files_, lane = &lane_, chunk = std::move(chunk), then = std::move(then)]() mutable {
    Files& f = *files;
    std::error_code ec = f.error;
    if (!ec && !f.body.open()) ec = std::make_error_code(std::errc::operation_canceled);
    const char* p = chunk.data();
    size_t left = ec ? 0 : chunk.size();
    while (left > 0) {
      const ssize_t written = ::write(f.body.fd, p, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        ec = f.error = lastError();
        break;
      }
      p += written;
      left -= static_cast<size_t>(written);
    }
    // The disk writes the body while the rest comes, rather than all of it
    // in the final sync: the pages written so far are handed to writeback
    // (without waiting for it) every few MiB.
    if (!ec) {
      f.unflushed += chunk.size();
      if (f.unflushed >= kWritebackStep) {
        f.unflushed = 0;
        ::sync_file_range(f.body.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      }
    }
    lane->post([then = std::move(then), ec, chunk = std::move(chunk)]() mutable { then(ec, std::move(chunk)); });
  });
}

void BodyWriter::startOver() {
  FERROX_CHECK_SEQUENCE(laneSequence_);
  sequence_.async([files = files_] {
    Files& f = *files;
    if (f.resume) discardBody(f.resume->body);
    f.resume.reset();
    discardBody(f.body);
    f.error.clear();
    f.shortfall.clear();
    f.unchangedRecord.reset();
  });
}

void BodyWriter::finish(TransferEnd end, std::function<void(BodyPlaced)> then) {
  FERROX_CHECK_SEQUENCE(laneSequence_);
  sequence_.async([files = files_, lane = &lane_, end = std::move(end), then = std::move(then)]() mutable {
    Files& f = *files;
    // What the files know comes first: a failed write, then the shortfall.
    std::error_code error = f.error                ? f.error
                            : !f.shortfall.empty() ? std::error_code(DownloadError::notEnoughSpace)
                                                   : end.error;
    const bool transportFailure = error && error == end.error && end.transportFailure;
    if (!error && !f.body.open()) error = end.withoutBody;

    if (!error) {
      // On disk before it has its name, and the name on disk before the
      // download is reported finished: a power loss never leaves a short
      // file under the target.
      if (std::error_code synced = platform::syncFile(f.body.fd, f.target))
        error = synced;
      else if (std::error_code closed = closeBody(f.body))
        error = closed;
      else if (std::error_code moved = platform::moveItemDurably(f.body.path, f.target))
        error = moved;
      if (error) {
        discardBody(f.body);
      } else {
        forgetRunningBody(f.body.path);
        f.body.path.clear();
      }
    } else {
      // What came is kept when it can be continued: the answer was the
      // file, and it was cut off (or did not fit) rather than refused.
      struct stat st;
      const bool keep = f.body.open() && !f.error && end.keepable && (!f.shortfall.empty() || transportFailure) &&
                        ::fstat(f.body.fd, &st) == 0 && st.st_size > 0;
      if (keep) {
        PartialRecord record = f.unchangedRecord ? *f.unchangedRecord : end.record;
        record.length = static_cast<uint64_t>(st.st_size);
        keepPartial(f.body, f.target, record);
      } else {
        discardBody(f.body);
      }
    }
    // A partial whose Range was never answered (the server could not be
    // reached) stays as it was, for the next try; an error status ends it.
    if (f.resume) {
      if (transportFailure)
        keepPartial(f.resume->body, f.target, f.resume->record);
      else
        discardBody(f.resume->body);
      f.resume.reset();
    }
    postResult(*lane, std::move(then), BodyPlaced{error, f.shortfall});
  });
}

}  // namespace downloads
