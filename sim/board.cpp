#include "sim/board.h"
#include "sim/vsc7156.h"
#include "sim/isp_loop_chip.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "sim/bus_monitor.h"
#include "sim/fpga.h"
#include "sim/i2c_units.h"
#include "sim/isp_chip.h"
#include "sim/monotonic_clock.h"
#include "sim/processor_errors.h"
#include "sim/processor_side.h"
#include "sim/rtc.h"
#include "sim/sas_controller.h"
#include "sim/sas_target_ioc.h"
#include "sim/setup.h"
#include "sim/scsi_host_ioc.h"
#include "sim/xor_accelerator.h"

namespace sim {

namespace {

void PutWord(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

constexpr uint32_t kPollCostNs = 200;
// How many main-loop cycles in a row run at once that touch no device, and
// of them how many that show no work at all may follow the last that did
// (Board::CycleOnlyWaited).
constexpr uint32_t kCyclesAtOnce = 64;
constexpr uint32_t kQuietCyclesAfterWork = 16;

// While a board follows the wall clock the host's sleeps end to the
// microsecond: the kernel's default lets a sleep end up to 50 us late, and
// a command that waits on a drive and then on the host link waits out a
// sleep for each (a 64 KiB read took 1,130 us against the models' 854).
// The host's own setting comes back when the last such board goes.
constexpr unsigned long kWallTimerSlackNs = 1000;
void HoldTimerSlack(bool hold) {
    static unsigned holders = 0;
    static int prior = 0;
    if (hold && holders++ == 0) {
        prior = prctl(PR_GET_TIMERSLACK);
        prctl(PR_SET_TIMERSLACK, kWallTimerSlackNs);
    } else if (!hold && --holders == 0 && prior > 0) {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(prior));
    }
}

}  // namespace

const char* StopKindName(StopKind e) {
    switch (e) {
    case StopKind::Running: return "running";
    case StopKind::Finished: return "finished";
    case StopKind::Idle: return "idle";
    case StopKind::Halt: return "halt";
    case StopKind::Shutdown: return "shutdown";
    case StopKind::Reset: return "reset";
    case StopKind::PowerCut: return "power cut";
    }
    return "?";
}

namespace {

std::string StatePath(const std::string& dataDir) { return dataDir + "/board.state"; }

// The board's state lines (key=value), none when the file is not there
// yet; a state file that cannot be read (a directory in its place, no
// permission) refuses the run rather than start the clock from nothing.
std::map<std::string, std::string> ReadBoardState(const std::string& dataDir) {
    std::map<std::string, std::string> state;
    if (dataDir.empty()) return state;
    const std::string path = StatePath(dataDir);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return state;
        FailSetup(path, std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        FailSetup(path, std::string(S_ISDIR(st.st_mode) ? "a directory" : "not a file") +
                            ", not the board's state file; move it away or choose another --data-dir");
    }
    std::ifstream in(path);
    if (!in) FailSetup(path, std::strerror(errno));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) state[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return state;
}

}  // namespace

Board::Board(const BoardConfig& config)
    : m_config(config), m_firmware(config.firmware ? *config.firmware : fw::hwFirmwareImage),
      m_ownClock(std::make_unique<Clock>()), m_clock(*m_ownClock), m_timeline(config.clock),
      m_turnEnd([] {}), m_state(ReadBoardState(config.dataDir)),
      m_memory(config.memorySize, config.sdramBytes,
               {config.dataDir.empty() ? "" : config.dataDir + "/bank0.bin", config.cacheBatteryCharged, config.wwn,
                !config.virtualTime},
               m_firmware.bankWindowOffset()) {
    // A new board is a power-on: its firmware starts from the load image, not
    // from the globals an earlier board in this process left behind.  A board
    // built beside one still running the same firmware leaves that one's alone.
    m_firmware.Snapshot();
    if (!m_firmware.board) m_firmware.Restore();
    m_firmware.board = this;
    // A board joining others starts at their time.
    if (m_timeline) {
        m_clock.AdvanceTo(m_timeline->Now());
        m_timeline->AddFollower(m_clock);
    }
    m_wallStart = MonotonicNs();
    m_followWall = !m_config.virtualTime;
    if (!m_config.virtualTime) HoldTimerSlack(true);
    m_fiber = std::make_unique<Fiber>();
    WireDevices();

    // What the boot ROM leaves in low memory: its parameter block and, for
    // the old block versions, the memory size just below the load address.
    uint8_t* boot = m_memory.bootBlock();
    PutWord(boot + 0x00, m_config.bootBlockVersion);
    std::memcpy(boot + 0x04, "0310", 4);   // the boot ROM's revision
    PutWord(boot + 0x08, m_config.oemCode);
    PutWord(boot + 0x14, m_config.memorySize);
    for (uint32_t i = 0; i < 8; ++i) PutWord(boot + 0x1C + 4 * i, 0x00070060 + 0x4000 * i);
    PutWord(boot + MemoryWindows::kBootBlockSize - 4, m_config.memorySize);
}

Board::~Board() {
    if (!m_config.virtualTime) HoldTimerSlack(false);
    Vsc7156::DetachFrom(*this);
    m_rtc->PowerOff();
    m_nvram->Sync();
    if (m_firmware.board == this) m_firmware.board = nullptr;
    if (m_timeline) m_timeline->RemoveFollower(m_clock);
}

void Board::ConnectPartners(Board& a, Board& b) {
    Fpga::ConnectPartners(*a.m_fpga, *b.m_fpga);
    SasController::ConnectPartners(*a.m_sasController, *b.m_sasController);
}

void Board::ResetHostPortIocs() {
    if (m_sasTargetIoc != nullptr) m_sasTargetIoc->BoardReset();
    for (ScsiHostIoc* ioc : m_scsiHostIocs) {
        if (ioc != nullptr) ioc->BoardReset();
    }
}

void Board::CutPower() {
    m_poweredOff = true;
    m_fpga->DisconnectPartner();
    m_sasController->DisconnectPartner();
    for (IspChip* chip : m_ispChips) {
        if (chip != nullptr) chip->PowerOff();
    }
    // The host ports go dark with it: their hosts lose the link and what
    // they had open ends.
    ResetHostPortIocs();
    if (!m_stopped) {
        m_stopped = true;
        m_lastStop = StopKind::PowerCut;
    }
}

namespace {
// The board whose processor the calling thread runs now (null: none).
thread_local Board* t_running = nullptr;
}  // namespace

void Board::Post(std::function<void()> action) {
    if (TakesAtOnce()) return action();
    bool first = false;
    {
        const std::lock_guard lock(m_postLock);
        first = m_posted.empty();
        m_posted.push_back(std::move(action));
        m_postedAny.store(true, std::memory_order_release);
    }
    if (first && onPosted) onPosted();
}

bool Board::TakesAtOnce() const { return !concurrent || t_running == this; }

void Board::TakePosted() {
    if (!HasPosted()) return;
    std::vector<std::function<void()>> posted;
    {
        const std::lock_guard lock(m_postLock);
        posted.swap(m_posted);
        m_postedAny.store(false, std::memory_order_relaxed);
    }
    // Whoever takes them holds the board: what they post to it again is
    // done at once, not posted back.
    Board* const runningBefore = t_running;
    t_running = this;
    for (auto& action : posted) action();
    t_running = runningBefore;
    posted.clear();
    const std::lock_guard lock(m_postLock);
    if (m_posted.empty()) m_posted.swap(posted);
}

Board& Board::Current() {
    if (!fw::hwFirmwareImage.board) {
        std::fprintf(stderr, "board: no board for the firmware\n");
        std::abort();
    }
    return *fw::hwFirmwareImage.board;
}

std::string Board::StateValue(const std::string& key) const {
    auto it = m_state.find(key);
    return it == m_state.end() ? std::string() : it->second;
}

uint64_t Board::FactoryWwn(const std::string& dataDir) {
    const uint64_t kept = Nvram::FactoryWwnIn(NvramPath(dataDir));
    if (kept != 0) return kept;
    constexpr uint64_t kSerialBits = 0xFFFFFF;
    std::random_device random;
    return (BoardConfig().wwn & ~kSerialBits) | (random() & kSerialBits & ~1ull);
}

// Written whole beside the old file and put in its place, so that a full
// file system keeps the old state rather than leave an empty file.
void Board::SetStateValue(const std::string& key, const std::string& value) {
    m_state[key] = value;
    if (m_config.dataDir.empty()) return;
    const std::string path = StatePath(m_config.dataDir), temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [k, v] : m_state) out << k << '=' << v << '\n';
        out.flush();
        if (out && rename(temporary.c_str(), path.c_str()) == 0) return;
    }
    std::fprintf(stderr, "controller: %s: cannot keep the board's state (%s): the last one kept stays\n", path.c_str(),
                 std::strerror(errno));
    unlink(temporary.c_str());
}

