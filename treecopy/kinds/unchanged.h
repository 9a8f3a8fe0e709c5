// What already stands at an entry's destination and equals what its copy
// would make (FileData::unchanged): the tests that leave it as it is, and
// which of its attributes already are the source's. Not part of the public
// interface.
#pragma once

#include <sys/stat.h>

#include <string>

#include "treecopy/base/at.h"
#include "treecopy/base/syscall.h"
#include "treecopy/kinds/time_precision.h"
#include "treecopy/metadata/xattrs.h"
#include "treecopy/options.h"

namespace treecopy::internal {

// A regular file at the destination found equal to its source.
struct StandingFile {
  struct stat st {};  // its status
  UniqueFd fd;        // open for reading once it has been read or must be changed
};

// Whether the regular file whose status is there may be left as the copy
// of the regular file whose status is src: of one name (a file of more is
// shared with what this copy does not know of), or, with the source's names
// kept together (names_kept), of at least as many names as a source of more
// (the copy of the same group, whose other names the copy links anew or
// finds linked); not the source itself; of the same size and, by
// SameSizeAndTime, the same modification time (by SameContents the bytes
// are compared apart). The one test that both the listing's quick look and
// a file's own copy ask.
// precision: the nanoseconds the destination's times are kept to (a time
// set there is the source's cut down to a multiple of it).
bool MayStandUnchanged(const struct stat& src, const struct stat& there, Unchanged how, bool names_kept,
                       int64_t precision = 1);

// Whether the entry at `at` (dest) is a regular file of one name, not the
// source itself nor reached through a link, that equals the source (open
// as src_fd, with status src_st) as how asks: the same size and
// modification time, or the same size and bytes. Nothing is written; any
// failure to look or to read counts as not equal (the copy then meets it in
// its own words). Fills *there when equal.
// precisions, when given: where the precision of the destination's times is
// looked up (and, with may_write, looked for) should its time be the
// source's cut down.
bool FindUnchangedFile(At at, const std::string& dest, int src_fd, const std::string& src, const struct stat& src_st,
                       Unchanged how, bool names_kept, StandingFile* there, TimePrecisions* precisions = nullptr,
                       bool may_write = false);

// The precision there's times are kept at, where it matters: 1 unless its
// modification time may be src's cut down, when it is looked up (or, with
// may_write, looked for) in precisions.
int64_t PrecisionOf(const struct stat& src, const struct stat& there, At at, const std::string& dest,
                    TimePrecisions& precisions, bool may_write);

// Opens the standing file at `at` for reading and for setting its
// attributes (never through a link, never blocking), and checks that it is
// still the file st describes. Invalid when it cannot be, or is not.
UniqueFd OpenStandingFile(At at, const struct stat& st);

// Whether the access and modification times there are those src's copy
// gets, at precision (nanoseconds).
bool SameTimes(const struct stat& src, const struct stat& there, int64_t precision = 1);

// Whether a link's times there are those its copy would get from src: to the
// nanosecond (to_the_nanosecond), else rounded up to the microsecond.
bool SameLinkTimes(const struct stat& src, const struct stat& there, bool to_the_nanosecond);

// Reads the whole text of the link at; returns 0 or the errno.
int ReadLinkText(At at, std::string* text);

// Whether the entry at `at` is a symbolic link with text; fills *there.
bool SameLinkThere(At at, const std::string& text, struct stat* there);

// Whether the entry at `at` is a node of src's kind (a pipe, a socket, or a
// device of the same number), not followed through a link; fills *there.
bool SameNodeThere(At at, const struct stat& src, struct stat* there);

}  // namespace treecopy::internal
