/*
 * Helpers the kinds of entry share while a tree is copied: deriving an entry's walk from its
 * directory's, counting spare descriptors, turning exceptions and hook answers into errors, and
 * freeing a destination name that is taken. ClearTheWay and NotCleared work as a pair, the first
 * reporting through an errno what the second turns into the error.
 */
#include "treecopy/engine/walk.h"
#include "treecopy/base/syscall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "treecopy/base/dir_io.h"
#include "treecopy/path.h"

namespace treecopy::internal {

Walk EntryWalk(const Walk& dir_walk, const DirFds& fds, const FileStatus& entry, const std::string& entry_src,
               const std::string& entry_dest) {
  // Lineage and the count of followed links carry over from the directory; what belongs to the
  // directory's own task or report is cleared, so that an entry cannot release its slot or fill in
  // its note.
  Walk walk = dir_walk;
  walk.slot = nullptr;
  walk.handoff = nullptr;
  walk.note = nullptr;
  walk.backup = nullptr;
  // The names are borrowed pointers: entry and both path strings must outlive every use of the
  // walk.
  walk.src_at = fds.src == AT_FDCWD ? At{AT_FDCWD, entry_src.c_str()} : At{fds.src, entry.Name().c_str()};
  walk.dest_at = fds.dest == AT_FDCWD ? At{AT_FDCWD, entry_dest.c_str()} : At{fds.dest, entry.Name().c_str()};
  walk.dest_dir_made = fds.dest_made;
  walk.dest_dir_setgid = fds.dest_setgid;
  walk.dest_inherits_acl = fds.dest_inherits_acl;
  walk.dest_dir_fills_reads = fds.dest_fills_reads;
  walk.unseen = fds.unseen;
  return walk;
}

bool TakeDescriptors(CallState& call, int64_t n) {
  int64_t spare = call.spare_descriptors.load(std::memory_order_relaxed);
  while (spare >= n) {
    // A failed exchange reloads spare, so the loop tests the fresh count. With 3 left, a request
    // for 2 leaves 1, and the next request for 2 takes nothing.
    if (call.spare_descriptors.compare_exchange_weak(spare, spare - n, std::memory_order_relaxed)) return true;
  }
  return false;
}

void ReturnDescriptors(CallState& call, int64_t n) { call.spare_descriptors.fetch_add(n, std::memory_order_relaxed); }

Error KeepException(const CallOptions& options, const std::string& src) {
  std::exception_ptr e = std::current_exception();
  Call(options).Keep(e);
  std::string what = "unknown exception";
  try {
    // Thrown again only to read its text; what is not a std::exception keeps the default wording.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  return Error::Text("copy " + src + ": exception: " + what).About("copy", src);
}

Error onError(const std::string& src, const std::string& dest, Error error, const CallOptions& options) {
  // The hook is given successes too, and what it returns replaces the outcome.
  if (!options.OnError) return error;
  return options.OnError(src, dest, std::move(error));
}

bool RemoveDirectoryInTheWay(const std::string& path, const CallOptions& options) {
  if (!options.existing.remove_extra) return false;
  bool left = false;
  Error error = RemoveAll(path, Removal{RemovalTeller(options, Why::InTheWay), options.DryRun},
                          options.existing.keep_extra, &left,
                          /*open_up=*/true);
  return !error && !left;
}

bool ClearTheWay(At at, const std::string& path, const CallOptions& options, int* failed) {
  if (failed != nullptr) *failed = 0;
  struct stat st;
  // A missing name is already free. Any other failure here returns false with *failed at 0, which
  // NotCleared words as EEXIST.
  if (RetryEintr([&] { return ::fstatat(at.fd, at.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    if (RemoveDirectoryInTheWay(path, options)) return true;
    if (failed != nullptr) *failed = EISDIR;
    return false;
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return false;
  if (RetryEintr([&] { return ::unlinkat(at.fd, at.name, 0); }) != 0) {
    // Something else removed it since the fstatat: the name is free, but OnEntry is not told of a
    // removal this copy did not make.
    if (errno == ENOENT) return true;
    if (failed != nullptr) *failed = errno;
    return false;
  }
  TellRemoved(options, path, Why::InTheWay, st.st_mode);
  return true;
}

Error NotCleared(const char* operation, const std::string& text, const std::string& path, int failed) {
  if (failed == EISDIR) return DirectoryInTheWay(operation, path);
  if (failed != 0) return Error::Path("unlinkat", path, failed);
  return Error::Paths(operation, text, path, EEXIST);
}

bool DirectoryAt(At at) {
  struct stat st;
  return RetryEintr([&] { return ::fstatat(at.fd, at.name, &st, AT_SYMLINK_NOFOLLOW); }) == 0 && S_ISDIR(st.st_mode);
}

Error DirectoryInTheWay(const char* operation, const std::string& dest) {
  return Error::Path(operation, dest, EISDIR).About("overwrite", dest);
}

bool LeadsTo(const std::string& src, At at) {
  struct stat target, there;
  // The stat follows src to its end while the other side is taken as it stands. Device and inode
  // must both match, since inode numbers repeat across file systems.
  return RetryEintr([&] { return ::stat(src.c_str(), &target); }) == 0 &&
         RetryEintr([&] { return ::fstatat(at.fd, at.name, &there, AT_SYMLINK_NOFOLLOW); }) == 0 &&
         target.st_dev == there.st_dev && target.st_ino == there.st_ino;
}

Error SameFileError(const std::string& src, const std::string& dest) {
  return Error::Text(src + " and " + dest + " are the same file", EEXIST).About("samefile", src, dest);
}

std::string LastElement(const std::string& path) {
  std::string clean = CleanPath(path);
  size_t cut = clean.rfind('/');
  // The size test keeps the root whole: for "/" the cut is 0 and the substring would be empty. For
  // "/a/b" the cut is 2, giving "b".
  if (cut == std::string::npos || clean.size() == 1) return clean;
  return clean.substr(cut + 1);
}

}  // namespace treecopy::internal
