// Array and logical drive operations on the scratch image: the geometry a
// request gets, what is refused, and what deletions and expansions carry
// along.
#include <string>
#include <vector>

#include "config/address_translation.h"
#include "config/array_operations.h"
#include "config/bad_blocks.h"
#include "config/config_flags.h"
#include "config/config_state.h"
#include "config/ld_operations.h"
#include "config/san_lun_map.h"
#include "config/spares_wwn.h"
#include "harness/config_test.h"

namespace cfgtest {

using namespace harness;

namespace {
namespace array_ld_operations_test {
namespace {

// 8 << 20 is 8388608 blocks, so the last block address is 8388607. At 512 bytes per block that is
// 4 GiB.
constexpr uint32_t kDriveLastLba = (8u << 20) - 1;   // a 4 GiB drive
// 8339456 is 509 × 16384, 49152 blocks short of the drive's 8388608. Geometry and capacity checks
// below multiply this by the number of data drives.
constexpr uint32_t kMember = 8339456;                // its member size

// Only the last byte varies, so drive numbers 1..255 each get a distinct WWN.
Wwn DriveWwn(uint8_t n) { return Wwn{{0x50, 0x00, 0xC5, 0x00, 0x11, 0x22, 0x00, n}}; }

class OperationsTest : public ConfigTest {
protected:
    // The base setup runs first, then the drive tables are emptied. The live image is copied into
    // the scratch image last, so every operation test starts its scratch image from the live one.
    // The work buffer is a fixture member, so it stays valid for the whole test.
    void SetUp() override {
        ConfigTest::SetUp();
        fw::SetConfigWorkBuffer(m_abWork);
        fw::ResetConfigStartFlags();
        fw::InitSASDeviceList(fw::pGetSASDriveInfoList());
        fw::ClearDriveInfoList(fw::pGetDriveInfoList());
        std::memset(fw::pGetDriveAddressList(), 0, sizeof(fw::DRIVE_ADDRESS_LIST));
        fw::CopyConfigImage(&s_sLive, &s_sScratch);
    }
    // Drives 1..n of the given last block address, on the SAS side.
    void AddDrives(uint8_t bCount, uint32_t dLastLba = kDriveLastLba) {
        // Drives are numbered from 1, matching the last byte of DriveWwn.
        for (uint8_t n = 1; n <= bCount; ++n) AddDrive(n, dLastLba);
    }
    void AddDrive(uint8_t n, uint32_t dLastLba = kDriveLastLba) {
        AddPresentDrive(DriveWwn(n), n);
        fw::DRIVE_INFO* ps = nullptr;
        uint8_t bIndex = 0;
        // The lookup by WWN finds the entry just added so its capacity can be overwritten with the
        // requested last block address. A failed ASSERT here returns only from this helper.
        ASSERT_EQ(fw::fFindDriveByWWN(DriveWwn(n).ab, &ps, &bIndex), fw::TRUE);
        ps->dCapacity = dLastLba;
    }
    // Builds a creation request: bParityCount carries the sub-rank count, the name is all spaces
    // (a zero byte in it is refused, see MembersMustBeUsableDistinctDrives), and at most 16 member
    // WWNs are copied.
    static fw::CONFIG_RANK_RECORD Request(uint8_t bLevel, const std::vector<uint8_t>& abDrives, uint16_t wChunk = 256,
                                          uint8_t bSubRanks = 0) {
        fw::CONFIG_RANK_RECORD s{};
        s.bRaidLevel = bLevel;
        s.bDriveCount = static_cast<uint8_t>(abDrives.size());
        s.wChunkSize = wChunk;
        s.bParityCount = bSubRanks;
        s.fCacheFlushArray = fw::FALSE;
        s.fInitialized = fw::FALSE;
        s.wWriteThreshold = 5;
        std::memset(s.acArrayName, ' ', sizeof s.acArrayName);
        for (size_t m = 0; m < abDrives.size() && m < 16; ++m) std::memcpy(s.aabMemberWwn[m], DriveWwn(abDrives[m]).ab, 8);
        return s;
    }
    static const fw::CONFIG_IMAGE& Scratch() { return s_sScratch; }
    uint8_t Create(uint8_t bLevel, const std::vector<uint8_t>& abDrives, uint16_t wChunk = 256, uint8_t bSubRanks = 0) {
        const fw::CONFIG_RANK_RECORD s = Request(bLevel, abDrives, wChunk, bSubRanks);
        return fw::CreateArray(&s);
    }
    // Every logical drive made this way uses 512-byte blocks, flags 0x0F and no name.
    static uint8_t CreateLd(uint16_t wUnits, uint16_t wExtent = fw::ANY_EXTENT) {
        return fw::CreateLogicalDrive(wUnits, wExtent, 512, 0x0F, nullptr);
    }
    // The index of the first free extent on the array.
    static uint16_t ExtentOn(uint16_t wRank) {
        static fw::SEGMENT_MAP s_sMap;
        fw::BuildLdFreeSpaceMap(&s_sScratch, fw::FALSE, &s_sMap);
        uint16_t e = 0;
        while (e < s_sMap.dEntryCount && s_sMap.asEntry[e].wRank != wRank) ++e;
        return e;
    }
    // Each segment's lLastOffset must equal lEnd − lStart, which is the invariant every create and
    // expand is checked against.
    static void ExpectSegmentsInStep(uint16_t wLd) {
        const fw::CONFIG_LD_RECORD& s = Scratch().asLd[wLd];
        for (uint32_t i = 0; i < s.bSegmentCount; ++i)
            EXPECT_EQ(s.asSegment[i].lEnd - s.asSegment[i].lStart, s.asSegment[i].lLastOffset) << wLd << "/" << i;
    }

