// An entry's attributes after it is made: one order for every kind, decided
// in StepOrder.

#include "treecopy/metadata/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <span>

#include "treecopy/base/syscall.h"

namespace treecopy::internal {

namespace {

enum class Step { Owner, SetIdAgain, Capability, Xattrs, Mode, Content, Times };

// The order of an entry's steps. The owner comes first, so that a change of
// owner (which clears set-id bits and a file capability) is followed by
// what it clears; a process that may give entries away but not change what
// others own (owner_last) sets the owner after everything else it can only
// set on its own entries. Attributes come before the mode: while the entry
// is still its maker's to write (a mode without write permission refuses
// user.* attributes to an owner without CAP_FOWNER), and an ACL carries
// group bits that the mode then settles. A file gets both before its bytes,
// so that it is never more open than its source while it fills, and its
// capability after them (a write clears it). A directory's times come
// first and its mode last: it stays private until then.
std::span<const Step> StepOrder(MetadataKind kind, bool owner_last) {
  using enum Step;
  static constexpr Step kFile[] = {Xattrs, Mode, Content, Owner, SetIdAgain, Capability, Times};
  static constexpr Step kFileOwnerLast[] = {Xattrs, Mode, Content, Times, Owner, SetIdAgain, Capability};
  static constexpr Step kDirectory[] = {Times, Owner, Xattrs, Mode, SetIdAgain};
  static constexpr Step kDirectoryOwnerLast[] = {Times, Xattrs, Mode, Owner, SetIdAgain};
  static constexpr Step kLink[] = {Owner, Xattrs, Times};
  static constexpr Step kLinkOwnerLast[] = {Xattrs, Times, Owner};
  static constexpr Step kPipe[] = {Owner, Xattrs, Mode, SetIdAgain, Times};
  static constexpr Step kPipeOwnerLast[] = {Xattrs, Mode, Times, Owner, SetIdAgain};
  switch (kind) {
    case MetadataKind::File:
      return owner_last ? std::span<const Step>(kFileOwnerLast) : kFile;
    case MetadataKind::Directory:
      return owner_last ? std::span<const Step>(kDirectoryOwnerLast) : kDirectory;
    case MetadataKind::Link:
      return owner_last ? std::span<const Step>(kLinkOwnerLast) : kLink;
    case MetadataKind::Pipe:
      break;
  }
  return owner_last ? std::span<const Step>(kPipeOwnerLast) : kPipe;
}

// The steps of one entry and what they learn on the way.
class MetadataRun {
 public:
  MetadataRun(MadeEntry& entry, const Options& options, const Privileges& process)
      : e_(entry), options_(options), process_(process) {}

  Error Do(Step step) {
    switch (step) {
      case Step::Owner:
        return Hook(Attribute::Owner, SetOwner());
      case Step::SetIdAgain:
        return Hook(Attribute::Mode, SetIdAgain());
      case Step::Capability:
        return Hook(Attribute::Xattrs, WriteXattrs(e_.capability, Place(), e_.dest));
      case Step::Xattrs:
        return Hook(Attribute::Xattrs, SetXattrs());
      case Step::Mode:
        return Hook(Attribute::Mode, SetMode());
      case Step::Content:
        return Fill();
      case Step::Times:
        return SetTimes();
    }
    return Error();
  }

 private:
  // The bytes; a process that sets the owner last (and may not change the
  // mode after) gives back the bits held back as soon as they are in.
  Error Fill() {
    if (!e_.fill) return Error();
    Error error = e_.fill();
    if (error || !held_back_ || !process_.owner_last) return error;
    held_back_ = false;
    return Hook(Attribute::Mode, e_.apply_mode());
  }

  bool ByName() const { return e_.kind == MetadataKind::Link || e_.kind == MetadataKind::Pipe; }
  bool LikeFiles() const { return options_.keep.links_and_pipes == LinksAndPipes::LikeFiles; }

  Error Hook(Attribute what, Error error) const {
    return onAttributeError(e_.src, e_.dest, what, std::move(error), options_);
  }

  XattrPlace Place() const {
    if (e_.fd >= 0) return XattrPlace{e_.fd};
    return XattrPlace{-1, &e_.dest, !ByName()};
  }

  Error SetOwner() {
    if (!options_.PreserveOwner || e_.times_only || (ByName() && !LikeFiles()) || e_.owner_already) return Error();
    owner_tried_ = true;
    Error error;
    if (ByName()) {
      const struct stat& st = *e_.status.Sys();
      if (RetryEintr([&] { return ::fchownat(e_.at.fd, e_.at.name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW); }) !=
          0) {
        error = Error::Path(e_.kind == MetadataKind::Link ? "lchown" : "chown", e_.dest, errno);
      }
    } else {
      error = preserveOwner(e_.src, e_.dest, &e_.status, e_.fd);
    }
    owner_failed_ = static_cast<bool>(error);
    return error;
  }

