// The source is left as it was found: reading it moves no access time, so
// every name of a hard-linked file carries the source's own times; where the
// kernel refuses to read without moving them, the copy still succeeds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/tree_fixture.h"
#include "treecopy/treecopy.h"

namespace treecopy {
namespace {

using testing::Lstat;
using testing::Ns;
using testing::ReadFile;
using testing::TempTree;
using testing::Ts;

// Times older than a day: under relatime any read of the entry moves its
// access time to now.
const struct timespec kAtime = Ts(1614859200, 123456789);  // 2021-03-04
const struct timespec kMtime = Ts(1583020800, 987654321);  // 2020-03-01

TEST(SourceTimesTest, HardLinkedNamesKeepTheSourceTimesAndNoAccessTimeMoves) {
  NEED_ROOT("owners of others' files");
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    t.File("src/big.bin", std::string(256 * 1024, 'b'));
    // Sorts first, so that its copy reads the shared inode before big.bin's.
    ASSERT_EQ(::link((t / "src/big.bin").c_str(), (t / "src/big-hardlink.bin").c_str()), 0);
    t.File("src/dir/other", "other");
    for (const char* rel : {"src/big.bin", "src/dir/other", "src/dir", "src"}) t.Times(rel, kAtime, kMtime);

    ASSERT_TRUE(Copy(t / "src", t / "dest", testing::LauncherOptions(workers)).ok());
    for (const char* rel : {"dest/big-hardlink.bin", "dest/big.bin", "dest/dir/other"}) {
      const struct stat st = Lstat(t / rel);
      EXPECT_EQ(Ns(st.st_atim), Ns(kAtime)) << rel;
      EXPECT_EQ(Ns(st.st_mtim), Ns(kMtime)) << rel;
    }
    for (const char* rel : {"src/big.bin", "src/dir/other", "src/dir", "src"}) {
      EXPECT_EQ(Ns(Lstat(t / rel).st_atim), Ns(kAtime)) << rel << " was read the ordinary way";
    }
  }
}

// As a user that owns some sources and not others: the kernel refuses to
// open the others without moving their access times, and they are opened
// the ordinary way instead.
TEST(SourceTimesTest, SourcesOfOtherUsersAreStillCopied) {
  NEED_ROOT("to become another user");
  constexpr uid_t kUser = 65534;
  for (int64_t workers : {0, 20}) {
    SCOPED_TRACE(workers);
    TempTree t;
    ::chmod(t.root().c_str(), 0755);
    t.File("src/a-root", "root's", 0644);
    t.File("src/b-own", "the user's", 0644);
    t.File("src/sub/c-root", "root's too", 0644);
    t.Own("src/b-own", kUser, kUser);
    t.Dir("dest", 0755);
    t.Own("dest", kUser, kUser);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(2);
      Options o;
      o.NumOfWorkers = workers;
      o.PreserveTimes = true;
      ::_exit(Copy(t / "src", t / "dest/copy", o).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(t / "dest/copy/a-root"), "root's");
    EXPECT_EQ(ReadFile(t / "dest/copy/b-own"), "the user's");
    EXPECT_EQ(ReadFile(t / "dest/copy/sub/c-root"), "root's too");
  }
}

}  // namespace
}  // namespace treecopy
