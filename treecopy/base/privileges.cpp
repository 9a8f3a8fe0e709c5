#include "treecopy/base/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace treecopy::internal {

namespace {

bool Effective(const __user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3], int capability) {
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

bool OwnerGoesLast() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Without an answer, the order every process with both (or neither) gets.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return Effective(data, CAP_CHOWN) && !Effective(data, CAP_FOWNER);
}

}  // namespace

Privileges LookUpPrivileges() { return {::geteuid(), ::getegid(), OwnerGoesLast()}; }

}  // namespace treecopy::internal
