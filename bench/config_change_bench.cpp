// The campaign of configuration changes under host load
// (tests/system/config_change_campaign.h) over more seeds than the test
// suite runs: `config_change_bench [SEEDS [FIRST [copies]]]` (default 48
// seeds from 24, past those the suite runs: four more of each shape, half
// of them with a power cut; with `copies`, every seed's cut inside one of
// its commits' copy writes).  Each seed boots one controller and runs its
// case; a seed that finds a fault fails as its test would, with the story
// of its case.  Each prints its saves, with the writes the hosts had
// acknowledged on each LUN within 200 ms of the save and, of those, the
// ones 40 to 70 ms after it; at the end, how many saves and commits and
// how many reads and compares were checked, over how many blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/system/config_change_campaign.h"

namespace {

int s_iSeeds = 48;
int s_iFirst = 2 * static_cast<int>(cfgcamp::kShapes);
bool s_fCopyCuts = false;

struct Totals {
    unsigned seeds = 0;
    unsigned failed = 0;
    unsigned saves = 0;
    unsigned commits = 0;
    unsigned cuts = 0;
    uint64_t reads = 0;
    uint64_t blocks = 0;
    uint64_t writes = 0;
    uint64_t afterSave = 0;   // acknowledged within 200 ms of a save
    uint64_t midWindow = 0;   // of those, 40 to 70 ms after it
} s_totals;

class MoreSeeds : public cfgcamp::ConfigChangeCampaign {
protected:
    MoreSeeds() { fCopyCut = s_fCopyCuts; }
};

TEST_P(MoreSeeds, EveryAcknowledgedWriteIsFoundAcrossEveryChange) {
    const auto t0 = std::chrono::steady_clock::now();
    ++s_totals.seeds;
    RunCase();
    ExpectLoadAcrossEverySave();
    const double dWallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (HasFailure()) ++s_totals.failed;
    std::printf("seed %d:%s\n  %u commands, %u refused and sent again, %llu reads and compares checked (%llu blocks), "
                "%u commits, %u power cuts, %.1f s of board time, %.1f s on the wall\n",
                GetParam(), story.c_str(), done, refused, (unsigned long long)readsChecked,
                (unsigned long long)blocksChecked, commits, cuts, board->clock().Now() / 1e9, dWallS);
    for (const cfgcamp::SaveRecord& s : saves) {
        uint32_t dMid = 0, dAll = 0;
        for (size_t b = 0; b < s.bins.size(); ++b) {
            dAll += s.bins[b];
            if (b >= 4 && b < 7) dMid += s.bins[b];
        }
        std::printf("  %s at %.3f s: commit over after %.0f ms; writes acknowledged within 200 ms: LUN 0-3 %u / %u / %u / "
                    "%u, %u of them 40-70 ms after it%s%s\n",
                    s.what.c_str(), s.ns / 1e9, s.commitNs == 0 ? -1.0 : (s.commitNs - s.ns) / 1e6, s.acked[0],
                    s.acked[1], s.acked[2], s.acked[3], dMid, s.quiesces ? " (host I/O drained first)" : "",
                    s.cut ? " (cut)" : "");
        s_totals.afterSave += dAll;
        s_totals.midWindow += dMid;
    }
    s_totals.saves += static_cast<unsigned>(saves.size());
    s_totals.commits += commits;
    s_totals.cuts += cuts;
    s_totals.reads += readsChecked;
    s_totals.blocks += blocksChecked;
    s_totals.writes += writesAcknowledged;
}

INSTANTIATE_TEST_SUITE_P(Campaign, MoreSeeds, ::testing::Range(0, 1000));

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1) s_iSeeds = std::atoi(argv[1]);
    if (argc > 2) s_iFirst = std::atoi(argv[2]);
    s_fCopyCuts = argc > 3 && std::string(argv[3]) == "copies";
    std::string filter = "--gtest_filter=";
    for (int i = s_iFirst; i < s_iFirst + s_iSeeds && i < 1000; ++i) {
        filter += (i == s_iFirst ? "" : ":") +
                  std::string("Campaign/MoreSeeds.EveryAcknowledgedWriteIsFoundAcrossEveryChange/") + std::to_string(i);
    }
    int gtestArgc = 2;
    char* gtestArgv[] = {argv[0], filter.data(), nullptr};
    ::testing::InitGoogleTest(&gtestArgc, gtestArgv);
    const int iResult = RUN_ALL_TESTS();
    std::printf("%u seeds (%u failed): %u saves, %u commits, %u power cuts; %llu reads and compares checked over %llu "
                "blocks; %llu writes acknowledged, %llu of them within 200 ms of a save and %llu 40-70 ms after it\n",
                s_totals.seeds, s_totals.failed, s_totals.saves, s_totals.commits, s_totals.cuts,
                (unsigned long long)s_totals.reads, (unsigned long long)s_totals.blocks,
                (unsigned long long)s_totals.writes, (unsigned long long)s_totals.afterSave,
                (unsigned long long)s_totals.midWindow);
    return iResult;
}
