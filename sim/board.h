// The simulated board: one per controller.  Devices hang on a register bus;
// time is a virtual clock; the processor is a fiber that runs the firmware
// and yields back to whoever drives the board (a test, the controller
// program) at interrupt points.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hw/host_interface.h"
#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/cpu.h"
#include "sim/fiber.h"
#include "sim/firmware_image.h"
#include "sim/fpga.h"
#include "sim/gpio.h"
#include "sim/interrupt_controller.h"
#include "sim/jtag_port.h"
#include "sim/memory_windows.h"
#include "sim/flash.h"
#include "sim/nvram.h"
#include "sim/pci.h"
#include "sim/spin_lock.h"
#include "sim/timers.h"
#include "sim/uart.h"

namespace sim {

class I2cUnits;
class ProcessorErrors;
class Rtc;
class SasController;
class SasTargetIoc;
class XorAccelerator;
class BusMonitor;
class IspChip;
class IspLoopChip;
class ScsiHostIoc;

// The host-port chips fitted, by the kind the firmware finds them to be.
enum class HostInterface : uint8_t {
    Fc = fw::HOST_INTERFACE_FC,
    Scsi = fw::HOST_INTERFACE_SAS,        // one dual-channel parallel SCSI chip
    SasTarget = fw::HOST_INTERFACE_SAS_TARGET,  // one SAS target IOC
};

// Why the firmware stopped running.
enum class StopKind {
    Running,    // still running: the run limit or the caller's condition ended the slice
    Finished,   // a function given to RunOnCpu returned
    Idle,       // idles forever after a failed start-up check
    Halt,       // "E:Halt"
    Shutdown,   // shut down, waiting for power-off
    Reset,      // the firmware reset the board (restart with Boot again)
    PowerCut,   // an injected power cut
};
const char* StopKindName(StopKind e);

struct BoardConfig {
    uint32_t memorySize = 0x04000000;  // boot-ROM memory size word
    // The SDRAM fitted: 128, 256 or 512 MiB, or 1 GiB where the program's
    // address space holds it (MemoryWindows::kMaxSdramBytes); bank 0 is
    // what lies above the firmware's own memory.
    uint32_t sdramBytes = 128u << 20;
    uint32_t bootBlockVersion = 3;
    uint32_t oemCode = 0;
    HostInterface hostInterface = HostInterface::Fc;
    bool fpgaProgrammed = true;   // false: a blank FPGA (power-on case)
    bool virtualTime = true;      // false: follow the wall clock
    // On the wall clock, the host's date at power-on in seconds since
    // 1900-01-01 UTC (0: the computer's clock); tests give one of their own.
    uint64_t hostDate = 0;
    std::string dataDir;          // empty: NVRAM, data banks and state in memory only
    // The cache battery keeps the data banks (the write-back cache) across
    // power-off; flat, they power on holding garbage.  NVRAM has a battery
    // of its own.
    bool cacheBatteryCharged = true;
    bool hostChip1 = true;        // host-port chips fitted (Fibre Channel)
    bool hostChip2 = true;
    uint8_t sasTargetRevision = 1;   // PCI revision of the SAS host ports' IOC
    uint32_t hostChipId = 0x24321077;  // their PCI identity (device << 16 | vendor)
    bool hostChipsPcie = false;   // behind the PCI Express link instead of on PCI-X
    // A test board: the Fibre Channel drive-loop chips 3 and 4 fitted on
    // their windows, each working an arbitrated loop (empty until a test
    // puts devices on it).  The production board has none.
    bool driveLoopChips = false;
    bool pciFault = false;        // PCI set-up finds the bus dead
    bool pciExpressFault = false; // PCI Express link never trains
    bool i2cFault[3] = {false, false, false};  // I2C unit stuck busy
    bool slot1 = true;            // this board sits in controller slot 1
    uint64_t wwn = 0x2000005AA5A00001ull;  // factory-programmed controller WWN
    FirmwareImage* firmware = nullptr;     // the firmware it runs (null: the controller's, fw)
    // The common time of boards that run side by side (a pair), which
    // outlives them; null for a board alone.  Each board runs on a clock of
    // its own, its processor's and its devices' time, which follows this
    // one (RunSideBySide): a board's processor is not held up by another's.
    Clock* clock = nullptr;
};

class Board {
public:
    explicit Board(const BoardConfig& config = BoardConfig());
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The firmware this board runs; its hw/ calls reach the newest board
    // made for it, and the board that runs it while a run lasts.
    FirmwareImage& firmware() { return m_firmware; }
    // The board the controller's own firmware (fw) reaches now.
    static Board& Current();

