// Directories: made or merged into (or left, or replaced), their entries
// handed to the walk (engine/dir_walk), then their own times, owner and mode.
//
// Where entries are. A directory being copied holds its source and
// destination directories open while its entries are copied, and every call
// on an entry goes relative to them (openat, fstatat, mkdirat, symlinkat,
// readlinkat, mknodat, utimensat), so the kernel walks one name instead of
// the whole path. Paths are still carried for the messages and the hooks.
// Directories may hold two descriptors each only while the call's spare
// descriptors last (CallState::spare_descriptors); one that finds none
// copies its entries by path, with the same checks.
//
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "treecopy/base/dir_io.h"
#include "treecopy/base/listing.h"
#include "treecopy/engine/dir_walk.h"
#include "treecopy/engine/kinds.h"
#include "treecopy/kinds/source_entry.h"
#include "treecopy/kinds/unchanged.h"
#include "treecopy/metadata/metadata.h"
#include "treecopy/metadata/preserve.h"
#include "treecopy/metadata/xattrs.h"
#include "treecopy/path.h"

namespace treecopy::internal {

namespace {

// Settles what to do about an existing destination: {skip, error}.
// *done: Merged into, WrittenOver (replaced) or Made (nothing there).
FlagResult onDirExists(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk,
                       Done* done) {
  struct stat st;
  *done = Done::Merged;
  if (RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &st, 0); }) == 0) {
    if (options.OnDirExists && dest != options.intent.dest) {
      switch (options.OnDirExists(src, dest)) {
        case ReplaceDir:
          *done = Done::WrittenOver;
          return {false, RemoveAll(dest, Removal{RemovalTeller(options, Why::Replaced), false})};
        case LeaveDirUntouched:
          *done = Done::LeftOut;
          return {true, Error()};
        default:
          break;
      }
    }
    // Merged into, it must be one.
    if (!S_ISDIR(st.st_mode)) {
      return {true, Error::Path("mkdir", dest, ENOTDIR).About("overwrite-nondir", dest, src)};
    }
    return {false, Error()};
  }
  if (errno != ENOENT) return {true, Error::Path("stat", dest, errno)};
  *done = Done::Made;
  return {false, Error()};
}

// Makes the destination directory as the library's own controls do: a top
// destination with its missing parents (0755), the directory itself private
// to the copying user (0700) until its mode is applied last. One that
// exists as a directory, or as a link to one, is used as it is. Failures
// read as a status check followed by the control's mkdir would read.
Error MakeOwnDestDir(const std::string& src, const std::string& dest, At at, bool* made) {
  *made = false;
  if (at.fd == AT_FDCWD) {
    struct stat st;
    *made = RetryEintr([&] { return ::stat(dest.c_str(), &st); }) != 0 && errno == ENOENT;
    return MakeDirAll(dest, 0755, kPrivateDirMode);
  }
  if (RetryEintr([&] { return ::mkdirat(at.fd, at.name, kPrivateDirMode); }) == 0) {
    *made = true;
    return Error();
  }
  const int mkdir_errno = errno;
  struct stat st;
  if (RetryEintr([&] { return ::fstatat(at.fd, at.name, &st, 0); }) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Path("mkdir", dest, ENOTDIR).About("overwrite-nondir", dest, src);
  }
  if (errno != ENOENT) return Error::Path("stat", dest, errno);
  return Error::Path("mkdir", dest, mkdir_errno);
}

