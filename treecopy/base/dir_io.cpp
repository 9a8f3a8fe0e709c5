#include "treecopy/base/dir_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "treecopy/base/syscall.h"
#include "treecopy/path.h"
#include "treecopy/remove.h"

namespace treecopy::internal {

namespace {

constexpr size_t kListingBufferSize = size_t{64} * 1024;

}  // namespace

std::span<char> ThreadListingBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kListingBufferSize]);
  return {buffer.get(), kListingBufferSize};
}

int ReadNames(int fd, std::span<char> buffer, size_t* used) {
  ssize_t n = RetryEintr([&] { return ::getdents64(fd, buffer.data(), buffer.size()); });
  if (n < 0) return errno;
  *used = static_cast<size_t>(n);
  return 0;
}

Identity CheckEntry(int fd, const FileStatus& status, struct stat* now) {
  if (RetryEintr([&] { return ::fstat(fd, now); }) != 0) return Identity::kFailed;
  if ((now->st_mode & S_IFMT) != (status.Mode() & S_IFMT)) return Identity::kReplaced;
  const struct stat* listed = status.Sys();
  if (listed == nullptr) return Identity::kSame;
  return now->st_dev == listed->st_dev && now->st_ino == listed->st_ino ? Identity::kSame : Identity::kReplaced;
}

bool FillsListingReads(int fd, dev_t dev) {
  // A few devices remembered; one more asked again each time.
  struct Known {
    dev_t dev;
    bool fills;
  };
  static std::mutex mutex;
  static std::array<Known, 8> known;
  static size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < count; ++i) {
      if (known[i].dev == dev) return known[i].fills;
    }
  }
  struct statfs fs;
  if (RetryEintr([&] { return ::fstatfs(fd, &fs); }) != 0) return false;
  const bool fills = fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC || fs.f_type == BTRFS_SUPER_MAGIC ||
                     fs.f_type == TMPFS_MAGIC;
  std::lock_guard<std::mutex> lock(mutex);
  if (count < known.size()) known[count++] = Known{dev, fills};
  return fills;
}

