// Hard links and extended attributes on request: names of one file stay one
// file, attributes (a file capability and ACLs among them) reach the copy,
// and with both on the copy equals what `cp -a` makes of the same tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tree_fixture.h"
#include "treecopy/treecopy.h"

namespace treecopy {
namespace {

using testing::Lstat;
using testing::ReadFile;
using testing::TempTree;
using testing::Ts;

void SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// cap_net_bind_service=ep, as security.capability holds it (revision 2).
std::string NetBindCapability() { return Le32(0x02000001) + Le32(1u << 10) + Le32(0) + Le32(0) + Le32(0); }

// A POSIX ACL (version 2): owner rwx, user 1000 r-x, group r-x, mask r-x,
// other r-x.
std::string Acl() {
  auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    return std::string{char(tag), char(tag >> 8), char(perm), char(perm >> 8)} + Le32(id);
  };
  return Le32(2) + entry(0x01, 7, ~0u) + entry(0x02, 5, 1000) + entry(0x04, 5, ~0u) + entry(0x10, 5, ~0u) +
         entry(0x20, 5, ~0u);
}

// All attributes of path (not following a link), one "name=value" each.
std::string XattrsOf(const std::string& path) {
  char names[4096];
  ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  std::set<std::string> out;
  for (ssize_t at = 0; at < n;) {
    std::string name(names + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    char value[4096];
    ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out.insert(name + "=" + std::string(value, v > 0 ? static_cast<size_t>(v) : 0));
  }
  std::string joined;
  for (const auto& s : out) joined += s + ";";
  return joined;
}

// src/a/first, src/b/second and src/c/third: one file; src/a/pair and
// src/b/pair: another; src/solo: a file of its own.
void MakeLinkGroups(TempTree& t) {
  t.File("src/a/first", "group one", 0640);
  t.File("src/a/pair", "group two", 0604);
  t.File("src/solo", "alone");
  t.Dir("src/b");
  t.Dir("src/c");
  for (auto [from, to] :
       {std::pair{"src/a/first", "src/b/second"}, {"src/a/first", "src/c/third"}, {"src/a/pair", "src/b/pair"}}) {
    ASSERT_EQ(::link((t / from).c_str(), (t / to).c_str()), 0);
  }
  t.Times("src/a/first", Ts(1600000000, 111), Ts(1500000000, 222));
}

TEST(HardLinkTest, NamesOfOneFileStayOneFile) {
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    MakeLinkGroups(t);
    Options o = testing::LauncherOptions(workers);
    o.keep.names = HardLinks::Linked;
    // The first name copies slowly, so that the others arrive meanwhile.
    o.WrapReader = [](Reader&) -> std::unique_ptr<Reader> {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return nullptr;
    };
    ASSERT_TRUE(Copy(t / "src", t / "dest", o).ok());
    const struct stat first = Lstat(t / "dest/a/first");
    for (const char* rel : {"dest/b/second", "dest/c/third"}) {
      const struct stat st = Lstat(t / rel);
      EXPECT_EQ(st.st_ino, first.st_ino) << rel;
    }
    EXPECT_EQ(first.st_nlink, 3u);
    EXPECT_EQ(first.st_mode & 07777, 0640u);
    EXPECT_EQ(testing::Ns(first.st_mtim), testing::Ns(Ts(1500000000, 222)));
    EXPECT_EQ(Lstat(t / "dest/b/pair").st_ino, Lstat(t / "dest/a/pair").st_ino);
    EXPECT_EQ(Lstat(t / "dest/solo").st_nlink, 1u);
    EXPECT_EQ(ReadFile(t / "dest/c/third"), "group one");
  }
}

// The next name is copied in the failed first's place; the last is linked
// to it, so the two stay one file.
TEST(HardLinkTest, AFailedFirstCopyHandsTheGroupToTheNextName) {
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    MakeLinkGroups(t);
    const std::set<std::string> group{t / "dest/a/first", t / "dest/b/second", t / "dest/c/third"};
    // Under the concurrent walk any of the three names may be the one
    // copied first: refuse whichever that is. Later names are linked, so
    // they never reach this hook while the first copy stands.
    std::mutex mu;
    std::string refused;
    Options o = testing::LauncherOptions(workers);
    o.keep.names = HardLinks::Linked;
    o.PermissionControl = [&](const FileStatus& s, const std::string& dest) {
      std::lock_guard<std::mutex> lock(mu);
      if (refused.empty() && group.count(dest)) refused = dest;
      if (dest == refused) return PermissionDecision{PermissionFinisher(), Error::Text("refused first")};
      return PreservePermission(s, dest);
    };
    o.OnError = [&](const std::string&, const std::string& dest, Error e) {
      std::lock_guard<std::mutex> lock(mu);
      return dest == refused ? Error() : e;  // forgiven, so that the walk goes on
    };
    ASSERT_TRUE(Copy(t / "src", t / "dest", o).ok());
    ASSERT_FALSE(refused.empty());
    std::set<ino_t> inodes;
    for (const std::string& name : group) {
      if (name == refused) continue;
      EXPECT_EQ(ReadFile(name), "group one") << name;
      EXPECT_EQ(Lstat(name).st_nlink, 2u) << name;
      inodes.insert(Lstat(name).st_ino);
    }
    EXPECT_EQ(inodes.size(), 1u);
  }
}

