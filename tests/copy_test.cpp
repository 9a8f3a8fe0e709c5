// The tree copier against real temporary trees: files, pipes, devices,
// directories, links and options. Tests that need root skip loudly without it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "tests/tree_fixture.h"
#include "treecopy/treecopy.h"

namespace treecopy {
namespace {

using testing::Ahead;
using testing::Describe;
using testing::Exists;
using testing::LauncherOptions;
using testing::Lstat;
using testing::Ns;
using testing::ReadFile;
using testing::TempTree;
using testing::Ts;

// rich/                     0755
//   bin/tool                04755 1234:2345
//   docs/                   02775 1234:2345
//     a.txt                 0644  1234:2345
//     secret                0600
//     ro.txt                0444
//     setgid                02755 1234:2345
//     empty/                0700
//     sub/                  0555
//       deep.txt            0640
//   links/
//     rel -> ../docs/a.txt
//     abs -> /etc/hostname
//     dangling -> nowhere
//   sticky/                 01777
// Every entry has its own nanosecond times, access times ahead of now.
void BuildRichTree(TempTree& t, bool with_owners) {
  // The modes and tree shape hold for any user, but the owners in the table above need
  // with_owners, and so root. The setup order matters: contents first, then owners and modes, and
  // the times last, since each earlier step would move them.
  t.Dir("rich", 0755);
  t.File("rich/bin/tool", "#!/bin/sh\necho tool\n", 04755);
  t.Dir("rich/docs", 02775);
  t.File("rich/docs/a.txt", std::string(70000, 'a'), 0644);
  t.File("rich/docs/secret", "s", 0600);
  t.File("rich/docs/ro.txt", "read only", 0444);
  t.File("rich/docs/setgid", "g", 02755);
  t.Dir("rich/docs/empty", 0700);
  // Made writable first, because a user without root could not create deep.txt in a 0555
  // directory. The final mode is set once the file is in.
  t.Dir("rich/docs/sub", 0755);
  t.File("rich/docs/sub/deep.txt", "", 0640);
  ::chmod((t / "rich/docs/sub").c_str(), 0555);
  t.Dir("rich/links");
  t.Link("rich/links/rel", "../docs/a.txt");
  t.Link("rich/links/abs", "/etc/hostname");
  t.Link("rich/links/dangling", "nowhere");
  t.Dir("rich/sticky", 01777);
  // Changing owners needs root, so a caller that passes false gets the same tree under its own
  // user and can run unprivileged.
  if (with_owners) {
    for (const char* rel : {"rich/bin/tool", "rich/docs", "rich/docs/a.txt", "rich/docs/setgid"})
      t.Own(rel, 1234, 2345);
    // chown clears set-user-ID and set-group-ID: set the modes again.
    ::chmod((t / "rich/bin/tool").c_str(), 04755);
    ::chmod((t / "rich/docs/setgid").c_str(), 02755);
    ::chmod((t / "rich/docs").c_str(), 02775);
  }
  // Deepest first, so that stamping an entry does not move its directory.
  const char* order[] = {"rich/docs/sub/deep.txt", "rich/docs/sub",    "rich/docs/empty",  "rich/docs/a.txt",
                         "rich/docs/secret",       "rich/docs/ro.txt", "rich/docs/setgid", "rich/docs",
                         "rich/bin/tool",          "rich/bin",         "rich/links/rel",   "rich/links/abs",
                         "rich/links/dangling",    "rich/links",       "rich/sticky",      "rich"};
  // Feeds both times, so no two of the 16 entries share a stamp: deep.txt gets modification second
  // 1600000001 with 123456790 ns, and rich, the last, 1600000016 with 123456805 ns. A copy that
  // gave one entry another's times would therefore compare as different.
  int64_t i = 1;
  for (const char* rel : order) {
    t.Times(rel, Ahead(i * 1111111), Ts(1600000000 + i, static_cast<long>(123456789 + i)));
    ++i;
  }
}

// ---------------------------------------------------------------------------
// Regular files

TEST(FileCopyTest, BytesModeOwnerAndNanosecondTimes) {
  NEED_ROOT("owners, devices");
  TempTree t;
  // The mask belongs to the whole process. It is fixed here so that the expected parent mode is
  // known (0777 less 022 is 0755), and put back at the end for the tests that follow.
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* name;
    mode_t mode;
  } kCases[] = {{"plain", 0640}, {"suid", 04755}, {"sgid", 02755}, {"both", 06711}, {"sticky", 01644}, {"ro", 0444}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The file starts as a plain 0600 one. Owner, mode and times follow in that order: a chown
    // after the chmod would drop the set-ID bits, and a write after the stamping would move the
    // modification time.
    std::string src = t.File(std::string("src/") + c.name, std::string(100000, c.name[0]), 0600);
    t.Own(std::string("src/") + c.name, 1234, 2345);
    ::chmod(src.c_str(), c.mode);
    t.Times(std::string("src/") + c.name, Ts(1500000000, 111111111), Ts(1600000000, 987654321));
    // Nothing has made out/new yet in the first round, so that copy has to create both parents;
    // later rounds find them in place.
    std::string dest = t / (std::string("out/new/") + c.name);
    ASSERT_TRUE(Copy(src, dest, LauncherOptions()).ok());
    const struct stat st = Lstat(dest);
    // 07777 covers the set-ID and sticky bits as well as the nine permission bits, so a copy that
    // lost 04000 from 04755 would fail here.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(Ns(st.st_atim), 1500000000111111111);
    EXPECT_EQ(Ns(st.st_mtim), 1600000000987654321);
    EXPECT_EQ(ReadFile(dest), ReadFile(src));
  }
  // Missing parents are made with 0777 less the mask and nothing else.
  EXPECT_EQ(Lstat(t / "out/new").st_mode & 07777, 0755u);
  ::umask(old_mask);
}

TEST(FileCopyTest, ExistingDestinationIsRewrittenAndLinksAtItFollowed) {
  TempTree t;
  std::string src = t.File("src", "new", 0640);
  // The old content is longer than the new: if the destination were not truncated, 4997 of the
  // 5000 x's would remain after the three new bytes.
  std::string old = t.File("old", std::string(5000, 'x'), 0600);
  ASSERT_TRUE(Copy(src, old, LauncherOptions()).ok());
  EXPECT_EQ(ReadFile(old), "new");
  EXPECT_EQ(Lstat(old).st_mode & 07777, 0640u);

  // The copy must write through the link: the link stays a link, while its target takes both the
  // new bytes and the source's mode.
  std::string target = t.File("target", "previous content", 0600);
  std::string link = t.Link("link", "target");
  ASSERT_TRUE(Copy(src, link, LauncherOptions()).ok());
  EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(Lstat(target).st_mode & 07777, 0640u);
}

TEST(FileCopyTest, ByteCopyPathsGiveTheSameBytes) {
  // Same file system (kernel copy), ext4 into tmpfs (the kernel refuses:
  // plain reads and writes), a caller's buffer, and a wrapped reader.
  TempTree ext4;
  TempTree tmpfs("/dev/shm");
  // The 17 bytes past 3 MiB make the size an odd one, so a copy in power-of-two chunks ends with a
  // short chunk.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // i * 7 alone repeats every 256 bytes, which would hide a block written at the wrong page. The
  // second term shifts each 4096-byte page by one: byte 0 is 0 and byte 4096 is 1. The whole
  // pattern repeats only after 1 MiB.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  // The sizes cover no data at all, a single byte, one byte more than 256 KiB, and several
  // megabytes.
  const std::string contents[] = {"", "x", std::string(256 * 1024 + 1, 'q'), big};
  struct Way {
    const char* name;
    const TempTree* dest;
    // Goes into CopyBufferSize as it is; 0 means that the caller asks for no particular size.
    uint64_t buffer;
  } kWays[] = {
      {"same fs", &ext4, 0}, {"ext4 to tmpfs", &tmpfs, 0}, {"buffer 4096", &ext4, 4096}, {"buffer 1", &tmpfs, 1}};
  for (const auto& way : kWays) {
    for (size_t i = 0; i < std::size(contents); ++i) {
      // Of the four contents, this leaves the empty one and "x" for the one-byte buffer.
      if (way.buffer == 1 && contents[i].size() > 70000) continue;  // a byte at a time is slow
      SCOPED_TRACE(std::string(way.name) + " #" + std::to_string(i));
      std::string src = ext4.File("src" + std::to_string(i), contents[i]);
      Options o = LauncherOptions();
      o.CopyBufferSize = way.buffer;
      std::string dest = *way.dest / (std::string(way.name) + std::to_string(i));
      ASSERT_TRUE(Copy(src, dest, o).ok());
      // Compared inside EXPECT_TRUE so that a mismatch does not print both contents, which may be
      // megabytes long.
      EXPECT_TRUE(ReadFile(dest) == contents[i]);
    }
  }

  // Changes the data on its way through: it lets the wrapped reader fill the buffer, then rewrites
  // the bytes in place. It keeps a reference, so the wrapped reader has to outlive it.
  struct Upper : Reader {
    explicit Upper(Reader& in) : in(in) {}
    ReadResult Read(std::span<char> buffer) override {
      ReadResult r = in.Read(buffer);
      // Stops at r.count, since a short read leaves the rest of the buffer unfilled. The count and
      // error are handed on unchanged.
      for (size_t i = 0; i < r.count; ++i) buffer[i] = static_cast<char>(std::toupper(buffer[i]));
      return r;
    }
    Reader& in;
  };
  Options o;
  o.WrapReader = [](Reader& in) { return std::make_unique<Upper>(in); };
  std::string src = ext4.File("lower", "hello");
  ASSERT_TRUE(Copy(src, ext4 / "upper", o).ok());
  EXPECT_EQ(ReadFile(ext4 / "upper"), "HELLO");
}

TEST(FileCopyTest, BufferThatCannotBeAllocatedIsAnError) {
  TempTree t;
  std::string src = t.File("src", "data");
  Options o;
  // 2^62 bytes is more than a process can map on 64-bit Linux, so the allocation fails whatever
  // memory the machine has. The failure must come back as an Error that gives the size in decimal,
  // not as an exception.
  o.CopyBufferSize = uint64_t{1} << 62;
  Error e = Copy(src, t / "dest", o);
  EXPECT_EQ(e.text(), "allocate copy buffer of 4611686018427387904 bytes: cannot allocate memory");
}

TEST(FileCopyTest, FailuresReadAsTheSystemReportsThem) {
  TempTree t;
  std::string src = t.File("src", "data");
  t.Dir("dir");
  t.File("plain", "p");
  std::string sock = t / "sock";
  // Binding a Unix socket to a path creates a socket entry there, which serves as a source that
  // open() refuses with ENXIO.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long for sun_path and still terminates it, so the bind below
  // never reads past the array.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string src, dest, error;
  } kCases[] = {
      {t / "missing", t / "x", "lstat " + t / "missing" + ": no such file or directory"},
      {src, t / "dir", "open " + t / "dir" + ": is a directory"},
      {src, t / "plain/below/x", "mkdir " + t / "plain" + ": not a directory"},
      {sock, t / "sockcopy", "open " + sock + ": no such device or address"},
  };
  // The texts pin down which call failed and on which path. With a plain file in the way of new
  // parents, the error names that file, plain, and not the deeper plain/below/x that was asked
  // for.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.src + " -> " + c.dest);
    EXPECT_EQ(Copy(c.src, c.dest, LauncherOptions()).text(), c.error);
  }
  ::close(fd);
  // Neither failure may leave a trace: no empty file where the socket's copy would go, and the
  // file that blocked the parents still has its content.
  EXPECT_FALSE(Exists(t / "sockcopy"));
  EXPECT_EQ(ReadFile(t / "plain"), "p");
}

