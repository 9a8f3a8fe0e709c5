// The copier beside processes that change the tree while it works: entries
// swapped after they were listed, entries in the way at the destination, and
// what other users can open while a copy is under way. The Skip hook runs
// after an entry is listed and before it is opened, so the swaps happen at
// exactly that moment.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "tests/tree_fixture.h"
#include "treecopy/treecopy.h"

namespace treecopy {
namespace {

using testing::Exists;
using testing::LauncherOptions;
using testing::Lstat;
using testing::ReadFile;
using testing::TempTree;

// Restores the file-creation mask on every way out of a test.
struct UmaskGuard {
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

// src/
//   keep            0644  "kept"
//   victim          0644  "public"        swapped as the row says
//   dir/            0755
//     inner         0644  "inner"         (only for the directory row)
// elsewhere/
//   secret          0600  "root only"
//   other-dir/leak  0644  "not from src"
TEST(ChangingSourceTest, EntryReplacedAfterItsListingIsLeftOut) {
  struct Row {
    const char* name;
    const char* victim;  // the entry that is swapped
    // Replaces t/src/<victim>; runs inside the Skip hook.
    void (*swap)(TempTree& t, const std::string& path);
  } kRows[] = {
      {"file becomes a named pipe", "victim",
       [](TempTree& t, const std::string& path) {
         std::string fifo = t.Fifo("fifo-aside", 0644);
         ASSERT_EQ(::rename(fifo.c_str(), path.c_str()), 0);
       }},
      {"file becomes a link to a root-only file", "victim",
       [](TempTree& t, const std::string& path) {
         std::string link = t.Link("link-aside", t / "elsewhere/secret");
         ASSERT_EQ(::rename(link.c_str(), path.c_str()), 0);
       }},
      {"file becomes a socket", "victim",
       [](TempTree& t, const std::string& path) {
         const std::string aside = t / "sock-aside";
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un addr {};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", aside.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
         ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0);
       }},
      {"file becomes another file", "victim",
       [](TempTree& t, const std::string& path) {
         std::string other = t.File("other-aside", "root only", 0644);
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       }},
      {"directory becomes a link to another directory", "dir",
       [](TempTree& t, const std::string& path) {
         ASSERT_EQ(::rename(path.c_str(), (t / "dir-aside").c_str()), 0);
         t.Link("src/dir", t / "elsewhere/other-dir");
       }},
      {"link becomes a regular file", "link",
       [](TempTree& t, const std::string& path) {
         std::string other = t.File("other-aside", "root only", 0644);
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       }},
      {"link becomes a directory", "link",
       [](TempTree& t, const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::rename((t / "elsewhere/other-dir").c_str(), path.c_str()), 0);
       }},
      {"link becomes a named pipe", "link",
       [](TempTree& t, const std::string& path) {
         std::string fifo = t.Fifo("fifo-aside", 0644);
         ASSERT_EQ(::rename(fifo.c_str(), path.c_str()), 0);
       }},
      {"link becomes another link", "link",
       [](TempTree& t, const std::string& path) {
         std::string other = t.Link("link-aside", "elsewhere/secret");
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       }},
      {"directory becomes another directory", "dir",
       [](TempTree& t, const std::string& path) {
         ASSERT_EQ(::rename(path.c_str(), (t / "dir-aside").c_str()), 0);
         ASSERT_EQ(::rename((t / "elsewhere/other-dir").c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& row : kRows) {
    for (int64_t workers : {0, 4}) {
      SCOPED_TRACE(std::string(row.name) + ", workers " + std::to_string(workers));
      TempTree t;
      t.File("src/keep", "kept");
      t.File("src/victim", "public");
      t.File("src/dir/inner", "inner");
      t.Link("src/link", "keep");
      t.File("elsewhere/secret", "root only", 0600);
      t.File("elsewhere/other-dir/leak", "not from src");
      Options o = LauncherOptions(workers);
      o.Skip = [&](const FileStatus& status, const std::string& src, const std::string&) {
        if (status.Name() == row.victim) row.swap(t, src);
        return FlagResult{};
      };
      Error e = Copy(t / "src", t / "dest", o);
      ASSERT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(ReadFile(t / "dest/keep"), "kept");
      if (std::string(row.victim) == "dir") {
        // Made before the listing found the change: left empty.
        EXPECT_TRUE(S_ISDIR(Lstat(t / "dest/dir").st_mode));
        EXPECT_FALSE(Exists(t / "dest/dir/leak"));
        EXPECT_FALSE(Exists(t / "dest/dir/inner"));
      } else {
        EXPECT_FALSE(Exists(t / ("dest/" + std::string(row.victim))));
      }
      if (std::string(row.victim) != "link") {
        ASSERT_TRUE(S_ISLNK(Lstat(t / "dest/link").st_mode));
      }
    }
  }
}

// An entry removed after its listing counts as copied, or with
// FailVanished fails as cp reports it.
TEST(ChangingSourceTest, AnEntryGoneAfterItsListingFailsOnlyWhenAsked) {
  for (const char* victim : {"victim", "dir", "link"}) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(std::string(victim) + (fail ? ", FailVanished" : ""));
      TempTree t;
      t.File("src/keep", "kept");
      t.File("src/victim", "public");
      t.File("src/dir/inner", "inner");
      t.Link("src/link", "keep");
      Options o = LauncherOptions(0);
      o.FailVanished = fail;
      o.Skip = [&](const FileStatus& status, const std::string& src, const std::string&) {
        if (status.Name() == victim) {
          EXPECT_GT(std::filesystem::remove_all(src), 0u);
        }
        return FlagResult{};
      };
      const Error e = Copy(t / "src", t / "dest", o);
      // A directory listed with its status was made before it went: left
      // empty. A failure ends a walk without OnError.
      if (!fail) {
        EXPECT_EQ(ReadFile(t / "dest/keep"), "kept");
      }
      EXPECT_FALSE(Exists(t / (std::string("dest/") + victim + (victim == std::string("dir") ? "/inner" : ""))));
      EXPECT_EQ(e.ok(), !fail) << e.text();
      if (fail) {
        EXPECT_EQ(e.text(), "lstat " + t / (std::string("src/") + victim) + ": no such file or directory");
      }
    }
  }
}

TEST(ChangingSourceTest, FollowedLinksAreOpenedTheSameCheckedWay) {
  TempTree t;
  t.File("data/file", "through the link");
  t.Dir("src");
  t.Link("src/link", t / "data/file");
  Options o = LauncherOptions(0);
  o.OnSymlink = [](const std::string&) { return FollowSymlink; };
  // Resolved, then swapped before it is opened: left out. (Hooks get the
  // path walked, through the link.)
  o.Skip = [&](const FileStatus&, const std::string& src, const std::string&) {
    if (src == t / "src/link") {
      std::string fifo = t.Fifo("fifo-aside", 0644);
      EXPECT_EQ(::rename(fifo.c_str(), (t / "data/file").c_str()), 0);
    }
    return FlagResult{};
  };
  ASSERT_TRUE(Copy(t / "src", t / "dest", o).ok());
  EXPECT_TRUE(Exists(t / "dest"));
  EXPECT_FALSE(Exists(t / "dest/link"));
}

// Bytes go into regular files only; whatever else stands at the destination
// path fails the copy as an entry in the way, without waiting on it.
TEST(DestinationKindTest, OnlyRegularFilesReceiveBytes) {
  TempTree t;
  const std::string small = t.File("small", "bytes");
  const std::string large = t.File("large", std::string(1 << 20, 'L'));
  t.Fifo("fifo", 0644);
  t.Link("link-to-fifo", t / "fifo");
  const std::string sock = t / "sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((t / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }

  struct Row {
    const char* dest;
    std::string src;
  } kRows[] = {{"fifo", small}, {"fifo", large}, {"link-to-fifo", large}, {"sock", small}, {"null", small}};
  for (const auto& row : kRows) {
    if (std::string(row.dest) == "null" && !root) continue;  // mknod needs root
    for (int64_t workers : {0, 20}) {
      SCOPED_TRACE(std::string(row.dest) + " <- " + row.src + ", workers " + std::to_string(workers));
      EXPECT_EQ(Copy(row.src, t / row.dest, LauncherOptions(workers)).text(), "open " + t / row.dest + ": file exists");
    }
  }
  ::close(fd);
  EXPECT_TRUE(S_ISFIFO(Lstat(t / "fifo").st_mode));
  EXPECT_EQ(Lstat(t / "fifo").st_mode & 07777, 0644u);
  EXPECT_TRUE(S_ISLNK(Lstat(t / "link-to-fifo").st_mode));
  EXPECT_TRUE(S_ISSOCK(Lstat(sock).st_mode));
  if (root) {
    EXPECT_TRUE(S_ISCHR(Lstat(t / "null").st_mode));
  }
}

// Under the library's own controls, a directory being filled is open to
// nobody but the copying user until its mode is applied last; directories
// that are merged into, and parents made above the destination, keep their
// modes. With umask 0 nothing else narrows the creation modes.
TEST(CreationModeTest, DirectoriesStayPrivateUntilTheirModeIsApplied) {
  UmaskGuard mask(0);
  TempTree t;
  t.Dir("src", 0755);
  t.Dir("src/new", 0755);
  t.File("src/new/file", "f", 0644);
  t.Dir("src/merged", 0751);
  t.File("src/merged/file", "m", 0644);
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    const std::string top = t / ("top" + std::to_string(workers));
    const std::string dest = top + "/below";
    t.Dir("top" + std::to_string(workers) + "/below/merged", 0751);
    ::rmdir((dest + "/merged").c_str());
    ::rmdir(dest.c_str());
    ::chmod(top.c_str(), 0711);
    t.Dir("pre" + std::to_string(workers) + "/merged", 0751);
    std::mutex mu;
    std::map<std::string, mode_t> parent_modes;
    Options o = LauncherOptions(workers);
    o.Skip = [&](const FileStatus&, const std::string&, const std::string& entry_dest) {
      const mode_t mode = Lstat(ParentPath(entry_dest)).st_mode & 07777;
      std::lock_guard<std::mutex> lock(mu);
      parent_modes[entry_dest.substr(t.root().size())] = mode;
      return FlagResult{};
    };
    ASSERT_TRUE(Copy(t / "src/new", dest + "/x/new", o).ok());
    ASSERT_TRUE(Copy(t / "src/merged", t / ("pre" + std::to_string(workers) + "/merged"), o).ok());
    const std::string w = std::to_string(workers);
    EXPECT_EQ(parent_modes["/top" + w + "/below/x/new/file"], 0700u);
    EXPECT_EQ(parent_modes["/pre" + w + "/merged/file"], 0751u);
    // Parents above the top destination: 0755 less the mask, for good; an
    // existing one is not touched.
    EXPECT_EQ(Lstat(top).st_mode & 07777, 0711u);
    EXPECT_EQ(Lstat(dest).st_mode & 07777, 0755u);
    EXPECT_EQ(Lstat(dest + "/x").st_mode & 07777, 0755u);
    EXPECT_EQ(Lstat(dest + "/x/new").st_mode & 07777, 0755u);
    EXPECT_EQ(Lstat(dest + "/x/new/file").st_mode & 07777, 0644u);
    EXPECT_EQ(Lstat(t / ("pre" + w + "/merged")).st_mode & 07777, 0751u);
  }
}

// A caller's control decides modes itself: files and directories are made
// as they always were (0666 and 0755 less the mask).
TEST(CreationModeTest, CallersControlKeepsTheOrdinaryCreationModes) {
  UmaskGuard mask(0);
  TempTree t;
  t.File("src/file", "f", 0600);
  std::mutex mu;
  std::map<std::string, mode_t> seen;
  Options o;
  o.PermissionControl = [&](const FileStatus& source, const std::string& dest) {
    PermissionDecision d = PreservePermission(source, dest);
    std::lock_guard<std::mutex> lock(mu);
    seen[dest] = Lstat(dest).st_mode & 07777;
    return d;
  };
  ASSERT_TRUE(Copy(t / "src", t / "dest", o).ok());
  EXPECT_EQ(seen[t / "dest/file"], 0666u);
  EXPECT_EQ(Lstat(t / "dest/file").st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace treecopy
