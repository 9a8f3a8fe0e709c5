// Regular files (and devices, with Specials).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "treecopy/engine/kinds.h"
#include "treecopy/kinds/byte_copy.h"
#include "treecopy/kinds/source_entry.h"
#include "treecopy/kinds/temporary_file.h"
#include "treecopy/kinds/unchanged.h"
#include "treecopy/metadata/metadata.h"
#include "treecopy/metadata/preserve.h"
#include "treecopy/metadata/xattrs.h"
#include "treecopy/path.h"

namespace treecopy::internal {

namespace {

// One file being copied: its source and destination open. Declared source
// first, so the destination closes first on every way out.
struct FileCopy {
  const std::string& src;
  const std::string& dest;
  SourceEntry source;
  UniqueFd dest_fd;
  bool fresh = false;    // made by this copy, not rewritten
  bool cleared = false;  // what stood there was removed first
  // Written under this name, to be renamed over dest (existing.by_rename).
  TemporaryFile temp;

  // Closes both ends; a close failure counts only where nothing failed before.
  Error Finish(Error error) {
    if (int err = dest_fd.Close()) error.Update(Error::Path("close", dest, err));
    source.Close(src, &error);
    return error;
  }
};

// Whether st is the source itself (another name of it, or where a link at
// the destination leads): writing it would destroy what is being copied.
bool IsTheSource(const FileCopy& file, const struct stat& st) {
  const struct stat* src = file.source.status.Sys();
  return src != nullptr && src->st_dev == st.st_dev && src->st_ino == st.st_ino;
}

// Pipes, sockets and devices at the destination are never written into nor
// removed: the entry fails and they are left as they are.
bool IsSpecial(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode) || S_ISFIFO(mode); }

class DestinationOpener {
 public:
  DestinationOpener(FileCopy& file, const Walk& walk, mode_t create_mode, const CallOptions& options)
      : file_(file), at_(walk.dest_at), create_mode_(create_mode), options_(options) {}

  // A new file, never one that is there already.
  bool OpenNew() {
    file_.dest_fd = Open(O_CREAT | O_EXCL | O_NOFOLLOW);
    file_.fresh = file_.dest_fd.valid();
    return file_.fresh;
  }

  // With existing.remove_extra: a pipe or socket where a file goes.
  bool PipeOrSocketInTheWay(mode_t mode) const {
    return options_.existing.remove_extra && (S_ISFIFO(mode) || S_ISSOCK(mode));
  }

