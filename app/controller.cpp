// controller: boots one controller on a simulated board.
//
// The console is the terminal (raw mode), a pipe, or a file of keystrokes;
// console output always goes to standard output.  Ctrl-] quits (not while
// a file is being received over the line: it may be data), as do
// SIGINT and SIGTERM when they reach the program; either is a power cut:
// NVRAM and drives keep what was written.  Everything the run needs is
// checked and opened before the terminal is touched, and the terminal is put
// back on every way out.  With --iscsi, hosts reach the Fibre Channel or SAS
// host ports through an iSCSI portal: each session is one initiator on the
// ports' fabric, or one SAS initiator linked to a port.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "config/array_operations.h"
#include "config/config_image.h"
#include "config/config_load.h"
#include "console/console_keys.h"
#include "console/xmodem_receive.h"
#include "executive/startup.h"
#include "executive/types.h"
#include "executive/upcalls.h"
#include "executive/work_flags.h"
#include "app/pair_apart.h"
#include "sim/board.h"
#include "sim/chassis.h"
#include "sim/enclosure_record.h"
#include "sim/fc_fabric.h"
#include "sim/iscsi_fc_bridge.h"
#include "sim/iscsi_listener.h"
#include "sim/iscsi_sas_bridge.h"
#include "sim/memory_windows.h"
#include "sim/rtc.h"
#include "sim/isp_chip.h"
#include "sim/sas_controller.h"
#include "sim/sas_target_ioc.h"
#include "sim/setup.h"
#include "sim/side_by_side.h"

namespace fw_b {
void ControllerEntry();
}  // namespace fw_b

