// SPDX-License-Identifier: Apache-2.0
// Test helpers for time zones: a TZ setting that is put back afterwards, and
// the system time of a UTC date and time.
#ifndef TAM_TESTS_SUPPORT_TIME_ZONE_H
#define TAM_TESTS_SUPPORT_TIME_ZONE_H

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tamtest {

// Saves TZ, optionally sets it, and restores the previous zone when it goes.
class ScopedTimeZone {
public:
    ScopedTimeZone() {
        if (const char* pOld = std::getenv("TZ")) aOld = pOld;
    }
    explicit ScopedTimeZone(const char* pZone) : ScopedTimeZone() { Set(pZone); }
    ~ScopedTimeZone() {
        if (aOld)
            setenv("TZ", aOld->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    void Set(const char* pZone) {
        setenv("TZ", pZone, 1);
        tzset();
    }

private:
    std::optional<std::string> aOld;
};

// Seconds since the epoch of a UTC date and time.
inline time_t Utc(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec = 0) {
    struct tm aTm {};
    aTm.tm_year = nYear - 1900;
    aTm.tm_mon = nMonth - 1;
    aTm.tm_mday = nDay;
    aTm.tm_hour = nHour;
    aTm.tm_min = nMin;
    aTm.tm_sec = nSec;
    return timegm(&aTm);
}

}  // namespace tamtest

#endif