TEST(FileCopyTest, VanishedEntriesCountAsCopied) {
  TempTree t;
  t.File("src/a", "a");
  t.File("src/gone", "g");
  t.Link("src/gone-link", "a");
  t.Dir("src/gone-dir", 0750);
  // The 7 ns make the stamp recognisable, so the last check can tell whether it was carried over.
  t.Times("src/gone-dir", Ts(1500000000, 7), Ts(1500000000, 7));
  // Skip runs after the listing and before the copy: remove the entry there.
  Options o;
  // Without this, the directory's times would differ from the source's anyway and the last check
  // would prove nothing.
  o.PreserveTimes = true;
  // remove() unlinks files and links and does an rmdir on directories, so one call covers all
  // three gone entries; gone-dir is empty, as rmdir requires. Returning an empty FlagResult lets
  // the copy go on to an entry that is no longer there.
  o.Skip = [&](const FileStatus& status, const std::string& src, const std::string&) {
    if (status.Name().starts_with("gone")) ::remove(src.c_str());
    return FlagResult{};
  };
  EXPECT_TRUE(Copy(t / "src", t / "dest", o).ok());
  EXPECT_TRUE(Exists(t / "dest/a"));
  EXPECT_FALSE(Exists(t / "dest/gone"));
  EXPECT_FALSE(Exists(t / "dest/gone-link"));
  // A directory that vanished before its listing is made, empty, with its
  // mode but not its times.
  const struct stat dir = Lstat(t / "dest/gone-dir");
  // The source is gone by now, so the mode can come only from the status taken while it was still
  // listed.
  EXPECT_EQ(dir.st_mode & 07777, 0750u);
  EXPECT_NE(Ns(dir.st_mtim), 1500000000000000007);
}

