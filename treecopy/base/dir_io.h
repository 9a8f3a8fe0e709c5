// Directories: reading their names and statuses, and removing a whole
// tree for ReplaceDir. Not part of the public interface.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "treecopy/base/listing.h"
#include "treecopy/error.h"
#include "treecopy/file_status.h"
#include "treecopy/remove.h"

namespace treecopy::internal {

// This thread's buffer for reading directory entries (64 KiB, made on first
// use and kept for the thread's life).
std::span<char> ThreadListingBuffer();

// Calls each(name, type) for every entry of the open directory fd (type as
// d_type: DT_REG, DT_DIR, ..., or DT_UNKNOWN) except "." and ".." and
// entries with inode number 0. Returns 0, the errno of a failed
// read, or whatever nonzero value each returned (which stops the reading).
// With whole_reads (FillsListingReads), a read that left room for another
// name was the last: the read that would find none is not made.
template <class Each>
int ForEachName(int fd, Each&& each, bool whole_reads = false);

// Whether the file system of the open directory fd (on device dev) fills a
// listing read while names remain (ext2/3/4, XFS, Btrfs, tmpfs), so that a
// read leaving room for more was the last. Asked once per device.
bool FillsListingReads(int fd, dev_t dev);

// What an open descriptor is, against the status its entry was listed with.
enum class Identity {
  kSame,      // same device, inode and kind
  kReplaced,  // another entry stands at the name now
  kFailed,    // its status could not be taken; errno says why
};

// Takes the status of the open descriptor fd into *now and compares it with
// status. A status listed by kind only (see ListDirectory) is the same when
// the kind agrees; a status from a caller's source tree always is.
Identity CheckEntry(int fd, const FileStatus& status, struct stat* now);

// Reads the entries of the open directory dir_fd (at path, for messages),
// sorted by name byte by byte. With by_kind, an entry whose kind the
// directory reports is listed by its kind alone (no raw record), to be
// completed from the entry itself when it is opened; every other entry gets
// its full status, links not followed. An entry gone between its name and
// its status is left out. Failures: "readdirent <path>" or
// "lstat <path>/<name>"; entries is empty then.
Error ListDirectory(int dir_fd, const std::string& path, bool by_kind, Listing* entries, bool whole_reads = false);

// True for a status that ListDirectory gave by kind alone.
inline bool ListedByKind(const FileStatus& status) { return status.Sys() == nullptr; }

// What a removal keeps: asked of every entry below the path removed (its
// path, whether it is a directory); true leaves the entry where it is, and
// a directory it answers true for is not entered.
using KeepEntry = std::function<bool(const std::string& path, bool is_dir)>;

// Removes path and everything below it without following links, at any
// depth, holding at most three descriptors. A path that does not exist
// counts as removed; a path ending in "." is refused ("RemoveAll"). With
// keep (not empty), what it keeps stays, and so does every directory above
// a kept entry, path included: no failure, and *left (when given) is set
// when path is still there for that reason. With open_up, a directory the
// process owns (not as root) but may not write is made writable for its
// owner before it is emptied, as its owner could.
Error RemoveAll(const std::string& path, const Removal& how = {}, const KeepEntry& keep = nullptr, bool* left = nullptr,
                bool open_up = false);

// ---------------------------------------------------------------------------

int ReadNames(int fd, std::span<char> buffer, size_t* used);

// Room for the longest record a read can return.
inline constexpr size_t kLongestNameRecord = offsetof(struct dirent64, d_name) + 256 + 8;

template <class Each>
int ForEachName(int fd, Each&& each, bool whole_reads) {
  std::span<char> buffer = ThreadListingBuffer();
  for (;;) {
    size_t n = 0;
    if (int err = ReadNames(fd, buffer, &n)) return err;
    if (n == 0) return 0;
    for (size_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer.data() + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (d->d_ino == 0 || (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) continue;
      if (int stop = each(name, d->d_type)) return stop;
    }
    if (whole_reads && n + kLongestNameRecord <= buffer.size()) return 0;
  }
}

}  // namespace treecopy::internal