    // The controller WWN the board of data directory `dataDir` leaves the
    // factory with: the one its NVRAM was made with, else (a new directory)
    // one of its own, drawn at random in the 24 bits the default's company
    // identifier leaves, and even, so that Controller 1 of a pair takes the
    // next.  No two data directories present one identity to hosts.
    static uint64_t FactoryWwn(const std::string& dataDir);
    // Where a data directory keeps the board's NVRAM.
    static std::string NvramPath(const std::string& dataDir) { return dataDir + "/nvram.bin"; }

    const BoardConfig& config() const { return m_config; }
    // The board's own time: its processor's and its devices'.
    Clock& clock() { return m_clock; }
    const Clock& clock() const { return m_clock; }
    // The time the board shares with the boards beside it (config.clock),
    // its own clock when it runs alone.
    Clock& timeline() { return m_timeline ? *m_timeline : m_clock; }
    Bus& bus() { return m_bus; }
    Cpu& cpu() { return *m_cpu; }
    InterruptController& intc() { return m_intc; }
    Timers& timers() { return *m_timers; }
    Uart& uart() { return *m_uart; }
    Nvram& nvram() { return *m_nvram; }
    // The NOR flash that holds the controller firmware the boot ROM starts.
    Flash& flash() { return *m_flash; }
    Fpga& fpga() { return *m_fpga; }
    Pci& pci() { return *m_pci; }
    MemoryWindows& memory() { return m_memory; }
    I2cUnits& i2c() { return *m_i2c; }
    Rtc& rtc() { return *m_rtc; }
    ProcessorErrors& processorErrors() { return *m_errors; }
    SasController& sasController() { return *m_sasController; }
    // The SAS host ports' IOC (null unless the board has SAS host ports).
    SasTargetIoc* sasTargetIoc() { return m_sasTargetIoc; }
    XorAccelerator& xorAccelerator() { return *m_xor; }
    BusMonitor& busMonitor() { return *m_busMonitor; }
    // Host chip 1 or 2 of a Fibre Channel board; null when not fitted.
    IspChip* ispChip(uint8_t chip) { return chip == 1 || chip == 2 ? m_ispChips[chip - 1] : nullptr; }
    // Drive-loop chip 3 or 4 of a test board; null when not fitted.
    IspLoopChip* loopChip(uint8_t chip) { return chip == 3 || chip == 4 ? m_loopChips[chip - 3].get() : nullptr; }

    // The board's state file (key=value lines in the data directory): what
    // the board keeps across runs besides NVRAM and drives.
    std::string StateValue(const std::string& key) const;
    void SetStateValue(const std::string& key, const std::string& value);

    // --- running firmware -------------------------------------------------
    // The reset entry the processor jumps to (the controller's ControllerEntry).
    void SetResetEntry(void (*entry)()) { m_resetEntry = entry; }
    // Power on (or restart after a reset): firmware globals back to their load
    // image, processor reset, and the reset entry ready to run.
    void Boot();
    // Run the processor until it stops, until `done` returns true (checked at
    // main-loop polls), or until `limitNs` of board time have passed.  Beside
    // other boards the run is one turn: the processor yields at the first
    // interrupt point past it, waits included.
    StopKind RunUntil(const std::function<bool()>& done, uint64_t limitNs);
    // Beside other boards: the board time from which this board has work,
    // now while its processor works or has an interrupt to take, else (its
    // last turn ended with the firmware only waiting, or in a delay) its
    // next device event or the delay's end.  A turn before it would only
    // poll.
    uint64_t DueAt() const;
    // Beside other boards: this board's turn ends by `atNs` at the latest
    // (it sent another board something due then, which that one may answer).
    void EndTurnBy(uint64_t atNs);
    bool stopped() const { return m_stopped; }
    StopKind RunFor(uint64_t ns) { return RunUntil(nullptr, ns); }
    // Run one function on the processor (unit tests that may hit an endless
    // state or a power cut).  Finished when it returned.
    StopKind RunOnCpu(const std::function<void()>& fn);
    StopKind lastStop() const { return m_lastStop; }

