// The host-load campaign (tests/system/host_load_campaign.h) over more
// seeds than the test suite runs, with what each took: `host_load_bench
// [SEEDS [FIRST]]` (default 40 seeds from 4, the first the suite does not
// run).  Each seed boots one controller and runs its case; a seed that
// finds a fault fails as its test would, with the story of its case.
//
// `host_load_bench raid6 [SECONDS [ROUNDS [SEED]]]`: a RAID 6 missing a
// member beside a healthy RAID 6 (five drives each, chunks of 128 blocks)
// on one controller, after the campaign's load of the seed (default 0, 20
// and 3): one host, one command at a time, half writes of 1 to 128 blocks
// over the first 128 MiB of a logical drive and half reads of as many
// blocks there, in rounds of SECONDS of board time taking turns on the two
// arrays.  The figure is each array's commands a second of board time, and
// the one missing a member over the healthy one, with each array's
// longest command; then, over all rounds, the drive commands each array's
// members were sent and their service time per host command, and the
// host's reads' and writes' times.
//
// The figures it gave, with when and how: docs/MEASUREMENTS.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../tests/system/host_load_campaign.h"

namespace {

int s_iSeeds = 40;
int s_iFirst = 4;

class MoreSeeds : public hostload::HostLoadCampaign {};

TEST_P(MoreSeeds, EveryCommandIsAnsweredAndEveryBlockReadsBack) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(Boot());
    const uint64_t lStartNs = board->clock().Now();
    ASSERT_NO_FATAL_FAILURE(RunCase(hostload::kCommandsPerCase));
    const uint64_t lLoadNs = board->clock().Now() - lStartNs;
    ASSERT_NO_FATAL_FAILURE(ExpectEverythingWritten());
    const double dWallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("seed %d: %s; %u commands, %u refused and sent again, load %.1f s of board time, %.1f s on the wall\n",
                GetParam(), story.c_str(), done, refused, lLoadNs / 1e9, dWallS);
}

INSTANTIATE_TEST_SUITE_P(Campaign, MoreSeeds, ::testing::Range(0, 1000));

double s_dRoundSeconds = 20;
int s_iRounds = 3;

class RaidSixBeside : public hostload::HostLoadCampaign {
protected:
    void SetUp() override {
        HostLoadCampaign::SetUp();
        hostKind = roadtest::HostKind::Fc;
        arrays = {hostload::LoadArray{fw::RAID_LEVEL_6, 5, 128}, hostload::LoadArray{fw::RAID_LEVEL_6, 5, 128}};
        degradedArray = 0;
        degrade = Degrade::Missing;
        story = "Fibre Channel hosts, a RAID 6 missing a member beside a healthy RAID 6";
        chassisOptions.drives = 2u * 5u + 1u;
        chassis = std::make_unique<sim::Chassis>(chassisOptions);
    }

    struct Figure {
        uint32_t commands = 0;
        uint64_t ns = 0;
        uint64_t longest = 0;
        // What the array's drives were sent meanwhile (the host's commands
        // and the writes the cache took before, which it writes out now).
        uint64_t driveReads = 0;
        uint64_t driveWrites = 0;
        uint64_t driveNs = 0;   // the drives' own service time, summed
        std::vector<uint64_t> readNs, writeNs;
        double PerSecond() const { return ns == 0 ? 0 : commands / (ns / 1e9); }
        double PerCommand(uint64_t n) const { return commands == 0 ? 0 : double(n) / commands; }
        void Add(const Figure& f) {
            commands += f.commands;
            ns += f.ns;
            longest = std::max(longest, f.longest);
            driveReads += f.driveReads;
            driveWrites += f.driveWrites;
            driveNs += f.driveNs;
            readNs.insert(readNs.end(), f.readNs.begin(), f.readNs.end());
            writeNs.insert(writeNs.end(), f.writeNs.begin(), f.writeNs.end());
        }
    };

