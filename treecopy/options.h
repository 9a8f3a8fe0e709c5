// The options of one Copy call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "treecopy/error.h"
#include "treecopy/file_status.h"
#include "treecopy/permission_control.h"
#include "treecopy/progress.h"

namespace treecopy {

// The names of files with more than one name that copies have met: shared
// by the options of several Copy calls made one after another (never at
// once), a name in a later call becomes a hard link to a copy made by an
// earlier one. Made by NewHardLinkMemory; opaque.
struct HardLinkMemory;
std::shared_ptr<HardLinkMemory> NewHardLinkMemory();

// What OnSymlink asks for. Values other than these three act as SkipSymlink.
enum SymlinkAction : int {
  FollowSymlink = 0,    // copy what the link names
  RecreateSymlink = 1,  // make a new link with the same text (the default)
  SkipSymlink = 2,      // leave the link out
};

// What OnDirExists asks for. Values other than 1 and 2 act as MergeIntoDir.
enum DirExistsAction : int {
  MergeIntoDir = 0,       // copy into the existing directory
  ReplaceDir = 1,         // remove the existing destination tree, then copy
  LeaveDirUntouched = 2,  // copy nothing into it
};

// The attribute a step of an entry's copy sets.
enum class Attribute : int {
  Owner = 0,   // owner and group
  Mode = 1,    // permission bits
  Times = 2,   // access and modification times
  Xattrs = 3,  // extended attributes
};

// What a dry run finds a copy would do with an entry's destination.
enum class Planned : int {
  Create = 0,   // nothing stands there: made anew
  Replace = 1,  // written over, or what stands there replaced
  Merge = 2,    // an existing directory copied into
  Leave = 3,    // an existing directory left untouched (OnDirExists)
};

// A yes/no answer of a hook that may fail instead.
struct FlagResult {
  bool flag = false;
  Error error;
};

// A plain value record. Hooks are optional and may be called from many
// threads at once; the copier never changes the caller's record.
class Options {
 public:
  // What to do with each symbolic link met (given its source path).
  // Default: RecreateSymlink for every path.
  std::function<SymlinkAction(const std::string& src)> OnSymlink;
  // Asked for each source directory whose destination already exists,
  // except the call's top destination. Default (empty): merge.
  std::function<DirExistsAction(const std::string& src, const std::string& dest)> OnDirExists;
  // Sees the outcome (none on success) of every entry; what it returns
  // replaces the outcome. Default (empty): outcomes pass unchanged.
  std::function<Error(const std::string& src, const std::string& dest, Error error)> OnError;
  // Asked before each entry below the top source; true leaves it out, an
  // error becomes its outcome. Default (empty): nothing is left out.
  std::function<FlagResult(const FileStatus& status, const std::string& src, const std::string& dest)> Skip;
  // false (default): block and character devices are left out; true: they
  // are copied the regular-file way.
  bool Specials = false;
  // true: block and character devices and sockets are made anew as nodes of
  // their kind and number, and finished as named pipes are (see
  // FinishLinksAndPipes); this comes before Specials. Default false.
  bool MakeNodes = false;
  // When nonzero, PermissionControl becomes WithAddedPermission(AddPermission).
  uint32_t AddPermission = 0;
  // Makes destination directories and decides each mode. Default:
  // PreservePermission.
  PermissionControlFunc PermissionControl;
  // true: each copied regular file is flushed to storage. Default false.
  bool Sync = false;
  // true: regular files and directories get the source's access and
  // modification times, recreated links their own source's. Default false.
  bool PreserveTimes = false;
  // true: regular files and directories get the source's owner and group.
  // Default false.
  bool PreserveOwner = false;
  // 0 (default): the kernel copies bytes where it can; otherwise bytes go
  // through a buffer of this size with plain reads and writes.
  uint64_t CopyBufferSize = 0;
  // Wraps the reader of each source regular file. Default (empty): none.
  std::function<std::unique_ptr<Reader>(Reader& source)> WrapReader;
  // A source tree to read from instead of the real file system.
  std::shared_ptr<SourceTree> FS;
  // 2 or more: directories may copy their entries concurrently, at most
  // this many non-directory entries at once. Default 0: one after another.
  int64_t NumOfWorkers = 0;
  // Per directory, whether to copy its entries concurrently (when
  // NumOfWorkers is 2 or more). Default (empty): yes.
  std::function<FlagResult(const std::string& src, const std::string& dest)> PreferConcurrent;
  // true: within one call, a regular file (or a link, a pipe or a node made
  // anew) with more than one name is copied once, and each later name of it
  // becomes a hard link to that copy (a separate copy where the link cannot
  // be made; after a failed first copy, the next name is copied in its
  // place). Default false: every name is an entry of its own.
  bool PreserveHardLinks = false;
  // true, with PreserveHardLinks: every regular file is remembered, not only
  // those with more than one name, so that a file met again through a
  // followed link becomes a hard link to its first copy, as a file of more
  // names does. Memory grows with the files copied. Default false.
  bool RememberEveryFile = false;
  // With PreserveHardLinks: where the names met are kept. Default (null):
  // a memory of the call's own, forgotten when it returns.
  std::shared_ptr<HardLinkMemory> HardLinks;
  // true: regular files, directories and symbolic links get every extended
  // attribute the caller can read on the source (user.*, security.*, POSIX
  // ACLs, trusted.* as root), after their owner and before their times.
  // Default false.
  bool PreserveXattrs = false;
  // true: without PreserveXattrs, the POSIX ACLs of regular files and
  // directories (system.posix_acl_access and system.posix_acl_default, an
  // extension of their mode) still reach the copy, at the same step.
  // Default false.
  bool PreserveAcls = false;
  // Asked when setting an attribute of a copied entry fails (error names
  // the call and the reason); what it returns becomes that step's outcome,
  // and none lets the entry's remaining steps go on. A file whose owner
  // could not be set loses its set-user-ID and set-group-ID bits. Default
  // (empty): the failure is the entry's outcome.
  std::function<Error(const std::string& src, const std::string& dest, Attribute what, Error error)> OnAttributeError;
  // true: symbolic links and named pipes are finished as files are: with
  // PreserveOwner their own owner and group, with PreserveTimes their own
  // times to the nanosecond, with PreserveXattrs (pipes too) their
  // attributes, and pipes get their whole mode whatever the file-creation
  // mask (under a caller's PermissionControl, the mode it decides, as for a
  // file). Default false: a link's times are rounded up to the microsecond;
  // a pipe gets its bits 0777 less the mask and nothing else.
  bool FinishLinksAndPipes = false;
  // true: what stands where a link, a pipe or a file is to be made and is
  // not of its kind is removed first (never a directory): a link or a pipe
  // replaces any such entry, a file replaces a link, a pipe, a socket or a
  // device, and a file with other names is replaced rather than rewritten,
  // so that a copy run again over an earlier one ends the same. A file is
  // never written through a link at its destination. Default false: such
  // an entry fails with "file exists" (a file is written through a link).
  bool ReplaceExisting = false;
  // true: a directory this copy makes keeps the set-group-ID bit it takes
  // from a set-group-ID parent (so that what is made in it later goes on
  // taking that group, as in a volume with a group of its own), whatever
  // its source's mode. Default false: the source's mode exactly.
  bool KeepInheritedSetGid = false;
  // true: a regular file that already stands at the destination and is
  // rewritten keeps its own permission bits (PermissionControl is not asked
  // for it), as a file written over by an ordinary copy does. Default false:
  // it takes the mode PermissionControl decides.
  bool KeepModeOfExisting = false;
  // true: a regular file at the destination that cannot be opened for
  // writing (EACCES, EPERM, ETXTBSY) is removed and made anew, once.
  // Default false: the failure is the entry's outcome.
  bool RemoveUnwritable = false;
  // true: a top destination that already is a directory keeps its owner,
  // group, mode and extended attributes (its times still follow
  // PreserveTimes): a volume's root given to a group stays so. Default
  // false: the top is finished as any other directory.
  bool KeepTopOwnerAndMode = false;
  // true: nothing is written. Every entry is resolved and checked as the
  // copy would (sources opened for reading, what stands at the destination
  // looked at, hooks asked), failures are its outcomes as they would be,
  // and OnPlanned is told what the copy would do. Default false.
  bool DryRun = false;
  // With DryRun: told, for every entry that would be copied, what its
  // destination would get. Default (empty): nothing is told.
  std::function<void(const std::string& src, const std::string& dest, Planned what)> OnPlanned;
  // Told of every entry removed at the destination to make room (with
  // ReplaceExisting or ReplaceDir), after its removal; with DryRun, of every
  // entry that would be. Default (empty): nothing is told.
  std::function<void(const std::string& path)> OnRemoved;
  // Counters the copy adds to while it runs; must outlive the call.
  // Default (null): nothing is counted.
  Progress* Counters = nullptr;
  // Once stop is requested, no further entry is started: those already
  // started end as usual, the rest are left out, and Copy returns an error
  // that reads "copy stopped" (ECANCELED). Default: never stopped.
  std::stop_token Stop;

};

// Completes the first record, if any, for one Copy call (further records are
// ignored): empty OnSymlink and PermissionControl get their defaults, a
// nonzero AddPermission replaces the control. The caller's record is not
// changed.
Options assureOptions(const std::string& src, const std::string& dest, const Options* first);

// The record used when no record is given.
Options getDefaultOptions(const std::string& src, const std::string& dest);

// Whether the directory src is copied concurrently: false when NumOfWorkers
// is 1 or less; else true, or what PreferConcurrent answers.
FlagResult shouldCopyDirectoryConcurrent(const std::string& src, const std::string& dest, const Options& options);

}  // namespace treecopy