// --- running the processor ---------------------------------------------------

void Board::FollowWallClock(bool follow) {
    if (m_config.virtualTime || follow == m_followWall) return;
    m_followWall = follow;
    if (!follow) return;
    m_wallStart = WallClockNs() - m_clock.Now();
    m_wallSeen = 0;
    m_rtc->FollowHost();
}

uint64_t Board::WallClockNs() const { return wallClock ? wallClock() : MonotonicNs(); }

void Board::Boot() {
    // The boot ROM starts the newest whole image in the flash; with none the
    // board stays dark.
    if (m_flash->BootSlot() < 0) {
        m_stopped = true;
        m_lastStop = StopKind::Idle;
        return;
    }
    m_firmware.Restore();
    m_wakeAt = UINT64_MAX;
    // A restart through the board's reset line resets the chips with it: the
    // drive IOC starts its firmware from flash whatever hold it was in, a
    // host-port IOC leaves a FAULT and ends its exchanges as at its own hard
    // reset, and the host chips lose their logins and links as at a power
    // cut.  (After a power cut the firmware's bring-up resets the IOC it
    // finds running.)
    if (m_lastStop == StopKind::Reset) {
        m_sasController->BoardReset();
        ResetHostPortIocs();
        for (IspChip* chip : m_ispChips) {
            if (chip != nullptr) chip->PowerOff();
        }
    }
    m_fpga->BoardReset();
    m_cpu->Reset();
    m_timers->Write(0, 0);
    m_timers->Write(1, 0);
    m_timers->Write(6, 3);
    for (unsigned r = 0; r < InterruptController::kRegisters; ++r) {
        m_intc.Write(r, InterruptController::kCrmEnable, 0);
        m_intc.Write(r, InterruptController::kCrmSteer, 0);
    }
    for (unsigned r = 0; r < InterruptController::kMessageRegisters; ++r) m_intc.WriteMessageStatus(r, 0);
    std::memset(m_memory.vectorPage(), 0, MemoryWindows::kVectorPageSize);
    m_stopped = false;
    m_lastStop = StopKind::Running;
    m_processorDepth = 0;
    m_waiting = false;
    void (*entry)() = m_resetEntry;
    m_fiber->Start([entry] { entry(); });
}