    // Handed to SetConfigWorkBuffer in SetUp.
    uint8_t m_abWork[32768] = {};
};

// ---- CreateArray ----

struct GeometryCase {
    const char* pszName;
    uint8_t bLevel;
    uint8_t bDrives;
    uint16_t wChunk;
    uint8_t bSubRanks;
    // bResult is 0 for a refused request and STATUS_OK for an accepted one. The remaining fields
    // are read only when the request is accepted.
    uint8_t bResult;
    uint16_t wStoredChunk;
    uint8_t bParity;
    uint32_t dDataDrives;
};

class CreateGeometryTest : public OperationsTest, public ::testing::WithParamInterface<GeometryCase> {};

// A refused request must leave the array count at 0. An accepted one is checked against its stored
// chunk, parity count, stripe size and capacity. For Raid5ThreeDrives the stripe is 2 × 128 × 512
// = 131072 bytes and the capacity is 2 × kMember blocks.
TEST_P(CreateGeometryTest, RequestGivesItsGeometryOrIsRefused) {
    const GeometryCase& c = GetParam();
    AddDrives(16);
    std::vector<uint8_t> abDrives;
    for (uint8_t n = 1; n <= c.bDrives; ++n) abDrives.push_back(n);
    ASSERT_EQ(Create(c.bLevel, abDrives, c.wChunk, c.bSubRanks), c.bResult);
    if (c.bResult != fw::STATUS_OK) {
        EXPECT_EQ(Scratch().sHeader.wRankCount, 0);
        return;
    }
    const fw::CONFIG_RANK_RECORD& s = Scratch().asRank[0];
    EXPECT_EQ(s.wChunkSize, c.wStoredChunk);
    EXPECT_EQ(s.bParityCount, c.bParity);
    EXPECT_EQ(s.dStripeSize, c.dDataDrives * c.wStoredChunk * 512u);
    // Capacity counts data drives only: the total drives minus the parity count, or half the
    // drives for RAID 10.
    EXPECT_EQ(s.lLastOffset + 1, uint64_t{kMember} * c.dDataDrives);
    EXPECT_EQ(s.wCapacityGb, uint64_t{kMember} * c.dDataDrives / fw::CAPACITY_UNIT_BLOCKS);
    for (uint8_t m = 0; m < c.bDrives; ++m) EXPECT_EQ(s.abMemberState[m], 0);
}

// These cases show the stored chunk is not always the requested one: RAID 0 with 2 drives stores
// 512 and with 3 stores 256, and RAID 10 stores 512. RAID 50 needs the drive count to divide by
// the sub-ranks: 9 by 3 gives 3 parity and 6 data, while 8 by 3 is refused. A 16 × 4096 =
// 65536-block row is refused, but 15 × 4096 = 61440 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Levels, CreateGeometryTest,
    ::testing::Values(
        GeometryCase{"Raid5TwoDrives", fw::RAID_LEVEL_5, 2, 128, 0, 0, 0, 0, 0},
        GeometryCase{"Raid5ThreeDrives", fw::RAID_LEVEL_5, 3, 128, 0, fw::STATUS_OK, 128, 1, 2},
        GeometryCase{"Raid0TwoDrivesTakeChunk512", fw::RAID_LEVEL_0, 2, 128, 0, fw::STATUS_OK, 512, 0, 2},
        GeometryCase{"Raid0ThreeDrivesTakeChunk256", fw::RAID_LEVEL_0, 3, 128, 0, fw::STATUS_OK, 256, 0, 3},
        GeometryCase{"Raid10FourDrives", fw::RAID_LEVEL_10, 4, 128, 0, fw::STATUS_OK, 512, 0, 2},
        GeometryCase{"Raid10OddDrives", fw::RAID_LEVEL_10, 3, 256, 0, 0, 0, 0, 0},
        GeometryCase{"Raid6ThreeDrives", fw::RAID_LEVEL_6, 3, 256, 0, 0, 0, 0, 0},
        GeometryCase{"Raid6FourDrives", fw::RAID_LEVEL_6, 4, 256, 0, fw::STATUS_OK, 256, 2, 2},
        GeometryCase{"Raid50EightByThree", fw::RAID_LEVEL_50, 8, 256, 3, 0, 0, 0, 0},
        GeometryCase{"Raid50NineByThree", fw::RAID_LEVEL_50, 9, 256, 3, fw::STATUS_OK, 256, 3, 6},
        GeometryCase{"Raid50SixSubRanks", fw::RAID_LEVEL_50, 12, 256, 6, 0, 0, 0, 0},
        GeometryCase{"LevelNFiveDrives", fw::RAID_LEVEL_N, 5, 256, 2, fw::STATUS_OK, 256, 2, 3},
        GeometryCase{"OddChunk", fw::RAID_LEVEL_5, 4, 300, 0, 0, 0, 0, 0},
        // The RAID engine keeps a row's data blocks in 16 bits.
        GeometryCase{"RowOf65536Blocks", fw::RAID_LEVEL_0, 16, 4096, 0, 0, 0, 0, 0},
        GeometryCase{"RowOf61440Blocks", fw::RAID_LEVEL_5, 16, 4096, 0, fw::STATUS_OK, 4096, 1, 15}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(OperationsTest, CapacityReserveAndDriveSizesDecideTheMemberSize) {
    // 201 keeps a thousandth, raised to the smallest member size.
    AddDrives(6);
    // Reserve 200 is refused. 201 gives each member MIN_MEMBER_BLOCKS, so the two data drives hold
    // 2 × MIN_MEMBER_BLOCKS.
    fw::CONFIG_RANK_RECORD s = Request(fw::RAID_LEVEL_5, {1, 2, 3});
    s.bCapacityReserve = 200;
    EXPECT_EQ(fw::CreateArray(&s), 0);
    s.bCapacityReserve = 201;
    ASSERT_EQ(fw::CreateArray(&s), fw::STATUS_OK);
    EXPECT_EQ(Scratch().asRank[0].lLastOffset + 1, 2u * fw::MIN_MEMBER_BLOCKS);
    s = Request(fw::RAID_LEVEL_5, {4, 5, 6});
    s.bCapacityReserve = 150;   // half a percent held back
    ASSERT_EQ(fw::CreateArray(&s), fw::STATUS_OK);
    // Reserve 150 holds back 50 in 10000, and the result is then rounded down to a multiple of
    // 16384. Here 8339456 × 9950 / 10000 = 8297758, and 8297758 / 16384 = 506, so the member size
    // is 506 × 16384 = 8290304.
    const uint64_t lMember = (uint64_t{kMember} * (10000 - 50) / 10000) / 16384 * 16384;
    EXPECT_EQ(Scratch().asRank[1].lLastOffset + 1, 2 * lMember);
    // The second array follows the first in the internal address space.
    EXPECT_EQ(Scratch().asRank[1].lStartAddress, Scratch().asRank[0].lLastOffset + 1);
}

TEST_F(OperationsTest, DrivesTooSmallForTheSmallestArrayAreRefused) {
    // The smallest usable drive is one member of MIN_MEMBER_BLOCKS plus MEMBER_END_RESERVE. A
    // drive one block smaller, like drive 3, is refused, and so is drive 4 at 1000 blocks.
    const uint32_t dSmallest = fw::MIN_MEMBER_BLOCKS + fw::MEMBER_END_RESERVE;
    AddDrive(1, dSmallest);
    AddDrive(2, dSmallest);
    AddDrive(3, dSmallest - 1);
    AddDrive(4, 1000);
    EXPECT_EQ(Create(fw::RAID_LEVEL_0, {1, 4}), 0);
    EXPECT_EQ(Create(fw::RAID_LEVEL_0, {1, 3}), 0);
    ASSERT_EQ(Create(fw::RAID_LEVEL_0, {1, 2}), fw::STATUS_OK);
    EXPECT_EQ(Scratch().asRank[0].lLastOffset + 1, 2u * fw::MIN_MEMBER_BLOCKS);
    // The cache flush area needs its own room on top.
    AddDrive(5, dSmallest);
    AddDrive(6, dSmallest);
    fw::CONFIG_RANK_RECORD s = Request(fw::RAID_LEVEL_10, {5, 6});
    s.fCacheFlushArray = fw::TRUE;
    // On the same smallest drives, a cache flush array is refused.
    EXPECT_EQ(fw::CreateArray(&s), 0);
}

TEST_F(OperationsTest, TheCacheFlushAreaComesOffEveryMember) {
    AddDrives(2);
    fw::CONFIG_RANK_RECORD s = Request(fw::RAID_LEVEL_10, {1, 2});
    s.fCacheFlushArray = fw::TRUE;
    ASSERT_EQ(fw::CreateArray(&s), fw::STATUS_OK);
    const fw::CONFIG_RANK_RECORD& r = Scratch().asRank[0];
    EXPECT_EQ(r.fCacheFlushArray, fw::TRUE);
    EXPECT_EQ(Scratch().sHeader.fCacheFlushArraySet, fw::TRUE);
    EXPECT_EQ(Scratch().sHeader.wCacheFlushArray, 0);
    // The mirror has one data drive, so its capacity is one member less CACHE_FLUSH_AREA_BLOCKS.
    // The header also records array 0 as the flush array.
    EXPECT_EQ(r.lLastOffset + 1, uint64_t{kMember - fw::CACHE_FLUSH_AREA_BLOCKS});
}

TEST_F(OperationsTest, MembersMustBeUsableDistinctDrives) {
    AddDrives(5);
    // Each request below differs in one field from an accepted one and must be refused: a repeated
    // drive, drive 9 which was never added, a zero byte in the name, cache policy 0x80, and
    // fInitialized set to 7.
    fw::CONFIG_RANK_RECORD s = Request(fw::RAID_LEVEL_5, {1, 2, 2});
    EXPECT_EQ(fw::CreateArray(&s), 0);   // one drive twice
    s = Request(fw::RAID_LEVEL_5, {1, 2, 9});
    EXPECT_EQ(fw::CreateArray(&s), 0);   // not in the drive table
    s = Request(fw::RAID_LEVEL_5, {1, 2, 3});
    s.acArrayName[4] = 0;
    EXPECT_EQ(fw::CreateArray(&s), 0);
    s = Request(fw::RAID_LEVEL_5, {1, 2, 3});
    s.bCachePolicy = 0x80;
    EXPECT_EQ(fw::CreateArray(&s), 0);
    s.bCachePolicy = 0x33;
    s.fInitialized = 7;
    EXPECT_EQ(fw::CreateArray(&s), 0);
    s.fInitialized = fw::TRUE;
    ASSERT_EQ(fw::CreateArray(&s), fw::STATUS_OK);
    // Bit 5 never stays; single controller mode asks for bit 1.
    EXPECT_EQ(Scratch().asRank[0].bCachePolicy, 0x13);
    // A request with fInitialized exactly TRUE stores an init state of 1.
    EXPECT_EQ(Scratch().asRank[0].bInitState, 1);
    // An in-service member of an existing array is refused.
    EXPECT_EQ(Create(fw::RAID_LEVEL_0, {3, 4}), 0);
    // A one-drive mirror only in line-power mode.
    EXPECT_EQ(Create(fw::RAID_LEVEL_10, {5}), 0);
}

TEST_F(OperationsTest, AMemberNotInServiceMovesToTheNewArrayOnlyWhenItIsMade) {
    AddDrives(6);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), fw::STATUS_OK);
    // Drive 3 is marked missing in array 0. It may join the new array, but array 0 must lose it
    // only once the creation succeeds.
    s_sScratch.asRank[0].abMemberState[2] = fw::MEMBER_STATE_MISSING;
    fw::CONFIG_RANK_RECORD s = Request(fw::RAID_LEVEL_5, {4, 5, 3});
    s.bCapacityReserve = 200;
    // The refused attempt leaves drive 3's WWN in array 0 untouched.
    EXPECT_EQ(fw::CreateArray(&s), 0);
    EXPECT_EQ(std::memcmp(Scratch().asRank[0].aabMemberWwn[2], DriveWwn(3).ab, 8), 0);
    s.bCapacityReserve = 0;
    ASSERT_EQ(fw::CreateArray(&s), fw::STATUS_OK);
    // After success the old slot's WWN is cleared to zero and drive 3 sits in the new array's
    // member slot 2.
    EXPECT_EQ(fw::fIsNonZeroWwn(Scratch().asRank[0].aabMemberWwn[2]), fw::FALSE);
    EXPECT_EQ(std::memcmp(Scratch().asRank[1].aabMemberWwn[2], DriveWwn(3).ab, 8), 0);
}

TEST_F(OperationsTest, Record63IsNotCreatedWhileAnExpansionHoldsIt) {
    AddDrives(3);
    // With 63 arrays defined, record 63 is the next free one. An active expansion keeps it from
    // being used for a new array; once the expansion is cleared it is taken, and a 65th array is
    // refused.
    s_sScratch.sHeader.wRankCount = 63;
    s_sScratch.sHeader.fExpansionActive = fw::TRUE;
    EXPECT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), 0);
    s_sScratch.sHeader.fExpansionActive = fw::FALSE;
    EXPECT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), fw::STATUS_OK);
    EXPECT_EQ(Scratch().sHeader.wRankCount, 64);
    EXPECT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), 0);
}

