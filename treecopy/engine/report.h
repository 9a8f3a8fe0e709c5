// What the copy tells OnEntry: one report per entry, filled in by the step
// that decides what becomes of it and told once, where the entry ends. Not
// part of the public interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "treecopy/engine/call.h"
#include "treecopy/error.h"
#include "treecopy/options.h"

namespace treecopy::internal {

// One entry's report while its copy runs. The dispatch makes it when the
// caller listens, and tells it when the entry ends; the kinds fill it in.
// Until a step decides otherwise, nothing was done (an entry gone since it
// was listed is left out).
struct Note {
  Done what = Done::LeftOut;
  Why why = Why::None;
  uint32_t mode = 0;  // the kind (S_IFMT bits) of what is copied
  std::string backup;
  FileDataReport bytes;
  bool file_data = false;  // bytes is set
  // A followed link's target failed (its outcome may have been forgiven
  // by OnError on the way back): the link's report tells it.
  Error failure;
  bool told = false;  // told already (a directory, once made or merged into)
  // The entry as the report names it: a followed link's own paths.
  const std::string* src = nullptr;
  const std::string* dest = nullptr;
};

// The kind a report names for the S_IFMT bits of mode.
EntryKind KindOf(uint32_t mode);

// Tells OnEntry, when set, what became of the entry note is about.
void Tell(const CallOptions& options, Note& note, const Error& error = Error());

// Tell for an entry that ended well, whose paths the caller is done with.
void TellDone(const CallOptions& options, Note& note, std::string src, std::string dest);

// Records what the copy did (or, in a dry run, would do) in note, if any.
inline void Decide(Note* note, Done what, Why why = Why::None) {
  if (note == nullptr) return;
  note->what = what;
  note->why = why;
}

// Tells OnEntry of path removed at the destination (a dry run: that it
// would be). Removals get this as their callback, or nothing when nobody
// listens.
std::function<void(const std::string&)> RemovalTeller(const CallOptions& options, Why why);
void TellRemoved(const CallOptions& options, const std::string& path, Why why, uint32_t mode = 0);
// Tells OnEntry of the extra directory path left because it holds what
// existing.keep_extra kept (LeftOut, Why::Kept).
void TellKept(const CallOptions& options, const std::string& path);

}  // namespace treecopy::internal