TEST(SpecialFileTest, PipesAndDevices) {
  NEED_ROOT("owners, devices");
  TempTree t;
  const mode_t old_mask = ::umask(022);
  std::string pipe = t.Fifo("pipe", 04770);
  t.Own("pipe", 1234, 2345);
  ASSERT_TRUE(Copy(pipe, t / "out/pipe", LauncherOptions()).ok());
  const struct stat st = Lstat(t / "out/pipe");
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Set-user-ID is dropped and the mask applies: 04770 becomes 0770, and less 022 that is 0750.
  // Regular files, by contrast, get their exact mode.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);  // pipes keep their creation's owner
  // A pipe is not rewritten like a regular file: a second copy fails on the one already there, and
  // the text carries neither operation nor path.
  EXPECT_EQ(Copy(pipe, t / "out/pipe", LauncherOptions()).text(), "file exists");

  std::string dev = t / "null";
  // Device 1, 3 is the null device on Linux. Reading it hits the end at once, so copying it as
  // data must give an empty file.
  ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  int calls = 0;
  Options o = LauncherOptions();
  // Called even for a device that is left out, with an error that is ok. Returning e unchanged
  // keeps the copy's result as it was.
  o.OnError = [&](const std::string&, const std::string&, Error e) {
    ++calls;
    EXPECT_TRUE(e.ok());
    return e;
  };
  EXPECT_TRUE(Copy(dev, t / "out/dev", o).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Exists(t / "out/dev"));
  // With Specials set, the device is read like a file: the destination is a regular file with the
  // bytes read, here none, and not a device node.
  o.Specials = true;
  EXPECT_TRUE(Copy(dev, t / "out/dev", o).ok());
  EXPECT_TRUE(S_ISREG(Lstat(t / "out/dev").st_mode));
  EXPECT_EQ(Lstat(t / "out/dev").st_size, 0);
  ::umask(old_mask);
}

// ---------------------------------------------------------------------------
// Directories

TEST(DirectoryCopyTest, WholeTreeIsExactSequentialAndConcurrent) {
  NEED_ROOT("owners, devices");
  TempTree t;
  BuildRichTree(t, true);
  // Taken before the first copy, so that the comparison after the loop also shows whether copying
  // changed the source itself.
  const auto expected = Describe(t / "rich");
  // 0 walks sequentially, 2 gives a concurrent walk with few slots, and 20 one with more slots
  // than any directory here has entries. All three must give the same tree.
  for (int64_t workers : {0, 2, 20}) {
    SCOPED_TRACE(workers);
    std::string dest = t / ("out" + std::to_string(workers) + "/rich");
    ASSERT_TRUE(Copy(t / "rich", dest, LauncherOptions(workers)).ok());
    EXPECT_EQ(Describe(dest), expected);
  }
  EXPECT_EQ(Describe(t / "rich"), expected);
}

