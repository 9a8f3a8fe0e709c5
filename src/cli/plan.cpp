#include "src/cli/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "src/cli/quote.h"

namespace treecopy_cli {

namespace {

bool StatPath(const std::string& path, bool follow, struct stat* st) {
  return (follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st)) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return StatPath(path, true, &st) && S_ISDIR(st.st_mode);
}

// Whether the command line's own link src is followed.
bool FollowsNamed(const CommandLine& line) {
  switch (line.follow) {
    case FollowLinks::kAlways:
    case FollowLinks::kNamedOnly:
      return true;
    case FollowLinks::kNever:
      return false;
    case FollowLinks::kDefault:
      return !line.recursive;
  }
  return false;
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

std::string Parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t cut = p.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : p.substr(0, cut);
}

// Where dest is, or would be, with every link and dot resolved.
std::string ResolvedDest(const std::string& dest) {
  std::string real = RealPath(dest);
  if (!real.empty()) return real;
  std::string parent = RealPath(Parent(dest));
  if (parent.empty()) return "";
  return (parent == "/" ? "" : parent) + "/" + SourceName(dest);
}

bool Inside(const std::string& inner, const std::string& outer) {
  if (inner.empty() || outer.empty()) return false;
  if (outer == "/") return true;
  return inner == outer ||
         (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/');
}

// The checks cp makes before it writes: an empty text when src may go to
// dest, else the refusal.
std::string CheckPair(const CommandLine& line, const std::string& src, const std::string& dest, bool* dest_was_dir) {
  struct stat s, d;
  if (!StatPath(src, FollowsNamed(line), &s)) return "cannot stat " + Quote(src) + ": " + std::strerror(errno);
  const bool src_dir = S_ISDIR(s.st_mode);
  if (src_dir && !line.recursive) return "-r not specified; omitting directory " + Quote(src);
  const bool dest_exists = StatPath(dest, true, &d) || StatPath(dest, false, &d);
  *dest_was_dir = dest_exists && S_ISDIR(d.st_mode);
  if (src_dir && Inside(ResolvedDest(dest), RealPath(src))) {
    return "cannot copy a directory, " + Quote(src) + ", into itself, " + Quote(dest);
  }
  if (dest_exists && d.st_dev == s.st_dev && d.st_ino == s.st_ino) {
    return Quote(src) + " and " + Quote(dest) + " are the same file";
  }
  if (dest_exists && src_dir && !S_ISDIR(d.st_mode)) {
    return "cannot overwrite non-directory " + Quote(dest) + " with directory " + Quote(src);
  }
  if (dest_exists && !src_dir && S_ISDIR(d.st_mode)) {
    return "cannot overwrite directory " + Quote(dest) + " with non-directory";
  }
  if (!dest_exists && !IsDirectory(Parent(dest))) {
    return std::string("cannot create ") + (src_dir ? "directory " : "regular file ") + Quote(dest) + ": " +
           std::strerror(errno == 0 ? ENOENT : errno);
  }
  return "";
}

std::string IntoDirectory(const std::string& dir, const std::string& src) {
  return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + SourceName(src);
}

void AddJob(const CommandLine& line, const std::string& src, const std::string& dest, Plan* plan) {
  bool dest_was_dir = false;
  std::string refusal = CheckPair(line, src, dest, &dest_was_dir);
  if (!refusal.empty()) {
    plan->refused.push_back(std::move(refusal));
    return;
  }
  plan->jobs.push_back(CopyJob{src, dest, dest_was_dir});
}

}  // namespace

std::string SourceName(const std::string& src) {
  std::string p = src;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t cut = p.rfind('/');
  return cut == std::string::npos || p == "/" ? p : p.substr(cut + 1);
}

Plan MakePlan(const CommandLine& line) {
  Plan plan;
  const std::vector<std::string>& ops = line.operands;
  auto usage = [&](std::string error) {
    plan.error = std::move(error);
    plan.with_usage = true;
    return plan;
  };
  if (!line.target_directory.empty()) {
    if (line.no_target_directory) return usage("cannot combine --target-directory (-t) and --no-target-directory (-T)");
    if (ops.empty()) return usage("missing file operand");
    struct stat st;
    if (::stat(line.target_directory.c_str(), &st) != 0) {
      plan.error = "target directory " + Quote(line.target_directory) + ": " + std::strerror(errno);
      return plan;
    }
    if (!S_ISDIR(st.st_mode)) {
      plan.error = "target " + Quote(line.target_directory) + " is not a directory";
      return plan;
    }
    for (const std::string& src : ops) AddJob(line, src, IntoDirectory(line.target_directory, src), &plan);
    return plan;
  }
  if (ops.empty()) return usage("missing file operand");
  if (ops.size() == 1) return usage("missing destination file operand after " + Quote(ops[0]));
  if (line.no_target_directory) {
    if (ops.size() > 2) return usage("extra operand " + Quote(ops[2]));
    AddJob(line, ops[0], ops[1], &plan);
    return plan;
  }
  const std::string& last = ops.back();
  if (!IsDirectory(last)) {
    if (ops.size() > 2) {
      plan.error = "target " + Quote(last) + " is not a directory";
      return plan;
    }
    AddJob(line, ops[0], last, &plan);
    return plan;
  }
  for (size_t i = 0; i + 1 < ops.size(); ++i) AddJob(line, ops[i], IntoDirectory(last, ops[i]), &plan);
  return plan;
}

}  // namespace treecopy_cli
