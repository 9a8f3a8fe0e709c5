// SIGINT and SIGTERM ask the copy to stop: no new entries start, and files
// under way end early, left for the next run to rewrite. A second signal
// ends the process at once. SIGWINCH is counted, for a progress line that
// fits the terminal.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>

namespace treecopy_cli {

class StopOnSignals {
 public:
  // Blocks the three signals in the calling thread (and so in every thread
  // it starts later) and starts a thread that waits for them.
  StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  std::stop_source& source() { return source_; }
  // The signal that asked to stop, or 0.
  int signal() const { return signal_.load(); }
  // How many times the terminal was resized so far.
  const std::atomic<uint64_t>& resizes() const { return resizes_; }

 private:
  std::stop_source source_;
  std::atomic<int> signal_{0};
  std::atomic<uint64_t> resizes_{0};
};

// Records a file that a stop cut short (the copy's error for it is ECANCELED),
// as the command line names it. Process-wide, as the signals are; any thread.
void NoteCutShort(const std::string& path);

// The line that tells of a stop, without "<program>: ": by signal (SIGINT or
// SIGTERM), or, with 0, after a failure (--fail-fast); names what was cut
// short. Empty for 0 when nothing was cut short.
std::string StopMessage(int signal);

// Whether this process may give files away (CAP_CHOWN in its effective set).
bool CanChangeOwners();

}  // namespace treecopy_cli
