// Entries made as links to their sources instead of copies (Made).

#include <fcntl.h>
#include <unistd.h>

#include "treecopy/engine/kinds.h"

namespace treecopy::internal {

Error MakeLinkInstead(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk) {
  if (options.made == Made::HardLinks) {
    // The entry itself, never where a link leads.
    if (RetryEintr([&] { return ::linkat(walk.src_at.fd, walk.src_at.name, walk.dest_at.fd, walk.dest_at.name, 0); }) !=
        0) {
      return Error::Paths("link", src, dest, errno);
    }
    Count(options, &Progress::hard_links);
    Decide(walk.note, Done::Linked);
    return Error();
  }
  if (RetryEintr([&] { return ::symlinkat(src.c_str(), walk.dest_at.fd, walk.dest_at.name); }) != 0) {
    return Error::Paths("symlink", src, dest, errno).About("symlink-to", dest, src);
  }
  Count(options, &Progress::symlinks);
  Decide(walk.note, Done::Made);
  return Error();
}

}  // namespace treecopy::internal