namespace {

// How long after an answer the program looks for the host's next command
// without sleeping (see WaitLooking).
constexpr uint64_t kFollowingCommandNs = 100'000;
// While the console's terminal holds back text, an idle wait lasts at most
// this long.
constexpr uint64_t kHeldTextRetryNs = 20'000'000;
// For this long after an answer an idle wait is cut into slices of at most
// kAwakeSliceNs (see WaitLooking).
constexpr uint64_t kAwakeAfterAnswerNs = 4'000'000'000;
constexpr uint64_t kAwakeSliceNs = 100'000'000;
// A pair running apart: the program's thread, serving the hosts alone,
// sleeps at most this long (its boards' stops and answers wake it), and
// while hosts wait looks at their sockets this often.
constexpr uint64_t kApartSleepNs = 100'000'000;
constexpr uint64_t kApartLookEveryNs = 5'000;

enum ExitStatus {
    EXIT_STOPPED = 0,   // --stop-after, the quit key or a signal
    EXIT_SETUP = sim::kSetupFailureStatus,  // the data directory or a file in it cannot be used
    EXIT_USAGE = 2,
    EXIT_IDLE = 3,      // idles forever after a failed start-up check
    EXIT_HALT = 4,
    EXIT_SHUTDOWN = 5,
    EXIT_RESET = 6,     // the firmware reset the board (with --exit-on-reset)
};

constexpr char kQuitKey = 0x1D;  // Ctrl-]
// Keys from a pipe or a file are handed over as the console takes them, so
// an endless source is never read ahead: one at a time, each once the screen
// before it is out, as a person types; a file on its way down the line (an
// XMODEM receive), a few at a time.
constexpr size_t kFileChunk = 64;
constexpr uint64_t kMaxStopAfterMs = UINT64_MAX / 1000000ull;
// A drive position names eight enclosures: the drives' own and seven more.
constexpr unsigned kMaxExpansions = 7;
// The smallest drive an array can be made of: a member needs its blocks for
// the array and the reserved blocks at its end, and the capacity a drive
// reports is the number of its last block.
constexpr uint64_t kSmallestArrayDriveBytes = (uint64_t{fw::MIN_MEMBER_BLOCKS} + fw::MEMBER_END_RESERVE + 1) * 512;
static_assert(kSmallestArrayDriveBytes == 1ull << 30, "the refusal names the smallest drive as 1 GiB");

volatile sig_atomic_t g_signalled = 0;
termios g_savedTerminal;
volatile sig_atomic_t g_rawTerminal = 0;

// Every handler writes a byte here, and the idle wait watches it: a signal
// that lands between the run's look at the flags and the wait's start still
// ends that wait at once, not a whole idle sleep (up to a second) later.
int g_signalPipe[2] = {-1, -1};
void WakeTheWait() {
    const int saved = errno;
    const char byte = 0;
    if (g_signalPipe[1] >= 0) (void)!write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void OnSignal(int) {
    g_signalled = 1;
    WakeTheWait();
}

// The program's thread is in a wait that may sleep (see WakeTheProgram).
std::atomic<bool> g_watching{false};
// A board's thread hands the program's something (its host ports' answers,
// its stop): a sleep in the program's wait ends.  A thread not in such a
// wait looks for it before it waits.
void WakeTheProgram() {
    // What was handed is stored before the look (the program's thread
    // stores g_watching before it looks for what was handed).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_watching.load()) WakeTheWait();
}

// The pair on threads of its own (null: none, or a single controller).
app::PairApart* g_pair = nullptr;

// What changes a board's host ports beside its commands (a session opened
// or closed, a login) happens with the pair back on the program's thread
// (PairApart::GoBack); a session's commands go to the port's board as
// frames posted to it.
class PairHeldNexus : public sim::IscsiNexus {
public:
    explicit PairHeldNexus(std::unique_ptr<sim::IscsiNexus> inner) : m_inner(std::move(inner)) {
        m_inner->onTaskDone = [this](uint32_t tag, sim::IscsiTaskResult r) {
            if (onTaskDone) onTaskDone(tag, std::move(r));
        };
        m_inner->onTaskManagementDone = [this](uint32_t tag, uint8_t r) {
            if (onTaskManagementDone) onTaskManagementDone(tag, r);
        };
        m_inner->onLogin = [this] {
            if (onLogin) onLogin();
        };
    }
    ~PairHeldNexus() override {
        // What the boards still had for the session (frames posted, answers
        // kept) is taken on the way back, and told to nobody: the session
        // goes.
        onTaskDone = nullptr;
        onTaskManagementDone = nullptr;
        onLogin = nullptr;
        if (g_pair) g_pair->GoBack();
        m_inner.reset();
    }
    void Submit(uint32_t tag, sim::IscsiTask task) override { m_inner->Submit(tag, std::move(task)); }
    void TaskManagement(uint32_t tag, uint8_t function, uint64_t lun, uint32_t referencedTag) override {
        m_inner->TaskManagement(tag, function, lun, referencedTag);
    }
    bool Carries(uint8_t function) const override { return m_inner->Carries(function); }
    Login login() const override { return m_inner->login(); }

private:
    std::unique_ptr<sim::IscsiNexus> m_inner;
};

class PairHeldTargets : public sim::IscsiTargets {
public:
    explicit PairHeldTargets(sim::IscsiTargets& inner) : m_inner(inner) {}
    std::vector<std::string> TargetNames() const override { return m_inner.TargetNames(); }
    std::unique_ptr<sim::IscsiNexus> Open(size_t index, const std::string& name, const sim::IscsiIsid& isid) override {
        if (g_pair) g_pair->GoBack();
        auto nexus = m_inner.Open(index, name, isid);
        return nexus ? std::make_unique<PairHeldNexus>(std::move(nexus)) : nullptr;
    }

private:
    sim::IscsiTargets& m_inner;
};

// Power signals received, by controller: USR2 or RTMIN for Controller 0,
// USR1 or RTMIN+1 for Controller 1.  Only the handler writes them; the run
// counts those it took.  The system keeps one standard signal pending
// however many more arrive before it is taken, so two USR1 sent at once
// (a restart from a script) may come as one and leave the controller off;
// real-time signals queue, and each one sent is taken.
volatile sig_atomic_t g_powerSignals[2] = {0, 0};
void OnPowerSignal(int signal) {
    const int n = signal == SIGUSR1 || signal == SIGRTMIN + 1 ? 1 : 0;
    g_powerSignals[n] = g_powerSignals[n] + 1;
    WakeTheWait();
}

// The power signals, held from the program's first moment until it knows
// whether they are its own: one sent while a pair starts (before its portal
// opens, say) cuts a controller as one sent later does, and never ends the
// program.  The mask the program was started with is kept for a single
// controller, to which they mean nothing.
sigset_t PowerSignals() {
    sigset_t power;
    sigemptyset(&power);
    for (int s : {SIGUSR1, SIGUSR2, SIGRTMIN, SIGRTMIN + 1}) sigaddset(&power, s);
    return power;
}

void TakePowerSignals(bool pair, const sigset_t& startMask) {
    sigset_t power = PowerSignals();
    for (int s : {SIGUSR1, SIGUSR2, SIGRTMIN, SIGRTMIN + 1}) {
        if (pair) {
            signal(s, OnPowerSignal);
        } else if (sigismember(&startMask, s)) {
            sigdelset(&power, s);
        }
    }
    sigprocmask(SIG_UNBLOCK, &power, nullptr);
}

void RestoreTerminal() {
    if (g_rawTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    g_rawTerminal = 0;
}

// A crash still gives the terminal back before the program dies of it.
void OnFatalSignal(int signal) {
    RestoreTerminal();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: controller [--data-dir DIR] [--virtual-time] [--stop-after MS]\n"
                 "                  [--console-in FILE] [--memory-size BYTES] [--sdram-size BYTES]\n"
                 "                  [--boot-block-version N] [--host-interface fc|scsi|sas]\n"
                 "                  [--fpga blank|programmed] [--drives N] [--drive-size BYTES]\n"
                 "                  [--drive-type sas|sata] [--drive-spin-up MS] [--expansions N[:DRIVES]]\n"
                 "                  [--exit-on-reset]\n"
                 "                  [--iscsi [ADDRESS:]PORT] [--controllers 1|2]\n"
                 "                  [--cache-battery charged|flat] [--drive-fault FAULT]... [--help]\n"
                 "FAULT: SLOT:medium:LBA[+N] (blocks that cannot be read), SLOT:dead@MS (stops\n"
                 "answering), SLOT:pull@MS (pulled) or SLOT:replace@MS (a new blank drive put in\n"
                 "its place), MS counted from the main loop's start.\n"
                 "--iscsi serves the Fibre Channel or SAS host ports (not parallel SCSI) to iSCSI\n"
                 "hosts: one target per host port, each session one initiator on it.\n"
                 "--expansions cascades N expansion enclosures (0 to 7) behind the drives'\n"
                 "enclosure, each with DRIVES drives (0 to 12, default 12) in its first slots.\n"
                 "Numbers are decimal; byte counts may also be written 0x... in hex, or with K, M or\n"
                 "G for KiB, MiB or GiB (as 512M).\n"
                 "An array is made of drives of 1 GiB (--drive-size 1073741824) or more.\n"
                 "--stop-after 0 (the default) runs until Ctrl-] or a signal.\n"
                 "--controllers 2 runs a pair on the shared drives: Controller 1 keeps its NVRAM in\n"
                 "DIR/controller1 and has its console on a pseudo-terminal named on standard error;\n"
                 "kill -USR1 cuts or restores Controller 1's power, kill -USR2 Controller 0's;\n"
                 "kill -s RTMIN+1 and kill -s RTMIN do the same, each signal counted even when\n"
                 "sent together (two restart a controller at once).\n"
                 "Exit status: 0 stopped, 1 bad data directory, 2 bad options, 3 idled after a\n"
                 "failed start-up check, 4 halted, 5 shut down, 6 board reset (--exit-on-reset).\n");
}

// A decimal number, or with `hex` also 0x followed by hex digits; no sign,
// no blanks, nothing that overflows 64 bits.
bool ParseNumber(const char* text, bool hex, uint64_t* value) {
    int base = 10;
    if (hex && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    const char* digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    if (*text == '\0' || std::strspn(text, digits) != std::strlen(text)) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, base);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

// The units a byte count may end with, each 1024 times the one before.
constexpr char kByteUnits[] = "KMG";

// The largest unit the bytes are a whole number of, as 1536M.
std::string InWholeUnits(uint64_t bytes) {
    unsigned unit = 0;
    while (unit < 3 && bytes != 0 && bytes % 1024 == 0) {
        bytes /= 1024;
        ++unit;
    }
    return std::to_string(bytes) + (unit == 0 ? "" : std::string(1, kByteUnits[unit - 1]));
}

// What a fraction such as 1.5G is, written whole: its bytes in the largest
// unit they fill, or empty when they are no whole number of bytes.
std::string FractionWritten(const std::string& whole, const std::string& fraction, unsigned shift) {
    // Nine fraction digits at most: shifted by 30 they still fit 64 bits.
    if (fraction.size() > 9) return {};
    uint64_t wholePart = 0, scale = 1;
    if (!whole.empty() && (!ParseNumber(whole.c_str(), false, &wholePart) ||
                           wholePart > std::numeric_limits<uint64_t>::max() >> shift)) {
        return {};
    }
    for (size_t i = 0; i < fraction.size(); ++i) scale *= 10;
    const uint64_t parts = (fraction.empty() ? 0 : std::stoull(fraction)) << shift;
    const uint64_t bytes = wholePart << shift;
    if (parts % scale != 0 || bytes > std::numeric_limits<uint64_t>::max() - parts / scale) return {};
    return InWholeUnits(bytes + parts / scale);
}

// A byte count: a number as ParseNumber takes it with hex, or one followed
// by K, M or G (either case) for KiB, MiB or GiB, as in 512M; nothing that
// overflows 64 bits.  A count refused says in `why` what is wrong with it.
bool ParseByteCount(const char* text, uint64_t* value, std::string* why) {
    std::string digits = text;
    if (digits.empty()) {
        *why = "no byte count";
        return false;
    }
    unsigned shift = 0;
    const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
    const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (const char* unit = std::strchr(kByteUnits, last); unit != nullptr && last != '\0') {
        shift = 10 * static_cast<unsigned>(unit - kByteUnits + 1);
        digits.pop_back();
    } else if (std::isalpha(static_cast<unsigned char>(last)) && !(hex && std::isxdigit(static_cast<unsigned char>(last)))) {
        *why = std::string(1, digits.back()) + " is not a unit a byte count takes: K, M or G (KiB, MiB or GiB)";
        return false;
    }
    const size_t point = digits.find('.');
    if (point != std::string::npos && !hex) {
        const std::string whole = digits.substr(0, point), fraction = digits.substr(point + 1);
        if (std::strspn(whole.c_str(), "0123456789") == whole.size() &&
            std::strspn(fraction.c_str(), "0123456789") == fraction.size() && !(whole.empty() && fraction.empty())) {
            const std::string written = FractionWritten(whole, fraction, shift);
            *why = written.empty() ? "a byte count is a whole number of bytes, and this is none"
                                   : "a byte count is a whole number: write " + written;
            return false;
        }
    }
    if (digits.empty()) {
        *why = "a unit needs a number before it, as 512M";
        return false;
    }
    if (digits[0] == '-' || digits[0] == '+') {
        *why = "a byte count has no sign";
        return false;
    }
    uint64_t v = 0;
    if (!ParseNumber(digits.c_str(), true, &v)) {
        const char* number = hex ? digits.c_str() + 2 : digits.c_str();
        const size_t good = std::strspn(number, hex ? "0123456789abcdefABCDEF" : "0123456789");
        *why = number[good] == '\0' ? "more than 64 bits can hold"
                                     : std::string("\"") + number[good] + "\" is no " + (hex ? "hex " : "") + "digit";
        return false;
    }
    if (v > std::numeric_limits<uint64_t>::max() >> shift) {
        *why = "more than 64 bits can hold";
        return false;
    }
    *value = v << shift;
    return true;
}

// Creates the directory and its parents; on failure says why in `why`.
bool MakeDirectory(const std::string& path, std::string* why) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if ((i == path.size() || path[i] == '/') && !partial.empty() && mkdir(partial.c_str(), 0755) != 0 &&
            errno != EEXIST) {
            *why = partial + ": " + std::strerror(errno);
            return false;
        }
        if (i < path.size()) partial.push_back(path[i]);
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = path + ": not a directory";
        return false;
    }
    return true;
}

// One controller per data directory: the lock, on the directory itself (a
// lock file could be removed while the controller runs), lasts as long as
// the process.
bool LockDataDirectory(const std::string& dir, std::string* why) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = dir + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *why = dir + ": " + (errno == EWOULDBLOCK ? "another controller runs on this data directory"
                                                  : std::strerror(errno));
        close(fd);
        return false;
    }
    return true;
}

// Where console keystrokes come from.
struct KeySource {
    int fd = -1;
    bool terminal = false;  // read at once (the quit key); else only as the console takes keys
    bool open = false;
};

