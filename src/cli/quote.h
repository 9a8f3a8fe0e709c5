// Names as the command line shows them: quoted so that a shell reads back
// the same bytes, whatever they are.
#pragma once

#include <string>
#include <string_view>

namespace treecopy_cli {

// 'name' for plain printable text, "name" when it holds only a ' among
// the shell's special characters, and runs of $'\n' or $'\377' escapes
// between quoted parts for control characters and bytes that are not UTF-8.
std::string Quote(std::string_view name);

// name as it is when a shell reads it back the same (letters, digits and
// %+,-./@_, with # and ~ past the first byte), else Quote(name): how
// messages that begin with a name show it.
std::string QuoteIfNeeded(std::string_view name);

// The length of the valid UTF-8 character that starts text, or 0 when
// text starts with a byte that does not begin one.
size_t Utf8CharLength(std::string_view text);

}  // namespace treecopy_cli
