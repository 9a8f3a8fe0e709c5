// Symbolic links: recreated with the same text and their own times,
// followed, or left out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "treecopy/engine/kinds.h"
#include "treecopy/kinds/source_entry.h"
#include "treecopy/kinds/unchanged.h"
#include "treecopy/metadata/metadata.h"
#include "treecopy/metadata/xattrs.h"
#include "treecopy/path.h"

namespace treecopy::internal {

namespace {

// Links followed one after another before the chain counts as a loop.
constexpr int kMaxLinksFollowed = 40;

// The text of the resolved link: none with *text filled, none with *gone
// when it is no longer a link, or the failure ("readlink").
Error ReadResolvedLink(const std::string& src, const SourceEntry& link, std::string* text, bool* gone) {
  // The empty name reads the link the descriptor was opened on.
  const int err = ReadLinkText(At{link.fd.get(), ""}, text);
  *gone = err == ENOENT || err == EINVAL;
  return err == 0 || *gone ? Error() : Error::Path("readlink", src, err);
}

// With FileData::unchanged: whether the link already at the destination has
// the same text, and is left; *entry then sets only what differs.
bool LeaveLink(const std::string& text, const CallOptions& options, const Walk& walk, MadeEntry* entry) {
  struct stat there;
  if (options.data.unchanged == Unchanged::Rewritten || !SameLinkThere(walk.dest_at, text, &there)) return false;
  const struct stat& src = *entry->status.Sys();
  const bool like_files = options.keep.links_and_pipes == LinksAndPipes::LikeFiles;
  entry->left = true;
  entry->owner_already = src.st_uid == there.st_uid && src.st_gid == there.st_gid;
  entry->times_already = SameLinkTimes(src, there, like_files);
  return true;
}

// A new link with the source link's text and, with PreserveTimes, the
// source link's own times as they were before its text was read.
Error MakeResolvedLink(const std::string& src, const std::string& dest, SourceEntry link, const CallOptions& options,
                       const Walk& walk) {
  std::string text;
  bool gone = false;
  if (Error error = ReadResolvedLink(src, link, &text, &gone); error || gone) return error;
  MadeEntry entry(MetadataKind::Link, src, dest, link.status);
  entry.at = walk.dest_at;
  auto make = [&] { return RetryEintr([&] { return ::symlinkat(text.c_str(), walk.dest_at.fd, walk.dest_at.name); }); };
  int err = make() == 0 ? 0 : errno;
  Done done = Done::Made;
  if (err == EEXIST && link.status.Sys() != nullptr && LeaveLink(text, options, walk, &entry)) {
    err = 0;
    done = Done::Unchanged;
  } else if (err == EEXIST && NewEntryReplaces(options)) {
    // Replacing what the link leads to with the link would lose it.
    if (LeadsTo(src, walk.dest_at)) return SameFileError(src, dest);
    int failed = 0;
    if (!ClearTheWay(walk.dest_at, dest, options, &failed)) return NotCleared("symlink", text, dest, failed);
    err = make() == 0 ? 0 : errno;
    done = Done::WrittenOver;
  }
  if (err != 0) return Error::Paths("symlink", text, dest, err);
  Decide(walk.note, done);
  if (Error error = ApplyMetadata(entry, options, Call(options).process)) return error;
  Count(options, &Progress::symlinks);
  return Error();
}

Error lcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const CallOptions& options,
            const Walk& walk) {
  SourceEntry link = ResolveSource(src, listed, options, walk);
  if (!link.opened()) return std::move(link.error);
  return MakeResolvedLink(src, dest, std::move(link), options, walk);
}

// Copies what the link names to where the link would have gone.
Task<Error> FollowLink(const std::string& src, const std::string& dest, const FileStatus& listed,
                       const CallOptions& options, Walk walk) {
  if (walk.links_followed >= kMaxLinksFollowed) co_return Error::Path("lstat", src, ELOOP);
  SourceEntry link = ResolveSource(src, listed, options, walk);
  if (!link.opened()) co_return std::move(link.error);
  std::string text;
  bool gone = false;
  if (Error error = ReadResolvedLink(src, link, &text, &gone); error || gone) co_return error;
  link.fd.Close();
  // The text is resolved from the link's own directory, as the kernel
  // resolves it (never by cutting ".." off the path walked, which may pass
  // through links). What the link leads to keeps the path walked: messages
  // and hooks name it as the user reaches it.
  const bool relative = text.empty() || text[0] != '/';
  const std::string target = !relative || walk.src_at.fd != AT_FDCWD ? text : ParentPath(src) + "/" + text;
  const At target_at{relative ? walk.src_at.fd : AT_FDCWD, target.c_str()};
  struct stat st;
  // A link that leads nowhere is the link's failure.
  if (RetryEintr([&] { return ::fstatat(target_at.fd, target_at.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    co_return Error::Path("lstat", target, errno).About("stat", src);
  }
  // A directory the walk is already inside: the link makes a cycle.
  for (const Lineage* up = walk.lineage; S_ISDIR(st.st_mode) && up != nullptr; up = up->parent) {
    if (up->dev == st.st_dev && up->ino == st.st_ino) co_return Error::Path("lstat", target, ELOOP).About("cycle", src);
  }
  FileStatus target_status = FileStatus::FromSystem(LastElement(src), st);
  Count(options, &Progress::entries_found);
  ++walk.links_followed;
  walk.src_at = target_at;
  Error error = co_await copyNextOrSkip(src, dest, target_status, options, walk);
  co_return error;
}

}  // namespace

Task<Error> onsymlink(const std::string& src, const std::string& dest, const FileStatus& listed,
                      const CallOptions& options, Walk walk) {
  const SymlinkAction action = options.OnSymlink(src);
  if (action == RecreateSymlink && options.DryRun) co_return planEntry(src, dest, listed, options, walk);
  if (action == RecreateSymlink && LinkLeftAsIs(src, dest, options, walk)) co_return Error();
  if (action == RecreateSymlink && options.keep.names != HardLinks::Separate) {
    Error error = co_await MakeOrLinkListed(src, dest, listed, options, walk, MakeResolvedLink);
    co_return error;
  }
  if (action == RecreateSymlink) co_return lcopy(src, dest, listed, options, walk);
  if (action != FollowSymlink) co_return Error();
  Error error = co_await FollowLink(src, dest, listed, options, walk);
  co_return error;
}

}  // namespace treecopy::internal