TEST(DirectoryCopyTest, MergesIntoAnExistingTreeAndAppliesMetadataLast) {
  TempTree t;
  BuildRichTree(t, false);
  const auto expected = Describe(t / "rich");
  // The destination differs from the source on purpose: 0700 against 0555, and a non-empty 0777
  // file against an empty 0640 one. If the 0555 were applied before the directory's entries were
  // written, an unprivileged copy could not create files in it.
  t.Dir("dest/rich/docs/sub", 0700);
  t.File("dest/rich/docs/sub/deep.txt", "older and longer", 0777);
  t.File("dest/rich/docs/extra", "mine");
  // A second copy over the first: links already exist, so it must fail at
  // the first one, with everything before it in place.
  Options o = LauncherOptions(0);
  o.PreserveOwner = false;
  // Leaves out the links directory with all it holds, since its links could not be made twice.
  o.Skip = [](const FileStatus& s, const std::string&, const std::string&) {
    return FlagResult{s.Name() == "links", Error()};
  };
  ASSERT_TRUE(Copy(t / "rich", t / "dest/rich", o).ok());
  auto merged = Describe(t / "dest/rich");
  // erase returns how many keys it removed, so 1 proves that the extra file survived the merge.
  // Taking it out lets the rest be compared with the source.
  EXPECT_EQ(merged.erase("/docs/extra"), 1u);
  auto without_links = expected;
  for (auto it = without_links.begin(); it != without_links.end();) {
    // Drops "/links" and everything below it. erase returns the next iterator, so the loop must
    // not advance again after a removal.
    it = it->first.starts_with("/links") ? without_links.erase(it) : std::next(it);
  }
  EXPECT_EQ(merged, without_links);

  // The destination is new, so this copy succeeds. The next one walks in byte order, rewrites bin
  // and docs, and stops in links at abs, which comes before dangling and rel; that is why the
  // error names abs.
  Error again = Copy(t / "rich", t / "out/rich", LauncherOptions(0));
  ASSERT_TRUE(again.ok());
  again = Copy(t / "rich", t / "out/rich", LauncherOptions(0));
  EXPECT_EQ(again.text(), "symlink /etc/hostname " + t / "out/rich/links/abs" + ": file exists");
}

