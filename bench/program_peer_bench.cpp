// The controller program as `make run` starts it (the wall clock, its iSCSI
// portal on the loopback), serving a RAID 0, a RAID 5 and a RAID 6 logical
// drive on memory-backed drives, arrays as the console makes them (its
// cache policy and write-back threshold, initialised), against a generic
// iSCSI target (Debian's tgt, its logical unit a file in RAM) started by
// this benchmark: the same client, the same loads (4 KiB random and 64 KiB
// sequential reads and writes; one host with 1, 8 and 32 commands
// outstanding, and 64 hosts with one each), after a warm-up, in rounds of
// at least 5 s alternated between them.  A plain socket echo of the same
// sizes is the loopback's ceiling.  Before the loads each target's unit is
// written once end to end (64 KiB sequential writes, 8 outstanding) into
// drive images and a file that hold nothing yet: a new array's first fill,
// a user's first job, reported as the rate of the whole pass.  Then each
// is written end to end once more, each program started again on the
// images its fill left first (what a user meets the day after the fill):
// the rewrite row, each start's time beside it.
//
// What users get is what a round sustains after its first second: the
// write-back cache takes a burst of writes at first and then only as many
// as reach the drives, so the first second is reported apart.  Each figure
// is the median of the rounds, on a line of its own with its unit and what
// it is compared with, and the machine's load average while it was taken:
// the ratios hold only at the load they were measured at.
//
//   program_peer_bench [--images DIR] [--unit MIB] [CONTROLLER [SECONDS-A-ROUND [ROUNDS [LOAD[/SHAPE]]]]]
//
// The images (every drive's, tgt's file, the boards' memory) go in a
// directory of their own made in DIR (/dev/shm unless told), removed at the
// end; each logical unit is MIB mebibytes (512 unless told), the span the
// loads cover.  At most the directory holds some 5.3 units (tgt's one, the
// three arrays' 1, 1.33 and 2 on four drives) and 95 MiB a program (its
// board's memory, the room its drives ready ahead), the programs' share
// twice with two builds: 3.0 GiB at 512 MiB units, 0.95 GiB at 128
// (measured: 967 MiB).
// Only on a RAM file system does the drive model map its images (see
// sim/drive_medium.cpp): elsewhere each transfer is a system call, and the
// figures, which name the directory and its file system, are another
// machine's.
// LOAD picks the loads whose names hold it, and SHAPE the shapes whose
// line holds it ("4 KiB write/64 hosts", "4 KiB read/depth  1"): one
// load under one shape, e.g. while a profiler watches the program.  The
// first fill and the rewrite run together ("fill" or "rewrite" picks
// both), followed by each target's processor idle.
// CONTROLLER may be two programs, "BEFORE,AFTER": each serves the three
// arrays (the second's marked "*"), so a change is weighed in one run.
// Every step that stores into a RAM file system meets its memory made
// ready alike: just before each program's first start and each target's
// whole pass, the bench writes as much as one such step may store (two
// units and 128 MiB) into a file of the images' directory and removes it,
// so the step takes pages freed moments before, whatever the steps before
// it took (ReadyMemory).  With two builds the rounds take them in turn
// first, every other round the second build first.
//
//   program_peer_bench [--images DIR] CONTROLLER raid6 [SECONDS [ROUNDS [PORT]]]
//
// runs only a RAID 6 missing a member beside a healthy one, no tgt (see
// RaidSixBeside).  Each round line also counts the commands over 10 ms and gives the 99th
// percentile, and a third turn runs the same loop against a socket echo:
// the host's own floor.
//
// `make bench` installs tgt (scripts/install-deps --bench); tgtd runs as a
// child of this benchmark on a control port no other tgtd holds, is driven
// only while it is the one holding it, and is ended with the benchmark.
//
// The figures it gave, with when and how, and what changed between them:
// docs/MEASUREMENTS.md.
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../tests/system/road_config.h"
#include "config/array_operations.h"
#include "child_process.h"
#include "iscsi_initiator.h"
#include "peer_target.h"
#include "sim/board.h"
#include "sim/chassis.h"
#include "sim/drive.h"
#include "sim/isp_chip.h"

