// The run-time array and logical drive tables derived by an apply: geometry
// rules, accessors at and beyond the edges, segments across arrays.
#include <algorithm>
#include <vector>

#include "config/ld_table.h"
#include "config/rank_table.h"
#include "console/option_settings.h"
#include "harness/config_test.h"
#include "executive/kernel_entry.h"
#include "executive/system_state.h"

namespace cfgtest {

using namespace harness;

namespace {
namespace rank_ld_table_test {
namespace {

// Apply marks the drives present through PresentAllExcept and then applies the stored settings,
// which builds the run-time rank and logical drive tables that every assertion reads.
class RankTableTest : public ConfigTest {
protected:
    void Apply() {
        PresentAllExcept();
        fw::ApplyStoredSettings(fw::FALSE, fw::TRUE);
    }
};

// Each case pairs a stored level and drive count with the values the apply must derive. For RAID 5
// with five drives and one parity drive there are four data drives and a row of 4 × 128 = 512 data
// blocks. For RAID 50 with 16 drives in two sub-ranks the data drive count is 14, but the row is 7
// × 128 = 896. For RAID 0 with twelve drives the row is 12 × 512 = 6144.
TEST_F(RankTableTest, DerivedGeometryPerLevel) {
    struct Case {
        uint8_t bLevel;
        uint8_t bDrives;
        uint16_t wChunk;
        uint8_t bParity;
        uint8_t bHeldLevel;
        uint8_t bSubRanks;
        uint32_t dRowDataBlocks;
        uint8_t bDataDrives;
        uint32_t dMaxOutstanding;
    };
    const Case asCases[] = {
        {fw::RAID_LEVEL_5, 5, 128, 1, 0x50, 1, 512, 4, 128},
        {fw::RAID_LEVEL_10, 4, 256, 0, 0x10, 0, 512, 2, 128},
        {fw::RAID_LEVEL_6, 10, 256, 2, 0x06, 2, 2048, 8, 160},
        {fw::RAID_LEVEL_50, 16, 128, 2, 0x50, 2, 896, 14, 128},
        {fw::RAID_LEVEL_0, 12, 512, 0, 0x00, 0, 6144, 12, 192},
        {fw::RAID_LEVEL_N, 9, 128, 3, 0x07, 3, 768, 6, 144},
    };
    // Ranks are added in table order, so rank r corresponds to case r in the checks below.
    for (const Case& c : asCases) AddRank(c.bLevel, c.bDrives, c.wChunk, 1000000, c.bParity);
    Apply();
    for (uint8_t r = 0; r < sizeof(asCases) / sizeof(asCases[0]); r++) {
        const Case& c = asCases[r];
        EXPECT_EQ(fw::bGetRankRaidLevel(r), c.bHeldLevel) << int(r);
        EXPECT_EQ(fw::bGetRankSubRankCount(r), c.bSubRanks) << int(r);
        EXPECT_EQ(fw::dGetRankRowDataBlocks(r), c.dRowDataBlocks) << int(r);
        EXPECT_EQ(fw::bGetRankDataDriveCount(r), c.bDataDrives) << int(r);
        EXPECT_EQ(fw::dGetRankMaxOutstanding(r), c.dMaxOutstanding) << int(r);
        EXPECT_EQ(fw::bGetRankOperationState(r), c.bLevel == 0 ? fw::RANK_STATE_OPTIMAL : fw::RANK_STATE_OPTIMAL) << int(r);
    }
}

// A threshold code n from 1 to 10 gives 1024 << n blocks, so 3 gives 8192 and 10 gives 1048576;
// codes 0 and 11 fall back to 65536. A read-ahead code n from 1 to 4 gives 256 << n blocks; codes
// 0 and 9 give 512, and code 15 turns read-ahead off with 0 blocks.
TEST_F(RankTableTest, ThresholdAndReadAheadRules) {
    struct Case {
        uint16_t wThreshold;
        uint16_t wReadAhead;
        uint32_t dThresholdBlocks;
        uint32_t dReadAheadBlocks;
        uint8_t fReadAhead;
    };
    const Case asCases[] = {
        {5, 0, 32768, 512, fw::TRUE},    {0, 15, 65536, 0, fw::FALSE}, {11, 1, 65536, 512, fw::TRUE},
        {1, 2, 2048, 1024, fw::TRUE},    {10, 3, 1048576, 2048, fw::TRUE}, {3, 4, 8192, 4096, fw::TRUE},
        {2, 9, 4096, 512, fw::TRUE},
    };
    for (const Case& c : asCases) {
        // One RAID 5 rank is added per case, so rank r carries the codes of case r.
        const uint8_t r = AddRank(fw::RAID_LEVEL_5, 5, 128, 100000, 1);
        s_sLive.asRank[r].wWriteThreshold = c.wThreshold;
        s_sLive.asRank[r].wReadAhead = c.wReadAhead;
        s_sLive.asRank[r].dStripeSize = 262144;
    }
    Apply();
    for (uint8_t r = 0; r < sizeof(asCases) / sizeof(asCases[0]); r++) {
        EXPECT_EQ(fw::dGetRankWriteThreshold(r), asCases[r].dThresholdBlocks) << int(r);
        EXPECT_EQ(fw::dGetRankReadAheadBlocks(r), asCases[r].dReadAheadBlocks) << int(r);
        EXPECT_EQ(fw::fGetRankReadAhead(r), asCases[r].fReadAhead) << int(r);
    }
}

// Three four-drive ranks take drives 0 to 11 in order, so member 3 of rank 2 is drive 11. Member 4
// lies past the drive count and reads as 0xFF.
TEST_F(RankTableTest, AccessorsBeyondTheArraysGiveNeutralValues) {
    AddRank(fw::RAID_LEVEL_5, 4, 128, 100000, 1);
    AddRank(fw::RAID_LEVEL_5, 4, 128, 100000, 1);
    AddRank(fw::RAID_LEVEL_5, 4, 128, 100000, 1);
    Apply();
    // Record 63 is filled by hand here, not by the apply.
    fw::pGetRankRecord(63)->abMemberDrive[0] = 0x42;
    fw::pGetRankRecord(63)->bDriveCount = 2;
    EXPECT_EQ(fw::bGetRankMemberDrive(63, 0), 0x42);   // record 63 is always accepted
    EXPECT_EQ(fw::bGetRankMemberDrive(2, 3), 11);
    EXPECT_EQ(fw::bGetRankMemberDrive(2, 4), 0xFF);
    // Rank 3 and rank 62 were never filled, and 64 and above lie outside the table. All of them
    // must give the neutral values: 0xFF, 0, FALSE or a failed state.
    for (uint8_t r : {3, 62, 64, 200, 255}) {
        EXPECT_EQ(fw::bGetRankMemberDrive(r, 0), 0xFF) << int(r);
        EXPECT_EQ(fw::bGetRankMemberFlags(r, 0), 0) << int(r);
        EXPECT_EQ(fw::dGetRankWriteThreshold(r), 0u) << int(r);
        EXPECT_EQ(fw::dGetRankMaxOutstanding(r), 0u) << int(r);
        EXPECT_EQ(fw::fGetRankInitPending(r), fw::FALSE) << int(r);
        EXPECT_EQ(fw::bGetRankOperationState(r), fw::RANK_STATE_FAILED) << int(r);
        EXPECT_EQ(fw::bGetRankMemberState(r, 200), 0xFF) << int(r);
        EXPECT_EQ(fw::fIsRankPolicyBit6Set(r), r < 64 ? fw::FALSE : fw::FALSE) << int(r);
    }
    EXPECT_EQ(fw::wGetRankSegmentCount(64), 1);
}

// Each unusable rank must end up FAILED after the apply rather than derive geometry from bad
// counts.
TEST_F(RankTableTest, UnusableStoredGeometryIsAFailedArrayNotACrash) {
    AddRank(fw::RAID_LEVEL_50, 8, 128, 100000, 0);    // no parity groups
    AddRank(fw::RAID_LEVEL_6, 2, 128, 100000, 0);     // parity on every member
    const uint8_t r = AddRank(fw::RAID_LEVEL_5, 4, 128, 100000, 1);
    s_sLive.asRank[r].bDriveCount = 200;              // more members than a record holds
    AddRank(fw::RAID_LEVEL_N, 4, 128, 100000, 0);     // no sub-ranks
    // This drive occupies blocks 0 to 999, which lie on failed rank 0, so the drive must be
    // unavailable.
    const uint16_t l = AddLd({{0, 1000}});
    Apply();
    EXPECT_EQ(fw::bGetRankOperationState(0), fw::RANK_STATE_FAILED);
    EXPECT_EQ(fw::bGetRankOperationState(1), fw::RANK_STATE_FAILED);
    // The oversized member count is clamped to the 16 that a record holds, instead of being used
    // as stored.
    EXPECT_EQ(fw::bGetRankDriveCount(2), 16);
    EXPECT_EQ(fw::bGetRankOperationState(3), fw::RANK_STATE_FAILED);
    EXPECT_EQ(fw::bGetLogicalDriveState(l), fw::LD_STATE_UNAVAILABLE);
}

// With the shared-outstanding policy set, bit 6 of the policy reads as set, and the limit still
// comes out as 128.
TEST_F(RankTableTest, SharedOutstandingLimitNeverDividesByZero) {
    const uint8_t r = AddRank(fw::RAID_LEVEL_5, 4, 128, 100000, 1);
    s_sLive.asRank[r].bCachePolicy = fw::POLICY_SHARED_OUTSTANDING;
    Apply();
    EXPECT_EQ(fw::fIsRankPolicyBit6Set(r), fw::TRUE);
    EXPECT_EQ(fw::dGetRankMaxOutstanding(r), 128u);
}

// Event 111 reports write-back turned off, with the reason in abArgs[1], and 112 reports it turned
// back on. Evaluating again for the same reason must not post another 111. A battery at 10 gives
// the battery reason and a battery at 90 restores write-back.
TEST_F(RankTableTest, CachePolicyPostsOnlyChangesOfReason) {
    const uint8_t r = AddRank(fw::RAID_LEVEL_5, 4, 128, 100000, 1);
    s_sLive.asRank[r].bCachePolicy = fw::POLICY_WRITE_BACK | fw::POLICY_BATTERY | fw::POLICY_FAULT_TOLERANT;
    fw::SetBatteryCapacity(10);
    Apply();
    // Counting occurrences of a code, rather than just finding one, tells a new post apart from
    // the first one.
    auto Count = [this](uint8_t bCode) {
        int n = 0;
        for (uint8_t b : EventCodes()) n += b == bCode;
        return n;
    };
    ASSERT_NE(FindEvent(111), nullptr);
    EXPECT_EQ(FindEvent(111)->abArgs[1], fw::CACHE_REASON_BATTERY);
    fw::EvaluateRankCachePolicy(r);
    EXPECT_EQ(Count(111), 1);
    fw::KERNEL_ENTRY sWrite{};
    sWrite.bRank = r;
    EXPECT_EQ(fw::fIsRankWriteBackAllowed(&sWrite), fw::FALSE);
    fw::SetBatteryCapacity(90);
    fw::EvaluateRankCachePolicy(r);
    EXPECT_EQ(Count(112), 1);
    EXPECT_EQ(fw::fIsRankWriteBackAllowed(&sWrite), fw::TRUE);
    // Flag bit 58 on the request refuses write-back for that request even though the rank allows
    // it.
    sWrite.lFlags = 1ull << 58;
    EXPECT_EQ(fw::fIsRankWriteBackAllowed(&sWrite), fw::FALSE);
    sWrite.lFlags = 0;
    // A member lost: critical, and no rebuild is running.
    fw::SetRankOperationState(r, fw::RANK_STATE_DEGRADED);
    fw::SetRankMemberFlags(r, 1, fw::MEMBER_FLAGS_MISSING);
    fw::EvaluateRankCachePolicy(r);
    EXPECT_EQ(Count(111), 2);
    EXPECT_EQ(fw::fIsRankWriteBackAllowed(&sWrite), fw::FALSE);
    // Rank 5 was never added, so a request for it is refused.
    sWrite.bRank = 5;
    EXPECT_EQ(fw::fIsRankWriteBackAllowed(&sWrite), fw::FALSE);
}

// Write-back switched off for the whole controller, or held off while the
// board is hot, disables every write-back array's cache with its own reason.
TEST_F(RankTableTest, CachePolicyNamesWriteBackSwitchedOffForTheController) {
    // Switching write-back off for the controller gives the reason CACHE_REASON_CONTROLLER_OFF.
    // Switching it back on posts 112, and suppressing write-back then posts a second 111.
    const uint8_t r = AddRank(fw::RAID_LEVEL_5, 4, 128, 100000, 1);
    s_sLive.asRank[r].bCachePolicy = fw::POLICY_WRITE_BACK;
    fw::SetWritebackCaching(fw::FALSE);
    Apply();
    ASSERT_NE(FindEvent(111), nullptr);
    EXPECT_EQ(FindEvent(111)->abArgs[1], fw::CACHE_REASON_CONTROLLER_OFF);
    fw::SetWritebackCaching(fw::TRUE);
    fw::EvaluateRankCachePolicy(r);
    EXPECT_NE(FindEvent(112), nullptr);
    fw::SetWritebackCachingSuppressed(fw::TRUE);
    fw::EvaluateRankCachePolicy(r);
    const std::vector<uint8_t> ab = EventCodes();
    EXPECT_EQ(std::count(ab.begin(), ab.end(), 111), 2);
}

// Reuses the rank fixture and its Apply.
class LdTableTest : public RankTableTest {};

// l0 spans ranks 1 and 2 with 1000 + 500 blocks, so its last block is 1499. It has no single rank
// (0xFF), and its first rank is 1. l1 has two segments on rank 0, which gives rank 0 a segment
// count of 2.
TEST_F(LdTableTest, SegmentsAcrossArraysAndTheirCounts) {
    AddRank(fw::RAID_LEVEL_5, 4, 128, 10000, 1);       // 0..9999
    AddRank(fw::RAID_LEVEL_5, 4, 128, 10000, 1);       // 10000..19999
    AddRank(fw::RAID_LEVEL_5, 4, 128, 10000, 1);       // 20000..29999
    const uint16_t l0 = AddLd({{10000, 1000}, {20000, 500}});
    const uint16_t l1 = AddLd({{0, 1000}, {1000, 500}});
    // Identifier 0 repeats l0's identifier and a block size of 0 is unusable. The apply rewrites
    // them as stored 0x8001, which reads as identifier 1, and as 512.
    s_sLive.asLd[l1].wLdId = 0;
    s_sLive.asLd[l1].wBlockSize = 0;
    Apply();
    uint64_t lLast = 0;
    EXPECT_EQ(fw::bGetLogicalDriveCapacity(l0, &lLast), 0xFF);
    EXPECT_EQ(lLast, 1499u);
    EXPECT_EQ(fw::bGetLogicalDriveRank(l0), 0xFF);
    EXPECT_EQ(fw::bGetLogicalDriveRank(l1), 0);
    EXPECT_EQ(fw::bGetLogicalDriveFirstRank(l0), 1);
    EXPECT_EQ(fw::wGetRankSegmentCount(0), 2);
    EXPECT_EQ(fw::wGetRankSegmentCount(1), 1);
    EXPECT_EQ(fw::wGetRankSegmentCount(2), 1);
    EXPECT_EQ(s_sLive.asLd[l1].wLdId, 0x8001);
    EXPECT_EQ(fw::wGetLogicalDriveId(l1), 1);
    EXPECT_EQ(fw::wFindLogicalDriveById(1), l1);
    EXPECT_EQ(fw::wFindLogicalDriveById(0), l0);
    EXPECT_EQ(fw::wFindLogicalDriveById(2), 0xFFFF);   // records never filled carry no identifier
    EXPECT_EQ(fw::fGetConfigApplyOption(), fw::TRUE);   // the repaired identifier is saved
    EXPECT_EQ(s_sLive.asLd[l1].wBlockSize, 512);
    EXPECT_EQ(fw::bGetLogicalDriveState(l0), fw::LD_STATE_AVAILABLE);
    // Record 2 was never filled, so it reads as unavailable, with capacity result 0, a last block
    // of 0 and identifier 0xFFFF. Indexes 512 and 600 lie outside the table.
    EXPECT_EQ(fw::bGetLogicalDriveState(2), fw::LD_STATE_UNAVAILABLE);
    EXPECT_EQ(fw::bGetLogicalDriveState(600), fw::LD_STATE_UNAVAILABLE);
    EXPECT_EQ(fw::bGetLogicalDriveCapacity(2, &lLast), 0);
    EXPECT_EQ(lLast, 0u);
    EXPECT_EQ(fw::wGetLogicalDriveId(2), 0xFFFF);
    EXPECT_EQ(fw::bGetLogicalDriveRank(512), 0xFF);
}

// Each case maps an availability and SAN map state to whether the drive is shown on both
// controllers. Availability 0, 5 and 15 give TRUE and 1, 3 and 12 give FALSE, while SAN map states
// 34 and 35 give TRUE even with 3 or 8.
TEST_F(LdTableTest, BlockSizeAndPresentationRules) {
    AddRank(fw::RAID_LEVEL_5, 4, 128, 100000, 1);
    struct Case {
        uint8_t bAvailability;
        uint8_t bSanMapState;
        uint8_t fBoth;
    };
    const Case asCases[] = {{3, 0, fw::FALSE}, {5, 0, fw::TRUE}, {0, 0, fw::TRUE}, {1, 0, fw::FALSE},
                            {12, 0, fw::FALSE}, {15, 0, fw::TRUE}, {3, 34, fw::TRUE}, {8, 35, fw::TRUE}};
    for (const Case& c : asCases) {
        // The offset uses the drive count before this drive is added, so the drives lie at 0, 100,
        // 200 and onwards in rank 0.
        const uint16_t l = AddLd({{static_cast<uint64_t>(s_sLive.sHeader.wLdCount) * 100, 100}});
        s_sLive.asLd[l].bAvailability = c.bAvailability;
        s_sLive.asLd[l].bSanMapState = c.bSanMapState;
        s_sLive.asLd[l].wBlockSize = 4096;
    }
    Apply();
    for (uint16_t l = 0; l < sizeof(asCases) / sizeof(asCases[0]); l++)
        EXPECT_EQ(fw::bGetLogicalDriveBothControllers(l), asCases[l].fBoth) << l;
    EXPECT_EQ(fw::wGetLogicalDriveBlockSize(0), 4096);
    // 4096-byte blocks are 4096 / 512 = 8 blocks of 512; drive 100 does not exist and reads as 512
    // with factor 1.
    EXPECT_EQ(fw::bGetLogicalDriveBlockFactor(0), 8);
    EXPECT_EQ(fw::wGetLogicalDriveBlockSize(100), 512);
    EXPECT_EQ(fw::bGetLogicalDriveBlockFactor(100), 1);
    EXPECT_EQ(fw::bGetLogicalDriveBothControllers(100), fw::FALSE);
}

// The apply clamps the drive count of 5000 to 512 and the segment count of 200 to 16. The other
// oversized header counts are only checked for not stopping the apply.
TEST_F(LdTableTest, OversizedStoredCountsAreClamped) {
    AddRank(fw::RAID_LEVEL_5, 4, 128, 100000, 1);
    const uint16_t l = AddLd({{0, 1000}});
    s_sLive.asLd[l].bSegmentCount = 200;
    s_sLive.sHeader.wLdCount = 5000;
    s_sLive.sHeader.wBadBlockCount = 60000;
    s_sLive.sHeader.wSanMapCount = 60000;
    s_sLive.sHeader.wSpareCount = 300;
    s_sLive.sHeader.wPrRecordCount = 9000;
    Apply();
    EXPECT_EQ(fw::wGetLogicalDriveCount(), 512);
    EXPECT_EQ(fw::bGetLogicalDriveSegmentCount(l), 16);
}

}  // namespace
}  // namespace rank_ld_table_test
}  // namespace
}  // namespace cfgtest
