/*
 * Builds the reports handed to the caller's OnEntry hook. Tell and TellDone turn an entry's note
 * into a report through ReportOf, while removals and kept directories have no note and fill in a
 * report directly. Without a hook each of them returns before building anything.
 */
#include "treecopy/engine/report.h"

#include <sys/stat.h>

namespace treecopy::internal {

EntryKind KindOf(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return EntryKind::Directory;
    case S_IFLNK:
      return EntryKind::Symlink;
    case S_IFIFO:
      return EntryKind::Pipe;
    case S_IFSOCK:
      return EntryKind::Socket;
    case S_IFBLK:
    case S_IFCHR:
      return EntryKind::Device;
    // Regular files land here, and so does a mode without type bits, such as the 0 that
    // TellRemoved defaults to.
    default:
      return EntryKind::File;
  }
}

namespace {

// The report of note's entry, its paths left for the caller to fill in.
EntryReport ReportOf(const CallOptions& options, Note& note, const Error& error) {
  EntryReport report;
  // A failure overrides whatever the note had decided, reason included; the backup name and byte
  // counts are still passed on.
  report.what = error ? Done::Failed : note.what;
  report.why = error ? Why::None : note.why;
  report.kind = KindOf(note.mode);
  report.backup = note.backup;
  report.file_data = note.file_data;
  report.bytes = note.bytes;
  report.dry_run = options.DryRun;
  report.error = error;
  // Set before the hook runs, so a note counts as told even if OnEntry throws. With no hook it
  // stays false.
  note.told = true;
  return report;
}

}  // namespace

void Tell(const CallOptions& options, Note& note, const Error& error) {
  if (!options.OnEntry) return;
  EntryReport report = ReportOf(options, note, error);
  report.src = *note.src;
  report.dest = *note.dest;
  options.OnEntry(report);
}

// Ignores the note's own path pointers and moves the strings given here into the report.
void TellDone(const CallOptions& options, Note& note, std::string src, std::string dest) {
  if (!options.OnEntry) return;
  EntryReport report = ReportOf(options, note, Error());
  report.src = std::move(src);
  report.dest = std::move(dest);
  options.OnEntry(report);
}

void TellRemoved(const CallOptions& options, const std::string& path, Why why, uint32_t mode) {
  if (!options.OnEntry) return;
  EntryReport report;
  report.what = Done::Removed;
  report.why = why;
  report.kind = KindOf(mode);
  report.dest = path;
  report.dry_run = options.DryRun;
  options.OnEntry(report);
}

void TellKept(const CallOptions& options, const std::string& path) {
  if (!options.OnEntry) return;
  EntryReport report;
  report.what = Done::LeftOut;
  report.why = Why::Kept;
  report.kind = EntryKind::Directory;
  report.dest = path;
  report.dry_run = options.DryRun;
  options.OnEntry(report);
}

std::function<void(const std::string&)> RemovalTeller(const CallOptions& options, Why why) {
  if (!options.OnEntry) return nullptr;
  // Holds options by reference: the returned function must not outlive them.
  return [&options, why](const std::string& path) { TellRemoved(options, path, why); };
}

}  // namespace treecopy::internal
