// The options of one Copy call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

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

// Why an entry was left as it is, removed or left out (EntryReport).
enum class Why : int {
  None = 0,
  SizeAndTime = 1,    // Unchanged: the same size and modification time
  Contents = 2,       // Unchanged: the same bytes
  Extra = 3,          // Removed: the source has no such entry (existing.remove_extra)
  InTheWay = 4,       // Removed: it stood where an entry of another kind goes
  Replaced = 5,       // Removed: inside a directory replaced (ReplaceDir)
  Skipped = 6,        // LeftOut: Skip answered true
  Excluded = 7,       // LeftOut: Skip answered true and said it was excluded
  DirectoryLeft = 8,  // LeftOut: an existing directory left untouched (OnDirExists)
  Device = 9,         // LeftOut: a device, neither copied nor made anew (Nodes)
  Kept = 10,          // LeftOut: an extra directory not removed, for it holds what keep_extra kept
};

// A yes/no answer of a hook that may fail instead.
struct FlagResult {
  FlagResult() = default;
  FlagResult(bool answer, Error failure = Error())
      : flag(answer), error(std::move(failure)) {}  // NOLINT: {flag, error}

  bool flag = false;
  Error error;
  // Skip only, passed on to OnEntry: why an entry left out is (Skipped or
  // Excluded), and, for an entry that is copied, the name that what stood
  // at its destination was moved to by the hook (a backup), if any.
  Why why = Why::Skipped;
  std::string backup;
};

// Devices (block and character) and sockets. Sockets are copied the
// regular-file way unless made anew.
enum class Nodes : int {
  // LeftOut, or CopiedAsFiles when Specials is set: what Specials decides.
  BySpecials = 0,
  MadeAnew = 1,       // devices and sockets made anew as nodes of their kind and number
  LeftOut = 2,        // devices left out
  CopiedAsFiles = 3,  // devices' bytes copied into regular files
};

// Extended attributes a copy keeps. Where ACLs are kept, a destination that
// stood before the copy (written over, merged into, left as it was) ends
// with its source's ACLs alone, and a new entry drops those a default ACL
// gave it that its source lacks.
enum class ExtendedAttributes : int {
  None = 0,
  // The POSIX ACLs of files, directories and pipes (system.posix_acl_access
  // and system.posix_acl_default), an extension of their mode.
  Acls = 1,
  // Every attribute the caller can read on files, directories, links and
  // pipes: user.*, security.* (a file capability), ACLs, trusted.* as root.
  // With existing.remove_extra, every one a destination holds and its
  // source lacks is removed too (never an SELinux label, nor a system.*
  // name other than the ACLs).
  All = 2,
};

// Names of one file met within a call.
enum class HardLinks : int {
  Separate = 0,  // every name is an entry of its own
  // A regular file (or a link, pipe or node made anew) with more than one
  // name is copied once, and each later name becomes a hard link to that
  // copy (a copy of its own where the link cannot be made; after a failed
  // first copy, the next name is copied in its place).
  Linked = 1,
  // As Linked, and every regular file is remembered, not only those with
  // more names, so that one met again through a followed link becomes a
  // hard link to its first copy. Memory grows with the files copied.
  LinkedAndFollowed = 2,
};

// What symbolic links and named pipes (and nodes made anew) are given.
enum class LinksAndPipes : int {
  // As files are not: a link's times (PreserveTimes) rounded up to the
  // microsecond; a pipe its bits 0777 less the file-creation mask.
  Plain = 0,
  // As files: their own owner and group (PreserveOwner), times to the
  // nanosecond (PreserveTimes), attributes (ExtendedAttributes::All), and a
  // pipe its whole mode under the library's own controls, or the mode a
  // caller's control decides.
  LikeFiles = 1,
};