// The destination directory, once it is there.
struct DestDir {
  PermissionDecision decision;
  Xattrs xattrs;      // the source's, when attributes are kept
  bool made = false;  // made by this copy
  bool skip = false;  // OnDirExists asked to leave it untouched
  // What became of it, for its report (DirectoryLeft when skipped).
  Done done = Done::Merged;
  // An existing top kept as it is but for its times (existing.keep_top).
  bool keep_owner_and_mode = false;
  // Attributes are kept and its parent has a default ACL: the ACLs it
  // inherited that its source lacks go.
  bool inherited_acl = false;
  // Made writable for its owner while its entries are copied: the mode to
  // give back when no other is applied.
  std::optional<mode_t> restore_mode;
  // The source's attributes were read whole: those it lacks are what it
  // lacks.
  bool xattrs_whole = false;
  // Held open and found holding no attribute at all: none to remove.
  bool holds_no_xattrs = false;
  // Made by this copy with its parent's set-group-ID bit (TakenSetGid).
  mode_t taken_setgid = 0;
  // A mirror's directory found already there, opened where it stood ...
  UniqueFd found;
  // ... on the mount of its parent, whose listing reads are filled.
  bool found_fills_reads = false;
};

// What attributes the destination directory holds, when they are kept: a
// default ACL that what is made in it inherits; none at all (one call,
// where there usually are none).
void LookAtDestAttributes(const std::string& dest, HeldDirs& held, DestDir* out) {
  if (held.dest_dir.valid()) {
    const ssize_t size = RetryEintr([&] { return ::flistxattr(held.dest_dir.get(), nullptr, 0); });
    out->holds_no_xattrs = size == 0;
    if (size == 0) return;
  }
  held.fds.dest_inherits_acl =
      HasDefaultAcl(held.dest_dir.valid() ? XattrPlace{held.dest_dir.get()} : XattrPlace{-1, &dest, true});
}

// A mirror or re-run by the owner of a read-only directory (not root, who
// may write there anyway) works in it as the owner could: writable for the
// owner until its own mode is applied, or given back, after its entries.
void OpenUpForOwner(const std::string& dest, const CallOptions& options, DestDir* out) {
  const bool whole_files = options.existing.remove_extra || options.existing.by_rename;
  const uid_t euid = Call(options).process.euid;
  if (out->made || out->keep_owner_and_mode || !whole_files || options.DryRun || euid == 0) return;
  struct stat st;
  if (RetryEintr([&] { return ::stat(dest.c_str(), &st); }) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != euid ||
      (st.st_mode & S_IRWXU) == S_IRWXU) {
    return;
  }
  if (RetryEintr([&] { return ::chmod(dest.c_str(), (st.st_mode & 07777) | S_IRWXU); }) == 0) {
    out->restore_mode = st.st_mode & 07777;
  }
}

// Whether dest is the call's top and a directory already, to be kept.
bool KeepsTop(const std::string& dest, const CallOptions& options, const Walk& walk) {
  if (!options.existing.keep_top || walk.dest_at.fd != AT_FDCWD) return false;
  struct stat st;
  return RetryEintr([&] { return ::stat(dest.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode);
}

// Whether the link at the destination leads to the source directory
// itself, which existing.links_to_source refuses as the same file.
bool LeadsToSourceDir(const Walk& walk, const CallOptions& options) {
  struct stat end, source;
  return options.existing.links_to_source == AtTheDestination::LinkToSource::AnyRefused &&
         RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &end, 0); }) == 0 &&
         RetryEintr([&] { return ::fstatat(walk.src_at.fd, walk.src_at.name, &source, 0); }) == 0 &&
         end.st_dev == source.st_dev && end.st_ino == source.st_ino;
}

