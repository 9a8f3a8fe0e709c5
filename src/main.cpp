// kelvarin-init: copies the installed files of the target named by
// ZNV_KELVARIN_TARGET from /opt/kelvarin to /mnt/init, then exits 0, or 1 at
// the first failure. All output is whole lines on standard output.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "src/duration_text.h"
#include "treecopy/treecopy.h"

namespace {

const char* const sourceRoot = "/opt/kelvarin";
const char* const initRoot = "/mnt/init";

// Read once at process start, before the run.
const std::string target = [] {
  const char* value = std::getenv("ZNV_KELVARIN_TARGET");
  return std::string(value == nullptr ? "" : value);
}();

const std::map<std::string, std::vector<std::string>> targetPaths = {
    {"kelvarin", {"bin/kelvarin-server"}},
    {"kelvarin-docs", {"docs/kelvarin"}},
};

// Writes one line straight to the descriptor: nothing is buffered, so
// nothing printed can be lost at exit.
void PrintLine(std::string line) {
  line.push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report it: standard error stays silent
    data += n;
    left -= static_cast<size_t>(n);
  }
}

struct FilesToCopy {
  std::vector<std::string> paths;
  treecopy::Error error;
};

FilesToCopy getFilesToCopy(const std::string& name) {
  auto it = targetPaths.find(name);
  if (it == targetPaths.end()) {
    return {{}, treecopy::Error::Text("unknown kelvarin target: " + name + " (valid: kelvarin, kelvarin-docs)")};
  }
  return {it->second, treecopy::Error()};
}

std::string Elapsed(std::chrono::steady_clock::time_point since) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
  return kelvarin::DurationText(ns.count());
}

}  // namespace

int main() {
  // A closed standard output must not turn into a death by SIGPIPE: the
  // exit status is the only report left then.
  ::signal(SIGPIPE, SIG_IGN);

  if (target.empty()) {
    PrintLine("ZNV_KELVARIN_TARGET environment variable is not set");
    return 1;
  }
  const auto program_start = std::chrono::steady_clock::now();

  FilesToCopy files = getFilesToCopy(target);
  if (files.error) {
    PrintLine(files.error.text());
    return 1;
  }

  treecopy::Options options;
  options.PermissionControl = treecopy::PreservePermission;
  options.PreserveTimes = true;
  options.PreserveOwner = true;
  options.NumOfWorkers = 20;

  PrintLine(std::string("Copying files from ") + sourceRoot + " to " + initRoot);
  const auto copy_start = std::chrono::steady_clock::now();

  for (const std::string& relative : files.paths) {
    const std::string src = treecopy::JoinPath(sourceRoot, relative);
    const std::string dest = treecopy::JoinPath(initRoot, relative);
    // Copy takes the record as it is and never changes it, so every call
    // starts from the same options.
    treecopy::Error error = treecopy::Copy(src, dest, options);
    if (error) {
      PrintLine("error copying " + src + ": " + error.text());
      return 1;
    }
  }

  PrintLine("Copy operation took " + Elapsed(copy_start));
  PrintLine("Copy operation completed.");
  PrintLine("Program took " + Elapsed(program_start));
  return 0;
}