bool OpenConsoleIn(const std::string& path, KeySource* keys, std::string* why) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = path + ": is a directory, not a file of keystrokes";
        return false;
    }
    keys->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (keys->fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    keys->open = true;
    return true;
}

// Controller 1's console: a pseudo-terminal a person attaches to with a
// terminal program.  The program holds the terminal side open itself, so
// the console runs whether anyone is attached or not: output nobody reads
// fills the terminal's buffer and the rest is dropped, as a serial line
// with nothing on it drops it.
// Standard error and the console on one terminal: what the program writes
// there lands in the middle of a console screen.
bool StandardErrorIsTheConsole() {
    struct stat out {}, err {};
    if (!isatty(STDERR_FILENO) || fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
    return S_ISCHR(out.st_mode) && S_ISCHR(err.st_mode) && out.st_rdev == err.st_rdev;
}

// The program's start lines: what a person needs before the console takes
// the screen (where the portal is, where logins are named, how to reach the
// menu and how to quit).  Each goes to standard error as it is known; on a
// terminal the console clears the screen once start-up is over, and the
// lines are written on it again then.
struct StartLines {
    void Say(const std::string& line) {
        std::fprintf(stderr, "controller: %s\n", line.c_str());
        text += "controller: " + line + "\r\n";
    }
    std::string text;
};

// Where the portal names the hosts that log in: standard error, unless that
// is the console's terminal, which belongs to the console alone; then
// iscsi.log in the data directory, which a start line names.
FILE* OpenPortalLog(const std::string& dataDir, StartLines* lines) {
    if (!StandardErrorIsTheConsole()) return stderr;
    const std::string path = dataDir + "/iscsi.log";
    FILE* log = std::fopen(path.c_str(), "a");
    if (log == nullptr) {
        std::fprintf(stderr, "controller: %s: %s: the hosts logging in are named here\n", path.c_str(),
                     std::strerror(errno));
        return stderr;
    }
    setvbuf(log, nullptr, _IOLBF, 0);
    lines->Say("the hosts logging in are named in " + path);
    return log;
}

// The console's escape sequence that clears the screen.
constexpr char kClearScreen[] = "\x1b[2J";
// At the end the console's last text waits this long for a terminal or a
// pipe that takes none of it: one nobody reads any more must not keep the
// program from ending.
constexpr int kScreenPatienceMs = 1000;

class PartnerConsole {
public:
    ~PartnerConsole() {
        if (m_master >= 0) close(m_master);
        if (m_terminal >= 0) close(m_terminal);
    }
    bool Open(std::string* why) {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            *why = std::strerror(errno);
            return false;
        }
        const char* name = ptsname(m_master);
        if (name == nullptr) {
            *why = std::strerror(errno);
            return false;
        }
        m_name = name;
        m_terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_terminal < 0) {
            *why = m_name + ": " + std::strerror(errno);
            return false;
        }
        // A serial line: every byte passes as it is, nothing echoed back.
        termios raw{};
        if (tcgetattr(m_terminal, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(m_terminal, TCSANOW, &raw);
        }
        return true;
    }
    const std::string& name() const { return m_name; }
    int fd() const { return m_master; }
    void Put(char c) { m_pending.push_back(c); }
    void Flush() {
        if (m_master < 0 || m_pending.empty()) return;
        const ssize_t n = write(m_master, m_pending.data(), m_pending.size());
        // What the terminal's buffer does not take now is lost.
        (void)n;
        m_pending.clear();
    }
    // The keys typed on the console since the last call.
    std::string Take() {
        char buffer[256];
        const ssize_t n = read(m_master, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

private:
    int m_master = -1;
    int m_terminal = -1;
    std::string m_name;
    std::string m_pending;
};

// The options that say which drives to make.
struct DriveOptionsGiven {
    bool drives = false;
    bool size = false;
    bool type = false;
    bool expansions = false;
};

// A data directory keeps the drives it was made with: a restart uses them,
// and an option that says otherwise is refused (status 2) before anything
// changes.  A directory without a record is made (or was made before the
// record existed) with the options given.
int UseRecordedDrives(const std::string& dir, const DriveOptionsGiven& given, sim::ChassisOptions* enclosure,
                      bool* recorded) {
    sim::ChassisOptions made = *enclosure;
    std::string why;
    switch (sim::ReadEnclosureRecord(dir, &made, &why)) {
    case sim::RecordRead::Missing:
        // Images already there (made before the record was kept) are the
        // slots' drives.
        *recorded = false;
        enclosure->mark = sim::NewEnclosureMark();
        enclosure->adoptImages = true;
        return EXIT_STOPPED;
    case sim::RecordRead::Bad: std::fprintf(stderr, "controller: %s\n", why.c_str()); return EXIT_SETUP;
    case sim::RecordRead::Read: break;
    }
    const char* type = made.sata ? "sata" : "sas";
    if (given.drives && enclosure->drives != made.drives) {
        std::fprintf(stderr, "controller: --drives %u: %s was made with %u drives\n", enclosure->drives, dir.c_str(),
                     made.drives);
        return EXIT_USAGE;
    }
    if (given.size && enclosure->driveBytes != made.driveBytes) {
        std::fprintf(stderr, "controller: --drive-size %llu: %s was made with drives of %llu bytes\n",
                     (unsigned long long)enclosure->driveBytes, dir.c_str(), (unsigned long long)made.driveBytes);
        return EXIT_USAGE;
    }
    if (given.type && enclosure->sata != made.sata) {
        std::fprintf(stderr, "controller: --drive-type %s: %s was made with %s drives\n",
                     enclosure->sata ? "sata" : "sas", dir.c_str(), type);
        return EXIT_USAGE;
    }
    // No expansions are no expansions, however many drives each would hold.
    if (given.expansions && (enclosure->expansions != made.expansions ||
                             (made.expansions != 0 && enclosure->expansionDrives != made.expansionDrives))) {
        const std::string was = made.expansions == 0 ? "without expansions"
                                                     : "with " + std::to_string(made.expansions) + ":" +
                                                           std::to_string(made.expansionDrives);
        std::fprintf(stderr, "controller: --expansions %u:%u: %s was made %s\n", enclosure->expansions,
                     enclosure->expansionDrives, dir.c_str(), was.c_str());
        return EXIT_USAGE;
    }
    *enclosure = made;
    enclosure->existingImagesOnly = true;
    // A record from before the drives' marks: its images are its drives.
    if (enclosure->mark == 0) {
        enclosure->mark = sim::NewEnclosureMark();
        enclosure->adoptImages = true;
    }
    *recorded = true;
    return EXIT_STOPPED;
}

// A fault a drive of the enclosure takes: blocks that read as MEDIUM ERROR
// from the start, or a drive that stops answering, is pulled or is replaced
// by a new blank one once the controller's main loop has run for `atMs`
// milliseconds.
struct DriveFault {
    enum class Kind { Medium, Dead, Pull, Replace } kind;
    unsigned slot;
    uint64_t lba;
    uint64_t count;
    uint64_t atMs;
    bool applied;
};

// SLOT:medium:LBA[+N], SLOT:dead@MS, SLOT:pull@MS or SLOT:replace@MS.
bool ParseDriveFault(const std::string& text, DriveFault* fault) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    uint64_t slot = 0;
    if (!ParseNumber(text.substr(0, colon).c_str(), false, &slot) || slot < 1 || slot > sim::Chassis::kSlots) {
        return false;
    }
    *fault = DriveFault{DriveFault::Kind::Medium, static_cast<unsigned>(slot), 0, 1, 0, false};
    const std::string rest = text.substr(colon + 1);
    if (rest.rfind("medium:", 0) == 0) {
        std::string lba = rest.substr(7);
        const size_t plus = lba.find('+');
        if (plus != std::string::npos) {
            if (!ParseNumber(lba.substr(plus + 1).c_str(), false, &fault->count) || fault->count == 0) return false;
            lba.resize(plus);
        }
        return ParseNumber(lba.c_str(), false, &fault->lba);
    }
    const size_t at = rest.find('@');
    if (at == std::string::npos || !ParseNumber(rest.substr(at + 1).c_str(), false, &fault->atMs)) return false;
    const std::string kind = rest.substr(0, at);
    if (kind == "dead") {
        fault->kind = DriveFault::Kind::Dead;
    } else if (kind == "pull") {
        fault->kind = DriveFault::Kind::Pull;
    } else if (kind == "replace") {
        fault->kind = DriveFault::Kind::Replace;
    } else {
        return false;
    }
    return true;
}

// The drive in the slot is pulled and a new blank drive of the same size,
// with its own address and serial number, put in its place.  The data
// directory learns of it before the new drive is in: a run stopped in
// between finds the slot empty, never the old drive's name on a blank image.
// TRUE when a pair ran on this data directory (Controller 1's NVRAM is
// there) and the newest configuration on the drives is still a pair's, not
// switched to a single controller: started alone, Controller 0 takes
// Controller 1 for failed, keeps its cache off and sounds the alarm.
bool HoldsPairConfiguration(const std::string& dir, sim::Chassis& chassis) {
    struct stat st{};
    if (stat((dir + "/controller1/nvram.bin").c_str(), &st) != 0) return false;
    uint32_t dNewest = 0;
    bool fPair = false;
    for (unsigned slot = 1; slot <= chassis.SlotCount(); ++slot) {
        sim::Drive* drive = chassis.DriveAt(slot);
        if (drive == nullptr) continue;
        const uint32_t bs = drive->config().blockSize;
        if (drive->config().blocks <= fw::CONFIG_COPY_BLOCKS_BEFORE_END || bs < sizeof(fw::CONFIG_HEADER)) continue;
        std::vector<uint8_t> block(bs);
        drive->ReadBlocks(drive->config().blocks - 1 - fw::CONFIG_COPY_BLOCKS_BEFORE_END, 1, block.data());
        fw::CONFIG_HEADER h;
        std::memcpy(&h, block.data(), sizeof h);
        // A copy whose header words do not add up is no copy.
        uint32_t dCheck = 0;
        for (size_t w = 0; w < sizeof h / 4; ++w) {
            uint32_t d;
            std::memcpy(&d, block.data() + 4 * w, 4);
            dCheck ^= d;
        }
        if (h.dMagic != fw::CONFIG_MAGIC || dCheck != 0 || h.dGeneration < dNewest) continue;
        dNewest = h.dGeneration;
        fPair = h.fSingleControllerMode != fw::TRUE;
    }
    return dNewest != 0 && fPair;
}

void ReplaceDrive(sim::Chassis& chassis, sim::ChassisOptions& enclosure, unsigned slot) {
    chassis.Pull(slot);
    sim::NoteNewDrive(enclosure, slot);
    const sim::DriveConfig config = sim::Chassis::DefaultDriveConfig(slot, enclosure);
    if (unlink(config.imagePath.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "controller: %s: %s: slot %u stays empty\n", config.imagePath.c_str(), std::strerror(errno), slot);
        return;
    }
    std::string why;
    if (!sim::WriteEnclosureRecord(enclosure.directory, enclosure, &why)) {
        std::fprintf(stderr, "controller: %s: slot %u stays empty\n", why.c_str(), slot);
        return;
    }
    chassis.Insert(slot, config);
}

// Waits up to `ns` for what `watch` watches (`watch(wait)`: a poll, true
// when something is ready); `answeredNs` is when the program last sent
// hosts answers, on `clock` (0: never).  True when something was ready.
// - For kFollowingCommandNs after an answer the wait looks without
//   sleeping: a host with one command out sends the next within tens of
//   microseconds, and a sleep and a wake-up for every command cost the
//   program more than the looks, and the host's send more too.
// - For kAwakeAfterAnswerNs after it the wait sleeps a slice at a time: the
//   system wakes a thread that has slept long late (a request sent after
//   2 s of quiet reached the program, asleep a second at a time, 0.6-1.8 ms
//   later, against 0.14-0.25 ms when it woke every 20 or 100 ms), so while
//   the host is likely to send again the wait ends every slice and begins
//   again at once, the board left asleep: the look costs some 0.2 ms of the
//   processor, a board's wake-up with its ticks some 2 ms.
// - Past that it sleeps as long as it is let.
template <typename Clock, typename Watch>
bool WaitLooking(uint64_t ns, uint64_t answeredNs, const Clock& clock, const Watch& watch) {
    for (uint64_t at = clock();;) {
        const uint64_t since = answeredNs == 0 ? UINT64_MAX : at - answeredNs;
        const uint64_t look = since < kFollowingCommandNs ? 0
                              : since < kAwakeAfterAnswerNs ? std::min(ns, kAwakeSliceNs)
                                                            : ns;
        const timespec wait{static_cast<time_t>(look / 1000000000ull), static_cast<long>(look % 1000000000ull)};
        if (watch(&wait)) return true;
        const uint64_t now = clock();
        if (look == ns || now - at >= ns) return false;
        ns -= now - at;
        at = now;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A host's command data (up to a few MiB a command) lives in buffers
    // made and freed at every command.  By default the C library maps the
    // large ones afresh and gives the heap's free top back to the system,
    // so each command's buffers were new pages, faulted in one at a time:
    // keep them in the heap and its top for the next command.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // The power signals wait from here until the controller count is known.
    sigset_t startMask;
    const sigset_t power = PowerSignals();
    sigprocmask(SIG_BLOCK, &power, &startMask);
    sim::BoardConfig config;
    config.virtualTime = false;
    config.dataDir = "./var";
    uint64_t stopAfterMs = 0;
    std::string consoleIn;
    bool exitOnReset = false;
    std::string iscsiAddress;
    sim::ChassisOptions enclosure;
    DriveOptionsGiven given;
    std::vector<DriveFault> driveFaults;
    unsigned controllers = 1;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "controller: %s needs a value\n", name);
                std::exit(EXIT_USAGE);
            }
            return argv[++i];
        };
        auto refuse = [](const char* message) {
            std::fprintf(stderr, "controller: %s\n", message);
            return EXIT_USAGE;
        };
        // A byte count, or false once the refusal has said what is wrong with it.
        auto byteCount = [&](const char* name, uint64_t* count) {
            const char* text = value(name);
            std::string why;
            if (ParseByteCount(text, count, &why)) return true;
            std::fprintf(stderr, "controller: %s %s: %s\n", name, text, why.c_str());
            return false;
        };
        uint64_t n = 0;
        if (arg == "--data-dir") {
            config.dataDir = value("--data-dir");
            if (config.dataDir.empty()) return refuse("--data-dir needs a directory");
        } else if (arg == "--virtual-time") {
            config.virtualTime = true;
        } else if (arg == "--stop-after") {
            if (!ParseNumber(value("--stop-after"), false, &stopAfterMs) || stopAfterMs > kMaxStopAfterMs) {
                return refuse("--stop-after takes milliseconds, 0 to 18446744073709");
            }
        } else if (arg == "--console-in") {
            consoleIn = value("--console-in");
        } else if (arg == "--memory-size") {
            if (!byteCount("--memory-size", &n)) return EXIT_USAGE;
            if (n > 0xFFFFFFFFu) return refuse("--memory-size takes a byte count below 4 GiB");
            config.memorySize = static_cast<uint32_t>(n);
        } else if (arg == "--sdram-size") {
            if (!byteCount("--sdram-size", &n)) return EXIT_USAGE;
            if (n > 0xFFFFFFFFu ||
                !sim::MemoryWindows::fSdramSizeFits(static_cast<uint32_t>(n))) {
                std::fprintf(stderr,
                             "controller: --sdram-size is 128, 256 or 512 MiB%s (the memory controller names "
                             "no other size)\n",
                             sim::MemoryWindows::kMaxSdramBytes >= (1024u << 20)
                                 ? " or 1 GiB"
                                 : "; 1 GiB does not fit beside this build's address sanitizer");
                return EXIT_USAGE;
            }
            config.sdramBytes = static_cast<uint32_t>(n);
        } else if (arg == "--boot-block-version") {
            if (!ParseNumber(value("--boot-block-version"), false, &n) || n > 0xFFFFFFFFu) {
                return refuse("--boot-block-version takes a number");
            }
            config.bootBlockVersion = static_cast<uint32_t>(n);
        } else if (arg == "--host-interface") {
            const std::string v = value("--host-interface");
            if (v == "fc") {
                config.hostInterface = sim::HostInterface::Fc;
            } else if (v == "scsi") {
                config.hostInterface = sim::HostInterface::Scsi;
            } else if (v == "sas") {
                config.hostInterface = sim::HostInterface::SasTarget;
            } else {
                return refuse("--host-interface is fc, scsi or sas");
            }
        } else if (arg == "--fpga") {
            const std::string v = value("--fpga");
            if (v != "blank" && v != "programmed") return refuse("--fpga is blank or programmed");
            config.fpgaProgrammed = v == "programmed";
        } else if (arg == "--drives") {
            if (!ParseNumber(value("--drives"), false, &n) || n > sim::Chassis::kSlots) {
                std::fprintf(stderr, "controller: --drives takes 0 to %u\n", sim::Chassis::kSlots);
                return EXIT_USAGE;
            }
            enclosure.drives = static_cast<unsigned>(n);
            given.drives = true;
        } else if (arg == "--drive-size") {
            if (!byteCount("--drive-size", &n)) return EXIT_USAGE;
            if (n < (1u << 20)) {
                std::fprintf(stderr, "controller: --drive-size %s: less than the 1 MiB a drive holds at least\n",
                             argv[i]);
                return EXIT_USAGE;
            }
            if (n % 512 != 0) {
                // The nearest whole counts of blocks either side.
                std::fprintf(stderr,
                             "controller: --drive-size %s: a drive holds whole 512-byte blocks; %llu or %llu bytes "
                             "would do\n",
                             argv[i], static_cast<unsigned long long>(n / 512 * 512),
                             static_cast<unsigned long long>(n / 512 * 512 + 512));
                return EXIT_USAGE;
            }
            enclosure.driveBytes = n;
            given.size = true;
        } else if (arg == "--drive-type") {
            const std::string v = value("--drive-type");
            if (v != "sas" && v != "sata") return refuse("--drive-type is sas or sata");
            enclosure.sata = v == "sata";
            given.type = true;
        } else if (arg == "--expansions") {
            // N, or N:DRIVES.
            const std::string v = value("--expansions");
            const size_t colon = v.find(':');
            uint64_t drives = sim::Chassis::kSlots;
            if (!ParseNumber(v.substr(0, colon).c_str(), false, &n) || n > kMaxExpansions ||
                (colon != std::string::npos &&
                 (!ParseNumber(v.substr(colon + 1).c_str(), false, &drives) || drives > sim::Chassis::kSlots))) {
                std::fprintf(stderr, "controller: --expansions takes 0 to %u, with :0 to :%u drives each\n",
                             kMaxExpansions, sim::Chassis::kSlots);
                return EXIT_USAGE;
            }
            enclosure.expansions = static_cast<unsigned>(n);
            enclosure.expansionDrives = static_cast<unsigned>(drives);
            given.expansions = true;
        } else if (arg == "--drive-spin-up") {
            if (!ParseNumber(value("--drive-spin-up"), false, &n) || n > 600'000) {
                return refuse("--drive-spin-up takes 0 to 600000 milliseconds");
            }
            enclosure.spinUpNs = n * 1'000'000;
        } else if (arg == "--cache-battery") {
            const std::string v = value("--cache-battery");
            if (v != "charged" && v != "flat") return refuse("--cache-battery is charged or flat");
            config.cacheBatteryCharged = v == "charged";
        } else if (arg == "--drive-fault") {
            DriveFault fault{};
            if (!ParseDriveFault(value("--drive-fault"), &fault)) {
                return refuse("--drive-fault is SLOT:medium:LBA[+N], SLOT:dead@MS, SLOT:pull@MS or SLOT:replace@MS");
            }
            driveFaults.push_back(fault);
        } else if (arg == "--exit-on-reset") {
            exitOnReset = true;
        } else if (arg == "--iscsi") {
            iscsiAddress = value("--iscsi");
        } else if (arg == "--controllers") {
            const std::string v = value("--controllers");
            if (v != "1" && v != "2") return refuse("--controllers is 1 or 2");
            controllers = v == "1" ? 1 : 2;
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return EXIT_STOPPED;
        } else {
            std::fprintf(stderr, "controller: unknown option %s\n", arg.c_str());
            Usage(stderr);
            return EXIT_USAGE;
        }
    }

    // A refused run leaves nothing it made: what can be checked without
    // the data directory is checked before it is made.
    struct stat drivesFolder {};
    const bool fDrivesThere = stat((config.dataDir + "/drives").c_str(), &drivesFolder) == 0;
    // Drives the run would make too small for any array are refused; a
    // directory that holds drives already keeps them (what was placed on
    // them may use them).
    if (given.size && enclosure.driveBytes < kSmallestArrayDriveBytes &&
        enclosure.drives + enclosure.expansions * enclosure.expansionDrives != 0 && !fDrivesThere) {
        std::fprintf(stderr,
                     "controller: --drive-size %llu: no array can be made of drives this small (a member needs %u "
                     "blocks, and %u more at the drive's end); the smallest that can is %llu (1 GiB)\n",
                     static_cast<unsigned long long>(enclosure.driveBytes), fw::MIN_MEMBER_BLOCKS,
                     fw::MEMBER_END_RESERVE, static_cast<unsigned long long>(kSmallestArrayDriveBytes));
        return EXIT_USAGE;
    }

    // A directory without drives yet gets them in slots 1 to --drives.
    for (const DriveFault& f : driveFaults) {
        if (!fDrivesThere && f.slot > enclosure.drives) {
            std::fprintf(stderr, "controller: --drive-fault %u: no drive in that slot\n", f.slot);
            return EXIT_USAGE;
        }
    }
    if (!iscsiAddress.empty() && config.hostInterface == sim::HostInterface::Scsi) {
        // Sixteen IDs on one bus fit a portal's sessions badly.
        std::fprintf(stderr, "controller: --iscsi needs Fibre Channel or SAS host ports, not parallel SCSI\n");
        return EXIT_USAGE;
    }

    // Everything the run needs, checked and opened before the terminal is
    // touched: a failure leaves the terminal as it was.
    std::string why;
    KeySource keys;
    if (!consoleIn.empty() && !OpenConsoleIn(consoleIn, &keys, &why)) {
        std::fprintf(stderr, "controller: --console-in %s\n", why.c_str());
        return EXIT_USAGE;
    }
    // Without it (no descriptor left) a signal may wait for a sleep's end.
    if (pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) g_signalPipe[0] = g_signalPipe[1] = -1;
    TakePowerSignals(controllers == 2, startMask);
    // A quit from here on lets the files being made be made whole: the run
    // ends before the board starts.  (Until the file of keystrokes is open,
    // which waits for a FIFO's writer, a quit ends the program at once.)
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    // Controller 1's console, ready before anything is made on disk.
    PartnerConsole partnerConsole;
    if (controllers == 2 && !partnerConsole.Open(&why)) {
        std::fprintf(stderr, "controller: no pseudo-terminal for Controller 1's console: %s\n", why.c_str());
        return EXIT_SETUP;
    }
    // The portal's port, taken before anything is made on disk: a port in
    // use refuses the run and leaves no data directory behind.
    sim::PortalSocket portalSocket;
    if (!iscsiAddress.empty() && !portalSocket.Listen(iscsiAddress, &why)) {
        std::fprintf(stderr, "controller: --iscsi %s: %s\n", iscsiAddress.c_str(), why.c_str());
        return EXIT_USAGE;
    }
    if (!MakeDirectory(config.dataDir, &why) || !LockDataDirectory(config.dataDir, &why)) {
        std::fprintf(stderr, "controller: %s\n", why.c_str());
        return EXIT_SETUP;
    }
    // The enclosure outlives the board: its drives keep what was written.
    bool recorded = false;
    if (const int refused = UseRecordedDrives(config.dataDir, given, &enclosure, &recorded)) return refused;
    enclosure.directory = config.dataDir;
    // A file size limit refuses a write instead of killing the program: the
    // drive holds the write off as it does on a full file system.
    signal(SIGXFSZ, SIG_IGN);
    // Two controllers share one clock and take turns on it; the second
    // keeps its NVRAM, bank and state in a directory of its own.
    sim::Clock sharedClock;
    // Each data directory's board has a WWN of its own, kept in its NVRAM.
    config.wwn = sim::Board::FactoryWwn(config.dataDir);
    std::vector<sim::BoardConfig> configs{config};
    if (controllers == 2) {
        configs[0].clock = &sharedClock;
        sim::BoardConfig second = configs[0];
        second.slot1 = false;
        second.firmware = &fw_b::hwFirmwareImage;
        second.wwn = config.wwn + 1;
        second.dataDir = config.dataDir + "/controller1";
        if (!MakeDirectory(second.dataDir, &why)) {
            std::fprintf(stderr, "controller: %s\n", why.c_str());
            return EXIT_SETUP;
        }
        configs.push_back(second);
    }
    // The boards check their own files (an NVRAM of the wrong size ends the
    // run here): Controller 1's first, so that nothing of Controller 0's or
    // of the drives is made for a run that cannot start.
    // The chassis outlives the boards whose IOCs hang on it.
    std::unique_ptr<sim::Chassis> enclosureChassis;
    std::vector<std::unique_ptr<sim::Board>> boards(configs.size());
    for (size_t n = configs.size(); n-- > 0;) boards[n] = std::make_unique<sim::Board>(configs[n]);
    enclosureChassis = std::make_unique<sim::Chassis>(enclosure);
    sim::Chassis& chassis = *enclosureChassis;
    // The record learns of the drives found new in their slots (a blank
    // image put in while the program was stopped) and of the marks given.
    const bool fRecord = !recorded || enclosure.adoptImages || chassis.options().replaced != enclosure.replaced;
    enclosure = chassis.options();
    if (fRecord && !sim::WriteEnclosureRecord(config.dataDir, enclosure, &why)) {
        std::fprintf(stderr, "controller: %s\n", why.c_str());
        return EXIT_SETUP;
    }
    chassis.ReportNewDrives();
    for (DriveFault& f : driveFaults) {
        sim::Drive* drive = chassis.DriveAt(f.slot);
        if (drive == nullptr) {
            std::fprintf(stderr, "controller: --drive-fault %u: no drive in that slot\n", f.slot);
            return EXIT_USAGE;
        }
        if (f.kind == DriveFault::Kind::Medium) {
            drive->InjectMediaError(f.lba, f.count);
            f.applied = true;
        }
    }
    if (controllers == 1 && HoldsPairConfiguration(config.dataDir, chassis)) {
        std::fprintf(stderr,
                     "controller: this data directory holds a pair's configuration: run it with --controllers 2, "
                     "or switch it to a single controller (Configuration, Additional Configuration, Set Single "
                     "Controller Mode)\n");
    }
    for (auto& b : boards) b->sasController().AttachChassis(&chassis);
    if (controllers == 2) sim::Board::ConnectPartners(*boards[0], *boards[1]);
    // The host ports' fabrics, where hosts attach as initiators: the iSCSI
    // portal's sessions among them.  Ports 1 of both controllers are on one
    // fabric, ports 2 on the other (a lone controller has both on one).  On
    // SAS host ports each session links an initiator of its own to a port.
    sim::FcFabric fabrics[2];
    std::vector<sim::IscsiFcBridge::Target> targets;
    std::vector<sim::IscsiSasBridge::Target> sasTargets;
    for (size_t n = 0; n < boards.size(); ++n) {
        const std::string prefix = n == 0 ? "port" : "c1-port";
        for (uint8_t chip = 1; chip <= 2; ++chip) {
            if (sim::IspChip* port = sim::FindIspChip(*boards[n], chip)) {
                sim::FcFabric& fabric = fabrics[controllers == 2 ? chip - 1 : 0];
                port->AttachFabric(fabric);
                targets.push_back({&fabric, port, prefix + std::to_string(chip)});
            }
        }
        if (sim::SasTargetIoc* ioc = boards[n]->sasTargetIoc()) {
            for (uint8_t port = 0; port < 2; ++port) {
                sasTargets.push_back({ioc, port, prefix + std::to_string(port + 1)});
            }
        }
    }
    sim::IscsiFcBridge fcBridge(targets);
    sim::IscsiSasBridge sasBridge(sasTargets);
    PairHeldTargets pairHeld(sasTargets.empty() ? static_cast<sim::IscsiTargets&>(fcBridge) : sasBridge);
    sim::IscsiPortal portal(pairHeld);
    sim::IscsiListener listener(portal);
    std::set<std::pair<std::string, uint64_t>> namesShown;   // initiator name, port name or SAS address
    FILE* portalLog = stderr;
    StartLines startLines;
    if (!iscsiAddress.empty()) {
        listener.Listen(portalSocket);
        startLines.Say("iSCSI portal on " + listener.address());
        portalLog = OpenPortalLog(config.dataDir, &startLines);
        // The names a SAN LUN mapping needs for this host, at its first login
        // with them: a host logging in again and again would write them
        // into the log every time.
        fcBridge.onSession = [&targets, &namesShown, &portalLog](const std::string& name, size_t port,
                                                                 const sim::FcInitiator& initiator) {
            if (!namesShown.insert({name, initiator.portName()}).second) return;
            std::fprintf(portalLog, "controller: iSCSI initiator %s on %s: node name %016llx, port name %016llx\n",
                         name.c_str(), targets[port].suffix.c_str(), static_cast<unsigned long long>(initiator.nodeName()),
                         static_cast<unsigned long long>(initiator.portName()));
        };
        sasBridge.onSession = [&sasTargets, &namesShown, &portalLog](const std::string& name, size_t port,
                                                                     uint64_t address) {
            if (!namesShown.insert({name, address}).second) return;
            std::fprintf(portalLog, "controller: iSCSI initiator %s on %s: SAS address %016llx\n", name.c_str(),
                         sasTargets[port].suffix.c_str(), static_cast<unsigned long long>(address));
        };
    }
    if (controllers == 2) startLines.Say("Controller 1 console on " + partnerConsole.name());

    if (consoleIn.empty()) {
        keys.fd = STDIN_FILENO;
        keys.terminal = isatty(STDIN_FILENO);
        keys.open = true;
    }
    if (keys.terminal) startLines.Say("Ctrl-E opens the Main Menu, Ctrl-] quits (a power cut)");
    // On the console's terminal the lines go to the top of the screen the
    // console has just cleared at the end of each start-up.
    const bool fStartLinesOnScreen = keys.terminal && isatty(STDOUT_FILENO);
    if (keys.terminal && tcgetattr(STDIN_FILENO, &g_savedTerminal) == 0) {
        std::atexit(RestoreTerminal);
        for (int s : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV}) signal(s, OnFatalSignal);
        termios raw = g_savedTerminal;
        cfmakeraw(&raw);
        raw.c_oflag |= OPOST;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_rawTerminal = 1;
    }

    sim::Board& first = *boards[0];
    sim::ConsoleLine screen(STDOUT_FILENO);
    first.uart().lineReady = [&screen] { return screen.Ready(); };
    char lastOutput = '\n';
    bool startLinesDue = false;   // until the console's first clear of this start
    size_t clearSeen = 0;         // bytes of the clear sequence just written
    first.uart().sink = [&](char c) {
        screen.Put(c);
        lastOutput = c;
        clearSeen = c == kClearScreen[clearSeen] ? clearSeen + 1 : c == kClearScreen[0] ? 1 : 0;
        if (clearSeen < sizeof kClearScreen - 1) return;
        clearSeen = 0;
        if (!startLinesDue) return;
        startLinesDue = false;
        screen.Put("\x1b[H" + startLines.text);
        lastOutput = '\n';
    };
    if (controllers == 2) boards[1]->uart().sink = [&partnerConsole](char c) { partnerConsole.Put(c); };

    // --stop-after counts from the first start of a main loop, which the
    // board sees as the moment start-up arms the FPGA watchdog.
    bool quit = false;
    bool started = false;          // a main loop has run at least once
    uint64_t mainLoopStart = 0;
    std::vector<bool> mainLoopThisBoot(boards.size(), false);
    sig_atomic_t powerTaken[2] = {0, 0};   // power signals taken, by controller
    // The console's keys and the portal's sockets (and Controller 1's
    // console), watched together: while the firmware idles, until its next
    // event, so a host's request is taken at once and an idle controller
    // wakes only for its own timers; while it is busy, without waiting, as
    // often as the board asks.
    std::vector<pollfd> fds;
    bool keysWatched = false;
    auto watch = [&](const timespec* wait) {
        fds.clear();
        // Keys from a pipe or file wait for the main loop (start-up's polled
        // output discards what arrives while it sends, as on the real
        // console), for the console to have taken the previous ones (those
        // kept for a screen still to come included, so that a long file
        // never overfills what the console keeps), and for the screen they
        // answer to be out, as a person reads it before typing: a polled
        // line (a shutdown's) would otherwise land in the middle of screens
        // still queued.  Output held by Ctrl-S waits for the Ctrl-Q to come.
        auto screenOut = [] {
            return fw::fGetConsoleLogPending() != fw::TRUE || fw::fIsConsoleOutputPaused() == fw::TRUE ||
                   fw::fIsXmodemReceiveActive() == fw::TRUE;
        };
        keysWatched = keys.open && (keys.terminal || (mainLoopThisBoot[0] && !first.uart().ReceivePending() &&
                                                      fw::dGetTypedAheadKeyCount() == 0 && screenOut()));
        if (keysWatched) fds.push_back(pollfd{keys.fd, POLLIN, 0});
        if (controllers == 2) fds.push_back(pollfd{partnerConsole.fd(), POLLIN, 0});
        listener.AddPollFds(&fds);
        fds.push_back(pollfd{g_signalPipe[0], POLLIN, 0});
        const bool ready = ppoll(fds.data(), fds.size(), wait, nullptr) > 0;
        if (fds.back().revents != 0) {
            char drained[64];
            while (read(g_signalPipe[0], drained, sizeof(drained)) > 0) {
            }
        }
        return ready;
    };
    // The board takes input straight after an idle wait: what that wait's
    // poll saw is still news, and a second look would cost every host
    // command at depth 1 a system call.
    bool waitSeen = false, waitReady = false;
    // When the portal last sent its hosts answers: an idle wait soon after
    // looks for the next command more often (see WaitLooking).
    uint64_t answeredNs = 0;
    auto idleWait = [&](uint64_t ns) {
        // Console text the terminal would not take yet is offered again at
        // the polls after a wake-up, not a whole idle sleep later.
        if (screen.Held() != 0) ns = std::min(ns, kHeldTextRetryNs);
        waitReady = WaitLooking(ns, answeredNs, listener.clock, watch);
        waitSeen = true;
    };
    // Beside a pair running apart, while hosts wait on it: what this thread
    // does next is most often a board's answer, microseconds away, which a
    // sleep and its wake-up would cost more than.  It looks for that
    // (`handed`) without sleeping, and at the hosts' sockets every few
    // microseconds.
    auto awakeWait = [&](uint64_t ns, const auto& handed) {
        const uint64_t start = listener.clock();
        for (uint64_t at = start;; at = listener.clock()) {
            const timespec none{0, 0};
            waitSeen = true;
            waitReady = watch(&none);
            if (waitReady || at - start >= ns || sim::SpinUntil(std::min(kApartLookEveryNs, start + ns - at), handed)) {
                return;
            }
        }
    };
    // What the portal answered goes to its hosts at once, and the console's
    // text as its line takes it.
    auto pollHook = [&] {
        screen.Flush();
        partnerConsole.Flush();
        if (listener.OutputPending()) {
            listener.ServiceHosts();
            answeredNs = listener.clock();
        }
    };
    auto inputHook = [&] {
        const timespec now{0, 0};
        const bool ready = waitSeen ? waitReady : watch(&now);
        waitSeen = false;
        const size_t consoles = (keysWatched ? 1 : 0) + (controllers == 2 ? 1 : 0);
        const auto network = fds.begin() + static_cast<long>(consoles);
        // The portal's timers (login time-outs, pings) run without traffic.
        if (listener.TimersDue() ||
            (ready && std::any_of(network, fds.end(), [](const pollfd& p) { return p.revents != 0; }))) {
            listener.Service(fds.data() + consoles, size_t(fds.end() - network));
        }
        if (!ready) return;
        // Keys typed on Controller 1's console reach it while it has power.
        if (controllers == 2 && fds[consoles - 1].revents != 0) {
            const std::string typed = partnerConsole.Take();
            sim::Board& partner = *boards[1];
            if (!partner.poweredOff()) partner.Post([&partner, typed] { partner.TypeKeys(typed); });
        }
        if (!keysWatched || fds[0].revents == 0) return;
        // Keys are read by the console's state (a file on its way, the quit
        // key): Controller 0 back on this thread first.
        if (g_pair) g_pair->GoBack();
        char buffer[256];
        const size_t wanted = keys.terminal ? sizeof buffer : fw::fIsXmodemReceiveActive() == fw::TRUE ? kFileChunk : 1;
        const ssize_t n = read(keys.fd, buffer, wanted);
        if (n <= 0) {
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) keys.open = false;
            return;
        }
        std::string typed;
        for (ssize_t i = 0; i < n; ++i) {
            // A file on its way down the line may hold the quit key as data.
            if (keys.terminal && buffer[i] == kQuitKey && fw::fIsXmodemReceiveActive() != fw::TRUE) {
                quit = true;
                break;
            }
            typed.push_back(buffer[i]);
        }
        if (!first.poweredOff()) first.Post([&first, typed] { first.TypeKeys(typed); });
    };
    for (auto& b : boards) {
        b->idleWait = idleWait;
        b->pollHook = pollHook;
        b->inputHook = inputHook;
    }
    auto now = [&] { return first.clock().Now(); };
    // What ends or changes the run from outside: the quit key, a signal, a
    // power signal not taken yet.
    auto signalled = [&] {
        return quit || g_signalled || g_powerSignals[0] != powerTaken[0] || g_powerSignals[1] != powerTaken[1];
    };
    // What Controller 0's time `at` brings, counted from its main loop's
    // start: a drive fault, the end --stop-after sets.
    auto faultDue = [&](const DriveFault& f, uint64_t at) {
        return !f.applied && started && at - mainLoopStart >= f.atMs * 1000000ull;
    };
    auto stopDue = [&](uint64_t at) {
        return stopAfterMs != 0 && started && at - mainLoopStart >= stopAfterMs * 1000000ull;
    };
    auto done = [&] {
        // A pair's boards begin to follow the wall clock together, once
        // both main loops run: one on the wall clock beside a partner still
        // starting ran on past the heartbeats its partner, busy starting
        // for milliseconds of the wall clock a turn, had not sent yet, and
        // took it for lost.
        const bool allBegun = std::all_of(boards.begin(), boards.end(), [&](const auto& b) {
            return b->poweredOff() || b->fpga().WatchdogRunning();
        });
        for (size_t n = 0; n < boards.size(); ++n) {
            sim::Board& b = *boards[n];
            if (mainLoopThisBoot[n] || b.poweredOff() || !b.fpga().WatchdogRunning() || !allBegun) continue;
            mainLoopThisBoot[n] = true;
            // Start-up's waits are over: from here on a person is watching.
            b.FollowWallClock(true);
            if (!started) {
                started = true;
                mainLoopStart = now();
            }
        }
        if (signalled()) return true;
        for (DriveFault& f : driveFaults) {
            if (!faultDue(f, now())) continue;
            f.applied = true;
            if (f.kind == DriveFault::Kind::Pull) {
                chassis.Pull(f.slot);
            } else if (f.kind == DriveFault::Kind::Replace) {
                ReplaceDrive(chassis, enclosure, f.slot);
            } else if (sim::Drive* drive = chassis.DriveAt(f.slot)) {
                drive->SetNoResponse(true);
            }
        }
        return stopDue(now());
    };
    auto boot = [&](size_t n) {
        mainLoopThisBoot[n] = false;
        if (n == 0) startLinesDue = fStartLinesOnScreen && !startLines.text.empty();
        boards[n]->FollowWallClock(false);
        boards[n]->Boot();
    };
    // A power signal cuts a controller that has power and powers one that
    // has none: it starts on its NVRAM, its bank and the shared drives, and
    // pairs again with a partner that runs.
    auto togglePower = [&](size_t n) {
        sim::Board& b = *boards[n];
        if (!b.poweredOff()) {
            b.CutPower();
            std::fprintf(stderr, "controller: Controller %zu power off\n", n);
            return;
        }
        b.RestorePower();
        sim::Board& other = *boards[1 - n];
        if (!other.poweredOff()) sim::Board::ConnectPartners(*boards[0], *boards[1]);
        std::fprintf(stderr, "controller: Controller %zu power on\n", n);
        boot(n);
    };

    // Controller n's signals: USR2 or RTMIN for 0, USR1 or RTMIN+1 for 1.
    for (size_t n = 0; n < boards.size(); ++n) {
        boards[n]->SetResetEntry(n == 0 ? &fw::ControllerEntry : &fw_b::ControllerEntry);
        boot(n);
    }
    // One controller runs until it stops or done holds; two take turns, or
    // once both follow the wall clock run apart, each on a thread of its own
    // (PairApart), when the keys come from a terminal or nowhere (keys from
    // a file wait on the console's state) and the machine has the
    // processors for it.
    const uint64_t turnNs = controllers == 2 ? sim::kTurnNs : 1'000'000'000ull;
    std::vector<sim::StopKind> stops(boards.size(), sim::StopKind::Running);
    std::unique_ptr<app::PairApart> pair;
    if (controllers == 2 && app::PairApart::ProcessorsEnough()) {
        // Apart, each board's console goes out from its own thread, and the
        // hosts' side is this thread's alone.
        auto hooksApart = [&](bool apart) {
            first.pollHook = apart ? std::function<void()>([&screen] { screen.Flush(); }) : pollHook;
            boards[1]->pollHook =
                apart ? std::function<void()>([&partnerConsole] { partnerConsole.Flush(); }) : pollHook;
            for (auto& b : boards) {
                b->inputHook = apart ? std::function<void()>() : inputHook;
                b->idleWait = apart ? std::function<void(uint64_t)>() : idleWait;
            }
        };
        auto advanceCommon = [&](uint64_t common) {
            const auto reach = chassis.TryReach();
            if (!reach.owns_lock()) return false;
            if (common > sharedClock.Now()) sharedClock.AdvanceTo(common);
            return true;
        };
        pair = std::make_unique<app::PairApart>(first, *boards[1], turnNs, WakeTheProgram, advanceCommon, hooksApart);
        g_pair = pair.get();
    }
    auto mayGoApart = [&] {
        if (!pair || !pair->MayTryAgain() || (keys.open && !keys.terminal)) return false;
        for (size_t n = 0; n < boards.size(); ++n) {
            const sim::Board& b = *boards[n];
            if (b.poweredOff() || stops[n] != sim::StopKind::Running || !b.followsWallClock() || !mainLoopThisBoot[n]) {
                return false;
            }
        }
        return true;
    };
    // Apart, what the program's thread waits for besides its sockets.
    auto handedOver = [&] { return pair->AnyStopped() || pair->HostCallsWaiting(); };
    // Apart, what brings the pair back to turns on this thread: whatever
    // done() acts on, a board's stop, and processors too busy for threads.
    auto turnsDue = [&] {
        if (signalled() || pair->AnyStopped() || pair->Contended()) return true;
        const uint64_t at = pair->Now0();
        return stopDue(at) ||
               std::any_of(driveFaults.begin(), driveFaults.end(), [&](const DriveFault& f) { return faultDue(f, at); });
    };
    for (;;) {
        if (pair && pair->apart()) {
            if (turnsDue()) {
                pair->GoBack();
                for (size_t n = 0; n < boards.size(); ++n) {
                    const sim::StopKind kind = pair->Stopped(n);
                    if (kind == sim::StopKind::Running || kind == sim::StopKind::PowerCut) continue;
                    if (kind == sim::StopKind::Reset && !exitOnReset) {
                        // A real board reboots: same NVRAM, same drives.
                        boot(n);
                    } else {
                        stops[n] = kind;
                        std::fprintf(stderr, "controller: Controller %zu stopped (%s)\n", n, sim::StopKindName(kind));
                    }
                }
                continue;
            }
            // The hosts' side: the boards' answers out, the hosts' requests
            // in; while hosts wait, looking again within microseconds.
            pair->MakeHostCalls();
            if (listener.OutputPending()) {
                listener.ServiceHosts();
                answeredNs = listener.clock();
            }
            if (pair->HostWaits()) {
                awakeWait(kApartSleepNs, [&] { return handedOver() || !pair->HostWaits(); });
            } else {
                // A board's thread hands this one something: a sleep ends
                // (WakeTheProgram).  The consoles' held text is their
                // boards' own to offer again.
                g_watching.store(true);
                const timespec none{0, 0};
                waitReady = handedOver() ? watch(&none) : WaitLooking(kApartSleepNs, answeredNs, listener.clock, watch);
                waitSeen = true;
                g_watching.store(false);
            }
            inputHook();
            continue;
        }
        if (mayGoApart() && !done()) {
            pair->GoApart();
            continue;
        }
        if (done()) {
            bool power = false;
            for (size_t n = 0; n < boards.size(); ++n) {
                while (g_powerSignals[n] != powerTaken[n]) {
                    ++powerTaken[n];
                    togglePower(n);
                    stops[n] = sim::StopKind::Running;
                    power = true;
                }
            }
            if (!power) break;
        }
        bool running = false, waiting = false;
        // Boards that have no work now wait, the pair's host sleeping for
        // as long as all of them may (a board alone sleeps in its run).
        uint64_t sleepNs = UINT64_MAX;
        bool hostWaits = false;
        for (auto& b : boards) hostWaits = hostWaits || (!b->poweredOff() && b->HostCommandsOpen());
        for (size_t n = 0; n < boards.size(); ++n) {
            if (boards[n]->poweredOff()) {
                waiting = true;   // a power signal may bring it back
                continue;
            }
            if (stops[n] != sim::StopKind::Running) continue;
            if (const uint64_t wait = boards[n]->WallWaitNs(hostWaits)) {
                sleepNs = std::min(sleepNs, wait);
                continue;
            }
            // A board too far ahead of its partner waits for it; its partner
            // runs meanwhile, or waits with the wall clock, which lifts the
            // hold as it goes on.
            const uint64_t turn =
                controllers == 2 ? sim::TurnBesidePartner(*boards[n], *boards[1 - n], turnNs) : turnNs;
            if (turn == 0) {
                sleepNs = std::min(sleepNs, sim::Board::kWallLeadNs);
                continue;
            }
            const sim::StopKind kind = boards[n]->RunUntil(done, turn);
            if (kind == sim::StopKind::Running) {
                running = true;
            } else if (kind == sim::StopKind::Reset && !exitOnReset) {
                // A real board reboots: same NVRAM, same drives.
                boot(n);
                running = true;
            } else if (kind != sim::StopKind::PowerCut) {
                stops[n] = kind;
                if (controllers == 2) {
                    std::fprintf(stderr, "controller: Controller %zu stopped (%s)\n", n, sim::StopKindName(kind));
                }
            }
        }
        if (controllers == 2) {
            // The pair's common time (the drives' and the enclosure's) is
            // the time the boards that run have both reached.
            uint64_t common = UINT64_MAX;
            for (auto& b : boards) {
                if (!b->stopped()) common = std::min(common, b->clock().Now());
            }
            if (common != UINT64_MAX) sharedClock.AdvanceFollowers(common);
        }
        if (running) continue;
        if (sleepNs != UINT64_MAX) {
            // What the boards' last events answered goes out first, as at
            // a poll.
            pollHook();
            idleWait(sleepNs);
            inputHook();
            continue;
        }
        if (!waiting) break;
        // No controller has power: only a signal or a key can change that.
        const timespec wait{0, 100'000'000};
        watch(&wait);
        inputHook();
    }
    if (pair) {
        pair->GoBack();
        g_pair = nullptr;
    }
    int status = EXIT_STOPPED;
    switch (stops[0]) {
    case sim::StopKind::Idle: status = EXIT_IDLE; break;
    case sim::StopKind::Halt: status = EXIT_HALT; break;
    case sim::StopKind::Shutdown: status = EXIT_SHUTDOWN; break;
    case sim::StopKind::Reset: status = EXIT_RESET; break;
    default: status = EXIT_STOPPED; break;
    }
    if (lastOutput != '\n') screen.Put("\r\n");
    screen.Finish(kScreenPatienceMs);
    // A clock without a valid time stops start-up before the console takes
    // keys, so the date cannot be set there: say where the board keeps it.
    for (size_t n = 0; n < boards.size(); ++n) {
        if (stops[n] != sim::StopKind::Idle || boards[n]->rtc().Valid()) continue;
        std::fprintf(stderr,
                     "controller: %s/board.state: the controller's clock holds no valid time (rtc.time, "
                     "rtc.offset, rtc.valid): remove those lines to start it from this computer's clock\n",
                     configs[n].dataDir.c_str());
    }
    partnerConsole.Flush();
    RestoreTerminal();
    // The quit key is a power cut: a person should not take it for a hang.
    if (quit) std::fputs("controller: power cut (Ctrl-])\n", stderr);
    // Nor the console's last screen, which may still ask for a key, for a
    // question: the controller stopped itself.  (A pair says so as each stops.)
    if (controllers == 1 && (status == EXIT_HALT || status == EXIT_SHUTDOWN || status == EXIT_RESET)) {
        std::fprintf(stderr, "controller: the controller stopped (%s)\n", sim::StopKindName(stops[0]));
    }
    return status;
}
