// Calendar time: validation, conversions against a real calendar, printing,
// and how settings and the tick make up the current date and time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "executive/date_time.h"
#include "executive/rtc.h"
#include "executive/types.h"
#include "harness/time_board.h"

namespace {
namespace date_time_test {
namespace {

using fw::DATE_TIME;

DATE_TIME Dt(uint16_t y, uint8_t mo, uint8_t d, uint8_t h = 0, uint8_t mi = 0, uint8_t s = 0) {
    return DATE_TIME{y, mo, d, 0, h, mi, s};
}

// The accepted range runs from 2001-01-01 00:00:00 to 2135-12-31 23:59:59. February 29 passes in
// 2004 but not in 2001 or 2100, because 2100 is a century year that is not a leap year. A refused
// date returns 0 rather than its own error code.
TEST(DateTime, ValidationFollowsTheCalendarAndTheSupportedYears) {
    struct Case {
        DATE_TIME s;
        uint8_t bExpected;
    };
    const Case cases[] = {
        {Dt(2135, 12, 31, 23, 59, 59), fw::STATUS_OK}, {Dt(2001, 1, 1), fw::STATUS_OK},
        {Dt(2004, 2, 29), fw::STATUS_OK},              {Dt(2000, 6, 1), 0},
        {Dt(2136, 1, 1), 0},                           {Dt(2001, 2, 29), 0},
        {Dt(2100, 2, 29), 0},                          {Dt(2004, 4, 31), 0},
        {Dt(2004, 13, 1), 0},                          {Dt(2004, 1, 0), 0},
        {Dt(2004, 1, 1, 24), 0},                       {Dt(2004, 1, 1, 0, 60), 0},
        {Dt(2004, 1, 1, 0, 0, 60), 0},
    };
    for (const Case& c : cases) {
        // Unary plus makes the uint8_t fields print as numbers instead of characters, so a failing
        // case names its date readably.
        EXPECT_EQ(fw::bValidateDateTime(&c.s), c.bExpected)
            << c.s.wYear << "-" << +c.s.bMonth << "-" << +c.s.bDay << " " << +c.s.bHour << ":" << +c.s.bMinute;
    }
}

// Seconds are counted from 2001-01-01 00:00:00. 2001-03-01 is 31+28 = 59 days later, and 59 ×
// 86400 = 5097600. 2004-03-01 is 3×365+31+29 = 1155 days later, which gives 99792000. 01:02:03
// adds 3723 seconds.
TEST(DateTime, SecondsOfKnownDates) {
    struct Case {
        DATE_TIME s;
        uint32_t dSeconds;
    };
    const Case cases[] = {
        {Dt(2001, 1, 1), 0},
        {Dt(2001, 3, 1), 5097600},
        {Dt(2004, 3, 1), 99792000},
        {Dt(2001, 1, 2, 1, 2, 3), 86400 + 3723},
    };
    for (const Case& c : cases) {
        // The output starts at 1 so the test can see that the call wrote it. The invalid date
        // below must leave 0 there as well as returning 0.
        uint32_t d = 1;
        EXPECT_EQ(fw::bDateTimeToSeconds(&c.s, &d), fw::STATUS_OK);
        EXPECT_EQ(d, c.dSeconds);
    }
    const DATE_TIME sInvalid = Dt(2001, 2, 29);
    uint32_t d = 1;
    EXPECT_EQ(fw::bDateTimeToSeconds(&sInvalid, &d), 0);
    EXPECT_EQ(d, 0u);
}

// Every 13th day from 2001 to 2135 against the proleptic Gregorian
// calendar: weekday, seconds and the way back.
TEST(DateTime, ConversionsAndWeekdaysMatchARealCalendar) {
    using namespace std::chrono;
    const sys_days epoch = year{2001} / January / 1;
    // Stepping 13 days walks all the way to the last day of 2135. Because 13 and 7 share no
    // factor, the weekday keeps shifting, so every weekday is tried many times.
    for (sys_days day = epoch; day < sys_days{year{2136} / January / 1}; day += days{13}) {
        const year_month_day ymd{day};
        const uint16_t wYear = static_cast<uint16_t>(static_cast<int>(ymd.year()));
        const uint8_t bMonth = static_cast<uint8_t>(static_cast<unsigned>(ymd.month()));
        const uint8_t bDay = static_cast<uint8_t>(static_cast<unsigned>(ymd.day()));
        // c_encoding gives Sunday 0, so adding 1 gives Sunday 1 through Saturday 7. bGetWeekday is
        // expected to use this numbering: 2001-01-01, a Monday, is 2.
        const uint8_t bWeekday = static_cast<uint8_t>(weekday{day}.c_encoding() + 1);
        ASSERT_EQ(fw::bGetWeekday(wYear, bMonth, bDay), bWeekday) << wYear << "-" << +bMonth << "-" << +bDay;

        // 45296 = 12×3600 + 34×60 + 56, which is the 12:34:56 checked below. The largest value
        // reached is the last day of 2135. The last second of that day is 49306 × 86400 + 86399 =
        // 4260124799, which still fits in uint32_t.
        const uint32_t dSeconds = static_cast<uint32_t>((day - epoch).count()) * 86400u + 45296u;
        DATE_TIME s{};
        ASSERT_EQ(fw::SecondsToDateTime(&s, dSeconds), fw::STATUS_OK);
        EXPECT_EQ(s.wYear, wYear);
        EXPECT_EQ(s.bMonth, bMonth);
        EXPECT_EQ(s.bDay, bDay);
        EXPECT_EQ(s.bWeekday, bWeekday);
        EXPECT_EQ(s.bHour, 12);
        EXPECT_EQ(s.bMinute, 34);
        EXPECT_EQ(s.bSecond, 56);
        uint32_t dBack = 0;
        EXPECT_EQ(fw::bDateTimeToSeconds(&s, &dBack), fw::STATUS_OK);
        EXPECT_EQ(dBack, dSeconds);
    }
    EXPECT_EQ(fw::bGetWeekday(2001, 1, 1), 2);   // a Monday
    // A date before 2001 and a date that does not exist both give 0, a value no real weekday
    // (1..7) uses.
    EXPECT_EQ(fw::bGetWeekday(2000, 12, 31), 0);
    EXPECT_EQ(fw::bGetWeekday(2001, 2, 29), 0);
    DATE_TIME s{};
    // UINT32_MAX is beyond 4260124799, the last second of 2135, so the conversion refuses it.
    EXPECT_EQ(fw::SecondsToDateTime(&s, UINT32_MAX), 0);   // past 2135
}

TEST(DateTime, ComparisonGivesOrderAndDifference) {
    struct Case {
        DATE_TIME a, b;
        uint8_t bResult;
        uint32_t dDifference;
    };
    // The result code states how a stands relative to b, and the difference is always a positive
    // number of seconds. An invalid operand, such as 2010-02-30, gives 0 and writes a difference
    // of 0.
    const Case cases[] = {
        {Dt(2010, 5, 5, 1, 2, 3), Dt(2010, 5, 5, 1, 2, 3), fw::DATE_TIME_EQUAL, 0},
        {Dt(2010, 5, 5), Dt(2010, 5, 6), fw::DATE_TIME_EARLIER, 86400},
        {Dt(2011, 1, 1), Dt(2010, 12, 31, 23, 59, 59), fw::DATE_TIME_LATER, 1},
        {Dt(2010, 2, 30), Dt(2010, 5, 6), 0, 0},
    };
    for (const Case& c : cases) {
        // The 99 seed proves the difference is written even when the comparison fails.
        uint32_t d = 99;
        EXPECT_EQ(fw::bCompareDateTimes(&c.a, &c.b, &d), c.bResult);
        EXPECT_EQ(d, c.dDifference);
    }
}

TEST(DateTime, PrintedForms) {
    sim::Board board;
    fw::InitConsoleUart(115200);
    const DATE_TIME sValid = Dt(2001, 1, 1, 9, 5, 7);
    const DATE_TIME sInvalid = Dt(2001, 2, 29);
    // Both forms take 25 characters: a valid stamp ends in a space, and "Invalid Timestamp" is
    // padded with spaces to the same width.
    fw::PrintDateTime(&sValid);
    fw::DebugPrintf("|");
    fw::PrintDateTime(&sInvalid);
    fw::DebugPrintf("|");
    // 90061001 ms is 25 h, 1 min, 1 s and 1 ms, printed as 0025.01.01.001. The 33 days on the next
    // call become 792 hours, because this form has no day field.
    fw::PrintElapsedMs(90061001);
    fw::DebugPrintf("|");
    fw::PrintElapsedMs(33ull * 86400000);   // past a month: still all hours
    fw::DebugPrintf("|");
    // 90061 s = 86400 + 3600 + 60 + 1, which is 1 day, 1 h, 1 min and 1 s; this form does have a
    // day field.
    fw::PrintElapsedSeconds(90061);
    EXPECT_EQ(board.ConsoleText(),
              "Mon Jan 01 2001 09:05:07 |Invalid Timestamp        |0025.01.01.001 |0792.00.00.000 |001:01:01:01 ");
    char ac[fw::DATE_TIME_TEXT_SIZE];
    // FormatDateTimeText returns the number of characters it wrote, 25 for either form.
    EXPECT_EQ(fw::FormatDateTimeText(&sValid, ac), 25u);
    EXPECT_EQ(fw::FormatDateTimeText(&sInvalid, ac), 25u);
}

TEST(DateTime, SettingIsSeenAtOnceAndRunsOnWithTheTick) {
    harness::TimeBoard t;
    t.StartMainLoop();
    const DATE_TIME sSet = Dt(2030, 5, 17, 10, 20, 30);
    ASSERT_EQ(fw::bSetDateTime(&sSet), fw::STATUS_OK);
    DATE_TIME s{};
    uint32_t d = 0;
    EXPECT_EQ(fw::GetDateTime(&s), fw::STATUS_OK);
    EXPECT_EQ(fw::bCompareDateTimes(&s, &sSet, &d), fw::DATE_TIME_EQUAL);
    // 2030-05-17 is a Friday, which is 6 in the Sunday = 1 numbering. Dt left the weekday at 0, so
    // this value was computed from the date.
    EXPECT_EQ(s.bWeekday, 6);   // the weekday comes from the date
    // Only whole seconds count. After 1.5 s the clock shows second 31. After 61 s more, 62.5 s
    // have passed in all, so the clock shows 10:21:32.
    t.RunMs(1500);
    fw::GetDateTime(&s);
    EXPECT_EQ(s.bSecond, 31);
    t.RunMs(61000);
    fw::GetDateTime(&s);
    EXPECT_EQ(s.bMinute, 21);
    EXPECT_EQ(s.bSecond, 32);
}

TEST(DateTime, SettingsTheClockCannotKeepAreRefused) {
    harness::TimeBoard t;
    t.StartMainLoop();
    const DATE_TIME sBefore = [] { DATE_TIME s{}; fw::GetDateTime(&s); return s; }();
    // 2100-01-01 passes bValidateDateTime, yet bSetDateTime refuses it. The setting therefore
    // applies a narrower limit than validation does.
    const DATE_TIME asRefused[] = {Dt(2100, 1, 1), Dt(2001, 2, 29), Dt(2000, 12, 31)};
    for (const DATE_TIME& sSet : asRefused) EXPECT_EQ(fw::bSetDateTime(&sSet), 0) << sSet.wYear;
    DATE_TIME s{};
    fw::GetDateTime(&s);
    uint32_t d = 0;
    // No time is run between the two reads, so an unchanged clock shows that none of the refused
    // settings took effect.
    EXPECT_EQ(fw::bCompareDateTimes(&s, &sBefore, &d), fw::DATE_TIME_EQUAL);
    EXPECT_EQ(fw::fGetClockWriteWork(), fw::FALSE);
}

}  // namespace

}  // namespace date_time_test
}  // namespace
