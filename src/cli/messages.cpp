#include "src/cli/messages.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "src/cli/quote.h"

namespace treecopy_cli {

namespace {

// Operations whose words are "<before> <path>: <reason>" whichever side
// of the copy the path is on.
struct Wording {
  const char* operation;
  const char* before;
};
constexpr Wording kWordings[] = {
    {"lstat", "cannot stat"},
    {"stat", "cannot stat"},
    {"mkdir", "cannot create directory"},
    {"chown", "failed to preserve ownership for"},
    {"lchown", "failed to preserve ownership for"},
    {"chtimes", "preserving times for"},
    {"symlink", "cannot create symbolic link"},
    {"mkfifo", "cannot create fifo"},
    {"mknod", "cannot create special file"},
    {"read", "error reading"},
    {"write", "error writing"},
    {"close", "failed to close"},
    {"sync", "error syncing"},
    {"readlink", "cannot read symbolic link"},
    {"readdirent", "cannot access"},
    {"listxattr", "listing attributes of"},
    {"lseek", "cannot lseek"},
    {"truncate", "failed to extend"},
    // Emptying a destination that is in the way.
    {"unlinkat", "cannot remove"},
    {"backup", "cannot backup"},
    {"openfdat", "cannot remove"},
    {"fstatat", "cannot remove"},
    {"readdirnames", "cannot remove"},
    {"RemoveAll", "cannot remove"},
};

// Whether path is top or lies below it.
bool Within(std::string_view path, std::string_view top) {
  if (top.empty() || !path.starts_with(top)) return false;
  return path.size() == top.size() || top.back() == '/' || path[top.size()] == '/';
}

// A text of the library's printed as it is, but with control characters
// and bytes that are not UTF-8 escaped: one line, nothing raw.
std::string Printable(std::string_view text) {
  std::string out;
  char octal[8];
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8CharLength(text.substr(i));
    const auto c = static_cast<uint8_t>(text[i]);
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F))) {
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// "<before> 'name'" for the operations whose words depend on more than the
// operation: the side of the copy, the errno, the other name; empty when
// op is none of them.
std::string Special(const std::string& op, const std::string& name, const std::string& src, const std::string& dest,
                    const treecopy::Error& error, bool preserving_mode) {
  const std::string& other = error.other_name();
  // A destination of "/" holds every absolute source too.
  const bool on_dest = Within(name, dest) && !Within(name, src);
  if (op == "open") {
    return on_dest ? "cannot create regular file " + Quote(name) : "cannot open " + Quote(name) + " for reading";
  }
  if (op == "opendir") {
    // A source directory that cannot be listed is out of reach, as cp says.
    return (Within(name, src) ? "cannot access " : "cannot open directory ") + Quote(name);
  }
  if (op == "chmod") {
    return (preserving_mode ? "preserving permissions for " : "setting permissions for ") + Quote(name);
  }
  if (op == "setxattr") {
    // An access control list extends the mode.
    if (other.starts_with("system.posix_acl_")) return "preserving permissions for " + Quote(name);
    if (other.empty() || error.errnum() == ENOTSUP) return "setting attributes for " + Quote(name);
    return "setting attribute " + Quote(other) + " for " + Quote(name);
  }
  if (op == "removexattr") {
    // What the source lacks: an ACL goes with the mode.
    if (other.starts_with("system.posix_acl_")) return "preserving permissions for " + Quote(name);
    return "removing attribute " + Quote(other) + " of " + Quote(name);
  }
  if (op == "getxattr") {
    if (other.empty()) return "getting attributes of " + Quote(name);
    return "getting attribute " + Quote(other) + " of " + Quote(name);
  }
  if (op == "clone") return "failed to clone " + Quote(name) + " from " + Quote(other);
  if (op == "symlink-to") return "cannot create symbolic link " + Quote(name) + " to " + Quote(other);
  if (op == "link") return "cannot create hard link " + Quote(name) + " to " + Quote(other);
  if (op == "copy_file_range") {
    return other.empty() ? "error writing " + Quote(name) : "error copying " + Quote(other) + " to " + Quote(name);
  }
  return "";
}

}  // namespace

std::string Strerror(int err) {
  // strerrordesc_np is thread-safe, and gives no text for a number it lacks.
  const char* desc = err > 0 ? strerrordesc_np(err) : nullptr;
  return desc != nullptr ? desc : "Unknown error " + std::to_string(err);
}

std::string CpMessage(const std::string& src, const std::string& dest, const treecopy::Error& error,
                      bool preserving_mode) {
  const std::string& op = error.operation();
  const std::string& name = error.path().empty() ? src : error.path();
  const int err = error.errnum();
  const std::string reason = err != 0 ? ": " + Strerror(err) : "";
  // Failures cp words without a reason.
  if (op == "relative-symlink") return QuoteIfNeeded(name) + ": can make relative symbolic links only in current directory";
  if (op == "cycle") return "cannot copy cyclic symbolic link " + Quote(name);
  if (op == "samefile") return Quote(name) + " and " + Quote(error.other_name()) + " are the same file";
  if (op == "overwrite") return "cannot overwrite directory " + Quote(name) + " with non-directory";
  if (op == "overwrite-nondir") {
    return "cannot overwrite non-directory " + Quote(name) + " with directory " + Quote(error.other_name());
  }

  for (const Wording& w : kWordings) {
    if (op == w.operation) return std::string(w.before) + " " + Quote(name) + reason;
  }
  if (std::string words = Special(op, name, src, dest, error, preserving_mode); !words.empty()) return words + reason;
  // Without its parts, or an errno to word, the library's text is all
  // there is.
  if (op.empty() || err == 0) return error.text().empty() ? "cannot copy " + Quote(name) : Printable(error.text());
  return "cannot " + op + " " + Quote(name) + reason;
}

}  // namespace treecopy_cli