StopKind Board::RunUntil(const std::function<bool()>& done, uint64_t limitNs) {
    if (m_stopped) return m_lastStop;
    if (!m_fiber->Started()) {
        std::fprintf(stderr, "board: nothing to run (Boot or RunOnCpu first)\n");
        std::abort();
    }
    m_done = done ? &done : nullptr;
    m_sliceEnd = limitNs > UINT64_MAX - m_clock.Now() ? UINT64_MAX : m_clock.Now() + limitNs;
    m_waiting = false;
    if (m_timeline && m_sliceEnd != UINT64_MAX) m_clock.Arm(m_turnEnd, m_sliceEnd);
    m_memory.HoldProcessorWindow();
    Board* previous = m_firmware.board;
    m_firmware.board = this;
    Board* const runningBefore = t_running;
    t_running = this;
    TakePosted();
    // Board or firmware, as this processor's thread left it.
    const uint32_t outside = InBoard::Exchange(m_processorDepth);
    bool finished = m_fiber->Resume();
    m_processorDepth = InBoard::Exchange(outside);
    t_running = runningBefore;
    m_shownNow.store(m_clock.Now(), std::memory_order_relaxed);
    m_firmware.board = previous ? previous : this;
    if (m_timeline) m_clock.Disarm(m_turnEnd);
    m_done = nullptr;
    if (m_stopped) return m_lastStop;
    if (finished) {
        m_lastStop = StopKind::Finished;
        m_stopped = true;
    }
    return m_lastStop;
}

uint64_t Board::DueAt() const {
    if (!m_waiting || (m_intc.Pending() & ~m_cpu->Cpsr()) != 0) return m_clock.Now();
    return std::min(m_waitingUntil, m_clock.NextEventTimeBesides({&m_turnEnd}));
}

void Board::EndTurnBy(uint64_t atNs) {
    if (!m_timeline || !m_fiber->Active() || atNs >= m_sliceEnd) return;
    m_sliceEnd = atNs;
    m_clock.Arm(m_turnEnd, atNs);
}

StopKind Board::RunOnCpu(const std::function<void()>& fn) {
    m_stopped = false;
    m_lastStop = StopKind::Running;
    m_cpuFunction = fn;
    m_processorDepth = 0;
    m_waiting = false;
    m_fiber->Start([this] { m_cpuFunction(); });
    return RunUntil(nullptr, UINT64_MAX);
}

