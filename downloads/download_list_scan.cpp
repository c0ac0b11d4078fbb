#include "downloads/download_list_scan.h"

#include "platform/core/text.h"
#include "platform/plist/plist_codec.h"
#include "protocol/command_payloads.h"

#include <cstring>

namespace downloads {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Kind { container, leaf, empty };

// The elements of the property-list XML vocabulary.
std::optional<Kind> kindOf(std::string_view name) {
  if (name == "dict" || name == "array") return Kind::container;
  if (name == "key" || name == "string" || name == "integer" || name == "real" || name == "date" || name == "data")
    return Kind::leaf;
  if (name == "true" || name == "false") return Kind::empty;
  return std::nullopt;
}

void appendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Character data with its references resolved; none for a reference XML
// does not define (the document would not parse) or a carriage return
// (which XML turns into a line feed: left to the whole-list reader).
std::optional<std::string> decodeText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r' || c == '<' || c == '>') {
      if (c == '>') {
        out += c;
        continue;
      }
      return std::nullopt;
    }
    if (c != '&') {
      out += c;
      continue;
    }
    const size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view ref = raw.substr(i + 1, semi - i - 1);
    if (ref == "amp")
      out += '&';
    else if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "quot")
      out += '"';
    else if (ref == "apos")
      out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      uint32_t value = 0;
      for (char d : digits) {
        uint32_t v;
        if (d >= '0' && d <= '9')
          v = static_cast<uint32_t>(d - '0');
        else if (hex && d >= 'a' && d <= 'f')
          v = static_cast<uint32_t>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F')
          v = static_cast<uint32_t>(d - 'A' + 10);
        else
          return std::nullopt;
        value = value * (hex ? 16 : 10) + v;
      }
      // What XML allows as a character.
      if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ||
          (value < 0x20 && value != 0x9 && value != 0xA && value != 0xD) || value == 0xFFFE || value == 0xFFFF)
        return std::nullopt;
      if (value == 0xD) return std::nullopt;
      appendUTF8(out, value);
    } else {
      return std::nullopt;
    }
    i = semi;
  }
  return out;
}

