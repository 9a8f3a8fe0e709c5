// The concurrent walk under a tiny bound on entries handed out: it never
// runs ahead of the copying by more than the bound, it makes directories in
// the tree's depth-first order, and it ends, whatever the tree's shape and
// wherever an entry fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/tree_fixture.h"
#include "treecopy/engine/call.h"
#include "treecopy/treecopy.h"

namespace treecopy {
namespace {

using testing::CopyOrDie;
using testing::Exists;
using testing::TempTree;
using namespace std::chrono_literals;

std::string Num(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return buf;
}

// src/deep/n/n/... 40 levels, each with f0 and f1 beside its n;
// src/wide/x000..x099, each with g0, g1, g2. Returns the destination
// directories in the order a depth-first walk by name makes them, and how
// many files the walk meets before each.
std::vector<std::string> MakeTree(TempTree& t, std::map<std::string, size_t>* files_before) {
  std::vector<std::string> dirs;
  size_t files = 0;
  auto dir = [&](const std::string& rel) {
    dirs.push_back(t / ("dest" + rel.substr(3)));
    (*files_before)[dirs.back()] = files;
  };
  std::string deep = "src/deep";
  dir(deep);
  for (int level = 0; level < 40; ++level) {
    for (const char* f : {"f0", "f1"}) t.File(deep + "/" + f, f);
    files += 2;
    deep += "/n";
    dir(deep);
  }
  t.Dir(deep);
  dir("src/wide");
  for (int x = 0; x < 100; ++x) {
    dir("src/wide/x" + Num(x));
    for (const char* g : {"g0", "g1", "g2"}) t.File("src/wide/x" + Num(x) + "/" + g, g);
    files += 3;
  }
  return dirs;
}

TEST(BoundedWalkTest, DeepAndWideTreesUnderATinyBound) {
  for (auto [workers, walkers] : {std::pair<int64_t, int>{2, 0}, {5, 0}, {2, 3}, {5, 3}}) {
    SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(walkers) + " more walks");
    // A tiny bound, and how many walks may run besides the first.
    const internal::Tuning tuning{2, walkers};
    const size_t bound = std::max<size_t>(2, 2 * workers);
    TempTree t;
    std::map<std::string, size_t> files_before;
    const std::vector<std::string> dirs = MakeTree(t, &files_before);
    const std::string failing = t / "src/wide/x050/g1";

    std::mutex mu;
    std::vector<std::string> made;  // directories, in the order the walk made them
    std::atomic<size_t> ended{0};   // files (and directories) whose copy has ended
    size_t worst_ahead = 0;
    Options o = testing::LauncherOptions(workers);
    o.Skip = [&](const FileStatus&, const std::string& src, const std::string&) {
      if (src != failing) return FlagResult{};
      ++ended;
      return FlagResult{false, Error::Text("refused")};
    };
    o.OnError = [&](const std::string&, const std::string&, Error e) {
      ++ended;  // directories too: that only lowers what counts as ahead
      return e;
    };
    // Directories are made by the walk: how far ahead of the copying it is
    // then, in files handed out and not yet ended.
    o.PermissionControl = [&](const FileStatus& s, const std::string& dest) {
      if (s.IsDir() && files_before.count(dest)) {
        const size_t before = files_before[dest], done = ended.load();
        std::lock_guard<std::mutex> lock(mu);
        made.push_back(dest);
        if (before > done) worst_ahead = std::max(worst_ahead, before - done);
      }
      return PreservePermission(s, dest);
    };

    EXPECT_EQ(CopyOrDie(t / "src", t / "dest", o, tuning).text(), "refused");
    // With one walk, which makes directories depth first: never further
    // ahead than the bound (one more: the entry queued behind the failure
    // is dropped unseen). More walks each go depth first, their sum bounded
    // the same way.
    if (walkers == 0) {
      EXPECT_LE(worst_ahead, bound + 1);
      EXPECT_EQ(made, dirs);
    }
    // Everything but the failing directory's later files is there.
    EXPECT_TRUE(
        Exists(t / "dest/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/f1"));
    for (int x = 0; x < 100; ++x) {
      if (x == 50) continue;
      for (const char* g : {"g0", "g1", "g2"}) EXPECT_TRUE(Exists(t / ("dest/wide/x" + Num(x) + "/" + g))) << x << g;
    }
    EXPECT_FALSE(Exists(t / "dest/wide/x050/g1"));
  }
}

}  // namespace
}  // namespace treecopy