void Board::StopProcessor(StopKind kind) {
    m_stopped = true;
    m_lastStop = kind;
    m_nvram->Sync();
    if (!m_fiber->Active()) {
        std::fprintf(stderr, "board: the processor stopped (%s) outside a run\n", StopKindName(kind));
        std::abort();
    }
    m_fiber->Yield();
    std::fprintf(stderr, "board: a stopped processor was resumed\n");
    std::abort();
}

void Board::TakeInterrupts() {
    if (!(m_cpu->Cpsr() & Cpu::kFiqMask) && m_intc.FiqPending()) m_cpu->TakeException(Cpu::Vector::Fiq);
    if (!(m_cpu->Cpsr() & Cpu::kIrqMask) && m_intc.IrqPending()) m_cpu->TakeException(Cpu::Vector::Irq);
}

void Board::HeldPoint(uint32_t costNs) {
    // Between two of the firmware's accesses, as at a poll: a device event
    // is due, or an interrupt waits.
    if (threadPoll) threadPoll();
    m_clock.AdvanceTo(m_clock.Now() + costNs, [this] { TakeInterrupts(); });
    if (TurnOver()) m_fiber->Yield();
    TakeInterrupts();
}

uint64_t Board::WallNow() const { return WallClockNs() - m_wallStart; }

uint64_t Board::WallPresent() const { return m_waiting ? WallNow() : m_clock.Now(); }

uint64_t Board::LookAtWall() {
    m_wallSeen = WallNow();
    return m_wallSeen;
}

void Board::Delay(uint64_t ns) {
    if (threadPoll) threadPoll();
    const uint64_t target = m_clock.Now() + ns;
    // Beside other boards, theirs run while this one waits: it has nothing
    // to do before the delay's end but the interrupts its devices raise.
    while (m_timeline && target > m_sliceEnd && m_fiber->Active()) {
        m_clock.AdvanceTo(m_sliceEnd, [this] { TakeInterrupts(); });
        m_waiting = true;
        m_waitingUntil = target;
        m_fiber->Yield();
        m_waitingUntil = UINT64_MAX;
        TakeInterrupts();   // what was raised while the others ran
    }
    m_clock.AdvanceTo(target, [this] { TakeInterrupts(); });
    if (m_followWall) {
        // A long wait takes its time on the wall clock too, watching for
        // input; a short one passes at once within the lead (of the last
        // reading, when that already shows it: the wall clock only moves on).
        if (m_clock.Now() > m_wallSeen + kWallLeadNs) {
            for (uint64_t wall = LookAtWall(); m_clock.Now() > wall + kWallLeadNs; wall = LookAtWall()) {
                WaitForInput(m_clock.Now() - kWallLeadNs - wall);
                YieldIfDue();   // a long wait still lets the driver stop the board
            }
        }
        if (++m_pollsSinceInput >= kInputPolls) TakeInput();
    }
    TakeInterrupts();
    m_idleSincePoll = false;
    YieldIfDue();
}

// A cycle that touched no device has not yet shown that the firmware only
// waits.  One that worked on its queues (their locks write the interrupt
// controller) moves work along a piece a cycle, as the back end's
// completions go, and the cycles after it, or after one that touched a
// device, may go on with work that touches neither: the LUN rings are the
// main loop's own memory, and the optimisation walk takes eight writes a
// cycle.  Stepping to the next device event after each such cycle drained
// that work one piece an event (a tick, a drive's answer): milliseconds of
// board time for microseconds of work.  So those cycles run at once, up to
// kCyclesAtOnce in a row and, after the last that touched a device or
// worked on its queues, up to kQuietCyclesAfterWork that show nothing; then
// time moves on.  A firmware that only retries what waits for an event (a
// command put back on its ring every cycle) still lets time move after that
// many cycles, and an idle one after every cycle, as before.  An interrupt
// handler's own writes (the tick acknowledging its timer) are not the main
// loop's work (CoprocessorWrite).
bool Board::CycleOnlyWaited(bool eventRan) {
    const bool device = !m_idleSincePoll || eventRan;
    const bool queues = m_queuesSincePoll;
    m_queuesSincePoll = false;
    if (device) {
        m_cyclesAtOnce = 0;
        m_quietCyclesLeft = kQuietCyclesAfterWork;
        return false;
    }
    if (queues) {
        m_quietCyclesLeft = kQuietCyclesAfterWork;
    } else if (m_quietCyclesLeft != 0) {
        --m_quietCyclesLeft;
    } else {
        m_cyclesAtOnce = 0;
        return true;
    }
    if (++m_cyclesAtOnce <= kCyclesAtOnce) return false;
    m_cyclesAtOnce = 0;
    m_quietCyclesLeft = 0;
    return true;
}