    // --- two processors at once ------------------------------------------------
    // The controller program runs a pair's boards at the same time, each on
    // a thread of its own (BoardThread), and sets `concurrent` on both
    // before either runs so.  What another board's devices, or whoever runs
    // the boards, do to this one then goes through Post.
    bool concurrent = false;
    // What is posted to this board runs at once (Post).
    bool TakesAtOnce() const;
    // Does `action` to this board: at once from its own processor's thread
    // (or with `concurrent` unset); else at its next poll or turn, or when
    // the thread that reaches it takes what was posted (TakePosted), in
    // order.  `onPosted` is told when a first action waits.
    void Post(std::function<void()> action);
    void TakePosted();
    // Its board time as it was at the end of its last run, for other
    // threads to read.
    uint64_t ShownNow() const { return m_shownNow.load(std::memory_order_relaxed); }
    bool HasPosted() const { return m_postedAny.load(std::memory_order_acquire); }
    std::function<void()> onPosted;
    // Called at every poll while the board runs on a thread of its own:
    // what its host ports answered meanwhile goes on to the hosts' side.
    std::function<void()> threadPoll;

    // --- two controllers ----------------------------------------------------
    // Pairs two boards in one enclosure (both on the chassis given): their
    // drive IOCs see each other's ports and their heartbeat lines meet.
    static void ConnectPartners(Board& a, Board& b);
    // This board leaves the pair as its power goes: its partner loses its
    // ports and heartbeat, and the processor never runs again.
    void CutPower();
    // Power comes back: the board starts again (Boot) as at power-on, on
    // what its NVRAM, its battery-backed bank and the drives kept.  Pair it
    // again (ConnectPartners) first when its partner runs.
    void RestorePower() { m_poweredOff = false; }
    bool poweredOff() const { return m_poweredOff; }

    // Called from the device side: the processor stops for good.
    [[noreturn]] void StopProcessor(StopKind kind);
    // Called by hw/ on every access: time passes, interrupts are taken.  A
    // device access (`deviceAccess`) shows the firmware is doing more than
    // waiting; masking, unmasking and coprocessor reads alone do not.  Most
    // points find no event due and nothing to take (the clock holds its
    // passes otherwise): that path is inline and tests once.
    void InterruptPoint(uint32_t costNs, bool deviceAccess = true) {
        if (deviceAccess) m_idleSincePoll = false;
        if (__builtin_expect(!m_clock.Pass(costNs), 0)) HeldPoint(costNs);
    }
    // A coprocessor write (the interrupt controller's enables, the timers)
    // outside an interrupt handler shows the firmware at work on its queues,
    // whose locks write the interrupt controller (Poll, PollOnWallClock).  A
    // handler's own writes (the tick acknowledging its timer) show nothing
    // of the main loop's.
    void CoprocessorWrite(uint32_t costNs) {
        if (!m_cpu->InException()) m_queuesSincePoll = true;
        InterruptPoint(costNs, false);
    }
    void Poll();
    void Delay(uint64_t ns);

    // --- console ------------------------------------------------------------
    // Everything the UART transmitted (watchers call this at every poll: no copy).
    const std::string& ConsoleText() const;
    void ClearConsoleText();
    void TypeKeys(std::string_view keys);
    // Called at every main-loop poll (the controller program flushes its
    // output here).
    std::function<void()> pollHook;
    // Takes outside input that is ready, without waiting (the controller
    // program reads its terminal and sockets here).  In virtual time it is
    // called at every poll; on the wall clock after every wait for input
    // and, while the firmware is busy, at every kInputPolls-th poll or delay.
    std::function<void()> inputHook;

