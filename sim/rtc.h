// The battery-backed real-time clock chip on I2C (address 0xA2): sixteen
// registers, the date and time in BCD in registers 2-8.  It counts the
// board's time, as the firmware's tick does, so the firmware's calendar and
// the chip never disagree while the board runs.  Its time is kept in the
// board's state file:
//   rtc.time    the clock's time when the board last stopped (or the time
//               last set), seconds since 1900-01-01;
//   rtc.offset  on the wall clock, the date set on the console less the
//               host's UTC, seconds;
//   rtc.valid   0 once the clock lost its time.
// In virtual time a run goes on from rtc.time.  On the wall clock the chip
// ran on its battery while the board was off, at the host's pace: it reads
// the host's UTC plus the offset at power-on, and again once the board
// follows the wall clock, whatever start-up's waits (which pass at once)
// took of the board's time: every line of the boot banner bears the host's
// time.  (The calendar counts those waits between the two readings, and
// the event log keeps its order by holding a stamp at the newest one's.)
#pragma once

#include <array>
#include <cstdint>

#include "sim/i2c_units.h"

namespace sim {

class Board;

struct RtcTime {
    int year, month, day, hour, minute, second;
};

class Rtc : public I2cSlave {
public:
    static constexpr uint8_t kAddress = 0xA2;
    static constexpr unsigned kUnit = 1;   // the bus the Z8Q2 board wires it to
    // A new board's clock in virtual time (on the wall clock: the host's UTC).
    static constexpr RtcTime kFactoryTime{2025, 1, 6, 9, 0, 0};

    explicit Rtc(Board& board);

    void Set(const RtcTime& t);
    RtcTime Now() const;
    bool Valid() const { return m_valid; }
    // The battery ran flat: the chip holds no valid time until it is set.
    void Invalidate();
    // The chip does not acknowledge its address.
    void SetResponsive(bool responsive) { m_responsive = responsive; }
    uint8_t Register(unsigned index);   // as a read would return it

    bool Start(bool read) override;
    bool WriteByte(uint8_t value) override;
    uint8_t ReadByte() override;
    void Stop() override;

    static uint64_t ToSeconds(const RtcTime& t);   // seconds since 1900-01-01
    static RtcTime FromSeconds(uint64_t s);
    // The board follows the wall clock from here: the chip reads the host's
    // time again, start-up's waits having passed at once.
    void FollowHost();
    // The board powers off: what must outlive the run goes to the state file.
    void PowerOff();

private:
    int64_t NowSeconds() const;
    // The host's UTC now, nanoseconds since 1900 (wall clock only).
    uint64_t HostNs() const;
    // The chip takes the host's time plus the offset.
    void TakeHostsTime() const;
    static bool InRange(int64_t seconds);   // a time the chip can count
    void Persist();
    void LatchTime();

    Board& m_board;
    // Virtual time: the clock's time at board time 0; wall clock: the
    // distance from the host's UTC.  Seconds.
    int64_t m_base = 0;
    // The host's UTC at the chip's first reading (ns since 1900) and the
    // board's wall clock then: the host's time goes on from there.  (A test
    // gives the board a clock of its own after it is made.)
    mutable bool m_hostKnown = false;
    mutable uint64_t m_hostNs = 0;
    mutable uint64_t m_wallNs = 0;
    // On the wall clock, the chip's time (ns since 1900) at a board time.
    mutable bool m_chipSet = false;
    mutable int64_t m_chipNs = 0;
    mutable uint64_t m_chipAtBoardNs = 0;
    bool m_valid = true;
    bool m_responsive = true;
    std::array<uint8_t, 16> m_regs{};
    std::array<uint8_t, 16> m_latched{};   // time registers frozen at the start of a read
    bool m_addressPhase = false;
    bool m_timeWritten = false;
    uint8_t m_pointer = 0;
};

}  // namespace sim
