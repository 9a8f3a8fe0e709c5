// The one error value of the tree copier: empty means success, otherwise a
// text and the errno it came from (0 when it came from no system call).
#pragma once

#include <cerrno>
#include <string>
#include <utility>

namespace treecopy {

// The system's reason for an errno as the copier prints it: glibc's
// description with its first letter in lower case ("no such file or
// directory"); 73 and 116 keep their historical texts; 0, 41, 58 and every
// number from 133 up read "errno N".
std::string ErrnoReason(int err);

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // "<op> <path>: <reason>"
  static Error Path(const char* op, const std::string& path, int err);
  // "<op> <first> <second>: <reason>"
  static Error Paths(const char* op, const std::string& first, const std::string& second, int err);
  // "write <dest>: copy_file_range: <reason>"
  static Error CopyRange(const std::string& dest, int err);
  // "<reason>" alone.
  static Error Errno(int err);
  // Any other text; err is 0 unless the text stands for an errno.
  static Error Text(std::string text, int err = 0);
  // The error a wait ends with when its context is cancelled.
  static Error Canceled();

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  int errnum() const { return errnum_; }
  // True when the underlying reason is that the path does not exist.
  bool NotFound() const { return failed_ && errnum_ == ENOENT; }

  // First error wins: takes other only while this holds no error.
  void Update(Error other) {
    if (!failed_) *this = std::move(other);
  }

 private:
  Error(std::string text, int err) : failed_(true), errnum_(err), text_(std::move(text)) {}

  bool failed_ = false;
  int errnum_ = 0;
  std::string text_;
};

}  // namespace treecopy