// What the firmware did since the last poll, and what happened at this
// poll's own interrupt point, decide whether time moves on: a handler that
// ran there (at an event found due) may have left work that the next cycle
// does without touching the hardware, as a write whose data came in waits
// on the main loop's ring for its answer.
void Board::Poll() {
    if (threadPoll) threadPoll();
    TakePosted();
    if (m_followWall) return PollOnWallClock();
    const uint64_t eventsBefore = m_clock.EventsRun();
    InterruptPoint(kPollCostNs, false);
    if (pollHook) pollHook();
    if (inputHook) inputHook();
    if (CycleOnlyWaited(m_clock.EventsRun() != eventsBefore)) {
        // The firmware only waits: time moves on to the next device event.
        // One past the turn leaves the board waiting for it (DueAt).
        uint64_t next = m_clock.NextEventTime();
        if (m_timeline && m_clock.NextEventTimeBesides({&m_turnEnd}) > m_sliceEnd) m_waiting = true;
        if (next != UINT64_MAX) {
            if (next > m_sliceEnd) next = m_sliceEnd;
            m_clock.AdvanceTo(next, [this] { TakeInterrupts(); });
            TakeInterrupts();
        }
    }
    YieldIfDue();
    m_waiting = false;
    m_idleSincePoll = true;
}

// On the wall clock the same cycles run at once (CycleOnlyWaited), but
// only while a host waits or the firmware has work of its own due (its
// programmed wake-up, ProgramWake): after the events the wall clock has
// reached, so that work moving along does not hold time back.  A cycle that
// touched a device, or at whose poll an event ran, is always followed at
// once.  Otherwise the firmware idles (IdleOnWallClock).  Taken for idle
// with no host waiting, the cycles that moved a background job's work
// through the main loop's rings slept until a device event or a second
// later, and an array's initialisation or rebuild went at half its pace.
// A busy firmware further behind the wall clock than kBusyLagNs (beside a
// partner kPairBusyLagNs; its work, and the device models' on its thread,
// taking longer than board time gives them, or a long idle sleep just
// ended) takes the events the wall clock has passed one a poll, as a
// processor's timer interrupts it on time however busy it is: board time,
// the firmware's tick and with them its calendar keep the wall clock's
// pace.  Caught up only when it idled, a
// controller busy for minutes (an array restriped under host load) stamped
// its events minutes early.  Within that lag it catches up as it idles.
void Board::PollOnWallClock() {
    if (pollHook) pollHook();
    // Input first: what it raises is taken at the poll's own point.
    if (++m_pollsSinceInput >= kInputPolls) {
        TakeInput();
        (void)LookAtWall();
    }
    const uint64_t eventsBefore = m_clock.EventsRun();
    InterruptPoint(kPollCostNs, false);
    const bool eventRan = m_clock.EventsRun() != eventsBefore;
    const bool active = !m_idleSincePoll || eventRan;
    const bool waited = CycleOnlyWaited(eventRan);
    m_idleSincePoll = true;
    if (!active) {
        const bool awake = FirmwareWorkDue() || HostCommandsOpen();
        if (!waited && awake) {
            // The wall clock is read only when its last reading has not
            // reached the next event yet.
            const uint64_t next = m_clock.NextEventTime();
            (void)StepToEventDueBy(next <= m_wallSeen ? next : LookAtWall());
        } else {
            IdleOnWallClock(awake);
        }
        // Beside other boards a poll that finds nothing done since the last
        // ends the turn: the others may hold what it waits for (a partner's
        // answer), and it sleeps only while they do too.  Run on, its quiet
        // cycles held the partner's answer back by a turn's end at every
        // message.
        if (m_timeline && m_fiber->Active()) m_fiber->Yield();
    } else if (m_clock.Now() + (m_timeline ? kPairBusyLagNs : kBusyLagNs) + kWallLeadNs < m_wallSeen) {
        (void)StepToEventDueBy(m_wallSeen);
    }
    YieldIfDue();
}