TEST(DirectoryCopyTest, DestinationThatIsNotADirectory) {
  TempTree t;
  t.File("src/f", "f");
  std::string file = t.File("dest", "keep");
  EXPECT_EQ(Copy(t / "src", file, LauncherOptions()).text(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(ReadFile(file), "keep");
  // Here the plain file is an ancestor of the destination, so the failure comes from the stat of
  // the destination, before any mkdir.
  t.File("blocked/parent", "keep");
  EXPECT_EQ(Copy(t / "src", t / "blocked/parent/dest", LauncherOptions()).text(),
            "stat " + t / "blocked/parent/dest" + ": not a directory");
  // A dangling link looks absent to a stat that follows it, but its name is taken, so the mkdir
  // fails with "file exists".
  t.Link("dangling", "nowhere");
  EXPECT_EQ(Copy(t / "src", t / "dangling", LauncherOptions()).text(), "mkdir " + t / "dangling" + ": file exists");
  // A link to a directory counts as the directory.
  t.Dir("real");
  t.Link("to-real", "real");
  EXPECT_TRUE(Copy(t / "src", t / "to-real", LauncherOptions()).ok());
  EXPECT_TRUE(Exists(t / "real/f"));
  EXPECT_TRUE(S_ISLNK(Lstat(t / "to-real").st_mode));
}

TEST(DirectoryCopyTest, SequentialOrderAndFailureStopsTheWalk) {
  TempTree t;
  // Created out of order on purpose. Byte order is B, a, a.txt, a0: capitals come before small
  // letters, a prefix before longer names, and '.' (0x2e) before '0' (0x30).
  for (const char* name : {"a0", "a.txt", "B", "a"}) t.File(std::string("src/") + name, name);
  ::chmod((t / "src").c_str(), 0750);
  t.Times("src", Ts(1500000000, 5), Ts(1500000000, 5));
  std::vector<std::string> order;
  Options o = LauncherOptions(0);
  o.Skip = [&](const FileStatus& s, const std::string&, const std::string&) {
    order.push_back(s.Name());
    // The first part says not to skip; the error alone refuses the entry and ends the sequential
    // walk.
    return FlagResult{false, s.Name() == "a" ? Error::Text("refused a") : Error()};
  };
  EXPECT_EQ(Copy(t / "src", t / "dest", o).text(), "refused a");
  // Skip was asked about B and a, then no more: a.txt and a0 come later in the order. The top
  // directory itself is not asked about.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a"}));
  EXPECT_TRUE(Exists(t / "dest/B"));
  EXPECT_FALSE(Exists(t / "dest/a.txt"));
  const struct stat st = Lstat(t / "dest");
  EXPECT_EQ(st.st_mode & 07777, 0750u);            // the mode is applied on the way out
  EXPECT_NE(Ns(st.st_mtim), 1500000000000000005);  // the times are not
}

TEST(DirectoryCopyTest, OnDirExistsAnswers) {
  TempTree t;
  t.File("src/keep/f", "new");
  t.File("src/swap/f", "new");
  t.File("src/fresh/f", "new");
  t.File("src/swap-tree/f", "new");
  t.File("src/swap-link/f", "new");
  t.File("dest/keep/f", "old");
  // The hook is asked about this plain file too: what counts is that something stands where a
  // directory goes, not that it is a directory.
  t.File("dest/swap", "a file where a directory goes");
  // Removal never follows links: what they lead to stays.
  t.File("outside/keep", "outside");
  t.File("dest/swap-tree/deep/old", "old");
  // Lies inside a tree that gets removed. A removal that followed it would delete outside/keep.
  t.Link("dest/swap-tree/deep/out", t / "outside");
  t.Link("dest/swap-link", t / "outside");
  std::vector<std::string> asked;
  std::mutex mu;
  Options o = LauncherOptions();
  o.OnDirExists = [&](const std::string& src, const std::string& dest) {
    // The lock allows for calls from several threads. Their order is then not fixed, which is why
    // the list is sorted before it is compared.
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(dest.substr(t.root().size()));
    return src.find("swap") != std::string::npos ? ReplaceDir : LeaveDirUntouched;
  };
  ASSERT_TRUE(Copy(t / "src", t / "dest", o).ok());
  std::sort(asked.begin(), asked.end());
  // Never the top, never a destination that does not exist.
  EXPECT_EQ(asked, (std::vector<std::string>{"/dest/keep", "/dest/swap", "/dest/swap-link", "/dest/swap-tree"}));
  EXPECT_EQ(ReadFile(t / "outside/keep"), "outside");
  // Had dest/swap-link been followed instead of replaced, the new f would have landed in outside.
  EXPECT_FALSE(Exists(t / "outside/f"));
  EXPECT_FALSE(Exists(t / "dest/swap-tree/deep"));
  EXPECT_FALSE(S_ISLNK(Lstat(t / "dest/swap-link").st_mode));
  EXPECT_EQ(ReadFile(t / "dest/swap-link/f"), "new");
  // LeaveDirUntouched leaves out the whole directory: even a file that exists on both sides keeps
  // its old content.
  EXPECT_EQ(ReadFile(t / "dest/keep/f"), "old");
  EXPECT_EQ(ReadFile(t / "dest/swap/f"), "new");
  EXPECT_EQ(ReadFile(t / "dest/fresh/f"), "new");
}

// A mirror keeps what keep_extra answers for at any depth: a directory the
// source lacks, or one where a file goes, is emptied of the rest and stays.
// Only what was removed is told as removed; an extra directory left is told
// as kept, and the file whose place a directory holds fails.
TEST(MirrorTest, WhatKeepExtraKeepsStaysAtAnyDepth) {
  // Each round builds its own tree, because the copy removes part of the destination.
  for (int64_t workers : {0, 8}) {
    SCOPED_TRACE(workers);
    TempTree t;
    t.File("src/a", "a");
    // replace would let a file take the place of what stands there, but dest/k/deep/x.log is kept,
    // so the directory cannot go and this entry has to fail.
    t.File("src/k", "a file where a directory stands");
    t.File("dest/gone/x.log", "x");
    t.File("dest/gone/y", "y");
    t.File("dest/gone/inner/x.log", "x");
    t.File("dest/gone/inner/z", "z");
    // Its own name matches nothing in keep_extra; it survives because the cache directory above it
    // is kept whole.
    t.File("dest/gone/cache/c", "c");
    t.Dir("dest/gone/empty");
    t.File("dest/k/deep/x.log", "x");
    t.File("dest/k/y", "y");
    // Nothing below plain is kept, so the directory is removed along with its file, in contrast to
    // gone.
    t.File("dest/plain/y", "y");
    t.File("dest/top.log", "x");
    std::mutex mu;
    std::set<std::string> asked, removed, kept;
    const size_t root = t.root().size();
    Options o = LauncherOptions(workers);
    o.existing.replace = true;
    o.existing.remove_extra = true;
    o.existing.keep_extra = [&](const std::string& dest, bool is_dir) {
      std::lock_guard<std::mutex> lock(mu);
      // The trailing slash records is_dir, so the expected set also checks that directories are
      // told apart from files.
      asked.insert(dest.substr(root) + (is_dir ? "/" : ""));
      const std::string name = dest.substr(dest.rfind('/') + 1);
      return name.ends_with(".log") || (is_dir && name == "cache");
    };
    o.OnEntry = [&](const EntryReport& r) {
      std::lock_guard<std::mutex> lock(mu);
      if (r.what == Done::Removed) removed.insert(r.dest.substr(root));
      if (r.what == Done::LeftOut && r.why == Why::Kept) kept.insert(r.dest.substr(root));
    };
    // The failure at k is what the call returns, yet a is still copied and the other extras are
    // still dealt with, as the checks below show.
    const Error error = Copy(t / "src", t / "dest", o);
    EXPECT_EQ(error.operation(), "overwrite");
    EXPECT_EQ(error.path(), t / "dest/k");
    // A kept directory is not entered.
    EXPECT_EQ(asked, (std::set<std::string>{"/dest/gone/", "/dest/gone/x.log", "/dest/gone/y", "/dest/gone/inner/",
                                            "/dest/gone/inner/x.log", "/dest/gone/inner/z", "/dest/gone/cache/",
                                            "/dest/gone/empty/", "/dest/k/deep/", "/dest/k/deep/x.log", "/dest/k/y",
                                            "/dest/plain/", "/dest/plain/y", "/dest/top.log"}));
    for (const char* rel : {"dest/gone/x.log", "dest/gone/inner/x.log", "dest/gone/cache/c", "dest/k/deep/x.log",
                            "dest/top.log", "dest/a"}) {
      EXPECT_TRUE(Exists(t / rel)) << rel;
    }
    for (const char* rel : {"dest/gone/y", "dest/gone/inner/z", "dest/gone/empty", "dest/k/y", "dest/plain"}) {
      EXPECT_FALSE(Exists(t / rel)) << rel;
    }
    EXPECT_TRUE(S_ISDIR(Lstat(t / "dest/k").st_mode));
    // Directories appear here next to the files they held, as plain does with plain/y: each
    // removed entry is reported, not just the top of a removed tree.
    EXPECT_EQ(removed, (std::set<std::string>{"/dest/gone/y", "/dest/gone/inner/z", "/dest/gone/empty", "/dest/k/y",
                                              "/dest/plain/y", "/dest/plain"}));
    // Only the topmost extra directory that stays is reported. inner and cache inside it are not,
    // nor is the kept file top.log, nor dest/k, which has a counterpart in the source and fails
    // instead.
    EXPECT_EQ(kept, std::set<std::string>{"/dest/gone"});
  }
}

// ---------------------------------------------------------------------------
// Links

TEST(LinkCopyTest, TimesRoundUpToTheMicrosecond) {
  TempTree t;
  // The first pair is the source link's time and the second the time expected on the copy, for
  // both access and modification.
  struct Case {
    int64_t sec;
    long nsec;
    int64_t want_sec;
    long want_nsec;
  } kCases[] = {
      {1700000000, 123456789, 1700000000, 123457000},
      {1700000000, 500000000, 1700000000, 500000000},
      {1700000000, 1, 1700000000, 1000},
      {1700000000, 1000, 1700000000, 1000},
      {1700000000, 1001, 1700000000, 2000},
      {1700000000, 999999999, 1700000001, 0},
      {0, 0, 0, 0},
      {-1, 0, -1, 1000},
  };
  // Partial microseconds go up, so 123456789 ns becomes 123457000, and 999999999 ns carries into
  // the next second. Whole microseconds stay as they are, except in the case before 1970: second
  // -1 with 0 ns is expected to come out with 1000 ns.
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.nsec));
    std::string name = "l" + std::to_string(i++);
    t.Link(name, "target-" + name);
    // The access time is in the past: reading the link must not move it.
    t.Times(name, Ts(c.sec, c.nsec), Ts(c.sec, c.nsec));
    ASSERT_TRUE(Copy(t / name, t / ("copy-" + name), LauncherOptions()).ok());
    const struct stat st = Lstat(t / ("copy-" + name));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_mtim.tv_sec, c.want_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.want_nsec);
    EXPECT_EQ(st.st_atim.tv_sec, c.want_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, c.want_nsec);
  }
}

