// A pair changing its configuration under host reads and writes of every
// LUN through both controllers (pair_changes.h).
//
// The expansion taken over: the array grows on the controller in slot 1
// (the master), which is cut midway, at its record's NVRAM store of a row,
// in a drive write of a step, or after some time; the survivor finishes the
// restripe from the recorded row and commits the grown array, every
// acknowledged write reads back through it, and once its cache is empty
// every array is on the drives in its geometry.  The cut one joins again
// and reads the same.
#include "dual_events.h"
#include "pair_changes_campaign.h"

namespace fw_b {
uint16_t wGetDirtyExtentCount();
uint16_t wGetJournalInUseCount();
}  // namespace fw_b

namespace {
namespace pair_changes_test {
namespace {

using dual::PairUnderChanges;
constexpr uint64_t kMs = 1'000'000ull;

using Moment = PairUnderChanges::Moment;

// The survivor's host commands wait some 14 s for its takeover; the rest
// of the restripe and its commit take well under a second.
constexpr uint64_t kSurvivorFinishesNs = 60'000 * kMs;

struct Takeover {
    const char* pszName;
    uint8_t bArray;
    unsigned added;
    bool fSavedOnB;    // saved at controller 1
    Moment moment;
    uint64_t row;      // the cut is armed once the master's W is at this row
    uint32_t k;        // the k-th NVRAM byte of the record's store, drive write of the step, or ms
};

class PairExpansionTakeover : public PairUnderChanges, public ::testing::WithParamInterface<Takeover> {
protected:
    // The survivor holds nothing its partner acknowledged and has its
    // own cache written out.
    static bool SurvivorWrittenOut() {
        return fw_b::wGetDirtyExtentCount() == 0 && fw_b::wGetJournalInUseCount() == 0;
    }
};

TEST_P(PairExpansionTakeover, TheSurvivorFinishesTheRestripeWithEveryWriteKept) {
    const Takeover& t = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartPair(7 + t.bArray));
    story = t.pszName;
    (void)RunTraffic([] { return false; }, 200 * kMs);
    ASSERT_TRUE(Expand(t.fSavedOnB, t.bArray, t.added)) << story << Consoles();
    const uint64_t S = RowDataBlocksOf(arrays[t.bArray]);
    // The master runs it, the partner follows its rows.
    ASSERT_TRUE(RunTraffic([&] { return X(false).fInProgress == fw::TRUE && X(false).lWrite >= t.row * S; },
                           60'000 * kMs))
        << story << Consoles();
    ASSERT_EQ(X(false).lWrite, t.row * S) << story << ": passed the row before the cut was armed";
    const auto moment = ArmCut(false, t.moment, t.k, t.bArray);
    ASSERT_TRUE(RunTraffic(moment, 60'000 * kMs)) << story << ": the moment never came" << Consoles();
    const uint64_t lCutAt = X(false).lWrite;
    CutNow(false);
    story += " (cut at W " + std::to_string(lCutAt / S) + " rows)";
    ASSERT_NE(X(false).bState, fw::EXPANSION_IDLE) << story << ": the restripe ended before the cut";

    // The survivor takes over from the row it recorded (never from an
    // earlier one), restripes the rest and commits.
    const uint64_t lRecorded = X(true).lWrite;
    uint64_t lLowest = lRecorded;
    ASSERT_TRUE(RunTraffic(
        [&] {
            if (X(true).fInProgress == fw::TRUE) lLowest = std::min(lLowest, X(true).lWrite);
            return ExpansionDone(true) && ConfigIdle(true);
        },
        kSurvivorFinishesNs))
        << story << ": the survivor never finished" << Consoles();
    EXPECT_EQ(lLowest, lRecorded) << story << ": the survivor went back before its recorded row";
    EXPECT_GE(lRecorded + S, lCutAt) << story << ": the survivor's record was more than a row behind";
    ASSERT_NO_FATAL_FAILURE(Drain());
    ASSERT_NO_FATAL_FAILURE(ExpectNothingWrong());
    uint8_t bDrives = 0, fActive = fw::TRUE;
    uint64_t lCapacity = 0;
    ASSERT_TRUE(OnProcessor(b->board, [&] {
        const fw::CONFIG_IMAGE* ps = Fw(true).image();
        bDrives = ps->asRank[t.bArray].bDriveCount;
        lCapacity = ps->asRank[t.bArray].lLastOffset + 1;
        fActive = ps->sHeader.fExpansionActive;
    }));
    EXPECT_EQ(bDrives, arrays[t.bArray].slots.size()) << story;
    EXPECT_EQ(lCapacity, grownBlocks) << story;
    EXPECT_EQ(fActive, fw::FALSE) << story;
    EXPECT_EQ(dual::EventsOfB(fw::EVENT_EXPANSION_COMPLETE), 1) << story << Consoles();
    ASSERT_TRUE(RunUntil([] { return SurvivorWrittenOut(); }, 60'000 * kMs)) << story << Journals();
    for (uint16_t n = 0; n < arrays.size(); ++n) ASSERT_NO_FATAL_FAILURE(ExpectArrayOnDrives(n));
    ASSERT_NO_FATAL_FAILURE(ReadAllThrough(true));

    // Controller 0 joins again and serves the same.
    ASSERT_NO_FATAL_FAILURE(Rejoin(*a, *hostA)) << story;
    ASSERT_NO_FATAL_FAILURE(ReadAllThrough(false));
    ASSERT_NO_FATAL_FAILURE(ReadAllThrough(true));
}

const Takeover kTakeovers[] = {
    {"Raid5ByOneCutInTheRowStore", 0, 1, false, Moment::RowStore, 5, 3},
    {"Raid5ByOneCutAtTheSelector", 0, 1, true, Moment::RowStore, 1, 13},
    {"Raid6ByTwoCutInAStepWrite", 1, 2, false, Moment::StepWrite, 7, 2},
    {"Raid5ByTwoCutInTheFirstRowsWrite", 0, 2, true, Moment::StepWrite, 0, 1},
    {"Raid6ByOneCutByTime", 1, 1, true, Moment::Time, 3, 40},
};
INSTANTIATE_TEST_SUITE_P(Moments, PairExpansionTakeover, ::testing::ValuesIn(kTakeovers),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The follower's window: an array grows at controller 0 with the hosts
// quiet.  The master's first message of the restripe (at row 0) reaches
// the other controller before the grown image does and is ignored there;
// from the image on, that controller's configuration says the array grows,
// but where the rows stand it learns only from the message that follows
// the first row.  The new drives are slow, so that row, and the window,
// last (some 500 ms): longer than the quiesce of both controllers' host
// I/O that the commit of an array with others above it keeps until it
// ends (the top array's quiesces nothing).  A host read through the
// follower in the window, of blocks the restripe has not moved and no
// cache holds, returns what was written before the save.
struct FollowerCase {
    const char* pszName;
    uint8_t bArray;
    unsigned added;
};

class PairExpansionFollower : public PairUnderChanges, public ::testing::WithParamInterface<FollowerCase> {
protected:
    // Each write of the first row (its save-area copy, then its place)
    // waits this long on the new drives.
    static constexpr uint64_t kFirstRowLatencyNs = 250 * kMs;

    // A read (no data) or write of the LUN's blocks, sent again past the
    // unit attentions a LUN's first command through a host meets.
    sim::FcpResult SendPastAttentions(sim::FcHost& host, uint16_t lun, uint64_t lba, uint32_t blocks,
                                      const std::vector<uint8_t>& data = {}) {
        const std::vector<uint8_t> cdb = dual::Cdb16(data.empty() ? fw::SCSI_READ16 : fw::SCSI_WRITE16, lba, blocks);
        const uint32_t dataIn = data.empty() ? blocks * kBlock : 0;
        sim::FcpResult r = RunCommand(host, cdb, data, dataIn, 60'000 * kMs, lun);
        for (int i = 0; i < 3 && r.outcome == sim::FcpResult::Outcome::Done && r.status != 0; ++i) {
            r = RunCommand(host, cdb, data, dataIn, 60'000 * kMs, lun);
        }
        return r;
    }
};

TEST_P(PairExpansionFollower, AReadBeforeItFollowsTheRowsFindsTheDataWrittenBeforeTheSave) {
    const FollowerCase& t = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartPair(7));
    hold[0] = hold[1] = true;
    const uint16_t n = t.bArray;
    story = t.pszName;
    // The array's last 128 blocks, written through controller 0 and
    // written out: in the new layout they lie on rows the restripe reaches
    // last.
    constexpr uint32_t kBlocks = 2 * kChunkBlocks;
    const uint64_t lba = arrays[n].lBlocks - kBlocks;
    std::vector<uint8_t> data(size_t(kBlocks) * kBlock);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    ASSERT_EQ(SendPastAttentions(*hostA, n, lba, kBlocks, data).status, 0) << story << Consoles();
    // Controller 1 has its unit attentions for the LUN behind it; the
    // block it reads for that is not one of them.
    ASSERT_EQ(SendPastAttentions(*hostB, n, 0, 1).status, 0) << story << Consoles();
    ASSERT_TRUE(RunUntil([] { return dual::CachesWrittenOut(); }, 60'000 * kMs)) << story << Journals();

    const std::vector<unsigned> slots(unused.begin(), unused.begin() + t.added);
    for (unsigned s : slots) chassis.DriveAt(s)->SetExtraLatencyNs(kFirstRowLatencyNs);
    const fw::EXPANSION_REQUEST r = ExpansionOf(chassis, t.bArray, slots);
    ASSERT_TRUE(SaveOn(false, [&](const dual::FirmwareCalls& f) { return f.expandArray(&r) == fw::STATUS_OK; },
                       GrowthName(t.bArray, t.added, 0)))
        << story << Consoles();
    ASSERT_TRUE(RunUntil([&] { return Fw(true).rankState(t.bArray) == fw::RANK_STATE_EXPANDING; }, 60'000 * kMs))
        << story << ": controller 1 never took the grown image" << Consoles();
    ASSERT_NE(X(true).fInProgress, fw::TRUE) << story << ": controller 1 followed the rows as it took the image";
    ASSERT_EQ(X(false).lWrite, 0u) << story << ": the first row was written before controller 1 took the image";

    const sim::FcpResult got =
        RunCommand(*hostB, dual::Cdb16(fw::SCSI_READ16, lba, kBlocks), {}, kBlocks * kBlock, 60'000 * kMs, n);
    ASSERT_EQ(got.outcome, sim::FcpResult::Outcome::Done) << story << Consoles();
    ASSERT_EQ(got.status, 0) << story << Consoles();
    ASSERT_EQ(got.dataIn.size(), data.size()) << story;
    for (uint32_t k = 0; k < kBlocks; ++k) {
        const auto at = got.dataIn.begin() + ptrdiff_t(k) * kBlock;
        ASSERT_TRUE(std::equal(at, at + kBlock, data.begin() + ptrdiff_t(k) * kBlock))
            << story << ": block " << lba + k << " read through controller 1 returned "
            << (std::all_of(at, at + kBlock, [](uint8_t c) { return c == 0; }) ? "zeros" : "other data");
    }
}

const FollowerCase kFollowerCases[] = {
    {"Raid10OnTopNothingQuiesced", 2, 2},
    {"Raid5BelowTheOthersPastTheQuiesce", 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Windows, PairExpansionFollower, ::testing::ValuesIn(kFollowerCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// A controller powered on again soon after its cut, as an impatient user or
// a script restarting it does: at once, or before or after its partner
// could notice the cut.  Whatever the gap, the survivor serves its host
// within the takeover it has for a controller that stays off, the one
// restarted joins, and every acknowledged write reads back through both.
struct RestartAfterCut {
    const char* pszName;
    bool fB;          // controller 1 is cut (else controller 0, the master)
    uint64_t gapUs;   // from the cut to the power coming back
};

class PairRestartedAfterCut : public PairUnderChanges, public ::testing::WithParamInterface<RestartAfterCut> {};

// The longest a command may wait at a takeover: what the survivor takes
// for a partner that stays off, with a margin.
constexpr uint64_t kLongestWaitNs = 16'000 * kMs;

TEST_P(PairRestartedAfterCut, TheSurvivorServesWithinItsTakeover) {
    const RestartAfterCut& r = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartPair(500));
    story = r.pszName;
    (void)RunTraffic([] { return false; }, 300 * kMs);
    CutNow(r.fB);
    traffic->longestNs = 0;
    const uint64_t lOnAt = clock.Now() + r.gapUs * 1000;
    if (r.gapUs != 0) (void)RunTraffic([&] { return clock.Now() >= lOnAt; }, r.gapUs * 1000 + kMs);
    ASSERT_NO_FATAL_FAILURE(JoinAgain(r.fB));
    EXPECT_LE(traffic->longestNs, kLongestWaitNs) << story << ": " << traffic->longest;
}

const RestartAfterCut kRestarts[] = {
    {"Controller1AtOnce", true, 0},         {"Controller0After1ms", false, 1'000},
    {"Controller1After30ms", true, 30'000}, {"Controller0After200ms", false, 200'000},
    {"Controller1After5s", true, 5'000'000},
};
INSTANTIATE_TEST_SUITE_P(Gaps, PairRestartedAfterCut, ::testing::ValuesIn(kRestarts),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The campaign: each seed one test on one pair (pair_changes_campaign.h),
// here its first change alone, the kind its number names; the bench runs
// further seeds, each with its changes one after the other.
using dual::PairChangesCampaign;

TEST_P(PairChangesCampaign, EveryChangeKeepsEveryAcknowledgedWrite) {
    ASSERT_NO_FATAL_FAILURE(RunChange(0));
    ASSERT_NO_FATAL_FAILURE(EndSeed());
}

INSTANTIATE_TEST_SUITE_P(Seeds, PairChangesCampaign, ::testing::Range(0, dual::kTestSeeds));

// The same first changes, a controller cut inside one of the change's
// commits as it writes the configuration copies: the arrays the change left
// alone stay whole, and every member's drive holds the configuration in
// force.  The seeds are the cheap ones whose cut comes (in many the draw
// cuts the controller that does not write the copies): an expansion's
// start cut in an erase (0) and in a member's copy (20), an array made cut
// in an erase (14), and a rebuild's end cut in its lead copy (53).  The
// bench runs the rest.
using dual::PairCopyCutCampaign;

TEST_P(PairCopyCutCampaign, EveryArrayTheChangeLeftAloneKeepsItsMembers) {
    ASSERT_NO_FATAL_FAILURE(RunChange(0));
    ASSERT_NO_FATAL_FAILURE(EndSeed());
}

INSTANTIATE_TEST_SUITE_P(CopyCutSeeds, PairCopyCutCampaign, ::testing::Values(0, 14, 20, 53),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace

}  // namespace pair_changes_test
}  // namespace
