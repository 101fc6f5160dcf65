// What an idle controller costs its host, against a generic iSCSI target
// idle beside it: the controller program on the wall clock with its iSCSI
// portal listening, serving two RAID 6 arrays of four drives (a logical
// drive over each, initialised, as the console leaves them), and tgt
// (Debian's, started by this bench) with two logical units.  Both are
// watched over the same stretch of wall-clock time: the processor time
// they took (all their threads) as a share of one processor, and how often
// they woke (voluntary context switches); first with no session, then with
// idle sessions logged in to each.  The program's share is also given as
// a multiple of tgt's.  Last, what sleeping costs a host that is seldom
// busy: one session each reads 4 KiB eight times a second, one command at
// a time, and then once every two seconds, and the commands' median and
// slowest times are given.
//
//   idle_cpu_bench [CONTROLLER [SECONDS]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/system/road_config.h"
#include "child_process.h"
#include "iscsi_initiator.h"
#include "iscsi_login.h"
#include "peer_target.h"
#include "sim/board.h"
#include "sim/iscsi_pdu.h"

namespace {

constexpr int kSessions = 4;
constexpr unsigned kArrayDrives = 4;
constexpr unsigned kArrays = 2;
constexpr uint64_t kUnitBlocks = 1u << 20;   // each logical drive's, and each tgt unit's
constexpr char kProgramTarget[] = "iqn.2026-12.sim.array-controller:port";

struct Usage {
    double cpuSeconds = 0;   // all the process's threads, those ended too
    uint64_t wakeups = 0;    // its threads' voluntary context switches: each sleep ended
    std::chrono::steady_clock::time_point at;
};

Usage Read(pid_t pid) {
    Usage u;
    u.at = std::chrono::steady_clock::now();
    clockid_t clock{};
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &t) == 0) {
        u.cpuSeconds = double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.wakeups += std::stoull(line.substr(24));
        }
    }
    return u;
}

double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// The program and tgt over the same `seconds`.
void Report(const char* what, pid_t program, pid_t tgt, double seconds) {
    const Usage a = Read(program), ta = Read(tgt);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Usage b = Read(program), tb = Read(tgt);
    const double wall = std::chrono::duration<double>(b.at - a.at).count();
    const double share = (b.cpuSeconds - a.cpuSeconds) / wall, tgtShare = (tb.cpuSeconds - ta.cpuSeconds) / wall;
    std::printf("  %-16s program %6.2f%% of a processor, %4.0f wake-ups/s; tgt %5.2f%%, %4.0f wake-ups/s: %5.1fx "
                "tgt's  over %.0f s, load %.1f\n",
                what, 100 * share, double(b.wakeups - a.wakeups) / wall, 100 * tgtShare,
                double(tb.wakeups - ta.wakeups) / wall, tgtShare > 0 ? share / tgtShare : 0.0, wall, LoadAverage());
    std::fflush(stdout);
}

// A session logged in to full feature and then left alone; -1 on failure.
int OpenSession(uint16_t port, const std::string& target, int n) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
    std::vector<uint8_t> bytes;
    sim::iscsi::EncodeFrame(bench::FullFeatureLogin("iqn.2026-12.bench:idle-" + std::to_string(n), target, false), {},
                            &bytes);
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) return close(fd), -1;
    std::vector<uint8_t> in;
    for (;;) {
        sim::iscsi::Pdu answer;
        size_t used = 0;
        sim::iscsi::FrameLimits limits;
        limits.maxDataSegment = sim::iscsi::kMaxDataSegmentLength;
        const auto status = sim::iscsi::DecodeFrame(in.data(), in.size(), limits, &answer, &used);
        if (status == sim::iscsi::FrameStatus::Ok) return answer.U16(36) == 0 ? fd : (close(fd), -1);
        if (status != sim::iscsi::FrameStatus::NeedMore) return close(fd), -1;
        uint8_t buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return close(fd), -1;
        in.insert(in.end(), buffer, buffer + got);
    }
}

