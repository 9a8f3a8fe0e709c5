// The quick look that leaves a regular file equal to its source as it is
// without writing it: by size and time (Unchanged::SameSizeAndTime) it opens
// neither file, so that on a re-run over a complete copy, where nearly every
// file ends here, a file costs two status calls (and, when attributes are
// kept, one for the source's and one for the copy's names); by contents it
// reads both.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "treecopy/engine/kinds.h"
#include "treecopy/kinds/unchanged.h"
#include "treecopy/metadata/metadata.h"
#include "treecopy/metadata/preserve.h"

namespace treecopy::internal {

namespace {

// Whether the mode there is what the copy would leave: the source's under
// the library's own controls, any mode when a written-over file keeps its
// own; under a caller's control the look cannot tell.
bool ModeAsCopied(const struct stat& src, const struct stat& there, const CallOptions& options) {
  if (const uint32_t* added = OwnControlAddedBits(options.PermissionControl)) {
    return ((src.st_mode | *added) & 07777) == (there.st_mode & 07777);
  }
  return options.existing.keep_file_mode;
}

// listxattrat (Linux 6.13): the names' size of the entry at dirfd/name,
// without a lookup of the whole path. The number is the same on every
// architecture that has it.
#ifdef SYS_listxattrat
constexpr long kListXattrAt = SYS_listxattrat;
#else
constexpr long kListXattrAt = 465;
#endif
std::atomic<bool> list_xattr_at{true};  // until the kernel says it lacks it

// The names of the entry at `at` (path) into buffer, or their size with
// none; as llistxattr answers.
ssize_t ListNamesAt(const std::string& path, At at, char* buffer, size_t size) {
  if (list_xattr_at.load(std::memory_order_relaxed)) {
    const long n =
        RetryEintr([&] { return ::syscall(kListXattrAt, at.fd, at.name, AT_SYMLINK_NOFOLLOW, buffer, size); });
    if (n >= 0 || errno != ENOSYS) return n;
    list_xattr_at.store(false, std::memory_order_relaxed);
  }
  return RetryEintr([&] { return ::llistxattr(path.c_str(), buffer, size); });
}

// Whether the copy at `at` (dest), whose source has no attribute, holds none
// that the copy would remove: one call when it holds none at all.
bool NoAttributesToRemove(const std::string& dest, At at, const CallOptions& options) {
  const std::optional<StaleXattrs> scope = StaleXattrsKept(options);
  if (!scope) return true;
  const ssize_t size = ListNamesAt(dest, at, nullptr, 0);
  // A file system without attributes holds none.
  if (size <= 0) return size == 0 || errno == ENOTSUP;
  std::string names(static_cast<size_t>(size), '\0');
  // Grown since: the copy's own look decides.
  if (ListNamesAt(dest, at, names.data(), names.size()) != size) return false;
  for (size_t i = 0; i < names.size();) {
    const std::string_view name(names.c_str() + i);
    i += name.size() + 1;
    if (IsStaleXattr(name, *scope)) return false;
  }
  return true;
}

// Whether the source at `at` (src) has no extended attribute the copy
// would set, nor its copy at dest_at (dest) one it would remove.
bool NoAttributesToSet(const std::string& src, const std::string& dest, const Walk& walk, const CallOptions& options) {
  if (options.keep.attributes == ExtendedAttributes::None) return true;
  return ListNamesAt(src, walk.src_at, nullptr, 0) == 0 && NoAttributesToRemove(dest, walk.dest_at, options);
}

bool ChangedBefore(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

}  // namespace

// Whether the two regular files hold the same bytes, as the copy would
// compare them (Unchanged::SameContents).
bool SameContents(const std::string& src, const std::string& dest, const struct stat& s, const Walk& walk) {
  // Reading the source leaves its access time where the caller may keep it.
  auto open = [&](int extra) {
    return UniqueFd(RetryEintr([&] {
      return ::openat(walk.src_at.fd, walk.src_at.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra);
    }));
  };
  UniqueFd fd = open(O_NOATIME);
  if (!fd.valid() && errno == EPERM) fd = open(0);
  StandingFile there;
  return fd.valid() && FindUnchangedFile(walk.dest_at, dest, fd.get(), src, s, Unchanged::SameContents, false, &there);
}

bool LeftAsIs(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk) {
  if (options.data.unchanged == Unchanged::Rewritten || walk.dest_dir_made || options.FS || options.WrapReader) {
    return false;
  }
  // A source of more names takes the whole copy's way when its names are
  // kept together (so does every file when each is remembered for links
  // followed later).
  if (options.keep.names == HardLinks::LinkedAndFollowed) return false;
  struct stat s, d;
  if (RetryEintr([&] { return ::fstatat(walk.src_at.fd, walk.src_at.name, &s, AT_SYMLINK_NOFOLLOW); }) != 0 ||
      !S_ISREG(s.st_mode) || (s.st_nlink != 1 && options.keep.names != HardLinks::Separate) ||
      RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &d, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return false;
  }
  const int64_t precision = PrecisionOf(s, d, walk.dest_at, dest, Call(options).time_precisions, !options.DryRun);
  if (!MayStandUnchanged(s, d, options.data.unchanged, false, precision)) return false;
  const bool by_time = options.data.unchanged == Unchanged::SameSizeAndTime;
  const bool equal =
      ModeAsCopied(s, d, options) && (!options.PreserveOwner || (s.st_uid == d.st_uid && s.st_gid == d.st_gid)) &&
      (!options.PreserveTimes || SameTimes(s, d, precision)) && NoAttributesToSet(src, dest, walk, options);
  if (!equal || (!by_time && !SameContents(src, dest, s, walk))) return false;
  const uint64_t size = static_cast<uint64_t>(s.st_size);
  Count(options, &Progress::bytes_found, size);
  Count(options, &Progress::bytes_done, size);
  Count(options, &Progress::unchanged);
  if (!options.DryRun) Count(options, &Progress::files);
  if (walk.note != nullptr) {
    Decide(walk.note, Done::Unchanged, by_time ? Why::SizeAndTime : Why::Contents);
    walk.note->bytes.unchanged = true;
    walk.note->file_data = true;
  }
  return true;
}

// Nothing is read from either link: reading the copy's text would move its
// access time (relatime, for a link whose times were set), so a copy left
// after a read would be set back and read again on every run. The text is
// taken as equal when the source link has not changed since the copy was
// last written (its change time is older): a new or retargeted source link
// is a newer one, and is compared the usual way.
bool LinkLeftAsIs(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk) {
  if (options.data.unchanged == Unchanged::Rewritten || walk.dest_dir_made || options.FS || options.DryRun ||
      options.keep.names == HardLinks::LinkedAndFollowed) {
    return false;
  }
  struct stat s, d;
  if (RetryEintr([&] { return ::fstatat(walk.src_at.fd, walk.src_at.name, &s, AT_SYMLINK_NOFOLLOW); }) != 0 ||
      !S_ISLNK(s.st_mode) || (s.st_nlink != 1 && options.keep.names != HardLinks::Separate) ||
      RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &d, AT_SYMLINK_NOFOLLOW); }) != 0 ||
      !S_ISLNK(d.st_mode) || d.st_size != s.st_size || (d.st_dev == s.st_dev && d.st_ino == s.st_ino) ||
      !ChangedBefore(s.st_ctim, d.st_ctim)) {
    return false;
  }
  const bool like_files = options.keep.links_and_pipes == LinksAndPipes::LikeFiles;
  if ((options.PreserveOwner && (s.st_uid != d.st_uid || s.st_gid != d.st_gid)) ||
      (options.PreserveTimes && !SameLinkTimes(s, d, like_files)) || !NoAttributesToSet(src, dest, walk, options)) {
    return false;
  }
  Decide(walk.note, Done::Unchanged);
  Count(options, &Progress::symlinks);
  return true;
}

}  // namespace treecopy::internal