namespace {

constexpr uint32_t kBlock = 512;
// Each logical unit, and the span the loads cover (--unit): at most 4 GiB,
// which the four drives of 4 GiB hold at every level.
uint64_t g_unitBytes = 512u << 20;
// The controllers' host ports (--host-interface): Fibre Channel unless told.
std::string g_hostInterface = "fc";
constexpr uint64_t kMostUnitMib = 4096;
constexpr unsigned kDrives = 4;
constexpr uint16_t kChunkBlocks = 128;
constexpr const char* kPeerTarget = bench::Tgt::kTarget;
constexpr char kProgramTarget[] = "iqn.2026-12.sim.array-controller:port1";
constexpr unsigned kHosts = 64;   // the many-hosts load: this many sessions, one command each

struct Load {
    const char* name;
    bool write;
    bool random;
    uint32_t bytes;
};
const Load kLoads[] = {
    {"random 4 KiB read", false, true, 4096},
    {"random 4 KiB write", true, true, 4096},
    {"sequential 64 KiB read", false, false, 65536},
    {"sequential 64 KiB write", true, false, 65536},
};
// One host with this many commands outstanding, or kHosts hosts with one each.
struct Shape {
    unsigned hosts;
    unsigned depth;
};
const Shape kShapes[] = {{1, 1}, {1, 8}, {1, 32}, {kHosts, 1}};

// A user's first job on a new array: its units written end to end, into
// drive images (tgt's file) that hold nothing yet.  It runs before the
// loads, once per target, over the span they cover.
const Load kFill = {"first fill 64 KiB write", true, false, 65536};
const Load kRewrite = {"rewrite 64 KiB write", true, false, 65536};
constexpr Shape kFillShape = {1, 8};
constexpr double kLongestFill = 120.0;

// The part of a round reported apart: the cache fills in it.
constexpr double kFirstSeconds = 1.0;
// The sessions of the targets not measured idle through the others' rounds
// and answer their pings only between rounds, within the 20 s a target
// waits for an answer.
constexpr double kLongestRound = 15.0;
// A command slower than this (seconds) is counted apart in the raid6 mode.
constexpr double kSlowCommand = 0.010;
constexpr double kWarmUpSeconds = 1.0;
// In the pair rows each row starts once the servers have gone quiet: a
// controller still writing back what its own row left in its cache takes
// processors from the row after it (the next level's lone controller after
// a pair's two hosts, tgt after the last).  Quiet: all of them together
// on less than a tenth of a processor over 100 ms, looked at for 30 s at
// most.
constexpr double kQuietShare = 0.1;
constexpr double kQuietLook = 0.1;
constexpr double kLongestSettle = 30.0;

struct Figures {
    double opsPerSecond = 0;   // after the first second
    double wholeOpsPerSecond = 0;   // over the whole round, its first second included
    double firstOpsPerSecond = 0;
    double meanLatencyUs = 0;  // after the first second
    double tailLatencyUs = 0;  // the time 99 in 100 commands took at most, after the first second
    double longestLatencyUs = 0;
    double busy = 0;   // the serving process's share of one processor
    double load = 0;   // the machine's load average at the round's end
    std::string failure;   // the command that failed and how, when one did
};

// The machine's load average over the last minute.
double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// A process's time on a processor so far, in seconds: all its threads'
// (tgt writes its file from threads of its own, and a drive model readies
// room from one beside the program's).
// All the process's threads', those that have ended too (a thread that
// ends within a round takes its time out of a sum over the live ones).
double CpuSeconds(pid_t pid) {
    clockid_t clock{};
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs the load on any client with Submit/Reap/WindowOpen for `seconds`,
// `depth` commands outstanding, or until `commands` were sent.
template <typename Client>
Figures Measure(Client& client, const Load& load, unsigned depth, double seconds, pid_t server,
                uint64_t commands = UINT64_MAX) {
    const double cpuBefore = CpuSeconds(server);
    std::mt19937 random(7);
    const std::vector<uint8_t> data(load.bytes, 0x5A);
    const uint32_t slots = uint32_t(g_unitBytes / load.bytes);
    struct Outstanding {
        uint32_t tag;
        uint32_t lba;
        std::chrono::steady_clock::time_point sent;
    };
    std::vector<Outstanding> outstanding;
    uint64_t sent = 0, first = 0, done = 0;
    double latency = 0;
    std::vector<double> latencies;   // each command's, after the first second
    Figures f;
    const auto Failed = [&](const char* what, uint32_t tag, uint32_t lba) {
        char text[160];
        std::snprintf(text, sizeof text, "%s of %u bytes at block %u (tag %u) %s",
                      load.write ? "a write" : "a read", load.bytes, lba, tag, what);
        f.failure = text;
        return f;
    };
    const auto start = std::chrono::steady_clock::now();
    while (Since(start) < seconds || !outstanding.empty()) {
        while (outstanding.size() < depth && sent < commands && Since(start) < seconds && client.WindowOpen()) {
            const uint32_t slot = load.random ? random() % slots : uint32_t(sent % slots);
            const uint32_t tag = uint32_t(sent++);
            const uint32_t lba = slot * (load.bytes / kBlock);
            outstanding.push_back({tag, lba, std::chrono::steady_clock::now()});
            if (!client.Submit(tag, load.write, lba, load.bytes, data.data())) {
                return Failed("could not be sent: the connection broke", tag, lba);
            }
        }
        // The round may end between the two looks at the clock: nothing is
        // out then, and nothing will come back.
        if (outstanding.empty()) break;
        typename Client::Done d;
        if (!client.Reap(&d)) {
            return Failed("had no answer: the connection broke or sent what is no PDU", outstanding.front().tag,
                          outstanding.front().lba);
        }
        const auto it = std::find_if(outstanding.begin(), outstanding.end(),
                                     [&](const Outstanding& o) { return o.tag == d.tag; });
        if (it == outstanding.end()) return Failed("was not sent: an answer came for it", d.tag, 0);
        if (d.status != 0) {
            char what[64];
            std::snprintf(what, sizeof what, d.status == 0xFF ? "ended without a SCSI status (a target failure)"
                                                              : "ended with SCSI status 0x%02x",
                          d.status);
            return Failed(what, it->tag, it->lba);
        }
        if (Since(start) < kFirstSeconds) {
            ++first;
        } else {
            latencies.push_back(Since(it->sent));
            latency += latencies.back();
            ++done;
        }
        outstanding.erase(it);
    }
    const double elapsed = Since(start);
    f.firstOpsPerSecond = double(first) / kFirstSeconds;
    f.opsPerSecond = elapsed > kFirstSeconds ? double(done) / (elapsed - kFirstSeconds) : 0;
    f.wholeOpsPerSecond = double(first + done) / elapsed;
    f.meanLatencyUs = done != 0 ? latency / double(done) * 1e6 : 0;
    // A wait that only some commands meet (a tick, pages being freed) hides
    // in the mean: the slowest hundredth and the longest show it.
    if (!latencies.empty()) {
        const auto tail = latencies.begin() + long(latencies.size() * 99 / 100);
        std::nth_element(latencies.begin(), tail, latencies.end());
        f.tailLatencyUs = *tail * 1e6;
        f.longestLatencyUs = *std::max_element(tail, latencies.end()) * 1e6;
    }
    f.busy = (CpuSeconds(server) - cpuBefore) / elapsed;
    f.load = LoadAverage();
    return f;
}

// The median of the rounds, with the least and the greatest.
struct Spread {
    double median = 0, least = 0, greatest = 0;
};
Spread SpreadOf(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// One figure of each round's.
Spread SpreadOf(const std::vector<Figures>& rounds, double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : rounds) v.push_back(f.*field);
    return SpreadOf(std::move(v));
}

// --- the loopback's ceiling: a socket echo of the same sizes ---------------

// A request: its tag, the bytes it carries and the bytes it asks back, in a
// 48-byte header as an iSCSI PDU's.
struct EchoHeader {
    uint32_t tag, carried, asked;
    uint8_t pad[36];
};
static_assert(sizeof(EchoHeader) == 48);

bool ReceiveAll(int fd, uint8_t* p, size_t n) {
    while (n != 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

// Header and payload in one send, as a target sends a PDU.
bool SendMessage(int fd, const EchoHeader& h, const uint8_t* payload, uint32_t length, std::vector<uint8_t>* out) {
    out->assign(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    out->insert(out->end(), payload, payload + length);
    return bench::SendAll(fd, out->data(), out->size());
}

// The echo's server: a child process answering one connection.
[[noreturn]] void ServeEcho(int listening) {
    const int fd = accept(listening, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buffer(1 << 20), out;
    EchoHeader h{};
    while (fd >= 0 && ReceiveAll(fd, reinterpret_cast<uint8_t*>(&h), sizeof h) &&
           ReceiveAll(fd, buffer.data(), h.carried)) {
        const uint32_t asked = h.asked;
        h.carried = asked;
        h.asked = 0;
        if (!SendMessage(fd, h, buffer.data(), asked, &out)) break;
    }
    _exit(0);
}

class EchoClient {
public:
    struct Done {
        uint32_t tag = 0;
        uint8_t status = 0;
    };
    explicit EchoClient(uint16_t port) : m_fd(bench::ConnectLoopback(port)), m_buffer(1 << 20) {}
    ~EchoClient() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Connected() const { return m_fd >= 0; }
    bool WindowOpen() const { return true; }
    bool Submit(uint32_t tag, bool write, uint32_t, uint32_t bytes, const uint8_t* data) {
        EchoHeader h{};
        h.tag = tag;
        h.carried = write ? bytes : 0;
        h.asked = write ? 0 : bytes;
        return SendMessage(m_fd, h, data, h.carried, &m_out);
    }
    bool Reap(Done* d) {
        EchoHeader h{};
        if (!ReceiveAll(m_fd, reinterpret_cast<uint8_t*>(&h), sizeof h) ||
            !ReceiveAll(m_fd, m_buffer.data(), h.carried))
            return false;
        *d = {h.tag, 0};
        return true;
    }

private:
    int m_fd;
    std::vector<uint8_t> m_buffer, m_out;
};

// --- processes ---------------------------------------------------------------

void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// The socket echo in a process of its own, on the loopback port it puts in
// `port`; -1 when it could not start.
pid_t StartEcho(uint16_t* port) {
    const int listening = bench::ListenLoopback(port);
    if (listening < 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) ServeEcho(listening);
    close(listening);
    return pid;
}

// The controller program on a data directory whose drives hold one array
// and its logical drive, presented at LUN 0.
struct Program {
    const char* name = "";
    pid_t pid = -1;
    uint16_t port = 0;
    std::vector<std::string> args;
    std::string console;
    double startSeconds = 0;   // from the program's spawn to its firmware's first ready line
    // The program (started again on what it left), timed to its ready line.
    bool Launch() {
        const auto spawned = std::chrono::steady_clock::now();
        pid = bench::Spawn(args, console);
        constexpr char kReady[] = "Initialization Complete";
        int status = 0;
        bool ready = false;
        while (pid > 0 && !(ready = bench::FileText(console).find(kReady) != std::string::npos) &&
               Since(spawned) < 120 && waitpid(pid, &status, WNOHANG) != pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        startSeconds = Since(spawned);
        if (ready) return true;
        std::fprintf(stderr, "program_peer_bench: the controller (%s) did not start:\n%s", name,
                     bench::FileText(console).c_str());
        return false;
    }
    // A power cut and a start on the images, the board's memory and the
    // NVRAM as they were left.
    bool Restart() {
        End(pid);
        pid = -1;
        return Launch();
    }
    // `pair`: the program runs two controllers (--controllers 2) on the
    // drives, their configuration a pair's (the cache mirrored, as the
    // console makes an array of a pair).
    bool Start(const std::string& program, const std::filesystem::path& dir, const roadtest::ArraySpec& array,
               std::vector<std::string> extra = {}, uint16_t atPort = 0, bool pair = false) {
        name = array.pszName;
        const unsigned drives = std::max<unsigned>(kDrives, array.bDrives);
        {
            sim::ChassisOptions o;
            o.drives = drives;
            o.directory = dir.string();
            std::filesystem::create_directories(dir);
            sim::Chassis chassis(o);
            auto image = roadtest::RoadConfiguration(
                chassis, array, 0x200000A55A000000ull | (sim::BoardConfig{}.wwn & 0xFFFFFFull));
            if (pair) {
                copytest::Image(image)->sHeader.fSingleControllerMode = fw::FALSE;
                copytest::Image(image)->asRank[0].bCachePolicy =
                    fw::bNewArrayCachePolicy(fw::NEW_ARRAY_CACHE_POLICY, array.bLevel, false, false);
                copytest::Seal(image);
            }
            for (unsigned s = 1; s <= array.bDrives; ++s) copytest::PlaceCopy(*chassis.DriveAt(s), image);
        }
        port = atPort != 0 ? atPort : bench::FreeLoopbackPort();
        console = (dir / "console").string();
        args = {program, "--data-dir", dir.string(), "--drives", std::to_string(drives),
                "--iscsi", "127.0.0.1:" + std::to_string(port)};
        if (pair) args.insert(args.end(), {"--controllers", "2", "--console-in", "/dev/null"});
        args.insert(args.end(), {"--host-interface", g_hostInterface});
        args.insert(args.end(), extra.begin(), extra.end());
        return Launch();
    }
    ~Program() { End(pid); }
};


// A logged-in session whose unit answers (a controller's new initiator
// meets a unit attention first).  `meanwhile` runs at every 100 ms of
// waiting for the controller (false: give up), for the sessions opened
// before this one to answer their pings: a controller still writing back
// what the last rows left may keep a new session's first command longer
// than a target waits for a ping's answer.
bool Open(bench::IscsiInitiator& session, uint16_t port, const char* target, uint8_t lun,
          const std::string& initiator = "iqn.2026-12.bench:host", int attempts = 50,
          const std::function<bool()>& meanwhile = [] { return true; }) {
    // A controller that has just started may not have its host ports up
    // yet: it refuses the session for now, and an initiator tries again.
    std::string why;
    bool in = false;
    for (int attempt = 0; attempt < attempts && !in; ++attempt) {
        if (attempt != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!meanwhile()) return false;
        }
        in = session.LogIn(port, initiator, target, lun, &why, meanwhile);
    }
    if (!in) {
        std::fprintf(stderr, "program_peer_bench: %s, %s: %s\n", target, initiator.c_str(), why.c_str());
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        bench::IscsiInitiator::Done d;
        if (!session.Submit(uint32_t(i), false, 0, 4096, nullptr) || !session.AwaitInput(meanwhile) ||
            !session.Reap(&d)) {
            return false;
        }
        if (d.status == 0) return true;
    }
    std::fprintf(stderr, "program_peer_bench: %s, %s: the unit does not answer\n", target, initiator.c_str());
    return false;
}

// kHosts hosts, each its own session, one command each: a command goes to
// a host with none outstanding, and answers are taken from whichever host
// has one.  The sockets wait in one epoll set, and every host one wait
// found ready is taken before the next wait: a poll over all 64 sockets
// at each answer cost the client more than either target took.
class Hosts {
public:
    using Done = bench::IscsiInitiator::Done;
    ~Hosts() {
        if (m_epoll >= 0) close(m_epoll);
    }
    bool Open(uint16_t port, const char* target, uint8_t lun) {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) return false;
        for (unsigned h = 0; h < kHosts; ++h) {
            m_sessions.push_back(std::make_unique<bench::IscsiInitiator>());
            if (!::Open(*m_sessions.back(), port, target, lun, "iqn.2026-12.bench:host" + std::to_string(h))) {
                return false;
            }
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = h;
            if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_sessions.back()->Fd(), &e) != 0) return false;
        }
        m_tags.assign(kHosts, kIdle);
        return true;
    }
    bool WindowOpen() const {
        for (unsigned h = 0; h < kHosts; ++h) {
            if (m_tags[h] == kIdle && m_sessions[h]->WindowOpen()) return true;
        }
        return false;
    }
    bool Submit(uint32_t tag, bool write, uint32_t lba, uint32_t bytes, const uint8_t* data) {
        for (unsigned n = 0; n < kHosts; ++n) {
            const unsigned h = (m_next + n) % kHosts;
            if (m_tags[h] != kIdle || !m_sessions[h]->WindowOpen()) continue;
            m_next = h + 1;
            m_tags[h] = tag;
            return m_sessions[h]->Submit(tag, write, lba, bytes, data);
        }
        return false;
    }
    bool Reap(Done* done) {
        for (;;) {
            // Hosts the last wait found ready, then hosts whose answer was
            // read with an earlier one; a host without a command out is
            // passed over (what it holds is read with its next answer).
            while (!m_ready.empty()) {
                const unsigned h = m_ready.back();
                m_ready.pop_back();
                if (m_tags[h] != kIdle) return ReapFrom(h, done);
            }
            bool waiting = false;
            for (unsigned h = 0; h < kHosts; ++h) {
                if (m_tags[h] == kIdle) continue;
                waiting = true;
                if (m_sessions[h]->InputBuffered()) return ReapFrom(h, done);
            }
            if (!waiting) return false;
            epoll_event events[kHosts];
            const int n = epoll_wait(m_epoll, events, int(kHosts), 10'000);
            if (n <= 0) return false;
            for (int i = n - 1; i >= 0; --i) m_ready.push_back(events[i].data.u32);
        }
    }

    // Between rounds, while no command is out.
    bool AnswerPings() {
        for (auto& s : m_sessions) {
            if (!s->AnswerPings()) return false;
        }
        return true;
    }

private:
    static constexpr uint32_t kIdle = UINT32_MAX;
    bool ReapFrom(unsigned h, Done* done) {
        if (!m_sessions[h]->Reap(done)) return false;
        m_tags[h] = kIdle;
        return true;
    }
    std::vector<std::unique_ptr<bench::IscsiInitiator>> m_sessions;
    std::vector<uint32_t> m_tags;   // each host's outstanding command
    std::vector<unsigned> m_ready;
    int m_epoll = -1;
    unsigned m_next = 0;
};

// The load at the rounds' medians: one figure a line.
struct Report {
    const Load& load;
    Shape shape;
    std::string Cell() const {
        char text[96];
        if (shape.hosts == 1) {
            std::snprintf(text, sizeof text, "%-23s depth %2u   ", load.name, shape.depth);
        } else {
            std::snprintf(text, sizeof text, "%-23s %u hosts x %u", load.name, shape.hosts, shape.depth);
        }
        return text;
    }
    bool Iops() const { return load.bytes == 4096; }
    double Scale() const { return Iops() ? 1.0 : load.bytes / 1e6; }
    const char* Unit() const { return Iops() ? "IOPS" : "MB/s"; }
};

// --- what the board's models allow ------------------------------------------
//
// One host command's time in the models, the firmware's own left out: its
// frame on the host link, then for a read the drive's service and one CTIO
// carrying the data and the status; for a write-back write (done once its
// data is in the cache) a CTIO taking the data and one sending the status,
// each CTIO after a pass over the request ring (a CTIO posted while a pass
// is due waits less: at most that pass, 1 us, a command).  The models hold
// no command back for another: a drive serves every command it holds side
// by side, each in its own DriveServiceNs (no queue, seek or rotation of
// one delays the next), and the host link carries each CTIO's data in its
// own FcTransferNs.  So N commands outstanding get N times what one gets,
// however many of them land on one drive; and what write-back writes leave
// for the drives (RAID 5's and 6's parity chunks with them) binds nothing
// the host sees, the drive IOC holding up to 1,024 commands at a time.
struct ModelledCommand {
    double frameNs = 0, driveNs = 0, chipNs = 0, linkNs = 0;
    double Ns() const { return frameNs + driveNs + chipNs + linkNs; }
    // MB/s with `outstanding` commands of `bytes` side by side.
    double Rate(unsigned outstanding, uint32_t bytes) const { return outstanding * bytes / Ns() * 1e3; }
};
ModelledCommand Modelled(const Load& load) {
    ModelledCommand m;
    m.frameNs = double(sim::kFcFrameNs + sim::FcTransferNs(64));
    m.driveNs = load.write ? 0.0 : double(sim::DriveServiceNs(load.bytes));
    m.chipNs = double((load.write ? 2 : 1) * (sim::kIspRequestNs + sim::kIspCtioNs));
    m.linkNs = double(sim::FcTransferNs(load.bytes));
    return m;
}

}  // namespace

// `program_peer_bench CONTROLLER raid6 [SECONDS [ROUNDS [PORT]]]`: two
// programs, each a RAID 6 of five drives (chunks of 128 blocks, as the
// console makes it), one of them with its second member pulled a second
// after its start; one host at a time, one command at a time, half writes
// of 1 to 128 blocks over the first 128 MiB and half reads of as many
// blocks there, in rounds of SECONDS taking turns on the two.  The figure
// is each program's commands a second on the wall clock, the one missing
// a member over the healthy one, and each one's longest command, its 99th
// percentile and its commands over 10 ms; then the same for a socket
// echo, the host's floor.  The programs' portals are on PORT and the port
// after it.
int RaidSixBeside(const std::string& program, double seconds, unsigned rounds, uint16_t port,
                  const std::filesystem::path& dir) {
    // The session not measured idles through the other's round.
    if (seconds <= 0 || seconds > kLongestRound || rounds == 0) {
        std::fprintf(stderr, "program_peer_bench: a round lasts at most %.0f s, and there is one at least\n",
                     kLongestRound);
        return 2;
    }
    roadtest::ArraySpec array{"RAID 6", fw::RAID_LEVEL_6, 5, kChunkBlocks};
    array.fConsoleDefaults = true;
    Program healthy, missing;
    if (!healthy.Start(program, dir / "healthy", array, {}, port) ||
        !missing.Start(program, dir / "missing", array, {"--drive-fault", "2:pull@1000"},
                       uint16_t(port == 0 ? 0 : port + 1))) {
        return 1;
    }
    bench::IscsiInitiator sessions[2];
    if (!Open(sessions[0], healthy.port, kProgramTarget, 0) || !Open(sessions[1], missing.port, kProgramTarget, 0)) {
        return 1;
    }
    // The host's own floor: the same loop against a socket echo in a
    // process of its own.  A command at depth 1 is slow whenever either end
    // does not run for a while (the host's scheduler, a stalled virtual
    // processor), whatever the program does: the echo's round trips over
    // 10 ms count those.
    uint16_t echoPort = 0;
    const pid_t echo = StartEcho(&echoPort);
    struct EchoEnd {
        pid_t pid;
        ~EchoEnd() { End(pid); }
    } echoEnd{echo};
    EchoClient toEcho(echoPort);
    if (echo < 0 || !toEcho.Connected()) {
        std::fprintf(stderr, "program_peer_bench: the socket echo did not start\n");
        return 1;
    }
    // The pull is seen and the array runs without the member.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::mt19937 random(7);
    const std::vector<uint8_t> data(128 * kBlock, 0x5A);
    constexpr uint32_t kWindow = (128u << 20) / kBlock;
    struct Figure {
        uint64_t commands = 0;
        double seconds = 0, longest = 0;
        std::vector<float> times;   // each command's, in seconds
        uint64_t Slow() const {
            return uint64_t(std::count_if(times.begin(), times.end(), [](float t) { return t > kSlowCommand; }));
        }
        double Percentile99() {
            if (times.empty()) return 0;
            const auto at = times.begin() + long(times.size() * 99 / 100);
            std::nth_element(times.begin(), at, times.end());
            return *at;
        }
    };
    // One round on a session; false when a command failed.
    const auto Round = [&](auto& session, double lasting, Figure* f) {
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t tag = 0; Since(start) < lasting; ++tag) {
            const uint32_t blocks = 1 + random() % 128;
            const bool write = random() % 2 == 0;
            const uint32_t lba = random() % (kWindow - blocks);
            const auto sent = std::chrono::steady_clock::now();
            typename std::remove_reference_t<decltype(session)>::Done d;
            if (!session.Submit(tag, write, lba, blocks * kBlock, data.data()) || !session.Reap(&d) ||
                d.tag != tag || d.status != 0) {
                std::fprintf(stderr, "program_peer_bench: a %s of %u blocks at %u failed\n", write ? "write" : "read",
                             blocks, lba);
                return false;
            }
            const double took = Since(sent);
            f->longest = std::max(f->longest, took);
            f->times.push_back(float(took));
            ++f->commands;
        }
        f->seconds += Since(start);
        return true;
    };
    std::printf("program_peer_bench: the controller program on the wall clock, a RAID 6 of 5 drives missing its\n"
                "second member beside a healthy one in another program; one command at a time, half of them\n"
                "writes, of 1 to 128 blocks over 128 MiB; %u rounds of %.1f s taking turns\n",
                rounds, seconds);
    // The healthy array, the one missing a member and the echo, after `head`.
    const auto Print = [](const std::string& head, Figure* f, const char* tail) {
        std::printf("%s: healthy %.0f commands a second (longest %.1f ms, 99%% within %.2f ms, %llu over 10 ms), "
                    "missing a member %.0f (longest %.1f ms, 99%% within %.2f ms, %llu over 10 ms): %.2f of the "
                    "healthy%s\n",
                    head.c_str(), f[0].commands / f[0].seconds, f[0].longest * 1e3, f[0].Percentile99() * 1e3,
                    (unsigned long long)f[0].Slow(), f[1].commands / f[1].seconds, f[1].longest * 1e3,
                    f[1].Percentile99() * 1e3, (unsigned long long)f[1].Slow(),
                    (f[1].commands / f[1].seconds) / (f[0].commands / f[0].seconds), tail);
        std::printf("%s: a socket echo %.0f round trips a second (longest %.1f ms, %llu over 10 ms)\n", head.c_str(),
                    f[2].commands / f[2].seconds, f[2].longest * 1e3, (unsigned long long)f[2].Slow());
    };
    Figure warm;
    if (!Round(sessions[0], 1.0, &warm) || !Round(sessions[1], 1.0, &warm)) return 1;
    if (!sessions[0].AnswerPings() || !sessions[1].AnswerPings() || !Round(toEcho, 1.0, &warm)) return 1;
    Figure all[3];
    for (unsigned i = 0; i < rounds; ++i) {
        Figure f[3];
        for (unsigned k = 0; k < 3; ++k) {
            // Pings are answered at every turn, so that no session waits
            // longer than one round for its answer.
            if (!sessions[0].AnswerPings() || !sessions[1].AnswerPings() ||
                !(k < 2 ? Round(sessions[k], seconds, &f[k]) : Round(toEcho, seconds, &f[k]))) {
                return 1;
            }
            all[k].commands += f[k].commands;
            all[k].seconds += f[k].seconds;
            all[k].longest = std::max(all[k].longest, f[k].longest);
            all[k].times.insert(all[k].times.end(), f[k].times.begin(), f[k].times.end());
        }
        char load[24];
        std::snprintf(load, sizeof load, " (load %.1f)", LoadAverage());
        Print("round " + std::to_string(i + 1), f, load);
    }
    // The pulled member's image was written last before the program
    // started, its peers' since (by the program's end at the latest).
    End(missing.pid);
    missing.pid = -1;
    const auto Written = [&](const char* slot) {
        return std::filesystem::last_write_time(dir / "missing" / "drives" / slot);
    };
    if (Written("slot2.img") >= Written("slot1.img")) {
        std::fprintf(stderr, "program_peer_bench: the RAID 6's second member was written after its pull\n");
        return 1;
    }
    char head[40];
    std::snprintf(head, sizeof head, "%u rounds of %.1f s", rounds, seconds);
    Print(head, all, "");
    return 0;
}

bool OnRam(const std::filesystem::path& dir) {
    struct statfs fs {};
    return statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Where the images lie, said with every figure: a RAM file system (the
// drive model maps its images there) or another.
std::string ImagePlace(const std::filesystem::path& dir) {
    return dir.string() + (OnRam(dir) ? " (a RAM file system: the drives' images mapped)"
                                      : " (not a RAM file system: every drive transfer a system call)");
}

// The most one step stores in the images' directory: a RAID 6 pass (two
// units over four drives) with the room its drives ready ahead, or a
// program's first start (its board's memory).
uint64_t StepBytes() { return 2 * g_unitBytes + (128u << 20); }

// Each step that stores into a RAM file system (a program's first start,
// each target's whole pass) meets memory made ready alike: StepBytes are
// written into a file of the images' directory, and the file removed, just
// before it, so the step takes its pages from memory freed moments before,
// whatever the steps before it took.  On a virtual machine that hands
// freed memory back to its host, a page from memory never used costs ten
// times one freed moments before: the steps run first took the cheap pages
// and a build weighed second filled its arrays several times slower a
// write, whichever it was.  Elsewhere (a disk's page cache) nothing is done.
void ReadyMemory(const std::filesystem::path& dir) {
    if (!OnRam(dir)) return;
    const std::filesystem::path file = dir / "ready-memory";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<uint8_t> chunk(1u << 20, 0x5A);
    for (uint64_t at = 0; at < StepBytes(); at += chunk.size()) {
        if (pwrite(fd, chunk.data(), chunk.size(), off_t(at)) != ssize_t(chunk.size())) break;
    }
    close(fd);
    std::filesystem::remove(file);
}

// Two hosts writing at once, one through each controller of a pair (or
// both through one target): each command goes to the host with fewer out,
// over the same span (each host writes rows the other writes) or, `apart`,
// over halves of their own.
class TwoHosts {
public:
    using Done = bench::IscsiInitiator::Done;
    TwoHosts(bench::IscsiInitiator& first, bench::IscsiInitiator& second, bool apart)
        : m_sessions{&first, &second}, m_apart(apart) {}
    bool WindowOpen() const { return m_sessions[0]->WindowOpen() || m_sessions[1]->WindowOpen(); }
    bool Submit(uint32_t tag, bool write, uint32_t lba, uint32_t bytes, const uint8_t* data) {
        unsigned h = m_out[0] <= m_out[1] ? 0 : 1;
        if (!m_sessions[h]->WindowOpen()) h = 1 - h;
        ++m_out[h];
        m_hostOf[tag] = h;
        // Halves apart: each host's commands in its half, as the span's.
        const uint32_t at = m_apart ? uint32_t(h * (g_unitBytes / kBlock / 2) + lba / 2 / (bytes / kBlock) *
                                                                                    (bytes / kBlock))
                                    : lba;
        return m_sessions[h]->Submit(tag, write, at, bytes, data);
    }
    bool Reap(Done* done) {
        for (;;) {
            for (unsigned h = 0; h < 2; ++h) {
                if (m_out[h] != 0 && m_sessions[h]->InputBuffered()) return ReapFrom(h, done);
            }
            pollfd fds[2] = {{m_sessions[0]->Fd(), POLLIN, 0}, {m_sessions[1]->Fd(), POLLIN, 0}};
            if (poll(fds, 2, 10'000) <= 0) return false;
            for (unsigned h = 0; h < 2; ++h) {
                if (m_out[h] != 0 && fds[h].revents != 0) return ReapFrom(h, done);
            }
        }
    }
    bool AnswerPings() { return m_sessions[0]->AnswerPings() && m_sessions[1]->AnswerPings(); }
    // The commands each host had answered so far, and the longest any waited.
    uint64_t answered[2] = {0, 0};

private:
    bool ReapFrom(unsigned h, Done* done) {
        if (!m_sessions[h]->Reap(done)) return false;
        --m_out[h];
        ++answered[h];
        m_hostOf.erase(done->tag);
        return true;
    }
    bench::IscsiInitiator* m_sessions[2];
    bool m_apart;
    unsigned m_out[2] = {0, 0};
    std::map<uint32_t, unsigned> m_hostOf;
};

// `program_peer_bench CONTROLLER pair [SECONDS [ROUNDS]]`: the program as a
// pair (--controllers 2) and as a lone controller, each serving a RAID 5
// and a RAID 6 (a program each, arrays as the console makes them, a pair's
// cache mirrored), against tgt: the writes of one host through Controller
// 0, through Controller 1, and of two hosts at once, one through each
// controller, over the same span (the rows one writes the other writes
// too) and over halves apart; 4 KiB random at depth 1 and 8, 64 KiB
// sequential at depth 8 (each host of two at that depth).  Rounds of
// SECONDS take turns on the targets, each target's unit written whole
// once before the first; each figure is the median of the rounds after
// their first second, with the load average.  Of two hosts at once: their
// sum, the least host's share of it, and the longest command.
int PairRows(const std::string& program, double seconds, unsigned rounds, const std::filesystem::path& dir) {
    if (seconds <= kFirstSeconds || seconds > kLongestRound || rounds == 0) {
        std::fprintf(stderr, "program_peer_bench: a round lasts more than %.0f s and at most %.0f s\n", kFirstSeconds,
                     kLongestRound);
        return 2;
    }
    constexpr unsigned kLevels = 2;
    roadtest::ArraySpec arrays[kLevels] = {{"RAID 5", fw::RAID_LEVEL_5, kDrives, kChunkBlocks},
                                           {"RAID 6", fw::RAID_LEVEL_6, kDrives, kChunkBlocks}};
    bench::Tgt tgt;
    tgt.bench = "program_peer_bench";
    if (!tgt.Start(dir / "tgt", g_unitBytes)) return 1;
    Program lone[kLevels], pair[kLevels];
    for (unsigned l = 0; l < kLevels; ++l) {
        arrays[l].fConsoleDefaults = true;
        arrays[l].lBlocks = g_unitBytes / kBlock;
        ReadyMemory(dir);
        if (!lone[l].Start(program, dir / ("lone" + std::to_string(l)), arrays[l])) return 1;
        ReadyMemory(dir);
        if (!pair[l].Start(program, dir / ("pair" + std::to_string(l)), arrays[l], {}, 0, true)) return 1;
    }
    constexpr char kController1[] = "iqn.2026-12.sim.array-controller:c1-port1";
    struct Load {
        const ::Load& load;
        unsigned depth;
    };
    const Load loads[] = {{kLoads[1], 1}, {kLoads[1], 8}, {kLoads[3], 8}};
    std::printf("program_peer_bench: the controller program as a pair (--controllers 2) and alone, a RAID 5 and a RAID\n"
                "6 of %u memory-backed drives each (chunk %u KiB, as the console makes them, a pair's cache\n"
                "mirrored), against tgt on a RAM file; writes of one host through Controller 0 (c0), through\n"
                "Controller 1 (c1), and of two hosts at once, one through each, over the same span (shared rows)\n"
                "or halves apart; each unit written whole first, then %u alternated rounds of %.1f s after a\n"
                "warm-up, each row started once the servers had gone quiet (a tenth of a processor among them);\n"
                "medians of the rounds after their first second.  Units of %llu MiB; the images in %s.\n",
                kDrives, kChunkBlocks * kBlock / 1024, rounds, seconds, (unsigned long long)(g_unitBytes >> 20),
                ImagePlace(dir).c_str());
    int status = 0;
    for (const Load& l : loads) {
        const Report report{l.load, {1, l.depth}};
        const std::string cell = report.Cell();
        // Sessions: tgt; each level's lone controller; each pair's c0, c1
        // and two more (one through each) for the hosts at once.
        bench::IscsiInitiator toTgt, toLone[kLevels], toC0[kLevels], toC1[kLevels], both[kLevels][2];
        // The sessions opened answer their targets' pings whenever the
        // bench waits (a session's first command may wait for seconds while
        // its controller settles or writes back what the last rows left,
        // and the portal ends a session whose ping goes unanswered); the
        // first that cannot names itself in `failure`, and the rest wait.
        struct Idle {
            bench::IscsiInitiator* session;
            std::string name;
        };
        std::vector<Idle> opened;
        std::string failure;
        const auto Pings = [&] {
            for (const Idle& i : opened) {
                if (!failure.empty()) break;
                if (!i.session->AnswerPings()) {
                    failure = "an idle session broke (" + i.name + ": " + i.session->broke() + ")";
                }
            }
            return failure.empty();
        };
        const auto OpenBeside = [&](bench::IscsiInitiator& session, uint16_t port, const char* target, uint8_t lun,
                                    const char* initiator, int attempts, std::string name) {
            const bool in = Open(session, port, target, lun, initiator, attempts, Pings) && Pings();
            opened.push_back({&session, std::move(name)});
            return in;
        };
        bool open = OpenBeside(toTgt, tgt.port, kPeerTarget, 1, "iqn.2026-12.bench:host", 50, "tgt");
        for (unsigned v = 0; v < kLevels && open; ++v) {
            const std::string level = arrays[v].pszName;
            open = OpenBeside(toLone[v], lone[v].port, kProgramTarget, 0, "iqn.2026-12.bench:host", 50,
                              level + " alone") &&
                   OpenBeside(toC0[v], pair[v].port, kProgramTarget, 0, "iqn.2026-12.bench:c0", 600, level + " c0") &&
                   OpenBeside(toC1[v], pair[v].port, kController1, 0, "iqn.2026-12.bench:c1", 600, level + " c1") &&
                   OpenBeside(both[v][0], pair[v].port, kProgramTarget, 0, "iqn.2026-12.bench:both0", 600,
                              level + " c0 of two hosts") &&
                   OpenBeside(both[v][1], pair[v].port, kController1, 0, "iqn.2026-12.bench:both1", 600,
                              level + " c1 of two hosts");
        }
        if (!open) {
            if (!failure.empty()) std::fprintf(stderr, "program_peer_bench: %s\n", failure.c_str());
            return 1;
        }
        // What each round measures, in turn: tgt, then per level the lone
        // controller, c0, c1, both on shared rows, both apart.
        constexpr unsigned kPerLevel = 5;
        constexpr unsigned kTargets = 1 + kLevels * kPerLevel;
        std::vector<std::vector<Figures>> all(kTargets);
        std::vector<std::vector<double>> leastShare(kTargets);
        // Each target's unit is written whole once, before the first
        // load's warm-up: the rounds then weigh writes over data, not
        // writes into drive images (tgt's file) that hold nothing yet.
        for (unsigned k = 0; k <= kLevels * 2 && &l == loads && failure.empty(); ++k) {
            bench::IscsiInitiator& to = k == 0 ? toTgt : k % 2 ? toLone[(k - 1) / 2] : toC0[(k - 1) / 2];
            const pid_t server = k == 0 ? tgt.pid : k % 2 ? lone[(k - 1) / 2].pid : pair[(k - 1) / 2].pid;
            const Figures f = Measure(to, kFill, kFillShape.depth, kLongestFill, server, g_unitBytes / kFill.bytes);
            if (!f.failure.empty()) failure = std::string("the first fill: ") + f.failure;
            Pings();
        }
        std::vector<pid_t> servers{tgt.pid};
        for (unsigned v = 0; v < kLevels; ++v) servers.insert(servers.end(), {lone[v].pid, pair[v].pid});
        const auto Busy = [&] {
            double sum = 0;
            for (const pid_t p : servers) sum += CpuSeconds(p);
            return sum;
        };
        // How long the servers took to go quiet, at most, and how often they did not.
        double longestSettle = 0;
        unsigned unsettled = 0;
        const auto Settle = [&] {
            const auto start = std::chrono::steady_clock::now();
            for (double before = Busy(); failure.empty();) {
                std::this_thread::sleep_for(std::chrono::duration<double>(kQuietLook));
                const double now = Busy();
                Pings();
                if (now - before < kQuietShare * kQuietLook) break;
                if (Since(start) >= kLongestSettle) {
                    ++unsettled;
                    break;
                }
                before = now;
            }
            longestSettle = std::max(longestSettle, Since(start));
        };
        const auto Round = [&](double length) {
            for (unsigned k = 0; k < kTargets && failure.empty(); ++k) {
                Settle();
                if (!failure.empty()) break;
                Figures f;
                double share = 1;
                if (k == 0) {
                    f = Measure(toTgt, l.load, l.depth, length, tgt.pid);
                } else {
                    const unsigned v = (k - 1) / kPerLevel, which = (k - 1) % kPerLevel;
                    const pid_t server = which == 0 ? lone[v].pid : pair[v].pid;
                    if (which == 0) f = Measure(toLone[v], l.load, l.depth, length, server);
                    if (which == 1) f = Measure(toC0[v], l.load, l.depth, length, server);
                    if (which == 2) f = Measure(toC1[v], l.load, l.depth, length, server);
                    if (which >= 3) {
                        TwoHosts hosts(both[v][0], both[v][1], which == 4);
                        f = Measure(hosts, l.load, 2 * l.depth, length, server);
                        const double sum = double(hosts.answered[0] + hosts.answered[1]);
                        share = sum == 0 ? 0 : double(std::min(hosts.answered[0], hosts.answered[1])) / sum;
                    }
                }
                if (!f.failure.empty()) failure = f.failure;
                if (length == seconds) {
                    all[k].push_back(f);
                    leastShare[k].push_back(share);
                }
                Pings();
            }
        };
        Round(kWarmUpSeconds);
        for (unsigned r = 0; r < rounds && failure.empty(); ++r) Round(seconds);
        if (!failure.empty()) {
            std::printf("  %s  failed: %s\n", cell.c_str(), failure.c_str());
            status = 1;
            continue;
        }
        const auto Of = [&](unsigned k, double Figures::*field) { return SpreadOf(all[k], field); };
        const Spread loadAverage = Of(0, &Figures::load);
        char loadText[128];
        std::snprintf(loadText, sizeof loadText, "load %.1f-%.1f, quiet within %.1f s", loadAverage.least,
                      loadAverage.greatest, longestSettle);
        if (unsettled != 0) {
            std::snprintf(loadText + std::strlen(loadText), sizeof loadText - std::strlen(loadText),
                          " (%u rows started unquiet)", unsettled);
        }
        const double scale = report.Scale();
        const char* unit = report.Unit();
        const double tgtRate = Of(0, &Figures::opsPerSecond).median;
        std::printf("  %s  tgt         %8.0f %s  %s\n", cell.c_str(), tgtRate * scale, unit, loadText);
        static const char* const kWhich[kPerLevel] = {"alone", "c0", "c1", "c0+c1 rows shared", "c0+c1 rows apart"};
        for (unsigned v = 0; v < kLevels; ++v) {
            const double loneRate = Of(1 + v * kPerLevel, &Figures::opsPerSecond).median;
            for (unsigned which = 0; which < kPerLevel; ++which) {
                const unsigned k = 1 + v * kPerLevel + which;
                const double rate = Of(k, &Figures::opsPerSecond).median;
                std::printf("  %s  %s %-17s %8.0f %s, %.2fx tgt, %.2fx alone, median %.0f us, 99%% %.0f us, "
                            "longest %.0f us",
                            cell.c_str(), arrays[v].pszName, kWhich[which], rate * scale, unit, rate / tgtRate,
                            rate / loneRate, Of(k, &Figures::meanLatencyUs).median,
                            Of(k, &Figures::tailLatencyUs).median, Of(k, &Figures::longestLatencyUs).greatest);
                if (which >= 3) std::printf(", the lesser host %.0f%%", 100 * SpreadOf(leastShare[k]).least);
                std::printf("  %s\n", loadText);
            }
        }
        std::fflush(stdout);
    }
    return status;
}

// A directory of the run's own in `parent`, for its images; empty when
// none could be made (said on standard error).
std::filesystem::path MakeImageDirectory(const std::string& parent, const char* name) {
    std::string path = parent + "/" + name + "-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        std::fprintf(stderr, "program_peer_bench: cannot make a directory in %s for the images: %s\n", parent.c_str(),
                     std::strerror(errno));
        return {};
    }
    return path;
}

int main(int argc, char** argv) {
    // Options first: the images' directory and the units' size.
    std::string images = "/dev/shm";
    int next = 1;
    for (; next + 1 < argc && argv[next][0] == '-' && argv[next][1] == '-'; next += 2) {
        const std::string option = argv[next], value = argv[next + 1];
        char* end = nullptr;
        const unsigned long long mib = std::strtoull(value.c_str(), &end, 10);
        if (option == "--images" && !value.empty()) {
            images = value;
        } else if (option == "--unit" && end != value.c_str() && *end == '\0' && mib >= 1 && mib <= kMostUnitMib) {
            g_unitBytes = mib << 20;
        } else if (option == "--host-interface" && (value == "fc" || value == "sas")) {
            g_hostInterface = value;
        } else {
            std::fprintf(stderr,
                         "usage: program_peer_bench [--images DIR] [--unit MIB] [--host-interface fc|sas] "
                         "[CONTROLLER [SECONDS [ROUNDS [LOAD[/SHAPE]]]]]\n"
                         "       program_peer_bench [--images DIR] CONTROLLER raid6 [SECONDS [ROUNDS [PORT]]]\n"
                         "--images: the directory the images go in (a directory of their own there), /dev/shm unless "
                         "told;\n--unit: each logical unit's mebibytes, 1 to %llu, 512 unless told;\n"
                         "--host-interface: the controllers' host ports, fc unless told\n",
                         (unsigned long long)kMostUnitMib);
            return 2;
        }
    }
    if (next < argc && argv[next][0] == '-' && argv[next][1] == '-') {
        std::fprintf(stderr, "program_peer_bench: %s wants a value\n", argv[next]);
        return 2;
    }
    argc -= next - 1;
    argv += next - 1;
    const std::string program = argc > 1 ? argv[1] : CONTROLLER_PROGRAM;
    if (argc > 2 && std::string(argv[2]) == "pair") {
        signal(SIGPIPE, SIG_IGN);
        const std::filesystem::path pairDir = MakeImageDirectory(images, "program-pair");
        if (pairDir.empty()) return 1;
        const int status = PairRows(program, argc > 3 ? std::atof(argv[3]) : 5.0,
                                    argc > 4 ? unsigned(std::atoi(argv[4])) : 3, pairDir);
        std::filesystem::remove_all(pairDir);
        return status;
    }
    if (argc > 2 && std::string(argv[2]) == "raid6") {
        signal(SIGPIPE, SIG_IGN);
        const std::filesystem::path raidDir = MakeImageDirectory(images, "program-raid6");
        if (raidDir.empty()) return 1;
        std::printf("program_peer_bench: images in %s\n", ImagePlace(raidDir).c_str());
        const int status = RaidSixBeside(program, argc > 3 ? std::atof(argv[3]) : 10.0,
                                         argc > 4 ? unsigned(std::atoi(argv[4])) : 3,
                                         argc > 5 ? uint16_t(std::atoi(argv[5])) : 0, raidDir);
        std::filesystem::remove_all(raidDir);
        return status;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const unsigned rounds = argc > 3 ? unsigned(std::atoi(argv[3])) : 3;
    const std::string only = argc > 4 ? argv[4] : "";   // LOAD[/SHAPE]
    const std::string onlyLoad = only.substr(0, only.find('/'));
    const std::string onlyShape = only.find('/') == std::string::npos ? "" : only.substr(only.find('/') + 1);
    if (seconds <= kFirstSeconds || seconds > kLongestRound || rounds == 0) {
        std::fprintf(stderr,
                     "program_peer_bench: a round lasts more than %.0f s and at most %.0f s, and there is one at least\n",
                     kFirstSeconds, kLongestRound);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path dir = MakeImageDirectory(images, "program-peer");
    if (dir.empty()) return 1;
    const std::string place = ImagePlace(dir);
    int status = 1;
    {
        // CONTROLLER may name two builds, "A,B": each serves the three
        // arrays, B's marked with a star, for a change weighed in one run.
        std::vector<std::string> builds;
        for (size_t at = 0; at != std::string::npos;) {
            const size_t comma = program.find(',', at);
            builds.push_back(program.substr(at, comma == std::string::npos ? comma : comma - at));
            at = comma == std::string::npos ? comma : comma + 1;
        }
        constexpr unsigned kLevels = 3;
        const unsigned kPrograms = kLevels * unsigned(builds.size());
        bench::Tgt tgt;
        tgt.bench = "program_peer_bench";
        std::vector<Program> programs(kPrograms);
        std::vector<std::string> names(kPrograms);
        uint16_t echoPort = 0;
        const pid_t echo = StartEcho(&echoPort);
        roadtest::ArraySpec arrays[kLevels] = {{"RAID 0", fw::RAID_LEVEL_0, kDrives, kChunkBlocks},
                                               {"RAID 5", fw::RAID_LEVEL_5, kDrives, kChunkBlocks},
                                               {"RAID 6", fw::RAID_LEVEL_6, kDrives, kChunkBlocks}};
        bool started = echo > 0 && tgt.Start(dir / "tgt", g_unitBytes);
        for (unsigned k = 0; k < kPrograms && started; ++k) {
            roadtest::ArraySpec& array = arrays[k % kLevels];
            array.fConsoleDefaults = true;
            array.lBlocks = g_unitBytes / kBlock;
            ReadyMemory(dir);
            started = programs[k].Start(builds[k / kLevels], dir / ("raid" + std::to_string(k)), array);
            names[k] = std::string(array.pszName) + (k < kLevels ? "" : "*");
        }
        EchoClient toEcho(echoPort);
        const auto Name = [&](unsigned k) { return k == 0 ? "tgt" : names[k - 1].c_str(); };
        const auto Pid = [&](unsigned k) { return k == 0 ? tgt.pid : programs[k - 1].pid; };
        const auto Port = [&](unsigned k) { return k == 0 ? tgt.port : programs[k - 1].port; };
        const auto TargetName = [&](unsigned k) { return k == 0 ? kPeerTarget : kProgramTarget; };
        const auto Lun = [&](unsigned k) { return uint8_t(k == 0 ? 1 : 0); };
        if (started && toEcho.Connected()) {
            std::printf(
                "program_peer_bench: the controller program on the wall clock (its portal on the loopback,\n"
                "%u memory-backed drives, chunk %u KiB, arrays as the console makes them) against tgt on a RAM\n"
                "file; the same client, a %.0f s warm-up, then %u alternated rounds of %.1f s.  Each line is one\n"
                "figure, the median of the rounds after their first %.0f s (but the first-second lines), with\n"
                "the machine's load average over the rounds; a ratio's least and greatest round are in brackets.\n"
                "Units of %llu MiB; the images in %s.\n",
                kDrives, kChunkBlocks * kBlock / 1024, kWarmUpSeconds, rounds, seconds, kFirstSeconds,
                (unsigned long long)(g_unitBytes >> 20), place.c_str());
            status = 0;
            // One whole pass on each target, alone, its session open only
            // for its own pass, the write-back cache's first burst with it;
            // `again`: each program started again first.
            const auto WholePass = [&](const Load& load, bool again) {
                const Report pass{load, kFillShape};
                std::vector<double> rate(1 + kPrograms), busy(1 + kPrograms);
                std::string failure;
                for (unsigned k = 0; k <= kPrograms && failure.empty(); ++k) {
                    if (again && k != 0 && !programs[k - 1].Restart()) {
                        failure = std::string(Name(k)) + ": did not start again";
                        break;
                    }
                    ReadyMemory(dir);
                    bench::IscsiInitiator session;
                    if (!Open(session, Port(k), TargetName(k), Lun(k))) {
                        failure = std::string(Name(k)) + ": no session";
                        break;
                    }
                    const Figures f =
                        Measure(session, load, kFillShape.depth, kLongestFill, Pid(k), g_unitBytes / load.bytes);
                    if (!f.failure.empty()) failure = std::string(Name(k)) + ": " + f.failure;
                    rate[k] = f.wholeOpsPerSecond;
                    busy[k] = f.busy;
                }
                // Each figure says the load it was taken at and where the images lay.
                char loadText[512];
                std::snprintf(loadText, sizeof loadText, "load %.1f, images in %s", LoadAverage(), images.c_str());
                const std::string cell = pass.Cell();
                if (!failure.empty()) {
                    std::printf("  %s  failed: %s\n", cell.c_str(), failure.c_str());
                    status = 1;
                    return false;
                }
                // What users may ask of the program: tgt's rate, or the
                // models' where that is lower.
                const ModelledCommand m = Modelled(load);
                const double bound = m.Rate(kFillShape.depth, load.bytes);
                const double wanted = std::min(rate[0] * pass.Scale(), bound);
                std::printf("  %s  tgt     %8.0f MB/s, %llu MiB %s  %s\n", cell.c_str(), rate[0] * pass.Scale(),
                            (unsigned long long)(g_unitBytes >> 20), again ? "over its file" : "into a new file",
                            loadText);
                std::printf("  %s  drives  %8.0f MB/s: %u writes at once, each the command frame's %.1f us, "
                            "two CTIOs' %.0f us and the host link's %.0f us (write-back)  %s\n",
                            cell.c_str(), bound, kFillShape.depth, m.frameNs / 1e3, m.chipNs / 1e3, m.linkNs / 1e3,
                            loadText);
                for (unsigned k = 1; k <= kPrograms; ++k) {
                    // The processor a write took (all the target's threads):
                    // what a loaded machine, or one of two processors, has to
                    // give; and how long the program took to start.
                    std::printf("  %s  %-6s  %8.2fx %s: %.0f against %.0f MB/s, busy %.0f%% of a processor "
                                "against tgt's %.0f%%, %.0f against %.0f us of it a write; %s in %.2f s  %s\n",
                                cell.c_str(), Name(k), rate[k] * pass.Scale() / wanted,
                                wanted < rate[0] * pass.Scale() ? "the drives" : "tgt", rate[k] * pass.Scale(),
                                wanted, 100 * busy[k], 100 * busy[0], 1e6 * busy[k] / rate[k],
                                1e6 * busy[0] / rate[0], again ? "started again" : "started",
                                programs[k - 1].startSeconds, loadText);
                }
                std::fflush(stdout);
                return true;
            };
            const auto Chosen = [&](const Load& load) {
                return std::strstr(load.name, onlyLoad.c_str()) &&
                       Report{load, kFillShape}.Cell().find(onlyShape) != std::string::npos;
            };
            // The rewrite writes over what the fill left: either chosen,
            // both run.
            if ((Chosen(kFill) || Chosen(kRewrite)) && WholePass(kFill, false) && WholePass(kRewrite, true)) {
                // Then each target idle, no session open, once what the
                // rewrite left in the cache has had time to reach the drives.
                constexpr double kSettle = 2.0, kIdle = 5.0;
                std::this_thread::sleep_for(std::chrono::duration<double>(kSettle));
                std::vector<double> before(1 + kPrograms);
                for (unsigned k = 0; k <= kPrograms; ++k) before[k] = CpuSeconds(Pid(k));
                const auto from = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(std::chrono::duration<double>(kIdle));
                const double wall = Since(from);
                const double tgtIdle = (CpuSeconds(Pid(0)) - before[0]) / wall;
                for (unsigned k = 1; k <= kPrograms; ++k) {
                    std::printf("  %-23s %-6s  %8.2f%% of a processor against tgt's %.2f%%, over %.0f s  load %.1f\n",
                                "idle, no session", Name(k), 100 * (CpuSeconds(Pid(k)) - before[k]) / wall,
                                100 * tgtIdle, wall, LoadAverage());
                }
                std::fflush(stdout);
            }
            for (const Load& load : kLoads) {
                if (!std::strstr(load.name, onlyLoad.c_str())) continue;
                for (const Shape& shape : kShapes) {
                    const Report report{load, shape};
                    if (report.Cell().find(onlyShape) == std::string::npos) continue;
                    // Sessions of their own per target (tgt, then the
                    // programs), logged in for this load.  While the others'
                    // rounds run they idle, and answer their targets' pings
                    // between rounds: a target ends a session that does not
                    // (10 s idle, then 20 s to answer), so a round may last up
                    // to 20 s.
                    std::vector<bench::IscsiInitiator> one(1 + kPrograms);
                    std::vector<Hosts> many(1 + kPrograms);
                    bool open = true;
                    for (unsigned k = 0; k <= kPrograms && open; ++k) {
                        open = shape.hosts == 1 ? Open(one[k], Port(k), TargetName(k), Lun(k))
                                                : many[k].Open(Port(k), TargetName(k), Lun(k));
                    }
                    if (!open) {
                        status = 1;
                        break;
                    }
                    // echo, tgt, then the programs
                    const unsigned kTargets = 2 + kPrograms;
                    std::vector<std::vector<Figures>> all(kTargets);
                    std::string failure;
                    // With two builds every other round takes the second
                    // first: neither always meets what the other left.
                    unsigned roundsRun = 0;
                    const auto Round = [&](double length) {
                        std::vector<unsigned> order = {0, 1};
                        for (unsigned b = 0; b < builds.size(); ++b) {
                            const unsigned build = roundsRun % 2 == 0 ? b : unsigned(builds.size()) - 1 - b;
                            for (unsigned level = 0; level < kLevels; ++level) {
                                order.push_back(2 + build * kLevels + level);
                            }
                        }
                        ++roundsRun;
                        for (unsigned k : order) {
                            if (!failure.empty()) break;
                            Figures f;
                            if (k == 0) {
                                f = Measure(toEcho, load, shape.depth * shape.hosts, length, echo);
                            } else if (shape.hosts == 1) {
                                f = Measure(one[k - 1], load, shape.depth, length, Pid(k - 1));
                            } else {
                                f = Measure(many[k - 1], load, shape.hosts, length, Pid(k - 1));
                            }
                            if (!f.failure.empty()) {
                                failure = std::string(k == 0 ? "the socket echo" : Name(k - 1)) + ": " + f.failure;
                            }
                            if (length == seconds) all[k].push_back(f);
                            for (unsigned t = 0; t <= kPrograms && failure.empty(); ++t) {
                                if (!(shape.hosts == 1 ? one[t].AnswerPings() : many[t].AnswerPings())) {
                                    failure = std::string(Name(t)) + ": an idle session broke";
                                }
                            }
                        }
                    };
                    Round(kWarmUpSeconds);
                    for (unsigned round = 0; round < rounds && failure.empty(); ++round) Round(seconds);
                    if (!failure.empty()) {
                        std::printf("  %s  failed: %s\n", report.Cell().c_str(), failure.c_str());
                        status = 1;
                        continue;
                    }
                    const auto Of = [&](unsigned k, double Figures::*field) { return SpreadOf(all[k], field); };
                    // Per round, each target against tgt in the same round.
                    const auto RatioToTgt = [&](unsigned k) {
                        std::vector<double> v;
                        for (unsigned r = 0; r < all[k].size(); ++r) {
                            v.push_back(all[k][r].opsPerSecond / all[1][r].opsPerSecond);
                        }
                        return SpreadOf(v);
                    };
                    const Spread loadAverage = Of(1, &Figures::load);
                    char loadText[512];
                    std::snprintf(loadText, sizeof loadText, "load %.1f-%.1f, images in %s", loadAverage.least,
                                  loadAverage.greatest, images.c_str());
                    const std::string cell = report.Cell();
                    const double scale = report.Scale();
                    const char* unit = report.Unit();
                    const Spread echoRate = Of(0, &Figures::opsPerSecond), tgtRate = Of(1, &Figures::opsPerSecond);
                    std::printf("  %s  tgt     %8.0f %s, %.2fx a socket echo's %.0f %s  %s\n", cell.c_str(),
                                tgtRate.median * scale, unit, tgtRate.median / echoRate.median,
                                echoRate.median * scale, unit, loadText);
                    for (unsigned k = 2; k < kTargets; ++k) {
                        const Spread rate = Of(k, &Figures::opsPerSecond), ratio = RatioToTgt(k);
                        std::printf("  %s  %-6s  %8.2fx tgt (%.2f-%.2f): %.0f against %.0f %s  %s\n", cell.c_str(),
                                    Name(k - 1), rate.median / tgtRate.median, ratio.least, ratio.greatest,
                                    rate.median * scale, tgtRate.median * scale, unit, loadText);
                    }
                    // Long reads the drives answer: what the board's models
                    // allow at this depth, so a figure held there is not
                    // taken for the program's own cost.
                    if (!load.write && !report.Iops()) {
                        const unsigned outstanding = shape.hosts * shape.depth;
                        const ModelledCommand m = Modelled(load);
                        const double bound = m.Rate(outstanding, load.bytes);
                        std::printf("  %s  drives  %8.0f %s: %u reads at once, each the command frame's %.1f us, a "
                                    "drive's %.0f us, a CTIO's %.0f us and the host link's %.0f us (read-ahead may "
                                    "pass it)  %s\n",
                                    cell.c_str(), bound, unit, outstanding, m.frameNs / 1e3, m.driveNs / 1e3,
                                    m.chipNs / 1e3, m.linkNs / 1e3, loadText);
                        for (unsigned k = 2; k < kTargets; ++k) {
                            std::printf("  %s  %-6s  %8.0f%% of the drives' bound  %s\n", cell.c_str(), Name(k - 1),
                                        100 * Of(k, &Figures::opsPerSecond).median * scale / bound, loadText);
                        }
                    }
                    for (unsigned k = 2; k < kTargets; ++k) {
                        std::printf("  %s  %-6s  first second %8.0f %s against tgt's %.0f %s  %s\n", cell.c_str(),
                                    Name(k - 1), Of(k, &Figures::firstOpsPerSecond).median * scale, unit,
                                    Of(1, &Figures::firstOpsPerSecond).median * scale, unit, loadText);
                    }
                    if (shape.hosts == 1 && shape.depth == 1) {
                        for (unsigned k = 2; k < kTargets; ++k) {
                            std::printf("  %s  %-6s  latency %8.0f us against tgt's %.0f us (a drive's %.0f us)  %s\n",
                                        cell.c_str(), Name(k - 1), Of(k, &Figures::meanLatencyUs).median,
                                        Of(1, &Figures::meanLatencyUs).median,
                                        double(sim::DriveServiceNs(load.bytes)) / 1e3, loadText);
                        }
                        for (unsigned k = 2; k < kTargets; ++k) {
                            std::printf("  %s  %-6s  99%% within %5.0f us, longest %6.0f us, against tgt's %.0f and %.0f us  "
                                        "%s\n",
                                        cell.c_str(), Name(k - 1), Of(k, &Figures::tailLatencyUs).median,
                                        Of(k, &Figures::longestLatencyUs).median, Of(1, &Figures::tailLatencyUs).median,
                                        Of(1, &Figures::longestLatencyUs).median, loadText);
                        }
                    }
                    for (unsigned k = 2; k < kTargets; ++k) {
                        std::printf("  %s  %-6s  busy %8.0f%% of a processor against tgt's %.0f%%  %s\n", cell.c_str(),
                                    Name(k - 1), 100 * Of(k, &Figures::busy).median, 100 * Of(1, &Figures::busy).median,
                                    loadText);
                    }
                    std::fflush(stdout);
                }
            }
        }
        if (echo > 0) End(echo);
    }
    std::filesystem::remove_all(dir);
    return status;
}
