// How fast a controller's background jobs go on the wall clock while hosts
// send little or nothing: the controller program run as a user runs it,
// on a data directory of its own with four drives in a RAID 5 array, its
// iSCSI portal listening.  Two jobs: the array's initialisation (the array
// recorded as new, so the walk starts with the controller) and a rebuild
// onto a hot spare (slot 5, Auto Rebuild on) after member 2 is pulled three
// seconds into the main loop.  Each under three host loads: no session, an
// idle session logged in, and a session reading 4 KiB every 20 ms.  A job
// is timed from outside, from the controller's event log in its NVRAM file
// (which the program maps shared): the rebuild from its "Rebuild Started"
// event to its "Rebuild Complete", the initialisation from the moment the
// load is in place (the main loop running, the session logged in) to its
// "Initialization Complete".  Given several programs (builds to compare),
// each case runs them one after another, in the order given and then in
// the reverse order, so that a drift of the machine weighs on both alike.
//
//   background_pace_bench [--drive-mib N] [--rounds N] [--jobs init,rebuild] [PROGRAM...]
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tests/app/raid5_data_dir.h"
#include "../tests/system/road_config.h"
#include "child_process.h"
#include "eventlog/event_log.h"
#include "iscsi_initiator.h"
#include "sim/board.h"
#include "sim/chassis.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kMembers = 4;
constexpr unsigned kSpareSlot = 5;
constexpr uint16_t kChunk = 128;
constexpr uint8_t kEventRebuildStarted = 48;
constexpr uint8_t kEventRebuildComplete = 49;
constexpr uint8_t kEventInitComplete = 52;
constexpr char kTarget[] = "iqn.2026-12.sim.array-controller:port1";
constexpr uint64_t kPullMs = 3000;
constexpr auto kReadEvery = std::chrono::milliseconds(20);
constexpr int kLimitSeconds = 600;

enum class Job { Init, Rebuild };
enum class Load { None, IdleSession, ReadEvery20ms };
const char* Name(Job j) { return j == Job::Init ? "RAID 5 initialisation" : "RAID 5 rebuild onto a spare"; }
const char* Name(Load l) {
    switch (l) {
    case Load::None: return "no session";
    case Load::IdleSession: return "an idle session";
    default: return "a read every 20 ms";
    }
}

// The array on slots 1-4 (one logical drive over it, as the console makes
// them) and, for the rebuild, a hot spare in slot 5.
void PlaceDrives(const std::filesystem::path& dir, uint64_t driveBytes, Job job) {
    std::filesystem::create_directories(dir);
    sim::ChassisOptions o;
    o.drives = job == Job::Rebuild ? kSpareSlot : kMembers;
    o.driveBytes = driveBytes;
    o.directory = dir.string();
    sim::Chassis chassis(o);
    apptest::PlaceFactoryNvram(dir.string());
    // Members end a little short of the configuration copy at their end.
    const uint64_t memberBlocks = (driveBytes / 512 - 65536) / kChunk * kChunk;
    roadtest::ArraySpec spec{"RAID 5", fw::RAID_LEVEL_5, kMembers, kChunk};
    spec.fConsoleDefaults = true;
    spec.lBlocks = memberBlocks * (kMembers - 1);
    std::vector<uint8_t> image = roadtest::RoadConfiguration(chassis, spec, apptest::OwnWriterWwn());
    fw::CONFIG_IMAGE* ps = copytest::Image(image);
    if (job == Job::Init) {
        ps->asRank[0].bInitState = 1;
        ps->asRank[0].fInitialized = fw::FALSE;
    } else {
        roadtest::GiveGlobalSpare(ps, chassis, kSpareSlot);
    }
    copytest::Seal(image);
    for (unsigned s = 1; s <= o.drives; ++s) copytest::PlaceCopy(*chassis.DriveAt(s), image);
}

