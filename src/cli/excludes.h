// --exclude patterns: shell patterns matched against an entry's path
// relative to its source (a pattern without '/' against its name alone).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace treecopy_cli {

class Excludes {
 public:
  explicit Excludes(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  bool empty() const { return patterns_.empty(); }
  bool Match(std::string_view relative) const;

 private:
  std::vector<std::string> patterns_;
};

// The path of entry below top ("a/b" for "top/a/b"), or "" for top itself.
std::string_view RelativeTo(std::string_view top, std::string_view entry);

}  // namespace treecopy_cli
