/*
 * Stores a directory's entries as small records that point into a shared name buffer and, for
 * entries with a full status, into a second vector. Sorting moves the records alone, so their
 * offsets and indexes stay valid.
 */
#include "treecopy/base/listing.h"

#include <algorithm>

namespace treecopy::internal {

uint32_t Listing::AddName(std::string_view name) {
  const auto at = static_cast<uint32_t>(names_.size());
  names_.append(name);
  return at;
}

void Listing::AddKind(std::string_view name, uint32_t kind) {
  entries_.push_back(Entry{AddName(name), static_cast<uint32_t>(name.size()), kind & S_IFMT, 0});
}

void Listing::AddStatus(FileStatus status) {
  const std::string& name = status.Name();
  // The index is taken before the push below, so the first full status gets 1 and 0 stays free to
  // mean kind only.
  entries_.push_back(
      Entry{AddName(name), static_cast<uint32_t>(name.size()), status.Mode(), static_cast<uint32_t>(full_.size() + 1)});
  full_.push_back(std::move(status));
}

void Listing::SortByName() {
  // std::string_view compares bytes as unsigned.
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    return std::string_view(names_.data() + a.name_at, a.name_size) <
           std::string_view(names_.data() + b.name_at, b.name_size);
  });
}

void Listing::Clear() {
  // Swapping with an empty temporary releases the memory, which clear() need not do.
  std::string().swap(names_);
  std::vector<Entry>().swap(entries_);
  std::vector<FileStatus>().swap(full_);
}

FileStatus Listing::Status(size_t i) const {
  const Entry& e = entries_[i];
  if (e.full != 0) return full_[e.full - 1];
  return FileStatus(std::string(Name(i)), e.mode, 0, {});
}

}  // namespace treecopy::internal
