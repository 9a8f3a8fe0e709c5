// The copy of each kind of entry, started from the dispatch (and, for a
// directory, only from there). Each resolves its source entry first: one
// gone or replaced since it was listed is left out without an error. Not
// part of the public interface.
#pragma once

#include <string>
#include <vector>

#include "treecopy/base/listing.h"
#include "treecopy/engine/walk.h"
#include "treecopy/error.h"
#include "treecopy/file_status.h"
#include "treecopy/kinds/source_entry.h"
#include "treecopy/options.h"
#include "treecopy/runtime/task.h"

namespace treecopy::internal {

// A regular file (or a device, with Specials): created or truncated, given
// its final mode before any byte is copied, then its bytes, owner, set-id
// bits again and times.
Error fcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const CallOptions& options,
            const Walk& walk);

// fcopy with hard links kept, through MakeOrLinkListed.
Task<Error> fcopyOrLink(const std::string& src, const std::string& dest, const FileStatus& listed,
                        const CallOptions& options, Walk walk);

// Makes an entry from its resolved source.
using MakeResolved = Error (*)(const std::string& src, const std::string& dest, SourceEntry source,
                               const CallOptions& options, const Walk& walk);

// With hard links kept: resolves the entry; one with a single name (a
// regular file under HardLinks::LinkedAndFollowed aside) is made by make. Of one with
// more, the first name met is made by make, and each later one becomes a
// hard link to that copy ("link" when that fails otherwise than by crossing
// file systems, too many links or a refusal, where it is made by make too,
// resolved anew, with the first copy's times, as when the first copy
// failed). A name met while the first is still being made waits for it
// without its slot.
Task<Error> MakeOrLinkListed(const std::string& src, const std::string& dest, const FileStatus& listed,
                             const CallOptions& options, Walk walk, MakeResolved make);

// A directory: made or merged into, its entries copied one after another or
// concurrently, then its own times, owner and mode.
Task<Error> dcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const CallOptions& options,
                  Walk walk);

// A symbolic link: recreated, followed or left out, as OnSymlink answers.
Task<Error> onsymlink(const std::string& src, const std::string& dest, const FileStatus& listed,
                      const CallOptions& options, Walk walk);

// A named pipe (or, with Nodes::MadeAnew, a device or socket): made anew with the
// source's bits 0777, then finished as LinksAndPipes says.
Error pcopy(const std::string& src, const std::string& dest, const FileStatus& listed, const CallOptions& options,
            const Walk& walk);

// pcopy with hard links kept, through MakeOrLinkListed.
Task<Error> pcopyOrLink(const std::string& src, const std::string& dest, const FileStatus& listed,
                        const CallOptions& options, Walk walk);

// With Made other than Copies: a hard link to, or a symbolic link naming,
// the source entry itself (a link is linked, not followed). Failures:
// "link <src> <dest>: ..." or "symlink <src> <dest>: ...".
// With PreserveTimes a symbolic link made gets status's times.
Error MakeLinkInstead(const std::string& src, const std::string& dest, const FileStatus& status,
                      const CallOptions& options, const Walk& walk);

// With existing.remove_extra: a directory's entry names, sorted, and the
// removal of what its destination holds beyond them once its entries are
// copied (each asked of existing.keep_extra; OnEntry told; nothing
// removed in a dry run). Returns the first failure; the rest still go.
// RemoveExtraEntries finds them by the destination's path; a directory held
// open finds them through dir_fd (FindExtraEntries, before its entries are
// copied: what the copy makes is the source's) and removes them after
// (RemoveFoundExtras); whole_reads: its file system fills listing reads
// (FillsListingReads).
struct ExtraEntry {
  std::string name;
  bool is_dir = false;
};
std::vector<std::string> SortedNames(const Listing& entries);
Error FindExtraEntries(int dir_fd, const std::string& dest, const std::vector<std::string>& source_names,
                       const CallOptions& options, std::vector<ExtraEntry>* extra, bool whole_reads = false);
Error RemoveFoundExtras(const std::string& dest, const std::vector<ExtraEntry>& extra, const CallOptions& options);
Error RemoveExtraEntries(const std::string& dest, const std::vector<std::string>& source_names,
                         const CallOptions& options);

// With FileData::unchanged: whether the regular file at dest already is
// what its copy would leave (size, and modification time or bytes; mode,
// owner and times as kept; a source without attributes to set); by size
// and time found by the two entries' statuses alone. Counts it as left.
// false: the copy goes its usual way (which may still leave it).
bool LeftAsIs(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk);
// The same for a symbolic link to be recreated: the link at dest has the
// source link's size, owner and times, was written after the source link
// last changed, and the source has no attributes to set.
bool LinkLeftAsIs(const std::string& src, const std::string& dest, const CallOptions& options, const Walk& walk);

// With DryRun, an entry that is not a directory (nor a link followed): its
// source resolved and opened as its copy would, its destination checked,
// and its report filled in; nothing is written.
Error planEntry(const std::string& src, const std::string& dest, const FileStatus& listed, const CallOptions& options,
                const Walk& walk);

// With DryRun: none when a new entry could be made at dest (its directory
// is writable, or would be made), else the failure of call on dest.
Error CheckWritableParent(const std::string& dest, const char* call);

}  // namespace treecopy::internal
