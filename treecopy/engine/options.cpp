/*
 * Settles the options a copy runs with. assureOptions starts from the caller's record, or from
 * getDefaultOptions when there is none, fills in empty hooks and resolves settings that depend on
 * one another. Archive is a preset the caller may adjust first, and shouldCopyDirectoryConcurrent
 * reads the worker settings for one directory.
 */
#include "treecopy/options.h"

#include "treecopy/base/syscall.h"
#include "treecopy/engine/call.h"

namespace treecopy {

namespace {

SymlinkAction RecreateEverySymlink(const std::string&) { return RecreateSymlink; }

}  // namespace

Options Options::Archive() {
  Options options;
  options.PreserveOwner = true;
  options.PreserveTimes = true;
  options.nodes = Nodes::MadeAnew;
  options.keep.attributes = ExtendedAttributes::All;
  options.keep.names = HardLinks::Linked;
  options.keep.links_and_pipes = LinksAndPipes::LikeFiles;
  options.keep.inherited_setgid = true;
  options.existing.replace = true;
  return options;
}

Options getDefaultOptions(const std::string&, const std::string&) {
  Options options;
  options.OnSymlink = RecreateEverySymlink;
  options.PermissionControl = PreservePermission;
  return options;
}

Options assureOptions(const std::string& src, const std::string& dest, const Options* first) {
  (void)dest;
  Options defaults = getDefaultOptions(src, dest);
  // Works on a copy, so the caller's record stays as it was.
  Options options = first == nullptr ? defaults : *first;
  if (!options.OnSymlink) options.OnSymlink = defaults.OnSymlink;
  if (!options.Skip) options.Skip = defaults.Skip;
  // A nonzero AddPermission wins even over a PermissionControl the caller set; that control is
  // replaced, not combined.
  if (options.AddPermission != 0) {
    options.PermissionControl = WithAddedPermission(options.AddPermission);
  } else if (!options.PermissionControl) {
    options.PermissionControl = PreservePermission;
  }
  // Devices are decided here once: the copy reads nodes alone.
  if (options.nodes == Nodes::BySpecials) options.nodes = options.Specials ? Nodes::CopiedAsFiles : Nodes::LeftOut;
  return options;
}

FlagResult shouldCopyDirectoryConcurrent(const std::string& src, const std::string& dest, const Options& options) {
  // With one worker or fewer PreferConcurrent is not even asked; with two and no such hook, the
  // answer is yes.
  if (options.NumOfWorkers <= 1) return {false, Error()};
  if (!options.PreferConcurrent) return {true, Error()};
  return options.PreferConcurrent(src, dest);
}

}  // namespace treecopy
