#include "src/cli/overwrite.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "src/cli/plan.h"
#include "src/cli/quote.h"
#include "treecopy/path.h"

namespace treecopy_cli {

namespace {

// The highest N of the backups "NAME.~N~" beside path; 0 when there are none.
long HighestBackupNumber(const std::string& path) {
  const std::string dir = treecopy::ParentPath(path);
  const std::string prefix = SourceName(path) + ".~";
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  long highest = 0;
  if (!d) return 0;
  while (const struct dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with('~') || name.size() <= prefix.size() + 1) continue;
    const std::string digits(name.substr(prefix.size(), name.size() - prefix.size() - 1));
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') continue;
    highest = std::max(highest, std::strtol(digits.c_str(), nullptr, 10));
  }
  return highest;
}

// The permission bits as ls shows them ("r--r--r--").
std::string ModeLetters(mode_t mode) {
  std::string letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if ((mode & (0400 >> i)) == 0) letters[i] = '-';
  }
  auto special = [&](mode_t bit, int at, char with_x) {
    if ((mode & bit) != 0) letters[at] = letters[at] == 'x' ? with_x : static_cast<char>(with_x - 'a' + 'A');
  };
  special(S_ISUID, 2, 's');
  special(S_ISGID, 5, 's');
  special(S_ISVTX, 8, 't');
  return letters;
}

// The question -i asks about the entry st at dest: an entry the user may
// not write is named so, as cp does.
std::string Question(const CommandLine& line, const struct stat& st, const std::string& dest,
                     const std::string& shown) {
  if (S_ISLNK(st.st_mode) || ::access(dest.c_str(), W_OK) == 0) return "overwrite " + Quote(shown) + "? ";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (line.force) {
    return "replace " + Quote(shown) + ", overriding mode " + octal + " (" + ModeLetters(st.st_mode) + ")? ";
  }
  return "unwritable " + Quote(shown) + " (mode " + octal + ", " + ModeLetters(st.st_mode) + "); try anyway? ";
}

// -i: asks on standard error, reads one line of standard input; yes when it
// starts with 'y' or 'Y'. One question at a time.
bool Ask(Report& report, const std::string& question) {
  static std::mutex asking;
  std::lock_guard<std::mutex> lock(asking);
  report.Prompt(question);
  std::string answer;
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') answer += c;
  const size_t first = answer.find_first_not_of(" \t");
  return first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
}

bool Older(const struct stat& dest_st, const struct stat& src_st) {
  if (dest_st.st_mtim.tv_sec != src_st.st_mtim.tv_sec) return dest_st.st_mtim.tv_sec < src_st.st_mtim.tv_sec;
  return dest_st.st_mtim.tv_nsec < src_st.st_mtim.tv_nsec;
}

}  // namespace

bool DecidesOverwrites(const CommandLine& line) {
  return line.existing != Existing::kReplace || line.update != Update::kAll || line.backup != Backup::kNone ||
         line.remove_destination || ((line.hard_link || line.symbolic_link) && line.force);
}

std::string BackupName(const CommandLine& line, const std::string& dest) {
  switch (line.backup) {
    case Backup::kNone:
      return "";
    case Backup::kSimple:
      return dest + line.backup_suffix;
    case Backup::kNumbered:
    case Backup::kExisting: {
      const long highest = HighestBackupNumber(dest);
      if (highest == 0 && line.backup == Backup::kExisting) return dest + line.backup_suffix;
      return dest + ".~" + std::to_string(highest + 1) + "~";
    }
  }
  return "";
}