// Whether text is UTF-8 throughout and holds only characters XML allows
// (no control character but tab, line feed and carriage return, no U+FFFE
// or U+FFFF), as an XML reader demands of the whole document, the records
// an update does not touch included.
bool isXmlText(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Eight bytes at a time while they are ASCII and none is below 0x20
    // (the subtraction borrows into a byte's high bit only from a byte
    // under 0x20, given that none has its high bit set).
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0 && ((word - 0x2020202020202020ull) & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      // A run of ASCII with its line breaks and tabs, byte by byte.
      for (; i < n && p[i] < 0x80; ++i)
        if (p[i] < 0x20 && p[i] != '\t' && p[i] != '\n' && p[i] != '\r') return false;
      continue;
    }
    size_t extra;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
      return false;
    i += extra + 1;
  }
  return true;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool startsWith(std::string_view prefix) const { return s_.substr(pos_, prefix.size()) == prefix; }
  bool atEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }

  // "<?xml ...?>" naming UTF-8 or no encoding.
  bool declaration() {
    if (!startsWith("<?xml")) return true;
    const size_t end = s_.find("?>", pos_);
    if (end == std::string_view::npos) return false;
    const std::string_view decl = s_.substr(pos_, end - pos_);
    const size_t key = decl.find("encoding");
    if (key != std::string_view::npos) {
      const size_t open = decl.find_first_of("\"'", key);
      if (open == std::string_view::npos) return false;
      const size_t close = decl.find(decl[open], open + 1);
      if (close == std::string_view::npos) return false;
      if (!platform::equalsIgnoringCase(decl.substr(open + 1, close - open - 1), "UTF-8")) return false;
    }
    pos_ = end + 2;
    return true;
  }

  // "<!DOCTYPE ...>" without an internal subset.
  // A document type declaration as XML defines it, without an internal
  // subset: "<!DOCTYPE" S Name (S ExternalID)? S? ">", where ExternalID is
  // "SYSTEM" S SystemLiteral or "PUBLIC" S PubidLiteral S SystemLiteral.
  // Anything else (an internal subset too) is left to the whole-list
  // reader, which knows what it may refuse.
  bool doctype() {
    if (!startsWith("<!DOCTYPE")) return true;
    pos_ += sizeof "<!DOCTYPE" - 1;
    if (!blanks() || !name()) return false;
    const bool spaced = blanks();
    if (spaced && (startsWith("SYSTEM") || startsWith("PUBLIC"))) {
      const bool isPublic = startsWith("PUBLIC");
      pos_ += 6;
      if (!blanks()) return false;
      if (isPublic && (!literal(true) || !blanks())) return false;
      if (!literal(false)) return false;
      blanks();
    }
    if (!startsWith(">")) return false;
    ++pos_;
    return true;
  }

  // One or more blanks, skipped; false when there is none.
  bool blanks() {
    const size_t was = pos_;
    skipSpace();
    return pos_ > was;
  }

  // A name of ASCII letters, digits and ".-_:" that does not begin with a
  // digit, "." or "-" (the names a property list's declaration uses).
  bool name() {
    auto first = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; };
    auto rest = [&](char c) { return first(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; };
    if (atEnd() || !first(s_[pos_])) return false;
    while (!atEnd() && rest(s_[pos_])) ++pos_;
    return true;
  }

  // A quoted literal; a public identifier holds only the characters XML
  // allows there.
  bool literal(bool publicId) {
    if (atEnd() || (s_[pos_] != '"' && s_[pos_] != '\'')) return false;
    const char quote = s_[pos_];
    const size_t close = s_.find(quote, pos_ + 1);
    if (close == std::string_view::npos) return false;
    if (publicId)
      for (size_t i = pos_ + 1; i < close; ++i) {
        const char c = s_[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '\r' || c == '\n' || std::strchr("-'()+,./:=?;!*#@$_%", c) != nullptr;
        if (!ok || c == '\0') return false;
      }
    pos_ = close + 1;
    return true;
  }

  // "<name>" or "<name attributes>", with what comes between.
  bool openTag(std::string_view name, bool allowAttributes, bool* empty) {
    if (!startsWith("<") || s_.substr(pos_ + 1, name.size()) != name) return false;
    size_t p = pos_ + 1 + name.size();
    if (p >= s_.size()) return false;
    if (s_[p] != '>' && s_[p] != '/' && !(allowAttributes && isSpace(s_[p]))) return false;
    const size_t end = s_.find('>', p);
    if (end == std::string_view::npos) return false;
    *empty = s_[end - 1] == '/';
    if (!allowAttributes && end != p + (*empty ? 1 : 0)) return false;
    pos_ = end + 1;
    return true;
  }

  bool closeTag(std::string_view name) {
    if (!startsWith("</") || s_.substr(pos_ + 2, name.size()) != name) return false;
    size_t p = pos_ + 2 + name.size();
    while (p < s_.size() && isSpace(s_[p])) ++p;
    if (p >= s_.size() || s_[p] != '>') return false;
    pos_ = p + 1;
    return true;
  }

  // One element of a record from here; its title when it is a dictionary
  // with a string "title" of its own.  False when it is not one this scan
  // can vouch for.
  bool element(std::optional<std::string>* title) {
    // Text is decoded only where it is needed: the record's keys and its
    // title; elsewhere its references are only checked.
    auto decodeIfNeeded = [](std::string_view raw) -> std::optional<std::string> {
      if (raw.find('&') == std::string_view::npos && raw.find('\r') == std::string_view::npos) return std::string(raw);
      return decodeText(raw);
    };
    struct Frame {
      std::string_view name;
      Kind kind;
      bool isDict = false;
      bool wantKey = true;  // in a dictionary: the next child is a key
      size_t textBegin = 0;
      bool hasChild = false;
    };
    std::vector<Frame> stack;
    bool titleKeyPending = false;  // the record's last key was "title"
    bool titleSeen = false;
    while (true) {
      const size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) return false;
      if (!stack.empty()) {
        const Frame& top = stack.back();
        if (top.kind == Kind::container) {
          for (size_t i = pos_; i < lt; ++i)
            if (!isSpace(s_[i])) return false;
        } else if (top.kind == Kind::empty && lt != pos_) {
          return false;
        }
      } else if (lt != pos_) {
        return false;
      }
      pos_ = lt;
      if (s_.size() - pos_ < 3) return false;
      if (s_[pos_ + 1] == '!' || s_[pos_ + 1] == '?') return false;  // a comment, CDATA, a processing instruction
      const size_t gt = s_.find('>', pos_);
      if (gt == std::string_view::npos) return false;
      if (s_[pos_ + 1] == '/') {
        std::string_view name = s_.substr(pos_ + 2, gt - pos_ - 2);
        while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
        if (stack.empty() || stack.back().name != name) return false;
        Frame done = stack.back();
        stack.pop_back();
        if (done.isDict && !done.wantKey) return false;  // a key without its value
        const std::string_view text = s_.substr(done.textBegin, pos_ - done.textBegin);
        pos_ = gt + 1;
        if (done.kind == Kind::leaf) {
          const bool inRecord = stack.size() == 1 && stack.back().isDict;
          if (inRecord && done.name == "key") {
            const bool plain = text.find('&') == std::string_view::npos && text.find('\r') == std::string_view::npos;
            if (plain) {
              titleKeyPending = text == protocol::kTitleKey;
            } else {
              std::optional<std::string> key = decodeText(text);
              if (!key) return false;
              titleKeyPending = *key == protocol::kTitleKey;
            }
            if (titleKeyPending && titleSeen) return false;  // a second "title": left to the reader
            if (titleKeyPending) titleSeen = true;
          } else if (inRecord && titleKeyPending) {
            titleKeyPending = false;
            if (done.name == "string") {
              std::optional<std::string> decoded = decodeIfNeeded(text);
              if (!decoded) return false;
              *title = std::move(*decoded);
            } else if (text.find('&') != std::string_view::npos && !decodeText(text)) {
              return false;
            }
          } else if (text.find('&') != std::string_view::npos && !decodeText(text)) {
            return false;
          }
        } else if (stack.size() == 1 && stack.back().isDict) {
          titleKeyPending = false;
        }
        if (stack.empty()) return true;
        continue;
      }
      // A start tag: a name of the vocabulary and nothing else.
      const bool empty = s_[gt - 1] == '/';
      const std::string_view name = s_.substr(pos_ + 1, gt - pos_ - 1 - (empty ? 1 : 0));
      const std::optional<Kind> kind = kindOf(name);
      if (!kind) return false;
      if (!stack.empty()) {
        Frame& parent = stack.back();
        if (parent.kind != Kind::container) return false;
        if (parent.isDict) {
          if (parent.wantKey != (name == "key")) return false;
          parent.wantKey = !parent.wantKey;
        }
        parent.hasChild = true;
      }
      pos_ = gt + 1;
      if (empty) {
        if (stack.size() == 1 && stack.back().isDict) {
          if (name == "key") {
            titleKeyPending = false;  // an empty key is ""
          } else if (titleKeyPending) {
            titleKeyPending = false;
            if (name == "string") *title = std::string();
          }
        }
        if (stack.empty()) return true;
        continue;
      }
      stack.push_back(Frame{name, *kind, name == "dict", true, pos_, false});
    }
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<ScannedList> ScannedList::scan(std::vector<uint8_t>& bytes, const std::vector<std::string>& titles) {
  ScannedList list;
  for (const auto& t : titles) list.titles_.emplace(t, std::vector<size_t>());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!isXmlText(text)) return std::nullopt;
  Scanner sc(text);
  sc.skipSpace();
  if (!sc.declaration()) return std::nullopt;
  sc.skipSpace();
  if (!sc.doctype()) return std::nullopt;
  sc.skipSpace();
  bool empty = false;
  if (!sc.openTag("plist", true, &empty) || empty) return std::nullopt;
  // What comes before the records (the declaration, the document type,
  // the plist element's attributes) is only skimmed above; the whole-list
  // reader judges it, on the same opening with an empty list after it.
  {
    std::string opening(text.substr(0, sc.pos()));
    opening += "<array/></plist>";
    const std::optional<platform::PlistValue> value = platform::parsePlist(opening);
    if (!value || !value->asArray()) return std::nullopt;
  }
  // "]]>" may not stand in text (and no CDATA section, where it would
  // belong, passes this scan).
  if (text.find("]]>", sc.pos()) != std::string_view::npos) return std::nullopt;
  sc.skipSpace();
  if (!sc.openTag("array", false, &empty)) return std::nullopt;
  if (!empty) {
    while (true) {
      sc.skipSpace();
      if (sc.startsWith("</")) break;
      Record record;
      record.begin = sc.pos();
      std::optional<std::string> title;
      if (!sc.element(&title)) return std::nullopt;
      record.end = sc.pos();
      if (title)
        if (auto it = list.titles_.find(*title); it != list.titles_.end()) it->second.push_back(list.records_.size());
      list.records_.push_back(std::move(record));
    }
    if (!sc.closeTag("array")) return std::nullopt;
  }
  sc.skipSpace();
  if (!sc.closeTag("plist")) return std::nullopt;
  sc.skipSpace();
  if (!sc.atEnd()) return std::nullopt;
  list.bytes_ = std::move(bytes);
  return list;
}