// Whether LUN `lun` of port 1 answers a read: the arrays are there.  A new
// initiator meets a unit attention first; the session ends with the check.
bool Answers(uint16_t port, uint8_t lun) {
    bench::IscsiInitiator session;
    std::string why;
    bool in = false;
    // The host ports may not be up yet just after the start.
    for (int attempt = 0; attempt < 50 && !in; ++attempt) {
        if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        in = session.LogIn(port, "iqn.2026-12.bench:idle-check", kProgramTarget + std::string("1"), lun, &why);
    }
    for (uint32_t tag = 0; in && tag < 4; ++tag) {
        bench::IscsiInitiator::Done d;
        if (!session.Submit(tag, false, 0, 4096, nullptr) || !session.Reap(&d)) break;
        if (d.status == 0) return true;
    }
    std::fprintf(stderr, "idle_cpu_bench: LUN %u of the program does not answer%s%s\n", lun, why.empty() ? "" : ": ",
                 why.c_str());
    return false;
}

// A 4 KiB read of LUN `lun` every `gap`, one at a time, `count` of them:
// how long each took, in microseconds; empty when the session failed.
std::vector<double> IsolatedReads(uint16_t port, const std::string& target, uint8_t lun, int count,
                                  std::chrono::milliseconds gap) {
    bench::IscsiInitiator session;
    std::string why;
    std::vector<double> us;
    if (!bench::OpenReadySession(session, port, "iqn.2026-12.bench:isolated", target, lun, &why)) {
        std::fprintf(stderr, "idle_cpu_bench: %s: %s\n", target.c_str(), why.c_str());
        return us;
    }
    for (int n = 0; n < count; ++n) {
        std::this_thread::sleep_for(gap);
        const auto start = std::chrono::steady_clock::now();
        bench::IscsiInitiator::Done d;
        if (!session.Submit(uint32_t(n), false, uint32_t(n) * 8, 4096, nullptr) || !session.Reap(&d) || d.status != 0) {
            return {};
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    return us;
}

// The drives of `dir` hold two RAID 6 arrays, slots 1-4 and 5-8, each with
// one logical drive over all of it: LUNs 0 and 1 of every host port.
void PlaceTwoArrays(const std::filesystem::path& dir) {
    sim::ChassisOptions o;
    o.drives = kArrays * kArrayDrives;
    o.directory = dir.string();
    std::filesystem::create_directories(dir);
    sim::Chassis chassis(o);
    roadtest::ArraySpec array{"RAID 6", fw::RAID_LEVEL_6, kArrayDrives, 128};
    array.fConsoleDefaults = true;
    array.lBlocks = kUnitBlocks;
    std::vector<uint8_t> image =
        roadtest::RoadConfiguration(chassis, array, 0x200000A55A000000ull | (sim::BoardConfig{}.wwn & 0xFFFFFFull));
    fw::CONFIG_IMAGE* ps = copytest::Image(image);
    ps->sHeader.wRankCount = kArrays;
    ps->sHeader.wLdCount = kArrays;
    for (unsigned n = 1; n < kArrays; ++n) {
        fw::CONFIG_RANK_RECORD& r = ps->asRank[n];
        r = ps->asRank[n - 1];
        r.bRankNumber = uint8_t(n);
        r.lStartAddress = ps->asRank[n - 1].lStartAddress + ps->asRank[n - 1].lLastOffset + 1;
        for (unsigned m = 0; m < kArrayDrives; ++m) {
            const auto wwn = roadtest::DriveWwn(chassis, n * kArrayDrives + m + 1);
            std::memcpy(r.aabMemberWwn[m], wwn.data(), 8);
        }
        fw::CONFIG_LD_RECORD& l = ps->asLd[n];
        l = ps->asLd[n - 1];
        l.wLdNumber = uint16_t(n);
        l.wDefaultLun = uint16_t(n);
        l.wLdId = uint16_t(0x8000 + n);
        l.abLdIdentifier[15] = uint8_t(n);
        l.asSegment[0].lStart = r.lStartAddress;
        l.asSegment[0].lEnd = r.lStartAddress + r.lLastOffset;
    }
    copytest::Seal(image);
    for (unsigned s = 1; s <= kArrays * kArrayDrives; ++s) copytest::PlaceCopy(*chassis.DriveAt(s), image);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : CONTROLLER_PROGRAM;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 8.0;
    char dirTemplate[] = "/tmp/idle-cpu-XXXXXX";
    const std::filesystem::path dir = mkdtemp(dirTemplate);
    PlaceTwoArrays(dir / "var");
    bench::Tgt tgt;
    tgt.bench = "idle_cpu_bench";
    const uint16_t port = bench::FreeLoopbackPort();
    const std::string console = (dir / "console").string();
    const pid_t pid = bench::Spawn({program, "--data-dir", (dir / "var").string(), "--drives",
                                    std::to_string(kArrays * kArrayDrives), "--iscsi",
                                    "127.0.0.1:" + std::to_string(port)},
                                   console);
    int status = 0;
    bool ok = pid > 0 && bench::WaitForOutput(pid, console, "Initialization Complete");
    if (!ok) std::fprintf(stderr, "idle_cpu_bench: the controller (%s) did not start\n", program.c_str());
    for (unsigned lun = 0; lun < kArrays && ok; ++lun) ok = Answers(port, uint8_t(lun));
    ok = ok && tgt.Start(dir / "tgt", kUnitBlocks * roadtest::kBlock, kArrays);
    if (ok) {
        std::printf("idle_cpu_bench: %s on the wall clock (two RAID 6 arrays of %u drives, a logical drive over\n"
                    "each) against tgt (two logical units), both idle, %.0f s a measurement\n",
                    program.c_str(), kArrayDrives, seconds);
        // Whatever the start left in motion settles first.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Report("no session", pid, tgt.pid, seconds);
        std::vector<int> sessions;
        for (int n = 0; n < kSessions; ++n) {
            sessions.push_back(OpenSession(port, kProgramTarget + std::to_string(1 + n % 2), n));
            sessions.push_back(OpenSession(tgt.port, bench::Tgt::kTarget, n));
        }
        if (std::count(sessions.begin(), sessions.end(), -1) != 0) {
            std::fprintf(stderr, "idle_cpu_bench: a session did not log in\n");
            ok = false;
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            Report((std::to_string(kSessions) + " idle sessions").c_str(), pid, tgt.pid, seconds);
        }
        for (int fd : sessions)
            if (fd >= 0) close(fd);
        // tgt's first unit is LUN 1 (LUN 0 is its controller).  Then the
        // first read after two seconds of quiet, in which the program has
        // slept past its ticks.
        const struct {
            int reads;
            std::chrono::milliseconds gap;
            const char* what;
        } spacings[] = {{40, std::chrono::milliseconds(125), "8 a second"},
                        {10, std::chrono::milliseconds(2000), "each after 2 s of quiet"}};
        for (const auto& c : spacings) {
            const std::vector<double> program = IsolatedReads(port, kProgramTarget + std::string("1"), 0, c.reads, c.gap);
            const std::vector<double> peer = IsolatedReads(tgt.port, bench::Tgt::kTarget, 1, c.reads, c.gap);
            if (program.empty() || peer.empty()) {
                ok = false;
                break;
            }
            std::printf("  %d reads of 4 KiB, %s, one at a time: program median %.0f us, slowest %.0f us; "
                        "tgt median %.0f us, slowest %.0f us: %.1fx tgt's median\n",
                        c.reads, c.what, program[c.reads / 2], program.back(), peer[c.reads / 2], peer.back(),
                        program[c.reads / 2] / peer[c.reads / 2]);
        }
    }
    tgt.Stop();
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