Error ListDirectory(int dir_fd, const std::string& path, bool by_kind, Listing* entries, bool whole_reads) {
  std::string failed_name;
  int read_errno = ForEachName(
      dir_fd,
      [&](const char* name, unsigned char type) {
        if (by_kind && type != DT_UNKNOWN) {
          entries->AddKind(name, DTTOIF(type));
          return 0;
        }
        struct stat st;
        if (RetryEintr([&] { return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
          if (errno == ENOENT) return 0;  // gone since the names were read
          failed_name = name;
          return errno;
        }
        entries->AddStatus(FileStatus::FromSystem(name, st));
        return 0;
      },
      whole_reads);
  // A directory removed while it is read lists what was read: it vanished.
  if (read_errno == ENOENT && failed_name.empty()) read_errno = 0;
  if (read_errno != 0) {
    entries->Clear();
    if (!failed_name.empty()) return Error::Path("lstat", path + "/" + failed_name, read_errno);
    return Error::Path("readdirent", path, read_errno);
  }
  entries->SortByName();
  return Error();
}

namespace {

// Removes everything below the open directory top (at path), then top
// itself from parent_fd under name. Iterative, so any depth is fine, and it
// holds at most three descriptors at once: parent_fd, the directory being
// emptied, and the one being opened next. Links are removed, never
// followed. Returns the first failure; a directory that could not be
// emptied is left in place. With keep, every entry is asked first: one kept
// stays, and a directory left holding one stays too (*left, for top), which
// is no failure.
Error RemoveTree(int parent_fd, const std::string& name, const std::string& path, const Removal& how,
                 const KeepEntry& keep, bool* left, bool open_up) {
  const uid_t euid = ::geteuid();
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> subdirs;  // still to be removed
    bool failed = false;
    bool kept = false;  // holds an entry that keep kept
  };
  std::vector<Level> levels;
  auto path_of = [&](size_t depth) {
    std::string p = path;
    for (size_t i = 1; i <= depth && i < levels.size(); ++i) p += "/" + levels[i].name;
    return p;
  };
  Error first;

  auto enter = [&](int from_fd, const std::string& entry) -> UniqueFd {
    UniqueFd dir(
        RetryEintr([&] { return ::openat(from_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    // Paths are put together only for an error: the tree may be very deep.
    auto where = [&] { return levels.empty() ? path : path_of(levels.size() - 1) + "/" + entry; };
    if (!dir.valid()) {
      if (int err = errno; err != ENOENT) first.Update(Error::Path("openfdat", where(), err));
      return dir;
    }
    struct stat st;
    if (RetryEintr([&] { return ::fstat(dir.get(), &st); }) != 0) {
      int err = errno;
      first.Update(Error::Path("fstatat", where(), err));
      return UniqueFd();
    }
    if (open_up && !how.dry_run && euid != 0 && st.st_uid == euid && (st.st_mode & S_IRWXU) != S_IRWXU) {
      (void)RetryEintr([&] { return ::fchmod(dir.get(), (st.st_mode & 07777) | S_IRWXU); });
    }
    levels.push_back(Level{entry, st.st_dev, st.st_ino, {}, false, false});
    auto here = [&] { return path_of(levels.size() - 1); };
    // Unlink what is not a directory now; keep subdirectories for later.
    Level& level = levels.back();
    std::vector<std::pair<std::string, unsigned char>> names;
    if (int err = ForEachName(dir.get(), [&](const char* n, unsigned char type) {
          names.emplace_back(n, type);
          return 0;
        })) {
      first.Update(Error::Path("readdirnames", here(), err));
      level.failed = true;
      return dir;
    }
    for (auto& [n, type] : names) {
      if (keep) {
        // Asked before anything is done to it: what is kept is not entered.
        const std::string entry_path = here() + "/" + n;
        bool is_dir = type == DT_DIR;
        if (type == DT_UNKNOWN) {
          struct stat entry_st;
          if (RetryEintr([&] { return ::fstatat(dir.get(), n.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW); }) != 0) {
            if (errno == ENOENT) continue;
            int err = errno;
            first.Update(Error::Path("fstatat", entry_path, err));
            level.failed = true;
            continue;
          }
          is_dir = S_ISDIR(entry_st.st_mode);
        }
        if (keep(entry_path, is_dir)) {
          level.kept = true;
          continue;
        }
      }
      if (!how.dry_run && RetryEintr([&] { return ::unlinkat(dir.get(), n.c_str(), 0); }) == 0) {
        if (how.removed) how.removed(here() + "/" + n);
        continue;
      }
      if (!how.dry_run && errno == ENOENT) continue;
      if (how.dry_run || errno == EISDIR || errno == EPERM || errno == EACCES) {
        int unlink_errno = errno;
        struct stat entry_st;
        if (RetryEintr([&] { return ::fstatat(dir.get(), n.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW); }) != 0) {
          if (errno == ENOENT) continue;
          int err = errno;
          first.Update(Error::Path("fstatat", here() + "/" + n, err));
          level.failed = true;
          continue;
        }
        if (S_ISDIR(entry_st.st_mode)) {
          level.subdirs.push_back(std::move(n));
          continue;
        }
        if (how.dry_run) {
          if (how.removed) how.removed(here() + "/" + n);
          continue;
        }
        errno = unlink_errno;
      }
      int err = errno;
      first.Update(Error::Path("unlinkat", here() + "/" + n, err));
      level.failed = true;
    }
    return dir;
  };

  UniqueFd current = enter(parent_fd, name);
  if (!current.valid()) return first;
  while (!levels.empty()) {
    if (!levels.back().subdirs.empty()) {
      std::string next = std::move(levels.back().subdirs.back());
      levels.back().subdirs.pop_back();
      UniqueFd child = enter(current.get(), next);  // pushes a level when it succeeds
      if (child.valid()) {
        current = std::move(child);
      } else {
        levels.back().failed = true;
      }
      continue;
    }
    // This level is empty (or failed, or holds what was kept): go up and
    // remove it from its parent.
    const size_t depth = levels.size() - 1;
    const bool failed = levels.back().failed;
    const bool kept = levels.back().kept;
    auto where = [&] { return path_of(depth); };  // valid until the pop below
    int up_fd = parent_fd;
    UniqueFd up;
    if (depth > 0) {
      // Up through "..", checked against the directory we came down from,
      // so that a directory moved meanwhile cannot lead elsewhere.
      up = UniqueFd(RetryEintr([&] { return ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      int up_errno = up.valid() ? ENOENT : errno;
      struct stat st;
      if (!up.valid() || RetryEintr([&] { return ::fstat(up.get(), &st); }) != 0 ||
          st.st_dev != levels[depth - 1].dev || st.st_ino != levels[depth - 1].ino) {
        first.Update(Error::Path("openfdat", where() + "/..", up_errno));
        return first;
      }
      up_fd = up.get();
    }
    current.Close();
    const int rc = failed || kept || how.dry_run
                       ? 0
                       : RetryEintr([&] { return ::unlinkat(up_fd, levels.back().name.c_str(), AT_REMOVEDIR); });
    if (rc != 0 && errno != ENOENT) {
      int err = errno;
      first.Update(Error::Path("unlinkat", where(), err));
      if (depth > 0) levels[depth - 1].failed = true;
    } else if (failed) {
      if (depth > 0) levels[depth - 1].failed = true;
    } else if (kept) {
      // Left holding what was kept: so is every directory above it.
      if (depth > 0) {
        levels[depth - 1].kept = true;
      } else if (left != nullptr) {
        *left = true;
      }
    } else if (rc == 0 && how.removed) {
      how.removed(where());
    }
    levels.pop_back();
    current = std::move(up);
  }
  return first;
}

// Removes path and everything below it without following links; a path
// that does not exist counts as removed.
Error RemoveAllAt(int parent_fd, const std::string& name, const std::string& path, const Removal& how,
                  const KeepEntry& keep = nullptr, bool* left = nullptr, bool open_up = false) {
  int unlink_errno = EISDIR;
  if (!how.dry_run) {
    if (RetryEintr([&] { return ::unlinkat(parent_fd, name.c_str(), 0); }) == 0) {
      if (how.removed) how.removed(path);
      return Error();
    }
    if (errno == ENOENT) return Error();
    unlink_errno = errno;
    if (unlink_errno != EISDIR && unlink_errno != EPERM && unlink_errno != EACCES) {
      return Error::Path("unlinkat", path, unlink_errno);
    }
  }
  struct stat st;
  if (RetryEintr([&] { return ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return errno == ENOENT ? Error() : Error::Path("fstatat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (!how.dry_run) return Error::Path("unlinkat", path, unlink_errno);
    if (how.removed) how.removed(path);
    return Error();
  }
  return RemoveTree(parent_fd, name, path, how, keep, left, open_up);
}

}  // namespace

Error RemoveAll(const std::string& path, const Removal& how, const KeepEntry& keep, bool* left, bool open_up) {
  if (path.empty()) return Error();
  std::string_view trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == "." || trimmed.ends_with("/.")) return Error::Path("RemoveAll", path, EINVAL);
  std::string parent = ParentPath(trimmed);
  UniqueFd parent_fd(RetryEintr([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!parent_fd.valid()) {
    return errno == ENOENT ? Error() : Error::Path("open", parent, errno).About("opendir", parent);
  }
  const size_t cut = trimmed.rfind('/');
  const std::string name(cut == std::string_view::npos || trimmed.size() == 1 ? trimmed : trimmed.substr(cut + 1));
  return RemoveAllAt(parent_fd.get(), name, path, how, keep, left, open_up);
}

}  // namespace treecopy::internal

namespace treecopy {

Error RemoveTree(const std::string& path, const Removal& how) { return internal::RemoveAll(path, how); }

Error RemoveContents(const std::string& dir, const Removal& how) {
  using namespace internal;
  UniqueFd fd(RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return Error::Path("open", dir, errno).About("opendir", dir);
  std::vector<std::string> names;
  if (int err = ForEachName(fd.get(), [&](const char* name, unsigned char) {
        names.emplace_back(name);
        return 0;
      })) {
    return Error::Path("readdirent", dir, err);
  }
  Error first;
  for (const std::string& name : names) first.Update(RemoveAllAt(fd.get(), name, JoinPath(dir, name), how));
  return first;
}

}  // namespace treecopy
