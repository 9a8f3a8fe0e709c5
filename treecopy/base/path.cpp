/*
 * Works on path text alone, without asking the file system, so ".." after a link's name simply
 * removes that name. JoinPath and ParentPath both pass their results through CleanPath.
 */
#include "treecopy/path.h"

namespace treecopy {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of out that ".." may not cut into: the root, or the run of
  // leading ".." elements of a relative path.
  size_t floor = out.size();
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        size_t cut = out.rfind('/');
        // For "/a/../../b" the first ".." finds its slash at 0, below the floor of 1, so the root
        // stays; the second is dropped, giving "/b".
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raising the floor keeps a later ".." from cancelling this one: "../a/../.." becomes
        // "../..".
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return "";
  std::string joined;
  joined.reserve(first.size() + second.size() + 1);
  joined += first;
  if (!first.empty() && !second.empty()) joined.push_back('/');
  joined += second;
  return CleanPath(joined);
}

std::string ParentPath(std::string_view path) {
  size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return ".";
  // Keeping the slash makes the parent of "/a" come out as "/". A trailing slash counts as the
  // cut, so "a/b/" gives "a/b".
  return CleanPath(path.substr(0, cut + 1));
}

}  // namespace treecopy
