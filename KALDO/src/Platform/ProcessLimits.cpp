// The open-file limit through getrlimit/setrlimit.
#include "Platform/ProcessLimits.h"

#include <sys/resource.h>

namespace KALDO::Platform {

// Only the soft limit moves; the hard limit is never raised. Failure of either call returns false,
// leaving the limit unchanged.
bool raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // Already equal: nothing to raise, so setrlimit is skipped.
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace KALDO::Platform
