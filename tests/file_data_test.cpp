// How regular files' bytes reach their copies (Options::data): files left as
// they stand when they equal their sources, attributes alone, holes made or
// filled, clones, and how each report says the bytes went.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/tree_fixture.h"
#include "treecopy/treecopy.h"

// Counts FICLONE requests while a test asks for it, passing every request
// on to the C library.
std::atomic<int> g_clone_requests{0};

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == FICLONE) g_clone_requests.fetch_add(1);
  using Real = int (*)(int, unsigned long, ...);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
  return real(fd, request, arg);
}

namespace treecopy {
namespace {

using testing::Ahead;
using testing::Lstat;
using testing::Ns;
using testing::ReadFile;
using testing::TempTree;

constexpr off_t kMiB = 1 << 20;

// How each file's bytes went, as its report told, per destination path.
struct Reports {
  std::mutex mu;
  std::map<std::string, FileDataReport> by_dest;

  void Arm(Options& o) {
    o.OnEntry = [this](const EntryReport& r) {
      if (!r.file_data) return;
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(by_dest.count(r.dest), 0u) << "told twice about " << r.dest;
      by_dest[r.dest] = r.bytes;
    };
  }
  std::string Of(const std::string& dest) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = by_dest.find(dest);
    if (it == by_dest.end()) return "<not told>";
    const FileDataReport& h = it->second;
    std::string out;
    for (auto [set, name] : {std::pair{h.cloned, "cloned"},
                             {h.kernel_copy, "kernel"},
                             {h.buffered, "buffered"},
                             {h.holes, "holes"},
                             {h.unchanged, "unchanged"},
                             {h.attributes_only, "attributes"}}) {
      if (set) out += out.empty() ? name : std::string(" ") + name;
    }
    return out.empty() ? "-" : out;
  }
};

// Writes bytes over path's own without changing its size, mode or times:
// a destination that looks like its source by size and time but is not.
void ReplaceBytesKeepingTimes(const std::string& path, char fill) {
  const struct stat before = Lstat(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string bytes(static_cast<size_t>(before.st_size), fill);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), before.st_size);
  ::close(fd);
  // An unprivileged write clears the set-user-ID bit.
  ASSERT_EQ(::chmod(path.c_str(), before.st_mode & 07777), 0);
  const struct timespec both[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
}

void SetTimes(const std::string& path, struct timespec atime, struct timespec mtime) {
  const struct timespec both[2] = {atime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The attributes a copy gives, equal between source and destination.
void ExpectSameAttributes(const struct stat& src, const struct stat& dest) {
  EXPECT_EQ(src.st_mode, dest.st_mode);
  EXPECT_EQ(src.st_uid, dest.st_uid);
  EXPECT_EQ(src.st_gid, dest.st_gid);
  EXPECT_EQ(Ns(src.st_mtim), Ns(dest.st_mtim));
  EXPECT_EQ(Ns(src.st_atim), Ns(dest.st_atim));
}

// A second run over a complete copy, after the destination file was changed
// as a row says: a file equal to its source keeps its inode and bytes (the
// 'x's written over it show that none were copied), and only what differs
// is set again (an untouched change time shows that no call was made).
TEST(UnchangedTest, AFileEqualToItsSourceIsLeftAndOnlyWhatDiffersIsSet) {
  enum Outcome { kLeftUntouched, kLeftAttributesSet, kRewritten };
  struct Row {
    const char* change;
    Unchanged how;
    std::function<void(const std::string& dest)> alter;
    Outcome outcome;
  } kRows[] = {
      {"none but its bytes", Unchanged::SameSizeAndTime, [](auto& d) { ReplaceBytesKeepingTimes(d, 'x'); },
       kLeftUntouched},
      {"its mode", Unchanged::SameSizeAndTime,
       [](auto& d) {
         ReplaceBytesKeepingTimes(d, 'x');
         ASSERT_EQ(::chmod(d.c_str(), 0600), 0);
       },
       kLeftAttributesSet},
      {"its owner", Unchanged::SameSizeAndTime,
       [](auto& d) {
         ReplaceBytesKeepingTimes(d, 'x');
         ASSERT_EQ(::chown(d.c_str(), 1234, 1234), 0);
       },
       kLeftAttributesSet},
      {"its access time", Unchanged::SameSizeAndTime,
       [](auto& d) {
         ReplaceBytesKeepingTimes(d, 'x');
         SetTimes(d, Ahead(7), Lstat(d).st_mtim);
       },
       kLeftAttributesSet},
      {"its modification time", Unchanged::SameSizeAndTime, [](auto& d) { SetTimes(d, Lstat(d).st_atim, Ahead(7)); },
       kRewritten},
      {"its size", Unchanged::SameSizeAndTime,
       [](auto& d) {
         const struct stat st = Lstat(d);
         ASSERT_EQ(::truncate(d.c_str(), st.st_size + 1), 0);
         SetTimes(d, st.st_atim, st.st_mtim);
       },
       kRewritten},
      {"a second name", Unchanged::SameSizeAndTime,
       [](auto& d) {
         ReplaceBytesKeepingTimes(d, 'x');
         ASSERT_EQ(::link(d.c_str(), (d + ".other").c_str()), 0);
       },
       kRewritten},
      {"nothing", Unchanged::SameContents, [](auto&) {}, kLeftUntouched},
      {"its modification time", Unchanged::SameContents, [](auto& d) { SetTimes(d, Lstat(d).st_atim, Ahead(7)); },
       kLeftAttributesSet},
      {"its bytes", Unchanged::SameContents, [](auto& d) { ReplaceBytesKeepingTimes(d, 'x'); }, kRewritten},
      {"nothing", Unchanged::Rewritten, [](auto&) {}, kRewritten},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string("changed: ") + row.change + ", unchanged=" + std::to_string(static_cast<int>(row.how)));
    if (std::string(row.change) == "its owner" && ::geteuid() != 0) {
      std::printf("SKIPPED row: another owner needs root\n");
      continue;
    }
    TempTree t;
    const std::string src = t.File("src/f", std::string(100000, 's'), 04750);
    t.Times("src/f", Ahead(1), Ahead(2));
    const std::string dest = t / "dest/f";
    ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", testing::LauncherOptions(0)).ok());
    row.alter(dest);
    const struct stat before = Lstat(dest);
    const std::string bytes_before = ReadFile(dest);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a change would show in the change time

    Options o = testing::LauncherOptions(0);
    o.data.unchanged = row.how;
    Progress counters;
    o.Counters = &counters;
    Reports reports;
    reports.Arm(o);
    ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", o).ok());

    const struct stat after = Lstat(dest);
    ExpectSameAttributes(Lstat(src), after);
    EXPECT_EQ(ReadFile(dest), row.outcome == kRewritten ? ReadFile(src) : bytes_before);
    EXPECT_EQ(reports.Of(dest), row.outcome == kRewritten ? "kernel" : "unchanged");
    EXPECT_EQ(counters.unchanged.load(), row.outcome == kRewritten ? 0u : 1u);
    EXPECT_EQ(counters.files.load(), 1u);
    if (row.outcome != kRewritten) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    if (row.outcome == kLeftUntouched) {
      EXPECT_EQ(Ns(after.st_ctim), Ns(before.st_ctim)) << "an attribute was set";
    }
  }
}

// Many files at once, as a re-run over a large copy meets them: every one
// left, none touched.
TEST(UnchangedTest, AConcurrentRerunOverACompleteCopyTouchesNothing) {
  TempTree t;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "src/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    t.File(rel, std::string(static_cast<size_t>(i * 37), 'a' + i % 26), 0640);
    t.Times(rel, Ahead(i), Ahead(i + 1));
  }
  ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", testing::LauncherOptions(20)).ok());
  std::map<std::string, std::pair<ino_t, int64_t>> before;
  for (const auto& [path, line] : testing::Describe(t / "dest")) {
    const struct stat st = Lstat(t / "dest" + path);
    before[path] = {st.st_ino, Ns(st.st_ctim)};
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  for (Unchanged how : {Unchanged::SameSizeAndTime, Unchanged::SameContents}) {
    Options o = testing::LauncherOptions(20);
    o.data.unchanged = how;
    Progress counters;
    o.Counters = &counters;
    ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", o).ok());
    EXPECT_EQ(counters.unchanged.load(), static_cast<uint64_t>(kFiles));
    EXPECT_EQ(counters.bytes_done.load(), counters.bytes_found.load());
    EXPECT_EQ(testing::Describe(t / "dest"), testing::Describe(t / "src"));
    for (const auto& [path, was] : before) {
      if (S_ISDIR(Lstat(t / "dest" + path).st_mode)) continue;  // directories get their times again
      const struct stat st = Lstat(t / "dest" + path);
      EXPECT_EQ(std::pair(st.st_ino, Ns(st.st_ctim)), was) << path;
    }
  }
}

// Links with the same text and pipes already at the destination are left
// (a second run no longer fails with "file exists"); their times are set
// again only where they differ, and an equal link is not touched. A source
// link with other text still fails.
TEST(UnchangedTest, LinksAndPipesOfTheirKindAreLeft) {
  for (LinksAndPipes finish : {LinksAndPipes::Plain, LinksAndPipes::LikeFiles}) {
    SCOPED_TRACE(finish == LinksAndPipes::Plain ? "plain" : "like files");
    TempTree t;
    t.Dir("src");
    t.Link("src/link", "some/where");
    // Access time ahead of the others: reading the text does not move it.
    t.Times("src/link", Ahead(2'002), Ahead(1'001));
    t.Fifo("src/pipe", 0640);
    t.Times("src/pipe", Ahead(3), Ahead(4));
    Options o = testing::LauncherOptions(0);
    o.keep.links_and_pipes = finish;
    ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", o).ok());
    const ino_t link_ino = Lstat(t / "dest/link").st_ino, pipe_ino = Lstat(t / "dest/pipe").st_ino;
    SetTimes(t / "dest/link", Ahead(5), Ahead(6));
    SetTimes(t / "dest/pipe", Ahead(7), Ahead(8));

    o.data.unchanged = Unchanged::SameSizeAndTime;
    ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", o).ok());
    EXPECT_EQ(Lstat(t / "dest/link").st_ino, link_ino);
    EXPECT_EQ(Lstat(t / "dest/pipe").st_ino, pipe_ino);
    EXPECT_EQ(testing::Describe(t / "dest"), testing::Describe(t / "src"));
    if (finish == LinksAndPipes::LikeFiles) ExpectSameAttributes(Lstat(t / "src/pipe"), Lstat(t / "dest/pipe"));

    // Once equal, a link is not touched again: not even its times are set.
    const struct stat left = Lstat(t / "dest/link");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", o).ok());
    EXPECT_EQ(Ns(Lstat(t / "dest/link").st_ctim), Ns(left.st_ctim));

    // A source link given other text of the same length and its old times
    // is still told apart.
    const struct stat was = Lstat(t / "src/link");
    ASSERT_EQ(::unlink((t / "src/link").c_str()), 0);
    t.Link("src/link", "else/where");
    SetTimes(t / "src/link", was.st_atim, was.st_mtim);
    Error error = testing::CopyOrDie(t / "src", t / "dest", o);
    EXPECT_EQ(error.operation(), "symlink");
    EXPECT_EQ(error.errnum(), EEXIST);
  }
}

// A link whose times lie in the past: reading its copy's text to compare
// moves the copy's access time, which re-runs do not set back each time
// (that would move its change time, and the next read the access time).
TEST(UnchangedTest, AnEqualLinkWithPastTimesIsLeftRunAfterRun) {
  TempTree t;
  t.Dir("src");
  t.Link("src/link", "some/where");
  t.Times("src/link", {1'000'000'000, 5}, {1'000'000'000, 7});
  Options o = testing::LauncherOptions(0);
  ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", o).ok());
  o.data.unchanged = Unchanged::SameSizeAndTime;
  ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", o).ok());
  const struct stat once = Lstat(t / "dest/link");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", o).ok());
  const struct stat twice = Lstat(t / "dest/link");
  EXPECT_EQ(twice.st_ino, once.st_ino);
  EXPECT_EQ(Ns(twice.st_ctim), Ns(once.st_ctim));
  EXPECT_EQ(Ns(twice.st_mtim), (Ns(Lstat(t / "src/link").st_mtim) + 999) / 1000 * 1000);
}

// No byte is copied: a new file is made empty, an existing one keeps its
// bytes (and size); both get the source's mode, owner and times.
TEST(AttributesOnlyTest, NewFilesAreEmptyAndExistingOnesKeepTheirBytes) {
  TempTree t;
  t.File("src/new", "new bytes", 0751);
  t.File("src/old", "source bytes", 0640);
  t.Times("src/new", Ahead(1), Ahead(2));
  t.Times("src/old", Ahead(3), Ahead(4));
  t.File("dest/old", "the destination's own, longer bytes", 0600);
  Options o = testing::LauncherOptions(4);
  o.data.attributes_only = true;
  Reports reports;
  reports.Arm(o);
  ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "dest", o).ok());
  EXPECT_EQ(ReadFile(t / "dest/new"), "");
  EXPECT_EQ(ReadFile(t / "dest/old"), "the destination's own, longer bytes");
  for (const char* name : {"new", "old"}) {
    SCOPED_TRACE(name);
    ExpectSameAttributes(Lstat(t / "src" + "/" + name), Lstat(t / "dest" + "/" + name));
    EXPECT_EQ(reports.Of(t / "dest" + "/" + name), "attributes");
  }
}