namespace {

// Whether dest's simple backup would be the source itself (src, named
// "NAME~" beside a dest "NAME"): backing up would put dest's bytes in its
// place. Numbered backups never take that name.
bool BackupIsSource(const CommandLine& line, const struct stat& src_st, const std::string& src,
                    const std::string& dest) {
  if (line.backup == Backup::kNumbered) return false;
  if (SourceName(src) != SourceName(dest) + line.backup_suffix) return false;
  struct stat st;
  const std::string simple = dest + line.backup_suffix;
  return ::stat(simple.c_str(), &st) == 0 && st.st_dev == src_st.st_dev && st.st_ino == src_st.st_ino;
}

// Whether what stands at dest (st, not followed) is a link that leads to
// the source, which cp refuses (LinksToSource) before -u or -i decide.
bool LinkToSource(const CommandLine& line, const struct stat& st, const struct stat& src_st, const std::string& dest) {
  using LinkToSource = treecopy::AtTheDestination::LinkToSource;
  const LinkToSource refused = LinksToSource(line);
  if (!S_ISLNK(st.st_mode) || S_ISDIR(src_st.st_mode) || S_ISLNK(src_st.st_mode) ||
      refused == LinkToSource::Replaced || (!S_ISREG(src_st.st_mode) && refused != LinkToSource::AnyRefused)) {
    return false;
  }
  struct stat end;
  return ::stat(dest.c_str(), &end) == 0 && end.st_dev == src_st.st_dev && end.st_ino == src_st.st_ino;
}

}  // namespace

treecopy::AtTheDestination::LinkToSource LinksToSource(const CommandLine& line) {
  using LinkToSource = treecopy::AtTheDestination::LinkToSource;
  if (line.delete_extra || line.symbolic_link || line.hard_link || line.backup != Backup::kNone ||
      line.remove_destination || line.existing == Existing::kSkip || line.update == Update::kNone) {
    return LinkToSource::Replaced;
  }
  return line.follow == FollowLinks::kAlways ? LinkToSource::FileRefused : LinkToSource::AnyRefused;
}

Overwrite BeforeOverwrite(const CommandLine& line, Report& report, const struct stat& src_st, const std::string& src,
                          const std::string& dest, const std::string& shown) {
  Overwrite outcome;
  struct stat st;
  if (S_ISDIR(src_st.st_mode) || ::lstat(dest.c_str(), &st) != 0) return outcome;
  // Where bytes are written, a link that leads nowhere is nothing there,
  // as cp looks at it: -n, -u and -i do not leave it (the copy replaces it).
  if (S_ISLNK(st.st_mode) && S_ISREG(src_st.st_mode) && !line.symbolic_link && !line.hard_link &&
      line.backup == Backup::kNone && !line.remove_destination) {
    struct stat end;
    if (::stat(dest.c_str(), &end) != 0 && errno == ENOENT) return outcome;
  }
  if (LinkToSource(line, st, src_st, dest)) {
    outcome.error = treecopy::Error::Text(Quote(src) + " and " + Quote(shown) + " are the same file");
    return outcome;
  }
  if (line.existing == Existing::kSkip || line.update == Update::kNone ||
      (line.update == Update::kOlder && !Older(st, src_st))) {
    outcome.skip = true;
    return outcome;
  }
  if (line.update == Update::kNoneFail) {
    outcome.error = treecopy::Error::Text("not replacing " + Quote(shown));
    return outcome;
  }
  if (line.existing == Existing::kAsk && !Ask(report, Question(line, st, dest, shown))) {
    outcome.skip = true;
    return outcome;
  }
  // A directory there: the copy refuses it.
  if (S_ISDIR(st.st_mode)) return outcome;
  if (line.backup != Backup::kNone) {
    if (BackupIsSource(line, src_st, src, dest)) {
      outcome.error =
          treecopy::Error::Text("backing up " + Quote(shown) + " might destroy source;  " + Quote(src) + " not copied");
      return outcome;
    }
    outcome.backup = BackupName(line, dest);
    if (!line.dry_run && ::rename(dest.c_str(), outcome.backup.c_str()) != 0) {
      outcome.error = treecopy::Error::Path("rename", dest, errno).About("backup", dest);
      outcome.backup.clear();
    }
    return outcome;
  }
  // Links are made only where nothing is: -f clears the way, as cp.
  const bool clears = line.remove_destination || ((line.hard_link || line.symbolic_link) && line.force);
  if (clears) {
    if (!line.dry_run && ::unlink(dest.c_str()) != 0 && errno != ENOENT) {
      outcome.error = treecopy::Error::Path("unlink", dest, errno).About("unlinkat", dest);
      return outcome;
    }
    if (line.verbose || line.dry_run) report.Removed(shown);
  }
  return outcome;
}

}  // namespace treecopy_cli
