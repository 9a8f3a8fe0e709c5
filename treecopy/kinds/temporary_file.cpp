/*
 * Creates a file under a random name in its destination's directory, so that the later rename
 * stays within one directory. MakeTemporaryBeside fills the TemporaryFile, and PutInPlace or
 * Discard empties its name, after which another Discard does nothing. The directory descriptor is
 * only borrowed and must stay open until then.
 */
#include "treecopy/kinds/temporary_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "treecopy/path.h"

namespace treecopy::internal {

namespace {

constexpr int kAttempts = 100;
// Room left in a name for the dot before it and the suffix after it.
constexpr size_t kSuffixRoom = 9;

std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string suffix(6, '0');
  // The modulus, 62, leaves out the array's terminating NUL.
  for (char& c : suffix) c = kChars[random() % (sizeof kChars - 1)];
  return suffix;
}

}  // namespace

UniqueFd MakeTemporaryBeside(At at, const std::string& dest, mode_t mode, TemporaryFile* temp) {
  const bool by_path = at.fd == AT_FDCWD;
  const std::string clean = CleanPath(dest);
  std::string base = by_path ? clean.substr(clean.rfind('/') + 1) : std::string(at.name);
  // At most 246 bytes of the name are kept: with two dots and six random characters that makes
  // 254, within NAME_MAX (255).
  if (base.size() > NAME_MAX - kSuffixRoom) base.resize(NAME_MAX - kSuffixRoom);
  const std::string dir = by_path ? ParentPath(clean) + "/" : "";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = dir + "." + base + "." + RandomSuffix();
    UniqueFd fd(RetryEintr([&] {
      return ::openat(at.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    }));
    if (fd.valid()) {
      temp->dir_fd = at.fd;
      temp->name = std::move(name);
      return fd;
    }
    // Only a name already taken is worth another try; other failures go back at once with their
    // errno.
    if (errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

Error PutInPlace(TemporaryFile* temp, At at, const std::string& dest) {
  if (RetryEintr([&] { return ::renameat(temp->dir_fd, temp->name.c_str(), at.fd, at.name); }) == 0) {
    temp->name.clear();
    return Error();
  }
  // Saved before Discard, whose unlinkat may overwrite errno.
  const int err = errno;
  Discard(temp);
  return Error::Path("rename", dest, err);
}

void Discard(TemporaryFile* temp) {
  if (!temp->exists()) return;
  (void)RetryEintr([&] { return ::unlinkat(temp->dir_fd, temp->name.c_str(), 0); });
  temp->name.clear();
}

}  // namespace treecopy::internal
