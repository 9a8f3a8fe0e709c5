#include "treecopy/runtime/descriptor_budget.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace treecopy {

int64_t FreeDescriptors(int64_t enough) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return enough;
  // poll reports POLLNVAL for every number that is not an open descriptor.
  constexpr int64_t kChunk = 1024;
  struct pollfd fds[kChunk];
  int64_t free = 0;
  int64_t top = static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
  while (top > 0 && free < enough) {
    const int64_t n = std::min(kChunk, top);
    for (int64_t i = 0; i < n; ++i) fds[i] = {static_cast<int>(top - n + i), 0, 0};
    int rc;
    do {
      rc = ::poll(fds, static_cast<nfds_t>(n), 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return enough;  // cannot tell: assume plenty, as without a budget
    for (int64_t i = 0; i < n; ++i) free += (fds[i].revents & POLLNVAL) != 0;
    top -= n;
  }
  return std::min(free, enough);
}

}  // namespace treecopy