    // --- the wall clock -------------------------------------------------------
    // On the wall clock board time is the firmware's own: hardware accesses,
    // delays and device service times cost what they cost in virtual time,
    // and the firmware never waits while it has work.  Only an idle
    // firmware lets the host sleep, and board time then waits for the wall
    // clock.  Board time may lead the wall clock by kWallLeadNs: events due
    // within it run at once, so short device waits cost no sleep and a
    // sleep that ends late is made up by the next.  It may fall behind
    // (a busy or a batched firmware) and catches up without sleeping, event
    // by event, so the firmware sees every tick in order.
    static constexpr uint64_t kWallLeadNs = 1'000'000;
    // While busy, input is looked for at every this many polls (and delays).
    static constexpr uint32_t kInputPolls = 32;
    // With no host command open and no work of the firmware's own due (its
    // programmed wake-up), the processor's own timers do not end a sleep:
    // the host sleeps up to this long, or to the wake-up, and the ticks that
    // fell due run in order afterwards, so an idle controller wakes its host
    // about this often, and its board time trails the wall clock by up to
    // this much until the next input or device event wakes it.  A wake-up,
    // with the caches gone cold while it slept, costs the host as much as
    // hundreds of ticks run back to back: waking every 20 ms made most of
    // what an idle controller cost.  A command open, or the firmware's work
    // due now, ends sleeps at the next timer.
    uint64_t idleSleepLimitNs = 1'000'000'000;
    // A busy firmware further behind the wall clock than this (and the
    // lead) runs one event the wall clock has passed at each poll, as a
    // processor's timer interrupts it on time however busy it is.
    static constexpr uint64_t kBusyLagNs = 20'000'000;
    // Beside a partner the lag is shorter: the partner, idle at the wall
    // clock, takes a board silent for 50 ms of its own time for lost, and a
    // busy board's heartbeat goes out at its own time.
    static constexpr uint64_t kPairBusyLagNs = 5'000'000;
    // Whether board time follows the wall clock now.  Until it does, the
    // board's waits pass at once, as in virtual time (nothing outside the
    // board watches start-up's waits); from the switch on, board time goes
    // on from where it stands at the wall clock's pace.
    void FollowWallClock(bool follow);
    bool followsWallClock() const { return m_followWall; }
    // The host's clock in nanoseconds (the monotonic clock when unset; tests
    // give a clock of their own).
    std::function<uint64_t()> wallClock;
    uint64_t WallClockNs() const;
    // Board time on the wall clock: where the board's clock would stand had
    // it kept the wall clock's pace since it began to follow it.
    uint64_t WallNow() const;
    // The host clock's time (WallClockNs) at which this board's clock shows
    // `boardNs` on the wall clock: two boards began to follow it at their
    // own times, so their board times compare only through it.
    uint64_t OnWallClock(uint64_t boardNs) const { return boardNs + m_wallStart; }
    // On the wall clock, the board time at which this board takes what
    // reaches it now: its own while it runs (behind the wall clock while
    // busy), the wall clock's while it waits (behind it, the host wakes it
    // for what arrives; ahead of it within the lead, it takes it at once:
    // a crossing after its own time there lay past the lead, and the host
    // slept that long for every message to an idle board).
    uint64_t WallPresent() const;
    // Waits up to the given time for outside input while the firmware
    // idles, so a program can wake on its sockets at once (sleeps when
    // unset).
    std::function<void(uint64_t ns)> idleWait;
    // Host commands the host ports hold open, whatever their kind: while
    // there are any, the firmware's timers end the host's sleeps.
    bool HostCommandsOpen() const;
    // Beside other boards on the wall clock: how long the host may sleep
    // before this board has work (0: it has work now).  Its turn ended
    // where a board alone would have slept; whoever runs the boards sleeps
    // for the least of theirs, watching for input.  `hostWaits`: a host
    // command is open on any of the boards (a pair's hosts wait on both
    // firmwares: the mirror, the rows), so that the firmware's timers end
    // the sleep as they do a board's alone with a command open.
    uint64_t WallWaitNs(bool hostWaits);
    // The firmware's programmed wake-up (HwPollForWork): it next has work of
    // its own `inNs` from now (0: now; UINT64_MAX: only an interrupt brings
    // any).  With work now it keeps the board awake as an open host command
    // does; otherwise its timers end no sleep before the wake-up, nor does a
    // sleep last past it.  It stands until the next one; a firmware that
    // programs none is taken to have no work of its own due.
    void ProgramWake(uint64_t inNs) { m_wakeAt = inNs == UINT64_MAX ? UINT64_MAX : m_clock.Now() + inNs; }
    bool FirmwareWorkDue() const { return m_wakeAt <= m_clock.Now(); }

private:
    // Creates the devices and wires them: their bus addresses, their
    // interrupt lines, their PCI slots (board_wiring.cpp).
    void WireDevices();
    void TakeInterrupts();
    // The SAS target IOC and the parallel SCSI chip reset with the board:
    // a FAULT ends, the links drop and every exchange ends.
    void ResetHostPortIocs();
    // An interrupt point with device events falling due on the way, or that
    // has an interrupt to take.
    __attribute__((noinline)) void HeldPoint(uint32_t costNs);
    // Whether the main-loop cycle since the last poll only waited, so that
    // time moves on (Poll; PollOnWallClock while a host waits); `eventRan`:
    // an event ran at this poll's own interrupt point.
    bool CycleOnlyWaited(bool eventRan);
    void PollOnWallClock();
    // `awake`: HostCommandsOpen or FirmwareWorkDue, as the poll found them.
    void IdleOnWallClock(bool awake);
    // The board time an idle firmware waits for: its next device event, the
    // processor's timers left out while it is not awake.
    uint64_t IdleWaitsFor(bool awake) const;
    // How long the host may sleep waiting for `next`, the wall clock at
    // `wall` (and, while not awake, no later than the firmware's wake-up).
    uint64_t SleepNs(uint64_t next, uint64_t wall, bool awake) const;
    // Reads the wall clock (WallNow) and keeps the reading in m_wallSeen.
    uint64_t LookAtWall();
    // Runs the next event when it falls due by `limitNs`; false when none does.
    bool StepToEventDueBy(uint64_t limitNs);
    // Sleeps up to `ns` of wall time, watching for input, and takes it.
    void WaitForInput(uint64_t ns);
    void TakeInput();
    void YieldIfDue();
    // Beside other boards: the processor's turn is over, the others' run now.
    bool TurnOver() const { return m_timeline && m_clock.Now() >= m_sliceEnd && m_fiber->Active(); }

