// Lexical path handling: no call here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace treecopy {

// Cleans a path lexically: runs of "/" become one, "." elements go, ".."
// removes the element before it (and is dropped right after the root), no
// trailing "/" except on the root itself; an empty result becomes ".".
std::string CleanPath(std::string_view path);

// Puts one "/" between the two parts and cleans the result. An empty part
// adds nothing; two empty parts give "".
std::string JoinPath(std::string_view first, std::string_view second);

// The path without its last element, cleaned ("." for a bare name).
std::string ParentPath(std::string_view path);

}  // namespace treecopy