// 8 MiB: 1 MiB of 'a', 6 MiB of written zeros, 1 MiB of 'b'. With sparse,
// the first and last 2 MiB are holes instead: a data segment of 4 MiB
// with 2 MiB of zeros inside it.
std::string MakeZeros(TempTree& t, const std::string& rel, bool sparse) {
  const std::string path = t.File(rel, "");
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const off_t lo = sparse ? 2 * kMiB : 0, hi = sparse ? 6 * kMiB : 8 * kMiB;
  std::string block(kMiB, '\0');
  for (off_t at = lo; at < hi; at += kMiB) {
    const char fill = at == lo ? 'a' : at == hi - kMiB ? 'b' : '\0';
    block.assign(kMiB, fill);
    EXPECT_EQ(::pwrite(fd, block.data(), block.size(), at), kMiB);
  }
  EXPECT_EQ(::ftruncate(fd, 8 * kMiB), 0);
  ::fsync(fd);
  ::close(fd);
  return path;
}

// Made: zeros in data become holes too; Filled: holes become zeros; on the
// kernel path and through a buffer alike.
TEST(HolesTest, MadeSkipsZerosAndFilledWritesHoles) {
  struct Row {
    Holes holes;
    bool sparse_source;
    uint64_t buffer;
    off_t at_most, at_least;  // the copy's allocated bytes
    const char* told;
  } kRows[] = {
      {Holes::Made, false, 0, 2 * kMiB + 64 * 1024, 2 * kMiB, "buffered holes"},
      {Holes::Made, false, 100000, 2 * kMiB + 64 * 1024, 2 * kMiB, "buffered holes"},
      {Holes::Made, true, 0, 2 * kMiB + 64 * 1024, 2 * kMiB, "buffered holes"},
      {Holes::Kept, true, 0, 4 * kMiB + 64 * 1024, 4 * kMiB, "kernel holes"},
      {Holes::Filled, true, 0, 9 * kMiB, 8 * kMiB, "buffered"},
      {Holes::Filled, true, 100000, 9 * kMiB, 8 * kMiB, "buffered"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE("holes=" + std::to_string(static_cast<int>(row.holes)) + (row.sparse_source ? " sparse" : " dense") +
                 " buffer=" + std::to_string(row.buffer));
    TempTree t;
    const std::string src = MakeZeros(t, "src", row.sparse_source);
    const std::string dest = t / "dest";
    Options o = testing::LauncherOptions(0);
    o.data.holes = row.holes;
    o.CopyBufferSize = row.buffer;
    Reports reports;
    reports.Arm(o);
    ASSERT_TRUE(testing::CopyOrDie(src, dest, o).ok());
    const struct stat st = Lstat(dest);
    EXPECT_EQ(st.st_size, 8 * kMiB);
    EXPECT_LE(st.st_blocks * 512, row.at_most);
    EXPECT_GE(st.st_blocks * 512, row.at_least);
    EXPECT_TRUE(ReadFile(dest) == ReadFile(src));
    if (row.buffer == 0) {
      EXPECT_EQ(reports.Of(dest), row.told);
    }
  }
}

// Where the file system cannot share extents (ext4, tmpfs), Always fails
// the file with "clone" and Auto copies it, asking once per call.
TEST(CloneTest, AlwaysFailsAndAutoCopiesWhereTheFileSystemCannotClone) {
  for (const char* base : {"/var/tmp", "/dev/shm"}) {
    SCOPED_TRACE(base);
    TempTree t(base);
    for (int i = 0; i < 5; ++i) t.File("src/f" + std::to_string(i), std::string(5000, 'c'));
    t.File("src/empty", "");

    Options o = testing::LauncherOptions(0);
    o.data.clone = Clone::Always;
    Error error = testing::CopyOrDie(t / "src/f0", t / "always", o);
    EXPECT_EQ(error.operation(), "clone");
    EXPECT_EQ(error.path(), t / "always");
    EXPECT_EQ(error.other_name(), t / "src/f0");
    EXPECT_EQ(error.errnum(), EOPNOTSUPP);
    EXPECT_EQ(error.text(), "clone " + t / "always" + ": operation not supported");
    // Asked for whatever the size, as cp asks for it.
    EXPECT_EQ(testing::CopyOrDie(t / "src/empty", t / "empty", o).operation(), "clone");

    o.data.clone = Clone::Auto;
    Reports reports;
    reports.Arm(o);
    g_clone_requests = 0;
    ASSERT_TRUE(testing::CopyOrDie(t / "src", t / "auto", o).ok());
    EXPECT_EQ(g_clone_requests.load(), 1);
    EXPECT_EQ(testing::Describe(t / "auto"), testing::Describe(t / "src"));
    EXPECT_EQ(reports.Of(t / "auto/f3"), "kernel");
  }
}

// What a file's copy is told, on each way its bytes can go.
TEST(FileDataReportTest, EachWayIsTold) {
  struct Row {
    const char* way;
    std::function<void(Options&)> arm;
    const char* told;
  } kRows[] = {
      {"kernel copy", [](Options&) {}, "kernel"},
      {"caller's buffer", [](Options& o) { o.CopyBufferSize = 4096; }, "buffered"},
      {"wrapped reader", [](Options& o) { o.WrapReader = [](Reader&) { return std::unique_ptr<Reader>(); }; },
       "buffered"},
      {"attributes only", [](Options& o) { o.data.attributes_only = true; }, "attributes"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.way);
    TempTree t;
    const std::string src = t.File("f", std::string(70000, 'r'));
    Options o = testing::LauncherOptions(0);
    row.arm(o);
    Reports reports;
    reports.Arm(o);
    ASSERT_TRUE(testing::CopyOrDie(src, t / "copy", o).ok());
    EXPECT_EQ(reports.Of(t / "copy"), row.told);
  }
}

// ---- Clones on a file system that shares extents ----------------------

// The bytes of fd's extents and of those shared with another file.
struct Extents {
  uint64_t bytes = 0;
  uint64_t shared = 0;
};

Extents ExtentsOf(int fd) {
  Extents out;
  constexpr unsigned kBatch = 128;
  std::vector<char> buffer(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
  for (uint64_t start = 0;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return out;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      out.bytes += e.fe_length;
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) out.shared += e.fe_length;
      start = e.fe_logical + e.fe_length;
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return out;
    }
  }
}