// The controller's event log as its NVRAM file holds it, read while it runs.
class EventLogWatch {
public:
    explicit EventLogWatch(const std::string& nvram) {
        const int fd = open(nvram.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        void* p = mmap(nullptr, sim::Nvram::kSize, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p != MAP_FAILED) m_nvram = static_cast<const uint8_t*>(p);
    }
    ~EventLogWatch() {
        if (m_nvram) munmap(const_cast<uint8_t*>(m_nvram), sim::Nvram::kSize);
    }
    bool Mapped() const { return m_nvram != nullptr; }
    // Whether an event of that code is in the log (the directory is new:
    // every event in it is this run's).
    bool Has(uint8_t bCode) const {
        const auto* entries = reinterpret_cast<const fw::EVENT_LOG_ENTRY*>(m_nvram + fw::EVENT_LOG_NVRAM_OFFSET +
                                                                            sizeof(fw::EVENT_LOG_HEADER));
        for (uint32_t i = 0; i < fw::EVENT_LOG_ENTRIES; ++i) {
            if (entries[i].bCode == bCode) return true;
        }
        return false;
    }

private:
    const uint8_t* m_nvram = nullptr;
};

// Waits for the event, looking every two milliseconds; false when the
// program ended or the limit passed first.
bool WaitForEvent(const EventLogWatch& log, uint8_t bCode, pid_t pid, Clock::time_point* seen) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(kLimitSeconds);
    while (Clock::now() < limit) {
        if (log.Has(bCode)) {
            *seen = Clock::now();
            return true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// One run of a program: the job's seconds on the wall clock, or -1.
double TimeJob(const std::string& program, Job job, Load load, uint64_t driveBytes) {
    char dirTemplate[] = "/tmp/background-pace-XXXXXX";
    const std::filesystem::path dir = mkdtemp(dirTemplate);
    const std::filesystem::path var = dir / "var";
    PlaceDrives(var, driveBytes, job);
    const uint16_t port = bench::FreeLoopbackPort();
    const std::string console = (dir / "console").string();
    std::vector<std::string> args = {program, "--data-dir", var.string(), "--drives",
                                     std::to_string(job == Job::Rebuild ? kSpareSlot : kMembers), "--drive-size",
                                     std::to_string(driveBytes), "--iscsi", "127.0.0.1:" + std::to_string(port)};
    if (job == Job::Rebuild) {
        args.push_back("--drive-fault");
        args.push_back("2:pull@" + std::to_string(kPullMs));
    }
    const pid_t pid = bench::Spawn(args, console);
    double seconds = -1;
    std::string why;
    bench::IscsiInitiator session;
    std::atomic<bool> stop{false};
    std::atomic<bool> readFailed{false};
    std::thread reader;
    EventLogWatch log(sim::Board::NvramPath(var.string()));
    Clock::time_point start{}, end{};
    if (pid <= 0 || !bench::WaitForOutput(pid, console, "Initialization Complete")) {
        why = "the controller did not start";
    } else if (!log.Mapped()) {
        why = "its NVRAM file could not be mapped";
    } else if (load != Load::None &&
               !bench::OpenReadySession(session, port, "iqn.2026-12.bench:background-pace", kTarget, 0, &why)) {
        why = "no session: " + why;
    } else {
        if (load == Load::ReadEvery20ms) {
            reader = std::thread([&] {
                uint32_t tag = 100;
                for (auto next = Clock::now(); !stop; next += kReadEvery) {
                    std::this_thread::sleep_until(next);
                    bench::IscsiInitiator::Done d;
                    if (!session.Submit(tag, false, (tag * 8) % (1u << 20), 4096, nullptr) || !session.Reap(&d) ||
                        d.status != 0) {
                        readFailed = true;
                        return;
                    }
                    ++tag;
                }
            });
        }
        start = Clock::now();
        const bool ok = job == Job::Init ? WaitForEvent(log, kEventInitComplete, pid, &end)
                                         : WaitForEvent(log, kEventRebuildStarted, pid, &start) &&
                                               WaitForEvent(log, kEventRebuildComplete, pid, &end);
        if (ok) seconds = std::chrono::duration<double>(end - start).count();
        if (!ok) why = "the job did not end";
    }
    stop = true;
    if (reader.joinable()) reader.join();
    if (readFailed && seconds >= 0) {
        why = "a read failed";
        seconds = -1;
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    if (seconds < 0) {
        std::fprintf(stderr, "background_pace_bench: %s, %s, %s: %s\n%s", program.c_str(), Name(job), Name(load),
                     why.c_str(), bench::FileText(console).c_str());
    }
    std::filesystem::remove_all(dir);
    return seconds;
}

std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1) {
        out.push_back(list.substr(from, comma - from));
    }
    out.push_back(list.substr(from));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t driveMib = 1024;
    unsigned rounds = 1;
    std::vector<Job> jobs = {Job::Init, Job::Rebuild};
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--drive-mib" && i + 1 < argc) {
            driveMib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = unsigned(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--jobs" && i + 1 < argc) {
            jobs.clear();
            for (const std::string& j : Split(argv[++i])) jobs.push_back(j == "rebuild" ? Job::Rebuild : Job::Init);
        } else {
            programs.push_back(arg);
        }
    }
    if (programs.empty()) programs.push_back(CONTROLLER_PROGRAM);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("background_pace_bench: RAID 5 of %u drives of %llu MiB, %u-block chunks, on the wall clock; "
                "seconds each job took, %u round(s) of every program in the order given and then reversed\n",
                kMembers, static_cast<unsigned long long>(driveMib), kChunk, rounds);
    for (size_t p = 0; p < programs.size(); ++p) std::printf("  [%zu] %s\n", p, programs[p].c_str());
    bool ok = true;
    for (Job job : jobs) {
        for (Load load : {Load::None, Load::IdleSession, Load::ReadEvery20ms}) {
            std::map<size_t, std::vector<double>> times;
            for (unsigned r = 0; r < rounds; ++r) {
                for (bool reversed : {false, true}) {
                    for (size_t k = 0; k < programs.size(); ++k) {
                        const size_t p = reversed ? programs.size() - 1 - k : k;
                        const double s = TimeJob(programs[p], job, load, driveMib << 20);
                        if (s < 0) ok = false;
                        times[p].push_back(s);
                    }
                }
            }
            std::printf("%-28s %-20s", Name(job), Name(load));
            for (size_t p = 0; p < programs.size(); ++p) {
                std::printf("  [%zu]", p);
                for (double s : times[p]) std::printf(" %6.2f", s);
            }
            std::printf("\n");
        }
    }
    return ok ? 0 : 1;
}
