// Value equality for the fuzz targets' oracles: what a read, a write and a
// read again must keep.  Unlike PlistValue's ==, a NaN equals a NaN (a
// list may rightly hold one, and keeps it), a real keeps the sign of its
// zero, and an integer never equals a real.  A date's zero may change its
// sign (the text form has no -0).
#pragma once

#include "platform/plist/plist_value.h"

#include <cmath>

namespace fuzz {

inline bool sameReal(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

inline bool samePlistValue(const platform::PlistValue& a, const platform::PlistValue& b) {
  using Type = platform::PlistValue::Type;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::String:
      return *a.asString() == *b.asString();
    case Type::Integer:
      return a.asInteger()->value == b.asInteger()->value && a.asInteger()->isUnsigned == b.asInteger()->isUnsigned;
    case Type::Real:
      return sameReal(a.asReal()->value, b.asReal()->value);
    case Type::Boolean:
      return *a.asBoolean() == *b.asBoolean();
    case Type::Data:
      return a.asData()->bytes == b.asData()->bytes;
    case Type::Date: {
      const double x = a.asDate()->secondsSince2001, y = b.asDate()->secondsSince2001;
      return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    case Type::Array: {
      const auto& x = *a.asArray();
      const auto& y = *b.asArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!samePlistValue(x[i], y[i])) return false;
      return true;
    }
    case Type::Dict: {
      const auto& x = *a.asDict();
      const auto& y = *b.asDict();
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        const platform::PlistValue* other = y.find(key);
        if (!other || !samePlistValue(value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace fuzz
