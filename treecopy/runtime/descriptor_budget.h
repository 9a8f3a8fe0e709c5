// How many more file descriptors this process may open under the limit in
// force, so that a copy can size its concurrency to fit.
#pragma once

#include <cstdint>

namespace treecopy {

// The number of descriptor numbers below the soft RLIMIT_NOFILE that are not
// open now, counted up to `enough` (the result is never more than that; it is
// exactly that when the limit is infinite). Cheap when descriptors are plenty:
// it counts from the top of the range down and stops once it has found
// `enough`. Thread-safe; the answer may be stale as soon as it is given.
int64_t FreeDescriptors(int64_t enough);

}  // namespace treecopy