    BoardConfig m_config;
    bool m_poweredOff = false;
    FirmwareImage& m_firmware;
    std::unique_ptr<Clock> m_ownClock;
    Clock& m_clock;
    Clock* const m_timeline;   // config.clock
    // Beside other boards, an event at the end of the turn: the interrupt
    // point that reaches it finds its time up.
    Clock::Event m_turnEnd;
    // The last turn ended with the firmware only waiting for a device event
    // past it (DueAt), or on the wall clock where a board alone would sleep
    // (WallWaitNs).
    bool m_waiting = false;
    uint64_t m_waitingUntil = UINT64_MAX;   // the end of the delay it waits in
    Bus m_bus;
    InterruptController m_intc;
    // What board.state holds, read before any file of the board is made: a
    // state file the run cannot use refuses it first.
    std::map<std::string, std::string> m_state;
    MemoryWindows m_memory;
    // The devices, made by WireDevices.
    std::unique_ptr<Timers> m_timers;
    std::unique_ptr<Cpu> m_cpu;
    std::unique_ptr<Uart> m_uart;
    std::unique_ptr<Nvram> m_nvram;
    std::unique_ptr<Flash> m_flash;
    std::unique_ptr<Fpga> m_fpga;
    std::unique_ptr<JtagPort> m_jtag;
    std::unique_ptr<Gpio> m_gpio;
    std::unique_ptr<Pci> m_pci;
    std::unique_ptr<I2cUnits> m_i2c;
    std::unique_ptr<Rtc> m_rtc;
    std::unique_ptr<ProcessorErrors> m_errors;
    std::unique_ptr<XorAccelerator> m_xor;
    std::unique_ptr<BusMonitor> m_busMonitor;
    SasController* m_sasController = nullptr;  // kept by the PCI model
    SasTargetIoc* m_sasTargetIoc = nullptr;
    IspChip* m_ispChips[2] = {nullptr, nullptr};
    ScsiHostIoc* m_scsiHostIocs[2] = {nullptr, nullptr};   // the parallel SCSI chip's functions
    std::unique_ptr<IspLoopChip> m_loopChips[2];
    std::unique_ptr<Fiber> m_fiber;
    void (*m_resetEntry)() = nullptr;
    StopKind m_lastStop = StopKind::Running;
    const std::function<bool()>* m_done = nullptr;
    uint64_t m_sliceEnd = 0;
    uint32_t m_processorDepth = 0;   // InBoard depth of the processor's thread when it yielded
    bool m_idleSincePoll = true;
    bool m_queuesSincePoll = false;   // a coprocessor write since the last poll
    // The cycles run at once since the last that touched a device or after
    // which time moved on, and how many more that show no work may still
    // follow them (CycleOnlyWaited).
    uint32_t m_cyclesAtOnce = 0;
    uint32_t m_quietCyclesLeft = 0;
    std::function<void()> m_cpuFunction;
    bool m_stopped = false;
    bool m_finished = false;
    uint64_t m_wallStart = 0;  // host time at board time 0 (wall-clock runs)
    // The wall clock as board time at its last reading (LookAtWall): it only
    // moves on, so what that reading had reached is due without another.
    uint64_t m_wallSeen = 0;
    bool m_followWall = false;
    uint32_t m_pollsSinceInput = 0;
    uint64_t m_wakeAt = UINT64_MAX;   // board time of the firmware's wake-up (ProgramWake)
    // What other boards posted while this one ran beside them (Post).
    SpinLock m_postLock;
    std::vector<std::function<void()>> m_posted;
    std::atomic<bool> m_postedAny{false};
    std::atomic<uint64_t> m_shownNow{0};
};

}  // namespace sim
