// What the copier knows of a source entry, and the byte reader and optional
// source tree that callers may put in front of the real file system.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "treecopy/error.h"

namespace treecopy {

// The status of one entry: a read-only value, safe to share between threads.
// Statuses taken from the system carry the raw record (Sys); statuses made
// by a caller-supplied source tree may not.
class FileStatus {
 public:
  FileStatus() = default;
  // A status as the system reported it; name is the entry's last element.
  static FileStatus FromSystem(std::string name, const struct stat& st);
  // A status without a raw system record.
  FileStatus(std::string name, uint32_t mode, int64_t size, struct timespec mod_time);

  bool IsDir() const { return S_ISDIR(st_.st_mode); }
  struct timespec ModTime() const {
    return st_.st_mtim;
  }
  // File type and the twelve permission bits, as st_mode holds them.
  uint32_t Mode() const { return st_.st_mode; }
  const std::string& Name() const { return name_; }
  int64_t Size() const { return st_.st_size; }
  // The raw system record, or nullptr when the status did not come from the
  // system.
  const struct stat* Sys() const { return has_sys_ ? &st_ : nullptr; }

 private:
  std::string name_;
  struct stat st_ {};
  bool has_sys_ = false;
};

struct ReadResult {
  size_t count = 0;  // 0 with no error: end of input
  Error error;
};

// A source of bytes. Read may be called from any one thread at a time.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<char> buffer) = 0;
};

// An open file of a caller-supplied source tree.
class SourceFile : public Reader {
 public:
  virtual Error Close() = 0;
};

// A read-only source tree that replaces the real file system for the
// source's status lookups, opening and listing. Its methods may be called
// from many threads at once. A path that does not exist must fail with an
// error whose NotFound() is true.
class SourceTree {
 public:
  virtual ~SourceTree() = default;
  virtual Error Stat(const std::string& path, FileStatus* status) = 0;
  virtual Error Open(const std::string& path, std::unique_ptr<SourceFile>* file) = 0;
  // Lists a directory's entries in the order they are to be copied.
  virtual Error ReadDir(const std::string& path, std::vector<FileStatus>* entries) = 0;
};

}  // namespace treecopy