const std::vector<size_t>* ScannedList::positionsOf(const std::string& title) const {
  auto it = titles_.find(title);
  return it == titles_.end() || it->second.empty() ? nullptr : &it->second;
}

const platform::PlistValue* ScannedList::record(size_t i) {
  Record& r = records_[i];
  if (!r.read) {
    r.read = true;
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    doc.append(reinterpret_cast<const char*>(bytes_.data()) + r.begin, r.end - r.begin);
    doc += "</plist>";
    r.value = platform::parsePlist(doc);
  }
  return r.value ? &*r.value : nullptr;
}

void ScannedList::replace(size_t i, platform::PlistValue value) {
  Record& r = records_[i];
  r.value = std::move(value);
  r.read = true;
  r.replaced = true;
}

std::optional<std::vector<uint8_t>> ScannedList::bytes(std::string* writeProblem) const {
  std::vector<uint8_t> out;
  out.reserve(bytes_.size() + 4096);
  size_t at = 0;
  for (const Record& r : records_) {
    if (!r.replaced) continue;
    // The record as the writer writes an element of a list: the lines of
    // "<array>\n\t<dict>...\n\t</dict>\n</array>" between the array's tags,
    // without the first indent (what stood before the record stays).
    auto doc = platform::writePlistXML(platform::PlistValue(platform::PlistArray{*r.value}), writeProblem);
    if (!doc) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(doc->data()), doc->size());
    const size_t open = text.find("<array>\n\t");
    const size_t close = text.rfind("\n</array>");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 9) return std::nullopt;
    out.insert(out.end(), bytes_.begin() + static_cast<long>(at), bytes_.begin() + static_cast<long>(r.begin));
    out.insert(out.end(), doc->begin() + static_cast<long>(open + 9), doc->begin() + static_cast<long>(close));
    at = r.end;
  }
  out.insert(out.end(), bytes_.begin() + static_cast<long>(at), bytes_.end());
  return out;
}

}  // namespace downloads
