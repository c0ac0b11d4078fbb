// What the media web server answers a request with: a head, and a body
// made of texts and byte ranges of one open file.  The file is looked up
// in "/var/mobile/Media/Downloads" beneath the device root (a regular file,
// no link followed), under "/Media/Downloads/" in the request's path.
#pragma once

#include "host_app/media_request.h"
#include "platform/files/confined_open.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hostapp {

struct MediaReply {
  int status = 200;
  std::string head;  // status line and fields, up to and with the blank line
  // Each part: its text, then length bytes of the file from offset.
  struct Part {
    std::string text;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::vector<Part> body;
  std::shared_ptr<platform::FileDescriptor> file;  // what the parts read
  bool close = false;                              // the connection ends after it
  std::string refusal;                             // bad input worth a line in the log; empty otherwise
};

// The reply to a request (which may be refused: 400, 404, 405, 413, 416, or
// 503 when no descriptor is left for its file).
MediaReply replyFor(const MediaRequest& request);
// A reply without a file (an error); closing the connection after it when
// close is set.
MediaReply errorReply(int status, bool close, bool withBody = true);

}  // namespace hostapp