  Error Chmod(mode_t mode) const {
    int rc;
    if (e_.fd >= 0) {
      rc = RetryEintr([&] { return ::fchmod(e_.fd, mode); });
    } else if (ByName()) {
      rc = RetryEintr([&] { return ::fchmodat(e_.at.fd, e_.at.name, mode, 0); });
    } else {
      rc = RetryEintr([&] { return ::chmod(e_.dest.c_str(), mode); });
    }
    return rc == 0 ? Error() : Error::Path("chmod", e_.dest, errno);
  }

  // Linux clears set-user-ID and set-group-ID when a non-directory's owner
  // changes (and when an unprivileged process writes a file): such a mode
  // is applied again; one whose owner could not be kept loses them.
  Error SetIdAgain() const {
    if (held_back_) {
      if (owner_failed_ && (*e_.mode & kSetIdBits) != 0) return Chmod((*e_.mode & ~kSetIdBits) | e_.inherited_bits);
      return e_.apply_mode();
    }
    if (!e_.mode || e_.times_only || (*e_.mode & kSetIdBits & ~e_.inherited_bits) == 0) return Error();
    if (owner_failed_) return Chmod((*e_.mode & ~kSetIdBits) | e_.inherited_bits);
    const bool owner_cleared = owner_tried_ && !mode_since_owner_ && e_.kind != MetadataKind::Directory;
    const bool write_cleared = e_.kind == MetadataKind::File && !e_.unwritten && process_.euid != 0;
    return owner_cleared || write_cleared ? Chmod(*e_.mode) : Error();
  }

  Error SetXattrs() {
    if (e_.times_only) return SetXattrsKeepingMode();
    if (ByName()) return SetOwnXattrs();
    Error error = SetFileXattrs();
    if (error.errnum() == EACCES) error = WhileWritable(std::move(error), [&] { return SetFileXattrs(); });
    if (error) return error;
    return std::move(e_.xattrs_unread);
  }

  // A file's or directory's attributes: the source's, and what it lacks
  // removed (nothing after a failure to read them all: what was read is
  // set all the same).
  Error SetFileXattrs() {
    if (e_.kind == MetadataKind::Directory && e_.stood && !e_.inherits_acl && !e_.xattrs_unread) {
      return SetWhatDirectoryLacks();
    }
    if (Error error = WriteXattrs(e_.attrs, Place(), e_.dest)) return error;
    if (e_.xattrs_unread) return Error();
    if (!e_.inherits_acl && !e_.stood) return RemoveXattrs(e_.stale, Place(), e_.dest);
    Xattrs source = e_.attrs;
    source.insert(source.end(), e_.capability.begin(), e_.capability.end());
    return RemoveWhatSourceLacks(source);
  }

  // A top directory that keeps its owner and mode still takes its source's
  // attributes, but for the access ACL, which would change its mode.
  Error SetXattrsKeepingMode() {
    Xattrs attrs;
    for (const auto& attr : e_.attrs) {
      if (attr.first != "system.posix_acl_access") attrs.push_back(attr);
    }
    return WriteXattrs(attrs, Place(), e_.dest);
  }

  // A directory merged into: only the attributes that differ from its
  // source's are written, and those it holds and the source lacks go (a
  // re-run over a complete copy writes nothing).
  Error SetWhatDirectoryLacks() {
    XattrDiff diff = DiffXattrs(e_.attrs, Place(), StaleScope());
    if (Error error = WriteXattrs(diff.missing, Place(), e_.dest)) return error;
    return RemoveXattrs(diff.stale, Place(), e_.dest);
  }

  // Runs set again with the owner's write permission added for the while,
  // when the entry's mode lacks it: the kernel refuses user.* attributes to
  // an owner without CAP_FOWNER then (a read-only file left as it was, a
  // read-only directory merged into). refused: set's first failure, the
  // outcome when that cannot help.
  template <class Set>
  Error WhileWritable(Error refused, Set set) {
    struct stat st;
    const int rc = RetryEintr([&] { return e_.fd >= 0 ? ::fstat(e_.fd, &st) : ::stat(e_.dest.c_str(), &st); });
    if (rc != 0 || (st.st_mode & S_IWUSR) != 0) return refused;
    const mode_t mode = st.st_mode & 07777;
    if (Chmod(mode | S_IWUSR)) return refused;
    Error error = set();
    error.Update(Chmod(mode));
    return error;
  }

  // A link's or pipe's attributes, read from the source by name here (links
  // hold no ACLs; pipes and nodes do); of one left as it was, those that
  // differ.
  Error SetOwnXattrs() {
    const ExtendedAttributes kept = options_.keep.attributes;
    if (kept == ExtendedAttributes::None || (e_.kind == MetadataKind::Link && kept != ExtendedAttributes::All)) {
      return Error();
    }
    Xattrs source;
    const bool acls_only = kept == ExtendedAttributes::Acls;
    if (Error error = ReadXattrs(XattrPlace{-1, &e_.src, false}, e_.src, &source, acls_only)) return error;
    if (!e_.left) {
      if (Error error = WriteXattrs(source, Place(), e_.dest)) return error;
      return RemoveWhatSourceLacks(source);
    }
    XattrDiff diff = DiffXattrs(source, Place(), StaleScope());
    e_.stale = std::move(diff.stale);
    if (Error error = WriteXattrs(diff.missing, Place(), e_.dest)) return error;
    return RemoveXattrs(e_.stale, Place(), e_.dest);
  }

