/*
 * Turns argv into a CommandLine, or into the first usage error met. ParseCommandLine lets
 * getopt_long split the words, and TakeOption stores each option as it comes, so where two options
 * write one field the later one wins. Helpers below it return an error text, empty on success, and
 * that text travels up unchanged into ParsedCommandLine::error. What depends on several options
 * waits until the loop is over: first the kind of backup, then the operands, then the check for
 * options that exclude each other. FollowsLinks and DefaultBackupSuffix stand outside the parsing
 * and serve other code too.
 */
#include "src/cli/command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "src/cli/quote.h"

namespace treecopy_cli {

namespace {

// Long options without a short form.
enum : int {
  // Starts above the range of a character, so these values cannot collide with the option letters,
  // '?' or ':' that getopt_long also returns. ParseCommandLine relies on the same boundary when it
  // reads optopt.
  kPreserve = 256,
  kNoPreserve,
  kExclude,
  kExcludeFrom,
  kDryRun,
  kFsync,
  kOnExistingDir,
  kJson,
  kFailFast,
  kProgress,
  kHelp,
  kVersion,
  kUpdate,
  kBackup,
  kRemoveDestination,
  kParents,
  kCopyContents,
  kKeepDirectorySymlink,
  kStripTrailingSlashes,
  kAttributesOnly,
  kContext,
  kSparse,
  kReflink,
  kDebug,
  kSkipUnchanged,
  kChecksum,
  kInplace,
  kDelete,
  kDeleteExcluded,
};

// A fourth field that is a letter sends the long option to the same case in TakeOption as its
// short form. An optional_argument counts only when joined with '=': "--backup=simple" passes the
// word, while "--backup simple" passes null and leaves "simple" as an operand. The null entry at
// the end stops both getopt_long and the loop in UnknownLongOption.
const struct option kLongOptions[] = {
    {"archive", no_argument, nullptr, 'a'},
    {"recursive", no_argument, nullptr, 'R'},
    {"no-dereference", no_argument, nullptr, 'P'},
    {"dereference", no_argument, nullptr, 'L'},
    {"preserve", optional_argument, nullptr, kPreserve},
    {"no-preserve", required_argument, nullptr, kNoPreserve},
    {"force", no_argument, nullptr, 'f'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"verbose", no_argument, nullptr, 'v'},
    {"target-directory", required_argument, nullptr, 't'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"jobs", required_argument, nullptr, 'j'},
    {"exclude", required_argument, nullptr, kExclude},
    {"exclude-from", required_argument, nullptr, kExcludeFrom},
    {"dry-run", no_argument, nullptr, kDryRun},
    {"fsync", no_argument, nullptr, kFsync},
    {"on-existing-dir", required_argument, nullptr, kOnExistingDir},
    {"json", no_argument, nullptr, kJson},
    {"fail-fast", no_argument, nullptr, kFailFast},
    {"progress", optional_argument, nullptr, kProgress},
    {"quiet", no_argument, nullptr, 'q'},
    {"update", optional_argument, nullptr, kUpdate},
    {"backup", optional_argument, nullptr, kBackup},
    {"suffix", required_argument, nullptr, 'S'},
    {"interactive", no_argument, nullptr, 'i'},
    {"remove-destination", no_argument, nullptr, kRemoveDestination},
    {"link", no_argument, nullptr, 'l'},
    {"symbolic-link", no_argument, nullptr, 's'},
    {"parents", no_argument, nullptr, kParents},
    {"one-file-system", no_argument, nullptr, 'x'},
    {"copy-contents", no_argument, nullptr, kCopyContents},
    {"keep-directory-symlink", no_argument, nullptr, kKeepDirectorySymlink},
    {"strip-trailing-slashes", no_argument, nullptr, kStripTrailingSlashes},
    {"attributes-only", no_argument, nullptr, kAttributesOnly},
    {"context", optional_argument, nullptr, kContext},
    {"sparse", required_argument, nullptr, kSparse},
    {"reflink", optional_argument, nullptr, kReflink},
    {"debug", no_argument, nullptr, kDebug},
    {"skip-unchanged", no_argument, nullptr, kSkipUnchanged},
    {"checksum", no_argument, nullptr, kChecksum},
    {"inplace", no_argument, nullptr, kInplace},
    {"delete", no_argument, nullptr, kDelete},
    {"delete-excluded", no_argument, nullptr, kDeleteExcluded},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The leading ':' lets a missing argument be told from an unknown option.
const char kShortOptions[] = ":abdfHij:lLnpPqrRsS:t:TuvxZ";

// Filled by position, so the count must follow the fields of Preserve: a field added there keeps
// its default of false until another "on" is added here.
void SetAll(Preserve* p, bool on) { *p = Preserve{on, on, on, on, on}; }

std::string InvalidArgument(const std::string& value, const std::string& option) {
  return "invalid argument " + Quote(value) + " for '--" + option + "'";
}

// The valid words of a list, as cp lists them: one line per meaning, the
// words of one meaning side by side.
template <typename T>
std::string ValidWords(std::initializer_list<std::pair<const char*, T>> values) {
  // Only neighbours are compared, so words of one meaning must stand side by side in the caller's
  // list to share a line. In the backup list "none" and "off" share one, and "simple" starts the
  // next.
  std::string valid = "\nValid arguments are:";
  const T* last = nullptr;
  for (const auto& [name, value] : values) {
    valid += (last != nullptr && *last == value ? ", " : "\n  - ") + Quote(name);
    // Points into the caller's initializer list, whose elements outlive the loop.
    last = &value;
  }
  return valid;
}

// An argument that is one of a list of words, or an abbreviation of words
// of one meaning; *choice is its meaning. The error ("invalid", or
// "ambiguous" for an abbreviation of several) lists the valid words.
template <typename T>
std::string Choose(const char* arg, const std::string& what, std::initializer_list<std::pair<const char*, T>> values,
                   T* choice) {
  // Leaves *choice alone unless a single meaning is settled on, so a failed option does not
  // disturb the value already there.
  const std::string word = arg;
  std::optional<T> found;
  bool ambiguous = false;
  for (const auto& [name, value] : values) {
    // A full match wins at once, whatever longer words begin with it: for --update, "none" is
    // taken although "none-fail" starts the same way, while "non" fits both and is ambiguous.
    if (word == name) {
      *choice = value;
      return "";
    }
    if (!std::string_view(name).starts_with(word)) continue;
    // Several matches are fine as long as they mean the same. An empty word begins every name, so
    // it is ambiguous in a list with more than one meaning.
    if (found && *found != value) ambiguous = true;
    if (!found) found = value;
  }
  if (found && !ambiguous) {
    *choice = *found;
    return "";
  }
  return std::string(ambiguous ? "ambiguous" : "invalid") + " argument " + Quote(word) + " for " + what +
         ValidWords(values);
}

// What a word of the list stands for. kContext is a valid word with no field in Preserve, and kAll
// stands for the five fields together.
enum class Kept { kMode, kTimestamps, kOwnership, kLinks, kContext, kXattr, kAll };

// Applies a --preserve or --no-preserve list (its words as cp takes them,
// abbreviations too); the error names the bad word.
std::string ApplyPreserveList(const std::string& list, bool on, const std::string& option, CommandLine* line) {
  // Words take effect from left to right on top of what earlier options set, so "--preserve=all
  // --no-preserve=links" keeps everything but links. Words before a bad one have already been
  // applied when the error is returned; the caller stops parsing then.
  std::stringstream words(list);
  std::string word;
  // An empty list is one empty word, as cp reads it.
  bool any = false;
  // The second condition forces one pass for an empty list, whose empty word Choose then rejects
  // as ambiguous. An empty word in the middle, as in "mode,,links", is rejected the same way, but
  // a single trailing comma yields no further word.
  while (std::getline(words, word, ',') || !any) {
    any = true;
    Kept kept = Kept::kAll;
    if (std::string error = Choose<Kept>(word.c_str(), "'--" + option + "'",
                                         {{"mode", Kept::kMode},
                                          {"timestamps", Kept::kTimestamps},
                                          {"ownership", Kept::kOwnership},
                                          {"links", Kept::kLinks},
                                          {"context", Kept::kContext},
                                          {"xattr", Kept::kXattr},
                                          {"all", Kept::kAll}},
                                         &kept);
        !error.empty()) {
      return error;
    }
    // Collects the fields this one word names, so that the fields it does not name stay as they
    // were.
    Preserve named;
    switch (kept) {
      case Kept::kAll:
        SetAll(&named, true);
        break;
      case Kept::kMode:
        named.mode = true;
        break;
      case Kept::kOwnership:
        named.ownership = true;
        break;
      case Kept::kTimestamps:
        named.timestamps = true;
        break;
      case Kept::kLinks:
        named.links = true;
        break;
      case Kept::kXattr:
        named.xattr = true;
        break;
      case Kept::kContext:
        continue;  // no security contexts here: nothing to keep
    }
    // "all" keeps extended attributes where the destination can hold them;
    // only "xattr" by name makes a failure an error.
    const bool all = kept == Kept::kAll;
    // Sets a named field in both preserve and required. With on false both are cleared, so a later
    // --no-preserve also withdraws the demand that a failure be an error.
    auto apply = [&](bool Preserve::*field) {
      if (!(named.*field)) return;
      line->preserve.*field = on;
      line->required.*field = on && !(all && field == &Preserve::xattr);
    };
    // Only a word that covers the mode touches this: "--no-preserve=mode" and "--no-preserve=all"
    // turn default modes on, and "--preserve=mode" turns them off again.
    if (named.mode) line->default_modes = !on;
    for (bool Preserve::*field :
         {&Preserve::mode, &Preserve::ownership, &Preserve::timestamps, &Preserve::links, &Preserve::xattr}) {
      apply(field);
    }
  }
  return "";
}

// Settles line->backup from the last CONTROL given, or from VERSION_CONTROL when arg is null. An
// empty "--backup=" is not null, so it means "existing" without a look at the environment.
std::string ParseBackup(const char* arg, CommandLine* line) {
  const bool from_environment = arg == nullptr;
  if (arg == nullptr) arg = std::getenv("VERSION_CONTROL");
  if (arg == nullptr || *arg == '\0') {
    line->backup = Backup::kExisting;
    return "";
  }
  // The error names where the word came from, since a bad VERSION_CONTROL is not to be found on
  // the command line. Abbreviations work here too: "nu" is numbered, but "n" begins words of four
  // meanings and is ambiguous.
  return Choose<Backup>(arg, from_environment ? "'$VERSION_CONTROL'" : "'backup type'",
                        {{"none", Backup::kNone},
                         {"off", Backup::kNone},
                         {"simple", Backup::kSimple},
                         {"never", Backup::kSimple},
                         {"existing", Backup::kExisting},
                         {"nil", Backup::kExisting},
                         {"numbered", Backup::kNumbered},
                         {"t", Backup::kNumbered}},
                        &line->backup);
}

// A line of a pattern file as a pattern: surrounding blanks (and a CR)
// dropped; "" for a blank line or a # comment.
std::string_view PatternOfLine(std::string_view line) {
  // The CR is in the set so that files with CRLF line ends give the same patterns.
  constexpr std::string_view kBlanks = " \t\r\v\f";
  const size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos || line[first] == '#') return {};
  // The second search cannot fail, because a character that is no blank was found above. For two
  // spaces, "a b" and a space, first is 2 and the last is 4, so 4 - 2 + 1 = 3 characters remain.
  // The result points into line and must be copied before line changes.
  return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
}

// Adds the patterns of file, one a line, as a .dockerignore holds them; an
// empty text on success, else the error.
std::string ReadExcludes(const std::string& path, std::vector<std::string>* excludes) {
  std::ifstream in(path);
  if (!in) return "cannot read " + Quote(path) + ": " + std::strerror(errno);
  std::string line;
  // first is true for the opening line only, the one place a byte-order mark is looked for. Left
  // in, the mark would become part of the first pattern, or hide the # of a comment.
  for (bool first = true; std::getline(in, line); first = false) {
    std::string_view text = line;
    if (first && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark
    // Appended behind what is there, so patterns of --exclude and --exclude-from stay in
    // command-line order. emplace_back makes a string of its own, which the next getline cannot
    // overwrite.
    if (const std::string_view pattern = PatternOfLine(text); !pattern.empty()) excludes->emplace_back(pattern);
  }
  // The loop also ends at a plain end of file, so only bad() tells a read error. Patterns read
  // before the error stay in the list.
  return in.bad() ? "cannot read " + Quote(path) + ": " + std::strerror(errno) : "";
}

std::string ParseJobs(const char* text, int64_t* jobs) {
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  // Each test catches another input: errno a number too large for long long, end == text no digits
  // at all, as in "" or "abc", and *end something after the digits, as in "4x". *jobs is written
  // only after all of them pass.
  if (errno != 0 || end == text || *end != '\0' || n < 1 || n > 100000) {
    return "invalid number of jobs: " + Quote(text) + " (1 to 100000)";
  }
  *jobs = n;
  return "";
}

// Handles one option; an empty text, or the usage error.
std::string TakeOption(int c, const char* arg, CommandLine* line) {
  // For options declared with required_argument arg is never null here; for optional ones null
  // means no "=WORD" was given, and each such case picks its own default.
  switch (c) {
    case 'a':
      line->recursive = true;
      line->follow = FollowLinks::kNever;
      // Sets preserve but not required, so what -a implies is kept without a failure being made an
      // error by name.
      SetAll(&line->preserve, true);
      line->default_modes = false;
      return "";
    case 'd':
      line->follow = FollowLinks::kNever;
      // Adds links to what is already kept, and unlike -a neither descends into directories nor
      // changes the other fields.
      line->preserve.links = true;
      return "";
    case 'p':
      line->preserve.mode = line->preserve.ownership = line->preserve.timestamps = true;
      line->default_modes = false;
      return "";
    case 'r':
    case 'R':
      line->recursive = true;
      return "";
    case 'P':
      line->follow = FollowLinks::kNever;
      return "";
    case 'L':
      line->follow = FollowLinks::kAlways;
      return "";
    case 'H':
      line->follow = FollowLinks::kNamedOnly;
      return "";
    case 'f':
      line->force = true;
      return "";
    case 'n':
      // Shares one field with -i, so "-n -i" asks and "-i -n" skips.
      line->existing = Existing::kSkip;
      return "";
    case 'i':
      line->existing = Existing::kAsk;
      return "";
    case 'u':
      line->update = Update::kOlder;
      return "";
    case kUpdate:
      if (arg == nullptr) {
        line->update = Update::kOlder;
        return "";
      }
      return Choose<Update>(
          arg, "'--update'",
          {{"all", Update::kAll}, {"none", Update::kNone}, {"none-fail", Update::kNoneFail}, {"older", Update::kOlder}},
          &line->update);
    // Backups are asked for by -b, --backup or -S; their kind is settled
    // once every option is read, from the last --backup=CONTROL (or
    // VERSION_CONTROL), as cp settles it.
    case 'b':
      line->backups_asked = true;
      return "";
    case kBackup:
      line->backups_asked = true;
      // A bare --backup leaves an earlier word in force: "--backup=simple --backup" still means
      // simple.
      if (arg != nullptr) line->backup_control = arg;
      return "";
    case 'S':
      line->backups_asked = true;
      line->backup_suffix = arg;
      return "";
    case kRemoveDestination:
      line->remove_destination = true;
      return "";
    case 'l':
      line->hard_link = true;
      return "";
    case 's':
      line->symbolic_link = true;
      return "";
    case kParents:
      line->parents = true;
      return "";
    case 'x':
      line->one_file_system = true;
      return "";
    case kCopyContents:
      line->copy_contents = true;
      return "";
    case kKeepDirectorySymlink:
      line->keep_directory_symlink = true;
      return "";
    case kStripTrailingSlashes:
      line->strip_trailing_slashes = true;
      return "";
    case kAttributesOnly:
      line->attributes_only = true;
      return "";
    case 'Z':
      return "";  // the default context is all there is without SELinux
    case kContext:
      if (arg != nullptr) line->warnings.push_back("ignoring --context; it requires an SELinux-enabled kernel");
      return "";
    case kSparse:
      return Choose<Sparse>(arg, "'--sparse'",
                            {{"never", Sparse::kNever}, {"auto", Sparse::kAuto}, {"always", Sparse::kAlways}},
                            &line->sparse);
    case kReflink:
      if (arg == nullptr) {
        // A bare --reflink is the strict form, not the default kAuto, so Contradiction holds it to
        // --sparse=auto.
        line->reflink = Reflink::kAlways;
        return "";
      }
      return Choose<Reflink>(arg, "'--reflink'",
                             {{"auto", Reflink::kAuto}, {"always", Reflink::kAlways}, {"never", Reflink::kNever}},
                             &line->reflink);
    case kDebug:
      line->debug = true;
      return "";
    case kSkipUnchanged:
      line->skip_unchanged = true;
      return "";
    case kChecksum:
      // DataBy looks at checksum only when skip_unchanged is set, so the option must turn on both.
      line->checksum = line->skip_unchanged = true;
      return "";
    case kInplace:
      line->inplace = true;
      return "";
    case kDelete:
      line->delete_extra = true;
      return "";
    case kDeleteExcluded:
      // Implies --delete as well, so the user need not give both.
      line->delete_extra = line->delete_excluded = true;
      return "";
    case 'v':
      line->verbose = true;
      return "";
    case 'q':
      line->quiet = true;
      return "";
    case 't':
      line->target_directory = arg;
      return "";
    case 'T':
      line->no_target_directory = true;
      return "";
    case 'j':
      return ParseJobs(arg, &line->jobs);
    case kPreserve:
      // Goes through the list code, so unlike -p a bare --preserve also marks these three as
      // required.
      return ApplyPreserveList(arg != nullptr ? arg : "mode,ownership,timestamps", true, "preserve", line);
    case kNoPreserve:
      return ApplyPreserveList(arg, false, "no-preserve", line);
    case kExclude:
      line->excludes.push_back(arg);
      return "";
    case kExcludeFrom:
      return ReadExcludes(arg, &line->excludes);
    case kDryRun:
      line->dry_run = true;
      return "";
    case kFsync:
      line->fsync = true;
      return "";
    case kOnExistingDir:
      // Compared in full, unlike the words given to Choose: "--on-existing-dir=rep" is an error.
      if (std::strcmp(arg, "merge") == 0) {
        line->on_existing_dir = ExistingDir::kMerge;
      } else if (std::strcmp(arg, "replace") == 0) {
        line->on_existing_dir = ExistingDir::kReplace;
      } else if (std::strcmp(arg, "leave") == 0) {
        line->on_existing_dir = ExistingDir::kLeave;
      } else {
        return InvalidArgument(arg, "on-existing-dir") + " (merge, replace or leave)";
      }
      return "";
    case kJson:
      line->json = true;
      return "";
    case kFailFast:
      line->fail_fast = true;
      return "";
    case kProgress:
      if (arg == nullptr || std::strcmp(arg, "auto") == 0) {
        line->progress = ProgressWhen::kAuto;
      } else if (std::strcmp(arg, "always") == 0) {
        line->progress = ProgressWhen::kAlways;
      } else if (std::strcmp(arg, "never") == 0) {
        line->progress = ProgressWhen::kNever;
      } else {
        return InvalidArgument(arg, "progress") + " (auto, always or never)";
      }
      return "";
    case kHelp:
      // Only noted. Parsing goes on, so a bad option after --help still ends in a usage error.
      line->help = true;
      return "";
    case kVersion:
      line->version = true;
      return "";
    default:
      // Reached when an option stands in one of the tables but has no case above; a new option
      // needs both.
      return "internal error: option " + std::to_string(c);
  }
}

// "unrecognized option" for a word that names no long option, or, as
// getopt_long's own message has it, "ambiguous" with the possibilities.
std::string UnknownLongOption(const std::string& word) {
  // Cuts off the dashes and any "=VALUE": in "--foo=bar" the '=' is at 5, so 5 - 2 = 3 characters,
  // "foo", are taken. The word must hold at least the two dashes, or substr throws.
  const std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
  std::string possibilities;
  int matches = 0;
  for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
    // Collects the options that begin with name, in table order. "--no" fits no-dereference,
    // no-preserve, no-clobber and no-target-directory, so it is reported as ambiguous with those
    // four.
    if (word.size() > 2 && std::strncmp(o->name, name.c_str(), name.size()) == 0) {
      possibilities += " '--" + std::string(o->name) + "'";
      ++matches;
    }
  }
  if (matches > 1) return "option '--" + name + "' is ambiguous; possibilities:" + possibilities;
  return "unrecognized option " + Quote(word);
}

// Options that cannot go together, as cp words them; "" when none.
std::string Contradiction(const CommandLine& line) {
  // Asked for at all, as cp checks it (--backup=none too).
  if (line.backups_asked && line.existing == Existing::kSkip) {
    return "options --backup and --no-clobber are mutually exclusive";
  }
  // Only an explicit "always" conflicts; with the default kAuto any --sparse word is accepted.
  if (line.reflink == Reflink::kAlways && line.sparse != Sparse::kAuto) {
    return "--reflink can be used only with --sparse=auto";
  }
  if (line.hard_link && line.symbolic_link) return "cannot make both hard and symbolic links";
  return "";
}

}  // namespace

std::string DefaultBackupSuffix() {
  // Also the default initializer of CommandLine::backup_suffix, so the environment is read
  // whenever a CommandLine is made, and -S then replaces the value.
  const char* suffix = std::getenv("SIMPLE_BACKUP_SUFFIX");
  // A suffix that names another place is no suffix.
  if (suffix == nullptr || *suffix == '\0' || std::strchr(suffix, '/') != nullptr) return "~";
  return suffix;
}

bool FollowsLinks(const CommandLine& line, bool named) {
  // An explicit choice decides alone; only kDefault looks at other options. There a named link is
  // followed in a plain copy but not with -R, and with -l links are followed inside a tree as
  // well.
  switch (line.follow) {
    case FollowLinks::kAlways:
      return true;
    case FollowLinks::kNamedOnly:
      return named;
    case FollowLinks::kNever:
      return false;
    case FollowLinks::kDefault:
      // As cp: without -r a named link is read through; hard links are
      // made to what links lead to.
      return line.hard_link || (named && !line.recursive);
  }
  return false;
}

// On an error the returned line is only partly filled, so error has to be looked at first.
// getopt_long keeps its state in globals and may reorder argv, so two calls must not overlap.
ParsedCommandLine ParseCommandLine(int argc, char** argv) {
  ParsedCommandLine parsed;
  // Stops getopt_long from printing its own messages; the errors are worded below and returned.
  opterr = 0;
  // Starts the scan at the first argument, past the program name, whatever an earlier scan left in
  // the global.
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    // The word getopt_long just read (an unknown long option names itself).
    const std::string word = optind > 0 && optind - 1 < argc ? argv[optind - 1] : "";
    if (c == '?') {
      // optopt holds the letter of an unknown short option and is 0 for an unknown or ambiguous
      // long one, which is then looked up by its word.
      parsed.error = optopt != 0 ? "invalid option -- '" + std::string(1, static_cast<char>(optopt)) + "'"
                                 : UnknownLongOption(word);
      return parsed;
    }
    if (c == ':') {
      // Values from 256 up belong to long options without a letter, which have to be named by
      // their word. One that has a letter, such as --jobs, is reported by that letter.
      parsed.error = optopt != 0 && optopt < 256
                         ? "option requires an argument -- '" + std::string(1, static_cast<char>(optopt)) + "'"
                         : "option " + Quote(word) + " requires an argument";
      return parsed;
    }
    parsed.error = TakeOption(c, optarg, &parsed.line);
    if (!parsed.error.empty()) return parsed;
  }
  // Waits for the end of the loop because a later option may still bring a CONTROL: in "-b
  // --backup=numbered" VERSION_CONTROL must not be consulted. When no backup is asked for, the
  // variable is ignored and backup stays kNone.
  if (parsed.line.backups_asked) {
    const std::optional<std::string>& control = parsed.line.backup_control;
    parsed.error = ParseBackup(control ? control->c_str() : nullptr, &parsed.line);
    if (!parsed.error.empty()) return parsed;
  }
  // getopt_long has by now moved the operands behind the options, or stopped at "--", so
  // everything from optind on is an operand. Their number is not checked here.
  for (int i = optind; i < argc; ++i) parsed.line.operands.push_back(argv[i]);
  // Comes last because it judges final values: "-b -n -i" passes, since -i has replaced the skip
  // that -n asked for.
  parsed.error = Contradiction(parsed.line);
  return parsed;
}

}  // namespace treecopy_cli