// ---- DeleteArray and ExpandArray ----

TEST_F(OperationsTest, DeletingAnArrayMovesWhatLiesAboveIt) {
    // Three arrays, one logical drive each, a bad block on array 2, spares dedicated to arrays 1
    // and 2, and a SAN mapping naming LDs 1 and 2. Deleting array 1 must shift or drop each of
    // these.
    AddDrives(9);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), fw::STATUS_OK);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {4, 5, 6}), fw::STATUS_OK);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {7, 8, 9}), fw::STATUS_OK);
    ASSERT_EQ(CreateLd(2), fw::STATUS_OK);                  // on array 0
    // One logical drive on each array.
    for (uint16_t r = 1; r < 3; ++r) ASSERT_EQ(CreateLd(2, ExtentOn(r)), fw::STATUS_OK);
    const uint64_t lArray2Start = Scratch().asRank[2].lStartAddress;
    const uint64_t lLd2Start = Scratch().asLd[2].asSegment[0].lStart;
    fw::BAD_BLOCK_ENTRY& sBad = s_sScratch.asBadBlock[0];
    fw::SetBadBlockEntry(&sBad, lArray2Start + 100, 2, 4);
    s_sScratch.sHeader.wBadBlockCount = 1;
    s_sScratch.sHeader.wSpareCount = 2;
    s_sScratch.asSpare[0].bDedicatedRank = 1;
    s_sScratch.asSpare[1].bDedicatedRank = 2;
    fw::SAN_LUN_MAP_ENTRY sMap;
    fw::InitSanLunMapRequest(&sMap);
    sMap.bHostType = 2;
    sMap.wMapControllerLun = 0xFFFF;
    sMap.awLunMap[0] = 1;
    sMap.awLunMap[1] = 0x7802;
    std::memset(sMap.acMapName, 'M', 32);
    ASSERT_EQ(fw::CreateSanLunMapping(&sMap), fw::STATUS_OK);

    fw::DeleteArray(1);
    const fw::CONFIG_IMAGE& s = Scratch();
    ASSERT_EQ(s.sHeader.wRankCount, 2);
    EXPECT_EQ(s.asRank[1].bRankNumber, 1);
    // The former array 2 now starts right after array 0, and its members came along with it.
    EXPECT_EQ(s.asRank[1].lStartAddress, s.asRank[0].lStartAddress + s.asRank[0].lLastOffset + 1);
    EXPECT_EQ(std::memcmp(s.asRank[1].aabMemberWwn[0], DriveWwn(7).ab, 8), 0);
    EXPECT_EQ(s.asRank[2].bDriveCount, 0);
    // Its logical drive went; the one above moved down with its array.
    ASSERT_EQ(s.sHeader.wLdCount, 2);
    // lDown is how far the former array 2 moved. Its logical drive's segment must move down by the
    // same amount.
    const uint64_t lDown = lArray2Start - s.asRank[1].lStartAddress;
    EXPECT_EQ(s.asLd[1].asSegment[0].lStart, lLd2Start - lDown);
    EXPECT_EQ(s.asLd[1].wLdNumber, 1);
    // The mapping naming deleted LD 1 becomes 0xFFFF, and 0x7802 naming LD 2 becomes 0x7801.
    EXPECT_EQ(s.asSanMap[0].awLunMap[0], 0xFFFF);
    EXPECT_EQ(s.asSanMap[0].awLunMap[1], 0x7801);
    // The bad block keeps its offset of 100 into the moved array and takes its new array number 1.
    EXPECT_EQ(fw::lGetBadBlockEntryStart(&s.asBadBlock[0]), s.asRank[1].lStartAddress + 100);
    EXPECT_EQ(s.asBadBlock[0].bRank, 1);
    // A spare dedicated to the deleted array becomes global, and the one for array 2 is renumbered
    // to 1.
    EXPECT_EQ(s.asSpare[0].bDedicatedRank, fw::GLOBAL_SPARE);
    EXPECT_EQ(s.asSpare[1].bDedicatedRank, 1);
    EXPECT_EQ(fw::fGetWriteBackCheckEnable(), fw::TRUE);
    EXPECT_EQ(fw::fGetArrayDeletedFlag(), fw::TRUE);
    // Its members are unassigned drives again.
    uint8_t bSlot = 0;
    // Drives 4..6, the deleted array's members, must be found in the unassigned slot table again.
    for (uint8_t n = 4; n <= 6; ++n) EXPECT_EQ(fw::fFindDriveSlot(n, &bSlot), fw::TRUE) << int(n);
}

