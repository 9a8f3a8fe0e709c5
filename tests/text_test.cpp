// The texts that reach the user: reasons, error forms, paths, durations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "src/duration_text.h"
#include "treecopy/error.h"
#include "treecopy/path.h"
#include "treecopy/runtime/cancel_context.h"

namespace treecopy {
namespace {

// A described number gives its system text with only a leading ordinary word lower-cased, so "RFS"
// and the NFS in "stale NFS file handle" keep their capitals. A number without a description, be
// it zero, negative, large or a gap such as 41, gives "errno" and the number itself.
TEST(ErrnoReasonTest, LowerCasedDescriptionsAndExceptions) {
  const struct {
    int err;
    const char* reason;
  } kCases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {ENOSPC, "no space left on device"},
      {ENXIO, "no such device or address"},
      {EISDIR, "is a directory"},
      {ELOOP, "too many levels of symbolic links"},
      {EPERM, "operation not permitted"},
      {EINVAL, "invalid argument"},
      {EXDEV, "invalid cross-device link"},
      {73, "RFS specific error"},
      {116, "stale NFS file handle"},
      {132, "operation not possible due to RF-kill"},
      {0, "errno 0"},
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {4096, "errno 4096"},
      {-1, "errno -1"},
  };
  for (const auto& c : kCases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoReason(c.err), c.reason);
  }
}

TEST(ErrorTest, FormsAndFirstErrorWins) {
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error::Path("lstat", "/a/b", ENOENT).text(), "lstat /a/b: no such file or directory");
  EXPECT_TRUE(Error::Path("lstat", "/a/b", ENOENT).NotFound());
  // NotFound goes by the errno and not by the operation: the same lstat on the same path counts as
  // not found for ENOENT but not for ENOTDIR.
  EXPECT_FALSE(Error::Path("lstat", "/a/b", ENOTDIR).NotFound());
  EXPECT_EQ(Error::Paths("symlink", "../t", "/d/l", EEXIST).text(), "symlink ../t /d/l: file exists");
  EXPECT_EQ(Error::CopyRange("/d/f", EIO).text(), "write /d/f: copy_file_range: input/output error");
  EXPECT_EQ(Error::Errno(EEXIST).text(), "file exists");
  EXPECT_EQ(CanceledError().text(), "context canceled");

  // Code that carries on after a failure, as RemoveTree does, passes each result to Update without
  // checking it first. That works because a success leaves the slot alone and a later error does
  // not replace the one held: EIO stays when EPERM follows.
  Error slot;
  slot.Update(Error());
  EXPECT_TRUE(slot.ok());
  slot.Update(Error::Errno(EIO));
  slot.Update(Error::Errno(EPERM));
  EXPECT_EQ(slot.text(), "input/output error");
}

// The parts a caller words a failure from, beside the text the launcher
// prints, which they leave as it was.
TEST(ErrorTest, PartsBesideTheText) {
  const struct {
    Error error;
    const char* text;
    // This can differ from the first word of the text: a failed CopyRange reads "write /d/f: ..."
    // but its operation is copy_file_range. It is empty for errors made from only an errno or a
    // text.
    const char* operation;
    // With two names this is the second one given, the entry being made, and the first goes to
    // other_name. Paths("link", "/d/a", "/d/b", ...) has path /d/b and other name /d/a.
    const char* path;
    const char* other_name;
    int errnum;
  } kCases[] = {
      {Error::Path("open", "/s/x", EACCES), "open /s/x: permission denied", "open", "/s/x", "", EACCES},
      {Error::Paths("symlink", "../t", "/d/l", EEXIST), "symlink ../t /d/l: file exists", "symlink", "/d/l", "../t",
       EEXIST},
      {Error::Paths("link", "/d/a", "/d/b", EMLINK), "link /d/a /d/b: too many links", "link", "/d/b", "/d/a", EMLINK},
      {Error::CopyRange("/s/f", "/d/f", ENOSPC), "write /d/f: copy_file_range: no space left on device",
       "copy_file_range", "/d/f", "/s/f", ENOSPC},
      {Error::CopyRange("/d/f", EIO), "write /d/f: copy_file_range: input/output error", "copy_file_range", "/d/f", "",
       EIO},
      {Error::Bare("mkfifo", "/d/p", EACCES), "permission denied", "mkfifo", "/d/p", "", EACCES},
      {Error::Path("open", "/s/d", EACCES).About("opendir", "/s/d"), "open /s/d: permission denied", "opendir", "/s/d",
       "", EACCES},
      {Error::Path("setxattr", "/d/f", EPERM).About("setxattr", "/d/f", "security.capability"),
       "setxattr /d/f: operation not permitted", "setxattr", "/d/f", "security.capability", EPERM},
      {Error::Errno(EIO), "input/output error", "", "", "", EIO},
      {Error::Text("copy stopped", ECANCELED), "copy stopped", "", "", "", ECANCELED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(c.error.ok());
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.operation(), c.operation);
    EXPECT_EQ(c.error.path(), c.path);
    EXPECT_EQ(c.error.other_name(), c.other_name);
    EXPECT_EQ(c.error.errnum(), c.errnum);
  }
  // No error stays none, whatever it is said to be about.
  Error none = Error().About("open", "/s/x");
  EXPECT_TRUE(none.ok());
  // About adds no parts to a success either, so it can be chained onto a result that may hold no
  // error.
  EXPECT_EQ(none.operation(), "");
}

