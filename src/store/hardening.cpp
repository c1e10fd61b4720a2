#include "hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace store {

void hardenProcess()
{
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Non-dumpable also covers core handlers that ignore the limit, and closes /proc/<pid>/mem
    // and ptrace to other processes of the same user.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::umask(077);
}

} // namespace store
