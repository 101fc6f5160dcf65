// The configuration dump on arrays of every RAID level with logical drives,
// a SAN LUN mapping, a hot spare, a failed drive and a bad block: every
// dump type's text, and the bounds it keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config_image.h"
#include "config/drive_tables.h"
#include "config/ld_table.h"
#include "config/rank_table.h"
#include "console/console_menu.h"
#include "config_dump_goldens.h"
#include "dump_test_board.h"
#include "eventlog/config_dump.h"
#include "executive/types.h"
#include "executive/work_flags.h"

namespace {
namespace config_dump_test {
namespace {

using fw::CONFIG_IMAGE;

// SetUp fills the live image with five arrays, two logical drives, one SAN mapping, a spare, a
// failed drive and a bad block. It then builds the logical drive table from that image and copies
// the whole image into scratch, so each test starts with scratch equal to live. Tests that edit
// only one of the two images see which image a dump reads.
class ConfigDumpTest : public dumptest::DumpTest {
protected:
    void SetUp() override {
        DumpTest::SetUp();
        CONFIG_IMAGE& s = harness::s_sLive;
        // The name is copied without a terminator, so the field is zeroed first to leave every
        // byte after the 18 characters at zero.
        std::memset(s.sHeader.acConfigName, 0, sizeof s.sHeader.acConfigName);
        std::memcpy(s.sHeader.acConfigName, "Test Configuration", 18);
        // The expected array lines show the third argument counted in 512-byte blocks: 128 prints
        // 64K, 2048 prints 1M, and 3072 (1.5M) prints only "Chunk".
        AddRank(fw::RAID_LEVEL_0, 2, 128, 4 * fw::CAPACITY_UNIT_BLOCKS);
        AddRank(fw::RAID_LEVEL_10, 2, 256, 2 * fw::CAPACITY_UNIT_BLOCKS);
        AddRank(fw::RAID_LEVEL_5, 3, 2048, 4 * fw::CAPACITY_UNIT_BLOCKS, 1);
        AddRank(fw::RAID_LEVEL_6, 4, 3072, 4 * fw::CAPACITY_UNIT_BLOCKS, 2);
        AddRank(fw::RAID_LEVEL_50, 6, 4096, 8 * fw::CAPACITY_UNIT_BLOCKS, 2);
        for (uint32_t r = 0; r < 5; ++r) {
            fw::CONFIG_RANK_RECORD& sRank = s.asRank[r];
            // The capacity in whole units is taken from the array's last offset plus one, so the
            // arrays print 4, 2, 4, 4 and 8 GB.
            sRank.wCapacityGb = static_cast<uint16_t>((sRank.lLastOffset + 1) / fw::CAPACITY_UNIT_BLOCKS);
            sRank.bCachePolicy = 0x1B;
            sRank.wWriteThreshold = 5;
            sRank.wReadAhead = static_cast<uint16_t>(r);
        }
        std::memcpy(s.asRank[2].acArrayName, "Parity Array", 12);
        // Only array 2 has a reserve, and only its expected line shows -0.50% where the others
        // show -0%.
        s.asRank[2].bCapacityReserve = 150;
        // These give array 3 its "Trusted" and array 4 its "Re-Init (0%)" in the expected lines.
        s.asRank[3].fInitialized = fw::FALSE;
        s.asRank[4].bInitState = 1;
        // The RAID 10's second member failed.
        s.asRank[1].abMemberState[1] = 34;
        // Logical drive 1 has two regions: two units on array 2 and one on array 4. That makes
        // three units, matching its capacity of 3 and the "Regions:02" line.
        const uint64_t lRaid5 = s.asRank[2].lStartAddress;
        AddLd({{0, fw::CAPACITY_UNIT_BLOCKS}}, 0);
        AddLd({{lRaid5, 2 * fw::CAPACITY_UNIT_BLOCKS}, {s.asRank[4].lStartAddress, fw::CAPACITY_UNIT_BLOCKS}}, 1);
        s.asLd[0].wCapacityGb = 1;
        s.asLd[0].bAvailability = 3;
        std::memcpy(s.asLd[0].acLdName, "Boot", 4);
        s.asLd[1].wCapacityGb = 3;
        s.asLd[1].wBlockSize = 4096;
        s.asLd[1].bAvailability = 1;
        // A mapping of one host.
        s.sHeader.wSanMapCount = 1;
        fw::SAN_LUN_MAP_ENTRY& m = s.asSanMap[0];
        // Every LUN entry starts as 0xFFFF, and only entries 0 and 7 are then given values.
        std::memset(m.awLunMap, 0xFF, sizeof m.awLunMap);
        std::memcpy(m.acMapName, "Host A", 6);
        // The node and port WWNs differ only in their first byte.
        const uint8_t abNode[8] = {0x20, 0, 0, 0xE0, 0x8B, 1, 2, 3};
        const uint8_t abPort[8] = {0x21, 0, 0, 0xE0, 0x8B, 1, 2, 3};
        std::memcpy(m.abNodeWwn, abNode, 8);
        std::memcpy(m.abPortWwn, abPort, 8);
        m.awLunMap[0] = 0x0001 | 0x6000;
        m.awLunMap[7] = 0x8000 | 0x4000;
        m.wMapControllerLun = 512;
        // A spare, a failed drive, a bad block.
        s.sHeader.wSpareCount = 1;
        std::memcpy(s.asSpare[0].abWwn, harness::MemberWwn(9, 0).ab, 8);
        s.sHeader.wFailedDriveCount = 1;
        // This is member 1 of array 1, the member marked failed above and the one drive left
        // absent below.
        std::memcpy(s.asFailedDrive[0].abWwn, harness::MemberWwn(1, 1).ab, 8);
        s.asFailedDrive[0].abFailure[0] = 0x2A;
        s.asFailedDrive[0].abFailure[1] = 3;
        s.asFailedDrive[0].abFailure[2] = 0x11;
        s.asFailedDrive[0].abFailure[4] = 0x21;
        s.sHeader.wBadBlockCount = 1;
        const uint8_t abStart[5] = {0, 0, 1, 0x23, 0x45};
        std::memcpy(s.asBadBlock[0].abStart, abStart, 5);
        // Rank 2 places the bad block on the RAID 5 array.
        s.asBadBlock[0].bRank = 2;
        s.asBadBlock[0].wLength = 8;
        PresentAllExcept({{1, 1}});
        // The drives say who they are.
        fw::DRIVE_INFO_LIST* psDrives = fw::pGetDriveInfoList();
        // Every present drive reports the same product, revision, serial number and capacity, and
        // differs only in its slot, numbered from 1.
        for (uint32_t d = 0; d < psDrives->bDriveCount; ++d) {
            fw::DRIVE_INFO& sDrive = psDrives->asDriveInfo[d];
            std::memcpy(sDrive.acProductID, "SIMDISK 4G      ", 16);
            std::memcpy(sDrive.acRevision, "0001", 4);
            std::memcpy(sDrive.acSerialNo, "SIM00000", 8);
            sDrive.dCapacity = 8388607;
            sDrive.bEnclosureNo = 1;
            sDrive.bSlotNo = static_cast<uint8_t>(d + 1);
        }
        uint8_t f = 0;
        // Both output flags go to one throwaway byte, and their values are not checked.
        fw::BuildLogicalDriveTable(&s, fw::FALSE, &f, &f);
        // The copy comes after the table build, so scratch holds the same derived tables as live.
        std::memcpy(&harness::s_sScratch, &s, sizeof s);
    }
};

// Each dump must finish with its request flag and type cleared before the next golden runs.
TEST_F(ConfigDumpTest, EveryTypePrintsItsSections) {
    for (const configdumptest::GOLDEN& g : configdumptest::kGoldens) {
        EXPECT_EQ(Dump(g.bType), g.pszText) << "type " << int(g.bType);
        EXPECT_EQ(fw::fGetInfoDumpRequest(), fw::FALSE);
        EXPECT_EQ(fw::bGetInfoDumpType(), 0);
    }
}

TEST_F(ConfigDumpTest, AdvancedModeShowsWhereArraysAndRegionsLie) {
    fw::SetAdvancedConfigModeLevel(2);
    const std::string s = Dump(fw::CONFIG_DUMP_ALL);
    // In each pair, the number after the colon is the end minus the start: 0x12a2000 - 0xb2e000 =
    // 0x774000.
    for (const char* psz : {"Array:02 0000b2e000->00012a2000:0000774000\n",
                            "LD:001 Capacity:   3GB Regions:02 Mapped to:001 Ref:001 Blk:4096  Not Shared\n",
                            " REG:01 Capacity:   1GB Array:04 LBA:003ba000 (0001a16000->0001bf2fff:001dcfff)\n"}) {
        EXPECT_NE(s.find(psz), std::string::npos) << psz << s;
    }
}

// After the state of its initialisation, an array that lost a member
// says whether it serves on without it or serves nothing, as the array
// table has it; an array the table does not hold yet (not saved) says
// nothing of it.
TEST_F(ConfigDumpTest, AnArrayThatLostAMemberSaysSoOnItsLine) {
    // With the count at 4, array 4 lies outside the array table, so its line shows no state even
    // though it is set degraded. The count is set back to 0 once the text is taken.
    fw::SetRankCount(4);
    const uint8_t abState[5] = {fw::RANK_STATE_FAILED, fw::RANK_STATE_DEGRADED, fw::RANK_STATE_DEGRADED,
                                fw::RANK_STATE_OPTIMAL, fw::RANK_STATE_DEGRADED};
    for (uint8_t r = 0; r < 5; ++r) fw::SetRankOperationState(r, abState[r]);
    const std::string s = Dump(fw::CONFIG_DUMP_ARRAYS);
    fw::SetRankCount(0);
    for (const char* psz : {"Array:00 RAID 0, Failed, 02 Drives (-0%), 64K Chunk, 4 GB\n",
                            "Array:01 RAID 10, Critical, 02 Drives (-0%), 128K Chunk, 2 GB\n",
                            "Array:02 RAID 5, Initialized, Critical, 03 Drives (2 + 1) (-0.50%), 1M Chunk, 4 GB\n",
                            "Array:03 RAID 6, Trusted, 04 Drives (2 + 2) (-0%), Chunk, 4 GB\n",
                            "Array:04 RAID 50, Re-Init (0%), 06 Drives (4 + 2) (-0%), 2M Chunk, 8 GB\n"}) {
        EXPECT_NE(s.find(psz), std::string::npos) << psz << s;
    }
}

TEST_F(ConfigDumpTest, AnEditShowsAsItWillBeCommittedButTheDebugDumpShowsTheLiveImage) {
    std::memcpy(harness::s_sScratch.sHeader.acConfigName, "Edited", 6);
    // Six bytes overwrite "Test C" with no terminator, so the rest of the old name shows. 15
    // characters of label plus 18 of name make up the 33 compared.
    EXPECT_EQ(Dump(fw::CONFIG_DUMP_ALL).substr(0, 33), "Configuration: Editedonfiguration");
    fw::SetDebugDumpWork(fw::TRUE);
    // The debug dump shows the live name, and scratch keeps its edit.
    EXPECT_EQ(Dump(fw::CONFIG_DUMP_ALL).substr(0, 33), "Configuration: Test Configuration");
    EXPECT_EQ(std::string(harness::s_sScratch.sHeader.acConfigName, 6), "Edited");
}

TEST_F(ConfigDumpTest, EmptyListsSayWhatIsMissing) {
    CONFIG_IMAGE& s = harness::s_sScratch;
    // The failed-drive count is cleared in the live image while scratch still lists one drive, so
    // the expected text shows that this list is read from live.
    harness::s_sLive.sHeader.wFailedDriveCount = 0;
    EXPECT_EQ(Dump(fw::CONFIG_DUMP_FAILED_DRIVES), "No Failed Drives Listed\n\n\nPress any key to continue...\n");
    s.sHeader.wSanMapCount = 0;
    s.sHeader.wRankCount = 0;
    s.sHeader.wLdCount = 0;
    EXPECT_EQ(Dump(fw::CONFIG_DUMP_ARRAYS), "Unconfigured\n\n\nPress any key to continue...\n");
    EXPECT_EQ(Dump(fw::CONFIG_DUMP_SAN_MAPPINGS), "No San Mappings Configured\n\n\n\nPress any key to continue...\n");
    EXPECT_EQ(Dump(fw::CONFIG_DUMP_FREE_CAPACITY), "No Unused Capacity\n\n\nPress any key to continue...\n");
}

// Counts beyond their tables print the tables and stop.
TEST_F(ConfigDumpTest, CountsBeyondTheirTablesStopAtTheTable) {
    CONFIG_IMAGE& s = harness::s_sScratch;
    // 70 spares print only through index 63, and 5000 bad blocks only through 4095, the last
    // entries their tables hold.
    s.sHeader.wSpareCount = 70;
    s.sHeader.wBadBlockCount = 5000;
    const std::string sSpares = Dump(fw::CONFIG_DUMP_SPARES);
    EXPECT_NE(sSpares.find("\n63  "), std::string::npos);
    EXPECT_EQ(sSpares.find("\n64  "), std::string::npos) << "one past the 64 spares";
    uint32_t dSteps = 0;
    // The full dump runs step by step through RunDump, and its request must be cleared at the end
    // even though it was cut short at the table's end.
    Request(fw::CONFIG_DUMP_ALL);
    const std::string sAll = RunDump(&dSteps);
    EXPECT_NE(sAll.find("\n4095 Array:"), std::string::npos);
    EXPECT_EQ(sAll.find("\n4096 Array:"), std::string::npos);
    EXPECT_EQ(fw::fGetInfoDumpRequest(), fw::FALSE);
}
}  // namespace

}  // namespace config_dump_test
}  // namespace
