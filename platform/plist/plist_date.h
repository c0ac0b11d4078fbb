// Property-list dates in their text form, "YYYY-MM-DDTHH:MM:SS[.fff]Z" (UTC, the
// proleptic Gregorian calendar), as seconds since 2001-01-01T00:00:00Z.
// Years 1 to 9999 are representable; the binary form holds any double.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Reads the text form (a fraction of a second, ".123", is taken too: the
// result is the double nearest to the decimal number of seconds).  None
// for anything else, or a field out of its range.
std::optional<double> plistDateFromText(std::string_view text);
// The text form, with as many digits of a fraction as it takes to read
// back as the same double (none for a whole second); none when its year is
// outside 1..9999 (or seconds is not finite).
std::optional<std::string> plistDateText(double secondsSince2001);

}  // namespace platform
