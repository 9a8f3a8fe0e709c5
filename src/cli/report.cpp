/*
 * Words what the command tells its user and writes it straight to the file descriptors, with no
 * buffer between. One mutex covers both the writes and the counts, so lines from several threads
 * do not mix. Error and warning messages go through WriteErr, which expects the mutex held and
 * wipes a drawn progress line first. Out takes the mutex itself, so it must be called before a
 * method locks. With keep_errors_ set, failures and dry-run entries are also gathered, and Json
 * puts them into the summary.
 */
#include "src/cli/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "src/cli/messages.h"
#include "src/cli/quote.h"

namespace treecopy_cli {

namespace {
std::string& ProgramNameHeld() {
  // Made on first use, so the name can be asked for at any point of start-up.
  static std::string name = "treecopy";
  return name;
}
}  // namespace

// "/usr/bin/cp" gives "cp"; a null, empty or slash-ended argv0 leaves the name as it was. The name
// has no lock, so it must be set before other threads begin to report.
void SetProgramName(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return;
  std::string_view name(argv0);
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!name.empty()) ProgramNameHeld() = std::string(name);
}

const std::string& ProgramName() { return ProgramNameHeld(); }


namespace {

// Failures kept for the summary at most; the rest are counted.
constexpr size_t kMaxKeptFailures = 10000;

}  // namespace

void WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  char escape[8];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = Utf8CharLength(std::string_view(text).substr(i));
    if (n == 0) {
      std::snprintf(escape, sizeof escape, "\\udc%02x", c);
      out += escape;
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      // Copies the whole character; the lead byte of a longer one is above 0x7F and so passes both
      // tests before this.
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

void Report::WriteErr(const std::string& text) {
  // Back to the first column, then clear to the end of the line, or the message would run on from
  // the progress text. With the flag cleared, the next message wipes nothing, and the next redraw
  // sets it again.
  if (progress_shown_) {
    WriteAll(STDERR_FILENO, "\r\033[K");
    progress_shown_ = false;
  }
  WriteAll(STDERR_FILENO, text);
}

void Report::EntryFailed(const std::string& src, const std::string& dest, const treecopy::Error& error) {
  // Worded before the lock is taken, so that other threads do not wait for it.
  std::string message = CpMessage(src, dest, error, preserving_mode_);
  std::lock_guard<std::mutex> lock(mu_);
  ++failures_;
  WriteErr(ProgramName() + ": " + message + "\n");
  if (!keep_errors_) return;
  // The message is still printed and counted. After 10001 failed entries the summary lists 10000
  // and gives 1 as not listed.
  if (kept_.size() >= kMaxKeptFailures) {
    ++not_kept_;
    return;
  }
  // message is moved from here, so it must already have been written. An error without a path of
  // its own is listed under the source.
  kept_.push_back(Failure{src, dest, error.path().empty() ? src : error.path(), error.operation(), std::move(message),
                          error.errnum()});
}

void Report::Failed(const std::string& text, const std::string& src, const std::string& dest) {
  std::lock_guard<std::mutex> lock(mu_);
  ++failures_;
  WriteErr(ProgramName() + ": " + text + "\n");
  // There is no error object here, so the operation is empty and the errno 0.
  if (keep_errors_ && kept_.size() < kMaxKeptFailures) kept_.push_back(Failure{src, dest, src, "", text, 0});
}

void Report::Warn(const std::string& text) {
  // quiet_ is const and needs no lock. A warning does not count as a failure.
  if (quiet_) return;
  std::lock_guard<std::mutex> lock(mu_);
  WriteErr(ProgramName() + ": warning: " + text + "\n");
}

void Report::Out(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  // The JSON summary needs standard output to itself, so these lines move to standard error.
  if (keep_errors_) {
    WriteErr(line + "\n");
  } else {
    WriteAll(STDOUT_FILENO, line + "\n");
  }
}

void Report::Planned(const std::string& src, const std::string& dest, const char* action) {
  // Lines as -v prints them: a directory merged into or left is not named.
  const std::string_view word(action);
  // Out locks mu_, which is not recursive: called after the lock below, it would deadlock.
  if (word == "create" || word == "replace") Out(Quote(src) + " -> " + Quote(dest));
  if (!keep_errors_) return;
  std::lock_guard<std::mutex> lock(mu_);
  // action goes in without escaping, so it must be a plain word; the paths may hold any bytes and
  // go through JsonString.
  planned_.push_back("{\"source\": " + JsonString(src) + ", \"destination\": " + JsonString(dest) + ", \"action\": \"" +
                     action + "\"}");
}

void Report::Removed(const std::string& path, bool shown) {
  // Before the lock, as Out takes it too. The count below goes up whether or not the line is
  // shown.
  if (shown) Out("removed " + Quote(path));
  std::lock_guard<std::mutex> lock(mu_);
  ++removed_count_;
  if (keep_errors_ && dry_run_) removed_.push_back(JsonString(path));
}

void Report::Skipped(const std::string& src, const std::string& dest) {
  std::lock_guard<std::mutex> lock(mu_);
  ++skipped_count_;
  if (keep_errors_ && dry_run_) {
    skipped_.push_back("{\"source\": " + JsonString(src) + ", \"destination\": " + JsonString(dest) + "}");
  }
}

void Report::BackedUp(const std::string& dest, const std::string& backup) {
  std::lock_guard<std::mutex> lock(mu_);
  ++backed_up_count_;
  if (keep_errors_ && dry_run_) {
    backed_up_.push_back("{\"destination\": " + JsonString(dest) + ", \"backup\": " + JsonString(backup) + "}");
  }
}

void Report::Prompt(const std::string& question) {
  std::lock_guard<std::mutex> lock(mu_);
  WriteErr(ProgramName() + ": " + question);
}

void Report::Progress(const std::string& line, bool redraw) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!redraw) {
    WriteAll(STDERR_FILENO, line + "\n");
    return;
  }
  // No newline, so the cursor stays on the line and the next draw can replace it. The flag tells
  // WriteErr that there is something to wipe.
  WriteAll(STDERR_FILENO, "\r\033[K" + line);
  progress_shown_ = true;
}