TEST_F(OperationsTest, ExpandingAnArrayKeepsItsOldGeometryInRecord63) {
    AddDrives(7);
    // Drive 8 is one block short of kMember plus MEMBER_END_RESERVE, and drive 9 fits exactly.
    AddDrive(8, kMember + fw::MEMBER_END_RESERVE - 1);
    AddDrive(9, kMember + fw::MEMBER_END_RESERVE);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), fw::STATUS_OK);
    ASSERT_EQ(Create(fw::RAID_LEVEL_0, {4, 5}), fw::STATUS_OK);
    ASSERT_EQ(CreateLd(2, ExtentOn(1)), fw::STATUS_OK);
    const uint64_t lLdStart = Scratch().asLd[0].asSegment[0].lStart;

    fw::EXPANSION_REQUEST sRequest{};
    sRequest.bArray = 0;
    sRequest.bAddDrives = 1;
    sRequest.fAddSubRanks = fw::FALSE;
    std::memcpy(sRequest.aabWwn[0], DriveWwn(8).ab, 8);
    // The first request adds drive 8 and is refused for size. The second asks for one more
    // sub-rank with a single drive and is refused. The third adds drive 9 with no sub-rank and is
    // accepted.
    EXPECT_EQ(fw::ExpandArray(&sRequest), 0);   // one block short of the copy's room
    std::memcpy(sRequest.aabWwn[0], DriveWwn(9).ab, 8);
    sRequest.fAddSubRanks = fw::TRUE;
    sRequest.bAddSubRanks = 1;
    EXPECT_EQ(fw::ExpandArray(&sRequest), 0);   // a sub-rank is three drives here
    sRequest.fAddSubRanks = fw::FALSE;
    const fw::CONFIG_RANK_RECORD sOld = Scratch().asRank[0];
    ASSERT_EQ(fw::ExpandArray(&sRequest), fw::STATUS_OK);
    const fw::CONFIG_IMAGE& s = Scratch();
    // Record 63 must hold a byte-for-byte copy of array 0 as it was before the expansion.
    EXPECT_EQ(std::memcmp(&s.asRank[63], &sOld, sizeof sOld), 0);
    EXPECT_EQ(s.asRank[0].bDriveCount, 4);
    EXPECT_EQ(s.asRank[0].bInitState, 3);
    // Four RAID 5 drives give three data drives, so the capacity becomes 3 × kMember. The gain of
    // kMember shifts array 1 and its logical drive upward.
    EXPECT_EQ(s.asRank[0].lLastOffset + 1, 3ull * kMember);
    EXPECT_EQ(s.sHeader.fExpansionActive, fw::TRUE);
    EXPECT_EQ(s.sHeader.bExpansionArray, 0);
    // The later array and its logical drive move up by what was gained.
    EXPECT_EQ(s.asRank[1].lStartAddress, s.asRank[0].lLastOffset + 1);
    EXPECT_EQ(s.asLd[0].asSegment[0].lStart, lLdStart + kMember);
    ExpectSegmentsInStep(0);
    // One expansion at a time.
    std::memcpy(sRequest.aabWwn[0], DriveWwn(6).ab, 8);
    sRequest.bArray = 1;
    // With an expansion already active, expanding array 1 is refused.
    EXPECT_EQ(fw::ExpandArray(&sRequest), 0);
}

