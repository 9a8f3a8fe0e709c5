// A mirror's last step for a directory: what its destination holds that
// the source directory does not is removed (existing.remove_extra).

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

Error RemoveExtraEntries(const std::string& dest, const std::vector<std::string>& source_names,
                         const CallOptions& options) {
  UniqueFd fd(RetryEintr([&] { return ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  // A dry run finds no directory where it would make one: nothing extra.
  if (!fd.valid() && options.DryRun && (errno == ENOENT || errno == ENOTDIR)) return Error();
  if (!fd.valid()) return Error::Path("open", dest, errno).About("opendir", dest);
  std::vector<std::pair<std::string, bool>> extra;
  if (int err = ForEachName(fd.get(), [&](const char* name, unsigned char type) {
        if (!std::binary_search(source_names.begin(), source_names.end(), std::string_view(name))) {
          extra.emplace_back(name, type == DT_DIR);
        }
        return 0;
      })) {
    return Error::Path("readdirent", dest, err);
  }
  const Removal how{RemovalTeller(options, Why::Extra), options.DryRun};
  Error result;
  for (auto& [name, is_dir] : extra) {
    const std::string path = JoinPath(dest, name);
    if (options.existing.keep_extra && options.existing.keep_extra(path, is_dir)) continue;
    result.Update(RemoveAll(path, how));
  }
  return result;
}

}  // namespace treecopy::internal
