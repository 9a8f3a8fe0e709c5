// Copies SRC to DEST with the installed treecopy, keeping modes, owners,
// times, hard links and extended attributes, several entries at once.
// Prints "copied N entries" or the error.
#include <atomic>
#include <cstdio>

#include <treecopy/treecopy.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SRC DEST\n", argv[0]);
    return 2;
  }
  std::atomic<int> entries{0};
  treecopy::Options options;
  options.PreserveTimes = true;
  options.PreserveOwner = true;
  options.keep.names = treecopy::HardLinks::Linked;
  options.keep.attributes = treecopy::ExtendedAttributes::All;
  options.NumOfWorkers = 4;
  options.OnError = [&entries](const std::string&, const std::string&, treecopy::Error error) {
    ++entries;
    return error;
  };
  if (treecopy::Error error = treecopy::Copy(treecopy::CleanPath(argv[1]), argv[2], options)) {
    std::printf("error: %s\n", error.text().c_str());
    return 1;
  }
  std::printf("copied %d entries\n", entries.load());
  return 0;
}
