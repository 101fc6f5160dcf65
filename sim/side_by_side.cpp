#include "sim/side_by_side.h"

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace sim {

bool RunSideBySide(std::initializer_list<Board*> boards, const std::function<bool()>& done, uint64_t limitNs,
                   uint64_t lookaheadNs) {
    if (boards.size() == 0) return done && done();
    Clock& common = (*boards.begin())->timeline();
    for (Board* b : boards) {
        if (&b->timeline() != &common || &common == &b->clock()) {
            std::fprintf(stderr, "board: boards run side by side share one clock\n");
            std::abort();
        }
    }
    const uint64_t end = limitNs > UINT64_MAX - common.Now() ? UINT64_MAX : common.Now() + limitNs;
    for (;;) {
        if (done && done()) return true;
        // The common time: where the running board that acts first stands
        // (a board that waits stands at what it waits for).
        uint64_t now = UINT64_MAX;
        for (Board* b : boards) {
            if (!b->stopped()) now = std::min(now, b->DueAt());
        }
        if (now == UINT64_MAX) return done && done();
        now = std::max(now, common.Now());
        if (now >= end) {
            common.AdvanceFollowers(end);
            return false;
        }
        // Boards not run here (powered off, hung) and those that only wait
        // keep their devices' time.
        common.AdvanceFollowers(now);
        for (Board* b : boards) {
            if (b->stopped()) continue;
            // No further than a turn on, nor than a crossing past the time
            // another board next acts: what that one sends arrives in time.
            uint64_t limit = end - now < kTurnNs ? end : now + kTurnNs;
            for (Board* o : boards) {
                if (o != b && !o->stopped()) limit = std::min(limit, o->DueAt() + lookaheadNs);
            }
            if (b->clock().Now() >= limit || b->DueAt() > limit) continue;
            (void)b->RunUntil(done, limit - b->clock().Now());
            if (done && done()) return true;
        }
    }
}

uint64_t TurnBesidePartner(const Board& board, const Board& partner, uint64_t turnNs) {
    if (partner.poweredOff() || partner.stopped() || !partner.followsWallClock()) return turnNs;
    return TurnBeside(board, partner.OnWallClock(partner.WallPresent()), turnNs);
}

uint64_t TurnBeside(const Board& board, uint64_t partnerPresentOnWall, uint64_t turnNs) {
    if (partnerPresentOnWall == UINT64_MAX || !board.followsWallClock()) return turnNs;
    const uint64_t bound = partnerPresentOnWall + kPairSpreadNs;
    const uint64_t at = board.OnWallClock(board.clock().Now());
    return at >= bound ? 0 : std::min(turnNs, bound - at);
}

namespace {

// How long a thread looks for work before it sleeps (SpinUntil).
constexpr uint64_t kSpinNs = 50'000;

}  // namespace

BoardThread::BoardThread(Board& board, std::function<uint64_t()> step, std::function<void()> hostCallsWaiting,
                         std::function<bool()> keepAwake)
    : m_board(board), m_step(std::move(step)), m_hostCallsWaiting(std::move(hostCallsWaiting)),
      m_keepAwake(std::move(keepAwake)),
      m_asked([this] { return !m_free.load(std::memory_order_relaxed) || m_leaving.load(std::memory_order_relaxed); }) {
    m_board.onPosted = [this] { Wake(); };
    m_thread = std::thread([this] { Serve(); });
}

BoardThread::~BoardThread() {
    SetFree(false);
    m_leaving.store(true);
    Wake();
    m_thread.join();
    m_board.onPosted = nullptr;
}

HostCalls BoardThread::TakeHostCalls() {
    HostCalls calls;
    if (!m_outAny.load(std::memory_order_acquire)) return calls;
    const std::lock_guard lock(m_outLock);
    calls.Append(std::move(m_out));
    m_outAny.store(false, std::memory_order_relaxed);
    return calls;
}

void BoardThread::HandOnHostCalls() {
    if (m_kept.empty()) return;
    {
        const std::lock_guard lock(m_outLock);
        m_out.Append(std::move(m_kept));
        m_outAny.store(true, std::memory_order_release);
    }
    if (m_hostCallsWaiting) m_hostCallsWaiting();
}

void BoardThread::Wake() {
    m_kick.store(true);
    if (m_sleeping.load()) {
        const std::lock_guard lock(m_sleep);
        m_woken.notify_one();
    }
}

void BoardThread::Sleep(uint64_t ns, bool awake) {
    const uint64_t spin = awake ? ns : std::min(ns, kSpinNs);
    if (SpinUntil(spin, [this] { return m_kick.exchange(false, std::memory_order_acquire); }) || ns <= spin) return;
    std::unique_lock lock(m_sleep);
    m_sleeping.store(true);
    m_woken.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(ns - spin, 1'000'000'000'000ull)),
                     [this] { return m_kick.load(); });
    m_sleeping.store(false);
    m_kick.store(false);
}

void BoardThread::Serve() {
    // Its sleeps end to the microsecond, as those of the thread that runs
    // the other board do.
    prctl(PR_SET_TIMERSLACK, 1000ul);
    m_tid.store(static_cast<int>(gettid()));
    while (!m_leaving.load()) {
        m_running.store(true);
        // Set not free meanwhile, the thread leaves the board alone.
        if (m_free.load() && !m_leaving.load()) RunFree();
        m_running.store(false);
        m_running.notify_all();
        Sleep(UINT64_MAX, false);
    }
}

void BoardThread::RunFree() {
    const HostCalls::Scope deferring(&m_kept);
    while (m_free.load(std::memory_order_acquire) && !m_leaving.load(std::memory_order_relaxed)) {
        m_board.TakePosted();
        const uint64_t wait = m_step();
        HandOnHostCalls();
        if (wait != 0) Sleep(wait, wait != UINT64_MAX && m_keepAwake && m_keepAwake());
    }
    HandOnHostCalls();
}

void BoardThread::SetFree(bool free) {
    if (free) {
        // Host calls a board makes at its polls go out then, not only after
        // its turn.
        m_board.threadPoll = [this] { HandOnHostCalls(); };
        m_free.store(true);
        Wake();
        return;
    }
    m_free.store(false);
    Wake();
    if (!SpinUntil(kSpinNs, [this] { return !m_running.load(); })) {
        while (m_running.load()) m_running.wait(true);
    }
    m_board.threadPoll = nullptr;
}

uint64_t BoardThread::WaitedForProcessor() const {
    const int tid = m_tid.load();
    if (tid == 0) return 0;
    return ThreadWaitedForProcessor(tid);
}

uint64_t ThreadWaitedForProcessor(int tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    unsigned long long ran = 0, waited = 0;
    const int got = std::fscanf(f, "%llu %llu", &ran, &waited);
    std::fclose(f);
    return got == 2 ? waited : 0;
}

}  // namespace sim
