/*
 * Learns how coarsely a file system keeps times by setting a known time on a temporary file and
 * reading it back. Of remembers one answer per device, probing under its mutex. PrecisionOf asks
 * MayBeCutDown first, which needs no file access.
 */
#include "treecopy/kinds/time_precision.h"

#include <sys/stat.h>

#include "treecopy/base/syscall.h"
#include "treecopy/kinds/temporary_file.h"

namespace treecopy::internal {

namespace {

constexpr int64_t kSecond = 1000000000;
// An odd second and a fraction with every digit set, read back after a set.
constexpr struct timespec kProbe = {1000000001, 123456789};

// The precision a time read back as got shows, kProbe having been set.
int64_t PrecisionShown(const struct timespec& got) {
  // Two-second steps turn 1000000001 into 1000000000; any other second tells nothing, so 1 is
  // assumed.
  if (got.tv_sec != kProbe.tv_sec) return got.tv_sec == kProbe.tv_sec - 1 ? 2 * kSecond : 1;
  for (int64_t p = 1; p <= kSecond; p *= 10) {
    // The finest match wins: 123456000 read back gives 1000, and 0 gives a whole second.
    if (got.tv_nsec == kProbe.tv_nsec / p * p) return p;
  }
  return 1;
}

int64_t Probe(At at, const std::string& dest) {
  TemporaryFile temp;
  UniqueFd fd = MakeTemporaryBeside(at, dest, 0600, &temp);
  if (!fd.valid()) return 1;
  const struct timespec times[2] = {kProbe, kProbe};
  struct stat st;
  int64_t precision = 1;
  if (::futimens(fd.get(), times) == 0 && ::fstat(fd.get(), &st) == 0) precision = PrecisionShown(st.st_mtim);
  fd.Close();
  Discard(&temp);
  return precision;
}

}  // namespace

int64_t TimePrecisions::Of(dev_t dev, At at, const std::string& dest, bool may_write) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [known_dev, precision] : known_) {
    if (known_dev == dev) return precision;
  }
  // Not recorded, so a later call that may write still probes; a failed probe's 1 is recorded.
  if (!may_write) return 1;
  const int64_t precision = Probe(at, dest);
  known_.emplace_back(dev, precision);
  return precision;
}

bool MayBeCutDown(const struct timespec& src, const struct timespec& there) {
  const int64_t src_ns = static_cast<int64_t>(src.tv_sec) * kSecond + src.tv_nsec;
  const int64_t there_ns = static_cast<int64_t>(there.tv_sec) * kSecond + there.tv_nsec;
  // A source at 5.5 s and a copy at 4 s pass, being 1.5 s apart.
  return there_ns <= src_ns && src_ns - there_ns < 2 * kSecond && there_ns % 1000 == 0;
}

}  // namespace treecopy::internal
