// The system's calendar time in whole seconds, as local time.
#pragma once

namespace KALDO::Platform {

struct LocalTime {
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

LocalTime localTimeNow();

}  // namespace KALDO::Platform