TEST(XattrTest, AttributesCapabilityAndAclReachTheCopy) {
  NEED_ROOT("owners, trusted.*");
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    const std::string server = t.File("src/bin/server", "binary", 0755);
    t.Own("src/bin/server", 1000, 1000);  // its copy changes owner, which clears a capability
    SetXattr(server, "security.capability", NetBindCapability());
    SetXattr(server, "user.origin", "built here");
    SetXattr(server, "trusted.note", "root only");
    SetXattr(t / "src/bin", "system.posix_acl_access", Acl());
    SetXattr(t / "src/bin", "system.posix_acl_default", Acl());
    SetXattr(t / "src/bin", "user.dir", "a directory's");
    Options o = testing::LauncherOptions(workers);
    o.keep.attributes = ExtendedAttributes::All;
    Error e = Copy(t / "src", t / "dest", o);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(XattrsOf(t / "dest/bin/server"), XattrsOf(server));
    EXPECT_EQ(XattrsOf(t / "dest/bin"), XattrsOf(t / "src/bin"));
    EXPECT_EQ(Lstat(t / "dest/bin/server").st_uid, 1000u);
    EXPECT_EQ(Lstat(t / "dest/bin").st_mode & 07777, Lstat(t / "src/bin").st_mode & 07777);
  }
}