TEST(PathTest, JoinCleanAndParent) {
  // Joining works on the text alone. An empty part is skipped, and two empty parts stay empty
  // instead of becoming ".". A slash that starts the second part does not restart at the root.
  // Surplus ".." vanishes at the root, so /a with ../../.. gives /, but is kept in a relative
  // path: in ../a/../../b one ".." cancels a, which leaves ../../b.
  const struct {
    const char* first;
    const char* second;
    const char* joined;
  } kJoins[] = {
      {"/opt/kelvarin", "bin/kelvarin-server", "/opt/kelvarin/bin/kelvarin-server"},
      {"/mnt/init", "docs/kelvarin", "/mnt/init/docs/kelvarin"},
      {"/a/", "/b/", "/a/b"},
      {"a//b", "./c/.", "a/b/c"},
      {"/a", "../../..", "/"},
      {"a", "../..", ".."},
      {"../a", "../../b", "../../b"},
      {"a", "", "a"},
      {"", "b", "b"},
      {"", "", ""},
      {"/", "", "/"},
      {".", ".", "."},
      {"a/b", "..", "a"},
      {"/a/b/", "c/", "/a/b/c"},
  };
  for (const auto& c : kJoins) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    EXPECT_EQ(JoinPath(c.first, c.second), c.joined);
  }
  const struct {
    const char* path;
    const char* clean;
    const char* parent;
  } kPaths[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a", "a", "."},
      {"/a", "/a", "/"},
      {"/a/b", "/a/b", "/a"},
      {"a/b/", "a/b", "a/b"},
      {"//a//b//", "/a/b", "//a//b"},
      {"./a/../b", "b", "a/.."},
  };
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.path);
    // Unlike joining two empty parts, cleaning an empty path gives ".".
    EXPECT_EQ(CleanPath(c.path), c.clean);
  }
  // A bare name has "." as its parent, never an empty string, so the result can be opened as a
  // directory, which RemoveAll does.
  EXPECT_EQ(ParentPath("a"), ".");
  EXPECT_EQ(ParentPath("/a"), "/");
  EXPECT_EQ(ParentPath("/a/b"), "/a");
  EXPECT_EQ(ParentPath("a/b/c"), "a/b");
  EXPECT_EQ(ParentPath("/src/a/link"), "/src/a");
  // A relative link text counts from the directory that holds the link, hence the parent first and
  // then the join: /src/a with ../b becomes /src/b.
  EXPECT_EQ(JoinPath(ParentPath("/src/a/link"), "sub/file"), "/src/a/sub/file");
  EXPECT_EQ(JoinPath(ParentPath("/src/a/link"), "../b"), "/src/b");
}

// Below a second one unit is used, with a fraction if needed. From a second up, leading zero units
// are left out but later ones stay, as in 1h0m0s, and trailing zeros of the fraction go:
// 123004000000 ns is 123.004 s, so 2m3.004s. INT64_MIN needs its own row because its magnitude
// does not fit in int64_t, so plain negation would overflow.
TEST(DurationTextTest, Table) {
  // The 64-bit type matters: 100 * 3600 * kSecond is far beyond what a 32-bit int holds.
  const int64_t kSecond = 1000000000;
  const struct {
    int64_t ns;
    const char* text;
  } kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {999999, "999.999\xC2\xB5s"},
      {1000000, "1ms"},
      {150000000, "150ms"},
      {12345678, "12.345678ms"},
      {999999999, "999.999999ms"},
      {kSecond, "1s"},
      {kSecond * 3 / 2, "1.5s"},
      {61 * kSecond, "1m1s"},
      {123004000000, "2m3.004s"},
      {3600 * kSecond, "1h0m0s"},
      {3723 * kSecond + kSecond / 2, "1h2m3.5s"},
      {100 * 3600 * kSecond + 1, "100h0m0.000000001s"},
      {-1500, "-1.5\xC2\xB5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(kelvarin::DurationText(c.ns), c.text);
  }
}

}  // namespace
}  // namespace treecopy
