/*
 * Decides which entries a copy leaves out. The constructor parses each pattern into a rule of path
 * segments; Match splits an entry's relative path into components and runs them past every rule,
 * the last match winning. Rules stay fixed after construction, and the only state Match changes is
 * one atomic flag per rule, from which the warnings about unused patterns are drawn. RelativeTo
 * gives callers the relative path that Match expects.
 */
#include "src/cli/excludes.h"

#include <fnmatch.h>

#include "src/cli/quote.h"

namespace treecopy_cli {

namespace {

constexpr std::string_view kAnyDirs = "**";

// Empty pieces are dropped, so "/a//b" gives "a" and "b". The leading '/' is lost here, which is
// why Parse looks for it in the text itself.
std::vector<std::string> SplitSegments(std::string_view pattern) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    if (end > start) segments.emplace_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// relative's components, in place: each '/' in buffer becomes a NUL.
std::vector<const char*> SplitComponents(std::string& buffer) {
  std::vector<const char*> parts;
  size_t start = 0;
  for (size_t i = 0; i <= buffer.size(); ++i) {
    if (i < buffer.size() && buffer[i] != '/') continue;
    if (i > start) parts.push_back(buffer.data() + start);
    if (i < buffer.size()) buffer[i] = '\0';
    start = i + 1;
  }
  return parts;
}

// Segments against components, "**" standing for any number of them: the
// usual wildcard match, backtracking to the last "**" only.
bool MatchSegments(const std::vector<std::string>& segments, const std::vector<const char*>& parts) {
  // For "**", "*.log" against a, x.log: the star is noted at a, "*.log" fails on a, so the star
  // takes in a and matching resumes at x.log, which fits.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t s = 0, p = 0, star = kNone, star_p = 0;
  while (p < parts.size()) {
    if (s < segments.size() && segments[s] == kAnyDirs) {
      star = s++;
      star_p = p;
    } else if (s < segments.size() && ::fnmatch(segments[s].c_str(), parts[p], 0) == 0) {
      ++s;
      ++p;
    } else if (star != kNone) {
      // The last "**" swallows one more component and the segments after it start over. star_p
      // only grows, so the loop ends.
      s = star + 1;
      p = ++star_p;
    } else {
      return false;
    }
  }
  while (s < segments.size() && segments[s] == kAnyDirs) ++s;
  return s == segments.size();
}

}  // namespace

// Atomics cannot be moved, so the flags get their full number here; matched_[i] belongs to
// rules_[i].
Excludes::Excludes(const std::vector<std::string>& patterns) : matched_(patterns.size()) {
  rules_.reserve(patterns.size());
  for (const std::string& pattern : patterns) rules_.push_back(Parse(pattern));
}

Excludes::Rule Excludes::Parse(const std::string& text) {
  Rule rule;
  rule.text = text;
  std::string_view pattern = text;
  if (pattern.starts_with('!')) {
    rule.negated = true;
    pattern.remove_prefix(1);
  }
  while (pattern.starts_with("./")) pattern.remove_prefix(2);
  while (pattern.ends_with('/')) {
    rule.dir_only = true;
    pattern.remove_suffix(1);
  }
  // Looked up after trailing slashes are gone: "cache/" stays unanchored, while "/top" and "a/b"
  // are anchored.
  const bool anchored = pattern.find('/') != std::string_view::npos;
  rule.segments = SplitSegments(pattern);
  // A trailing "**" is everything below, not the directory itself.
  if (!rule.segments.empty() && rule.segments.back() == kAnyDirs) rule.segments.insert(rule.segments.end() - 1, "*");
  // "*.log" becomes "**", "*.log" and so matches at any depth, the top included.
  if (!anchored && !rule.segments.empty()) rule.segments.insert(rule.segments.begin(), std::string(kAnyDirs));
  return rule;
}

bool Excludes::Matches(const Rule& rule, const std::vector<const char*>& parts, bool is_dir) {
  if (rule.dir_only && !is_dir) return false;
  // A pattern such as "/" leaves no segments and matches nothing.
  return !rule.segments.empty() && MatchSegments(rule.segments, parts);
}

bool Excludes::Match(std::string_view relative, bool is_dir) const {
  if (rules_.empty() || relative.empty()) return false;
  // A private copy, because the split writes NULs into it. The parts point into this buffer, so it
  // must stay unchanged until the loop is done.
  std::string buffer(relative);
  const std::vector<const char*> parts = SplitComponents(buffer);
  bool excluded = false;
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (!Matches(rules_[i], parts, is_dir)) continue;
    // Loaded first: after the first match, no thread writes the line again.
    if (!matched_[i].load(std::memory_order_relaxed)) matched_[i].store(true, std::memory_order_relaxed);
    // No early exit: with "*.log" then "!keep.log", a/keep.log is first excluded, then let back
    // in, and both rules count as matched.
    excluded = !rules_[i].negated;
  }
  return excluded;
}

std::vector<std::string> Excludes::Unmatched() const {
  std::vector<std::string> unmatched;
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (!matched_[i].load(std::memory_order_relaxed)) unmatched.push_back(rules_[i].text);
  }
  return unmatched;
}

std::vector<std::string> Excludes::UnmatchedWarnings() const {
  std::vector<std::string> warnings;
  for (const std::string& pattern : Unmatched()) {
    warnings.push_back("--exclude pattern " + Quote(pattern) + " matched nothing");
  }
  return warnings;
}

std::string_view RelativeTo(std::string_view top, std::string_view entry) {
  // Entries below "." carry no "./" prefix, so they are relative already.
  if (top == "." && !entry.empty() && entry != "." && entry.front() != '/') return entry;
  // The source itself gives an empty view, which Match never excludes. The result points into
  // entry's storage and must not outlive it.
  if (entry.size() <= top.size() || entry.compare(0, top.size(), top) != 0) return {};
  std::string_view rest = entry.substr(top.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (rest.size() >= 2 && rest.substr(0, 2) == "./") rest.remove_prefix(2);
  return rest;
}

}  // namespace treecopy_cli
