// The copier at the edges of what the process may have: trees deeper than
// any stack, a small descriptor limit, and hooks that throw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/tree_fixture.h"
#include "treecopy/treecopy.h"

namespace treecopy {
namespace {

using testing::Exists;
using testing::LauncherOptions;
using testing::Lstat;
using testing::ReadFile;
using testing::TempTree;

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// The soft limit under which exactly `free` descriptor numbers are unused.
// Descriptors inherited at high numbers (a shell's, a CI runner's) lie above
// such a limit and leave more room than the open count alone would suggest.
rlim_t LimitLeavingFree(int free) {
  rlim_t limit = 0;
  for (int unused = 0; unused < free; ++limit) {
    if (::fcntl(static_cast<int>(limit), F_GETFD) == -1 && errno == EBADF) ++unused;
  }
  return limit;
}

// Makes root/d/d/.../d (levels directories, mode 0750) with a file "f" at
// the bottom, walking down by descriptor so that any depth works.
void MakeChain(const std::string& root, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << root;
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0750), 0) << "level " << i;
    ASSERT_EQ(::fchmodat(fd, "d", 0750, 0), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << "level " << i;
    ::close(fd);
    fd = next;
  }
  int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "bottom", 6), 6);
  ::close(file);
  ::close(fd);
}

// Walks root's chain down by descriptor; returns the levels found and the
// bottom file's content.
std::pair<int, std::string> ReadChain(const std::string& root, mode_t want_mode) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int levels = 0;
  for (;;) {
    struct stat st;
    if (::fstatat(fd, "d", &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    EXPECT_EQ(st.st_mode & 07777, want_mode) << "level " << levels;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ++levels;
  }
  char buf[16] = {};
  int file = ::openat(fd, "f", O_RDONLY | O_CLOEXEC);
  ssize_t n = file >= 0 ? ::read(file, buf, sizeof buf) : -1;
  if (file >= 0) ::close(file);
  ::close(fd);
  return {levels, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)};
}

// A directory whose names fill several listing reads is listed whole, on
// the file systems read whole per call (ext4 here, tmpfs) as elsewhere.
TEST(ListingTest, NamesOverSeveralReadsAreAllCopied) {
  for (const char* base : {"/var/tmp", "/dev/shm"}) {
    SCOPED_TRACE(base);
    TempTree t(base);
    t.Dir("src");
    constexpr int kNames = 1200;  // about 250 KiB of records
    for (int i = 0; i < kNames; ++i) t.File("src/" + std::to_string(i) + std::string(200, 'n'), "");
    ASSERT_TRUE(Copy(t / "src", t / "dest", LauncherOptions(20)).ok());
    int copied = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(t / "dest")) ++copied;
    EXPECT_EQ(copied, kNames);
  }
}

// Deep trees outgrow the descriptors a recursive removal would hold.
void RemoveDeep(const std::string& path) { EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0); }

TEST(DepthTest, DeepTreeCopiesSequentiallyAndConcurrently) {
  // 2,000 levels of one-letter names stay within PATH_MAX under /dev/shm.
  constexpr int kLevels = 2000;
  TempTree t("/dev/shm");
  t.Dir("src", 0750);
  MakeChain(t / "src", kLevels);
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    const std::string dest = t / ("w" + std::to_string(workers));
    Error e = Copy(t / "src", dest, LauncherOptions(workers));
    ASSERT_TRUE(e.ok()) << e.text().substr(0, 200);
    EXPECT_EQ(ReadChain(dest, 0750), std::make_pair(kLevels, std::string("bottom")));
    RemoveDeep(dest);
  }
  RemoveDeep(t / "src");
}

TEST(DepthTest, ReplacingAVeryDeepDestinationHoldsFewDescriptors) {
  constexpr int kLevels = 60000;
  TempTree t("/dev/shm");
  t.File("src/top/sub/new", "new");
  t.Dir("dest/top/sub");
  MakeChain(t / "dest/top/sub", kLevels);
  Options o = LauncherOptions(4);
  o.OnDirExists = [](const std::string&, const std::string&) { return ReplaceDir; };
  const int before = OpenDescriptors();
  Error e = Copy(t / "src/top", t / "dest/top", o);
  ASSERT_TRUE(e.ok()) << e.text().substr(0, 200);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(ReadFile(t / "dest/top/sub/new"), "new");
  EXPECT_FALSE(Exists(t / "dest/top/sub/d"));
  if (Exists(t / "dest/top/sub/d")) RemoveDeep(t / "dest");
}

// Sets the soft descriptor limit for the life of the guard.
struct DescriptorLimit {
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit lowered = saved;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  struct rlimit saved;
};

struct SlowStart : Reader {
  explicit SlowStart(Reader& in) : in(in) {}
  ReadResult Read(std::span<char> buffer) override { return in.Read(buffer); }
  Reader& in;
};