// ---- logical drives ----

TEST_F(OperationsTest, ALogicalDriveIsPlacedOnWholeStripeRows) {
    AddDrives(3);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), fw::STATUS_OK);
    // The array's free space in capacity units. One unit more than that is refused, and so is
    // zero.
    const uint16_t wFree = static_cast<uint16_t>((2ull * kMember) / fw::CAPACITY_UNIT_BLOCKS);
    EXPECT_EQ(CreateLd(wFree + 1), 0);
    EXPECT_EQ(CreateLd(0), 0);
    char acName[32];
    std::memset(acName, 'N', 32);
    acName[31] = 0;
    // A name ending in a zero byte, given with flags 0, is refused.
    EXPECT_EQ(fw::CreateLogicalDrive(2, fw::ANY_EXTENT, 512, 0, acName), 0);
    // The drive is accepted with 520-byte blocks and flags 0x21, yet it stores 512, availability
    // 0x01 and an all-space name.
    ASSERT_EQ(fw::CreateLogicalDrive(2, fw::ANY_EXTENT, 520, 0x21, nullptr), fw::STATUS_OK);
    const fw::CONFIG_LD_RECORD& s = Scratch().asLd[0];
    EXPECT_EQ(s.wBlockSize, 512);
    EXPECT_EQ(s.bAvailability, 0x01);
    EXPECT_EQ(std::string(s.acLdName, 32), std::string(32, ' '));
    EXPECT_EQ(s.wDefaultLun, 0);
    EXPECT_EQ(s.wLdId, 0x8000);
    const uint64_t lRow = Scratch().asRank[0].dStripeSize / 512;
    // The segment covers whole stripe rows (131072 / 512 = 256 blocks each) and at least the two
    // units asked for.
    EXPECT_EQ((s.asSegment[0].lLastOffset + 1) % lRow, 0u);
    EXPECT_GE(s.asSegment[0].lLastOffset + 1, 2ull * fw::CAPACITY_UNIT_BLOCKS);
    ExpectSegmentsInStep(0);
    // A second one follows it and takes the next LUN and identifier.
    ASSERT_EQ(fw::CreateLogicalDrive(1, fw::ANY_EXTENT, 512, fw::LD_INTERNAL_USE, nullptr), fw::STATUS_OK);
    // The second logical drive starts right after the first one's end, and takes LUN 1 and
    // identifier 0x8001.
    EXPECT_EQ(Scratch().asLd[1].asSegment[0].lStart, s.asSegment[0].lEnd + 1);
    EXPECT_EQ(Scratch().asLd[1].wDefaultLun, 1);
    EXPECT_EQ(Scratch().asLd[1].bLdUseFlags, fw::LD_INTERNAL_USE);
    EXPECT_EQ(Scratch().asLd[1].wLdId, 0x8001);
}