// Below the top, what stands where a directory goes and is none: with
// existing.remove_extra removed (a mirror takes the source's kind; a link
// to a directory too, unless links to directories are copied into; never a
// device node), or, with existing.refuse_dir_links, a link refused.
// *cleared: it was removed (in a dry run, would be). *found_dir: a
// directory was found there (not a link to one).
Error ClearForDirectory(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk,
                        bool* cleared, bool* found_dir) {
  struct stat st;
  if ((!options.existing.refuse_dir_links && !options.existing.remove_extra) || walk.dest_at.fd == AT_FDCWD ||
      RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return Error();
  }
  if (S_ISDIR(st.st_mode)) {
    *found_dir = true;
    return Error();
  }
  const bool followed = S_ISLNK(st.st_mode) && !options.existing.refuse_dir_links;
  if (options.existing.remove_extra && !followed && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    if (!options.DryRun && RetryEintr([&] { return ::unlinkat(walk.dest_at.fd, walk.dest_at.name, 0); }) != 0) {
      return Error::Path("unlinkat", dest, errno);
    }
    TellRemoved(options, dest, Why::InTheWay, st.st_mode);
    if (cleared != nullptr) *cleared = true;
    return Error();
  }
  if (options.existing.refuse_dir_links && S_ISLNK(st.st_mode)) {
    if (LeadsToSourceDir(walk, options)) return SameFileError(src, dest);
    return Error::Path("mkdir", dest, EEXIST).About("overwrite-nondir", dest, src);
  }
  return Error();
}

// In a mirror, where the library's own control decides modes and no hook
// is asked: opens a directory already standing at the destination (never
// through a link). One call where a status and an open would be two.
bool OpenFoundDirectory(const CallOptions& options, const Walk& walk, DestDir* out) {
  if (!options.existing.remove_extra || options.OnDirExists || walk.dest_at.fd == AT_FDCWD ||
      OwnControlAddedBits(options.PermissionControl) == nullptr) {
    return false;
  }
  bool* same_mount = walk.dest_dir_fills_reads ? &out->found_fills_reads : nullptr;
  out->found = OpenDestDirectory(walk.dest_at, O_NOFOLLOW, same_mount);
  return out->found.valid();
}

// Whether the destination directory held open lies on a file system whose
// listing reads are filled, so that its extra entries are found without the
// last, empty read: known from its parent for one found on the same mount;
// asked of the top.
bool DestFillsReads(const Walk& walk, const DestDir& out, const HeldDirs& held) {
  if (out.done == Done::Merged && out.found_fills_reads) return true;
  struct stat st;
  return walk.dest_at.fd == AT_FDCWD && held.dest_dir.valid() &&
         RetryEintr([&] { return ::fstat(held.dest_dir.get(), &st); }) == 0 &&
         FillsListingReads(held.dest_dir.get(), st.st_dev);
}

// Makes (or finds) the destination directory and settles its final mode.
Error PrepareDestination(const std::string& src, const std::string& dest, const FileStatus& status,
                         const CallOptions& options, const Walk& walk, DestDir* out) {
  bool cleared = false;
  bool found_dir = OpenFoundDirectory(options, walk, out);
  if (!found_dir) {
    if (Error error = ClearForDirectory(src, dest, options, walk, &cleared, &found_dir)) return error;
  }
  // With the library's own control and no OnDirExists hook, making a
  // directory below the top is its own existence check: one call where a
  // status and a mkdir would be two.
  const uint32_t* own_added = OwnControlAddedBits(options.PermissionControl);
  if (own_added == nullptr || options.OnDirExists || walk.dest_at.fd == AT_FDCWD) {
    FlagResult exists = onDirExists(src, dest, options, walk, &out->done);
    out->skip = exists.flag;
    if (exists.error || exists.flag) return std::move(exists.error);
  }
  if (cleared) out->done = Done::WrittenOver;
  if (own_added == nullptr) {
    out->decision = options.PermissionControl(status, dest);
    // The caller's control makes it where nothing stood.
    out->made = out->done == Done::Made && !out->decision.error;
    return std::move(out->decision.error);
  }
  // A directory just found there (and not replaced since) needs no mkdir to
  // tell it exists.
  if (!found_dir || out->done != Done::Merged) {
    if (Error error = MakeOwnDestDir(src, dest, walk.dest_at, &out->made)) return error;
  }
  if (out->done == Done::Merged && out->made) out->done = Done::Made;
  out->decision.finisher = PermissionFinisher::Chmod(dest, (status.Mode() | *own_added) & 07777);
  return Error();
}