  // What a link may hold that its source lacks is looked for only in a
  // mirror: it holds no ACLs.
  std::optional<StaleXattrs> StaleScope() const {
    std::optional<StaleXattrs> scope = StaleXattrsKept(options_);
    if (e_.kind == MetadataKind::Link && scope == StaleXattrs::Acls) return std::nullopt;
    return scope;
  }

  // What the destination holds and its source (source) lacks goes: the
  // ACLs a new entry inherited, and what one that stood before still holds.
  Error RemoveWhatSourceLacks(const Xattrs& source) {
    if (e_.inherits_acl) DropInheritedAcls(source, Place(), e_.kind == MetadataKind::Directory);
    const std::optional<StaleXattrs> scope = StaleScope();
    if (e_.stood && scope) {
      if (Error error = StaleXattrNames(source, Place(), e_.dest, *scope, &e_.stale)) return error;
      e_.stood = false;  // looked at: the names are in stale
    }
    return RemoveXattrs(e_.stale, Place(), e_.dest);
  }

  Error SetMode() {
    if (!e_.apply_mode || e_.times_only) return Error();
    mode_since_owner_ = owner_tried_;
    if (HoldsBackOthers()) {
      held_back_ = true;
      // One made private stays so until then, with no call.
      return e_.made_private ? Error() : Chmod(*e_.mode & ~(S_IRWXG | S_IRWXO));
    }
    return e_.apply_mode();
  }

  // A file about to be filled whose owner is still to change gets its
  // group's and others' bits only once it is its owner's (SetIdAgain):
  // until then the group it was made with could read what the source's
  // group keeps from it.
  bool HoldsBackOthers() const {
    return e_.kind == MetadataKind::File && e_.fill && e_.fd >= 0 && e_.mode && options_.PreserveOwner &&
           !e_.owner_already && !owner_tried_ && (*e_.mode & (S_IRWXG | S_IRWXO)) != 0;
  }

  // A link's own times as plain links get them (rounded to the microsecond)
  // are not an attribute step of the caller's: its failure is the entry's.
  Error SetTimes() const {
    if (!options_.PreserveTimes || e_.times_already) return Error();
    if (!ByName()) return Hook(Attribute::Times, preserveTimes(e_.status, e_.dest, e_.fd));
    const struct stat& st = *e_.status.Sys();
    if (e_.kind == MetadataKind::Link && !LikeFiles()) return preserveLtimes(st, e_.at).About("chtimes", e_.dest);
    return Hook(Attribute::Times, SetOwnTimes(st, e_.at, e_.dest));
  }

  MadeEntry& e_;
  const Options& options_;
  const Privileges& process_;
  bool owner_tried_ = false;
  bool owner_failed_ = false;
  bool held_back_ = false;  // SetMode left out the group's and others' bits
  bool mode_since_owner_ = false;
};

// Whether a step still runs after an entry's failure (at the step failed;
// none: before its steps): a directory's mode, so that a private mode is
// never left behind; a file's mode and bytes after its attributes failed,
// which come first only to be set while it is writable.
bool StillDue(MetadataKind kind, std::optional<Step> failed, Step step) {
  if (kind == MetadataKind::Directory) return step == Step::Mode;
  return kind == MetadataKind::File && failed == Step::Xattrs && (step == Step::Mode || step == Step::Content);
}

}  // namespace

Error onAttributeError(const std::string& src, const std::string& dest, Attribute what, Error error,
                       const Options& options) {
  if (!error || !options.OnAttributeError) return error;
  return options.OnAttributeError(src, dest, what, std::move(error));
}

std::optional<StaleXattrs> StaleXattrsKept(const Options& options) {
  switch (options.keep.attributes) {
    case ExtendedAttributes::None:
      return std::nullopt;
    case ExtendedAttributes::Acls:
      break;
    case ExtendedAttributes::All:
      return options.existing.remove_extra ? StaleXattrs::All : StaleXattrs::Acls;
  }
  return StaleXattrs::Acls;
}

Error ApplyMetadata(MadeEntry& entry, const Options& options, const Privileges& process, Error prior) {
  MetadataRun run(entry, options, process);
  Error result = std::move(prior);
  std::optional<Step> failed;
  for (Step step : StepOrder(entry.kind, process.owner_last)) {
    // A step after a failure runs only when still due; its own failure is
    // not the one reported.
    if (result && !StillDue(entry.kind, failed, step)) continue;
    Error error = run.Do(step);
    if (!result && error) {
      result = std::move(error);
      failed = step;
    }
  }
  return result;
}

}  // namespace treecopy::internal
