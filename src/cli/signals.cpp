/*
 * Turns signals into state that the copy can look at, and words the message for a run that stopped
 * early. A detached thread takes the blocked signals one at a time: a resize adds to a counter,
 * the first SIGINT or SIGTERM requests a stop. Files left incomplete are noted in a list under a
 * mutex, which the stop message reads. Apart from that, it tells whether the process may change
 * file owners.
 */
#include "src/cli/signals.h"

#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "src/cli/quote.h"

namespace treecopy_cli {

namespace {

struct CutShortFiles {
  std::mutex mu;
  std::vector<std::string> paths;
};

CutShortFiles& CutShort() {
  static CutShortFiles files;
  return files;
}

// "'a' is", "'a' and 'b' are", "'a', 'b' and 3 more are": one line however
// many files a copy of many at once had under way.
std::string Named(std::vector<std::string> paths) {
  // Files are noted in whatever order they were cut short; sorting makes the two names shown
  // predictable. At least one path is needed.
  std::sort(paths.begin(), paths.end());
  if (paths.size() == 1) return Quote(paths[0]) + " is";
  if (paths.size() == 2) return Quote(paths[0]) + " and " + Quote(paths[1]) + " are";
  return Quote(paths[0]) + ", " + Quote(paths[1]) + " and " + std::to_string(paths.size() - 2) + " more are";
}

}  // namespace

// The thread keeps using this object, so it must live as long as the process.
StopOnSignals::StopOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGWINCH);
  // Threads inherit the mask, so this must come before others are started; one with the signals
  // unblocked could take them in place of sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached: it waits for as long as the process lives.
  std::thread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGWINCH) {
        resizes_.fetch_add(1);
        continue;
      }
      int none = 0;
      // Only the first signal is stored; a second ends the process at once with the first one's
      // status: 130 after SIGINT, 143 after SIGTERM.
      if (!signal_.compare_exchange_strong(none, sig)) ::_exit(128 + signal_.load());
      source_.request_stop();
    }
  }).detach();
}

void NoteCutShort(const std::string& path) {
  std::lock_guard<std::mutex> lock(CutShort().mu);
  CutShort().paths.push_back(path);
}

std::string StopMessage(int signal) {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(CutShort().mu);
    // Copied, so that sorting and quoting happen outside the lock.
    paths = CutShort().paths;
  }
  const char* const again = "; run the same command again to finish";
  if (signal == 0) return paths.empty() ? "" : "stopped at the first failure: " + Named(paths) + " incomplete";
  const std::string by = std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": ";
  if (paths.empty()) return by + "entries not yet started were left out" + again;
  return by + Named(paths) + " incomplete" + again;
}

bool CanChangeOwners() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // If the kernel does not answer, being root by effective user id decides.
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  // Each element holds 32 capabilities: the division picks the element, the remainder the bit.
  return (data[CAP_CHOWN / 32].effective & (1u << (CAP_CHOWN % 32))) != 0;
}

}  // namespace treecopy_cli