TEST_F(OperationsTest, TheLastSegmentNeverPassesItsExtent) {
    AddDrives(5);
    // Rows of 5 x 128 blocks do not divide a capacity unit: one unit ends
    // 128 blocks into its last row.
    ASSERT_EQ(Create(fw::RAID_LEVEL_0, {1, 2, 3, 4, 5}, 128), fw::STATUS_OK);
    const uint64_t U = fw::CAPACITY_UNIT_BLOCKS;
    ASSERT_EQ(Scratch().asRank[0].dStripeSize / 512, 640u);
    // A logical drive further on leaves a free extent of one unit and 64
    // blocks in front of it: too short for the rounded unit.
    const auto Blocker = [](uint64_t lStart) {
        fw::CONFIG_LD_RECORD& s = s_sScratch.asLd[0];
        s = fw::CONFIG_LD_RECORD{};
        s.bSegmentCount = 1;
        s.wDefaultLun = 9;
        s.wLdId = 0x8009;
        s.asSegment[0].lStart = lStart;
        s.asSegment[0].lEnd = s_sScratch.asRank[0].lLastOffset;
        s.asSegment[0].lLastOffset = s.asSegment[0].lEnd - lStart;
        s_sScratch.sHeader.wLdCount = 1;
    };
    Blocker(U + 64);
    // One unit rounded up to whole rows no longer fits in U + 64 blocks, so the request is
    // refused.
    EXPECT_EQ(CreateLd(1), 0);
    // With a little more room it fits, and takes the rest of its extent
    // since less than a unit would stay free.
    Blocker(U + 1000);
    ASSERT_EQ(CreateLd(1), fw::STATUS_OK);
    EXPECT_EQ(Scratch().asLd[1].asSegment[0].lStart, 0u);
    // The leftover after one rounded unit would be less than a unit, so the new drive takes the
    // whole extent, 0 through U + 999.
    EXPECT_EQ(Scratch().asLd[1].asSegment[0].lEnd, U + 999);
    ExpectSegmentsInStep(1);
}

