// The pair's campaign of configuration changes under host reads and writes
// (tests/dual/pair_changes_campaign.h) over more seeds than the test suite
// runs, from the first it leaves out: `pair_changes_bench [SEEDS [FIRST
// [copies]]]` (default 40 seeds; with FIRST, seeds FIRST to SEEDS - 1 of
// the bench alone; with `copies`, the cuts inside the commits' copy
// writes).  Each seed prints what it did; at the end, how many saves and
// cuts the seeds made (and how many cut controllers were powered on again
// while the survivor still restriped), how many reads were checked (and
// blocks in them, the reads back after each change included) and how many
// writes were acknowledged, and the seeds that failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/dual/pair_changes_campaign.h"

namespace {

constexpr int kFirstSeed = dual::kTestSeeds;   // the test suite runs those before
constexpr int kMostSeeds = 400;
int s_iSeeds = 40;
int s_iFirst = 0;
bool s_fCopyCuts = false;

struct Totals {
    uint64_t saves = 0, cuts = 0, earlyRejoins = 0, reads = 0, blocks = 0, acknowledged = 0;
    unsigned seeds = 0;
    std::vector<int> failed;
} s_totals;

class MoreSeeds : public dual::PairChangesCampaign {
protected:
    MoreSeeds() { fCopyCuts = s_fCopyCuts; }
    void TearDown() override {
        if (traffic) {
            s_totals.reads += traffic->reads;
            s_totals.blocks += traffic->blocksChecked;
            s_totals.acknowledged += traffic->acknowledged;
        }
        s_totals.saves += saves;
        s_totals.cuts += cuts;
        s_totals.earlyRejoins += earlyRejoins;
        ++s_totals.seeds;
        if (HasFailure()) s_totals.failed.push_back(GetParam());
        std::printf("%s%s\n", log.c_str(), story.c_str());
        dual::PairChangesCampaign::TearDown();
    }
};

TEST_P(MoreSeeds, EveryChangeKeepsEveryAcknowledgedWrite) {
    for (int i = 0; i < dual::kChangesPerSeed; ++i) ASSERT_NO_FATAL_FAILURE(RunChange(i));
    ASSERT_NO_FATAL_FAILURE(EndSeed());
}

INSTANTIATE_TEST_SUITE_P(Campaign, MoreSeeds,
                         ::testing::Range(kFirstSeed + std::min(s_iFirst, kMostSeeds),
                                          kFirstSeed + std::min(s_iSeeds, kMostSeeds)),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1) s_iSeeds = std::atoi(argv[1]);
    if (argc > 2) s_iFirst = std::max(std::atoi(argv[2]), 0);
    s_fCopyCuts = argc > 3 && std::string(argv[3]) == "copies";
    int gtestArgc = 1;
    char* gtestArgv[] = {argv[0], nullptr};
    ::testing::InitGoogleTest(&gtestArgc, gtestArgv);
    const int rc = RUN_ALL_TESTS();
    std::printf("\n%u seeds: %llu saves, %llu controllers cut (%llu powered on again while a restripe ran); %llu "
                "reads checked (%llu blocks), %llu writes acknowledged\n",
                s_totals.seeds, static_cast<unsigned long long>(s_totals.saves),
                static_cast<unsigned long long>(s_totals.cuts), static_cast<unsigned long long>(s_totals.earlyRejoins),
                static_cast<unsigned long long>(s_totals.reads), static_cast<unsigned long long>(s_totals.blocks),
                static_cast<unsigned long long>(s_totals.acknowledged));
    std::printf("failed seeds:");
    for (int s : s_totals.failed) std::printf(" %d", s);
    std::printf("%s\n", s_totals.failed.empty() ? " none" : "");
    return rc;
}
