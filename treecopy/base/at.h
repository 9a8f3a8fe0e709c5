// Where an entry is for the *at system calls. Not part of the public
// interface.
#pragma once

namespace treecopy::internal {

// A directory held open and the entry's name in it, or AT_FDCWD and the
// entry's whole path.
struct At {
  int fd;
  const char* name;
};

}  // namespace treecopy::internal