// What a copy keeps beyond the mode, owner and times.
struct Keep {
  ExtendedAttributes attributes = ExtendedAttributes::None;
  HardLinks names = HardLinks::Separate;
  // With names other than Separate: where the names met are kept. Null: a
  // memory of the call's own, forgotten when it returns.
  std::shared_ptr<HardLinkMemory> memory;
  // A file of more names stays in memory once all its names are met (so
  // that a later call sharing memory, which may meet one of them again,
  // links it too); otherwise it is let go then. Memory grows with such
  // files.
  bool names_kept_met = false;
  // A later name the kernel refuses to link to the first copy (another
  // file system, too many links, or protected hard links: a first copy now
  // owned by someone else) is made a copy of its own; with this set, the
  // refusal is that name's failure ("link") instead, unless the first copy
  // is one this copy gave away (it carries the source's owner, kept).
  bool refused_link_fails = false;
  LinksAndPipes links_and_pipes = LinksAndPipes::Plain;
  // A directory this copy makes keeps the set-group-ID bit it takes from a
  // set-group-ID parent (as in a volume with a group of its own), whatever
  // its source's mode.
  bool inherited_setgid = false;
  // ... except where the source's mode has a set-user-ID, set-group-ID or
  // sticky bit and the mode is kept: then it gets that mode exactly.
  bool exact_special_modes = false;
};

// What is done with what stands where an entry goes.
struct AtTheDestination {
  // What stands where a link, a pipe or a file is to be made and is not of
  // its kind is removed first (never a directory, never a device node): a
  // link or a pipe replaces any such entry, a file replaces a link; where
  // names are kept together (keep.names), a file with other names is
  // replaced rather than rewritten, so that a copy run again over an
  // earlier one ends the same (otherwise it is written into, its other
  // names with it). A file is never written
  // through a link at its destination, nor into a pipe, socket or device,
  // and never onto the source itself.
  bool replace = false;
  // ... a pipe, socket or device included; without it, one of those is
  // made only where nothing stands, or where a file of more names stands
  // and names are kept together (otherwise "File exists").
  bool nodes_replace = true;
  // A regular file at the destination that cannot be opened for writing
  // (EACCES, EPERM, ETXTBSY) is removed and made anew, once.
  bool remove_unwritable = false;
  // A regular file written over keeps its own permission bits
  // (PermissionControl is not asked for it).
  bool keep_file_mode = false;
  // A top destination that already is a directory keeps its owner, group
  // and mode (its times still follow PreserveTimes, its extended
  // attributes keep.attributes, but for an access ACL, which is part of
  // the mode).
  bool keep_top = false;
  // A link to a directory where a directory goes (below the top) fails
  // that directory's copy ("cannot overwrite non-directory") instead of
  // being copied into.
  bool refuse_dir_links = false;
  // A link (below the top) that leads to the source itself, where the
  // source's copy goes: replaced as any link (Replaced), or that entry
  // fails ("are the same file") for a regular file (FileRefused), or for a
  // file, pipe, socket, device or directory (AnyRefused). Unless Replaced,
  // another name of the source itself where a later name of a hard-linked
  // source goes fails the same way.
  enum class LinkToSource { Replaced, FileRefused, AnyRefused };
  LinkToSource links_to_source = LinkToSource::Replaced;
  // After a directory's entries are copied, what its destination holds
  // that the source directory does not is removed (a mirror), except what
  // keep_extra answers true for. The top destination's own entries too.
  // A directory is not pruned when its source could not be listed whole
  // (its listing, or the status of one of its entries, failed). A removal
  // that fails is the directory's failure, which still gets its times,
  // owner, attributes and mode.
  // With ExtendedAttributes::All, attributes the sources lack go as well.
  bool remove_extra = false;
  // With remove_extra: asked for each entry it would remove, at any depth
  // (its destination path, whether it is a directory), also inside a
  // directory removed because the source has none or has a non-directory
  // in its place; true keeps it (a directory kept is not entered). A
  // directory left holding a kept entry stays: an extra one is told to
  // OnEntry as LeftOut (Why::Kept), one in the way fails the entry that
  // was to take its place. Default (empty): none kept.
  std::function<bool(const std::string& dest, bool is_dir)> keep_extra;
  // With replace: a regular file whose bytes are to change is written, with
  // all its attributes, under a temporary hidden name beside it (made
  // exclusively, never through a link) and then renamed over it, so that a
  // reader sees the old file or the new one, never a part of either, and
  // other names of the old file keep it. A failure or a stop removes the
  // temporary file. false: written in place (the file keeps its inode).
  bool by_rename = false;
};

