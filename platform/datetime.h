// SPDX-License-Identifier: Apache-2.0
// Date, Time and DateTime: calendar dates and times of day, in local time
// unless said otherwise.
#ifndef TAM_PLATFORM_DATETIME_H
#define TAM_PLATFORM_DATETIME_H

#include <cstdint>
#include <ctime>

#include "platform/export.h"

class TAM_PLATFORM_API Date {
public:
    Date();  // today
    Date(uint16_t nDay, uint16_t nMonth, uint16_t nYear);

    void SetDay(uint16_t n) { nDay = n; }
    void SetMonth(uint16_t n) { nMonth = n; }
    void SetYear(uint16_t n) { nYear = n; }
    uint16_t GetDay() const { return nDay; }
    uint16_t GetMonth() const { return nMonth; }
    uint16_t GetYear() const { return nYear; }

    // Days since 1 January 1970; valid for real calendar dates only.
    int64_t ToDays() const;
    static Date FromDays(int64_t nDays);

    friend bool operator==(const Date& a, const Date& b) {
        return a.nDay == b.nDay && a.nMonth == b.nMonth && a.nYear == b.nYear;
    }

private:
    uint16_t nDay;
    uint16_t nMonth;
    uint16_t nYear;
};

// A time of day, or a signed span of time (hours may exceed 23).
class TAM_PLATFORM_API Time {
public:
    Time();  // now
    Time(uint32_t nHour, uint32_t nMin, uint32_t nSec = 0, uint32_t n100Sec = 0);
    static Time FromSeconds(int64_t nSeconds);

    uint32_t GetHour() const;
    uint32_t GetMin() const;
    uint32_t GetSec() const;
    int64_t ToSeconds() const { return nSeconds; }

    // The local zone's offset from UTC, now (honours TZ): local = UTC + offset.
    static Time GetUTCOffset();

private:
    int64_t nSeconds;
};

class TAM_PLATFORM_API DateTime : public Date, public Time {
public:
    DateTime();  // now
    DateTime(const Date& rDate, const Time& rTime);
    static DateTime FromTimeT(time_t nTime);  // local time of a system time stamp

    const Date& GetDate() const { return *this; }
    // Moves back by a span, across day, month and year boundaries.
    DateTime& operator-=(const Time& rSpan);
    DateTime& operator+=(const Time& rSpan);
};

#endif
