// Write-back writes mirrored to the partner controller against the same
// writes on a lone controller, in one run: random 4 KiB writes from a host
// on Fibre Channel -> target -> cache -> RAID 5 over four memory-backed
// drives, one at a time and thirty-two in flight.  The lone controller's
// write-back cache answers a write once it holds it; the pair's only once
// the partner holds it too (a mirror message and its data over the
// drive-side link), and a write to a logical drive the partner may also
// write asks it for the rows first.
//
// Each measurement is a fixed number of writes, all of them within what
// the cache takes before it must write out (a full cache answers at the
// drives' pace, whatever the pair does), in rounds: board time is the
// firmware's own and the same from run to run, the wall clock's the best
// round's.  The two firmware images of the program make one pair, so the
// lone controller's rounds run first, on a board of its own, and the
// pair's after it.  Printed: each one's board time and wall time a write,
// the ratios pair/lone, and what each message to the partner costs a
// write beyond the lone controller's: the pair's extra time a write at one
// write at a time over the messages it sent a write.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "../tests/system/road_config.h"
#include "executive/startup.h"
#include "harness/dual_pair.h"
#include "hw/scsi.h"
#include "sim/board.h"
#include "sim/chassis.h"
#include "sim/fc_fabric.h"
#include "sim/fc_host.h"
#include "sim/isp_chip.h"
#include "sim/sas_controller.h"
#include "sim/side_by_side.h"

namespace {

constexpr unsigned kDrives = 4;
constexpr uint64_t kRegion = 1u << 17;   // blocks written (64 MiB)
constexpr uint32_t kOneAtATime = 256;    // writes of a round, one at a time
constexpr uint32_t kSideBySide = 1024;   // writes of a round, kInFlight at a time
constexpr unsigned kInFlight = 32;
constexpr int kRounds = 3;               // 3 x (256 + 1024) writes: 15 MiB, well within the cache
constexpr uint32_t kBlocks = 8;          // 4 KiB
constexpr uint64_t kBootLimitNs = 120'000'000'000ull;
constexpr uint64_t kHostName = 0x2100001B32000001ull;

// A RAID 5 array over the drives with one logical drive, write-back; the
// pair's is mirrored too.
void PlaceArray(sim::Chassis& chassis, bool mirrored) {
    const roadtest::ArraySpec array{"RAID 5", fw::RAID_LEVEL_5, kDrives, 128};
    std::vector<uint8_t> image = roadtest::RoadConfiguration(
        chassis, array, 0x200000A55A000000ull | (sim::BoardConfig().wwn & 0xFFFFFFull));
    copytest::Image(image)->asRank[0].bCachePolicy =
        mirrored ? fw::POLICY_WRITE_BACK | fw::POLICY_MIRROR : fw::POLICY_WRITE_BACK;
    copytest::Seal(image);
    for (unsigned s = 1; s <= array.bDrives; ++s) copytest::PlaceCopy(*chassis.DriveAt(s), image);
}

bool Booted(sim::Board& board) {
    return board.ConsoleText().find("Initialization Complete\r\n") != std::string::npos;
}

// Random 4 KiB writes from one host, a number in flight; `run` moves the
// board(s) on until its condition holds.
class Writes {
public:
    using Run = std::function<void(const std::function<bool()>&)>;
    Writes(sim::FcHost& host, Run run) : m_host(host), m_run(std::move(run)) {
        m_cmd.cdb.assign(10, 0);
        m_cmd.cdb[0] = fw::SCSI_WRITE10;
        fw::PutBe16(m_cmd.cdb.data() + 7, static_cast<uint16_t>(kBlocks));
        m_cmd.dataOut.assign(kBlocks * roadtest::kBlock, 0x5A);
    }
    bool ok() const { return m_ok; }
    // `count` writes, `inFlight` at a time.
    void Send(uint32_t count, unsigned inFlight) {
        for (uint32_t n = 0; n < count && m_ok; ++n) {
            while (m_tags.size() == inFlight) Retire();
            fw::PutBe32(m_cmd.cdb.data() + 2, static_cast<uint32_t>(m_rng() % (kRegion / kBlocks) * kBlocks));
            m_tags.push_back(m_host.Submit(m_cmd));
        }
        while (!m_tags.empty()) Retire();
    }

private:
    void Retire() {
        const uint32_t tag = m_tags.front();
        m_tags.erase(m_tags.begin());
        sim::FcInitiator& initiator = m_host.initiator();
        m_run([&] { return initiator.Finished(tag); });
        const sim::FcpResult& r = initiator.Result(tag);
        if (r.outcome != sim::FcpResult::Outcome::Done || r.status != 0) m_ok = false;
        initiator.Forget(tag);
    }

