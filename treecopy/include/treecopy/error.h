// The one error value of the tree copier: empty means success, otherwise a
// text and the errno it came from (0 when it came from no system call),
// with its parts kept apart for callers that word failures their own way:
// the operation, the path it failed on and, for some, a second name.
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
  // "<op> <first> <second>: <reason>": the making of second (a link), with
  // first (its text, or the name it is to share) as the other name.
  static Error Paths(const char* op, const std::string& first, const std::string& second, int err);
  // "write <dest>: copy_file_range: <reason>"; op "copy_file_range" on
  // dest, with src, when given, as the other name.
  static Error CopyRange(const std::string& dest, int err);
  static Error CopyRange(const std::string& src, const std::string& dest, int err);
  // "<reason>" alone, about op on path.
  static Error Bare(const char* op, const std::string& path, int err);
  // "<reason>" alone.
  static Error Errno(int err);
  // Any other text; err is 0 unless the text stands for an errno.
  static Error Text(std::string text, int err = 0);

  // The same error, now about op on path (and other_name): text and errno
  // stay as they were. No error stays none.
  Error About(std::string op, std::string path, std::string other_name = "") &&;

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  int errnum() const { return errnum_; }
  // True when the underlying reason is that the path does not exist.
  bool NotFound() const { return failed_ && errnum_ == ENOENT; }

  // What failed ("open", "mkdir", "chown", ...); empty when not known.
  const std::string& operation() const { return operation_; }
  // The path the failure is about; empty when not known.
  const std::string& path() const { return path_; }
  // A second name the failure involves: a new link's text or the name it
  // was to share, the source of a kernel copy, an extended attribute.
  const std::string& other_name() const { return other_name_; }

  // First error wins: takes other only while this holds no error.
  void Update(Error other) {
    if (!failed_) *this = std::move(other);
  }

 private:
  Error(std::string text, int err) : failed_(true), errnum_(err), text_(std::move(text)) {}

  bool failed_ = false;
  int errnum_ = 0;
  std::string text_;
  std::string operation_;
  std::string path_;
  std::string other_name_;
};

}  // namespace treecopy
