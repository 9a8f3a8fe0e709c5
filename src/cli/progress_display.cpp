/*
 * Turns the counters of a running copy into lines on standard error, from a thread of its own. The
 * constructor starts the thread; on each tick it samples the counters, feeds them to a window of
 * recent samples that gives the rates and the time left, and hands the report one line fitted to
 * the width. The destructor stops and joins the thread before it takes the last sample itself, so
 * the window and the width need no lock, and the mutex guards only the stop flag. The counts, the
 * report and the resize counter are not owned and must outlive the display.
 */
#include "src/cli/progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace treecopy_cli {

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr double kLineEvery = 5;  // seconds between plain lines
constexpr double kFirstDraw = 1;  // a copy shorter than this draws nothing
constexpr double kWindow = 5;     // the rates are of the last this many seconds
constexpr double kSteady = 2;     // seconds of samples a time left needs

const char* const kUnits = "BKMGTP";

// n in units of 1024: the value and the unit's index in kUnits.
std::pair<double, size_t> Scaled(uint64_t n) {
  double value = static_cast<double>(n);
  size_t unit = 0;
  // The last unit takes whatever is larger, so the index stays inside kUnits: the greatest
  // uint64_t comes out as 16384 of unit P.
  while (value >= 1024 && unit + 1 < std::char_traits<char>::length(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return {value, unit};
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string line;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!line.empty()) line += ", ";
    line += part;
  }
  return line;
}

}  // namespace

std::string Bytes(uint64_t n) {
  const auto [value, unit] = Scaled(n);
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", value);
  } else {
    std::snprintf(text, sizeof text, "%.1f %ciB", value, kUnits[unit]);
  }
  return text;
}

std::string ShortBytes(uint64_t n) {
  const auto [value, unit] = Scaled(n);
  char text[32];
  // A decimal is shown only below 10 of a unit above bytes: 1536 gives 1.5K, 10240 gives 10K and
  // 512 gives 512B.
  std::snprintf(text, sizeof text, unit > 0 && value < 10 ? "%.1f%c" : "%.0f%c", value, kUnits[unit]);
  return text;
}

