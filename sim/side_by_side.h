// Controllers side by side in one process: boards given one clock, their
// common time, each run on a clock of their own, in turns taken in a fixed
// order, so that both processors move on together, each at its own pace,
// and every run of the same scenario is the same.
//
//     sim::Clock clock;
//     sim::BoardConfig a, b;
//     a.clock = b.clock = &clock;
//     b.firmware = &fw_b::hwFirmwareImage;
//     sim::Board boardA(a), boardB(b);
//     ... SetResetEntry, Boot ...
//     sim::RunSideBySide({&boardA, &boardB}, [&] { return ...; }, 60'000'000'000ull);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "sim/board.h"
#include "sim/host_calls.h"
#include "sim/monotonic_clock.h"
#include "sim/sas_controller.h"

namespace sim {

// A board runs no further ahead of another than a frame takes to cross the
// drive-side link from that one (it cannot be sent anything that arrives
// sooner), nor further than kTurnNs ahead of the common time: whatever one
// board sends the other arrives at the board time it is due, whichever ran
// first.  A board that sends the other a frame ends its turn by the time
// an answer could come back (Board::EndTurnBy).  What else passes between
// them (the heartbeat lines, the drives both reach) is seen within a turn.
constexpr uint64_t kLookaheadNs = SasController::kPartnerLinkNs;
constexpr uint64_t kTurnNs = 500'000;

// Runs the boards (all on one common clock) until `done` holds (checked at
// every main-loop poll and between turns), until `limitNs` of board time
// have passed, or until every board's processor has stopped (lastStop()
// says why).  True when `done` held.  A board whose firmware only waits
// (for a device event, or in a delay) stands at the time it waits for
// (Board::DueAt): the others may run on to it, and while none has
// anything due the common time moves on to the first that has.  Boards on
// the clock not given here, and those that wait, keep their devices' time
// (Clock::AdvanceFollowers).
bool RunSideBySide(std::initializer_list<Board*> boards, const std::function<bool()>& done, uint64_t limitNs,
                   uint64_t lookaheadNs = kLookaheadNs);

// On the wall clock (the controller program) each board of a pair runs at
// its own pace, one busy behind the wall clock while the other idles at
// it, and takes what its partner sends at its own time
// (SasController::ArrivalOn).  Neither runs further than kPairSpreadNs ahead of the time its
// partner stands at (Board::WallPresent), compared on the wall clock: a
// board busier than its processor keeps up with falls behind without
// bound (it takes one event a poll), and its partner, running on at the
// wall clock, took it for lost after 50 ms of its own time without a
// heartbeat.  The spread is well within that, and wide enough that a
// board idle at the wall clock is held only behind a partner whose work
// runs late, not at every message.
constexpr uint64_t kPairSpreadNs = 10'000'000;

// How long `board` may run beside `partner` (at most turnNs): 0 while it
// stands kPairSpreadNs or more ahead of its partner, else no further than
// that.  A partner without power, stopped, or not yet on the wall clock
// (starting, its waits passing at once) holds nothing back.
uint64_t TurnBesidePartner(const Board& board, const Board& partner, uint64_t turnNs);
// The same against the partner's present as it last showed it
// (OnWallClock(WallPresent()), UINT64_MAX when it holds nothing back).
uint64_t TurnBeside(const Board& board, uint64_t partnerPresentOnWall, uint64_t turnNs);

// On the wall clock a pair's boards are two processors: the controller
// program may run each on a thread of its own, so that each firmware, its
// devices and the copies across the link between them take a host
// processor of their own, as two boards would, each at its own pace.
//
// A BoardThread runs its board only while free; parked, it stands outside
// the board's runs and whoever parked it runs the board (in turns beside
// its partner, as the tests always do).  A board may be run from one thread
// and then another: between its runs its processor's state lies in its
// fiber, not in the thread.  While its board runs beside another at once
// (Board::concurrent) what other threads do to it goes through Board::Post,
// which wakes the thread, and its host ports' calls to the hosts' side are
// kept, in order, for the thread that serves the hosts (TakeHostCalls),
// which `hostCallsWaiting` tells.
class BoardThread {
public:
    // `step`, called on the thread again and again while it is free, gives
    // the board a turn (its `done` is `Asked`), or answers how long the
    // board has no work for (0: it ran; UINT64_MAX: none until something is
    // posted to it).  While `keepAwake` holds (hosts wait on the pair) the
    // thread looks for work through that time rather than sleep.
    BoardThread(Board& board, std::function<uint64_t()> step, std::function<void()> hostCallsWaiting,
                std::function<bool()> keepAwake);
    ~BoardThread();
    BoardThread(const BoardThread&) = delete;
    BoardThread& operator=(const BoardThread&) = delete;

    // Free, the thread runs its board; set not free, it returns once the
    // thread stands outside the board's runs, what it kept for the hosts'
    // side handed on.
    void SetFree(bool free);
    bool free() const { return m_free.load(std::memory_order_acquire); }
    // A turn's `done`: the thread is asked to stop running the board.
    const std::function<bool()>& Asked() const { return m_asked; }
    // The calls the board's host ports made for the hosts' side since the
    // last look, to be made by the thread that serves the hosts.
    HostCalls TakeHostCalls();
    bool HostCallsWaiting() const { return m_outAny.load(std::memory_order_acquire); }
    // The board may have work: the thread looks again.
    void Wake();
    // How long the thread has waited, runnable, for a processor (ns, as
    // the system counts it; 0 where it does not).
    uint64_t WaitedForProcessor() const;

private:
    void Serve();
    void RunFree();
    // At the board's polls and after its turns: what the thread kept for
    // the hosts' side goes on.
    void HandOnHostCalls();
    // Sleeps up to `ns` or until woken; `awake`: looks for work all that
    // time.
    void Sleep(uint64_t ns, bool awake);

    Board& m_board;
    std::function<uint64_t()> m_step;
    std::function<void()> m_hostCallsWaiting;
    std::function<bool()> m_keepAwake;
    std::function<bool()> m_asked;
    std::atomic<bool> m_free{false};
    std::atomic<bool> m_running{false};   // the thread is in RunFree
    std::atomic<bool> m_leaving{false};
    std::atomic<int> m_tid{0};
    // Wakes the thread's sleeps.
    std::mutex m_sleep;
    std::condition_variable m_woken;
    std::atomic<bool> m_kick{false};
    std::atomic<bool> m_sleeping{false};
    HostCalls m_kept;                     // the board's host calls, on the thread
    SpinLock m_outLock;
    HostCalls m_out;                      // handed on
    std::atomic<bool> m_outAny{false};
    std::thread m_thread;
};

// How long the thread `tid` of this process has waited, runnable, for a
// processor (ns, as the system counts it; 0 where it does not).
uint64_t ThreadWaitedForProcessor(int tid);

// Looks for `done()` without sleeping, for up to `ns` of the wall clock
// (a clock look every 64 tries); whether it came.  Threads beside each
// other hand work on within microseconds, and a sleep and its wake-up
// cost both some 30-40 us.
template <typename Done>
bool SpinUntil(uint64_t ns, const Done& done) {
    for (const uint64_t start = MonotonicNs();;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            __builtin_ia32_pause();
        }
        if (MonotonicNs() - start >= ns) return false;
    }
}

}  // namespace sim
