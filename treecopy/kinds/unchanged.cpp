// Destinations that already equal their sources: looked at without writing,
// and as cheaply as a re-run over a large complete copy needs (one status
// by name for a file whose size and time tell).

#include "treecopy/kinds/unchanged.h"
#include "treecopy/metadata/preserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "treecopy/kinds/byte_copy.h"

namespace treecopy::internal {

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A time as a link's copy gets it: rounded up to the next microsecond, as
// preserveLtimes sets it (truncating toward zero, as there).
__int128 MicrosecondsUp(const struct timespec& t) {
  const __int128 ns = static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
  return (ns + 999) / 1000 * 1000;
}

__int128 Nanoseconds(const struct timespec& t) { return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Whether there is the source's time src cut down to precision.
bool SameTimeAt(const struct timespec& src, const struct timespec& there, int64_t precision) {
  if (precision <= 1) return SameTime(src, there);
  const __int128 ns = Nanoseconds(src);
  __int128 cut = ns / precision * precision;
  if (cut > ns) cut -= precision;  // before 1970: toward the past
  return Nanoseconds(there) == cut;
}

}  // namespace

bool MayStandUnchanged(const struct stat& src, const struct stat& there, Unchanged how, bool names_kept,
                       int64_t precision) {
  if (how == Unchanged::Rewritten || !S_ISREG(src.st_mode) || !S_ISREG(there.st_mode)) return false;
  const bool group = names_kept && src.st_nlink > 1 && there.st_nlink >= src.st_nlink;
  if ((there.st_nlink != 1 && !group) || there.st_size != src.st_size) return false;
  if (there.st_dev == src.st_dev && there.st_ino == src.st_ino) return false;  // the source itself
  return how == Unchanged::SameContents || SameTimeAt(src.st_mtim, there.st_mtim, precision);
}

int ReadLinkText(At at, std::string* text) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::readlinkat(at.fd, at.name, buffer.data(), buffer.size()); });
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buffer.size()) {
      text->assign(buffer.data(), static_cast<size_t>(n));
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

int64_t PrecisionOf(const struct stat& src, const struct stat& there, At at, const std::string& dest,
                    TimePrecisions& precisions, bool may_write) {
  if (SameTime(src.st_mtim, there.st_mtim) || !MayBeCutDown(src.st_mtim, there.st_mtim)) return 1;
  return precisions.Of(there.st_dev, at, dest, may_write);
}

UniqueFd OpenStandingFile(At at, const struct stat& st) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Comparing bytes should not move the copy's access time; the kernel
  // allows that only to the owner and to CAP_FOWNER.
  UniqueFd fd(RetryEintr([&] { return ::openat(at.fd, at.name, kFlags | O_NOATIME); }));
  if (!fd.valid() && errno == EPERM) fd = UniqueFd(RetryEintr([&] { return ::openat(at.fd, at.name, kFlags); }));
  struct stat now;
  if (!fd.valid() || RetryEintr([&] { return ::fstat(fd.get(), &now); }) != 0) return UniqueFd();
  // Replaced since it was looked at: the copy deals with what stands there.
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) return UniqueFd();
  return fd;
}

bool FindUnchangedFile(At at, const std::string& dest, int src_fd, const std::string& src, const struct stat& src_st,
                       Unchanged how, bool names_kept, StandingFile* there, TimePrecisions* precisions,
                       bool may_write) {
  struct stat& st = there->st;
  if (how == Unchanged::Rewritten || src_fd < 0 || !S_ISREG(src_st.st_mode)) return false;
  if (RetryEintr([&] { return ::fstatat(at.fd, at.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) return false;
  const int64_t precision =
      precisions != nullptr ? PrecisionOf(src_st, st, at, dest, *precisions, may_write) : int64_t{1};
  if (!MayStandUnchanged(src_st, st, how, names_kept, precision)) return false;
  if (how == Unchanged::SameSizeAndTime) return true;
  there->fd = OpenStandingFile(at, st);
  if (!there->fd.valid()) return false;
  bool same = false;
  return !SameBytes(src_fd, src, there->fd.get(), dest, src_st.st_size, &same) && same;
}

bool SameTimes(const struct stat& src, const struct stat& there, int64_t precision) {
  return SameTimeAt(src.st_atim, there.st_atim, precision) && SameTimeAt(src.st_mtim, there.st_mtim, precision);
}

bool SameLinkTimes(const struct stat& src, const struct stat& there, bool to_the_nanosecond) {
  if (to_the_nanosecond) return SameTimes(src, there);
  return MicrosecondsUp(src.st_atim) == Nanoseconds(there.st_atim) &&
         MicrosecondsUp(src.st_mtim) == Nanoseconds(there.st_mtim);
}

bool SameLinkThere(At at, const std::string& text, struct stat* there) {
  if (RetryEintr([&] { return ::fstatat(at.fd, at.name, there, AT_SYMLINK_NOFOLLOW); }) != 0) return false;
  if (!S_ISLNK(there->st_mode) || static_cast<size_t>(there->st_size) != text.size()) return false;
  // One byte more than the text: a link that grew meanwhile shows as longer.
  std::string read(text.size() + 1, '\0');
  const ssize_t n = RetryEintr([&] { return ::readlinkat(at.fd, at.name, read.data(), read.size()); });
  if (n != static_cast<ssize_t>(text.size()) || read.compare(0, text.size(), text) != 0) return false;
  // Reading the text may have moved the link's access time: the times
  // compared are those it has now.
  return RetryEintr([&] { return ::fstatat(at.fd, at.name, there, AT_SYMLINK_NOFOLLOW); }) == 0 &&
         S_ISLNK(there->st_mode);
}

bool SameNodeThere(At at, const struct stat& src, struct stat* there) {
  if (RetryEintr([&] { return ::fstatat(at.fd, at.name, there, AT_SYMLINK_NOFOLLOW); }) != 0) return false;
  if ((there->st_mode & S_IFMT) != (src.st_mode & S_IFMT)) return false;
  return !(S_ISCHR(src.st_mode) || S_ISBLK(src.st_mode)) || there->st_rdev == src.st_rdev;
}

}  // namespace treecopy::internal