bool Board::HostCommandsOpen() const {
    for (const IspChip* chip : m_ispChips) {
        if (chip && chip->openExchanges() != 0) return true;
    }
    for (const ScsiHostIoc* ioc : m_scsiHostIocs) {
        if (ioc && ioc->openExchanges() != 0) return true;
    }
    return m_sasTargetIoc && m_sasTargetIoc->openExchanges() != 0;
}

bool Board::StepToEventDueBy(uint64_t limitNs) {
    uint64_t next = m_clock.NextEventTime();
    if (next > limitNs) return false;
    if (next > m_sliceEnd) next = m_sliceEnd;
    m_clock.AdvanceTo(next, [this] { TakeInterrupts(); });
    TakeInterrupts();
    return true;
}

// The firmware idles.  The next event, when within the lead of the wall
// clock, runs at once, followed by the main loop's cycles, as in virtual
// time: the firmware waits for nothing the wall clock has (nearly) reached,
// and a board behind the wall clock catches up event by event (a second
// of ticks after a long sleep, on one reading of the clock).  Otherwise
// the host sleeps, watching for input, until the wall clock comes within
// the lead of it, or for the sleep limit at most.  With no host command
// open and no work of the firmware's own due the processor's timers
// neither end the sleep before the firmware's wake-up nor run ahead of the
// wall clock (but with a device event within the lead): those that fell
// due meanwhile run in order afterwards.  A tick run ahead with no host
// waiting carried board time to the lead at every pause between a host's
// commands, and the next command, taken after it, started that much later
// in board time and so ended that much later on the wall clock: eight
// reads at a time were answered at the firmware's 1 ms tick, not the
// models' 0.87 ms apart.
// Beside other boards the host sleeps only while none has work: this board
// is left waiting where a board alone would sleep, and whoever runs the
// boards sleeps for as long as all of them may (WallWaitNs).  One board
// sleeping in its turn held up the other's work, the messages it was to
// answer among it.
void Board::IdleOnWallClock(bool awake) {
    // What the last reading has reached, the ticks included, runs without
    // a new one.
    if (StepToEventDueBy(m_wallSeen)) return;
    const uint64_t next = IdleWaitsFor(awake);
    // Within the lead of the last reading it runs without a new one.
    if (next <= m_wallSeen + kWallLeadNs && StepToEventDueBy(next)) return;
    const uint64_t wall = LookAtWall();
    if (StepToEventDueBy(next <= wall + kWallLeadNs ? next : wall)) return;
    if (m_timeline) {
        m_waiting = true;
        return;
    }
    WaitForInput(SleepNs(next, wall, awake));
}

uint64_t Board::IdleWaitsFor(bool awake) const {
    return awake ? m_clock.NextEventTime()
                 : m_clock.NextEventTimeBesides({&m_timers->Expiry(0), &m_timers->Expiry(1)});
}

uint64_t Board::SleepNs(uint64_t next, uint64_t wall, bool awake) const {
    if (next <= wall + kWallLeadNs) return 0;
    uint64_t wake = std::min(next - kWallLeadNs, wall + idleSleepLimitNs);
    // Nor past the firmware's own wake-up: the ticks up to it then run, as
    // those the wall clock passed do.
    if (!awake && m_wakeAt > wall) wake = std::min(wake, m_wakeAt);
    return wake - wall;
}

uint64_t Board::WallWaitNs(bool hostWaits) {
    if (!m_followWall || !m_waiting || (m_intc.Pending() & ~m_cpu->Cpsr()) != 0) return 0;
    // What fell due meanwhile (the ticks a sleep let pass) runs now.
    const uint64_t wall = LookAtWall();
    if (m_clock.NextEventTime() <= wall) return 0;
    const bool awake = hostWaits || FirmwareWorkDue();
    return SleepNs(IdleWaitsFor(awake), wall, awake);
}

void Board::WaitForInput(uint64_t ns) {
    if (idleWait) {
        idleWait(ns);
    } else {
        timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
        nanosleep(&ts, nullptr);
    }
    TakeInput();
}

void Board::TakeInput() {
    m_pollsSinceInput = 0;
    if (inputHook) inputHook();
}

void Board::YieldIfDue() {
    if (!m_fiber->Active()) return;
    if (m_clock.Now() >= m_sliceEnd || (m_done && (*m_done)())) m_fiber->Yield();
}

// --- console -------------------------------------------------------------------

const std::string& Board::ConsoleText() const { return m_uart->Transmitted(); }

void Board::ClearConsoleText() { m_uart->ClearTransmitted(); }

void Board::TypeKeys(std::string_view keys) { m_uart->Receive(std::string(keys)); }

}  // namespace sim