  // Whatever stands at the destination: when replacing (existing.replace) a regular file
  // of one name is rewritten and a link or a file of more names is replaced
  // (never followed); without it, the file (or what a link there leads to)
  // is rewritten, or made when nothing is there.
  Error OpenExisting() {
    if (options_.existing.replace) {
      struct stat st;
      if (RetryEintr([&] { return ::fstatat(at_.fd, at_.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
        if (errno != ENOENT) return Error::Path("open", file_.dest, errno);
        if (OpenNew() || errno != EEXIST) return Opened();
        return OpenExisting();  // made by another meanwhile
      }
      // A mirror takes the source's kind: a pipe or socket there goes (a
      // device node never does).
      if (PipeOrSocketInTheWay(st.st_mode)) {
        int failed = 0;
        file_.cleared = ClearTheWay(at_, file_.dest, options_, &failed);
        if (!file_.cleared)
          return Error::Path(failed != 0 ? "unlinkat" : "open", file_.dest, failed != 0 ? failed : EEXIST);
        OpenNew();
        return Opened();
      }
      if (IsSpecial(st.st_mode)) return Error::Path("open", file_.dest, EEXIST);
      if (S_ISDIR(st.st_mode)) {
        if (!RemoveDirectoryInTheWay(file_.dest, options_)) {
          return Error::Path("open", file_.dest, EISDIR).About("overwrite", file_.dest);
        }
        file_.cleared = true;
        OpenNew();
        return Opened();
      }
      if (IsTheSource(file_, st) ||
          (S_ISLNK(st.st_mode) && options_.existing.links_to_source != AtTheDestination::LinkToSource::Replaced &&
           LeadsToSource()))
        return SameFile();
      if (S_ISREG(st.st_mode) && options_.existing.by_rename && !options_.data.attributes_only) {
        return OpenTemporary();
      }
      // A file of more names is replaced only where names are kept
      // together; with attributes only it keeps its bytes too.
      if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1 && !options_.data.attributes_only &&
                                  options_.keep.names != HardLinks::Separate)) {
        int failed = 0;
        file_.cleared = ClearTheWay(at_, file_.dest, options_, &failed);
        if (!file_.cleared && failed != 0) return Error::Path("unlinkat", file_.dest, failed);
        OpenNew();
        return Opened();
      }
      file_.dest_fd = Open(O_NOFOLLOW);
    } else if (options_.existing.keep_file_mode && OpenNew()) {
      return Error();
    } else {
      file_.dest_fd = Open(O_CREAT);
    }
    return Opened();
  }

  // After an open: a file that was there must be a regular file other than
  // the source, and is emptied only now (never for attributes only).
  Error Opened() {
    if (!file_.dest_fd.valid() && options_.existing.remove_unwritable && Unwritable(errno)) {
      if (RetryEintr([&] { return ::unlinkat(at_.fd, at_.name, 0); }) != 0 && errno != ENOENT) {
        return Error::Path("unlinkat", file_.dest, errno);
      }
      file_.cleared = true;
      OpenNew();
    }
    // A pipe or socket refuses a non-blocking open for writing with ENXIO.
    if (!file_.dest_fd.valid()) return Error::Path("open", file_.dest, errno == ENXIO ? EEXIST : errno);
    if (file_.fresh) return Error();
    struct stat st;
    if (RetryEintr([&] { return ::fstat(file_.dest_fd.get(), &st); }) != 0) {
      return Error::Path("open", file_.dest, errno);
    }
    if (!S_ISREG(st.st_mode)) return Error::Path("open", file_.dest, EEXIST);
    if (IsTheSource(file_, st)) return SameFile();
    // Emptied even when empty already: a file written over gets a new time.
    if (!options_.data.attributes_only && RetryEintr([&] { return ::ftruncate(file_.dest_fd.get(), 0); }) != 0) {
      return Error::Path("truncate", file_.dest, errno);
    }
    return Error();
  }

 private:
  static bool Unwritable(int err) { return err == EACCES || err == EPERM || err == ETXTBSY; }

  UniqueFd Open(int extra) {
    return UniqueFd(
        RetryEintr([&] { return ::openat(at_.fd, at_.name, O_RDWR | O_NONBLOCK | O_CLOEXEC | extra, create_mode_); }));
  }

  // A new file beside the one there, to take its place once written.
  Error OpenTemporary() {
    file_.dest_fd = MakeTemporaryBeside(at_, file_.dest, create_mode_, &file_.temp);
    if (!file_.dest_fd.valid()) return Error::Path("open", file_.dest, errno);
    file_.fresh = true;
    file_.cleared = true;
    return Error();
  }

  // The link at the destination leads to the source file.
  bool LeadsToSource() {
    struct stat end;
    return RetryEintr([&] { return ::fstatat(at_.fd, at_.name, &end, 0); }) == 0 && IsTheSource(file_, end);
  }

  Error SameFile() {
    file_.dest_fd = UniqueFd();
    return SameFileError(file_.src, file_.dest);
  }

  FileCopy& file_;
  At at_;
  mode_t create_mode_;
  const CallOptions& options_;
};

// Opens the destination for writing, never blocking, so that a pipe or
// device at the destination cannot hold the open. Bytes go into regular
// files only: a pipe, socket or device at the destination (or where a link
// there leads) is an entry in the way.
Error OpenDestination(FileCopy& file, const Walk& walk, mode_t create_mode, const CallOptions& options) {
  DestinationOpener opener(file, walk, create_mode, options);
  // In a directory this copy made nothing is there yet; in one it merges
  // into, the file usually is.
  const bool top = walk.dest_at.fd == AT_FDCWD;
  if (!(walk.dest_dir_made || top)) return opener.OpenExisting();
  if (opener.OpenNew()) return Error();
  if ((errno == ENOENT || errno == ENOTDIR) && top) {
    // Only a top destination may lack its parents.
    if (Error error = MakeDirAll(ParentPath(file.dest), 0777)) return error;
    if (opener.OpenNew()) return Error();
  }
  if (errno == EEXIST) return opener.OpenExisting();
  return opener.Opened();
}

// The mode a file is to get: from the library's own controls, bits alone;
// from a caller's, its finisher (and the bits when it tells them).
struct FinalMode {
  std::optional<uint32_t> bits;
  bool own = false;
  PermissionFinisher finisher;
};

Error DecideFinalMode(const FileCopy& file, const CallOptions& options, FinalMode* mode) {
  if (const uint32_t* own_added = OwnControlAddedBits(options.PermissionControl)) {
    mode->bits = (file.source.status.Mode() | *own_added) & 07777;
    mode->own = true;
    return Error();
  }
  PermissionDecision decision = options.PermissionControl(file.source.status, file.dest);
  if (decision.error) return std::move(decision.error);
  mode->finisher = std::move(decision.finisher);
  mode->bits = mode->finisher.mode();
  return Error();
}

// Sets the decided mode (its failure is the metadata step's to judge).
Error ApplyDecidedMode(const FileCopy& file, const FinalMode& mode) {
  Error error;
  if (!mode.own) {
    mode.finisher.ApplyThrough(file.dest_fd.get(), &error);
  } else if (RetryEintr([&] { return ::fchmod(file.dest_fd.get(), *mode.bits); }) != 0) {
    error = Error::Path("chmod", file.dest, errno);
  }
  return error;
}

// Whether the source has holes that its copy keeps (not with Holes::Filled).
bool KeepsHoles(const FileCopy& file, const CallOptions& options) {
  const struct stat* sys = file.source.status.Sys();
  return options.data.holes != Holes::Filled && sys != nullptr && HasHoles(*sys);
}

// The bytes through a buffer: with a reader wrapped or from a caller's
// source tree, or in a buffer size the caller chose.
Error CopyBytesThroughBuffer(FileCopy& file, const CallOptions& options, ByteFlow& flow, FileDataReport* how) {
  FdReader file_reader(file.source.fd.get(), file.src);
  Reader* reader = file.source.fs_file ? static_cast<Reader*>(file.source.fs_file.get()) : &file_reader;
  std::unique_ptr<Reader> wrapped;
  if (options.WrapReader) {
    wrapped = options.WrapReader(*reader);
    if (wrapped) reader = wrapped.get();
  }
  const bool sparse = KeepsHoles(file, options) || options.data.holes == Holes::Made;
  how->holes = sparse;
  if (options.CopyBufferSize == 0) {
    return CopyThroughBuffer(*reader, file.dest_fd.get(), file.dest, ThreadCopyBuffer(), flow, sparse);
  }
  // The caller chose the size; a size that cannot be had is an error.
  std::unique_ptr<char, decltype(&std::free)> buffer(
      options.CopyBufferSize > SIZE_MAX ? nullptr
                                        : static_cast<char*>(std::malloc(static_cast<size_t>(options.CopyBufferSize))),
      &std::free);
  if (!buffer) {
    return Error::Text(
        "allocate copy buffer of " + std::to_string(options.CopyBufferSize) + " bytes: " + ErrnoReason(ENOMEM), ENOMEM);
  }
  return CopyThroughBuffer(*reader, file.dest_fd.get(), file.dest,
                           std::span<char>(buffer.get(), static_cast<size_t>(options.CopyBufferSize)), flow, sparse);
}

Error CopyBytes(FileCopy& file, const CallOptions& options, ByteFlow& flow, FileDataReport* how) {
  if (options.CopyBufferSize > 0 || options.FS || options.WrapReader) {
    return CopyBytesThroughBuffer(file, options, flow, how);
  }
  const int src_fd = file.source.fd.get(), dest_fd = file.dest_fd.get();
  const bool make_holes = options.data.holes == Holes::Made;
  if (KeepsHoles(file, options)) {
    how->holes = true;
    int64_t data = 0;
    Error error =
        CopySparseFileBytes(src_fd, file.src, dest_fd, file.dest, file.source.status.Size(), flow, &data, make_holes);
    if (!error) Count(options, &Progress::holes_skipped, static_cast<uint64_t>(file.source.status.Size() - data));
    return error;
  }
  // Zeros become holes, or a source's holes become zeros: only a read and
  // a write of every byte is sure to, on every file system (a kernel copy
  // may share or punch extents as it likes).
  if (make_holes || HasHoles(*file.source.status.Sys())) {
    how->holes = make_holes;
    FdReader reader(src_fd, file.src);
    return CopyThroughBuffer(reader, dest_fd, file.dest, ThreadCopyBuffer(), flow, make_holes);
  }
  return CopyFileBytes(src_fd, file.src, dest_fd, file.dest, file.source.status.Size(), flow);
}

// With Clone::Auto or Always: the source's extents shared instead of its
// bytes copied, where the file systems can; *cloned says whether they were.
// With Auto a source without data has nothing to share and is copied as
// usual; Always asks for the clone whatever the size, as cp does.
Error TryClone(FileCopy& file, const CallOptions& options, bool* cloned) {
  *cloned = false;
  const Clone clone = options.data.clone;
  if (clone == Clone::Never || (clone == Clone::Auto && file.source.status.Size() <= 0)) return Error();
  // A reader of the caller's stands between source and copy: only a copy
  // goes through it.
  const bool direct = file.source.fd.valid() && !options.FS && !options.WrapReader;
  CallState& call = Call(options);
  if (clone == Clone::Auto) {
    if (!direct || call.clone_refused.load(std::memory_order_relaxed)) return Error();
    // A clone would share the holes that Filled is to write.
    if (options.data.holes == Holes::Filled && HasHoles(*file.source.status.Sys())) return Error();
  }
  const int err = direct ? CloneFile(file.source.fd.get(), file.dest_fd.get()) : EOPNOTSUPP;
  if (err == 0) {
    *cloned = true;
    return Error();
  }
  if (clone == Clone::Always || !CloneFallsBack(err))
    return Error::Path("clone", file.dest, err).About("clone", file.dest, file.src);
  if (CloneRefusedForGood(err)) call.clone_refused.store(true, std::memory_order_relaxed);
  return Error();
}

// The file's bytes as options.data asks: none (attributes only), a clone,
// or a copy; *how records which.
Error MoveBytes(FileCopy& file, const CallOptions& options, ByteFlow& flow, FileDataReport* how) {
  how->attributes_only = options.data.attributes_only;
  if (how->attributes_only) return Error();
  if (Error error = TryClone(file, options, &how->cloned); error || how->cloned) return error;
  Error error = CopyBytes(file, options, flow, how);
  how->kernel_copy = flow.via_kernel();
  how->buffered = flow.via_buffer();
  return error;
}

// What became of the file and how its bytes went, for the entry's report.
void NoteFileData(const FileCopy& file, const CallOptions& options, const Walk& walk, const FileDataReport& how) {
  if (walk.note == nullptr) return;
  if (how.unchanged) {
    Decide(walk.note, Done::Unchanged,
           options.data.unchanged == Unchanged::SameContents ? Why::Contents : Why::SizeAndTime);
  } else {
    Decide(walk.note, file.fresh && !file.cleared ? Done::Made : Done::WrittenOver);
  }
  walk.note->bytes = how;
  walk.note->file_data = true;
}

// The source's attributes to set, when wanted, a file capability apart.
// *whole: they were read whole, so that what the source seems to lack is
// what it lacks. A failure is the attribute step's, judged there.
void ReadFileXattrs(FileCopy& file, const CallOptions& options, MadeEntry* entry, bool* whole) {
  *whole = false;
  if (options.keep.attributes == ExtendedAttributes::None) return;
  const XattrPlace from = file.source.fd.valid() ? XattrPlace{file.source.fd.get()} : XattrPlace{-1, &file.src};
  entry->xattrs_unread = ReadXattrs(from, file.src, &entry->attrs, options.keep.attributes == ExtendedAttributes::Acls);
  *whole = !entry->xattrs_unread;
  auto capability = std::find_if(entry->attrs.begin(), entry->attrs.end(),
                                 [](const auto& attr) { return attr.first == "security.capability"; });
  if (capability != entry->attrs.end()) {
    entry->capability.push_back(std::move(*capability));
    entry->attrs.erase(capability);
  }
}

// The bytes, counted and told; *flushed a failed flush, which the
// remaining steps do not wait for.
Error FillFile(FileCopy& file, const CallOptions& options, const Walk& walk, uint64_t size, Error* flushed) {
  ByteFlow flow(options.Counters != nullptr ? &options.Counters->bytes_done : nullptr, options.Stop, size);
  FileDataReport how;
  if (Error error = MoveBytes(file, options, flow, &how)) return error;
  if (options.Sync && RetryEintr([&] { return ::fsync(file.dest_fd.get()); }) != 0) {
    *flushed = Error::Path("sync", file.dest, errno);
  }
  // Bytes count as they move; holes, and bytes of a source that shrank, here.
  Count(options, &Progress::bytes_done, size - flow.counted());
  NoteFileData(file, options, walk, how);
  return Error();
}

// The steps of a file whose destination is open, bytes and all, as
// ApplyMetadata orders them; what is known of the file beforehand here.
MadeEntry FileEntry(const FileCopy& file, const CallOptions& options, const Walk& walk) {
  MadeEntry entry(MetadataKind::File, file.src, file.dest, file.source.status);
  entry.fd = file.dest_fd.get();
  entry.inherits_acl = file.fresh && walk.dest_inherits_acl;
  entry.unwritten = options.data.attributes_only;
  // A file just made in a directory this copy made already has the copying
  // user's owner and group.
  const struct stat* sys = file.source.status.Sys();
  const CallState& call = Call(options);
  entry.owner_already = file.fresh && walk.dest_dir_made && !walk.dest_dir_setgid && sys != nullptr &&
                        sys->st_uid == call.process.euid && sys->st_gid == call.process.egid;
  return entry;
}

// The copy of a file whose destination is to get its bytes (or, with
// attributes_only, to be made or kept as it is): opened, then its
// attributes, final mode, bytes, owner and the rest.
Error WriteFile(FileCopy& file, const CallOptions& options, const Walk& walk, uint64_t size) {
  // Under the library's own controls a new file stays private to the
  // copying user until its final mode is applied; under a caller's control
  // files are made as they always were.
  const bool own_control = OwnControlAddedBits(options.PermissionControl) != nullptr;
  if (Error error = OpenDestination(file, walk, own_control ? kPrivateFileMode : kOpenFileMode, options)) {
    return error;
  }
  MadeEntry entry = FileEntry(file, options, walk);
  entry.made_private = file.fresh && own_control;
  // A file written over keeps its own mode when the caller asks so.
  FinalMode mode;
  if (file.fresh || !options.existing.keep_file_mode) {
    if (Error error = DecideFinalMode(file, options, &mode)) return error;
    entry.mode = mode.bits;
    entry.apply_mode = [&] { return ApplyDecidedMode(file, mode); };
  }
  Error flushed;
  entry.fill = [&] { return FillFile(file, options, walk, size, &flushed); };
  bool whole = false;
  ReadFileXattrs(file, options, &entry, &whole);
  // One written over may hold attributes its source lacks.
  entry.stood = whole && !file.fresh;
  if (Error error = ApplyMetadata(entry, options, Call(options).process)) return error;
  return flushed;
}

// Of the source's attributes, those the standing file lacks or holds with
// another value, and those it holds and the source lacks (where those go),
// from one look at it.
void PlanLeftXattrs(const FileCopy& file, const CallOptions& options, const StandingFile& there, bool whole,
                    MadeEntry* entry) {
  Xattrs want = std::move(entry->attrs);
  want.insert(want.end(), entry->capability.begin(), entry->capability.end());
  const XattrPlace place = there.fd.valid() ? XattrPlace{there.fd.get()} : XattrPlace{-1, &file.dest, false};
  XattrDiff diff = DiffXattrs(want, place, whole ? StaleXattrsKept(options) : std::nullopt);
  entry->stale = std::move(diff.stale);
  entry->attrs.clear();
  Xattrs capability;
  for (auto& attr : diff.missing) {
    (attr.first == "security.capability" ? capability : entry->attrs).push_back(std::move(attr));
  }
  // A change of owner clears a capability: then it is set again.
  if (entry->owner_already) entry->capability = std::move(capability);
}

// The attributes of a file left as it was, each set only where it differs
// from what the copy would give: decided from the standing file's status
// and one look at its attributes, so that one already right costs no
// other call. *entry gets what remains to do (whole: the source's
// attributes were read whole, so those it lacks may go); *mode the final
// mode when it must be applied; *calls whether some call is left, which
// needs the file open.
Error PlanLeftFile(const FileCopy& file, const CallOptions& options, const StandingFile& there, bool whole,
                   int64_t precision, MadeEntry* entry, std::optional<FinalMode>* mode, bool* calls) {
  const struct stat& src = *file.source.status.Sys();
  entry->unwritten = true;
  entry->owner_already = !options.PreserveOwner || (src.st_uid == there.st.st_uid && src.st_gid == there.st.st_gid);
  entry->times_already = !options.PreserveTimes || SameTimes(src, there.st, precision);
  PlanLeftXattrs(file, options, there, whole, entry);
  if (!options.existing.keep_file_mode) {
    FinalMode decided;
    if (Error error = DecideFinalMode(file, options, &decided)) return error;
    entry->mode = decided.bits;
    if (!decided.bits || *decided.bits != (there.st.st_mode & 07777)) *mode = std::move(decided);
  }
  *calls = !entry->owner_already || !entry->times_already || !entry->attrs.empty() || !entry->capability.empty() ||
           !entry->stale.empty() || mode->has_value();
  return Error();
}

// A file equal to its source (FileData::unchanged) keeps its bytes; its
// attributes are set where they differ. *left is false when it could not be
// opened to set them: the caller then writes it.
Error LeaveFile(FileCopy& file, const CallOptions& options, const Walk& walk, StandingFile there, bool* left) {
  MadeEntry entry(MetadataKind::File, file.src, file.dest, file.source.status);
  std::optional<FinalMode> mode;
  bool calls = false, whole = false;
  ReadFileXattrs(file, options, &entry, &whole);
  const int64_t precision = PrecisionOf(*file.source.status.Sys(), there.st, walk.dest_at, file.dest,
                                        Call(options).time_precisions, !options.DryRun);
  if (Error error = PlanLeftFile(file, options, there, whole, precision, &entry, &mode, &calls)) return error;
  if (calls && !there.fd.valid()) there.fd = OpenStandingFile(walk.dest_at, there.st);
  *left = !calls || there.fd.valid();
  if (!*left) return Error();
  // Closed with the source, as a written file is.
  file.dest_fd = std::move(there.fd);
  entry.fd = file.dest_fd.get();
  if (mode) entry.apply_mode = [&] { return ApplyDecidedMode(file, *mode); };
  return ApplyMetadata(entry, options, Call(options).process);
}

// Closes both ends; a file written under a temporary name then takes its
// place, or, after a failure, goes.
Error Conclude(FileCopy& file, const Walk& walk, Error error) {
  error = file.Finish(std::move(error));
  if (!file.temp.exists()) return error;
  if (error) {
    Discard(&file.temp);
    return error;
  }
  return PutInPlace(&file.temp, walk.dest_at, file.dest);
}

// The copy of a file whose source is resolved and opened.
Error CopyResolvedFile(const std::string& src, const std::string& dest, SourceEntry source, const CallOptions& options,
                       const Walk& walk) {
  FileCopy file{src, dest, std::move(source), UniqueFd(), false, false, TemporaryFile()};
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(file.source.status.Size(), 0));
  Count(options, &Progress::bytes_found, size);
  // In a directory this copy made nothing stands yet.
  StandingFile there;
  const struct stat* sys = file.source.status.Sys();
  bool left = false;
  // A reader of the caller's may change the bytes: those files are written.
  if (!walk.dest_dir_made && sys != nullptr && !options.FS && !options.WrapReader &&
      FindUnchangedFile(walk.dest_at, dest, file.source.fd.get(), src, *sys, options.data.unchanged,
                        options.keep.names != HardLinks::Separate, &there, &Call(options).time_precisions, true)) {
    if (Error error = LeaveFile(file, options, walk, std::move(there), &left)) return Conclude(file, walk, error);
  }
  if (left) {
    Count(options, &Progress::bytes_done, size);
    FileDataReport how;
    how.unchanged = true;
    NoteFileData(file, options, walk, how);
  } else if (Error error = WriteFile(file, options, walk, size)) {
    return Conclude(file, walk, std::move(error));
  }
  Error result = Conclude(file, walk, Error());
  if (!result) Count(options, &Progress::files);
  if (!result && left) Count(options, &Progress::unchanged);
  return result;
}

// A source the caller may not read whose copy stands equal to it by size and
// time (Unchanged::SameSizeAndTime) needs nothing of its bytes: it is left
// by the two statuses, its attributes set where they differ. *left is false
// when it does not stand so.
Error LeaveUnread(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk,
                  bool* left) {
  *left = false;
  if (options.data.unchanged != Unchanged::SameSizeAndTime || options.FS || options.WrapReader) return Error();
  struct stat s;
  StandingFile there;
  // A file of more names is left this way only when it is copied alone.
  if (RetryEintr([&] { return ::fstatat(walk.src_at.fd, walk.src_at.name, &s, AT_SYMLINK_NOFOLLOW); }) != 0 ||
      (s.st_nlink != 1 && options.keep.names != HardLinks::Separate) ||
      RetryEintr([&] { return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &there.st, AT_SYMLINK_NOFOLLOW); }) != 0 ||
      !MayStandUnchanged(s, there.st, options.data.unchanged, options.keep.names != HardLinks::Separate,
                         PrecisionOf(s, there.st, walk.dest_at, dest, Call(options).time_precisions, true))) {
    return Error();
  }
  SourceEntry source;
  source.state = Resolution::kOpened;
  source.status = FileStatus::FromSystem(std::string(LastElement(src)), s);
  FileCopy file{src, dest, std::move(source), UniqueFd(), false, false, TemporaryFile()};
  Error error = LeaveFile(file, options, walk, std::move(there), left);
  if (!*left) return Conclude(file, walk, std::move(error));
  const uint64_t size = static_cast<uint64_t>(s.st_size);
  Count(options, &Progress::bytes_found, size);
  Count(options, &Progress::bytes_done, size);
  FileDataReport how;
  how.unchanged = true;
  NoteFileData(file, options, walk, how);
  error = Conclude(file, walk, std::move(error));
  if (!error) {
    Count(options, &Progress::files);
    Count(options, &Progress::unchanged);
  }
  return error;
}

}  // namespace

Task<Error> fcopyOrLink(const std::string& src, const std::string& dest, const FileStatus& listed,
                        const CallOptions& options, Walk walk) {
  Error error = co_await MakeOrLinkListed(src, dest, listed, options, walk, CopyResolvedFile);
  if (error.errnum() == EACCES && error.operation() == "open") {
    bool left = false;
    Error unread = LeaveUnread(src, dest, options, walk, &left);
    if (left || unread) co_return unread;
  }
  co_return error;
}

Error fcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const CallOptions& options,
            const Walk& walk) {
  SourceEntry source = ResolveSource(src, listed, options, walk);
  if (!source.opened() && source.error.errnum() == EACCES) {
    bool left = false;
    Error error = LeaveUnread(src, dest, options, walk, &left);
    if (left || error) return error;
  }
  if (!source.opened()) return std::move(source.error);
  return CopyResolvedFile(src, dest, std::move(source), options, walk);
}

}  // namespace treecopy::internal
