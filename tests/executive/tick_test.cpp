// The system tick: counting, countdowns, periodic work, the main-loop
// watchdog, delays and stopwatches.
#include <gtest/gtest.h>

#include <string>

#include "executive/main_loop.h"
#include "executive/tick.h"
#include "executive/types.h"
#include "executive/work_flags.h"
#include "harness/time_board.h"

namespace {
namespace tick_test {
namespace {

// 1500 one-millisecond ticks give 3 coarse ticks, one per 500 ms. The half counter reads 1, which
// is 3 / 2 rounded down.
TEST(SystemTick, CountsMillisecondsAndHalfSeconds) {
    harness::TimeBoard t;
    t.Start();
    t.RunMs(1500);
    EXPECT_EQ(fw::lGetTickCount(), 1500u);
    EXPECT_EQ(fw::dGetCoarseTick(), 3u);
    EXPECT_EQ(fw::dGetCoarseTickHalf(), 1u);
}

// After 3 ms, countdown 1 goes from 5 to 2 and countdown 2 from 300 to 297. Countdown 4 started at
// 2 and holds at 0 rather than wrapping. After 1003 ms in all, the enclosure half-second countdown
// has taken two steps, from 3 to 1.
TEST(SystemTick, CountdownsRunDownToZeroAndStay) {
    harness::TimeBoard t;
    t.Start();
    fw::SetTickCountdown1(5);
    fw::SetTickCountdown2(300);
    fw::SetTickCountdown4(2);
    fw::SetHalfSecondCountdown(fw::HALF_SECOND_COUNTDOWN_ENCLOSURE, 3);
    t.RunMs(3);
    EXPECT_EQ(fw::bGetTickCountdown1(), 2);
    EXPECT_EQ(fw::wGetTickCountdown2(), 297);
    EXPECT_EQ(fw::wGetTickCountdown4(), 0);
    t.RunMs(1000);
    EXPECT_EQ(fw::bGetTickCountdown1(), 0);
    EXPECT_EQ(fw::wGetTickCountdown2(), 0);
    EXPECT_EQ(fw::bGetHalfSecondCountdown(fw::HALF_SECOND_COUNTDOWN_ENCLOSURE), 1);
    // HALF_SECOND_COUNTDOWNS is one past the last index, and the getter answers 0 for it.
    EXPECT_EQ(fw::bGetHalfSecondCountdown(fw::HALF_SECOND_COUNTDOWNS), 0);   // out of range
}

// The 64-bit countdown raises work pending once when it runs out; the
// I2C bus 1 half-second countdown raises its work flag.
TEST(SystemTick, CountdownsThatRaiseWork) {
    // Work pending is cleared after 10 ms, so the TRUE seen after the eleventh tick can only come
    // from the long countdown running out. The second clear proves that run-out raises work
    // pending only once.
    harness::TimeBoard t;
    t.Start();
    fw::SetLongCountdown(10);
    fw::SetHalfSecondCountdown(fw::HALF_SECOND_COUNTDOWN_I2C1, 2);
    t.RunMs(10);
    fw::SetWorkPending(fw::FALSE);
    t.RunMs(1);
    EXPECT_EQ(fw::lGetLongCountdown(), 0u);
    EXPECT_EQ(fw::fGetWorkPending(), fw::TRUE);
    fw::SetWorkPending(fw::FALSE);
    t.RunMs(1);
    EXPECT_EQ(fw::fGetWorkPending(), fw::FALSE);   // once only
    EXPECT_EQ(fw::fGetI2cBus1Work(), fw::FALSE);
    t.RunMs(1000);
    EXPECT_EQ(fw::fGetI2cBus1Work(), fw::TRUE);
}

// Work pending is cleared at the start of each 50 ms window and is found raised again at its end,
// five times in a row.
TEST(SystemTick, BackgroundPassIsAskedForAtLeastEvery50Ms) {
    harness::TimeBoard t;
    t.Start();
    for (int i = 0; i < 5; ++i) {
        fw::SetWorkPending(fw::FALSE);
        t.RunMs(50);
        EXPECT_EQ(fw::fGetWorkPending(), fw::TRUE);
    }
}

// The board clock counts nanoseconds: 250 us plus 3 ms is 3,250,000. DelaySeconds runs through
// RunOnCpu and must finish, taking 2000 or 2001 ticks.
TEST(SystemTick, DelaysAdvanceTimeByWhatIsAsked) {
    harness::TimeBoard t;
    t.Start();
    const uint64_t lBoard = t.board.clock().Now();
    fw::SpinDelayUs(250);
    fw::SpinDelayMs(3);
    EXPECT_EQ(t.board.clock().Now() - lBoard, 3'250'000u);
    const uint64_t lTick = fw::lGetTickCount();
    EXPECT_EQ(t.board.RunOnCpu([] { fw::DelaySeconds(2); }), sim::StopKind::Finished);
    EXPECT_GE(fw::lGetTickCount() - lTick, 2000u);
    EXPECT_LE(fw::lGetTickCount() - lTick, 2001u);
}

// Index 16 means every stopwatch. At 400 counts per microsecond, 10 us is about 4000 counts, and
// the upper bound of 4400 leaves room for overhead. Stopping with TRUE freezes stopwatch 3 and
// marks it shown. Stopping all with FALSE leaves 3 frozen and stops 5 after about 20 us, so at
// least 8000 counts. Clearing all zeroes the values and the shown marks.
TEST(SystemTick, StopwatchesMeasureTimerOneCounts) {
    harness::TimeBoard t;
    t.Start();
    fw::StartStopwatch(3);
    fw::StartStopwatch(16);   // all of them
    fw::SpinDelayUs(10);
    fw::StopStopwatch(3, fw::TRUE);
    const uint32_t dFrozen = fw::dGetStopwatchValue(3);
    EXPECT_GE(dFrozen, 4000u);   // 400 counts per microsecond
    EXPECT_LT(dFrozen, 4400u);
    EXPECT_EQ(fw::fIsStopwatchShown(3), fw::TRUE);
    fw::SpinDelayUs(10);
    fw::StopStopwatch(16, fw::FALSE);
    EXPECT_EQ(fw::dGetStopwatchValue(3), dFrozen);   // frozen stays
    EXPECT_GE(fw::dGetStopwatchValue(5), 8000u);
    fw::ClearStopwatch(16);
    EXPECT_EQ(fw::dGetStopwatchValue(3), 0u);
    EXPECT_EQ(fw::fIsStopwatchShown(5), fw::FALSE);
}

// 30 s at 400,000 counts per ms is 12,000,000,000 counts. That is well past a 32-bit counter,
// which at 400 counts per us wraps about every 10.7 s. The high-resolution time therefore has to
// carry across each wrap.
TEST(SystemTick, HighResolutionTimeKeepsCountingOverTimerWraps) {
    harness::TimeBoard t;
    t.Start();
    const uint64_t lStart = fw::lGetHighResolutionTime();
    t.RunMs(30000);   // timer 1 wraps every 10.7 s
    const uint64_t lElapsed = fw::lGetHighResolutionTime() - lStart;
    EXPECT_GE(lElapsed, 30000ull * 400000);
    EXPECT_LT(lElapsed, 30001ull * 400000);
}

// With the main loop running, battery work and host port 1 work are raised within the first
// second. Drive service A is raised by 10.5 s. Clearing it and then stamping the ten-second flag
// keeps it from coming back in the following second.
TEST(SystemTick, PeriodicWorkFlagsWhileTheMainLoopRuns) {
    harness::TimeBoard t;
    t.StartMainLoop();
    t.RunMs(1000);
    EXPECT_EQ(fw::fGetBatteryWork(), fw::TRUE);
    EXPECT_EQ(fw::fGetDriveServiceWorkA(), fw::FALSE);
    EXPECT_EQ(fw::fGetHostPortWork(1), fw::TRUE);
    t.RunMs(9500);
    EXPECT_EQ(fw::fGetDriveServiceWorkA(), fw::TRUE);
    fw::SetDriveServiceWorkA(fw::FALSE);
    fw::StampTenSecondFlag();
    t.RunMs(1000);
    EXPECT_EQ(fw::fGetDriveServiceWorkA(), fw::FALSE);
}

// Work with a period of its own comes first one period after start and then
// once a period, however soon it was taken.
TEST(SystemTick, PeriodicWorkComesOncePerItsPeriod) {
    // Drive service B is absent at 1.9 s and present at 2.1 s. It is taken at 2.1 s, yet it
    // returns between 3.9 s and 4.1 s. That shows its period counts from start and not from when
    // it was taken.
    harness::TimeBoard t;
    t.StartMainLoop();
    fw::SetDriveServiceWorkB(fw::FALSE);
    t.RunMs(1900);
    EXPECT_EQ(fw::fGetDriveServiceWorkB(), fw::FALSE);
    t.RunMs(200);
    EXPECT_EQ(fw::fGetDriveServiceWorkB(), fw::TRUE);
    fw::SetDriveServiceWorkB(fw::FALSE);
    t.RunMs(1800);
    EXPECT_EQ(fw::fGetDriveServiceWorkB(), fw::FALSE);
    t.RunMs(200);
    EXPECT_EQ(fw::fGetDriveServiceWorkB(), fw::TRUE);

    // Clock read work is cleared at 4.1 s. The run then reaches 180.9 s in total without it, and
    // it appears by 181.1 s.
    fw::SetClockReadWork(fw::FALSE);
    t.RunMs(180900 - 4100);
    EXPECT_EQ(fw::fGetClockReadWork(), fw::FALSE);
    t.RunMs(200);
    EXPECT_EQ(fw::fGetClockReadWork(), fw::TRUE);
}

// The watchdog halts a main loop that stops for 25 s and leaves a moving one.
TEST(SystemTick, MainLoopWatchdog) {
    {
        // The loop body first advances the cycle count once a second for 24 s, then spins for 60 s
        // without advancing it. The watchdog halts the run and prints "E:Halt" between 25 and 26 s
        // after the last advance, which is 49 to 50 s of ticks in all.
        harness::TimeBoard t;
        t.StartMainLoop();
        fw::bMainLoopStage = 7;
        fw::dMainLoopCycles = 100;
        const sim::StopKind e = t.board.RunOnCpu([&] {
            for (int i = 0; i < 24; ++i) {
                fw::SpinDelayMs(1000);
                ++fw::dMainLoopCycles;
            }
            fw::SpinDelayMs(60000);   // frozen from here
        });
        EXPECT_EQ(e, sim::StopKind::Halt);
        EXPECT_NE(t.board.ConsoleText().find("E:Halt"), std::string::npos);
        EXPECT_GE(fw::lGetTickCount(), 24000u + 25000u);
        EXPECT_LT(fw::lGetTickCount(), 24000u + 26000u);
    }
    {
        harness::TimeBoard t;
        t.StartMainLoop();
        // 20000 steps of 60 ms make 20 minutes. The cycle count advances on every step, so the
        // watchdog never fires and the run finishes.
        const sim::StopKind e = t.board.RunOnCpu([] {
            for (int i = 0; i < 20000; ++i) {   // 20 minutes
                fw::SpinDelayMs(60);
                ++fw::dMainLoopCycles;
            }
        });
        EXPECT_EQ(e, sim::StopKind::Finished);
    }
}

}  // namespace

}  // namespace tick_test
}  // namespace
