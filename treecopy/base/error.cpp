/*
 * Turns errno values into failures whose text names the operation and the paths involved. The
 * named constructors build that text, take its last part from ErrnoReason, and pass the operation
 * and paths on to About, which stores them apart from the text.
 */
#include "treecopy/error.h"

#include <cerrno>
#include <cstring>

namespace treecopy {

// The values answered before the lookup keep a fixed wording, whatever the C library would say.
// Values outside 1 to 132, and those without a description, read as their number: 133 gives "errno
// 133".
std::string ErrnoReason(int err) {
  switch (err) {
    case 0:
    case 41:
    case 58:
      return "errno " + std::to_string(err);
    case 73:
      return "RFS specific error";
    case 116:
      return "stale NFS file handle";
    default:
      break;
  }
  // strerrordesc_np is thread-safe and never formats "Unknown error N".
  const char* desc = err > 0 && err < 133 ? strerrordesc_np(err) : nullptr;
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string reason(desc);
  // Lowers the first letter so the reason reads on after "op path: ". "RFS specific error" returns
  // earlier and so keeps its capital.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

Error Error::Path(const char* op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoReason(err);
  return Error(std::move(text), err).About(op, path);
}

Error Error::Paths(const char* op, const std::string& first, const std::string& second, int err) {
  std::string text(op);
  text += ' ';
  text += first;
  text += ' ';
  text += second;
  text += ": ";
  text += ErrnoReason(err);
  // The second name becomes the error's path and the first its other name, the reverse of their
  // order in the text.
  return Error(std::move(text), err).About(op, second, first);
}

Error Error::CopyRange(const std::string& dest, int err) { return CopyRange("", dest, err); }

Error Error::CopyRange(const std::string& src, const std::string& dest, int err) {
  return Error("write " + dest + ": copy_file_range: " + ErrnoReason(err), err).About("copy_file_range", dest, src);
}

Error Error::Bare(const char* op, const std::string& path, int err) { return Errno(err).About(op, path); }

Error Error::Errno(int err) { return Error(ErrnoReason(err), err); }

Error Error::Text(std::string text, int err) { return Error(std::move(text), err); }

Error Error::About(std::string op, std::string path, std::string other_name) && {
  // An error not marked failed passes through without the names.
  if (failed_) {
    operation_ = std::move(op);
    path_ = std::move(path);
    other_name_ = std::move(other_name);
  }
  return std::move(*this);
}

}  // namespace treecopy
