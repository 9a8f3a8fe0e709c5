// What the copying process may do, looked up once per call. Not part of the
// public interface.
#pragma once

#include <sys/types.h>

namespace treecopy::internal {

struct Privileges {
  // The copying process's user and group.
  uid_t euid = 0;
  gid_t egid = 0;
  // An entry's owner is best set after its times, mode and attributes (set-id
  // bits and a file's capability again after it): the process may give
  // entries away (CAP_CHOWN) but not change what others own (no CAP_FOWNER),
  // so once an entry is given away nothing else could be set on it.
  bool owner_last = false;
};

Privileges LookUpPrivileges();

}  // namespace treecopy::internal
