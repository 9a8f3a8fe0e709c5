// The entries of one source directory, held compactly until the walk has
// handed them out: names side by side in one buffer and a 16-byte record
// each; a full status only for entries that were listed with one. Not part
// of the public interface; not thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "treecopy/file_status.h"

namespace treecopy::internal {

class Listing {
 public:
  // An entry known by its kind alone (S_IFMT bits).
  void AddKind(std::string_view name, uint32_t kind);
  // An entry with its full status.
  void AddStatus(FileStatus status);

  // Orders the entries by name, byte by byte.
  void SortByName();
  // Frees everything.
  void Clear();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool IsDir(size_t i) const { return S_ISDIR(entries_[i].mode); }
  std::string_view Name(size_t i) const { return {names_.data() + entries_[i].name_at, entries_[i].name_size}; }
  // The entry's status as listed: the full one, or one of its kind alone
  // (without a raw record).
  FileStatus Status(size_t i) const;

 private:
  struct Entry {
    uint32_t name_at;
    uint32_t name_size;
    uint32_t mode;
    uint32_t full;  // 1 + index into full_, or 0
  };
  uint32_t AddName(std::string_view name);

  std::string names_;
  std::vector<Entry> entries_;
  std::vector<FileStatus> full_;
};

}  // namespace treecopy::internal
