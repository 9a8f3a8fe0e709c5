#include "src/cli/progress_display.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace treecopy_cli {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
constexpr auto kLineEvery = std::chrono::seconds(5);

}  // namespace

std::string Bytes(uint64_t n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(n);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string Clock(double seconds) {
  const auto s = static_cast<uint64_t>(seconds < 0 ? 0 : seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return text;
}

std::string ProgressDisplay::Line(uint64_t entries_done, uint64_t entries_found, uint64_t bytes_done,
                                  uint64_t bytes_found, double seconds) {
  std::string line = std::to_string(entries_done) + "/" + std::to_string(entries_found) + " entries, " +
                     Bytes(bytes_done) + "/" + Bytes(bytes_found);
  if (seconds > 0) line += ", " + Bytes(static_cast<uint64_t>(static_cast<double>(bytes_done) / seconds)) + "/s";
  // The time left, from the rate of entries so far: the total grows while
  // the walk lists, so this is a lower bound that firms up as it goes.
  if (entries_done > 0 && entries_found > entries_done && seconds > 0) {
    const double left = static_cast<double>(entries_found - entries_done) * seconds / static_cast<double>(entries_done);
    line += ", ETA " + Clock(left);
  }
  return line + ", " + Clock(seconds) + " elapsed";
}

ProgressDisplay::ProgressDisplay(const treecopy::Progress& counts, Report& report, bool redraw)
    : counts_(counts), report_(report), redraw_(redraw), start_(std::chrono::steady_clock::now()) {
  thread_ = std::thread([this] { Run(); });
}

ProgressDisplay::~ProgressDisplay() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  Show();
  if (redraw_) report_.FinishProgress();
}

void ProgressDisplay::Show() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Done is read before found, so that done never shows above found.
  const uint64_t entries_done = counts_.entries_done.load(), bytes_done = counts_.bytes_done.load();
  const uint64_t entries_found = std::max(counts_.entries_found.load(), entries_done);
  const uint64_t bytes_found = std::max(counts_.bytes_found.load(), bytes_done);
  const std::string line = Line(entries_done, entries_found, bytes_done, bytes_found, seconds);
  report_.Progress(redraw_ ? line : "treecopy: " + line, redraw_);
}

void ProgressDisplay::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, redraw_ ? kRedrawEvery : kLineEvery, [this] { return stop_; })) return;
    lock.unlock();
    Show();
    lock.lock();
  }
}

}  // namespace treecopy_cli
