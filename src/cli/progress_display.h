// Progress on standard error while the copy runs: a line redrawn a few
// times a second on a terminal, fitted to its width, or a plain line every
// few seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/cli/report.h"
#include "treecopy/progress.h"

namespace treecopy_cli {

// What one progress line tells.
struct ProgressFigures {
  uint64_t entries_done = 0, entries_found = 0, bytes_done = 0, bytes_found = 0;
  double seconds = 0;          // since the copy began
  double byte_rate = 0;        // per second, lately; 0 when not known
  std::optional<double> left;  // seconds still to go, once it can be told
};

// The rates of the last few seconds, from samples of the counters taken as
// the copy runs.
class RateWindow {
 public:
  void Add(double seconds, uint64_t entries_done, uint64_t bytes_done);
  // The seconds the samples kept span.
  double Span() const;
  double EntryRate() const;
  double ByteRate() const;
  // The time still to go: the longer of what the bytes and the entries
  // left need at their rates; none until the samples span a few seconds
  // and something moves.
  std::optional<double> TimeLeft(uint64_t entries_left, uint64_t bytes_left) const;

 private:
  struct Sample {
    double seconds;
    uint64_t entries, bytes;
  };
  std::deque<Sample> samples_;
};

// The longest form of the line that fits in width columns: the rate goes
// first, then the elapsed time, then the long words and byte forms, then
// the time left; what still does not fit is cut.
std::string FitLine(const ProgressFigures& figures, size_t width);

// The columns of the terminal on fd; 80 when it does not tell.
size_t TerminalWidth(int fd);

class ProgressDisplay {
 public:
  // redraw: on a terminal (one line drawn over, nothing for a copy shorter
  // than a second); otherwise plain lines, every few seconds and at the end.
  // resizes, when given, counts the terminal's resizes.
  ProgressDisplay(const treecopy::Progress& counts, Report& report, bool redraw,
                  const std::atomic<uint64_t>* resizes = nullptr);
  ~ProgressDisplay();  // stops, after one last line
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

 private:
  void Run();
  ProgressFigures Sample();
  void Show(const ProgressFigures& figures);

  const treecopy::Progress& counts_;
  Report& report_;
  const bool redraw_;
  const std::atomic<uint64_t>* const resizes_;
  const std::chrono::steady_clock::time_point start_;
  RateWindow rates_;  // the display thread's, then the destructor's
  uint64_t resizes_seen_ = 0;
  size_t width_ = 80;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// 1536 -> "1.5 KiB".
std::string Bytes(uint64_t n);
// 1536 -> "1.5K": the short form for a narrow terminal.
std::string ShortBytes(uint64_t n);
// 75 -> "1:15", 3725 -> "1:02:05".
std::string Clock(double seconds);

}  // namespace treecopy_cli
