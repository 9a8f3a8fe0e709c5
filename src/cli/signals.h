// SIGINT and SIGTERM ask the copy to stop: no new entries start, started
// ones end. A second signal ends the process at once.
#pragma once

#include <atomic>
#include <stop_token>

namespace treecopy_cli {

class StopOnSignals {
 public:
  // Blocks both signals in the calling thread (and so in every thread it
  // starts later) and starts a thread that waits for them.
  StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  std::stop_source& source() { return source_; }
  // The signal that asked to stop, or 0.
  int signal() const { return signal_.load(); }

 private:
  std::stop_source source_;
  std::atomic<int> signal_{0};
};

// Whether this process may give files away (CAP_CHOWN in its effective set).
bool CanChangeOwners();

}  // namespace treecopy_cli