TEST(DescriptorLimitTest, CopyFitsTheLimitInForce) {
  TempTree t;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "src/f" + std::to_string(i);
    t.File(name, std::string(256 * 1024, static_cast<char>('a' + i % 26)));
    t.Times(name, testing::Ahead(i), testing::Ts(1600000000, i));
  }
  t.File("src/sub/inner", "inner");
  t.Times("src/sub/inner", testing::Ahead(0), testing::Ts(1600000000, 0));
  t.Times("src/sub", testing::Ahead(0), testing::Ts(1600000000, 0));
  const auto expected = testing::Describe(t / "src");
  auto slow_start = [](Reader& in) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::make_unique<SlowStart>(in);
  };
  {
    // The undefined-behaviour sanitizer's type check needs a pipe the first
    // time it meets a class; let it meet them all while descriptors are free.
    Options o = LauncherOptions(20);
    o.WrapReader = slow_start;
    ASSERT_TRUE(Copy(t / "src", t / "warm-up", o).ok());
  }
  // Two free descriptors are the least a file copy needs.
  for (int spare : {2, 3, 8, 29}) {
    for (int64_t workers : {0, 20}) {
      SCOPED_TRACE("spare " + std::to_string(spare) + ", workers " + std::to_string(workers));
      const std::string dest = t / ("out" + std::to_string(spare) + "-" + std::to_string(workers));
      // Each copy keeps its two files open a while, so that as many copies
      // overlap as the copier lets run at once.
      Options o = LauncherOptions(workers);
      o.WrapReader = slow_start;
      Error e;
      {
        DescriptorLimit limit(LimitLeavingFree(spare));
        e = Copy(t / "src", dest, o);
      }
      ASSERT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(testing::Describe(dest), expected);
    }
  }
}

// Every directory of a wide tree is in flight at once, and each would like to
// keep its source and destination open while its entries are copied: those
// beyond what the limit leaves go by path instead.
TEST(DescriptorLimitTest, TwentyThousandSiblingDirectoriesUnderALimitOf1024) {
  constexpr int kDirs = 20000;
  TempTree t("/dev/shm");
  t.Dir("src", 0755);
  for (int i = 0; i < kDirs; ++i) {
    const std::string dir = t / ("src/d" + std::to_string(i));
    ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);  // whatever the caller's umask
    int fd = ::open((dir + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, dir.data(), dir.size()), static_cast<ssize_t>(dir.size()));
    ::close(fd);
  }
  Error e;
  {
    DescriptorLimit limit(1024);
    e = Copy(t / "src", t / "dest", LauncherOptions(20));
  }
  ASSERT_TRUE(e.ok()) << e.text();
  for (int i : {0, 1, 9999, kDirs - 1}) {
    const std::string dir = t / ("dest/d" + std::to_string(i));
    EXPECT_EQ(Lstat(dir).st_mode & 07777, 0750u);
    EXPECT_EQ(ReadFile(dir + "/f"), t / ("src/d" + std::to_string(i)));
  }
  int copied = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(t / "dest")) ++copied;
  EXPECT_EQ(copied, kDirs);
}

// A hook that throws ends its entry as a failure; every task still ends, and
// then Copy throws the exception to its caller, with no descriptor left open
// and every directory made given its mode.
TEST(ThrowingHookTest, ExceptionLeavesCopyAfterEveryTask) {
  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  auto throws_at = [](const std::string& path) { return path.ends_with("/a/bad"); };
  struct Row {
    const char* hook;
    std::function<void(Options&)> arm;
    bool only_at_bad = true;  // false: throws for every file
  } kRows[] = {
      {"Skip",
       [&](Options& o) {
         o.Skip = [&](const FileStatus&, const std::string& src, const std::string&) {
           if (throws_at(src)) throw Boom();
           return FlagResult{};
         };
       }},
      {"OnError",
       [&](Options& o) {
         o.OnError = [&](const std::string& src, const std::string&, Error e) {
           if (throws_at(src)) throw Boom();
           return e;
         };
       }},
      {"WrapReader", [&](Options& o) { o.WrapReader = [](Reader&) -> std::unique_ptr<Reader> { throw Boom(); }; },
       false},
      {"PermissionControl",
       [&](Options& o) {
         o.PermissionControl = [&](const FileStatus& s, const std::string& dest) {
           if (throws_at(dest)) throw Boom();
           return PreservePermission(s, dest);
         };
       }},
      {"PreferConcurrent",
       [&](Options& o) {
         o.PreferConcurrent = [](const std::string& src, const std::string&) -> FlagResult {
           if (src.ends_with("/a")) throw Boom();
           return {true, Error()};
         };
       }},
  };
  for (const auto& row : kRows) {
    for (int64_t workers : {0, 4}) {
      SCOPED_TRACE(std::string(row.hook) + ", workers " + std::to_string(workers));
      if (std::string(row.hook) == "PreferConcurrent" && workers < 2) continue;  // only asked then
      TempTree t;
      t.Dir("src", 0755);
      t.Dir("src/a", 0750);
      t.File("src/a/bad", "x");
      t.File("src/a/sub/x", "x");
      t.File("src/b/y", "y");
      std::atomic<int> calls{0};
      Options o = LauncherOptions(workers);
      row.arm(o);
      auto user_skip = o.Skip;
      o.Skip = [&](const FileStatus& s, const std::string& src, const std::string& dest) {
        ++calls;
        return user_skip ? user_skip(s, src, dest) : FlagResult{};
      };
      const int before = OpenDescriptors();
      bool thrown = false;
      try {
        (void)Copy(t / "src", t / "dest", o);
      } catch (const Boom& e) {
        thrown = true;
      }
      EXPECT_TRUE(thrown);
      const int calls_at_return = calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(calls, calls_at_return) << "a task ran after Copy returned";
      EXPECT_EQ(OpenDescriptors(), before);
      if (Exists(t / "dest/a")) {
        EXPECT_EQ(Lstat(t / "dest/a").st_mode & 07777, 0750u);
      }
      // Concurrently, the sibling tree goes on past the failure.
      if (workers > 1 && row.only_at_bad) {
        EXPECT_EQ(ReadFile(t / "dest/b/y"), "y");
      }
    }
  }
}

}  // namespace
}  // namespace treecopy