void Report::FinishProgress() {
  std::lock_guard<std::mutex> lock(mu_);
  // A message may have wiped the line since it was drawn; a newline then would leave an empty
  // line.
  if (progress_shown_) WriteAll(STDERR_FILENO, "\n");
  progress_shown_ = false;
}

int Report::failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

// The counters are loaded one after another, so the figures are sure to agree with each other only
// once the copy has ended.
std::string Report::Json(const treecopy::Progress& counts, double seconds, bool interrupted) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto n = [](const std::atomic<uint64_t>& v) { return std::to_string(v.load()); };
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", seconds);
  std::string out = "{\"ok\": ";
  // An interrupted run is not ok even with no failures.
  out += failures_ == 0 && !interrupted ? "true" : "false";
  out += ", \"interrupted\": " + std::string(interrupted ? "true" : "false");
  out += ", \"entries\": {\"files\": " + n(counts.files) + ", \"directories\": " + n(counts.directories) +
         ", \"symlinks\": " + n(counts.symlinks) + ", \"pipes\": " + n(counts.pipes) +
         ", \"hard_links\": " + n(counts.hard_links) + ", \"devices\": " + n(counts.devices) +
         ", \"sockets\": " + n(counts.sockets) + "}";
  out += ", \"bytes\": " + n(counts.bytes_done) + ", \"holes_skipped\": " + n(counts.holes_skipped);
  out += ", \"seconds\": " + std::string(secs);
  out += ", \"failures\": " + std::to_string(failures_) + ", \"errors\": [";
  for (size_t i = 0; i < kept_.size(); ++i) {
    const Failure& f = kept_[i];
    out += i == 0 ? "" : ", ";
    out += "{\"path\": " + JsonString(f.path) + ", \"source\": " + JsonString(f.src) +
           ", \"destination\": " + JsonString(f.dest) + ", \"operation\": " + JsonString(f.operation) +
           ", \"errno\": " + std::to_string(f.errnum) + ", \"message\": " + JsonString(f.message) + "}";
  }
  out += "], \"errors_not_listed\": " + std::to_string(not_kept_);
  out += ", \"skipped_count\": " + std::to_string(skipped_count_) + ", \"unchanged\": " + n(counts.unchanged) +
         ", \"removed_count\": " + std::to_string(removed_count_) +
         ", \"backed_up_count\": " + std::to_string(backed_up_count_);
  out += ", \"dry_run\": " + std::string(dry_run_ ? "true" : "false");
  // The four lists appear only for a dry run, while the counts above are given for every run.
  if (dry_run_) {
    auto list = [&](const char* name, const std::vector<std::string>& items) {
      out += ", \"" + std::string(name) + "\": [";
      // The items are JSON text already and are joined as they are; escaping them again would
      // spoil them.
      for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + items[i];
      out += "]";
    };
    list("planned", planned_);
    list("removed", removed_);
    list("skipped", skipped_);
    list("backed_up", backed_up_);
  }
  out += "}\n";
  return out;
}

}  // namespace treecopy_cli