// With DryRun: what the directory's copy would find at dest (out->done);
// out->skip when it would be left untouched.
Error PlanDestination(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk,
                      DestDir* out) {
  struct stat st;
  bool cleared = false;
  bool found_dir = false;
  if (Error error = ClearForDirectory(src, dest, options, walk, &cleared, &found_dir)) return error;
  if (cleared || RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &st, 0); }) != 0) {
    if (!cleared && errno != ENOENT) return Error::Path("stat", dest, errno);
    if (Error error = CheckWritableParent(dest, "mkdir")) return error;
    out->done = cleared ? Done::WrittenOver : Done::Made;
    return Error();
  }
  if (!S_ISDIR(st.st_mode)) return Error::Path("mkdir", dest, ENOTDIR);
  const bool asked = options.OnDirExists && dest != options.intent.dest;
  switch (asked ? options.OnDirExists(src, dest) : MergeIntoDir) {
    case ReplaceDir:
      out->done = Done::WrittenOver;
      return RemoveAll(dest, Removal{RemovalTeller(options, Why::Replaced), true});
    case LeaveDirUntouched:
      out->done = Done::LeftOut;
      out->skip = true;
      return Error();
    default:
      out->done = Done::Merged;
      return Error();
  }
}

// Adds the directory to the lineage of its entries; a directory already in
// it is a loop through followed links.
Error EnterLineage(const std::string& src, const FileStatus& status, Walk* walk, Lineage* self) {
  const struct stat* st = status.Sys();
  if (st == nullptr) return Error();
  for (const Lineage* up = walk->lineage; up != nullptr; up = up->parent) {
    if (up->dev == st->st_dev && up->ino == st->st_ino) return Error::Path("lstat", src, ELOOP).About("cycle", src);
  }
  *self = Lineage{st->st_dev, st->st_ino, walk->lineage};
  walk->lineage = self;
  return Error();
}

// A followed link's task arrives at a directory holding a slot and a
// budget unit: give both back, or enough such tasks would hold every slot
// while their entries wait.
void LetGoOfSlot(Walk& walk, const CallOptions& options) {
  if (walk.slot == nullptr) return;
  walk.slot->Release();
  if (std::coroutine_handle<> waiting = walk.slot->ReturnUnit()) options.intent.pool->Schedule(waiting);
  walk.slot = nullptr;
}

Error ListSource(const std::string& src, const SourceEntry& source, const CallOptions& options, Listing* entries) {
  if (!options.FS) {
    // Entries are listed by kind alone unless a Skip hook needs their full
    // status before they are opened.
    const struct stat* st = source.status.Sys();
    const bool whole_reads = st != nullptr && FillsListingReads(source.fd.get(), st->st_dev);
    return ListDirectory(source.fd.get(), src, !options.Skip, entries, whole_reads);
  }
  std::vector<FileStatus> listed;
  Error error = options.FS->ReadDir(src, &listed);
  for (FileStatus& entry : listed) entries->AddStatus(std::move(entry));
  return error;
}

Error ChmodDir(const std::string& dest, int dest_fd, mode_t mode) {
  const int rc = RetryEintr([&] { return dest_fd >= 0 ? ::fchmod(dest_fd, mode) : ::chmod(dest.c_str(), mode); });
  return rc == 0 ? Error() : Error::Path("chmod", dest, errno);
}

// The set-group-ID bit that a directory this copy made took from its
// parent (with its parent's group), or 0.
mode_t TakenSetGid(const std::string& dest, int dest_fd) {
  struct stat st;
  const int rc = RetryEintr([&] { return dest_fd >= 0 ? ::fstat(dest_fd, &st) : ::stat(dest.c_str(), &st); });
  return rc == 0 ? st.st_mode & S_ISGID : 0;
}

// With keep.inherited_setgid: the bit a directory this copy made keeps.
mode_t InheritedSetGid(const CallOptions& options, const DestDir& out, const FileStatus& status) {
  if (options.keep.exact_special_modes && (status.Mode() & (S_ISUID | S_ISGID | S_ISVTX)) != 0) return 0;
  return options.keep.inherited_setgid && out.made ? out.taken_setgid : 0;
}

