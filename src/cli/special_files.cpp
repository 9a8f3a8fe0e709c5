/*
 * Lets the copy deal with entries that are not plain files, in both directions. ContentsOf wraps a
 * path in a one-entry source tree whose Stat reports a regular file and whose Open hands out a
 * reader over a descriptor, so the library does the copying. WriteThrough instead moves the bytes
 * itself into a destination that must already exist, and SetUserXattrs then puts attributes on
 * that destination if it is neither a regular file nor a directory. System call failures come back
 * as Error values built from errno.
 */
#include "src/cli/special_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "src/cli/descriptor.h"

namespace treecopy_cli {

namespace {

using treecopy::Error;

// Reads from a descriptor it owns from construction on; the path serves only to name the file in
// errors.
class DescriptorFile : public treecopy::SourceFile {
 public:
  DescriptorFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  treecopy::ReadResult Read(std::span<char> buffer) override {
    const ssize_t n = RetryEintr([&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
    if (n < 0) return {0, Error::Path("read", path_, errno)};
    // A read of 0 bytes is passed on as size 0 with an empty Error, which is how the end of the
    // input is told.
    return {static_cast<size_t>(n), Error()};
  }
  Error Close() override {
    const int err = fd_.Close();
    return err == 0 ? Error() : Error::Path("close", path_, err);
  }

 private:
  OwnedFd fd_;
  std::string path_;
};

class ContentsSource : public treecopy::SourceTree {
 public:
  ContentsSource(std::string path, const struct stat& status) : path_(std::move(path)), status_(status) {}
  // A regular file of no known size, with the owner and times of what it is read from.
  Error Stat(const std::string& path, treecopy::FileStatus* status) override {
    struct stat as_file = status_;
    // Only the type is swapped; the low twelve bits stay. A pipe of mode 010640 is reported as
    // 0100640.
    as_file.st_mode = S_IFREG | (status_.st_mode & 07777);
    as_file.st_size = 0;
    as_file.st_blocks = 0;
    *status = treecopy::FileStatus::FromSystem(path, as_file);
    return Error();
  }
  Error Open(const std::string& path, std::unique_ptr<treecopy::SourceFile>* file) override {
    // The stored path is opened, while errors name the path the caller asked for.
    const int fd = RetryEintr([&] { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return Error::Path("open", path, errno);
    *file = std::make_unique<DescriptorFile>(fd, path);
    return Error();
  }
  Error ReadDir(const std::string& path, std::vector<treecopy::FileStatus>*) override {
    // The tree's only entry is presented as a file, so listing it fails as it would for a file.
    return Error::Path("open", path, ENOTDIR);
  }

 private:
  std::string path_;
  struct stat status_;
};

// One write may take less than asked, as a pipe often does: if 65536 of 262144 bytes go out, the
// loop continues with the other 196608.
Error WriteAllOf(int fd, const char* data, size_t size, const std::string& dest) {
  while (size > 0) {
    const ssize_t n = RetryEintr([&] { return ::write(fd, data, size); });
    if (n < 0) return Error::Path("write", dest, errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Error();
}

// The names of path's extended attributes, following links; none where the
// file system has none.
Error ListXattrNames(const std::string& path, std::string* names) {
  // The list is sized first and read second. If it grew in between, the second call fails with
  // ERANGE and both are repeated.
  for (;;) {
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? Error() : Error::Path("listxattr", path, errno);
    names->resize(static_cast<size_t>(size));
    const ssize_t got = ::listxattr(path.c_str(), names->data(), names->size());
    if (got >= 0) {
      names->resize(static_cast<size_t>(got));
      return Error();
    }
    if (errno != ERANGE) return Error::Path("listxattr", path, errno);
  }
}

}  // namespace

std::shared_ptr<treecopy::SourceTree> ContentsOf(const std::string& path, const struct stat& status) {
  return std::make_shared<ContentsSource>(path, status);
}

Error WriteThrough(const std::string& src, const std::string& dest, bool clone, treecopy::Progress* counters) {
  OwnedFd in(RetryEintr([&] { return ::open(src.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!in.valid()) return Error::Path("open", src, errno);
  struct stat st;
  const bool regular = ::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Without O_CREAT, a missing destination fails here instead of being created.
  OwnedFd out(RetryEintr([&] { return ::open(dest.c_str(), O_WRONLY | O_CLOEXEC | (regular ? O_TRUNC : 0)); }));
  if (!out.valid()) return Error::Path("open", dest, errno);
  if (clone) {
    // There is no fallback to copying bytes: a refused clone is the result.
    if (::ioctl(out.get(), FICLONE, in.get()) != 0) return Error::Path("clone", dest, errno).About("clone", dest, src);
    if (counters != nullptr) ++counters->files;
    return Error();
  }
  std::vector<char> buffer(256 << 10);
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::read(in.get(), buffer.data(), buffer.size()); });
    if (n < 0) return Error::Path("read", src, errno);
    if (n == 0) break;
    if (Error error = WriteAllOf(out.get(), buffer.data(), static_cast<size_t>(n), dest)) return error;
    // Counted only once the whole block is written, so progress does not run ahead.
    if (counters != nullptr) counters->bytes_done += static_cast<uint64_t>(n);
  }
  // Closed explicitly, so that a write error reported only at close fails the copy before the file
  // is counted.
  if (const int err = out.Close()) return Error::Path("close", dest, err);
  if (counters != nullptr) ++counters->files;
  return Error();
}

std::vector<Error> SetUserXattrs(const std::string& src, const std::string& dest) {
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  std::string names;
  if (Error error = ListXattrNames(src, &names)) return {std::move(error)};
  std::vector<Error> failed;
  // The list is packed, each name ending in a NUL: for "user.a" and "user.bc" the offset goes 0,
  // 7, 15 and stops.
  for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const std::string name(names.c_str() + at);
    if (!std::string_view(name).starts_with("user.")) continue;
    std::string value(256, '\0');
    ssize_t size;
    // ERANGE means the value is larger than the buffer, which grows from 256 to 1024 to 4096 bytes
    // and on.
    while ((size = ::getxattr(src.c_str(), name.c_str(), value.data(), value.size())) < 0 && errno == ERANGE) {
      value.resize(value.size() * 4);
    }
    if (size < 0 && errno == ENODATA) continue;  // removed since it was listed
    if (size < 0) {
      // A failure is noted and the loop goes on, so one refused name does not hide the others.
      failed.push_back(Error::Path("getxattr", src, errno).About("getxattr", src, name));
    } else if (::setxattr(dest.c_str(), name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0) {
      failed.push_back(Error::Path("setxattr", dest, errno).About("setxattr", dest, name));
    }
  }
  return failed;
}

}  // namespace treecopy_cli
