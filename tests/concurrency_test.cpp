// The concurrent walk seen through the library's hooks: the slot bound
// across directories, progress while slots are held, what a failure stops,
// followed links, and the threads a call uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/tree_fixture.h"
#include "treecopy/treecopy.h"

namespace treecopy {
namespace {

using testing::CopyOrDie;
using testing::Exists;
using testing::TempTree;
using namespace std::chrono_literals;

int ThreadCount() {
  std::string status = testing::ReadFile("/proc/self/status");
  size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

// Counts readers alive at once: each wrapped reader lives for exactly one
// file's byte copy, which runs while the entry holds its slot.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  struct Tracked : Reader {
    Tracked(Reader& in, InFlight* f) : in(in), f(f) {
      int n = ++f->now;
      for (int m = f->max; n > m && !f->max.compare_exchange_weak(m, n);) {
      }
      std::this_thread::sleep_for(2ms);
    }
    ~Tracked() override { --f->now; }
    ReadResult Read(std::span<char> b) override { return in.Read(b); }
    Reader& in;
    InFlight* f;
  };
};

TEST(ConcurrentCopyTest, NeverMoreThanNumOfWorkersEntriesInFlightAcrossDirectories) {
  TempTree t;
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 12; ++f) t.File("src/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  }
  for (int f = 0; f < 12; ++f) t.File("src/top" + std::to_string(f), "x");
  InFlight flight;
  Options o;
  o.NumOfWorkers = 3;
  o.WrapReader = [&](Reader& in) { return std::make_unique<InFlight::Tracked>(in, &flight); };
  ASSERT_TRUE(CopyOrDie(t / "src", t / "dest", o).ok());
  EXPECT_LE(flight.max, 3);
  EXPECT_GE(flight.max, 2);  // it did copy concurrently
  EXPECT_TRUE(Exists(t / "dest/d4/f11"));
}

TEST(ConcurrentCopyTest, SubdirectoriesProceedWhileEverySlotIsHeld) {
  TempTree t;
  t.File("src/f1", "1");
  t.File("src/f2", "2");
  t.File("src/sub/deeper/g", "g");
  std::atomic<bool> saw_subdirectory{false};
  Options o;
  o.NumOfWorkers = 2;
  // Both slots wait until the subdirectory's destination has been made,
  // which only a task without a slot can do.
  o.Skip = [&](const FileStatus& s, const std::string&, const std::string&) {
    if (s.Name() == "f1" || s.Name() == "f2") {
      for (int i = 0; i < 10000 && !Exists(t / "dest/sub/deeper"); ++i) std::this_thread::sleep_for(1ms);
      if (Exists(t / "dest/sub/deeper")) saw_subdirectory = true;
    }
    return FlagResult{};
  };
  ASSERT_TRUE(CopyOrDie(t / "src", t / "dest", o).ok());
  EXPECT_TRUE(saw_subdirectory);
  EXPECT_TRUE(Exists(t / "dest/sub/deeper/g"));
}

TEST(ConcurrentCopyTest, FailureStopsQueuedEntriesButNotSubdirectoriesOrSiblings) {
  // src/d/f00..f19 (f00 fails), src/d/sub/g0..g9, and the sibling src/e/h0..h9.
  TempTree t;
  auto f = [](int i) { return "f" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < 20; ++i) t.File("src/d/" + f(i), "x");
  for (int g = 0; g < 10; ++g) t.File("src/d/sub/g" + std::to_string(g), "g");
  for (int h = 0; h < 10; ++h) t.File("src/e/h" + std::to_string(h), "h");
  Options o;
  o.NumOfWorkers = 2;
  // f00 fails once d's walk has reached its last entry, sub (so the rest of
  // d is queued by then: an entry that reaches the semaphore while a slot is
  // free is granted even after a failure); f01 holds its slot a while, so
  // that the rest of d is still queued when the failure is recorded.
  std::mutex mu;
  std::condition_variable reached;
  bool sub_started = false;
  o.Skip = [&](const FileStatus& s, const std::string&, const std::string&) {
    if (s.Name() == "sub") {
      std::lock_guard<std::mutex> lock(mu);
      sub_started = true;
      reached.notify_all();
    }
    if (s.Name() == "f00") {
      std::unique_lock<std::mutex> lock(mu);
      reached.wait_for(lock, 10s, [&] { return sub_started; });
      return FlagResult{false, Error::Text("refused f00")};
    }
    if (s.Name() == "f01") std::this_thread::sleep_for(300ms);
    return FlagResult{};
  };
  EXPECT_EQ(CopyOrDie(t / "src", t / "dest", o).text(), "refused f00");
  EXPECT_FALSE(Exists(t / "dest/d/f00"));
  int copied_after_failure = 0;
  for (int i = 1; i < 20; ++i) copied_after_failure += Exists(t / ("dest/d/" + f(i)));
  // Files already granted a slot when the failure came (f01, and the one
  // that took f00's slot back before the failure was recorded) are copied;
  // the queued rest are not.
  EXPECT_LE(copied_after_failure, 4);
  for (int g = 0; g < 10; ++g) EXPECT_TRUE(Exists(t / ("dest/d/sub/g" + std::to_string(g)))) << g;
  for (int h = 0; h < 10; ++h) EXPECT_TRUE(Exists(t / ("dest/e/h" + std::to_string(h)))) << h;
}

TEST(ConcurrentCopyTest, FollowedLinksToDirectoriesNeverDeadlock) {
  TempTree t;
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 10; ++f) t.File("targets/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
    t.Dir("src");
    t.Link("src/l" + std::to_string(d), t / ("targets/d" + std::to_string(d)));
  }
  Options o;
  o.NumOfWorkers = 2;
  o.OnSymlink = [](const std::string&) { return FollowSymlink; };
  ASSERT_TRUE(CopyOrDie(t / "src", t / "dest", o).ok());
  for (int d = 0; d < 10; ++d) EXPECT_TRUE(Exists(t / ("dest/l" + std::to_string(d) + "/f9"))) << d;
}