TEST_F(OperationsTest, ExpandingALogicalDriveGrowsItsLastSegmentOrAddsOne) {
    AddDrives(6);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), fw::STATUS_OK);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {4, 5, 6}), fw::STATUS_OK);
    ASSERT_EQ(CreateLd(2), fw::STATUS_OK);
    // 0xFFFF units are refused. 3 units from the extent right behind the drive grow its single
    // segment, from 2 units to 5.
    EXPECT_EQ(fw::ExpandLogicalDrive(0, 0, 0xFFFF), 0);
    ASSERT_EQ(fw::ExpandLogicalDrive(0, 0, 3), fw::STATUS_OK);   // right behind it
    EXPECT_EQ(Scratch().asLd[0].bSegmentCount, 1);
    EXPECT_EQ(Scratch().asLd[0].wCapacityGb, 5);
    EXPECT_EQ(Scratch().asLd[0].asSegment[0].wSizeGb, 5);
    ExpectSegmentsInStep(0);
    // Space on the second array cannot extend the last segment, so a second segment is added and
    // the total becomes 7.
    ASSERT_EQ(fw::ExpandLogicalDrive(0, ExtentOn(1), 2), fw::STATUS_OK);   // on the other array
    EXPECT_EQ(Scratch().asLd[0].bSegmentCount, 2);
    EXPECT_EQ(Scratch().asLd[0].wCapacityGb, 7);
    ExpectSegmentsInStep(0);
    // No more than 65535 units, no 17th segment.
    s_sScratch.asLd[0].wCapacityGb = 65535;
    EXPECT_EQ(fw::ExpandLogicalDrive(0, 0, 1), 0);
    s_sScratch.asLd[0].wCapacityGb = 7;
    s_sScratch.asLd[0].bSegmentCount = 16;
    EXPECT_EQ(fw::ExpandLogicalDrive(0, 0, 1), 0);
}

