// URL text: percent-escaping of paths, URL references and file URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// text in UTF-8 with every byte other than a letter, a digit, "-", ".",
// "_", "~", ":" or "/" written as "%" and two upper-case hexadecimal
// digits ("%" itself, "#", "?" and spaces included).
std::string percentEscapePath(std::string_view text);

// "%XX" sequences decoded to their bytes; none when a "%" is not followed
// by two hexadecimal digits or the result would hold a NUL.
std::optional<std::string> percentDecode(std::string_view text);
// The same, but a "%" not followed by two hexadecimal digits is kept as it
// stands ("100%" and "a%zz" read as they are); none still for a NUL.
std::optional<std::string> percentDecodeKeepingStrayPercents(std::string_view text);

// Whether text reads as a URL reference: URL characters only, every "%"
// followed by two hexadecimal digits, and a scheme, when the text has one
// (letters, digits, "+", "-", "." before the first ":" ahead of any "/"),
// that begins with a letter.  A reference without a scheme ("/a/b.m4a")
// is one: it simply names no host.
bool isURLReference(std::string_view text);

// The "file://" URL of an absolute path, escaped as above.
std::string fileURLForPath(std::string_view path);
// The decoded path of a "file://" URL (empty host or "localhost"); none
// for any other URL.
std::optional<std::string> pathForFileURL(std::string_view url);

}  // namespace platform