// Run inside a private mount namespace with an XFS (reflink=1) file system
// mounted at mount: 1 GiB of data is cloned, not copied.
void CloneOnXfs(const std::string& mount) {
  constexpr off_t kSize = off_t{1} << 30;
  const std::string src = mount + "/big", dest = mount + "/big.copy";
  int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string chunk(8 * kMiB, '\0');
  for (off_t at = 0; at < kSize; at += static_cast<off_t>(chunk.size())) {
    for (size_t i = 0; i < chunk.size(); i += 4096)
      std::snprintf(&chunk[i], 32, "%lld", static_cast<long long>(at + i));
    ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), at), static_cast<ssize_t>(chunk.size()));
  }
  // Written out first: a clone waits for dirty data, which is not its cost.
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);

  Options o = testing::LauncherOptions(0);
  o.data.clone = Clone::Always;
  Reports reports;
  reports.Arm(o);
  const auto start = std::chrono::steady_clock::now();
  Error error = Copy(src, dest, o);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error.ok()) << error.text();
  std::printf("cloned 1 GiB with Clone::Always in %.4f s\n", took.count());
  EXPECT_EQ(reports.Of(dest), "cloned");

  const struct stat st = Lstat(dest);
  EXPECT_EQ(st.st_size, kSize);
  fd = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Extents extents = ExtentsOf(fd);
  ::close(fd);
  EXPECT_EQ(extents.bytes, static_cast<uint64_t>(kSize));
  EXPECT_EQ(extents.shared, extents.bytes) << "extents not shared with the source";

  // Auto clones here too, and files without data are simply made.
  ASSERT_EQ(::mkdir((mount + "/tree").c_str(), 0755), 0);
  for (const char* name : {"a", "b"}) {
    const std::string path = mount + "/tree/" + name;
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, name, 1), 1);
    ::close(f);
  }
  o.data.clone = Clone::Auto;
  ASSERT_TRUE(Copy(mount + "/tree", mount + "/tree.copy", o).ok());
  EXPECT_EQ(reports.Of(mount + "/tree.copy/a"), "cloned");
  EXPECT_EQ(ReadFile(mount + "/tree.copy/b"), "b");
}

