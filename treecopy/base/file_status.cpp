/*
 * Builds an entry's status either from a whole system record, which it marks as present, or from a
 * few given fields, without that mark.
 */
#include "treecopy/file_status.h"

#include <utility>

namespace treecopy {

FileStatus FileStatus::FromSystem(std::string name, const struct stat& st) {
  FileStatus status;
  status.name_ = std::move(name);
  status.st_ = st;
  status.has_sys_ = true;
  return status;
}

FileStatus::FileStatus(std::string name, uint32_t mode, int64_t size, struct timespec mod_time)
    : name_(std::move(name)) {
  st_.st_mode = mode;
  st_.st_size = size;
  st_.st_mtim = mod_time;
  st_.st_atim = mod_time;
}

}  // namespace treecopy