TEST(LinkCopyTest, RecreatedLinksKeepTheirTextAndFailOnExistingEntries) {
  TempTree t;
  t.Dir("out");
  // Three of these lead nowhere certain, and the last is 3000 characters long: the text has to be
  // carried over as it stands, without being resolved or cut.
  const std::string kTexts[] = {"/etc/hostname", "../lib/libx.so", "dangling", std::string(3000, 'x')};
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    std::string src = t.Link("link", text);
    ASSERT_TRUE(Copy(src, t / "out/link", LauncherOptions()).ok());
    char buf[4096];
    ssize_t n = ::readlink((t / "out/link").c_str(), buf, sizeof buf);
    // readlink does not terminate the text, so its length comes from n. A failure (-1) becomes an
    // empty string, which matches none of the texts.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), text);
    EXPECT_EQ(Copy(src, t / "out/link", LauncherOptions()).text(),
              "symlink " + text + " " + t / "out/link" + ": file exists");
    ::unlink(src.c_str());
    ::unlink((t / "out/link").c_str());
  }
  // A link's missing parents are not made, unlike a regular file's, so the symlink call itself
  // reports that "no" does not exist.
  t.Link("top", "x");
  EXPECT_EQ(Copy(t / "top", t / "no/parent", LauncherOptions()).text(),
            "symlink x " + t / "no/parent" + ": no such file or directory");
}