// A directory merged into that already has what its last steps would set
// (a re-run over a complete copy): its status now tells which calls would
// change nothing, and those are left out. *mode_set: its mode is the one
// it would get.
void LeaveWhatIsSet(const FileStatus& status, const DestDir& out, int dest_fd, MadeEntry* entry, bool* mode_set) {
  const struct stat* src = status.Sys();
  struct stat now;
  if (out.done != Done::Merged || dest_fd < 0 || out.restore_mode || entry->times_only || src == nullptr ||
      RetryEintr([&] { return ::fstat(dest_fd, &now); }) != 0) {
    return;
  }
  entry->owner_already = now.st_uid == src->st_uid && now.st_gid == src->st_gid;
  entry->times_already = SameTimes(*src, now);
  *mode_set = entry->mode && entry->inherited_bits == 0 && (now.st_mode & 07777) == *entry->mode;
}

// The directory's own last steps, after its entries: times, owner,
// extended attributes (read when it was opened), mode; after a failure that
// stopped the walk of its entries (result), only the mode.
Error FinishDirectory(const std::string& src, const std::string& dest, const FileStatus& status,
                      const CallOptions& options, DestDir& out, int dest_fd, Error result) {
  MadeEntry entry(MetadataKind::Directory, src, dest, status);
  entry.fd = dest_fd;
  entry.times_only = out.keep_owner_and_mode;
  entry.attrs = std::move(out.xattrs);
  entry.inherits_acl = out.done != Done::Merged && out.inherited_acl;
  // One merged into may hold attributes its source lacks.
  entry.stood = out.done == Done::Merged && out.xattrs_whole && !out.holds_no_xattrs;
  entry.mode = out.decision.finisher.mode();
  if (!entry.times_only) entry.inherited_bits = InheritedSetGid(options, out, status);
  bool mode_set = false;
  LeaveWhatIsSet(status, out, dest_fd, &entry, &mode_set);
  entry.apply_mode = [&] {
    Error error;
    if (mode_set) return error;
    if (entry.inherited_bits != 0 && entry.mode) {
      error = ChmodDir(dest, dest_fd, *entry.mode | entry.inherited_bits);
    } else if (dest_fd >= 0) {
      out.decision.finisher.ApplyThrough(dest_fd, &error);
    } else {
      out.decision.finisher(&error);
    }
    return error;
  };
  result = ApplyMetadata(entry, options, Call(options).process, std::move(result));
  // Opened up for the owner and no mode applied since: given back.
  if (out.restore_mode && (entry.times_only || !entry.mode)) {
    result.Update(ChmodDir(dest, dest_fd, *out.restore_mode));
  }
  return result;
}

}  // namespace