    sim::FcHost& m_host;
    Run m_run;
    sim::FcpCommand m_cmd;
    std::vector<uint32_t> m_tags;
    std::mt19937 m_rng{11};
    bool m_ok = true;
};

// What a controller (or the pair) took a write, one at a time and side by
// side: board time (the rounds' sum) and wall time (the best round's), and
// the messages to the partner a write (none alone).
struct Figures {
    double boardUs[2] = {};
    double wallUs[2] = {};
    double messages = 0;
};

// kRounds rounds of both measurements on `writes`, the board time read off
// `clock` and the messages off `sent`.
Figures Measure(Writes& writes, const sim::Clock& clock, const std::function<uint32_t()>& sent) {
    Figures f;
    const uint32_t counts[2] = {kOneAtATime, kSideBySide};
    const unsigned depths[2] = {1, kInFlight};
    uint64_t boardNs[2] = {};
    double bestWall[2] = {1e30, 1e30};
    uint32_t messages = 0;
    for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const uint64_t at = clock.Now();
            const uint32_t before = sent();
            const auto t0 = std::chrono::steady_clock::now();
            writes.Send(counts[k], depths[k]);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            bestWall[k] = std::min(bestWall[k], wall);
            boardNs[k] += clock.Now() - at;
            if (k == 0) messages += sent() - before;
        }
    }
    for (int k = 0; k < 2; ++k) {
        f.boardUs[k] = double(boardNs[k]) / 1e3 / (double(counts[k]) * kRounds);
        f.wallUs[k] = bestWall[k] * 1e6 / counts[k];
    }
    f.messages = double(messages) / (double(kOneAtATime) * kRounds);
    return f;
}

// The host logged in and past its power-on unit attention.
bool HostReady(sim::FcHost& host, const Writes::Run& run) {
    sim::FcInitiator& initiator = host.initiator();
    run([&] { return host.target().Online(); });
    initiator.LogIn(host.target());
    run([&] { return initiator.LoginState(host.target()) != sim::FcInitiator::Login::Pending; });
    if (!host.LoggedIn()) return false;
    sim::FcpCommand tur;
    tur.cdb = {fw::SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const uint32_t tag = host.Submit(tur);
        run([&] { return initiator.Finished(tag); });
        const bool good = initiator.Result(tag).outcome == sim::FcpResult::Outcome::Done && initiator.Result(tag).status == 0;
        initiator.Forget(tag);
        if (good) return true;
    }
    return false;
}

}  // namespace