// Whether a regular file's copy shares the source's extents (a clone, on a
// file system that can: Btrfs, XFS) instead of copying its bytes. A file
// without data, or with attributes_only, is never cloned; nor one read
// through WrapReader or a caller's FS (Always then fails it).
enum class Clone : int {
  // No clone is asked for (the kernel's own copy may still share extents
  // on some file systems).
  Never = 0,
  // Cloned where the file systems can, else copied as with Never. Once the
  // destination's file system refuses clones as such, the rest of the call
  // no longer asks. A source with holes is not cloned under Holes::Filled.
  Auto = 1,
  // Cloned, or the entry fails: operation "clone", path the destination,
  // other name the source ("clone <dest>: operation not supported").
  Always = 2,
};

// Holes in a regular file's copy.
enum class Holes : int {
  Kept = 0,  // the source's holes stay holes; its data is written
  Made = 1,  // also blocks of zeros in the source's data become holes
  // The copy has no holes: a source's holes are read and written as zeros
  // (a clone made by Clone::Always shares the source's extents as they are).
  Filled = 2,
};

// What a regular file at the destination that looks like its source is.
// Only a regular file of one name at the destination's own name (never
// what a link there leads to) can be left, and only for a source read
// directly (no WrapReader, no FS). A file left counts in Progress::unchanged
// as well as in files.
enum class Unchanged : int {
  Rewritten = 0,  // every copy writes the bytes again
  // A file whose size and modification time (to the nanosecond) equal the
  // source's is left as it is, never truncated nor opened for writing: only
  // its owner, mode, times and attributes are set, each where it differs
  // (a file already right costs one status of the destination). Links with
  // the same text, and pipes, sockets and devices of the same kind and
  // number, are left too, their attributes set where they differ.
  SameSizeAndTime = 1,
  // As SameSizeAndTime, but a file is left when its bytes equal the
  // source's (both read), whatever its time.
  SameContents = 2,
};

// How one regular file's bytes went (EntryReport::bytes).
struct FileDataReport {
  bool cloned = false;       // the source's extents shared
  bool kernel_copy = false;  // copied inside the kernel (copy_file_range)
  bool buffered = false;     // read and written through a buffer
  bool holes = false;        // holes looked for (the source has some, or Holes::Made)
  bool unchanged = false;    // left as it was (Unchanged)
  bool attributes_only = false;
};

// How regular files' bytes reach their copies.
struct FileData {
  Clone clone = Clone::Never;
  Holes holes = Holes::Kept;
  Unchanged unchanged = Unchanged::Rewritten;
  // true: no byte is copied; a new file is made empty, an existing one
  // keeps its bytes; its attributes are set as for a copy.
  bool attributes_only = false;
};

// What each entry other than a directory becomes.
enum class Made : int {
  Copies = 0,         // copies (the default)
  HardLinks = 1,      // hard links to the source entry ("link <src> <dest>: ...")
  SymbolicLinks = 2,  // symbolic links whose text is the source's path as given
};

// What became of one entry (EntryReport::what).
enum class Done : int {
  Made = 0,         // nothing stood there: made anew
  WrittenOver = 1,  // what stood there was written into, or replaced
  Merged = 2,       // an existing directory copied into
  Unchanged = 3,    // left as it is, equal to its source (only differing attributes set)
  Linked = 4,       // a hard link made (a later name of a file, or Made::HardLinks)
  Removed = 5,      // removed at the destination (dest: the path removed)
  LeftOut = 6,      // not copied
  Failed = 7,       // failed with error (after the hooks OnError sees)
};

