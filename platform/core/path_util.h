// Path text operations, as the service uses them on device paths.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "a/b/c.txt" -> "c.txt"; trailing slashes are ignored; "/" -> "/".
std::string lastPathComponent(std::string_view path);
// The text after the last "." of the last component, without the dot;
// empty when the component has none.  A leading dot counts like any other:
// ".aac" has the extension "aac", and ".hidden" has "hidden".
std::string pathExtension(std::string_view path);
// The path without its extension and the dot before it (".aac" -> "").
std::string deletingPathExtension(std::string_view path);
// The path with its extension replaced by ext (appended when it has none).
std::string replacingPathExtension(std::string_view path, std::string_view ext);
// dir joined with component by exactly one "/".
std::string appendingPathComponent(std::string_view dir, std::string_view component);
// The path without its last component ("/a/b" -> "/a", "b" -> "").
std::string deletingLastPathComponent(std::string_view path);

// True for a plain file name: not empty, no "/", not "." or "..", no NUL.
bool isPlainFileName(std::string_view name);

}  // namespace platform
