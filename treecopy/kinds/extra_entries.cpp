// A mirror's last step for a directory: what its destination holds that
// the source directory does not is removed (existing.remove_extra), but for
// what existing.keep_extra keeps, at any depth.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "treecopy/base/dir_io.h"
#include "treecopy/engine/kinds.h"
#include "treecopy/path.h"

namespace treecopy::internal {

std::vector<std::string> SortedNames(const Listing& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) names.emplace_back(entries.Name(i));
  std::sort(names.begin(), names.end());
  return names;
}

Error FindExtraEntries(int dir_fd, const std::string& dest, const std::vector<std::string>& source_names,
                       const CallOptions& options, std::vector<ExtraEntry>* extra, bool whole_reads) {
  const int err = ForEachName(dir_fd, [&](const char* name, unsigned char type) {
    if (std::binary_search(source_names.begin(), source_names.end(), std::string_view(name))) return 0;
    bool is_dir = type == DT_DIR;
    struct stat st;
    // A file system that does not say an entry's kind: its status.
    if (type == DT_UNKNOWN && options.existing.keep_extra &&
        RetryEintr([&] { return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW); }) == 0) {
      is_dir = S_ISDIR(st.st_mode);
    }
    extra->push_back(ExtraEntry{name, is_dir});
    return 0;
  }, whole_reads);
  return err == 0 ? Error() : Error::Path("readdirent", dest, err);
}

Error RemoveFoundExtras(const std::string& dest, const std::vector<ExtraEntry>& extra, const CallOptions& options) {
  const Removal how{RemovalTeller(options, Why::Extra), options.DryRun};
  const KeepEntry& keep = options.existing.keep_extra;
  Error result;
  for (const ExtraEntry& entry : extra) {
    const std::string path = JoinPath(dest, entry.name);
    if (keep && keep(path, entry.is_dir)) continue;
    // What keep keeps inside is kept at any depth, and the directories
    // holding it with it.
    bool left = false;
    result.Update(RemoveAll(path, how, keep, &left, /*open_up=*/true));
    if (left) TellKept(options, path);
  }
  return result;
}

Error RemoveExtraEntries(const std::string& dest, const std::vector<std::string>& source_names,
                         const CallOptions& options) {
  UniqueFd fd(RetryEintr([&] { return ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  // A dry run finds no directory where it would make one: nothing extra.
  if (!fd.valid() && options.DryRun && (errno == ENOENT || errno == ENOTDIR)) return Error();
  if (!fd.valid()) return Error::Path("open", dest, errno).About("opendir", dest);
  std::vector<ExtraEntry> extra;
  if (Error error = FindExtraEntries(fd.get(), dest, source_names, options, &extra)) return error;
  fd.Close();
  return RemoveFoundExtras(dest, extra, options);
}

}  // namespace treecopy::internal
