#include "sim/side_by_side.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

bool RunSideBySide(std::initializer_list<Board*> boards, const std::function<bool()>& done, uint64_t limitNs,
                   uint64_t windowNs) {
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
        const uint64_t now = common.Now();
        if (now >= end) return false;
        // The first board time at which a running board has work.
        unsigned running = 0;
        uint64_t due = UINT64_MAX;
        for (Board* b : boards) {
            if (b->stopped()) continue;
            ++running;
            due = std::min(due, b->DueAt());
        }
        if (running == 0) return done && done();
        const uint64_t window = running > 1 ? windowNs : kTurnNs;
        uint64_t windowEnd = end - now < window ? end : now + window;
        // None has anything due in it: the window ends at the first that has.
        if (due > windowEnd) windowEnd = std::min(due, end);
        for (Board* b : boards) {
            if (b->stopped() || b->clock().Now() >= windowEnd || b->DueAt() > windowEnd) continue;
            (void)b->RunUntil(done, windowEnd - b->clock().Now());
            if (done && done()) return true;
        }
        // Every board's own time at the window's end: those that waited (and
        // boards not run here) have nothing due before it but their devices'.
        common.AdvanceFollowers(windowEnd);
    }
}

}  // namespace sim