    static double Percentile(std::vector<uint64_t> v, double q) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[static_cast<size_t>(q * (v.size() - 1))] / 1e6;
    }

    static void Show(const char* what, const Figure& f) {
        std::printf("  %s: %.0f commands a second; per command %.2f drive reads, %.2f drive writes, %.2f ms of drive "
                    "time; reads %.2f / %.2f / %.2f ms, writes %.2f / %.2f / %.2f ms (median / 90th / 99th)\n",
                    what, f.PerSecond(), f.PerCommand(f.driveReads), f.PerCommand(f.driveWrites),
                    f.PerCommand(f.driveNs) / 1e6, Percentile(f.readNs, .5), Percentile(f.readNs, .9),
                    Percentile(f.readNs, .99), Percentile(f.writeNs, .5), Percentile(f.writeNs, .9),
                    Percentile(f.writeNs, .99));
    }

    // The drive commands of the array's members count towards the round's
    // figure.
    void CountDriveCommands(unsigned array, Figure* f) {
        board->sasController().driveCommandSeen = [this, array, f](sim::Drive& drive, std::span<const uint8_t> cdb) {
            bool member = false;
            for (unsigned m = 0; m < arrays[array].bDrives; ++m) {
                member |= chassis->DriveAt(FirstSlot(array) + m) == &drive;
            }
            if (!member || (cdb[0] != fw::SCSI_READ10 && cdb[0] != fw::SCSI_WRITE10)) return;
            ++(cdb[0] == fw::SCSI_READ10 ? f->driveReads : f->driveWrites);
            const uint32_t blocks = static_cast<uint32_t>(cdb[7]) << 8 | cdb[8];
            f->driveNs += sim::DriveServiceNs(uint64_t{blocks} * hostload::kBlock);
        };
    }

    // One round on the logical drive: the host keeps one command in flight
    // until the round's board time is over.
    void Round(uint16_t lun, uint64_t lNs, Figure* f) {
        constexpr uint64_t kWindow = (128u << 20) / hostload::kBlock;
        LoadHost& h = *loadHosts[0];
        const uint64_t lStart = board->clock().Now();
        while (board->clock().Now() - lStart < lNs) {
            const uint32_t blocks = 1 + rng() % 128;
            const Op op = rng() % 2 == 0 ? Op::Write : Op::Read;
            const Command c = Make(op, lun, rng() % (kWindow - blocks), blocks);
            const uint64_t sent = board->clock().Now();
            const sim::FcpResult r = h.road->Send(c.fcp, hostload::kAnswerBoundNs);
            ASSERT_EQ(r.outcome, sim::FcpResult::Outcome::Done) << Describe(c);
            ASSERT_EQ(r.status, 0) << Describe(c) << SenseOf(r);
            f->longest = std::max<uint64_t>(f->longest, r.completedAtNs - sent);
            (c.op == Op::Write ? f->writeNs : f->readNs).push_back(r.completedAtNs - sent);
            ++f->commands;
            if (c.op == Op::Write) {
                for (uint32_t b = 0; b < c.blocks; ++b) model[c.lun][c.lba + b] = c.version;
            } else {
                ASSERT_NO_FATAL_FAILURE(ExpectModel(c.lun, c.lba, c.blocks, r.dataIn, "raid6"));
            }
        }
        f->ns += board->clock().Now() - lStart;
    }
};

TEST_P(RaidSixBeside, CommandsASecondOfEach) {
    ASSERT_NO_FATAL_FAILURE(Boot());
    ASSERT_NO_FATAL_FAILURE(RunCase(hostload::kCommandsPerCase));
    const uint64_t lNs = static_cast<uint64_t>(s_dRoundSeconds * 1e9);
    Figure healthy, missing;
    for (int i = 0; i < s_iRounds; ++i) {
        Figure h, m;
        CountDriveCommands(1, &h);
        ASSERT_NO_FATAL_FAILURE(Round(2, lNs, &h));
        CountDriveCommands(0, &m);
        ASSERT_NO_FATAL_FAILURE(Round(0, lNs, &m));
        board->sasController().driveCommandSeen = nullptr;
        std::printf("round %d: healthy %.0f commands a second (longest %.0f ms), missing a member %.0f (longest %.0f ms): "
                    "%.2f of the healthy\n",
                    i + 1, h.PerSecond(), h.longest / 1e6, m.PerSecond(), m.longest / 1e6,
                    m.PerSecond() / h.PerSecond());
        healthy.Add(h);
        missing.Add(m);
    }
    Show("healthy", healthy);
    Show("missing a member", missing);
    std::printf("seed %d, %d rounds of %.0f s of board time each: healthy RAID 6 %.0f commands a second (longest "
                "%.0f ms), RAID 6 missing a member %.0f (longest %.0f ms): %.2f of the healthy\n",
                GetParam(), s_iRounds, s_dRoundSeconds, healthy.PerSecond(), healthy.longest / 1e6, missing.PerSecond(),
                missing.longest / 1e6, missing.PerSecond() / healthy.PerSecond());
}

INSTANTIATE_TEST_SUITE_P(Raid6, RaidSixBeside, ::testing::Range(0, 1000));

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::string(argv[1]) == "raid6") {
        if (argc > 2) s_dRoundSeconds = std::atof(argv[2]);
        if (argc > 3) s_iRounds = std::atoi(argv[3]);
        std::string filter = "--gtest_filter=Raid6/RaidSixBeside.CommandsASecondOfEach/";
        filter += argc > 4 ? argv[4] : "0";
        int gtestArgc = 2;
        char* gtestArgv[] = {argv[0], filter.data(), nullptr};
        ::testing::InitGoogleTest(&gtestArgc, gtestArgv);
        return RUN_ALL_TESTS();
    }
    if (argc > 1) s_iSeeds = std::atoi(argv[1]);
    if (argc > 2) s_iFirst = std::atoi(argv[2]);
    std::string filter = "--gtest_filter=";
    for (int i = s_iFirst; i < s_iFirst + s_iSeeds && i < 1000; ++i) {
        filter += (i == s_iFirst ? "" : ":") + std::string("Campaign/MoreSeeds.EveryCommandIsAnsweredAndEveryBlockReadsBack/") +
                  std::to_string(i);
    }
    int gtestArgc = 2;
    char* gtestArgv[] = {argv[0], filter.data(), nullptr};
    ::testing::InitGoogleTest(&gtestArgc, gtestArgv);
    return RUN_ALL_TESTS();
}
