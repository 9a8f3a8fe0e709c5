// --exclude patterns, read as lines of a .gitignore file and matched against
// an entry's path relative to its source:
//   *.log, cache/   a pattern without an inner '/' matches at any depth
//   /top, a/b       a leading or inner '/' anchors it at the source
//   dir/            a trailing '/' matches directories only
//   **/x, a/**/b    '**' stands for any number of directories;
//   logs/**         a trailing '**' for everything below (not logs itself)
//   !pattern        copies again what an earlier pattern left out
// The last pattern that matches an entry decides. An excluded directory is
// never entered, so nothing below it can be copied again.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace treecopy_cli {

class Excludes {
 public:
  explicit Excludes(const std::vector<std::string>& patterns);
  bool empty() const { return rules_.empty(); }

  // Whether the entry at relative ("a/b"; "" for the source itself, never
  // left out) is left out. Safe to call from many threads at once.
  bool Match(std::string_view relative, bool is_dir) const;
  // For callers that do not know the entry's kind: a pattern for
  // directories only then matches any kind.
  bool Match(std::string_view relative) const { return Match(relative, true); }

  // The patterns, as given, that matched no entry so far.
  std::vector<std::string> Unmatched() const;
  // "--exclude pattern 'X' matched nothing", one per unmatched pattern.
  std::vector<std::string> UnmatchedWarnings() const;

 private:
  struct Rule {
    std::string text;                   // as given
    std::vector<std::string> segments;  // shell patterns, or "**"
    bool negated = false;
    bool dir_only = false;
  };
  static Rule Parse(const std::string& text);
  static bool Matches(const Rule& rule, const std::vector<const char*>& parts, bool is_dir);

  std::vector<Rule> rules_;
  // Set once a rule has matched; read at the end of the run.
  mutable std::vector<std::atomic<bool>> matched_;
};

// The path of entry below top ("a/b" for "top/a/b"), or "" for top itself.
std::string_view RelativeTo(std::string_view top, std::string_view entry);

}  // namespace treecopy_cli
