// Files with holes keep their holes, on every byte path, also when they
// rewrite a dense file in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/tree_fixture.h"
#include "treecopy/treecopy.h"

namespace treecopy {
namespace {

using testing::Lstat;
using testing::ReadFile;
using testing::TempTree;

constexpr off_t kMiB = 1 << 20;

// 8 MiB with two 64 KiB data segments, at 1 MiB and 5 MiB; the rest is hole.
std::string MakeSparse(TempTree& t, const std::string& rel) {
  const std::string path = t.File(rel, "");
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const std::string data(64 * 1024, 'd');
  for (off_t at : {1 * kMiB, 5 * kMiB}) {
    EXPECT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
  }
  EXPECT_EQ(::ftruncate(fd, 8 * kMiB), 0);
  ::close(fd);
  return path;
}

// Passes bytes on unchanged; a reader the copier cannot see through.
struct PassThrough : Reader {
  explicit PassThrough(Reader& in) : inner(in) {}
  ReadResult Read(std::span<char> buffer) override { return inner.Read(buffer); }
  Reader& inner;
};

TEST(SparseFileTest, HolesStayHolesOnEveryBytePath) {
  struct Row {
    const char* path;
    void (*arm)(Options&);
  } kRows[] = {
      {"kernel copy", [](Options&) {}},
      {"caller's buffer size", [](Options& o) { o.CopyBufferSize = 100000; }},
      {"wrapped reader",
       [](Options& o) { o.WrapReader = [](Reader& in) { return std::make_unique<PassThrough>(in); }; }},
  };
  for (const auto& row : kRows) {
    for (bool rewrite : {false, true}) {
      SCOPED_TRACE(std::string(row.path) + (rewrite ? ", rewriting a dense file" : ""));
      TempTree t;
      const std::string src = MakeSparse(t, "src/sparse");
      const struct stat src_st = Lstat(src);
      ASSERT_LT(src_st.st_blocks * 512, src_st.st_size) << "this file system keeps no holes";
      if (rewrite) t.File("dest/sparse", std::string(9 * kMiB, 'x'));
      Options o = testing::LauncherOptions(4);
      row.arm(o);
      ASSERT_TRUE(Copy(t / "src", t / "dest", o).ok());
      const struct stat st = Lstat(t / "dest/sparse");
      EXPECT_EQ(st.st_size, src_st.st_size);
      // One block more per data segment at most.
      EXPECT_LE(st.st_blocks, src_st.st_blocks + 2 * (st.st_blksize / 512));
      EXPECT_TRUE(ReadFile(t / "dest/sparse") == ReadFile(src));
    }
  }
}

}  // namespace
}  // namespace treecopy
