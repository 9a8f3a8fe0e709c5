#include "src/cli/excludes.h"

#include <fnmatch.h>

namespace treecopy_cli {

std::string_view RelativeTo(std::string_view top, std::string_view entry) {
  if (top == "." && !entry.empty() && entry != "." && entry.front() != '/') return entry;
  if (entry.size() <= top.size() || entry.compare(0, top.size(), top) != 0) return {};
  std::string_view rest = entry.substr(top.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (rest.size() >= 2 && rest.substr(0, 2) == "./") rest.remove_prefix(2);
  return rest;
}

bool Excludes::Match(std::string_view relative) const {
  if (patterns_.empty() || relative.empty()) return false;
  const std::string path(relative);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (const std::string& pattern : patterns_) {
    const bool whole_path = pattern.find('/') != std::string::npos;
    if (::fnmatch(pattern.c_str(), whole_path ? path.c_str() : name.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace treecopy_cli
