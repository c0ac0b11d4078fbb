// libFuzzer target: a partial's record as read back from the download
// directory (outside input: any bytes can stand there).  A record that
// reads must name a partial of its own download's form, inside the
// directory, and hold a length within the whole body's.
#include "downloads/download_files.h"
#include "platform/core/path_util.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto stored = downloads::decodePartialRecord(data, size);
  if (!stored) return 0;
  const std::string& file = stored->partialFile;
  const std::string& name = stored->record.outputFilename;
  if (!platform::isPlainFileName(file) || file.size() > downloads::kFileNameLimit || file[0] != '.' ||
      file.find('/') != std::string::npos)
    std::abort();
  if (!platform::isPlainFileName(name) || stored->record.length == 0 || stored->record.validator.empty()) std::abort();
  if (stored->record.totalLength && *stored->record.totalLength < stored->record.length) std::abort();
  // The record written back reads the same.
  const auto bytes = downloads::encodePartialRecord(stored->record, file);
  const auto again = downloads::decodePartialRecord(bytes.data(), bytes.size());
  if (!again || again->partialFile != file || again->record.url != stored->record.url ||
      again->record.length != stored->record.length || again->record.totalLength != stored->record.totalLength)
    std::abort();
  return 0;
}
