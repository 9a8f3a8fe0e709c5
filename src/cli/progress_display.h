// Progress on standard error while the copy runs: a line redrawn a few
// times a second on a terminal, or a plain line every few seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "src/cli/report.h"
#include "treecopy/progress.h"

namespace treecopy_cli {

class ProgressDisplay {
 public:
  // redraw: on a terminal (one line drawn over); otherwise plain lines.
  ProgressDisplay(const treecopy::Progress& counts, Report& report, bool redraw);
  ~ProgressDisplay();  // stops, after one last line
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // The line shown after seconds of copying with these counts.
  static std::string Line(uint64_t entries_done, uint64_t entries_found, uint64_t bytes_done, uint64_t bytes_found,
                          double seconds);

 private:
  void Run();
  void Show();

  const treecopy::Progress& counts_;
  Report& report_;
  const bool redraw_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// 1536 -> "1.5 KiB".
std::string Bytes(uint64_t n);
// 75 -> "1:15", 3725 -> "1:02:05".
std::string Clock(double seconds);

}  // namespace treecopy_cli
