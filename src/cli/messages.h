// The words for a failed entry, as cp puts them for the same failure
// ("cannot open 'x' for reading: Permission denied"), built from the
// parts the library's error keeps: its operation, path and errno.
#pragma once

#include <string>

#include "treecopy/error.h"

namespace treecopy_cli {

// The message, without the program's name, for error met copying src to
// dest. It names the path the error is about (the entry's src when the
// error names none), quoted, so it is one line of printable text whatever
// bytes the names hold. preserving_mode: a failed chmod is "preserving
// permissions", else "setting permissions".
std::string CpMessage(const std::string& src, const std::string& dest, const treecopy::Error& error,
                      bool preserving_mode = false);

// The system's reason for err as cp prints it: glibc's description
// ("Permission denied"), "Unknown error N" for a number it lacks.
std::string Strerror(int err);

}  // namespace treecopy_cli
