// Small helpers on ASCII text: comparison regardless of case, HTTP tokens
// and trimming.  Header names, URL schemes, tokens and configuration lines
// are all ASCII; these do not depend on the locale.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Spaces and tabs: the blanks around HTTP field values and list items.
inline constexpr std::string_view kBlanks = " \t";
// Blanks and line breaks.
inline constexpr std::string_view kWhiteSpace = " \t\r\n";

// c with an ASCII capital letter made small; anything else as it is.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// text with every ASCII capital letter made small.
std::string asciiLowercased(std::string_view text);

// Whether a and b are the same but for the case of ASCII letters.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Whether text begins with prefix, the case of ASCII letters aside.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

// Whether text is an HTTP token (a method, a field name): one or more
// letters, digits and "!#$%&'*+-.^_`|~".
bool isHttpToken(std::string_view text);

// text without the characters of `what` (blanks unless told) at its start
// and its end.
std::string_view trimmed(std::string_view text, std::string_view what = kBlanks);

// The shortest "%g" text that reads back as d: "0.1", "2.5", "1e+20".
std::string shortestReal(double d);

// text for a quoted XML attribute value: "&", "<", ">" and '"' as entities.
std::string xmlAttributeEscaped(std::string_view text);

}  // namespace platform
