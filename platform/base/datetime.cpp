// SPDX-License-Identifier: Apache-2.0
#include "platform/datetime.h"

#include <chrono>
#include <cstdlib>

namespace {

constexpr int64_t kDay = 86400;

// localtime_r need not look at TZ again once it has read it; tzset does,
// so that a zone set while the process runs is honoured.
struct tm Local(time_t nTime) {
    tzset();
    struct tm aTm {};
    localtime_r(&nTime, &aTm);
    return aTm;
}

struct tm LocalNow() {
    return Local(time(nullptr));
}

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

Date::Date() {
    struct tm aTm = LocalNow();
    nDay = static_cast<uint16_t>(aTm.tm_mday);
    nMonth = static_cast<uint16_t>(aTm.tm_mon + 1);
    nYear = static_cast<uint16_t>(aTm.tm_year + 1900);
}

Date::Date(uint16_t nD, uint16_t nM, uint16_t nY) : nDay(nD), nMonth(nM), nYear(nY) {}

int64_t Date::ToDays() const {
    using namespace std::chrono;
    sys_days aDays{year{nYear} / month{nMonth} / day{nDay}};
    return aDays.time_since_epoch().count();
}

Date Date::FromDays(int64_t nDays) {
    using namespace std::chrono;
    year_month_day aYmd{sys_days{days{nDays}}};
    return Date(static_cast<uint16_t>(unsigned(aYmd.day())),
                static_cast<uint16_t>(unsigned(aYmd.month())),
                static_cast<uint16_t>(int(aYmd.year())));
}

Time::Time() {
    struct tm aTm = LocalNow();
    nSeconds = aTm.tm_hour * 3600 + aTm.tm_min * 60 + aTm.tm_sec;
}

Time::Time(uint32_t nHour, uint32_t nMin, uint32_t nSec, uint32_t)
    : nSeconds(int64_t(nHour) * 3600 + int64_t(nMin) * 60 + nSec) {}

Time Time::FromSeconds(int64_t n) {
    Time aTime(0, 0);
    aTime.nSeconds = n;
    return aTime;
}

uint32_t Time::GetHour() const {
    return static_cast<uint32_t>(std::llabs(nSeconds) / 3600);
}
uint32_t Time::GetMin() const {
    return static_cast<uint32_t>(std::llabs(nSeconds) / 60 % 60);
}
uint32_t Time::GetSec() const {
    return static_cast<uint32_t>(std::llabs(nSeconds) % 60);
}

Time Time::GetUTCOffset() {
    struct tm aTm = LocalNow();
    return FromSeconds(aTm.tm_gmtoff);
}

// One reading of the clock for both parts, so that midnight cannot fall
// between them.
DateTime::DateTime() : DateTime(FromTimeT(time(nullptr))) {}
DateTime::DateTime(const Date& rDate, const Time& rTime) : Date(rDate), Time(rTime) {}

DateTime DateTime::FromTimeT(time_t nTime) {
    struct tm aTm = Local(nTime);
    return DateTime(Date(static_cast<uint16_t>(aTm.tm_mday), static_cast<uint16_t>(aTm.tm_mon + 1),
                         static_cast<uint16_t>(aTm.tm_year + 1900)),
                    Time(static_cast<uint32_t>(aTm.tm_hour), static_cast<uint32_t>(aTm.tm_min),
                         static_cast<uint32_t>(aTm.tm_sec)));
}

DateTime& DateTime::operator+=(const Time& rSpan) {
    int64_t nTotal = ToDays() * kDay + ToSeconds() + rSpan.ToSeconds();
    int64_t nDays = FloorDiv(nTotal, kDay);
    static_cast<Date&>(*this) = Date::FromDays(nDays);
    static_cast<Time&>(*this) = Time::FromSeconds(nTotal - nDays * kDay);
    return *this;
}

DateTime& DateTime::operator-=(const Time& rSpan) {
    return *this += Time::FromSeconds(-rSpan.ToSeconds());
}