TEST_F(OperationsTest, The512thLogicalDriveTakesTheControllerLunAway) {
    AddDrives(3);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), fw::STATUS_OK);
    // 511 logical drives without segments on LUNs 0..510 except 5.
    for (uint16_t l = 0; l < 511; ++l) {
        s_sScratch.asLd[l].wLdNumber = l;
        s_sScratch.asLd[l].wDefaultLun = l < 5 ? l : static_cast<uint16_t>(l + 1);
        s_sScratch.asLd[l].wLdId = static_cast<uint16_t>(0x8000 | l);
    }
    s_sScratch.sHeader.wLdCount = 511;
    s_sScratch.sHeader.wControllerLun = 5;
    ASSERT_EQ(CreateLd(1), fw::STATUS_OK);
    // The 512th drive takes LUN 5 and leaves the controller with no LUN (0xFFFF). A 513th drive is
    // refused.
    EXPECT_EQ(Scratch().sHeader.wControllerLun, 0xFFFF);
    EXPECT_EQ(Scratch().asLd[511].wDefaultLun, 5);
    EXPECT_EQ(Scratch().asLd[511].wLdId, 0x8000 | 511);
    EXPECT_EQ(CreateLd(1), 0);
}

TEST_F(OperationsTest, ANewLogicalDriveOnTheControllerLunMovesIt) {
    AddDrives(3);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), fw::STATUS_OK);
    // The first drive takes LUN 0. The second wants LUN 1, held by the controller, so the
    // controller LUN moves on to 2.
    s_sScratch.sHeader.wControllerLun = 1;
    ASSERT_EQ(CreateLd(1), fw::STATUS_OK);
    EXPECT_EQ(Scratch().sHeader.wControllerLun, 1);
    ASSERT_EQ(CreateLd(1), fw::STATUS_OK);
    EXPECT_EQ(Scratch().asLd[1].wDefaultLun, 1);
    EXPECT_EQ(Scratch().sHeader.wControllerLun, 2);
}

TEST_F(OperationsTest, DeletingALogicalDriveRenumbersTheMappings) {
    AddDrives(3);
    ASSERT_EQ(Create(fw::RAID_LEVEL_5, {1, 2, 3}), fw::STATUS_OK);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(CreateLd(1), fw::STATUS_OK);
    fw::SAN_LUN_MAP_ENTRY sMap;
    fw::InitSanLunMapRequest(&sMap);
    sMap.bHostType = 2;
    sMap.wMapControllerLun = 0xFFFF;
    // Mapping A names LDs 4 and 8 in one entry, while mapping B names only LD 3.
    sMap.awLunMap[0] = 0x0804;
    std::memset(sMap.acMapName, 'A', 32);
    ASSERT_EQ(fw::CreateSanLunMapping(&sMap), fw::STATUS_OK);
    sMap.awLunMap[0] = 3;
    sMap.abPortWwn[0] = 1;
    std::memset(sMap.acMapName, 'B', 32);
    ASSERT_EQ(fw::CreateSanLunMapping(&sMap), fw::STATUS_OK);
    // Deleting LD 3 shifts LD 4 down to 3. A's entry becomes 0x0803 and B, left empty, is removed.
    fw::DeleteLogicalDrive(3, fw::FALSE, fw::TRUE);
    const fw::CONFIG_IMAGE& s = Scratch();
    EXPECT_EQ(s.sHeader.wLdCount, 4);
    EXPECT_EQ(s.asLd[3].wLdNumber, 3);
    EXPECT_EQ(s.asLd[4].bSegmentCount, 0);
    // The mapping that named only the deleted drive is gone.
    ASSERT_EQ(s.sHeader.wSanMapCount, 1);
    EXPECT_EQ(s.asSanMap[0].awLunMap[0], 0x0803);
    EXPECT_EQ(fw::fGetWriteBackCheckEnable(), fw::TRUE);
    // Truncating removes it and every later one.
    fw::DeleteLogicalDrive(1, fw::TRUE, fw::TRUE);
    EXPECT_EQ(s.sHeader.wLdCount, 1);
    EXPECT_EQ(s.sHeader.wSanMapCount, 0);
}

}  // namespace
}  // namespace array_ld_operations_test
}  // namespace
}  // namespace cfgtest
