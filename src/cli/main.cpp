// treecopy: copies files and directory trees as `cp` does, with many
// entries in flight at once.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "src/cli/command_line.h"
#include "src/cli/copy_job.h"
#include "src/cli/plan.h"
#include "src/cli/progress_display.h"
#include "src/cli/report.h"
#include "src/cli/signals.h"

namespace {

using namespace treecopy_cli;

constexpr int kFailed = 1;

int UsageError(const std::string& error) {
  WriteAll(STDERR_FILENO,
           ProgramName() + ": " + error + "\nTry '" + ProgramName() + " --help' for more information.\n");
  return kFailed;
}

bool ShowProgress(const CommandLine& line) {
  // --quiet wins even over --progress=always.
  if (line.quiet) return false;
  switch (line.progress) {
    case ProgressWhen::kAlways:
      return true;
    case ProgressWhen::kNever:
      return false;
    case ProgressWhen::kAuto:
      return ::isatty(STDERR_FILENO) == 1;
  }
  return false;
}

mode_t CurrentUmask() {
  // umask can only be read by setting it, so for a moment the mask of the whole process is 0. This
  // has to run before copying starts, or a file created in between would get too wide a mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Whether job passes cp's checks; a refusal or a warning is reported.
bool Checked(const JobChecks& checks, CopyJob* job, Report& report) {
  const JobChecks::Result result = checks.Check(job);
  switch (result.verdict) {
    case JobChecks::Verdict::kCopy:
      return true;
    case JobChecks::Verdict::kRefused:
      report.Failed(result.text, job->src, job->dest);
      return false;
    case JobChecks::Verdict::kSkipped:
      // A skipped job is at most a warning; it does not count as a failure towards the exit
      // status.
      if (!result.text.empty()) report.Warn(result.text);
      return false;
  }
  return false;
}

// Runs every job; returns the exit status.
int CopyAll(const CommandLine& line, const Plan& plan, Report& report, StopOnSignals& signals) {
  treecopy::Progress counters;
  Run run{line,
          report,
          Excludes(line.excludes),
          line.json || ShowProgress(line) ? &counters : nullptr,
          signals.source(),
          CanChangeOwners(),
          CurrentUmask()};

  const auto start = std::chrono::steady_clock::now();
  {
    // The inner scope destroys the display before the closing warnings, the stop message and the
    // JSON summary are written.
    std::optional<ProgressDisplay> progress;
    // The terminal test is passed on separately, because --progress=always also turns the display
    // on where standard error is no terminal.
    if (ShowProgress(line)) progress.emplace(counters, report, ::isatty(STDERR_FILENO) == 1, &signals.resizes());
    for (const std::string& warning : line.warnings) report.Warn(warning);
    for (const std::string& warning : plan.warnings) report.Warn(warning);
    JobChecks checks(line);
    run.directories.on = line.recursive && plan.jobs.size() > 1;
    run.several_sources = plan.jobs.size() > 1;
    if (line.delete_extra && plan.jobs.size() > 1) {
      for (const CopyJob& job : plan.jobs) run.mirrored.push_back({job.src, treecopy::CleanPath(job.dest)});
    }
    // A copy of the job, since Checked takes it by pointer while the plan is const.
    for (CopyJob job : plan.jobs) {
      ++run.directories.job;
      // A stop (a signal, or --fail-fast after a failure) ends the run.
      if (run.stop.stop_requested()) break;
      std::vector<MadeParent> parents;
      std::string parents_error;
      if (line.parents) {
        parents = MakeParents(line, job, run.umask, [&](const std::string& l) { report.Out(l); }, &parents_error);
      }
      if (!parents_error.empty()) report.Failed(parents_error, job.src, job.dest);
      // Parents are made before the checks, so a refused job must still finish them, as each way
      // out of the loop body does from here on.
      if (!parents_error.empty() || !Checked(checks, &job, report)) {
        FinishParents(line, parents);
        continue;
      }
      const bool went_on = CopyOne(run, job);
      FinishParents(line, parents);
      // Only jobs that reached CopyOne are remembered, including one that ends the run.
      checks.Remember(job);
      if (!went_on) break;
    }
  }
  // A stopped run never met every pattern.
  if (!run.stop.stop_requested()) {
    for (const std::string& warning : run.excludes.UnmatchedWarnings()) report.Warn(warning);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Read once, so that the message, the summary and the exit status agree on whether a signal
  // came.
  const int signal = signals.signal();
  if (const std::string stopped = StopMessage(signal); !stopped.empty()) report.Failed(stopped);
  if (line.json) WriteAll(STDOUT_FILENO, report.Json(counters, seconds, signal != 0));
  // The shell's convention: SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143. A signal takes
  // precedence over failures.
  if (signal != 0) return 128 + signal;
  return report.failures() == 0 ? 0 : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output must not kill the copy half-way: the exit status tells.
  ::signal(SIGPIPE, SIG_IGN);
  // Set before parsing, because UsageError prints the name.
  SetProgramName(argc > 0 ? argv[0] : nullptr);
  // Lives as long as the process: its thread waits for signals until exit.
  auto* signals = new StopOnSignals();

  ParsedCommandLine parsed = ParseCommandLine(argc, argv);
  if (!parsed.error.empty()) return UsageError(parsed.error);
  const CommandLine& line = parsed.line;
  if (line.help) {
    WriteAll(STDOUT_FILENO, HelpText());
    return 0;
  }
  if (line.version) {
    WriteAll(STDOUT_FILENO, VersionText());
    return 0;
  }

  const Plan plan = MakePlan(line);
  if (!plan.error.empty()) {
    // Only some plan errors come with the hint to --help; the others print the bare message, with
    // the same exit status.
    if (plan.with_usage) return UsageError(plan.error);
    WriteAll(STDERR_FILENO, ProgramName() + ": " + plan.error + "\n");
    return kFailed;
  }
  Report report(line.quiet, line.json, line.preserve.mode);
  if (line.dry_run) report.SetDryRun();
  return CopyAll(line, plan, report, *signals);
}
