/*
 * Clears ambient capabilities, empties the inheritable set through libcap and, under effective uid
 * 0, adds SECBIT_NOROOT. Each step runs even after an earlier one fails, and true means all of
 * them succeeded.
 */
#include "webengine/node/privileges.h"

#include <linux/securebits.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace webnode {

bool dropCapabilitiesForChildren() {
  bool ok = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0;
  if (cap_t caps = cap_get_proc()) {
    ok = cap_clear_flag(caps, CAP_INHERITABLE) == 0 && cap_set_proc(caps) == 0 && ok;
    cap_free(caps);
  } else {
    ok = false;
  }
  if (geteuid() == 0) {
    const int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    ok = bits >= 0 && prctl(PR_SET_SECUREBITS, bits | SECBIT_NOROOT, 0, 0, 0) == 0 && ok;
  }
  return ok;
}

}  // namespace webnode
