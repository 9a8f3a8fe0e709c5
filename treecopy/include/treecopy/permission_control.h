// Permission controls: make destination directories and decide and apply
// the mode of each copied regular file and directory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "treecopy/error.h"
#include "treecopy/file_status.h"

namespace treecopy {

// Applies the mode that a control decided. Applied once, with the address of
// the caller's error variable, which it fills only while that holds no error.
class PermissionFinisher {
 public:
  // A finisher that does nothing.
  PermissionFinisher() = default;
  // mode: the bits apply() sets, when the control knows them.
  explicit PermissionFinisher(std::function<void(Error*)> apply, std::optional<uint32_t> mode = std::nullopt)
      : apply_(std::move(apply)), mode_(mode) {}

  // A finisher that does nothing but chmod dest to mode (the library's own
  // controls make these).
  static PermissionFinisher Chmod(std::string dest, uint32_t mode);

  void operator()(Error* error) const {
    if (apply_) apply_(error);
  }
  // The permission bits this finisher applies, if known.
  std::optional<uint32_t> mode() const { return mode_; }

  // For a Chmod finisher: applies the same mode through fd, an open
  // descriptor of the destination, with the same outcome ("chmod <dest>")
  // and without looking the path up again. Any other finisher is applied as
  // usual.
  void ApplyThrough(int fd, Error* error) const;

 private:
  std::function<void(Error*)> apply_;
  std::optional<uint32_t> mode_;
  std::string chmod_dest_;
  bool chmod_only_ = false;
};

struct PermissionDecision {
  PermissionFinisher finisher;  // does nothing when error is set
  Error error;
};

// Called with the source's status and the destination path. For a
// directory the control makes the destination (and missing parents); for
// anything else it makes nothing. May be called from many threads at once.
using PermissionControlFunc = std::function<PermissionDecision(const FileStatus& source, const std::string& dest)>;

// A control that makes directories with 0755 (less the file-creation mask)
// and finishes every entry with the source's bits 07777 OR added. Stateless
// and thread-safe.
PermissionControlFunc WithAddedPermission(uint32_t added);

// WithAddedPermission(0): the source's exact permission bits.
extern const PermissionControlFunc PreservePermission;

}  // namespace treecopy
