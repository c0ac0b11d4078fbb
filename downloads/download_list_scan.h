// A download list in the XML encoding, split into its records' bytes
// without reading their values, so that an update parses only the records
// of the titles it changes and writes every other record back as the very
// bytes it read: one pass over the file each way, whatever its size.
//
// The scan checks the whole list's structure: the plist and array around
// it, and in every record balanced elements of the property-list XML
// vocabulary (no attributes, no text in dictionaries and arrays, keys and
// values in pairs, only the predefined and numeric entities).  A list it
// cannot split with certainty (another encoding, a comment, CDATA, a
// DOCTYPE with declarations of its own, anything unexpected) is left to the
// whole-list reader (scan() gives none).  The values of records the update
// does not touch are not checked: such a record goes back as it came.
#pragma once

#include "platform/plist/plist_value.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace downloads {

class ScannedList {
 public:
  // bytes: the list file's bytes as UTF-8 (listBytesAsUTF8), taken over
  // when the scan succeeds (and left as they are when not).  Only the
  // positions of the titles asked for are noted.
  static std::optional<ScannedList> scan(std::vector<uint8_t>& bytes, const std::vector<std::string>& titles);

  size_t size() const { return records_.size(); }
  // The positions of the records whose "title" is title (one of those
  // asked for), in list order.
  const std::vector<size_t>* positionsOf(const std::string& title) const;
  // The record at i, read in full; none when it does not read (the list is
  // then no list).  Read once, kept.
  const platform::PlistValue* record(size_t i);
  // The record at i becomes value; it is written in the XML encoding.
  void replace(size_t i, platform::PlistValue value);

  // The list with its replacements, every other byte as it came; none when
  // a replacement cannot be written as XML (writeProblem says why).
  std::optional<std::vector<uint8_t>> bytes(std::string* writeProblem) const;

 private:
  struct Record {
    size_t begin = 0, end = 0;  // the element's bytes
    std::optional<platform::PlistValue> value;
    bool read = false;
    bool replaced = false;
  };
  std::vector<uint8_t> bytes_;
  std::vector<Record> records_;
  std::map<std::string, std::vector<size_t>, std::less<>> titles_;
};

}  // namespace downloads
