#include "platform/plist_codec.h"

#include "platform/plist_limits.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace platform {

namespace {

struct PlistFree {
  void operator()(plist_t p) const {
    if (p) plist_free(p);
  }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

constexpr int kMaxDepth = 512;

std::optional<PlistValue> fromNode(plist_t node, int depth) {
  if (!node || depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PlistValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // libplist keeps negative integers in this type too, as two's
      // complement, so the bits are read back as a signed value.
      return PlistValue(PlistInteger{static_cast<int64_t>(v), false});
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return PlistValue(d);
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::string str = s ? s : "";
      std::free(s);
      return PlistValue(std::move(str));
    }
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_key_val(node, &s);
      std::string str = s ? s : "";
      std::free(s);
      return PlistValue(std::move(str));
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &d, &len);
      std::vector<uint8_t> bytes(d, d + len);
      std::free(d);
      return PlistValue::data(std::move(bytes));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return PlistValue(PlistDate{sec + usec / 1e6});
    }
    case PLIST_ARRAY: {
      PlistArray out;
      const uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
      }
      return PlistValue(std::move(out));
    }
    case PLIST_DICT: {
      PlistDict out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return PlistValue(std::move(out));
      while (true) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        auto value = fromNode(item, depth + 1);
        std::string k = key ? key : "";
        std::free(key);
        if (!value) {
          std::free(it);
          return std::nullopt;
        }
        out.set(std::move(k), std::move(*value));
      }
      std::free(it);
      return PlistValue(std::move(out));
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return PlistValue(PlistInteger{static_cast<int64_t>(v), false});
    }
    default:
      return std::nullopt;
  }
}

plist_t toNode(const PlistValue& v) {
  switch (v.type()) {
    case PlistValue::Type::String:
      return plist_new_string(v.asString()->c_str());
    case PlistValue::Type::Integer:
      return plist_new_uint(v.asInteger()->unsignedValue());
    case PlistValue::Type::Real:
      return plist_new_real(v.asReal()->value);
    case PlistValue::Type::Boolean:
      return plist_new_bool(*v.asBoolean() ? 1 : 0);
    case PlistValue::Type::Data: {
      const auto& b = v.asData()->bytes;
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case PlistValue::Type::Date: {
      const double s = v.asDate()->secondsSince2001;
      const auto sec = static_cast<int32_t>(s);
      return plist_new_date(sec, static_cast<int32_t>((s - sec) * 1e6));
    }
    case PlistValue::Type::Array: {
      plist_t a = plist_new_array();
      for (const auto& item : *v.asArray()) plist_array_append_item(a, toNode(item));
      return a;
    }
    case PlistValue::Type::Dict: {
      plist_t d = plist_new_dict();
      for (const auto& [key, item] : *v.asDict()) plist_dict_set_item(d, key.c_str(), toNode(item));
      return d;
    }
  }
  return nullptr;
}

bool looksLikePlist(const char* data, size_t length) {
  // libplist's XML reader accepts almost anything that starts with '<';
  // anything else it cannot read.  Binary lists start with "bplist".
  size_t i = 0;
  if (length >= 3 && static_cast<unsigned char>(data[0]) == 0xEF && static_cast<unsigned char>(data[1]) == 0xBB &&
      static_cast<unsigned char>(data[2]) == 0xBF)
    i = 3;
  while (i < length && std::strchr(" \t\r\n", data[i])) ++i;
  return i < length && (data[i] == '<' || (length - i >= 6 && std::memcmp(data + i, "bplist", 6) == 0));
}

}  // namespace

std::optional<PlistValue> parsePlist(const void* bytes, size_t length, std::string* error) {
  const char* data = static_cast<const char*>(bytes);
  if (!data || length == 0 || length > std::numeric_limits<uint32_t>::max() || !looksLikePlist(data, length)) {
    if (error) *error = "The data couldn't be read because it isn't in the correct format.";
    return std::nullopt;
  }
  if (!plistWithinLimits(data, length, error)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data, static_cast<uint32_t>(length), &root);
  PlistPtr owner(root);
  if (!root) {
    if (error) *error = "The data couldn't be read because it isn't in the correct format.";
    return std::nullopt;
  }
  auto value = fromNode(root, 0);
  if (!value && error) *error = "The data couldn't be read because it isn't in the correct format.";
  return value;
}

std::optional<std::vector<uint8_t>> writePlistXML(const PlistValue& value, std::string* error) {
  PlistPtr node(toNode(value));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_xml(node.get(), &out, &length);
  if (!out) {
    if (error) *error = "The property list could not be written.";
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(out, out + length);
  plist_to_xml_free(out);
  return bytes;
}

std::optional<std::vector<uint8_t>> writePlistBinary(const PlistValue& value, std::string* error) {
  PlistPtr node(toNode(value));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_bin(node.get(), &out, &length);
  if (!out) {
    if (error) *error = "The property list could not be written.";
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(out, out + length);
  plist_to_bin_free(out);
  return bytes;
}

}  // namespace platform