TEST(ConcurrentCopyTest, ThreadsStayBoundedAndNothingOutlivesTheCall) {
  TempTree t;
  for (int f = 0; f < 2000; ++f) t.File("src/flat/f" + std::to_string(f), "x");
  for (int d = 0; d < 50; ++d) t.File("src/d" + std::to_string(d) + "/f", "x");
  // Sanitizer runtimes start a helper thread of their own with the first
  // thread; let that happen before counting.
  std::thread([] {}).join();
  const int before = ThreadCount();
  std::atomic<int> most{0};
  Options o;
  o.NumOfWorkers = 4;
  o.Skip = [&](const FileStatus&, const std::string&, const std::string&) {
    int n = ThreadCount();
    for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
    }
    return FlagResult{};
  };
  ASSERT_TRUE(Copy(t / "src", t / "dest", o).ok());
  // The caller, NumOfWorkers threads and one more.
  EXPECT_LE(most, before + 4 + 1);
  // A joined thread is counted until the kernel has reaped it.
  for (int i = 0; i < 2000 && ThreadCount() != before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_TRUE(Exists(t / "dest/flat/f1999"));
}

// A pids cgroup (v1 or v2) limited to max tasks, removed at the end; empty
// when this machine does not let us make one.
class PidsLimit {
 public:
  explicit PidsLimit(int max) {
    for (const char* base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      std::string dir = std::string(base) + "/treecopy-test-" + std::to_string(::getpid());
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      std::FILE* f = std::fopen((dir + "/pids.max").c_str(), "w");
      if (f != nullptr && std::fprintf(f, "%d\n", max) > 0 && std::fclose(f) == 0) {
        dir_ = dir;
        return;
      }
      if (f != nullptr) std::fclose(f);
      ::rmdir(dir.c_str());
    }
  }
  ~PidsLimit() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(ConcurrentCopyTest, CompletesWhenTheSystemRefusesThreads) {
  TempTree t;
  for (int f = 0; f < 300; ++f) t.File("src/d" + std::to_string(f % 7) + "/f" + std::to_string(f), "x");
  PidsLimit limit(2);
  if (limit.dir().empty()) GTEST_SKIP() << "SKIPPED: cannot make a pids cgroup here (needs root)";
  // The copy runs in a child that joins the cgroup: the child is one task,
  // so it may start one thread at most, however many workers it asks for.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::FILE* procs = std::fopen((limit.dir() + "/cgroup.procs").c_str(), "w");
    if (procs == nullptr || std::fprintf(procs, "%d\n", ::getpid()) <= 0 || std::fclose(procs) != 0) ::_exit(3);
    Options o;
    o.NumOfWorkers = 8;
    ::_exit(Copy(t / "src", t / "dest", o).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Exists(t / "dest/d6/f293"));
  EXPECT_TRUE(Exists(t / "dest/d0/f0"));
}

}  // namespace
}  // namespace treecopy
