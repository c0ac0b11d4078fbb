/*
 * Converts between the text form of a date and a count of seconds from the start of 2001, going
 * through whole days and a second of the day. Both directions keep the fraction as decimal digits
 * beside an integer of whole seconds, so it is not rounded on its own. Whole seconds are rounded
 * down, towards the past, so that the fraction is added forwards even before 2001. The calendar
 * helpers rely on their callers for valid months and days.
 */
#include "platform/plist/plist_date.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

namespace {

// Days from 1970-01-01 to the civil date, and back (after H. Hinnant's
// algorithms, valid for every year of the proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 2001-01-01 becomes day 306 of year
  // 2000, in era 5: 5 * 146097 + 306 - 719468 = 11323, the value of kReferenceDay.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // falls in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Reverses the steps of daysFromCivil: 11323 gives era 5 and day 306 of it, hence year 2000
  // counted from March, month index 10 and day 1, which is 2001-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The leap days passed so far are taken out before dividing by 365; without that the last days
  // of a year would drift into the next.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, as it indexes the table.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// 2001-01-01 in days since 1970-01-01.
constexpr int64_t kReferenceDay = 11323;

bool digits(std::string_view text, size_t at, size_t count, unsigned& value) {
  // Wants exactly count digits, so signs and spaces are refused. On failure value may hold a
  // partial number.
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// The double nearest to whole + 0.fraction (fraction: its decimal digits),
// rounded once, as from_chars rounds the decimal number it spells.
double secondsWithFraction(int64_t whole, std::string_view fraction) {
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Dropping trailing zeros makes ".000" a whole second. It also keeps the complement below
  // correct: its last digit is 10 minus a digit that must not be 0.
  if (fraction.empty()) return static_cast<double>(whole);
  std::string number;
  if (whole >= 0) {
    number = std::to_string(whole) + "." + std::string(fraction);
  } else {
    // whole + 0.f = -((-whole - 1) + (1 - 0.f)); 1 - 0.f has as many digits.
    std::string complement(fraction);
    // For whole -2 and fraction 25 the digits become 10 - 5 and 9 - 2, so the number spelled is
    // -1.75.
    int borrow = 0;
    for (size_t i = complement.size(); i-- > 0;) {
      int digit = (i + 1 == complement.size() ? 10 : 9) - (fraction[i] - '0') - borrow;
      borrow = 0;
      if (digit < 0) {
        digit += 10;
        borrow = 1;
      }
      complement[i] = static_cast<char>('0' + digit);
    }
    number = "-" + std::to_string(-whole - 1) + "." + complement;
  }
  double value = 0;
  std::from_chars(number.data(), number.data() + number.size(), value);
  return value;
}

}  // namespace

std::optional<double> plistDateFromText(std::string_view text) {
  unsigned year, month, day, hour, minute, second;
  // Twenty characters is the length without a fraction; testing it before text[4] keeps every
  // fixed index inside the text.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
    return std::nullopt;
  size_t at = 19;
  std::string_view fraction;
  if (text[at] == '.') {
    const size_t first = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return std::nullopt;
    fraction = text.substr(first, at - first);
  }
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  // The month is tested before daysInMonth uses it. A leap second, written as 60, is refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  const int64_t days = daysFromCivil(year, month, day) - kReferenceDay;
  // 2000-12-31T23:59:59.5Z is day -1, so whole is -86400 + 86399 = -1 and the result is -0.5.
  return secondsWithFraction(days * 86400 + hour * 3600 + minute * 60 + second, fraction);
}

std::optional<std::string> plistDateText(double secondsSince2001) {
  if (!std::isfinite(secondsSince2001)) return std::nullopt;
  // Years 1 to 9999 lie well inside +-2^48 seconds.
  if (std::fabs(secondsSince2001) > 281474976710656.0) return std::nullopt;
  // The shortest decimal that reads back as the same double; its whole
  // part is the double's whole second (a decimal with a fraction is never
  // an integer's nearest, integers of this range being doubles).
  char number[1200];
  // Fixed notation rules out an exponent, which the split at the point could not handle. A tiny
  // value such as 1e-300 then spells hundreds of digits.
  const auto [end, ec] = std::to_chars(number, number + sizeof number, secondsSince2001, std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  std::string_view decimal(number, static_cast<size_t>(end - number));
  const bool negative = decimal.front() == '-';
  if (negative) decimal.remove_prefix(1);
  const size_t point = decimal.find('.');
  std::string_view wholeDigits = decimal.substr(0, point);
  std::string fraction(point == std::string_view::npos ? std::string_view() : decimal.substr(point + 1));
  int64_t seconds = 0;
  std::from_chars(wholeDigits.data(), wholeDigits.data() + wholeDigits.size(), seconds);
  if (negative) {
    // For -1.75 the second becomes -2 and the fraction .25. Negative zero has no fraction and
    // stays at second 0.
    seconds = -seconds;
    if (!fraction.empty()) {
      // -(w.f) = -(w + 1) + (1 - 0.f).
      --seconds;
      int borrow = 0;
      const std::string digitsOfFraction = fraction;
      for (size_t i = fraction.size(); i-- > 0;) {
        int digit = (i + 1 == fraction.size() ? 10 : 9) - (digitsOfFraction[i] - '0') - borrow;
        borrow = 0;
        if (digit < 0) {
          digit += 10;
          borrow = 1;
        }
        fraction[i] = static_cast<char>('0' + digit);
      }
    }
  }
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // The remainder of a negative count is negative: second -1 becomes 86399 of the day before.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days + kReferenceDay, year, month, day);
  // Checked after the fraction moved the second down, so an instant just before year 1 is refused.
  if (year < 1 || year > 9999) return std::nullopt;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(year), month, day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out(buffer);
  if (!fraction.empty()) out += "." + fraction;
  return out + "Z";
}

}  // namespace platform