// The kind of an entry as a report names it.
enum class EntryKind : int { File, Directory, Symlink, Pipe, Socket, Device };

// What the copy did with one entry, told to OnEntry.
struct EntryReport {
  Done what = Done::Made;
  Why why = Why::None;  // for Unchanged, Removed and LeftOut
  EntryKind kind = EntryKind::File;
  std::string src;  // empty for Removed and for LeftOut with Why::Kept
  std::string dest;
  // What stood at dest was moved to this name first (see FlagResult).
  std::string backup;
  // Regular files written or left (file_data): how their bytes went. An
  // empty source copied has moved no byte: neither kernel_copy nor buffered.
  bool file_data = false;
  FileDataReport bytes;
  // Nothing was written: this is what the copy would do (DryRun).
  bool dry_run = false;
  Error error;  // Failed
};

// A plain value record. Hooks are optional and may be called from many
// threads at once; the copier never changes the caller's record.
class Options {
 public:
  // What an archive copy keeps (everything it can: mode, owner, times,
  // attributes, hard links; links and pipes as files; nodes made anew;
  // what stands in the way replaced), with the defaults besides.
  static Options Archive();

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
  // Devices and sockets. Default BySpecials.
  Nodes nodes = Nodes::BySpecials;
  // What is kept beyond the mode, owner and times. Default: nothing more.
  Keep keep;
  // What is done with what stands where an entry goes. Default: as the
  // record above says (a link or pipe fails with "file exists", a file is
  // rewritten in place, through a link, taking the decided mode).
  AtTheDestination existing;
  // How regular files' bytes are copied. Default: read and written (or
  // copied in the kernel), holes kept, never cloned.
  FileData data;
  // What entries other than directories become. Default: copies.
  Made made = Made::Copies;
  // Asked when setting an attribute of a copied entry fails (error names
  // the call and the reason); what it returns becomes that step's outcome,
  // and none lets the entry's remaining steps go on (a file whose
  // attributes failed still gets its mode and bytes, a directory its mode).
  // A file whose owner could not be set loses its set-user-ID and
  // set-group-ID bits. Default (empty): the failure is the entry's outcome.
  std::function<Error(const std::string& src, const std::string& dest, Attribute what, Error error)> OnAttributeError;
  // true: a source entry that is gone between its listing and its copy
  // fails ("lstat <src>: No such file or directory"), as cp reports it.
  // Default false: it counts as copied (what changes under a running copy
  // is the source's owner's to settle).
  bool FailVanished = false;
  // true: nothing is written. Every entry is resolved and checked as the
  // copy would (sources opened for reading, what stands at the destination
  // looked at, hooks asked), failures are its outcomes as they would be,
  // and OnEntry is told what the copy would do. Default false.
  bool DryRun = false;
  // Told once what became of each entry, from the step that decided it:
  // when it has ended (a directory when it is made or merged into, before
  // its entries, and again should it fail afterwards), and of each entry
  // removed at the destination, after its removal. A followed link is
  // told as the entry it leads to, under the link's path. With DryRun,
  // what would become of each. Default (empty): nothing is told, and
  // nothing is looked up to tell it.
  std::function<void(const EntryReport& report)> OnEntry;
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
// nonzero AddPermission replaces the control, and Nodes::BySpecials becomes
// LeftOut or CopiedAsFiles as Specials says. The caller's record is not
// changed.
Options assureOptions(const std::string& src, const std::string& dest, const Options* first);

// The record used when no record is given.
Options getDefaultOptions(const std::string& src, const std::string& dest);

// Whether the directory src is copied concurrently: false when NumOfWorkers
// is 1 or less; else true, or what PreferConcurrent answers.
FlagResult shouldCopyDirectoryConcurrent(const std::string& src, const std::string& dest, const Options& options);

}  // namespace treecopy
