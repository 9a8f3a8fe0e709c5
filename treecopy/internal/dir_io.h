// Directories: reading their names and statuses, and removing a whole
// tree for ReplaceDir. Not part of the public interface.
#pragma once

#include <dirent.h>

#include <span>
#include <string>
#include <vector>

#include "treecopy/error.h"
#include "treecopy/file_status.h"

namespace treecopy::internal {

// This thread's buffer for reading directory entries (64 KiB, made on first
// use and kept for the thread's life).
std::span<char> ThreadListingBuffer();

// Calls each(name) for every entry of the open directory fd except "." and
// ".." and entries with inode number 0. Returns 0, the errno of a failed
// read, or whatever nonzero value each returned (which stops the reading).
template <class Each>
int ForEachName(int fd, Each&& each);

// True when the open descriptor fd is still the entry that status
// describes (same device, inode and kind); false when the entry was
// replaced since it was listed. A status without a raw record cannot be
// checked and counts as the same. *now, when given, receives fd's status.
bool SameEntry(int fd, const FileStatus& status, struct stat* now = nullptr);

// Reads the entries of the open directory dir_fd (at path, for messages)
// with their statuses, links not followed, sorted by name byte by byte. An
// entry gone between its name and its status is left out. Failures:
// "readdirent <path>" or "lstat <path>/<name>"; entries is empty then.
Error ListDirectory(int dir_fd, const std::string& path, std::vector<FileStatus>* entries);

// Removes path and everything below it without following links, at any
// depth, holding at most three descriptors. A path that does not exist
// counts as removed; a path ending in "." is refused ("RemoveAll").
Error RemoveAll(const std::string& path);

// ---------------------------------------------------------------------------

int ReadNames(int fd, std::span<char> buffer, size_t* used);

template <class Each>
int ForEachName(int fd, Each&& each) {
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
      if (int stop = each(name)) return stop;
    }
  }
}

}  // namespace treecopy::internal