TEST(LinkCopyTest, FollowAndSkipAnswers) {
  TempTree t;
  t.File("src/data/file", "content", 0640);
  t.File("src/data/dir/inner", "inner");
  t.Link("src/data/to-file", "file");
  t.Link("src/data/to-dir", "dir");
  t.Link("src/data/chain", "to-file");
  t.Link("src/data/loop-a", "loop-b");
  t.Link("src/data/loop-b", "loop-a");
  t.Link("src/data/missing", "nowhere");
  t.File("cyc/a/f", "f");
  // From cyc/a, ".." is cyc, which contains a again, so following this link naively would nest
  // a/up/a/up without end.
  t.Link("cyc/a/up", "..");
  Options follow = LauncherOptions();
  follow.OnSymlink = [](const std::string&) { return FollowSymlink; };
  // chain goes through to-file to file, so two steps must be followed. Both results are regular
  // files with the final target's bytes and its 0640, not a link's mode.
  for (const char* name : {"to-file", "chain"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Copy(t / ("src/data/" + std::string(name)), t / ("out/" + std::string(name)), follow).ok());
    EXPECT_TRUE(S_ISREG(Lstat(t / ("out/" + std::string(name))).st_mode));
    EXPECT_EQ(ReadFile(t / ("out/" + std::string(name))), "content");
    EXPECT_EQ(Lstat(t / ("out/" + std::string(name))).st_mode & 07777, 0640u);
  }
  ASSERT_TRUE(Copy(t / "src/data/to-dir", t / "out/to-dir", follow).ok());
  EXPECT_EQ(ReadFile(t / "out/to-dir/inner"), "inner");
  // The error names the path the link leads to, not the link.
  EXPECT_EQ(Copy(t / "src/data/missing", t / "out/missing", follow).text(),
            "lstat " + t / "src/data/nowhere" + ": no such file or directory");
  EXPECT_EQ(Copy(t / "src/data/loop-a", t / "out/loop", follow).text(),
            "lstat " + t / "src/data/loop-a" + ": too many levels of symbolic links");
  // A link back into its own ancestry ends with an error, not an endless tree.
  EXPECT_EQ(Copy(t / "cyc/a", t / "out/cyc", follow).text(),
            "lstat " + t / "cyc/a/up/a" + ": too many levels of symbolic links");

  Options skip = LauncherOptions();
  // The cast hands back a raw 7 as the answer. The copy must then report success and create
  // nothing.
  skip.OnSymlink = [](const std::string&) { return static_cast<SymlinkAction>(7); };
  ASSERT_TRUE(Copy(t / "src/data/to-file", t / "out/skipped", skip).ok());
  EXPECT_FALSE(Exists(t / "out/skipped"));
}

// ---------------------------------------------------------------------------
// A caller-supplied source tree

// An in-memory tree: path -> (status, bytes). Statuses carry no raw record.
class MemoryTree : public SourceTree {
 public:
  // Parents are not added for the caller: a directory needs its own Add before Stat can find it.
  // The name is what follows the last slash, so "/m/file" gives "file"; without a slash, npos + 1
  // wraps to 0 and the whole path is the name.
  void Add(const std::string& path, uint32_t mode, std::string bytes = "") {
    const struct timespec mtime = Ts(1600000000, 42);
    size_t cut = path.rfind('/');
    entries_[path] = {FileStatus(path.substr(cut + 1), mode, static_cast<int64_t>(bytes.size()), mtime), bytes};
  }
  Error Stat(const std::string& path, FileStatus* status) override {
    auto it = entries_.find(path);
    if (it == entries_.end()) return Error::Path("stat", path, ENOENT);
    *status = it->second.first;
    return Error();
  }
  // Each open file gets its own copy of the bytes and its own position, so several can be read at
  // once without disturbing each other or the tree.
  Error Open(const std::string& path, std::unique_ptr<SourceFile>* file) override {
    struct Bytes : SourceFile {
      std::string data;
      size_t at = 0;
      ReadResult Read(std::span<char> b) override {
        // Never more than the buffer holds or than is left. The nine bytes of "in memory" through
        // a four-byte buffer come as 4, 4 and 1; after that the count is 0 without an error, which
        // marks the end.
        size_t n = std::min(b.size(), data.size() - at);
        std::copy_n(data.data() + at, n, b.data());
        at += n;
        return {n, Error()};
      }
      Error Close() override { return Error(); }
    };
    auto it = entries_.find(path);
    if (it == entries_.end()) return Error::Path("open", path, ENOENT);
    auto bytes = std::make_unique<Bytes>();
    bytes->data = it->second.second;
    *file = std::move(bytes);
    return Error();
  }
  Error ReadDir(const std::string& path, std::vector<FileStatus>* entries) override {
    // Decided by the path's ending alone, so that a directory can pass Stat and still fail when it
    // is listed.
    if (path.ends_with("broken")) return Error::Text("listing refused");
    for (const auto& [p, e] : entries_) {
      // Picks direct children only. For "/m", the prefix "/m/" shuts out a sibling such as "/mx",
      // and the search for another slash starts at index 3: "/m/file" has none and is taken,
      // "/m/sub/deep" has one and is left to the listing of "/m/sub".
      if (p.size() > path.size() && p.starts_with(path + "/") && p.find('/', path.size() + 1) == std::string::npos) {
        entries->push_back(e.first);
      }
    }
    return Error();
  }

 private:
  // Read without a lock, which holds because the test calls Add only between copies and never
  // while one runs.
  std::map<std::string, std::pair<FileStatus, std::string>> entries_;
};

TEST(SourceTreeTest, CopiesFromACallerSuppliedTree) {
  TempTree t;
  auto tree = std::make_shared<MemoryTree>();
  tree->Add("/m", S_IFDIR | 0750);
  tree->Add("/m/file", S_IFREG | 0604, "in memory");
  tree->Add("/m/sub", S_IFDIR | 0700);
  tree->Add("/m/sub/deep", S_IFREG | 0600, "deep");
  Options o = LauncherOptions();
  o.FS = tree;
  ASSERT_TRUE(Copy("/m", t / "out", o).ok());
  EXPECT_EQ(ReadFile(t / "out/file"), "in memory");
  EXPECT_EQ(ReadFile(t / "out/sub/deep"), "deep");
  const struct stat st = Lstat(t / "out/file");
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(Ns(st.st_mtim), 1600000000000000042);
  EXPECT_EQ(Ns(st.st_atim), 1600000000000000042);  // the one time it knows stands for both
  EXPECT_EQ(Lstat(t / "out").st_mode & 07777, 0750u);

  // Stat finds this directory, but its listing is refused, and the tree's own error text must
  // reach the caller unchanged.
  tree->Add("/m/broken", S_IFDIR | 0755);
  EXPECT_EQ(Copy("/m", t / "again", o).text(), "listing refused");
  EXPECT_EQ(Copy("/missing", t / "x", o).text(), "stat /missing: no such file or directory");
}

