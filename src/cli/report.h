// What the command tells its user: errors and warnings on standard error
// (sharing it with a redrawn progress line), entry lines on standard
// output, and the JSON summary. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "treecopy/error.h"
#include "treecopy/progress.h"

namespace treecopy_cli {

// The name messages begin with: the one the program was run by (argv[0]'s
// last element), so that a treecopy installed as cp speaks as cp.
void SetProgramName(const char* argv0);
const std::string& ProgramName();

class Report {
 public:
  // preserving_mode: the copy gives entries their source's mode, which
  // decides how a failed chmod is worded.
  Report(bool quiet, bool keep_errors, bool preserving_mode = false)
      : quiet_(quiet), keep_errors_(keep_errors), preserving_mode_(preserving_mode) {}

  // "<program>: <message>", in cp's words (see CpMessage), for a failed
  // entry; kept for the summary with the error's parts.
  void EntryFailed(const std::string& src, const std::string& dest, const treecopy::Error& error);
  // "<program>: <text>" for anything else that failed.
  // src and dest, when given: the source refused and where it was to go.
  void Failed(const std::string& text, const std::string& src = "", const std::string& dest = "");
  // "<program>: warning: <text>", unless quiet.
  void Warn(const std::string& text);
  // A whole line on standard output (standard error with --json, which
  // has standard output to itself).
  void Out(const std::string& line);

  // A dry run: every planned, removed and skipped entry is listed in the
  // summary as well.
  void SetDryRun() { dry_run_ = true; }
  // What a dry run found: src would go to dest ("create", "replace",
  // "merge", "leave"); path would be removed; src would be left out.
  void Planned(const std::string& src, const std::string& dest, const char* action);
  // shown: also as a line ("removed 'path'"), as -v and dry runs show it.
  void Removed(const std::string& path, bool shown = true);
  void Skipped(const std::string& src, const std::string& dest);
  // dest was (or, in a dry run, would be) renamed to backup.
  void BackedUp(const std::string& dest, const std::string& backup);
  // "<program>: <question>" on standard error, with no newline (-i).
  void Prompt(const std::string& question);
  // Draws line over the progress line shown before (on a terminal), or
  // prints it as a line of its own; Finish ends a drawn line.
  void Progress(const std::string& line, bool redraw);
  void FinishProgress();

  int failures() const;

  // The summary: counts, bytes, time and every failure kept.
  std::string Json(const treecopy::Progress& counts, double seconds, bool interrupted) const;

 private:
  struct Failure {
    std::string src, dest, path, operation, message;
    int errnum;
  };
  void WriteErr(const std::string& text);  // with mu_ held

  const bool quiet_;
  const bool keep_errors_;
  const bool preserving_mode_;
  mutable std::mutex mu_;  // guards everything below and the output
  int failures_ = 0;
  std::vector<Failure> kept_;
  size_t not_kept_ = 0;
  bool progress_shown_ = false;
  bool dry_run_ = false;
  // With --json in a dry run: the summary's lists, as JSON objects.
  std::vector<std::string> planned_, removed_, skipped_, backed_up_;
  // Counted in every run (the lists above only in a dry run).
  uint64_t removed_count_ = 0, skipped_count_ = 0, backed_up_count_ = 0;
};

// Writes all of text to fd, retrying short writes and EINTR.
void WriteAll(int fd, const std::string& text);

// text as a JSON string; bytes that are not UTF-8 become \udcXX escapes
// (as Python's surrogateescape reads them).
std::string JsonString(const std::string& text);

}  // namespace treecopy_cli
