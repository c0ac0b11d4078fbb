/*
 * Turns a parsed request into a reply head and a list of body parts without reading the file's
 * bytes: a part names an offset and a length, which the connection later reads through the
 * descriptor in the reply. replyFor() checks framing, body, method, path, file and range in that
 * order, and the first check that fails decides the error. For a file reply, Content-Length is
 * added up from the same parts that are sent, so head and body agree.
 */
#include "host_app/media_reply.h"

#include "host_app/byte_ranges.h"
#include "hostapi/host_interfaces.h"
#include "platform/core/path_util.h"
#include "platform/core/text.h"
#include "platform/core/uuid.h"
#include "platform/net/url_escape.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace hostapp {

namespace {

// A status without a case goes out as "Error", in the status line and in the text errorReply()
// sends, so a new status needs its phrase here.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
  }
  return "Error";
}

std::string contentTypeFor(const std::string& name) {
  const std::string ext = platform::asciiLowercased(platform::pathExtension(name));
  if (ext == "m4a") return "audio/mp4";
  if (ext == "aac") return "audio/aac";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  if (ext == "aif" || ext == "aiff") return "audio/aiff";
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

// The decoded part of the target's path below "/Media/Downloads/", when it
// names something that may lie in the directory: not empty, no ".."
// component, no NUL (percentDecode refuses one).
std::optional<std::string> relativePathOf(const std::string& target) {
  std::string_view path = target;
  // The query or fragment is cut off before decoding, so an escaped "%3F" or "%23" stays part of
  // the file name.
  path = path.substr(0, path.find_first_of("?#"));
  const auto decoded = platform::percentDecode(path);
  if (!decoded) return std::nullopt;
  const std::string base = std::string(hostapi::kMediaWebServerPath) + "/";
  // A path equal to the base, slash included, names no file and is turned down by the <=.
  if (decoded->size() <= base.size() || decoded->compare(0, base.size(), base) != 0) return std::nullopt;
  const std::string rel = decoded->substr(base.size());
  size_t i = 0;
  // Each turn takes one component, from i to the next slash or the end. In "a/../b" the second
  // turn has i = 2 and j = 4, two characters that match "..", so the path is refused; "a/..b"
  // passes, its last component being three long.
  while (i <= rel.size()) {
    const size_t j = std::min(rel.find('/', i), rel.size());
    if (j - i == 2 && rel.compare(i, 2, "..") == 0) return std::nullopt;
    i = j + 1;
  }
  return rel;
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
}

// r.last is the position of the last byte itself: the first 100 bytes of 1000 give "bytes
// 0-99/1000".
std::string rangeText(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

}  // namespace

// With withBody false, as for HEAD, Content-Length still states the length of the text although no
// part carries it.
MediaReply errorReply(int status, bool close, bool withBody) {
  MediaReply reply;
  reply.status = status;
  reply.close = close;
  const std::string text = std::string(reasonPhrase(status)) + "\n";
  reply.head = statusLine(status) + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
               "\r\n" + (status == 405 ? "Allow: GET, HEAD\r\n" : "") + (status == 503 ? "Retry-After: 1\r\n" : "") +
               (close ? "Connection: close\r\n" : "") + "\r\n";
  if (withBody) reply.body.push_back({text, 0, 0});
  return reply;
}

MediaReply replyFor(const MediaRequest& request) {
  const bool head = request.method == "HEAD";
  bool close = !request.keepAlive();
  // A body whose end is ambiguous: nothing after this head on the
  // connection can be trusted to be a request of its own.
  std::string framing;
  if (!hasUnambiguousFraming(request, &framing)) {
    MediaReply reply = errorReply(400, true, !head);
    reply.refusal = "bad request framing: " + framing + "; connection closed";
    return reply;
  }
  // Bodies are never read: a request with one ends its connection.
  const auto length = request.field("Content-Length");
  // The value is compared as text, so "0" alone counts as no body. Closing matters because body
  // bytes left in the stream would be taken for the next request head.
  if ((length && *length != "0") || request.field("Transfer-Encoding")) return errorReply(413, true, !head);
  // HEAD does not reach this reply, so its body stays on.
  if (request.method != "GET" && !head) return errorReply(405, close);

  const auto rel = relativePathOf(request.target);
  if (!rel) return errorReply(404, close, !head);
  const std::string devicePath = std::string(hostapi::kMediaDownloadsDirectory) + "/" + *rel;
  std::error_code ec;
  uint64_t size = 0;
  platform::FileDescriptor fd = platform::openRegularFileForReading(devicePath, &ec, &size);
  if (!fd) {
    // Out of descriptors is the server's trouble, not a missing file.
    if (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system) {
      MediaReply reply = errorReply(503, true, !head);
      reply.refusal = "cannot open the file: " + ec.message();
      return reply;
    }
    // Whatever else kept the file from opening is told to the client as 404, with no refusal text
    // and so no log line.
    return errorReply(404, close, !head);
  }

  ResolvedRanges ranges;
  if (const auto range = request.field("Range")) ranges = resolveByteRanges(*range, size);
  if (ranges.kind == ResolvedRanges::Kind::unsatisfiable) {
    MediaReply reply = errorReply(416, close, !head);
    // The head ends with the "\r\n" of its blank line; inserting two characters before the end
    // puts the field behind the others and ahead of that line.
    reply.head.insert(reply.head.size() - 2, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
    if (!ranges.refusal.empty()) reply.refusal = "Range refused: " + ranges.refusal;
    return reply;
  }

  MediaReply reply;
  reply.close = close;
  // The descriptor closes when the last holder lets go, which the connection does by resetting its
  // reply.
  reply.file = std::make_shared<platform::FileDescriptor>(std::move(fd));
  const std::string type = contentTypeFor(devicePath);
  std::string fields = "Accept-Ranges: bytes\r\n";
  uint64_t contentLength = 0;
  if (ranges.kind == ResolvedRanges::Kind::whole) {
    reply.status = 200;
    fields += "Content-Type: " + type + "\r\n";
    // An empty file gives a part of length 0, for which the connection reads nothing.
    reply.body.push_back({"", 0, size});
    contentLength = size;
  } else if (ranges.ranges.size() == 1) {
    reply.status = 206;
    const ByteRange& r = ranges.ranges.front();
    fields += "Content-Type: " + type + "\r\nContent-Range: " + rangeText(r, size) + "\r\n";
    // Both ends are included, hence the + 1: 100 to 199 is 199 - 100 + 1 = 100 bytes.
    reply.body.push_back({"", r.first, r.last - r.first + 1});
    contentLength = r.last - r.first + 1;
  } else {
    reply.status = 206;
    // A fresh UUID without its hyphens separates the parts; a delimiter that also occurred in the
    // file's bytes would cut a part short for the client.
    std::string boundary = platform::makeUUIDString();
    boundary.erase(std::remove(boundary.begin(), boundary.end(), '-'), boundary.end());
    fields += "Content-Type: multipart/byteranges; boundary=" + boundary + "\r\n";
    for (const ByteRange& r : ranges.ranges) {
      // The opening "\r\n" belongs to the delimiter: it ends the file bytes of the part before.
      MediaReply::Part part{
          "\r\n--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + rangeText(r, size) + "\r\n\r\n",
          r.first, r.last - r.first + 1};
      // Counted before the move below, which may leave part.text empty.
      contentLength += part.text.size() + part.length;
      reply.body.push_back(std::move(part));
    }
    reply.body.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
    contentLength += reply.body.back().text.size();
  }
  reply.head = statusLine(reply.status) + fields + "Content-Length: " + std::to_string(contentLength) + "\r\n" +
               (close ? "Connection: close\r\n" : "") + "\r\n";
  // Dropped only now, so that HEAD announces the length GET would have sent.
  if (head) reply.body.clear();
  return reply;
}

}  // namespace hostapp