// ---------------------------------------------------------------------------
// Options

TEST(OptionsTest, ResolutionFillsOnlyWhatIsEmpty) {
  Options none = assureOptions("s", "d", nullptr);
  ASSERT_TRUE(none.OnSymlink);
  EXPECT_EQ(none.OnSymlink("any"), RecreateSymlink);
  EXPECT_TRUE(none.PermissionControl);
  EXPECT_FALSE(none.PreserveTimes);
  EXPECT_EQ(none.NumOfWorkers, 0);
  EXPECT_FALSE(shouldCopyDirectoryConcurrent("s", "d", none).flag);

  // Carries just a permission control. After resolution, the hooks it leaves empty must still be
  // empty rather than filled with a default.
  Options mine;
  bool own_control_called = false;
  mine.PermissionControl = [&](const FileStatus& s, const std::string& d) {
    own_control_called = true;
    return PreservePermission(s, d);
  };
  Options kept = assureOptions("s", "d", &mine);
  EXPECT_FALSE(kept.Skip);
  EXPECT_FALSE(kept.OnError);
  EXPECT_FALSE(kept.OnDirExists);
  EXPECT_FALSE(kept.PreferConcurrent);

  TempTree t;
  std::string src = t.File("f", "x", 0644);
  // 0200 is a permission bit and 010000 lies outside 07777, so only the first may reach the file;
  // 0644 already contains it, and the result is 0644. A non-zero value also takes the place of the
  // caller's own control, which must not run.
  mine.AddPermission = 0200 | 010000;
  ASSERT_TRUE(Copy(src, t / "added", mine).ok());
  EXPECT_FALSE(own_control_called);
  EXPECT_EQ(Lstat(t / "added").st_mode & 07777, 0644u | 0200u);
  mine.AddPermission = 010000;  // no permission bit: the source's bits
  ::chmod(src.c_str(), 0604);
  ASSERT_TRUE(Copy(src, t / "none-added", mine).ok());
  EXPECT_EQ(Lstat(t / "none-added").st_mode & 07777, 0604u);
  // With nothing to add, the caller's PermissionControl is used again.
  mine.AddPermission = 0;
  ASSERT_TRUE(Copy(src, t / "own", mine).ok());
  EXPECT_TRUE(own_control_called);

  // Only the first record counts.
  t.Times("f", Ts(1400000000, 0), Ts(1400000000, 0));
  Options second;
  second.PreserveTimes = true;
  ASSERT_TRUE(Copy(src, t / "first-only", Options(), second).ok());
  EXPECT_NE(Lstat(t / "first-only").st_mtim.tv_sec, 1400000000);
}

TEST(OptionsTest, ConcurrencyChoice) {
  int calls = 0;
  Options o;
  o.PreferConcurrent = [&](const std::string&, const std::string&) {
    ++calls;
    return FlagResult{true, Error()};
  };
  // Fewer than two workers always means a sequential walk, so the hook is not even asked, although
  // it would answer true.
  for (int64_t workers : {1, 0, -5}) {
    o.NumOfWorkers = workers;
    EXPECT_FALSE(shouldCopyDirectoryConcurrent("s", "d", o).flag);
  }
  EXPECT_EQ(calls, 0);
  o.NumOfWorkers = 2;
  EXPECT_TRUE(shouldCopyDirectoryConcurrent("s", "d", o).flag);
  EXPECT_EQ(calls, 1);
  // Without a hook, two or more workers are enough to choose the concurrent walk.
  o.PreferConcurrent = nullptr;
  EXPECT_TRUE(shouldCopyDirectoryConcurrent("s", "d", o).flag);

  TempTree t;
  t.File("src/f", "f");
  // An error from the hook ends the copy. It is asked after the destination directory is made and
  // before any entry is copied, so dest exists without f.
  o.PreferConcurrent = [](const std::string&, const std::string&) { return FlagResult{false, Error::Text("no")}; };
  EXPECT_EQ(Copy(t / "src", t / "dest", o).text(), "no");
  EXPECT_TRUE(Exists(t / "dest"));
  EXPECT_FALSE(Exists(t / "dest/f"));
}

TEST(OptionsTest, OnErrorSeesEveryEntryAndCanForgive) {
  TempTree t;
  t.File("src/a", "a");
  t.File("src/b", "b");
  t.File("dest/a/blocker", "a directory stands where a goes");
  // A multiset, so that an entry reported twice would show as a difference.
  std::multiset<std::string> seen;
  std::mutex mu;
  Options o = LauncherOptions();
  o.OnError = [&](const std::string& src, const std::string&, Error e) {
    std::lock_guard<std::mutex> lock(mu);
    seen.insert(src.substr(t.root().size()) + (e ? " failed" : " ok"));
    // Returning an ok error in place of e forgives the failure, so it does not stop the copy or
    // become its result.
    return Error();
  };
  EXPECT_TRUE(Copy(t / "src", t / "dest", o).ok());
  // The top directory is reported as well, and as ok: the failure of a was forgiven before it
  // could count against src.
  EXPECT_EQ(seen, (std::multiset<std::string>{"/src ok", "/src/a failed", "/src/b ok"}));
}

}  // namespace
}  // namespace treecopy
