// The attributes an entry gets once it is made (or written): owner, set-id
// bits again, file capability, extended attributes, mode and times, in one
// order decided for every kind here. Not part of the public interface.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "treecopy/base/privileges.h"
#include "treecopy/error.h"
#include "treecopy/file_status.h"
#include "treecopy/metadata/preserve.h"
#include "treecopy/metadata/xattrs.h"
#include "treecopy/options.h"

namespace treecopy::internal {

enum class MetadataKind { File, Directory, Link, Pipe };

// One made entry and what its source asks of it.
struct MadeEntry {
  MadeEntry(MetadataKind made_kind, const std::string& src_path, const std::string& dest_path,
            const FileStatus& src_status)
      : kind(made_kind), src(src_path), dest(dest_path), status(src_status) {}

  MetadataKind kind;
  const std::string& src;
  const std::string& dest;
  // The source's status (a link's or a pipe's own).
  const FileStatus& status;
  // The destination: open (files; directories when held open), or else by
  // name at `at` (never followed for links and pipes; by path for
  // directories).
  int fd = -1;
  At at{AT_FDCWD, nullptr};
  // Files and directories: the source's attributes, read beforehand; a
  // file's capability apart (a change of owner clears it).
  Xattrs attrs;
  Xattrs capability;
  // Files: why their source's attributes could not be read, the outcome of
  // the attribute step.
  Error xattrs_unread;
  // Made in a directory with a default ACL: what it inherited and its
  // source lacks goes.
  bool inherits_acl = false;
  // Files and directories that stood before this copy (written over,
  // merged into), whose source's attributes were read whole: what they
  // hold and the source lacks is looked up (one call lists their names,
  // once) and goes, as StaleXattrsKept says.
  bool stood = false;
  // Attributes the destination holds and its source lacks, found
  // beforehand (a file left as it was): they go.
  std::vector<std::string> stale;
  // Made with the source's owner and group already: no call is needed.
  bool owner_already = false;
  // An entry left as it was (Unchanged) whose times already are what the
  // copy would set: no call is needed.
  bool times_already = false;
  // A link or pipe left as it was (Unchanged): only the attributes it lacks
  // are set.
  bool left = false;
  // A file none of whose bytes were written (left as it was, or attributes
  // only): no write cleared its set-id bits.
  bool unwritten = false;
  // A top directory kept as it is but for its times.
  bool times_only = false;
  // Files: made just now, private to the copying user (0600).
  bool made_private = false;
  // The mode applied before (files) or applied by apply_mode (directories,
  // pipes), when known: set-id bits in it are applied again when a change
  // of owner cleared them, and dropped when the owner could not be kept.
  std::optional<uint32_t> mode;
  // Bits a directory took from its parent and keeps whatever its mode.
  mode_t inherited_bits = 0;
  // Sets the mode (files, directories, pipes), after the attributes.
  std::function<Error()> apply_mode;
  // Files: writes the bytes, after the mode and before the owner.
  std::function<Error()> fill;
};

// Which attributes that a destination standing before the copy holds and
// its source lacks are removed: with ACLs kept, the ACLs (the copy's match
// its source's, none when it has none); with every attribute kept and
// existing.remove_extra (a mirror), every one a copy sets. None when no
// attribute is kept.
std::optional<StaleXattrs> StaleXattrsKept(const Options& options);

// Sets the entry's attributes as options ask, in the order process allows,
// each failure through OnAttributeError. A file, link or pipe stops at the
// first failure kept, but for a file's mode and bytes after a failure of its
// attributes; a directory (made private until now) still gets its mode
// after one. Returns the first. prior: a failure already met (a directory's
// entries).
Error ApplyMetadata(MadeEntry& entry, const Options& options, const Privileges& process, Error prior = Error());

}  // namespace treecopy::internal
