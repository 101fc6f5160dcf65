#include "sim/side_by_side.h"

#include <algorithm>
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
    if (partner.poweredOff() || partner.stopped() || !board.followsWallClock() || !partner.followsWallClock()) {
        return turnNs;
    }
    const uint64_t bound = partner.OnWallClock(partner.WallPresent()) + kPairSpreadNs;
    const uint64_t at = board.OnWallClock(board.clock().Now());
    return at >= bound ? 0 : std::min(turnNs, bound - at);
}

}  // namespace sim
