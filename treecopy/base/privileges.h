// What the copying process may do, looked up once per call. Not part of the
// public interface.
#pragma once

namespace treecopy::internal {

// Whether an entry's owner is best set after its times, mode and
// attributes: the process may give entries away (CAP_CHOWN) but not change
// what others own (no CAP_FOWNER), so once an entry is given away nothing
// else could be set on it.
bool OwnerGoesLast();

}  // namespace treecopy::internal
