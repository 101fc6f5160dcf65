// A pair's boards on the wall clock, each on a thread of its own.
//
// In turns on one thread (as the tests run them) a pair has one processor
// for two firmwares, and every message to the partner waits for the
// partner's turn.  Once both boards follow the wall clock, the program may
// give each a thread of its own, as two boards have a processor each; its
// own thread then serves the hosts' side (the portal and its sessions) and
// makes the calls the boards' host ports keep for it.  Whatever else
// changes a board (a reset, a power signal, a session opened or closed, a
// fault due, the end) happens with both parked and the pair back in turns
// on the program's thread, the boards where their threads left them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "sim/board.h"
#include "sim/side_by_side.h"

namespace app {

class PairApart {
public:
    // `wakeProgram` ends a sleep of the program's thread (a board stopped, or
    // its ports answered hosts).  `advanceCommon` moves the pair's common
    // time (the drives' and the enclosure's) on to the time given, when
    // nothing else holds the enclosure (false: try later).  `setHooks` gives
    // the boards the program's hooks for running apart (true) or in turns.
    PairApart(sim::Board& c0, sim::Board& c1, uint64_t turnNs, std::function<void()> wakeProgram,
              std::function<bool(uint64_t)> advanceCommon, std::function<void(bool)> setHooks);
    ~PairApart();
    PairApart(const PairApart&) = delete;
    PairApart& operator=(const PairApart&) = delete;

    // Whether this process may have three processors busy at once: the two
    // boards' and the hosts' side.  With fewer the threads would wait for
    // each other's processor at every message.
    static bool ProcessorsEnough();

    bool apart() const { return m_apart; }
    // Both boards to their threads; returns at once when they are there.
    // Only while both run on the wall clock, each stopped nowhere.
    void GoApart();
    // Both boards back to the calling thread (the program's), what was
    // posted to them taken and what their ports kept for the hosts made.
    void GoBack();

    // A board's stop seen on its thread (Running while it runs); cleared by
    // GoApart.
    sim::StopKind Stopped(size_t n) const { return m_stops[n].load(); }
    bool AnyStopped() const { return Stopped(0) != sim::StopKind::Running || Stopped(1) != sim::StopKind::Running; }
    // Board time controller 0 last showed (its thread runs it meanwhile).
    uint64_t Now0() const { return m_views[0].now.load(); }
    // Hosts wait on either controller (commands open on its ports), or had
    // one open within kHostGapNs: their next command is on its way.
    bool HostWaits() const;
    // The boards' host ports' calls to the hosts' side, made now.
    void MakeHostCalls();
    bool HostCallsWaiting() const;

    // Whether the threads, since the last look, waited for a processor
    // longer than they may: the machine's processors are busy with other
    // work, and the pair is better back in turns on one thread.  Looks
    // every kContentionLookNs of the wall clock at most.
    bool Contended();
    // Whether the pair may go apart again after leaving it for contention:
    // later each time, back to soon once it stayed apart a while.
    bool MayTryAgain() const;

private:
    struct View {
        std::atomic<uint64_t> presentOnWall{UINT64_MAX};   // UINT64_MAX: holds nothing back
        std::atomic<uint64_t> now{UINT64_MAX};             // its board time; UINT64_MAX: it does not run
        std::atomic<bool> hostOpen{false};
        std::atomic<uint64_t> hostOpenUntil{0};             // wall clock (MonotonicNs)
        void Show(const sim::Board& b);
        // `shown` to `value`, when it moved kShowStepNs or more.
        static void MoveOn(std::atomic<uint64_t>& shown, uint64_t value);
    };
    uint64_t Step(size_t n);
    void Publish(size_t n);

    static constexpr uint64_t kContentionLookNs = 250'000'000;
    // Between a host's answer and its next command the threads stay awake:
    // its way through the hosts' sockets and back takes some tens of
    // microseconds, and a thread's sleep and wake-up cost more (the thread
    // that wakes it pays too).
    static constexpr uint64_t kHostGapNs = 1'000'000;
    // The steps a view's times move on in.
    static constexpr uint64_t kShowStepNs = 10'000;
    sim::Board* m_boards[2];
    uint64_t m_turnNs;
    std::function<void()> m_wakeProgram;
    std::function<bool(uint64_t)> m_advanceCommon;
    std::function<void(bool)> m_setHooks;
    View m_views[2];
    std::atomic<sim::StopKind> m_stops[2]{sim::StopKind::Running, sim::StopKind::Running};
    std::atomic<uint64_t> m_commonShown{0};
    std::unique_ptr<sim::BoardThread> m_threads[2];
    bool m_apart = false;
    // Contention: the threads' waits for a processor at the last look.
    int m_programTid = 0;
    uint64_t m_lookedAt = 0;
    uint64_t m_waitedAt = 0;
    uint64_t m_apartSince = 0;
    uint64_t m_backOffNs = 0;
    uint64_t m_retryAt = 0;
};

}  // namespace app
