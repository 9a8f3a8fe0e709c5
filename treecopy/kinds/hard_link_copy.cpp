// Names of one entry (a regular file, link, pipe or node with more than
// one name): the first is copied, the later ones linked to that copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "treecopy/engine/kinds.h"
#include "treecopy/kinds/source_entry.h"

namespace treecopy::internal {

namespace {

// Whether the first copy is still what was made at its name (a later
// source may have put another entry there).
bool FirstCopyStands(const HardLinkTable::Claim& claim) {
  struct stat now;
  if (claim.first_ino == 0) return true;
  return RetryEintr([&] { return ::lstat(claim.first_dest.c_str(), &now); }) == 0 && now.st_dev == claim.first_dev &&
         now.st_ino == claim.first_ino;
}

// Whether the first copy is one this copy gave away: it carries the
// source's owner, kept, which is not the caller (who may then not link to
// it, under protected hard links).
bool GivenAway(const std::string& first_dest, const struct stat& inode, const CallOptions& options) {
  struct stat first;
  return options.PreserveOwner && RetryEintr([&] { return ::lstat(first_dest.c_str(), &first); }) == 0 &&
         first.st_uid == inode.st_uid && first.st_uid != ::geteuid();
}

// Makes dest a hard link to the first copy (claim.first_dest). *separate: it cannot be one (another
// file system, too many links, not allowed), and the name is to be made as
// an entry of its own (with keep.refused_link_fails, that is the name's
// failure, unless the first copy was given away). A destination name in the way that is not a
// directory (a previous copy) is replaced; one that is another name of the
// source (inode, at src) itself fails as the same file where
// existing.links_to_source refuses links to it.
Error LinkToFirstCopy(const HardLinkTable::Claim& claim, const std::string& src, const struct stat& inode,
                      const std::string& dest, const CallOptions& options, const Walk& walk, bool* separate) {
  const std::string& first_dest = claim.first_dest;
  *separate = !FirstCopyStands(claim);
  if (*separate) return Error();
  for (int attempt = 0;; ++attempt) {
    if (RetryEintr([&] { return ::linkat(AT_FDCWD, first_dest.c_str(), walk.dest_at.fd, walk.dest_at.name, 0); }) ==
        0) {
      Decide(walk.note, Done::Linked);
      return Error();
    }
    const int link_errno = errno;
    // EPERM: a first copy now owned by someone else, which a caller without
    // CAP_FOWNER may not link to (protected hard links).
    if (link_errno == EXDEV || link_errno == EMLINK || link_errno == EPERM) {
      if (options.keep.refused_link_fails && !GivenAway(first_dest, inode, options)) {
        return Error::Paths("link", first_dest, dest, link_errno);
      }
      *separate = true;
      return Error();
    }
    struct stat there, first;
    if (link_errno != EEXIST || attempt > 0 ||
        ::fstatat(walk.dest_at.fd, walk.dest_at.name, &there, AT_SYMLINK_NOFOLLOW) != 0) {
      return Error::Paths("link", first_dest, dest, link_errno);
    }
    // As the copy of a first name would: a directory is never written over,
    // but a mirror takes the source's kind.
    if (S_ISDIR(there.st_mode)) {
      if (RemoveDirectoryInTheWay(dest, options)) continue;
      return Error::Paths("link", first_dest, dest, link_errno).About("overwrite", dest);
    }
    if (::lstat(first_dest.c_str(), &first) == 0 && first.st_dev == there.st_dev && first.st_ino == there.st_ino) {
      Decide(walk.note, Done::Unchanged);
      return Error();  // already the same file
    }
    if (there.st_dev == inode.st_dev && there.st_ino == inode.st_ino &&
        options.existing.links_to_source != AtTheDestination::LinkToSource::Replaced) {
      return SameFileError(src, dest);
    }
    // Written over by the link, as the first name's copy writes over what
    // stands there (which name comes first is the walk's to decide): not
    // a removal of its own.
    if (RetryEintr([&] { return ::unlinkat(walk.dest_at.fd, walk.dest_at.name, 0); }) != 0 && errno != ENOENT) {
      return Error::Paths("link", first_dest, dest, link_errno);
    }
  }
}

// Arrives at the call's table for a name of an entry with more than one
// name; suspends while the first name's copy is under way.
struct ArriveAwaiter {
  HardLinkTable& table;
  const struct stat& st;
  const std::string& dest;
  Slot* slot;
  SourceEntry* source;
  bool every_file;
  bool for_good;
  HardLinkTable::Claim claim;
  bool waited = false;  // set under the table's lock, before any resumption
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    // Once queued, h may be resumed elsewhere before this returns: the
    // claim is filled under the table's lock, and read only after.
    // While it waits, it holds neither its slot nor its source open.
    std::function<void()> let_go = [held = slot, open = source, flag = &waited] {
      if (held != nullptr) held->Release();
      open->fd.Close();
      *flag = true;
    };
    // Remembered for good: names met through followed links are not counted.
    const nlink_t names = every_file || for_good ? std::numeric_limits<nlink_t>::max() : st.st_nlink;
    return table.Arrive(st.st_dev, st.st_ino, names, dest, HardLinkTable::Arrival{h, &claim, std::move(let_go), &dest});
  }
  HardLinkTable::Claim await_resume() { return std::move(claim); }
};

// A name made on its own although its first copy was made (the link was
// refused) takes its times from that copy: reading the source for it may
// have moved the source's access time since.
void TakeTimesOfFirstCopy(const std::string& first_dest, SourceEntry* source) {
  struct stat first;
  if (source->status.Sys() == nullptr || RetryEintr([&] { return ::lstat(first_dest.c_str(), &first); }) != 0) return;
  struct stat st = *source->status.Sys();
  st.st_atim = first.st_atim;
  st.st_mtim = first.st_mtim;
  source->status = FileStatus::FromSystem(source->status.Name(), st);
}

Task<Error> MakeOrLink(const std::string& src, const std::string& dest, const FileStatus& listed,
                       const CallOptions& options, Walk walk, SourceEntry source, MakeResolved make) {
  const struct stat inode = *source.status.Sys();
  HardLinkTable& table = *Call(options).hard_links;
  WorkerPool* pool = options.intent.pool.get();
  const bool every_file = options.keep.names == HardLinks::LinkedAndFollowed && S_ISREG(inode.st_mode);
  // A named awaiter: g++ 12 mishandles temporaries with destructors in a
  // co_await expression.
  ArriveAwaiter arrive{table, inode, dest, walk.slot, &source, every_file, options.keep.names_kept_met, {}};
  HardLinkTable::Claim claim = co_await arrive;
  if (claim.what == HardLinkTable::Claim::kCopyFirst) {
    // In the place of a first copy that failed: its source was let go while
    // it waited.
    if (arrive.waited) source = ResolveSource(src, listed, options, walk);
    Error error = source.opened() ? make(src, dest, std::move(source), options, walk) : std::move(source.error);
    struct stat made;
    const bool known = !error && RetryEintr([&] {
                                   return ::fstatat(walk.dest_at.fd, walk.dest_at.name, &made, AT_SYMLINK_NOFOLLOW);
                                 }) == 0;
    table.Finished(inode.st_dev, inode.st_ino, !error, pool, known ? &made : nullptr);
    co_return error;
  }
  bool separate = claim.what == HardLinkTable::Claim::kCopy;
  if (!separate) {
    if (Error error = LinkToFirstCopy(claim, src, inode, dest, options, walk, &separate)) co_return error;
  }
  if (!separate) {
    Count(options, &Progress::hard_links);
    co_return Error();
  }
  // Made as an entry of its own, resolved anew.
  source = ResolveSource(src, listed, options, walk);
  if (!source.opened()) co_return std::move(source.error);
  if (claim.what == HardLinkTable::Claim::kLink && FirstCopyStands(claim))
    TakeTimesOfFirstCopy(claim.first_dest, &source);
  co_return make(src, dest, std::move(source), options, walk);
}

}  // namespace

Task<Error> MakeOrLinkListed(const std::string& src, const std::string& dest, const FileStatus& listed,
                             const CallOptions& options, Walk walk, MakeResolved make) {
  SourceEntry source = ResolveSource(src, listed, options, walk);
  if (!source.opened()) co_return std::move(source.error);
  const struct stat* st = source.status.Sys();
  const bool remembered =
      st != nullptr &&
      (st->st_nlink > 1 || (options.keep.names == HardLinks::LinkedAndFollowed && S_ISREG(st->st_mode)));
  if (!remembered) co_return make(src, dest, std::move(source), options, walk);
  Error error = co_await MakeOrLink(src, dest, listed, options, walk, std::move(source), make);
  co_return error;
}

}  // namespace treecopy::internal
