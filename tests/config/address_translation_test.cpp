// The segment map and the translation of internal addresses back to
// logical drive blocks, with the address look-ups in an image.
#include "config/address_translation.h"
#include "config/ld_table.h"
#include "config/spares_wwn.h"
#include "harness/config_test.h"

namespace cfgtest {

using namespace harness;

namespace {
namespace address_translation_test {
namespace {

class AddressTranslationTest : public ConfigTest {
protected:
    // Used after the arrays and logical drives are added: it presents every drive and applies the
    // stored settings, before any test reads the segment map or translates an address.
    void Apply() {
        PresentAllExcept();
        fw::ApplyStoredSettings(fw::FALSE, fw::TRUE);
    }
};

TEST_F(AddressTranslationTest, RoundTripsOverEverySegmentBoundary) {
    AddRank(fw::RAID_LEVEL_5, 3, 128, 10000, 1);   // 0..9999
    AddRank(fw::RAID_LEVEL_5, 3, 128, 10000, 1);   // 10000..19999
    // The segments of the two logical drives are interleaved across both arrays, and none of them
    // touch each other, so every segment has its own boundary.
    const std::vector<Segment> aLd0 = {{0, 1000}, {5000, 500}, {12000, 3000}};
    const std::vector<Segment> aLd1 = {{1000, 4000}, {10000, 2000}};
    AddLd(aLd0);
    AddLd(aLd1);
    Apply();
    for (uint16_t l = 0; l < 2; l++) {
        const std::vector<Segment>& a = l == 0 ? aLd0 : aLd1;
        uint64_t lBefore = 0;
        for (const Segment& s : a) {
            // For each segment the test checks its first two and last two blocks. The expected
            // logical block is the sum of the earlier segments' lengths plus the offset. For
            // example, address 12000 on drive 0 maps to 1000 + 500 = 1500.
            for (uint64_t lOffset : {uint64_t(0), uint64_t(1), s.lBlocks - 2, s.lBlocks - 1}) {
                const uint64_t lAddress = s.lStart + lOffset;
                EXPECT_EQ(fw::lCalculateLUNAddressFromInternalAddress(lAddress), lBefore + lOffset) << l << " " << lAddress;
                EXPECT_EQ(fw::wFindSegmentForAddress(lAddress), l) << lAddress;
                uint16_t wLd = 0;
                uint8_t bSegment = 0;
                EXPECT_EQ(fw::fFindLdSegmentByAddress(&s_sLive, lAddress, &wLd, &bSegment), fw::TRUE);
                EXPECT_EQ(wLd, l);
            }
            lBefore += s.lBlocks;
        }
    }
}

TEST_F(AddressTranslationTest, FreeSpaceHasNoLogicalDrive) {
    AddRank(fw::RAID_LEVEL_5, 3, 128, 10000, 1);
    AddRank(fw::RAID_LEVEL_5, 3, 128, 10000, 1);
    AddLd({{0, 1000}, {5000, 500}});
    Apply();
    const fw::SEGMENT_MAP* psMap = fw::pGetSegmentMap();
    // Array 0: used, free, used, free; array 1: one free extent.
    ASSERT_EQ(psMap->dEntryCount, 5u);
    EXPECT_EQ(psMap->wFirstFreeEntry, 1);
    EXPECT_EQ(psMap->asEntry[1].lStart, 1000u);
    EXPECT_EQ(psMap->asEntry[1].lEnd, 4999u);
    EXPECT_EQ(psMap->asEntry[3].lStart, 5500u);
    EXPECT_EQ(psMap->asEntry[3].lEnd, 9999u);
    EXPECT_EQ(psMap->asEntry[4].wRank, 1);
    EXPECT_EQ(psMap->asEntry[4].lEnd, 19999u);
    // Two of these addresses lie in free extents and one lies past the last array. The all-ones
    // address is included as well. Each one gets the all-ones block, the 0xFFFF drive and a
    // console message.
    for (uint64_t lAddress : {uint64_t(1000), uint64_t(4999), uint64_t(15000), uint64_t(20000), ~uint64_t(0)}) {
        board.ClearConsoleText();
        EXPECT_EQ(fw::lCalculateLUNAddressFromInternalAddress(lAddress), ~0ull) << lAddress;
        EXPECT_EQ(fw::wFindSegmentForAddress(lAddress), 0xFFFF) << lAddress;
        EXPECT_NE(board.ConsoleText().find("In lCalculateLUNAddressFromInternalAddress Internal "), std::string::npos);
    }
    board.ClearConsoleText();
    // The message prints the internal address as two eight-digit hex halves, the high half first.
    fw::lCalculateLUNAddressFromInternalAddress(0x0000000512345678ull);
    EXPECT_EQ(board.ConsoleText(), "In lCalculateLUNAddressFromInternalAddress Internal 00000005 12345678");

    // With free extents only the listing skips the used ones.
    fw::SEGMENT_MAP sFree{};
    // With FALSE the map holds only free extents: two on array 0 and one on array 1. Their drive
    // is -1.
    fw::BuildLdFreeSpaceMap(&s_sLive, fw::FALSE, &sFree);
    ASSERT_EQ(sFree.dEntryCount, 3u);
    EXPECT_EQ(sFree.wFirstFreeEntry, 0);
    EXPECT_EQ(sFree.asEntry[0].wLd, -1);
}

TEST_F(AddressTranslationTest, ArrayLookupsByAddress) {
    AddRank(fw::RAID_LEVEL_5, 3, 128, 10000, 1);
    AddRank(fw::RAID_LEVEL_5, 3, 128, 10000, 1);
    // No Apply here, so these look-ups read the live image directly.
    AddLd({{9000, 2000}});   // a segment running over the array boundary
    uint8_t bRank = 0;
    // Inside an array the return value is 0xFF and the array comes back through the pointer. At
    // 20000, past the last array, the return value is 0 and the array is 0xFF.
    EXPECT_EQ(fw::bFindRankByAddress(&s_sLive, 9999, &bRank), 0xFF);
    EXPECT_EQ(bRank, 0);
    EXPECT_EQ(fw::bFindRankByAddress(&s_sLive, 10000, &bRank), 0xFF);
    EXPECT_EQ(bRank, 1);
    EXPECT_EQ(fw::bFindRankByAddress(&s_sLive, 20000, &bRank), 0);
    EXPECT_EQ(bRank, 0xFF);
    uint8_t bFirst = 0, bLast = 0;
    // Segment 0 of drive 0 spans 9000 to 10999, so it starts on array 0 and ends on array 1.
    fw::FindSegmentArrays(&s_sLive, 0, 0, &bFirst, &bLast);
    EXPECT_EQ(bFirst, 0);
    EXPECT_EQ(bLast, 1);
}

TEST_F(AddressTranslationTest, CorruptSegmentsEndTheWalkOfTheirArray) {
    AddRank(fw::RAID_LEVEL_5, 3, 128, 10000, 1);
    AddRank(fw::RAID_LEVEL_5, 3, 128, 10000, 1);
    const uint16_t l = AddLd({{100, 100}});
    s_sLive.asLd[l].asSegment[0].lEnd = 50;   // ends before it starts
    fw::SEGMENT_MAP sMap{};
    fw::BuildLdFreeSpaceMap(&s_sLive, fw::TRUE, &sMap);
    EXPECT_LE(sMap.dEntryCount, 4u);
    // The corrupt segment ends its array's walk early. The map still ends with array 1's entry.
    EXPECT_EQ(sMap.asEntry[sMap.dEntryCount - 1].wRank, 1);
}

TEST_F(AddressTranslationTest, VirtualDriveTablePrintsRecordsInUse) {
    // Only the record at 0x1A is printed. The record at 0x1B is not, so the table lists just one
    // row.
    const uint8_t abInUse[12] = {0x03, 0x02, 0x34, 0x12, 0x05, 0x00};
    const uint8_t abFree[12] = {0x02, 0x09, 0x01, 0x00, 0x01, 0x00};
    std::memcpy(s_sLive.asVirtualLd[0x1A].abData, abInUse, 12);
    std::memcpy(s_sLive.asVirtualLd[0x1B].abData, abFree, 12);
    board.ClearConsoleText();
    fw::PrintVlunTranslationTable();
    EXPECT_EQ(board.ConsoleText(),
              "VLUN translation table\r\n"
              "VLUN    ODA     Snap #  ODA lun Flags\r\n"
              "-------------------------------------\r\n"
              "001a    1234    0002    0005    03\r\n");
}

}  // namespace
}  // namespace address_translation_test
}  // namespace
}  // namespace cfgtest
