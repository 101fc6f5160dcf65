#include "app/pair_apart.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace app {

namespace {

using sim::MonotonicNs;

// Left for contention, the pair tries its threads again after a second,
// then after twice as long each time up to a minute, and after a second
// again once a try held for half a minute.
constexpr uint64_t kFirstBackOffNs = 1'000'000'000;
constexpr uint64_t kLongestBackOffNs = 64'000'000'000;
constexpr uint64_t kHeldApartNs = 30'000'000'000;

}  // namespace

void PairApart::View::Show(const sim::Board& b) {
    const bool runs = !b.poweredOff() && !b.stopped();
    // An idle board's time trails the wall clock and holds its partner
    // back too: a board that caught up alone, its partner's time standing
    // still meanwhile, would hear nothing from it for as long in its own
    // time.  The board held wakes it (Step).
    // Shown at every step and read by the other threads as they look: a
    // store to a line another processor reads takes it back first, so the
    // times move on in steps (a thousandth of how far the partner may lead,
    // a tenth of the host's gap) and the host's state as it changes.
    const uint64_t present = runs && b.followsWallClock() ? b.OnWallClock(b.clock().Now()) : UINT64_MAX;
    MoveOn(presentOnWall, present);
    MoveOn(now, runs ? b.clock().Now() : UINT64_MAX);
    const bool open = !b.poweredOff() && b.HostCommandsOpen();
    if (hostOpen.load(std::memory_order_relaxed) != open) hostOpen.store(open);
    if (!open) return;
    const uint64_t until = MonotonicNs() + kHostGapNs;
    if (until >= hostOpenUntil.load(std::memory_order_relaxed) + kHostGapNs / 10) hostOpenUntil.store(until);
}

void PairApart::View::MoveOn(std::atomic<uint64_t>& shown, uint64_t value) {
    const uint64_t was = shown.load(std::memory_order_relaxed);
    // Onto and off UINT64_MAX (a board stopped or started) and back in
    // time (a board restarted) at once.
    if (value == was || (value != UINT64_MAX && was != UINT64_MAX && value > was && value - was < kShowStepNs)) return;
    shown.store(value, std::memory_order_release);
}

bool PairApart::HostWaits() const {
    if (m_views[0].hostOpen.load() || m_views[1].hostOpen.load()) return true;
    return MonotonicNs() < std::max(m_views[0].hostOpenUntil.load(), m_views[1].hostOpenUntil.load());
}

PairApart::PairApart(sim::Board& c0, sim::Board& c1, uint64_t turnNs, std::function<void()> wakeProgram,
                     std::function<bool(uint64_t)> advanceCommon, std::function<void(bool)> setHooks)
    : m_boards{&c0, &c1}, m_turnNs(turnNs), m_wakeProgram(std::move(wakeProgram)),
      m_advanceCommon(std::move(advanceCommon)), m_setHooks(std::move(setHooks)), m_programTid(static_cast<int>(gettid())) {
    for (size_t n = 0; n < 2; ++n) {
        m_threads[n] = std::make_unique<sim::BoardThread>(
            *m_boards[n], [this, n] { return Step(n); }, m_wakeProgram, [this] { return HostWaits(); });
    }
}

PairApart::~PairApart() { GoBack(); }

bool PairApart::ProcessorsEnough() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 3;
}

void PairApart::GoApart() {
    if (m_apart) return;
    for (size_t n = 0; n < 2; ++n) {
        m_stops[n].store(sim::StopKind::Running);
        m_boards[n]->concurrent = true;
        m_views[n].Show(*m_boards[n]);
    }
    m_apart = true;
    m_apartSince = MonotonicNs();
    m_lookedAt = 0;
    m_setHooks(true);
    for (auto& thread : m_threads) thread->SetFree(true);
}

void PairApart::GoBack() {
    if (!m_apart) return;
    for (auto& thread : m_threads) thread->SetFree(false);
    m_apart = false;
    m_setHooks(false);
    for (sim::Board* b : m_boards) b->concurrent = false;
    // What each posted the other (frames, heartbeats) and the hosts' side
    // posted either, now on this thread, in order.
    for (sim::Board* b : m_boards) b->TakePosted();
    MakeHostCalls();
}

void PairApart::MakeHostCalls() {
    for (auto& thread : m_threads) {
        if (sim::HostCalls calls = thread->TakeHostCalls(); !calls.empty()) calls.Run();
    }
}

bool PairApart::HostCallsWaiting() const {
    return m_threads[0]->HostCallsWaiting() || m_threads[1]->HostCallsWaiting();
}

// On board n's thread, again and again: a turn, or how long the board has
// no work for.  A stop leaves the board to the program's thread.
uint64_t PairApart::Step(size_t n) {
    sim::Board& b = *m_boards[n];
    if (m_stops[n].load() != sim::StopKind::Running) return UINT64_MAX;
    uint64_t wait = b.WallWaitNs(b.HostCommandsOpen() || m_views[1 - n].hostOpen.load());
    if (wait == 0) {
        const uint64_t turn = sim::TurnBeside(b, m_views[1 - n].presentOnWall.load(), m_turnNs);
        if (turn == 0) {
            // The partner stands too far behind: it catches up first.
            m_threads[1 - n]->Wake();
            wait = sim::Board::kWallLeadNs;
        } else if (const sim::StopKind kind = b.RunUntil(m_threads[n]->Asked(), turn); kind != sim::StopKind::Running) {
            m_stops[n].store(kind);
            m_wakeProgram();
            wait = UINT64_MAX;
        }
    }
    Publish(n);
    return wait;
}

void PairApart::Publish(size_t n) {
    m_views[n].Show(*m_boards[n]);
    const uint64_t common = std::min(m_views[0].now.load(), m_views[1].now.load());
    // The drives and the enclosure read the common time for spin-ups and
    // their own timing only: it moves on in steps of 100 us, by whichever
    // thread finds the enclosure free.
    if (common == UINT64_MAX || common < m_commonShown.load(std::memory_order_relaxed) + 100'000) return;
    if (m_advanceCommon(common)) m_commonShown.store(common, std::memory_order_relaxed);
}

bool PairApart::Contended() {
    const uint64_t now = MonotonicNs();
    if (m_lookedAt != 0 && now - m_lookedAt < kContentionLookNs) return false;
    uint64_t waited = sim::ThreadWaitedForProcessor(m_programTid);
    for (auto& thread : m_threads) waited += thread->WaitedForProcessor();
    const uint64_t span = now - m_lookedAt;
    const bool first = m_lookedAt == 0;
    const uint64_t more = waited - m_waitedAt;
    m_lookedAt = now;
    m_waitedAt = waited;
    // The three threads together waited for a processor a quarter of the
    // time: a message between them may wait as long for its reader.
    if (first || more * 4 < span) return false;
    m_backOffNs = now - m_apartSince >= kHeldApartNs ? kFirstBackOffNs
                                                     : std::clamp(2 * m_backOffNs, kFirstBackOffNs, kLongestBackOffNs);
    m_retryAt = now + m_backOffNs;
    return true;
}

bool PairApart::MayTryAgain() const { return MonotonicNs() >= m_retryAt; }

}  // namespace app