std::string Clock(double seconds) {
  // A negative double has no defined conversion to an unsigned type, so it counts as 0. Fractions
  // are dropped: 59.9 shows as 0:59.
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

void RateWindow::Add(double seconds, uint64_t entries_done, uint64_t bytes_done) {
  samples_.push_back({seconds, entries_done, bytes_done});
  // Kept: the newest sample at least a window old, and all after it.
  while (samples_.size() > 2 && samples_[1].seconds <= seconds - kWindow) samples_.pop_front();
}

double RateWindow::Span() const { return samples_.empty() ? 0 : samples_.back().seconds - samples_.front().seconds; }

// A span above 0 means at least two samples, so front and back exist. The counters must not fall,
// as the difference is unsigned.
double RateWindow::EntryRate() const {
  const double span = Span();
  return span > 0 ? static_cast<double>(samples_.back().entries - samples_.front().entries) / span : 0;
}

double RateWindow::ByteRate() const {
  const double span = Span();
  return span > 0 ? static_cast<double>(samples_.back().bytes - samples_.front().bytes) / span : 0;
}

// With 100 MB left at 10 MB/s and 600 entries left at 20 a second, the needs are 10 and 30
// seconds, and the answer is 30.
std::optional<double> RateWindow::TimeLeft(uint64_t entries_left, uint64_t bytes_left) const {
  if (Span() < kSteady) return std::nullopt;
  if (entries_left == 0 && bytes_left == 0) return 0.0;
  // A figure that does not move tells nothing: while one big file is
  // copied no entry ends, and the bytes alone tell the time.
  std::optional<double> left;
  // left stays unset when nothing that remains is moving; FitLine then shows "ETA -".
  auto need = [&left](uint64_t amount, double rate) {
    if (amount > 0 && rate > 0) left = std::max(left.value_or(0), static_cast<double>(amount) / rate);
  };
  need(bytes_left, ByteRate());
  need(entries_left, EntryRate());
  return left;
}

std::string FitLine(const ProgressFigures& f, size_t width) {
  const std::string entries = std::to_string(f.entries_done) + "/" + std::to_string(f.entries_found);
  const std::string bytes = Bytes(f.bytes_done) + "/" + Bytes(f.bytes_found);
  const std::string short_bytes = ShortBytes(f.bytes_done) + "/" + ShortBytes(f.bytes_found);
  // Cut to whole bytes, so a rate below 1 byte a second leaves an empty part, which Joined skips
  // along with its comma.
  const auto rate_bytes = static_cast<uint64_t>(f.byte_rate);
  const std::string rate = rate_bytes > 0 ? Bytes(rate_bytes) + "/s" : "";
  const std::string left = "ETA " + (f.left ? Clock(*f.left) : std::string("-"));
  const std::string elapsed = Clock(f.seconds) + " elapsed";
  const std::vector<std::vector<std::string>> forms = {
      {entries + " entries", bytes, rate, left, elapsed},
      {entries + " entries", bytes, left, elapsed},
      {entries + " entries", bytes, left},
      {entries, short_bytes, left},
      {entries, short_bytes},
      {short_bytes},
  };
  // Declared outside the loop so that the shortest form is still at hand to be cut when none fits.
  // The text is all ASCII, so its size in bytes is its width in columns.
  std::string line;
  for (const auto& form : forms) {
    line = Joined(form);
    if (line.size() <= width) return line;
  }
  return line.substr(0, width);
}

// Never returns 0, so Show can take one column off without wrapping round.
size_t TerminalWidth(int fd) {
  struct winsize size = {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

ProgressDisplay::ProgressDisplay(const treecopy::Progress& counts, Report& report, bool redraw,
                                 const std::atomic<uint64_t>* resizes)
    : counts_(counts), report_(report), redraw_(redraw), resizes_(resizes), start_(std::chrono::steady_clock::now()) {
  if (redraw_) width_ = TerminalWidth(STDERR_FILENO);
  if (resizes_ != nullptr) resizes_seen_ = resizes_->load();
  // The base at time 0 that the first rates are measured from.
  rates_.Add(0, counts_.entries_done.load(), counts_.bytes_done.load());
  // Started last, once the members that Run uses have their values.
  thread_ = std::thread([this] { Run(); });
}

ProgressDisplay::~ProgressDisplay() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex, or the thread could test the flag, miss the change and the wake-up, and
    // sleep out another tick.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  const ProgressFigures figures = Sample();
  // Run holds to the same limit, so no line has been drawn that would need ending. Plain output
  // gets its last line however short the copy was.
  if (redraw_ && figures.seconds < kFirstDraw) return;
  Show(figures);
  if (redraw_) report_.FinishProgress();
}

ProgressFigures ProgressDisplay::Sample() {
  ProgressFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Done is read before found, so that done never shows above found.
  f.entries_done = counts_.entries_done.load();
  f.bytes_done = counts_.bytes_done.load();
  // Each counter is loaded on its own; the max keeps the unsigned differences passed to TimeLeft
  // from wrapping round.
  f.entries_found = std::max(counts_.entries_found.load(), f.entries_done);
  f.bytes_found = std::max(counts_.bytes_found.load(), f.bytes_done);
  rates_.Add(f.seconds, f.entries_done, f.bytes_done);
  f.byte_rate = rates_.ByteRate();
  f.left = rates_.TimeLeft(f.entries_found - f.entries_done, f.bytes_found - f.bytes_done);
  return f;
}

void ProgressDisplay::Show(const ProgressFigures& figures) {
  if (!redraw_) {
    report_.Progress(ProgramName() + ": " + FitLine(figures, std::numeric_limits<size_t>::max()), false);
    return;
  }
  // Comparing counts rather than clearing a flag leaves the counter untouched, and several resizes
  // between two draws cost one measurement.
  if (resizes_ != nullptr && resizes_->load() != resizes_seen_) {
    resizes_seen_ = resizes_->load();
    width_ = TerminalWidth(STDERR_FILENO);
  }
  // The last column stays free: a line that fills it wraps on some terminals.
  report_.Progress(FitLine(figures, width_ - 1), true);
}

void ProgressDisplay::Run() {
  double next_line = kLineEvery;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The flag is tested before the wait as well as after it, so a stop set while the lock was
    // released is seen at once.
    if (wake_.wait_for(lock, kTick, [this] { return stop_; })) return;
    // Released while sampling and writing, so that a slow terminal does not keep the destructor
    // from setting the flag.
    lock.unlock();
    const ProgressFigures figures = Sample();
    // Plain lines are due at 5, 10, 15 seconds. If the thread was held up until 12, one line is
    // printed and the next is due at 15; missed ones are not made up.
    if (redraw_ ? figures.seconds >= kFirstDraw : figures.seconds >= next_line) {
      Show(figures);
      while (next_line <= figures.seconds) next_line += kLineEvery;
    }
    lock.lock();
  }
}

}  // namespace treecopy_cli