int main() {
    // The lone controller, on a clock of its own.
    Figures lone;
    {
        sim::ChassisOptions drives;
        drives.drives = kDrives;
        sim::Chassis chassis(drives);
        PlaceArray(chassis, false);
        sim::FcFabric fabric;
        sim::Board board(dual::Side::Config(nullptr, true));
        board.sasController().AttachChassis(&chassis);
        for (uint8_t chip = 1; chip <= 2; ++chip) sim::FindIspChip(board, chip)->AttachFabric(fabric);
        board.SetResetEntry(&fw::ControllerEntry);
        board.Boot();
        board.RunUntil([&] { return Booted(board); }, kBootLimitNs);
        sim::FcHost host(board, fabric, *sim::FindIspChip(board, 1), kHostName);
        const Writes::Run run = [&](const std::function<bool()>& done) { board.RunUntil(done, 5'000'000'000ull); };
        if (!HostReady(host, run)) {
            std::fprintf(stderr, "mirrored_write_bench: the lone controller did not come up\n%s",
                         board.ConsoleText().c_str());
            return 1;
        }
        Writes writes(host, run);
        lone = Measure(writes, board.clock(), [] { return 0u; });
        if (!writes.ok()) {
            std::fprintf(stderr, "mirrored_write_bench: a lone controller's write failed\n");
            return 1;
        }
    }

    // The pair on one clock, the host on controller 0's port 1.
    Figures pair;
    {
        sim::ChassisOptions drives;
        drives.drives = kDrives;
        sim::Chassis chassis(drives);
        PlaceArray(chassis, true);
        sim::Clock clock;
        sim::FcFabric fabricA, fabricB;
        sim::Board a(dual::Side::Config(&clock, true)), b(dual::Side::Config(&clock, false));
        for (auto [board, fabric] : {std::pair{&a, &fabricA}, std::pair{&b, &fabricB}}) {
            board->sasController().AttachChassis(&chassis);
            for (uint8_t chip = 1; chip <= 2; ++chip) sim::FindIspChip(*board, chip)->AttachFabric(*fabric);
        }
        sim::Board::ConnectPartners(a, b);
        a.SetResetEntry(&fw::ControllerEntry);
        b.SetResetEntry(&fw_b::ControllerEntry);
        a.Boot();
        b.Boot();
        sim::RunSideBySide({&a, &b}, [&] { return Booted(a) && Booted(b); }, kBootLimitNs);
        sim::FcHost host(a, fabricA, *sim::FindIspChip(a, 1), kHostName);
        const Writes::Run run = [&](const std::function<bool()>& done) {
            sim::RunSideBySide({&a, &b}, done, 5'000'000'000ull);
        };
        if (!HostReady(host, run)) {
            std::fprintf(stderr, "mirrored_write_bench: the pair did not come up\n%s\n----\n%s",
                         a.ConsoleText().c_str(), b.ConsoleText().c_str());
            return 1;
        }
        Writes writes(host, run);
        pair = Measure(writes, clock, [&] { return a.sasController().partnerCommandsSent(); });
        if (!writes.ok()) {
            std::fprintf(stderr, "mirrored_write_bench: a mirrored write failed\n");
            return 1;
        }
    }

    std::printf("host -> FC -> target -> write-back cache -> RAID 5 (4 drives), random 4 KiB writes; %d rounds of %u "
                "one at a time and %u with %u in flight\n",
                kRounds, kOneAtATime, kSideBySide, kInFlight);
    std::printf("%-22s %14s %14s %16s %16s\n", "", "one at a time", "", "32 in flight", "");
    std::printf("%-22s %14s %14s %16s %16s\n", "", "board us/write", "wall us/write", "writes/board s", "writes/s");
    const auto Line = [](const char* name, const Figures& f) {
        std::printf("%-22s %14.1f %14.1f %16.0f %16.0f\n", name, f.boardUs[0], f.wallUs[0], 1e6 / f.boardUs[1],
                    1e6 / f.wallUs[1]);
    };
    Line("lone controller", lone);
    Line("mirrored to partner", pair);
    std::printf("%-22s %14.2f %14.2f %16.3f %16.3f\n", "ratio mirrored/lone", pair.boardUs[0] / lone.boardUs[0],
                pair.wallUs[0] / lone.wallUs[0], lone.boardUs[1] / pair.boardUs[1], lone.wallUs[1] / pair.wallUs[1]);
    // A write one at a time waits for each of its messages in turn.
    std::printf("a message to the partner: %.1f a write, each %.1f us of board time and %.1f us of wall time beyond "
                "the lone controller's write\n",
                pair.messages, (pair.boardUs[0] - lone.boardUs[0]) / pair.messages,
                (pair.wallUs[0] - lone.wallUs[0]) / pair.messages);
    return 0;
}
