// Builds small real trees in a temporary directory for the copier's tests,
// and describes trees so that two can be compared.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "treecopy/copy.h"
#include "treecopy/engine/call.h"
#include "treecopy/options.h"
#include "treecopy/permission_control.h"

// Skips the test unless it runs as root; why says what needs root.
#define NEED_ROOT(why)                                                           \
  do {                                                                           \
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root (" << why << ")"; \
  } while (0)

namespace treecopy::testing {

// Runs a copy, failing the whole test binary loudly if it never returns.
inline Error CopyOrDie(const std::string& src, const std::string& dest, const Options& o,
                       const treecopy::internal::Tuning& tuning = {}) {
  auto done = std::async(std::launch::async, [&] { return treecopy::internal::CopyTuned(src, dest, o, tuning); });
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "copy of " << src << " never ended";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return done.get();
}

// The options the launcher copies with.
inline Options LauncherOptions(int64_t workers = 20) {
  Options o;
  o.PermissionControl = PreservePermission;
  o.PreserveTimes = true;
  o.PreserveOwner = true;
  o.NumOfWorkers = workers;
  return o;
}

inline int64_t Ns(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }
inline struct timespec Ts(int64_t sec, long nsec) { return {static_cast<time_t>(sec), nsec}; }

inline struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Reads without moving the file's access time.
inline std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A time an hour or more ahead, with nanoseconds. Reading an entry whose
// access time lies ahead of its change and modification times does not
// move it (relatime), so trees stamped with such times can be described
// and copied without the reads themselves changing them.
inline struct timespec Ahead(int64_t extra_ns) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t t = Ns(now) + int64_t{3600} * 1000000000 + extra_ns;
  return {static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
}

// A fresh directory under base (an ext4 folder by default), removed with
// everything in it at the end of the test.
class TempTree {
 public:
  explicit TempTree(const std::string& base = "/var/tmp") {
    std::string pattern = base + "/treecopy-test.XXXXXX";
    root_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    EXPECT_FALSE(root_.empty()) << "mkdtemp under " << base;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string operator/(const std::string& rel) const { return root_ + "/" + rel; }

  // Each maker returns the full path and sets exactly the mode given,
  // whatever the file-creation mask.
  std::string Dir(const std::string& rel, mode_t mode = 0755) {
    std::string p = *this / rel;
    std::filesystem::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
    return p;
  }
  std::string File(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << p;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
    return p;
  }
  std::string Link(const std::string& rel, const std::string& text) {
    std::string p = *this / rel;
    EXPECT_EQ(::symlink(text.c_str(), p.c_str()), 0) << p;
    return p;
  }
  std::string Fifo(const std::string& rel, mode_t mode) {
    std::string p = *this / rel;
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
    return p;
  }
  // Owner and group of the entry itself (not what a link names).
  void Own(const std::string& rel, uid_t uid, gid_t gid) {
    EXPECT_EQ(::lchown((*this / rel).c_str(), uid, gid), 0) << rel;
  }
  // Times of the entry itself (not what a link names).
  void Times(const std::string& rel, struct timespec atime, struct timespec mtime) {
    const struct timespec both[2] = {atime, mtime};
    EXPECT_EQ(::utimensat(AT_FDCWD, (*this / rel).c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }

 private:
  std::string root_;
};

// One line per entry below root, sorted by path: kind, permission bits,
// owner, size, times and link text. Links show their times to the
// microsecond (rounded up) and no owner (a copied link belongs to the copier); pipes show
// neither owner nor times (a copied pipe keeps its creation's).
inline std::map<std::string, std::string> Describe(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    const struct stat st = Lstat(path);
    std::ostringstream line;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      char text[4096];
      ssize_t n = ::readlink(path.c_str(), text, sizeof text);
      line << "link -> " << std::string(text, n > 0 ? n : 0) << " a=" << (Ns(st.st_atim) + 999) / 1000
           << " m=" << (Ns(st.st_mtim) + 999) / 1000;
    } else if (S_ISFIFO(st.st_mode)) {
      line << "fifo " << mode;
    } else {
      line << (S_ISDIR(st.st_mode) ? "dir " : "file ") << mode << " " << st.st_uid << ":" << st.st_gid
           << " m=" << Ns(st.st_mtim) << " a=" << Ns(st.st_atim);
      if (S_ISREG(st.st_mode)) line << " size=" << st.st_size << " data=" << std::hash<std::string>{}(ReadFile(path));
    }
    out[path.substr(root.size())] = line.str();
  }
  return out;
}

}  // namespace treecopy::testing
