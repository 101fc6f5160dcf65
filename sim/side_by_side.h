// Controllers side by side in one process: boards given one clock, their
// common time, each run on a clock of their own, in windows of board time
// taken in a fixed order, so that both processors move on together, each
// at its own pace, and every run of the same scenario is the same.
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

// A window: no longer than a frame takes to cross from one board to the
// other (the drive-side link), so that whatever one board sends the other
// in a window arrives in a later one, after both have run this one: each
// board sees the other's frames at the board time they arrive, whichever
// ran first.  What else passes between them (the heartbeat lines, the
// drives both reach) is seen within a window of its time.
constexpr uint64_t kWindowNs = SasController::kPartnerLinkNs;
// A board running alone on the common time takes turns this long: the
// boards it leaves behind (powered off, hung) have their devices' events
// run between them, at most this late.
constexpr uint64_t kTurnNs = 500'000;

// Runs the boards (all on one common clock) until `done` holds (checked at
// every main-loop poll and between windows), until `limitNs` of board time
// have passed, or until every board's processor has stopped (lastStop()
// says why).  True when `done` held.  A board whose firmware only waits
// for a later device event is not run until it falls due (Board::DueAt);
// while no board has anything due, the common time moves on to the first
// that has.  Boards on the clock not given here keep their devices' time
// (Clock::AdvanceFollowers).
bool RunSideBySide(std::initializer_list<Board*> boards, const std::function<bool()>& done, uint64_t limitNs,
                   uint64_t windowNs = kWindowNs);

}  // namespace sim
