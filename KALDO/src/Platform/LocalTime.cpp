// Local time over time() and localtime_r (records are stamped on several
// threads, so not localtime).
#include "Platform/LocalTime.h"

#include <mutex>
#include <time.h>

namespace KALDO::Platform {

LocalTime localTimeNow()
{
    static std::once_flag zoneRead;
    std::call_once(zoneRead, [] { tzset(); });
    const time_t now = time(nullptr);
    tm parts{};
    LocalTime out;
    if (localtime_r(&now, &parts) == nullptr)
        return out;
    out.month = parts.tm_mon + 1;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    return out;
}

}  // namespace KALDO::Platform
