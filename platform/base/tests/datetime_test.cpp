// SPDX-License-Identifier: Apache-2.0
#include "platform/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "tests/support/time_zone.h"

namespace {

std::string Show(const DateTime& r) {
    std::ostringstream a;
    a << r.GetDay() << "." << r.GetMonth() << "." << r.GetYear() << " " << r.GetHour() << ":"
      << r.GetMin() << ":" << r.GetSec();
    return a.str();
}

DateTime At(uint16_t nDay, uint16_t nMonth, uint16_t nYear, uint32_t nHour, uint32_t nMin,
            uint32_t nSec = 0) {
    return DateTime(Date(nDay, nMonth, nYear), Time(nHour, nMin, nSec));
}

// Sets TZ for one test and puts the old value back.
class DateTimeTest : public ::testing::Test {
private:
    tamtest::ScopedTimeZone aZone;
};

TEST_F(DateTimeTest, UTCOffsetHonoursTZ) {
    const std::pair<const char*, int64_t> aCases[] = {
        {"UTC0", 0},         {"UTC-1", 3600},       {"UTC+5", -5 * 3600},
        {"UTC-5:30", 19800}, {"UTC-14", 14 * 3600}, {"UTC+0", 0},
    };
    for (auto [pZone, nOffset] : aCases) {
        // No tzset() here: the runtime must notice the change itself.
        setenv("TZ", pZone, 1);
        EXPECT_EQ(Time::GetUTCOffset().ToSeconds(), nOffset) << pZone;
    }
    setenv("TZ", "UTC-2", 1);
    Time aOffset = Time::GetUTCOffset();
    EXPECT_EQ(aOffset.GetHour(), 2u);
    EXPECT_EQ(aOffset.GetMin(), 0u);
}

TEST_F(DateTimeTest, SubtractingCrossesDayMonthAndYear) {
    struct Case {
        DateTime aFrom;
        Time aSpan;
        DateTime aTo;
    };
    const Case aCases[] = {
        {At(15, 6, 2020, 12, 0), Time(1, 0), At(15, 6, 2020, 11, 0)},
        {At(25, 2, 1999, 0, 30), Time(1, 0), At(24, 2, 1999, 23, 30)},
        {At(1, 5, 2021, 0, 10), Time(0, 20), At(30, 4, 2021, 23, 50)},
        {At(1, 1, 2000, 0, 30), Time(1, 0), At(31, 12, 1999, 23, 30)},
        {At(1, 3, 2000, 0, 30), Time(1, 0), At(29, 2, 2000, 23, 30)},  // leap year
        {At(1, 3, 1999, 0, 0), Time(0, 0, 1), At(28, 2, 1999, 23, 59, 59)},
        {At(1, 3, 2100, 0, 0), Time(0, 0, 1), At(28, 2, 2100, 23, 59, 59)},  // not a leap year
        {At(1, 3, 2400, 0, 0), Time(0, 0, 1), At(29, 2, 2400, 23, 59, 59)},
        {At(2, 3, 2000, 1, 0), Time(48, 0), At(29, 2, 2000, 1, 0)},
        {At(1, 1, 1970, 0, 0), Time(0, 0, 1), At(31, 12, 1969, 23, 59, 59)},
        {At(31, 12, 1999, 22, 0), Time::FromSeconds(-5 * 3600), At(1, 1, 2000, 3, 0)},
        {At(28, 2, 2000, 23, 30), Time::FromSeconds(-3600), At(29, 2, 2000, 0, 30)},
        {At(10, 10, 2010, 10, 10), Time(0, 0), At(10, 10, 2010, 10, 10)},
    };
    for (const Case& r : aCases) {
        DateTime a = r.aFrom;
        a -= r.aSpan;
        EXPECT_EQ(Show(a), Show(r.aTo)) << Show(r.aFrom) << " - " << r.aSpan.ToSeconds() << "s";
        DateTime b = r.aTo;
        b += r.aSpan;
        EXPECT_EQ(Show(b), Show(r.aFrom)) << Show(r.aTo) << " + " << r.aSpan.ToSeconds() << "s";
    }
}

TEST_F(DateTimeTest, WalkerDateFilter) {
    // A file stamped 00:30 local time at UTC+1 was modified the day before, in UTC.
    setenv("TZ", "UTC-1", 1);
    DateTime aWhen = At(25, 2, 1999, 0, 30);
    aWhen -= Time::GetUTCOffset();
    DateTime aRecord;  // as the copy script builds it: default, then the date set
    aRecord.SetDay(24);
    aRecord.SetMonth(2);
    aRecord.SetYear(1999);
    EXPECT_TRUE(aWhen.GetDate() == aRecord.GetDate());  // the time of day is not compared
    EXPECT_FALSE(At(25, 2, 1999, 0, 30).GetDate() == aRecord.GetDate());
}

TEST_F(DateTimeTest, DatesCompareDayMonthAndYear) {
    Date a(24, 2, 1999);
    EXPECT_TRUE(a == Date(24, 2, 1999));
    EXPECT_FALSE(a == Date(24, 2, 2000));
    EXPECT_FALSE(a == Date(25, 2, 1999));
    EXPECT_FALSE(a == Date(24, 3, 1999));
    a.SetDay(1);
    a.SetMonth(12);
    a.SetYear(2001);
    EXPECT_EQ(a.GetDay(), 1);
    EXPECT_EQ(a.GetMonth(), 12);
    EXPECT_EQ(a.GetYear(), 2001);
    EXPECT_TRUE(At(1, 1, 2000, 1, 0).GetDate() == At(1, 1, 2000, 23, 0).GetDate());
    // Digits that were no date give a record that matches no real day.
    EXPECT_FALSE(Date(0, 0, 0) == Date(1, 1, 1970));
    for (int64_t nDays : {-1, 0, 10956, 11016, 2932896})
        EXPECT_EQ(Date::FromDays(nDays).ToDays(), nDays);
    EXPECT_TRUE(Date::FromDays(11016) == Date(29, 2, 2000));
}

TEST_F(DateTimeTest, NowIsLocal) {
    setenv("TZ", "UTC-3", 1);
    for (int nTry = 0; nTry < 3; ++nTry) {
        time_t nBefore = time(nullptr);
        DateTime aNow;
        Date aToday;
        time_t nAfter = time(nullptr);
        if (nBefore / 60 != nAfter / 60) continue;  // a minute turned: try again
        struct tm aTm {};
        time_t nLocal = nBefore + 3 * 3600;
        gmtime_r(&nLocal, &aTm);
        EXPECT_EQ(aNow.GetDay(), aTm.tm_mday);
        EXPECT_EQ(aNow.GetMonth(), aTm.tm_mon + 1);
        EXPECT_EQ(aNow.GetYear(), aTm.tm_year + 1900);
        EXPECT_EQ(aNow.GetHour(), static_cast<uint32_t>(aTm.tm_hour));
        EXPECT_EQ(aNow.GetMin(), static_cast<uint32_t>(aTm.tm_min));
        EXPECT_TRUE(aToday == aNow.GetDate());
        return;
    }
}

TEST_F(DateTimeTest, TimeParts) {
    Time a(25, 61, 61);  // a span may exceed a day
    EXPECT_EQ(a.ToSeconds(), 25 * 3600 + 61 * 60 + 61);
    EXPECT_EQ(a.GetHour(), 26u);
    EXPECT_EQ(a.GetMin(), 2u);
    EXPECT_EQ(a.GetSec(), 1u);
    EXPECT_EQ(Time::FromSeconds(-3661).GetHour(), 1u);
    EXPECT_EQ(Time::FromSeconds(-3661).ToSeconds(), -3661);
}

}  // namespace
