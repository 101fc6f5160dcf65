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

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "sim/board.h"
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

}  // namespace sim