// dest/: an earlier copy of src/f (user.keep) and src/dir, which then lost
// the ACL of src/f and the access and default ACLs of src/dir, while dest/f
// and dest/dir gained user.only, which src never had. src/dir has since
// gained a file, a directory and a pipe, which dest/dir's default ACL
// reaches before dest/dir is finished.
void MakeStaleCopy(TempTree& t) {
  t.File("src/f", "same bytes");
  t.Dir("src/dir");
  SetXattr(t / "src/f", "user.keep", "kept");
  SetXattr(t / "src/f", "system.posix_acl_access", Acl());
  SetXattr(t / "src/dir", "system.posix_acl_access", Acl());
  SetXattr(t / "src/dir", "system.posix_acl_default", Acl());
  Options o = testing::LauncherOptions();
  o.keep.attributes = ExtendedAttributes::All;
  Error e = Copy(t / "src", t / "dest", o);
  ASSERT_TRUE(e.ok()) << e.text();
  for (const char* rel : {"src/f", "src/dir"})
    ASSERT_EQ(::removexattr((t / rel).c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(::removexattr((t / "src/dir").c_str(), "system.posix_acl_default"), 0);
  for (const char* rel : {"dest/f", "dest/dir"}) SetXattr(t / rel, "user.only", "stale");
  t.File("src/dir/new", "new");
  t.Dir("src/dir/newdir");
  t.Fifo("src/dir/newpipe", 0640);
}

// A copy over an earlier one ends with its source's ACLs alone, the file
// written over or left as it was; the other attributes its source lacks go
// only in a mirror (remove_extra with every attribute kept). What a stale
// default ACL gives new entries goes too, pipes included.
TEST(XattrTest, WhatTheSourceLacksLeavesACopyOverAnEarlierOne) {
  struct Case {
    const char* name;
    ExtendedAttributes kept;
    bool mirror;
    Unchanged unchanged;
    const char* file;  // dest/f's attributes after the copy
    const char* dir;   // dest/dir's
  };
  const Case kCases[] = {
      {"ACLs, written over", ExtendedAttributes::Acls, false, Unchanged::Rewritten, "user.keep=kept;user.only=stale;",
       "user.only=stale;"},
      {"all, left", ExtendedAttributes::All, false, Unchanged::SameSizeAndTime, "user.keep=kept;user.only=stale;",
       "user.only=stale;"},
      {"all, a mirror written over", ExtendedAttributes::All, true, Unchanged::Rewritten, "user.keep=kept;", ""},
      {"all, a mirror left", ExtendedAttributes::All, true, Unchanged::SameSizeAndTime, "user.keep=kept;", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    MakeStaleCopy(t);
    const ino_t before = Lstat(t / "dest/f").st_ino;
    Options o = testing::LauncherOptions(c.unchanged == Unchanged::Rewritten ? 0 : 20);
    o.keep.attributes = c.kept;
    o.keep.links_and_pipes = LinksAndPipes::LikeFiles;
    o.existing.remove_extra = c.mirror;
    o.data.unchanged = c.unchanged;
    Error e = Copy(t / "src", t / "dest", o);
    ASSERT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(XattrsOf(t / "dest/f"), c.file);
    EXPECT_EQ(XattrsOf(t / "dest/dir"), c.dir);
    for (const char* rel : {"dest/dir/new", "dest/dir/newdir", "dest/dir/newpipe"}) {
      EXPECT_EQ(XattrsOf(t / rel), "") << rel;
    }
    EXPECT_EQ(Lstat(t / "dest/dir/newpipe").st_mode & 07777, 0640u);
    EXPECT_EQ(Lstat(t / "dest/f").st_ino, before);
  }
}

// One line per entry: the fixture's description, its attributes, the group
// of names it shares an inode with, and its allocation in blocks.
std::map<std::string, std::string> DescribeWhole(const std::string& root, std::map<std::string, int64_t>* blocks) {
  std::map<std::string, std::string> out = testing::Describe(root);
  std::map<ino_t, std::string> first_name;
  for (auto& [rel, line] : out) {
    const struct stat st = Lstat(root + rel);
    line += " xattrs=" + XattrsOf(root + rel);
    if (S_ISLNK(st.st_mode)) {
      // Reading a link moves its access time: cp stamps its copy with the
      // moved time, this copy with the time from before the read.
      const size_t a = line.find(" a="), end = line.find(' ', a + 1);
      line.erase(a, end - a);
    }
    if (S_ISREG(st.st_mode)) {
      auto [it, fresh] = first_name.try_emplace(st.st_ino, rel);
      line += " group=" + it->second;
      (*blocks)[rel] = st.st_blocks;
    }
  }
  return out;
}

TEST(DifferentialTest, TheSameTreeAsCpArchive) {
  NEED_ROOT("owners, trusted.*");
  if (std::system("command -v cp >/dev/null 2>&1") != 0) GTEST_SKIP() << "SKIPPED: no cp";
  TempTree t;
  MakeLinkGroups(t);
  const std::string sparse = t.File("src/sparse/data", "");
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string data(100000, 's');
    for (off_t at : {off_t{0}, off_t{3} << 20}) ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), 100000);
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 20), 0);
    ::close(fd);
  }
  const std::string server = t.File("src/bin/server", "binary", 04755);
  t.Own("src/bin/server", 1000, 1001);
  SetXattr(server, "security.capability", NetBindCapability());
  SetXattr(t / "src/a/first", "user.group", "one");
  SetXattr(t / "src/bin", "system.posix_acl_access", Acl());
  SetXattr(t / "src/bin", "system.posix_acl_default", Acl());
  t.Link("src/link", "a/first");
  t.Fifo("src/pipe", 0640);
  for (const char* rel : {"src/a/pair", "src/sparse/data", "src/bin/server", "src/a", "src/sparse", "src/bin"}) {
    t.Times(rel, Ts(1650000000, 123456789), Ts(1640000000, 987654321));
  }
  t.Times("src/link", Ts(1650000000, 5000), Ts(1640000000, 7000));

  Options o = testing::LauncherOptions(20);
  o.keep.names = HardLinks::Linked;
  o.keep.attributes = ExtendedAttributes::All;
  Error e = Copy(t / "src", t / "ours", o);
  ASSERT_TRUE(e.ok()) << e.text();
  ASSERT_EQ(std::system(("cp -a " + t / "src" + " " + t / "theirs").c_str()), 0);

  std::map<std::string, int64_t> our_blocks, their_blocks;
  auto ours = DescribeWhole(t / "ours", &our_blocks);
  auto theirs = DescribeWhole(t / "theirs", &their_blocks);
  EXPECT_EQ(ours, theirs);
  for (const auto& [rel, n] : their_blocks) {
    EXPECT_LE(our_blocks[rel], n + 2 * 8) << rel;  // one 4 KiB block per data segment
  }
}

}  // namespace
}  // namespace treecopy