// Mounts an XFS image with reflinks in a private mount namespace (gone, with
// its loop device, when that ends) and runs this test again inside it.
TEST(CloneTest, ACloneOnXfsSharesTheSourcesExtents) {
  if (const char* mount = std::getenv("TREECOPY_TEST_XFS_MOUNT")) return CloneOnXfs(mount);
  NEED_ROOT("mounting a file system");
  if (std::system("command -v mkfs.xfs >/dev/null") != 0) GTEST_SKIP() << "SKIPPED: mkfs.xfs is not installed";
  TempTree t;
  const std::string image = t / "xfs.img", mount = t.Dir("mnt");
  ASSERT_EQ(::truncate(t.File("xfs.img", "").c_str(), 3 * (off_t{1} << 30)), 0);
  ASSERT_EQ(std::system(("mkfs.xfs -q -m reflink=1 " + image).c_str()), 0);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string script =
      "unshare --mount --propagation private sh -c '"
      "mount -o loop \"$0\" \"$1\" 2>&1 || exit 77; "
      "TREECOPY_TEST_XFS_MOUNT=\"$1\" exec \"$2\" --gtest_filter=CloneTest.ACloneOnXfsSharesTheSourcesExtents' " +
      image + " " + mount + " " + self;
  std::fflush(stdout);
  const int status = std::system(script.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "SKIPPED: this kernel cannot mount the XFS image (loop, xfs)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the mount namespace failed";
}

}  // namespace
}  // namespace treecopy