Task<Error> dcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const CallOptions& options,
                  Walk walk) {
  LetGoOfSlot(walk, options);
  SourceEntry source = ResolveSource(src, listed, options, walk);
  if (source.state == Resolution::kFailed) co_return std::move(source.error);
  // Gone or replaced since it was listed: nothing is made for an entry
  // listed by its kind alone; one listed with its status is left empty, as
  // one that vanished right after its destination was made.
  const bool left_out = source.state == Resolution::kLeftOut;
  if (left_out && ListedByKind(listed)) co_return Error();
  const FileStatus& status = left_out ? listed : source.status;

  Lineage self{};
  if (Error error = EnterLineage(src, status, &walk, &self)) co_return error;
  DestDir out;
  out.keep_owner_and_mode = KeepsTop(dest, options, walk);
  out.inherited_acl = walk.dest_inherits_acl;
  if (Error error = options.DryRun ? PlanDestination(src, dest, options, walk, &out)
                                   : PrepareDestination(src, dest, status, options, walk, &out);
      error || out.skip) {
    if (!error) Decide(walk.note, out.done, out.skip ? Why::DirectoryLeft : Why::None);
    co_return error;
  }
  OpenUpForOwner(dest, options, &out);
  // Told now, before its entries are.
  if (walk.note != nullptr) {
    Decide(walk.note, out.done);
    Tell(options, *walk.note);
  }

  Error result;
  if (source.unreadable != 0) result = Error::Path("open", src, source.unreadable).About("opendir", src);
  if (!result && (options.keep.attributes != ExtendedAttributes::None) && source.fd.valid()) {
    Error error =
        ReadXattrs(XattrPlace{source.fd.get()}, src, &out.xattrs, options.keep.attributes == ExtendedAttributes::Acls);
    out.xattrs_whole = !error;
    result = onAttributeError(src, dest, Attribute::Xattrs, std::move(error), options);
  }
  Listing entries;
  if (!left_out && !result) result = ListSource(src, source, options, &entries);
  Count(options, &Progress::entries_found, entries.size());
  if (left_out || result) {
    if (!out.keep_owner_and_mode && !options.DryRun) out.decision.finisher(&result);
    co_return result;
  }
  CallState& call = Call(options);
  // Set by an entry whose status could not be taken (ResolveSource).
  std::atomic<bool> unseen{false};
  HeldDirs held;
  held.fds.dest_made = out.made;
  if (options.existing.remove_extra) held.fds.unseen = &unseen;
  const bool found_held = out.done == Done::Merged && out.found.valid();
  if (!entries.empty()) held.Hold(source, walk, call, out.done == Done::Merged ? std::move(out.found) : UniqueFd());
  out.found.Close();
  if (options.existing.remove_extra && (found_held || walk.dest_at.fd == AT_FDCWD)) {
    held.fds.dest_fills_reads = DestFillsReads(walk, out, held);
  }
  // What is made in a directory that took a set-group-ID bit gets its group,
  // not the copier's.
  if (out.made && (options.PreserveOwner || options.keep.inherited_setgid)) {
    out.taken_setgid = TakenSetGid(dest, held.dest_dir.valid() ? held.dest_dir.get() : -1);
    held.fds.dest_setgid = out.taken_setgid != 0;
  }
  if (options.keep.attributes != ExtendedAttributes::None && !entries.empty()) LookAtDestAttributes(dest, held, &out);
  // A mirror's extra entries: found now through the directory held open,
  // so that only they stay in memory while the entries are copied.
  std::vector<std::string> source_names;
  std::vector<ExtraEntry> extra;
  Error pruned;
  const bool found_extra = options.existing.remove_extra && held.dest_dir.valid();
  if (options.existing.remove_extra) source_names = SortedNames(entries);
  if (found_extra) {
    pruned = FindExtraEntries(held.dest_dir.get(), dest, source_names, options, &extra, held.fds.dest_fills_reads);
    source_names = {};
  }
  result = co_await CopyEntries(src, dest, entries, options, walk, held.fds);
  entries.Clear();
  source.fd.Close();
  // A source directory not seen whole (an entry's status failed, as its
  // listing may have) is not pruned: what the destination holds may still
  // be in the source.
  if (options.existing.remove_extra && !unseen.load(std::memory_order_relaxed) && !pruned) {
    pruned = found_extra ? RemoveFoundExtras(dest, extra, options) : RemoveExtraEntries(dest, source_names, options);
  }
  if (options.DryRun) {
    held.Release(call);
    result.Update(std::move(pruned));
    co_return result;
  }
  // A removal that failed stopped nothing: the directory still gets its
  // attributes, and the removal's failure is its outcome.
  const bool walk_failed = static_cast<bool>(result);
  result = FinishDirectory(src, dest, status, options, out, held.dest_dir.valid() ? held.dest_dir.get() : -1,
                           std::move(result));
  held.Release(call);
  if (!walk_failed) {
    pruned.Update(std::move(result));
    result = std::move(pruned);
  }
  co_return result;
}

}  // namespace treecopy::internal
