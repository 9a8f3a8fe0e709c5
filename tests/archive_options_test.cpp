// The options an archive-like copy needs: replacing what stands in the way,
// finishing links and pipes as files are finished, a hook for failed
// attribute steps, progress counters and a stop token.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/tree_fixture.h"
#include "treecopy/treecopy.h"

namespace treecopy {
namespace {

using testing::Ahead;
using testing::Exists;
using testing::Lstat;
using testing::Ns;
using testing::ReadFile;
using testing::TempTree;
using testing::Ts;

constexpr uid_t kNobody = 65534;

// Gives a link's own text. A failure becomes a marker string, so a wrong kind of entry shows up as
// a readable mismatch. readlink adds no terminating NUL, so the returned length bounds the string.
std::string ReadLink(const std::string& path) {
  char text[4096];
  const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
  return n < 0 ? "<not a link>" : std::string(text, static_cast<size_t>(n));
}

std::string Xattr(const std::string& path, const std::string& name) {
  char value[256];
  const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

// These words start the lines that AttributeLog collects, so the expected reports in the tests
// below depend on their spelling.
const char* AttributeName(Attribute what) {
  switch (what) {
    case Attribute::Owner:
      return "owner";
    case Attribute::Mode:
      return "mode";
    case Attribute::Times:
      return "times";
    case Attribute::Xattrs:
      return "xattrs";
  }
  return "?";
}

// Runs body in a child process that has become uid and gid 65534 (no other
// groups), and returns what body reports, followed by a note when the
// child did not end normally.
std::string AsNobody(const std::function<std::string()>& body) {
  // The pipe carries the report back. A failed EXPECT inside the child would be recorded only in
  // the child's copy of the test state, so body returns text for the parent to compare.
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  const pid_t child = ::fork();
  if (child < 0) return "<fork failed>";
  if (child == 0) {
    ::close(fds[0]);
    // Groups and group ids go before the user id: once the process has stopped being root it may
    // no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    // Written in a loop because a pipe may take only part at a time. The child then leaves through
    // _exit, so it neither returns into the test nor runs exit handlers inherited from the parent.
    const std::string report = body();
    for (size_t at = 0; at < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + at, report.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  // The pipe is drained before waitpid. A report larger than the pipe holds would otherwise block
  // the child in write while the parent waits for its end. Reading ends only because the parent
  // closed its own write end first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The note shows the raw wait status, in which the exit code sits in the second byte: a child
  // that could not change its ids leaves with 2 and appears as 512, one that could not write its
  // report leaves with 3 and appears as 768.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += "<child ended with status " + std::to_string(status) + ">";
  return report;
}

// Collects the calls of OnAttributeError (from any thread), one line each:
// "<attribute> <error text>", and answers each with answer(error).
struct AttributeLog {
  // Guards lines, as the hook may run in several copying threads at once.
  std::mutex mu;
  // A set, so the report comes out sorted whatever order the workers finish in. Equal lines merge
  // into one.
  std::set<std::string> lines;

  // Sets the hook on o. The hook keeps a pointer to this log, so the log must outlive every copy
  // made with o, or with a copy of o.
  void Install(Options& o, std::function<Error(Error)> answer) {
    o.OnAttributeError = [this, answer](const std::string&, const std::string&, Attribute what, Error error) {
      {
        std::lock_guard<std::mutex> lock(mu);
        lines.insert(std::string(AttributeName(what)) + " " + error.text());
      }
      // Called after the lock is released, so answers may run at the same time in several threads.
      // The text was taken before the error is moved away.
      return answer(std::move(error));
    };
  }
  // Reads lines without the lock, so it may be called only when the copy has returned. The first
  // line is the copy's own result, the rest are the logged steps.
  std::string Report(const Error& copied) {
    std::string out = "copy: " + (copied.ok() ? std::string("ok") : copied.text()) + "\n";
    for (const auto& line : lines) out += line + "\n";
    return out;
  }
};

// ---------------------------------------------------------------------------
// existing.replace

// A tree of every kind, stamped with times ahead so that reading it moves
// none of them.
void MakeMixedTree(TempTree& t) {
  // Covers nested directories, a set-user-ID file, links that point down and up, and a pipe.
  t.File("src/a/one", "one's bytes", 0640);
  t.File("src/a/b/two", "two's bytes", 0600);
  t.File("src/exe", "program", 04755);
  t.Link("src/link", "a/one");
  t.Link("src/a/up", "../link");
  t.Fifo("src/pipe", 0640);
  // Times are set only when everything exists, because adding an entry changes its directory's
  // modification time.
  for (const char* rel : {"src/a/one", "src/a/b/two", "src/exe", "src/link", "src/a/up", "src/a/b", "src/a", "src"}) {
    t.Times(rel, Ahead(111), Ahead(-222));
  }
}

// The first copy must match the source, and the second, which finds every name taken, must leave
// the same description as the first. Any entry that is refused, duplicated or finished differently
// the second time shows as a difference.
TEST(ReplaceExistingTest, ASecondCopyOverACompleteFirstEndsTheSame) {
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    MakeMixedTree(t);
    Options o = testing::LauncherOptions(workers);
    o.existing.replace = true;
    Error e = Copy(t / "src", t / "dest", o);
    ASSERT_TRUE(e.ok()) << e.text();
    const auto first = testing::Describe(t / "dest");
    // The source is described after the copy, so this also relies on the copy not having disturbed
    // the source's times.
    EXPECT_EQ(first, testing::Describe(t / "src"));
    e = Copy(t / "src", t / "dest", o);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(testing::Describe(t / "dest"), first);
  }
}

enum class Kind { Link, File, Pipe };

// What one case puts at the destination's name before the copy.
struct InTheWay {
  const char* what;
  Kind copied;  // the kind of the source entry
  // A plain function pointer, so that a case can be recognised by its maker: the test compares it
  // to choose options and the checks that fit the old entry.
  void (*make)(TempTree&, const std::string& rel);
  bool replace = true;     // existing.replace
  bool replaced = true;    // the copy succeeds and the entry is the source's
  const char* error = "";  // otherwise: how the error text ends
};

// The link leads to a file that must keep its bytes and mode, which exposes a copy that writes or
// changes the mode through the link.
void MakeLinkOutside(TempTree& t, const std::string& rel) { t.Link(rel, t / "outside"); }
void MakePipe(TempTree& t, const std::string& rel) { t.Fifo(rel, 0644); }
void MakeFile(TempTree& t, const std::string& rel) { t.File(rel, "old bytes", 0666); }
void MakeOldLink(TempTree& t, const std::string& rel) { t.Link(rel, "old target"); }
// The file inside makes the directory non-empty and serves as proof afterwards that nothing in it
// was removed.
void MakeDirectory(TempTree& t, const std::string& rel) { t.File(rel + "/inside", "kept"); }
void MakeDevice(TempTree& t, const std::string& rel) {
  ASSERT_EQ(::mknod((t / rel).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
}
// A file with a second name outside the destination.
void MakeTwoNames(TempTree& t, const std::string& rel) {
  MakeFile(t, rel);
  ASSERT_EQ(::link((t / rel).c_str(), (t / "other-name").c_str()), 0);
}

// Runs a table of old entries against source kinds. Each case is tried at the top and inside a
// merged directory, with 0 and with 20 workers, always in a fresh tree. The outside file is
// checked in each run, then either the refusal or the replacement.
TEST(ReplaceExistingTest, WhatStandsInTheWayIsReplaced) {
  const std::vector<InTheWay> cases = {
      {"link where a link goes", Kind::Link, MakeOldLink},
      {"pipe where a link goes", Kind::Link, MakePipe},
      {"file where a link goes", Kind::Link, MakeFile},
      {"link to an outside file where a file goes", Kind::File, MakeLinkOutside},
      {"file with two names where a file goes", Kind::File, MakeTwoNames},
      {"file where a pipe goes", Kind::Pipe, MakeFile},
      {"link where a pipe goes", Kind::Pipe, MakeLinkOutside},
      {"directory where a file goes", Kind::File, MakeDirectory, true, false, ""},
      {"link where a link goes, not replacing", Kind::Link, MakeOldLink, false, false, ": file exists"},
      // Nothing is written into a pipe, nor is it removed for a file.
      {"pipe where a file goes", Kind::File, MakePipe, true, false, ": file exists"},
  };
  // A device node is never removed, whatever is to go there.
  std::vector<InTheWay> with_devices = cases;
  // Creating a device node needs privilege, so these cases are added only for root.
  if (::geteuid() == 0) {
    for (Kind kind : {Kind::File, Kind::Link, Kind::Pipe}) {
      with_devices.push_back({"device in the way", kind, MakeDevice, true, false, "file exists"});
    }
  }
  for (const InTheWay& c : with_devices) {
    // At the top destination, and in a directory that the copy merges into.
    for (bool top : {true, false}) {
      for (int64_t workers : {0, 20}) {
        SCOPED_TRACE(std::string(c.what) + (top ? ", at the top" : ", in a merged directory") + ", workers " +
                     std::to_string(workers));
        TempTree t;
        t.File("outside", "outside bytes");
        switch (c.copied) {
          case Kind::Link:
            t.Dir("src");
            t.Link("src/entry", "new target");
            break;
          case Kind::File:
            t.File("src/entry", "new bytes", 0640);
            break;
          case Kind::Pipe:
            t.Dir("src");
            t.Fifo("src/entry", 0640);
            break;
        }
        t.Dir("dest");
        c.make(t, "dest/entry");
        Options o = testing::LauncherOptions(workers);
        o.existing.replace = c.replace;
        // Replaced where names are kept together (see the test below).
        if (c.make == MakeTwoNames) o.keep.names = HardLinks::Linked;
        // At the top, the entry itself is the argument of Copy. Otherwise the whole directory is
        // copied and the clash is met while merging into the existing dest.
        const Error e = top ? Copy(t / "src/entry", t / "dest/entry", o) : Copy(t / "src", t / "dest", o);
        const std::string entry = t / "dest/entry";
        // Looks at the entry itself: if a link were left in place, following it would show the
        // outside file and hide the mistake.
        const struct stat st = Lstat(entry);
        EXPECT_EQ(ReadFile(t / "outside"), "outside bytes");
        // The source entry has mode 0640 when it is a file, so a mode applied through the old link
        // would turn 0644 into 0640 here.
        EXPECT_EQ(Lstat(t / "outside").st_mode & 07777, 0644u);
        // Present only in the case of a file with two names, where the second name must keep the
        // old bytes.
        if (Exists(t / "other-name")) {
          EXPECT_EQ(ReadFile(t / "other-name"), "old bytes");
        }
        // A refusal must also leave the old entry as it was, so each maker used in a refused case
        // has its own check below.
        if (!c.replaced) {
          EXPECT_FALSE(e.ok());
          EXPECT_TRUE(e.text().ends_with(c.error)) << e.text();
          if (c.make == MakeDirectory) {
            EXPECT_EQ(ReadFile(entry + "/inside"), "kept");
          } else if (c.make == MakePipe) {
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
          } else if (c.make == MakeDevice) {
            EXPECT_TRUE(S_ISCHR(st.st_mode));
          } else if (c.make == MakeOldLink) {
            EXPECT_EQ(ReadLink(entry), "old target");
          }
          continue;
        }
        // Recorded without ending the test, so one failing combination does not hide the rest of
        // the table. The checks below would only repeat the failure.
        if (!e.ok()) {
          ADD_FAILURE() << e.text();
          continue;
        }
        switch (c.copied) {
          case Kind::Link:
            EXPECT_EQ(ReadLink(entry), "new target");
            break;
          case Kind::File:
            EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
            EXPECT_EQ(ReadFile(entry), "new bytes");
            // A link count of 1 shows that the entry is a new file and not the old one, whose
            // second name still exists in the two-name case.
            EXPECT_EQ(st.st_nlink, 1u);
            // The old file had 0666, so 0640 must have come from the source.
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            break;
          case Kind::Pipe:
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << std::oct << st.st_mode;
            break;
        }
      }
    }
  }
}

// A destination that is the source itself, or where a link leads to it, is
// refused before anything is written: the source keeps its bytes.
// Where each name is an entry of its own, a file of two names is written
// into, as cp writes it: its other name sees the new bytes.
TEST(ReplaceExistingTest, AFileOfTwoNamesIsWrittenIntoUnlessNamesAreKept) {
  for (HardLinks names : {HardLinks::Separate, HardLinks::Linked}) {
    SCOPED_TRACE(names == HardLinks::Separate ? "separate" : "linked");
    TempTree t;
    t.File("src/entry", "new bytes", 0640);
    t.Dir("dest");
    MakeTwoNames(t, "dest/entry");
    Options o = testing::LauncherOptions();
    o.existing.replace = true;
    o.keep.names = names;
    ASSERT_TRUE(Copy(t / "src", t / "dest", o).ok());
    EXPECT_EQ(ReadFile(t / "dest/entry"), "new bytes");
    // Writing into the shared file changes what both names show and keeps its link count at 2.
    // Replacing the entry detaches it: the other name keeps "old bytes" and the new file has a
    // count of 1.
    EXPECT_EQ(ReadFile(t / "other-name"), names == HardLinks::Separate ? "new bytes" : "old bytes");
    EXPECT_EQ(Lstat(t / "dest/entry").st_nlink, names == HardLinks::Separate ? 2u : 1u);
  }
}

// In each case src/f and dest/f lead to one file by a different route: a link on either side, or
// two names of the same file. Copy must notice this whether or not it may replace.
TEST(SameFileTest, AnEntryIsNeverCopiedOntoItself) {
  struct Case {
    const char* what;
    void (*make)(TempTree&);  // src/f and whatever stands at dest/f
    bool replace;             // existing.replace
  };
  const std::vector<Case> cases = {
      {"source link to the destination file, relative",
       [](TempTree& t) {
         t.File("dest/f", "data");
         t.Dir("src");
         // A relative link is resolved from the directory that holds it, so from src this reaches
         // dest/f.
         t.Link("src/f", "../dest/f");
       },
       true},
      {"source link to the destination file, absolute",
       [](TempTree& t) {
         t.File("dest/f", "data");
         t.Dir("src");
         t.Link("src/f", t / "dest/f");
       },
       true},
      {"destination is another name of the source file",
       [](TempTree& t) {
         t.File("src/f", "data");
         t.Dir("dest");
         ASSERT_EQ(::link((t / "src/f").c_str(), (t / "dest/f").c_str()), 0);
       },
       true},
      {"destination is another name of the source file, not replacing",
       [](TempTree& t) {
         t.File("src/f", "data");
         t.Dir("dest");
         ASSERT_EQ(::link((t / "src/f").c_str(), (t / "dest/f").c_str()), 0);
       },
       false},
      {"destination link written through leads to the source",
       [](TempTree& t) {
         t.File("src/f", "data");
         t.Dir("dest");
         t.Link("dest/f", "../src/f");
       },
       false},
  };
  for (const Case& c : cases) {
    for (int64_t workers : {0, 20}) {
      SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
      TempTree t;
      c.make(t);
      Options o = testing::LauncherOptions(workers);
      o.existing.replace = c.replace;
      const Error e = Copy(t / "src", t / "dest", o);
      EXPECT_FALSE(e.ok());
      EXPECT_TRUE(e.text().ends_with("are the same file")) << e.text();
      // Truncating or removing the destination before noticing the identity would destroy the only
      // copy of the bytes. Where src/f is a link, reading through it checks dest/f.
      EXPECT_EQ(ReadFile(t / "src/f"), "data");
    }
  }
}

// A dry run writes nothing and tells what the copy would do, under both walks.
TEST(DryRunTest, NothingIsWrittenAndEveryEntryIsTold) {
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    t.File("src/new", "n");
    t.File("src/over", "o");
    t.File("src/sub/deep", "d");
    t.Link("src/link", "new");
    t.File("dest/over", "old");
    t.Link("dest/link", "elsewhere");
    // Reading a link's text moves its access time: compare the rest.
    auto describe = [&] {
      // Cuts the access time out of each description: " a=123 m=5" becomes " m=5". If the digits
      // run to the end of the text, the count becomes huge and erase simply stops at the end.
      auto d = testing::Describe(t / "dest");
      for (auto& [path, what] : d) {
        const size_t at = what.find(" a=");
        if (at != std::string::npos) what.erase(at, what.find_first_not_of("0123456789", at + 3) - at);
      }
      return d;
    };
    const auto before = describe();
    std::mutex mu;
    std::set<std::string> planned, removed;
    Options o = testing::LauncherOptions(workers);
    o.existing.replace = true;
    o.DryRun = true;
    o.OnEntry = [&](const EntryReport& r) {
      // OnEntry may be called from worker threads, so both sets are changed under this lock.
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_TRUE(r.dry_run);
      // A removal is kept apart and recorded by destination alone, since it concerns only what
      // already stood there.
      if (r.what == Done::Removed) {
        // Dropping the temporary root leaves names such as "/dest/link", which can be compared
        // with fixed text.
        removed.insert(r.dest.substr(t.root().size()));
      } else {
        planned.insert(r.src.substr(t.root().size()) + " " + r.dest.substr(t.root().size()) + " " +
                       std::to_string(static_cast<int>(r.what)));
      }
    };
    const Error e = Copy(t / "src", t / "dest", o);
    ASSERT_TRUE(e.ok()) << e.text();
    // Covers contents, links and directories that were there before; the next check covers the one
    // directory the copy would have added.
    EXPECT_EQ(describe(), before);
    EXPECT_FALSE(Exists(t / "dest/sub"));
    // The number is the reported outcome: 0 for names that dest lacks, 1 for the file and the link
    // that already exist, 2 for the directory that is merged into.
    const std::set<std::string> want = {"/src /dest 2",           "/src/new /dest/new 0",
                                        "/src/over /dest/over 1", "/src/link /dest/link 1",
                                        "/src/sub /dest/sub 0",   "/src/sub/deep /dest/sub/deep 0"};
    EXPECT_EQ(planned, want);
    // The old link has to go before a new one can be made, so it is told twice, as removed and as
    // planned. The old file "over" is not told as removed.
    EXPECT_EQ(removed, std::set<std::string>{"/dest/link"});
  }
}

// ---------------------------------------------------------------------------
// LinksAndPipes::LikeFiles

TEST(FinishLinksAndPipesTest, LinksAndPipesGetOwnerModeAttributesAndExactTimes) {
  // Compares finished and plain copies of a link and two pipes. The finished ones must match
  // owner, mode, attribute and exact times; the plain ones show what creation alone leaves.
  NEED_ROOT("owners, becoming a user");
  const struct timespec atime = Ts(1600000000, 111222333), mtime = Ts(1500000000, 123456789);
  // The mask is a property of the whole process, so the destructor puts the old one back however
  // the test ends. With 077, a mode that is not set explicitly loses all group and other bits,
  // which makes an omitted chmod visible.
  struct Umask {
    mode_t old = ::umask(077);
    ~Umask() { ::umask(old); }
  } umask077;
  for (bool finish : {true, false}) {
    for (int64_t workers : {0, 20}) {
      SCOPED_TRACE(std::string(finish ? "finished" : "not finished") + ", workers " + std::to_string(workers));
      TempTree t;
      t.Dir("src");
      t.Link("src/link", "somewhere");
      t.Fifo("src/setid-pipe", 0751);
      t.Fifo("src/open-pipe", 0777);
      // user.* is refused on anything but files and directories.
      ASSERT_EQ(::lsetxattr((t / "src/setid-pipe").c_str(), "trusted.note", "pipe's", 6, 0), 0);
      for (const char* rel : {"src/link", "src/setid-pipe", "src/open-pipe"}) {
        t.Own(rel, 1000, 1001);
        t.Times(rel, atime, mtime);
      }
      // A change of owner clears the set-user-ID bit.
      ASSERT_EQ(::chmod((t / "src/setid-pipe").c_str(), 04751), 0);
      t.Times("src/setid-pipe", atime, mtime);
      // Confirms the starting point: without the bit on the source, the check on the copy would
      // prove nothing.
      ASSERT_EQ(Lstat(t / "src/setid-pipe").st_mode & 07777, 04751u);
      Options o = testing::LauncherOptions(workers);
      o.keep.attributes = ExtendedAttributes::All;
      o.keep.links_and_pipes = finish ? LinksAndPipes::LikeFiles : LinksAndPipes::Plain;
      const Error e = Copy(t / "src", t / "dest", o);
      ASSERT_TRUE(e.ok()) << e.text();

      const struct stat link = Lstat(t / "dest/link");
      EXPECT_EQ(ReadLink(t / "dest/link"), "somewhere");
      EXPECT_EQ(link.st_uid, finish ? 1000u : 0u);
      EXPECT_EQ(link.st_gid, finish ? 1001u : 0u);
      // Unfinished, a link's times are rounded up to the microsecond.
      EXPECT_EQ(Ns(link.st_atim), finish ? Ns(atime) : Ns(Ts(1600000000, 111223000)));
      // 123456789 ns lies between 123456000 and 123457000, so the rounded time is 123457000.
      EXPECT_EQ(Ns(link.st_mtim), finish ? Ns(mtime) : Ns(Ts(1500000000, 123457000)));

      const struct stat setid = Lstat(t / "dest/setid-pipe");
      ASSERT_TRUE(S_ISFIFO(setid.st_mode));
      // A plain pipe is only created under the mask: 0751 without the bits of 077 is 0700, and the
      // set-user-ID bit is not carried over.
      EXPECT_EQ(setid.st_mode & 07777, finish ? 04751u : 0700u);
      EXPECT_EQ(setid.st_uid, finish ? 1000u : 0u);
      EXPECT_EQ(setid.st_gid, finish ? 1001u : 0u);
      EXPECT_EQ(Xattr(t / "dest/setid-pipe", "trusted.note"), finish ? "pipe's" : "<none>");
      if (finish) {
        EXPECT_EQ(Ns(setid.st_atim), Ns(atime));
        EXPECT_EQ(Ns(setid.st_mtim), Ns(mtime));
      }
      // Here 0777 under the mask becomes 0700, while finishing restores all nine bits.
      EXPECT_EQ(Lstat(t / "dest/open-pipe").st_mode & 07777, finish ? 0777u : 0700u);
    }
  }
}

// Devices and sockets made anew as nodes, finished as pipes are; without
// Nodes::MadeAnew a device is left out as before.
TEST(MakeNodesTest, DevicesAndSocketsBecomeNodesOfTheirKind) {
  // With nodes made anew, the device and the socket must keep type, device number, mode, owner and
  // modification time, and be counted by kind. Without, the copy must fail and make no device.
  NEED_ROOT("owners, becoming a user");
  const struct timespec atime = Ts(1600000000, 5), mtime = Ts(1500000000, 7);
  for (bool make : {true, false}) {
    for (int64_t workers : {0, 20}) {
      SCOPED_TRACE(std::string(make ? "nodes" : "no nodes") + ", workers " + std::to_string(workers));
      TempTree t;
      t.Dir("src");
      ASSERT_EQ(::mknod((t / "src/null").c_str(), S_IFCHR | 0640, makedev(1, 3)), 0);
      ASSERT_EQ(::mknod((t / "src/sock").c_str(), S_IFSOCK | 0755, 0), 0);
      for (const char* rel : {"src/null", "src/sock"}) {
        t.Own(rel, 12, 34);
        t.Times(rel, atime, mtime);
      }
      Options o = testing::LauncherOptions(workers);
      o.keep.links_and_pipes = LinksAndPipes::LikeFiles;
      o.nodes = make ? Nodes::MadeAnew : Nodes::BySpecials;
      Progress counts;
      // The copy holds only a pointer to these counters, so they are declared in the same scope
      // and outlive it.
      o.Counters = &counts;
      const Error e = Copy(t / "src", t / "dest", o);
      if (!make) {
        // A socket cannot be opened to be copied as a file.
        EXPECT_FALSE(e.ok());
        EXPECT_FALSE(Exists(t / "dest/null"));
        continue;
      }
      ASSERT_TRUE(e.ok()) << e.text();
      const struct stat dev = Lstat(t / "dest/null"), sock = Lstat(t / "dest/sock");
      EXPECT_TRUE(S_ISCHR(dev.st_mode));
      // The device number decides which driver the node reaches; a node of the right type with
      // another number would be a different device.
      EXPECT_EQ(dev.st_rdev, makedev(1, 3));
      EXPECT_EQ(dev.st_mode & 07777, 0640u);
      EXPECT_TRUE(S_ISSOCK(sock.st_mode));
      EXPECT_EQ(sock.st_mode & 07777, 0755u);
      for (const struct stat* st : {&dev, &sock}) {
        EXPECT_EQ(st->st_uid, 12u);
        EXPECT_EQ(st->st_gid, 34u);
        EXPECT_EQ(Ns(st->st_mtim), Ns(mtime));
      }
      EXPECT_EQ(counts.devices.load(), 1u);
      EXPECT_EQ(counts.sockets.load(), 1u);
    }
  }
}

// What an archive copy keeps besides: names of one link or pipe stay one
// entry, a file reached again through a followed link is linked, ACLs go
// with the mode alone, and directories made in a set-group-ID directory
// keep the bit they inherit.
TEST(ArchiveKeepsTest, LinkGroupsOfEveryKindAclsAndInheritedSetGid) {
  // Copies one source twice into a set-group-ID directory, with options that differ only in how
  // names are remembered, and compares inode numbers to see which names share a file.
  NEED_ROOT("owners, becoming a user");
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    t.Dir("src/sub");
    t.Fifo("src/pipe", 0640);
    ASSERT_EQ(::link((t / "src/pipe").c_str(), (t / "src/sub/pipe2").c_str()), 0);
    t.Link("src/link", "target");
    // On Linux link() does not follow a symbolic link, so link2 is a second name of the link
    // itself and not of its target.
    ASSERT_EQ(::link((t / "src/link").c_str(), (t / "src/sub/link2").c_str()), 0);
    t.File("src/file", "one name");
    t.Link("src/to-file", "file");
    // owner rwx, group r-x, mask r-x, other r-x
    const std::string acl = std::string("\x02\0\0\0", 4) + std::string("\x01\0\x07\0\xff\xff\xff\xff", 8) +
                            std::string("\x04\0\x05\0\xff\xff\xff\xff", 8) +
                            std::string("\x10\0\x05\0\xff\xff\xff\xff", 8) +
                            std::string("\x20\0\x05\0\xff\xff\xff\xff", 8);
    // Set after the entries in sub were made: a default ACL acts only on entries created
    // afterwards, so it does not alter those.
    ASSERT_EQ(::setxattr((t / "src/sub").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
    t.Dir("dest", 02777);
    // Set again explicitly because creating a directory is subject to the umask: under 022 a
    // requested 0777 would come out as 0755.
    ASSERT_EQ(::chmod((t / "dest").c_str(), 02777), 0);

    Options o = testing::LauncherOptions(workers);
    o.keep.names = HardLinks::Linked;
    o.keep.attributes = ExtendedAttributes::Acls;
    o.keep.inherited_setgid = true;
    o.keep.links_and_pipes = LinksAndPipes::LikeFiles;
    // Only to-file is followed and so arrives as a regular file. The other links are recreated,
    // which keeps link and link2 testable as links.
    o.OnSymlink = [&](const std::string& src) { return src == t / "src/to-file" ? FollowSymlink : RecreateSymlink; };
    // Copied after all other settings are made, so the two runs differ in this one value.
    Options every = o;
    every.keep.names = HardLinks::LinkedAndFollowed;
    for (const Options* options : {&o, &every}) {
      const std::string out = options == &o ? "dest/plain" : "dest/every";
      const Error e = Copy(t / "src", t / out, *options);
      ASSERT_TRUE(e.ok()) << e.text();
      // Equal inode numbers mean one entry with two names; two separately made pipes would look
      // alike in every other respect tested here.
      EXPECT_EQ(Lstat(t / (out + "/pipe")).st_ino, Lstat(t / (out + "/sub/pipe2")).st_ino);
      EXPECT_EQ(Lstat(t / (out + "/link")).st_ino, Lstat(t / (out + "/sub/link2")).st_ino);
      EXPECT_EQ(Lstat(t / (out + "/pipe")).st_mode & 07777, 0640u);
      // Only when every file is remembered is the followed name the same file.
      const bool same = Lstat(t / (out + "/file")).st_ino == Lstat(t / (out + "/to-file")).st_ino;
      // The source file has a single name of its own, and the second arises only by following the
      // link. Plain Linked therefore makes two files, while LinkedAndFollowed makes one.
      EXPECT_EQ(same, options == &every);
      EXPECT_EQ(ReadFile(t / (out + "/to-file")), "one name");
      // Made in a set-group-ID directory: the bit stays on what was made.
      EXPECT_EQ(Lstat(t / out).st_mode & 07777, 02755u);
      EXPECT_EQ(Lstat(t / (out + "/sub")).st_mode & 07777, 02755u);
      EXPECT_EQ(Xattr(t / (out + "/sub"), "system.posix_acl_default"), acl);
    }
  }
}

// Read-only entries copied by their owner (no CAP_FOWNER): a user.*
// attribute needs write permission, so each gets its attributes before the
// mode that forbids writing, a set-user-ID file its bit again after the
// write that cleared it; a second copy over the first (left as it was, a
// mirror) still sets what changed on the source and removes what it lost.
TEST(ArchiveKeepsTest, ReadOnlyEntriesKeepTheirAttributesAsTheirOwnerCopiesThem) {
  NEED_ROOT("becoming a user");
  TempTree t;
  // The child is no longer root and must still be able to pass through the temporary root.
  ASSERT_EQ(::chmod(t.root().c_str(), 0755), 0);
  t.Dir("src/dir");
  t.File("src/ro", "read only", 0444);
  t.File("src/tool", "set-user-ID, read only", 04555);
  t.File("src/dir/in", "in a read-only directory", 0444);
  for (const char* rel : {"src/ro", "src/tool", "src/dir/in", "src/dir"}) {
    // Each value is the entry's own path, so an attribute that lands on the wrong copy shows up as
    // well as a missing one.
    ASSERT_EQ(::setxattr((t / rel).c_str(), "user.note", rel, std::strlen(rel), 0), 0) << rel;
    t.Own(rel, kNobody, kNobody);
  }
  t.Own("src", kNobody, kNobody);
  // Without a write bit the owner cannot add entries, so the copy of this directory must be filled
  // before it receives its final mode.
  ASSERT_EQ(::chmod((t / "src/dir").c_str(), 0555), 0);
  t.Dir("out", 0755);
  // The user must own the parent's write permission to create the copy in it.
  t.Own("out", kNobody, kNobody);
  // Each call runs in a new child process, so nothing remembered in memory passes from the first
  // copy to the second; only what is on disk does.
  auto copy = [&](Unchanged unchanged) {
    return AsNobody([&] {
      Options o = testing::LauncherOptions(20);
      o.keep.attributes = ExtendedAttributes::All;
      o.data.unchanged = unchanged;
      o.existing.remove_extra = true;
      AttributeLog log;
      // Handing the error back unchanged keeps a failed step a failure. A report of just "copy:
      // ok" therefore means that no attribute step failed, not that one was forgiven.
      log.Install(o, [](Error e) { return e; });
      return log.Report(Copy(t / "src", t / "out/copy", o));
    });
  };
  ASSERT_EQ(copy(Unchanged::Rewritten), "copy: ok\n");
  for (const char* rel : {"ro", "tool", "dir/in", "dir"}) {
    EXPECT_EQ(Xattr(t / "out/copy/" + rel, "user.note"), std::string("src/") + rel) << rel;
    EXPECT_EQ(Lstat(t / "out/copy/" + rel).st_mode & 07777, Lstat(t / "src/" + rel).st_mode & 07777) << rel;
  }
  // Changing an attribute moves neither size nor modification time, so the second run regards the
  // file's data as unchanged and must still notice the attribute.
  ASSERT_EQ(::setxattr((t / "src/ro").c_str(), "user.note", "changed", 7, 0), 0);
  ASSERT_EQ(::setxattr((t / "out/copy/ro").c_str(), "user.gone", "x", 1, 0), 0);
  // These names exist only on the copies. Removing them needs write permission that 0444 and 0555
  // do not give the owner, so the second run has to deal with the mode too.
  ASSERT_EQ(::setxattr((t / "out/copy/dir").c_str(), "user.gone", "x", 1, 0), 0);
  ASSERT_EQ(copy(Unchanged::SameSizeAndTime), "copy: ok\n");
  EXPECT_EQ(Xattr(t / "out/copy/ro", "user.note"), "changed");
  for (const char* rel : {"ro", "dir"}) {
    EXPECT_EQ(Xattr(t / "out/copy/" + rel, "user.gone"), "<none>") << rel;
    // Checked again because anything the second run did to the mode in order to change attributes
    // must have been undone.
    EXPECT_EQ(Lstat(t / "out/copy/" + rel).st_mode & 07777, Lstat(t / "src/" + rel).st_mode & 07777) << rel;
  }
}

// A memory of names shared by two calls, one after the other: a name in the
// second call becomes a link to the first call's copy; without it, a copy.
TEST(HardLinkMemoryTest, NamesStayOneFileAcrossCalls) {
  // The two directories are copied by separate calls, so each call meets only one of the file's
  // names. Only the shared memory can connect them.
  for (bool shared : {true, false}) {
    for (int64_t workers : {0, 20}) {
      SCOPED_TRACE(std::string(shared ? "shared" : "own") + ", workers " + std::to_string(workers));
      TempTree t;
      t.Dir("src/a");
      t.Dir("src/b");
      t.File("src/a/f", "one file");
      ASSERT_EQ(::link((t / "src/a/f").c_str(), (t / "src/b/g").c_str()), 0);
      Options o = testing::LauncherOptions(workers);
      o.keep.names = HardLinks::Linked;
      // Both calls use the same options record and so the same memory. When it is left unset, the
      // calls know nothing of each other.
      if (shared) o.keep.memory = NewHardLinkMemory();
      ASSERT_TRUE(Copy(t / "src/a", t / "dest/a", o).ok());
      ASSERT_TRUE(Copy(t / "src/b", t / "dest/b", o).ok());
      EXPECT_EQ(Lstat(t / "dest/a/f").st_ino == Lstat(t / "dest/b/g").st_ino, shared);
      // The bytes must be right either way; only the identity of the file differs.
      EXPECT_EQ(ReadFile(t / "dest/b/g"), "one file");
    }
  }
}

// Emptying a destination directory that is to be replaced: it stays, what
// was in it goes, and a link in it is removed, never followed.
TEST(RemoveContentsTest, EmptiesTheDirectoryAndFollowsNoLink) {
  TempTree t;
  t.File("outside/keep", "kept");
  t.File("dest/a/b/c/file", "x");
  // If this link were followed, the file outside would be deleted, which the check on outside/keep
  // would show.
  t.Link("dest/a/to-outside", t / "outside");
  t.Fifo("dest/pipe", 0600);
  ASSERT_TRUE(RemoveContents(t / "dest").ok());
  EXPECT_TRUE(std::filesystem::is_directory(t / "dest"));
  EXPECT_TRUE(std::filesystem::is_empty(t / "dest"));
  EXPECT_EQ(ReadFile(t / "outside/keep"), "kept");
  // A directory that does not exist is an error, not an already empty one.
  EXPECT_FALSE(RemoveContents(t / "missing").ok());
}

// ---------------------------------------------------------------------------
// OnAttributeError

// As a user who cannot give the copies root's ownership: the owner steps
// fail, are forgiven, and every other step still runs.
TEST(OnAttributeErrorTest, AForgivenOwnerStepLetsTheRemainingStepsRun) {
  NEED_ROOT("owners, becoming a user");
  const struct timespec atime = Ts(1600000000, 111222333), mtime = Ts(1500000000, 123456789);
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    ASSERT_EQ(::chmod(t.root().c_str(), 0755), 0);
    t.Dir("src", 0755);
    t.File("src/tool", "tool bytes", 04755);
    t.Link("src/link", "tool");
    t.Fifo("src/pipe", 0640);
    for (const char* rel : {"src/tool", "src/link", "src/pipe"}) t.Times(rel, atime, mtime);
    t.Dir("out", 0755);
    t.Own("out", kNobody, kNobody);
    // Worked out before the fork, so the child's copy and the parent's checks use the same path.
    const std::string dest = t / "out/copy";

    const std::string report = AsNobody([&] {
      Options o;
      o.NumOfWorkers = workers;
      o.PreserveOwner = true;
      o.PreserveTimes = true;
      o.keep.links_and_pipes = LinksAndPipes::LikeFiles;
      AttributeLog log;
      // An empty Error as the answer forgives the step. The log still keeps the original text, so
      // the test sees what failed although the copy reports success.
      log.Install(o, [](Error) { return Error(); });
      const Error e = Copy(t / "src", dest, o);
      return log.Report(e);
    });
    // The set sorts the lines: "/pipe" and "/tool" come before the directory itself because '/'
    // sorts before ':', and "lchown" follows "chown". There is one owner failure for each of the
    // four entries and no failure of another step.
    EXPECT_EQ(report,
              "copy: ok\n"
              "owner chown " +
                  dest +
                  "/pipe: operation not permitted\n"
                  "owner chown " +
                  dest +
                  "/tool: operation not permitted\n"
                  "owner chown " +
                  dest +
                  ": operation not permitted\n"
                  "owner lchown " +
                  dest + "/link: operation not permitted\n");
    const struct stat tool = Lstat(dest + "/tool");
    EXPECT_EQ(ReadFile(dest + "/tool"), "tool bytes");
    EXPECT_EQ(tool.st_uid, kNobody);
    // The source has 04755. Keeping the bit on a file that now belongs to the copying user would
    // make the program run as someone other than intended, so only 0755 remains.
    EXPECT_EQ(tool.st_mode & 07777, 0755u) << "the set-user-ID bit of a file whose owner could not be set";
    EXPECT_EQ(Ns(tool.st_mtim), Ns(mtime));
    EXPECT_EQ(Ns(tool.st_atim), Ns(atime));
    for (const char* rel : {"/link", "/pipe"}) {
      const struct stat st = Lstat(dest + rel);
      EXPECT_EQ(Ns(st.st_mtim), Ns(mtime)) << rel;
      EXPECT_EQ(Ns(st.st_atim), Ns(atime)) << rel;
    }
    EXPECT_EQ(Lstat(dest + "/pipe").st_mode & 07777, 0640u);
  }
}

// What the hook returns becomes the step's outcome, and ends the entry: no
// later step runs.
TEST(OnAttributeErrorTest, AReturnedErrorFailsTheEntry) {
  NEED_ROOT("owners, becoming a user");
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    ASSERT_EQ(::chmod(t.root().c_str(), 0755), 0);
    t.Dir("src", 0755);
    t.File("src/tool", "tool bytes", 0644);
    t.Times("src/tool", Ts(1600000000, 1), Ts(1500000000, 2));
    t.Dir("out", 0755);
    t.Own("out", kNobody, kNobody);
    const std::string dest = t / "out/tool";

    const std::string report = AsNobody([&] {
      Options o;
      o.NumOfWorkers = workers;
      o.PreserveOwner = true;
      o.PreserveTimes = true;
      AttributeLog log;
      // The prefix tells the two texts apart: the copy must return what the hook made, while the
      // log holds what the hook was given.
      log.Install(o, [](Error e) { return Error::Text("refused: " + e.text()); });
      const Error e = Copy(t / "src/tool", dest, o);
      return log.Report(e);
    });
    EXPECT_EQ(report, "copy: refused: chown " + dest +
                          ": operation not permitted\n"
                          "owner chown " +
                          dest + ": operation not permitted\n");
    // The source's time is far in the past, so finding it on the copy would mean that the times
    // step ran after the entry had already failed.
    EXPECT_NE(Ns(Lstat(dest).st_mtim), Ns(Ts(1500000000, 2))) << "times were set after the failed owner step";
  }
}

// A top destination that exists and belongs to someone else: its times
// (and mode) cannot be set; forgiven, the copy succeeds.
TEST(OnAttributeErrorTest, AnUnchangeableTopDirectoryCanBeForgiven) {
  NEED_ROOT("owners, becoming a user");
  for (bool forgive : {true, false}) {
    for (int64_t workers : {0, 20}) {
      SCOPED_TRACE(std::string(forgive ? "forgiven" : "no hook") + ", workers " + std::to_string(workers));
      TempTree t;
      ASSERT_EQ(::chmod(t.root().c_str(), 0755), 0);
      t.Dir("src", 0755);
      t.File("src/f", "f's bytes", 0644);
      // Anyone may create files here, but it stays root's, so the child can fill it and yet not
      // change its mode or set its times.
      t.Dir("shared", 0777);
      const std::string shared = t / "shared";

      const std::string report = AsNobody([&] {
        Options o;
        o.NumOfWorkers = workers;
        o.PreserveTimes = true;
        AttributeLog log;
        if (forgive) log.Install(o, [](Error) { return Error(); });
        const Error e = Copy(t / "src", shared, o);
        return log.Report(e);
      });
      if (forgive) {
        EXPECT_EQ(report,
                  "copy: ok\n"
                  "mode chmod " +
                      shared +
                      ": operation not permitted\n"
                      "times chtimes " +
                      shared + ": operation not permitted\n");
      } else {
        // Without a hook only the times failure is returned. The failed chmod, which the forgiven
        // run above logs, does not show in the result.
        EXPECT_EQ(report, "copy: chtimes " + shared + ": operation not permitted\n");
      }
      // Holds in both variants: the file is copied even when the step on the top directory fails
      // the call.
      EXPECT_EQ(ReadFile(shared + "/f"), "f's bytes");
    }
  }
}

// ---------------------------------------------------------------------------
// Counters

// Bytes of path that hold data, by SEEK_DATA and SEEK_HOLE.
int64_t DataBytes(const std::string& path) {
  // Needed because the number depends on the file system, which allocates whole blocks: with
  // blocks of 4096 bytes, 100000 written bytes occupy 102400.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  int64_t data = 0;
  for (off_t pos = 0;;) {
    // Fails once no data lies at or after pos, which ends the loop, also for an empty file.
    const off_t start = ::lseek(fd, pos, SEEK_DATA);
    if (start < 0) break;
    // The end of the file counts as a hole, so this succeeds for the last stretch of data too.
    const off_t end = ::lseek(fd, start, SEEK_HOLE);
    data += end - start;
    pos = end;
  }
  ::close(fd);
  return data;
}

TEST(CountersTest, ACopyCountsEveryEntryAndByte) {
  // No counters are kept unless the caller supplies them.
  EXPECT_EQ(Options().Counters, nullptr);
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    t.File("src/a/f1", "hello");
    t.File("src/a/f2", "world!!");
    t.File("src/a/h0", "linked");
    t.Dir("src/b");
    ASSERT_EQ(::link((t / "src/a/h0").c_str(), (t / "src/b/h1").c_str()), 0);
    t.Link("src/link", "a/f1");
    t.Fifo("src/pipe", 0644);
    const std::string sparse = t.File("src/sparse", "");
    {
      const int fd = ::open(sparse.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string data(100000, 's');
      // Data lies at 0 and at 3145728, and the file is then extended to 8388608 bytes. That leaves
      // one hole between the two stretches and one at the end.
      for (off_t at : {off_t{0}, off_t{3} << 20}) ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), 100000);
      ASSERT_EQ(::ftruncate(fd, off_t{8} << 20), 0);
      ::close(fd);
    }
    const uint64_t sparse_size = uint64_t{8} << 20;
    const uint64_t sparse_data = static_cast<uint64_t>(DataBytes(sparse));
    // The count of skipped holes means something only if the file system really left holes, so the
    // test stops here if it did not.
    ASSERT_LT(sparse_data, sparse_size);

    Progress p;
    Options o = testing::LauncherOptions(workers);
    o.keep.names = HardLinks::Linked;
    o.Counters = &p;
    const Error e = Copy(t / "src", t / "dest", o);
    ASSERT_TRUE(e.ok()) << e.text();
    // src, a, b, f1, f2, h0, h1, link, pipe, sparse
    EXPECT_EQ(p.entries_found.load(), 10u);
    EXPECT_EQ(p.entries_done.load(), 10u);
    // These are f1, f2, sparse and whichever of h0 and h1 is met first. The other one is the hard
    // link, so 4 files, 3 directories and one each of link, pipe and hard link make up the 10
    // entries.
    EXPECT_EQ(p.files.load(), 4u);
    EXPECT_EQ(p.directories.load(), 3u);
    EXPECT_EQ(p.symlinks.load(), 1u);
    EXPECT_EQ(p.pipes.load(), 1u);
    EXPECT_EQ(p.hard_links.load(), 1u);
    // The two linked names count their 6 bytes once, and a sparse file counts at full size, holes
    // included: 5 + 7 + 6 + 8388608 = 8388626.
    EXPECT_EQ(p.bytes_done.load(), 5 + 7 + 6 + sparse_size);
    EXPECT_EQ(p.bytes_found.load(), 5 + 7 + 6 + sparse_size);
    // The holes are reported separately as the part of that size which held no data.
    EXPECT_EQ(p.holes_skipped.load(), sparse_size - sparse_data);
    EXPECT_EQ(Lstat(t / "dest/b/h1").st_ino, Lstat(t / "dest/a/h0").st_ino);
  }
}

// ---------------------------------------------------------------------------
// Stop

TEST(StopTest, AStopRequestedBeforeTheCopyCopiesNothing) {
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    t.File("src/a/f", "bytes");
    std::stop_source stop;
    stop.request_stop();
    Options o = testing::LauncherOptions(workers);
    o.Stop = stop.get_token();
    const Error e = Copy(t / "src", t / "dest", o);
    EXPECT_EQ(e.text(), "copy stopped");
    EXPECT_EQ(e.errnum(), ECANCELED);
    // Not even the top directory may be made once a stop has been asked for.
    EXPECT_FALSE(Exists(t / "dest"));
  }
}

// Another thread asks for the stop while the 300th file is being copied:
// the copies already started end complete, and no other is begun.
TEST(StopTest, AStopDuringTheCopyLeavesOnlyCompleteFiles) {
  constexpr int kDirs = 20, kFilesPerDir = 100, kStopAt = 300;
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFilesPerDir; ++f) {
        const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f);
        // Length, letter and the trailing path differ between files, so a shortened copy or one
        // with another file's bytes does not match its source.
        t.File("src/" + rel, std::string(1000 + f, static_cast<char>('a' + d)) + rel);
      }
    }
    std::stop_source stop;
    // Two signals in opposite directions replace timing: the copy tells that file 300 is open, and
    // the stopper tells that the stop has been requested.
    std::promise<void> reached, requested;
    std::shared_future<void> reached_f = reached.get_future().share();
    std::shared_future<void> requested_f = requested.get_future().share();
    std::atomic<int> opened{0};
    Options o = testing::LauncherOptions(workers);
    o.Stop = stop.get_token();
    o.WrapReader = [&](Reader&) -> std::unique_ptr<Reader> {
      // fetch_add returns the old value, so exactly one call sees 299 + 1. That matters because
      // setting a promise twice throws.
      if (opened.fetch_add(1) + 1 == kStopAt) {
        reached.set_value();
        // Holds the 300th file open until the stop is in force. The limit of 60 seconds turns a
        // lost signal into a failed check instead of a hang.
        requested_f.wait_for(std::chrono::seconds(60));
      }
      return nullptr;
    };
    std::thread stopper([&] {
      reached_f.wait_for(std::chrono::seconds(60));
      // Requested before the other side is released, so the copy cannot go on past file 300 with
      // the stop still unset.
      stop.request_stop();
      requested.set_value();
    });
    const Error e = testing::CopyOrDie(t / "src", t / "dest", o);
    // Joined before the checks and before the promises and the stop source that the thread uses go
    // out of scope.
    stopper.join();
    EXPECT_EQ(e.text(), "copy stopped");
    EXPECT_EQ(e.errnum(), ECANCELED);

    int present = 0;
    std::error_code ec;
    // With an error code, a missing destination gives an end iterator instead of an exception, and
    // the count below then fails.
    for (auto it = std::filesystem::recursive_directory_iterator(t / "dest", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      ++present;
      // Keeps the leading slash, as in "/d0/f5". Since / binds tighter than +, the source path
      // below is t / "src" with this appended.
      const std::string rel = it->path().string().substr((t / "dest").size());
      EXPECT_EQ(ReadFile(it->path().string()), ReadFile(t / "src" + rel)) << rel;
    }
    // The reader hook counted each file as it was opened, so equality rules out both a file
    // removed halfway and one created without being read.
    EXPECT_EQ(present, opened.load()) << "every file begun ends, and none other is begun";
    // Other workers may have opened files while the 300th was held, so the exact number varies. It
    // must still stay below the 2000 files of the source, or the stop had no effect.
    EXPECT_GE(present, kStopAt);
    EXPECT_LT(present, kDirs * kFilesPerDir);
  }
}

}  // namespace
}  // namespace treecopy
