// The upgrade of older images and the settings check of every loaded image;
// and the partner load's handling of a missing partner.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "config/apply_settings.h"
#include "config/config_db.h"
#include "config/config_load.h"
#include "config/config_load_loops.h"
#include "config/config_upgrade.h"
#include "harness/config_test.h"

namespace {
namespace config_upgrade_test {
namespace {

using fw::CONFIG_IMAGE;
using fw::FALSE;
using fw::TRUE;
using harness::s_sLive;
using harness::s_sScratch;

// Fixture for the upgrade tests. It builds an image with one RAID 5 rank and one logical drive,
// and every setting the upgrade checks starts inside its range.
class ConfigUpgradeTest : public harness::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        AddRank(fw::RAID_LEVEL_5, 4, 128, 1 << 20);
        // The cases below expect a write threshold of 0 or 11 to be forced to 5. Setting 5 here
        // keeps the baseline in range, so the first test sees no change.
        s_sLive.asRank[0].wWriteThreshold = 5;
        AddLd({{0, 1 << 19}});
        // The apply option starts FALSE, so each test can see whether ConfigUpgrade raised it.
        fw::SetConfigApplyOption(FALSE);
    }
};

// The whole image is copied into scratch first. A byte-for-byte comparison then proves the upgrade
// wrote nothing, and the flag staying FALSE proves it marked nothing as changed.
TEST_F(ConfigUpgradeTest, ACurrentImageInRangeIsLeftAlone) {
    std::memcpy(&s_sScratch, &s_sLive, sizeof s_sLive);
    fw::ConfigUpgrade(&s_sLive);
    EXPECT_EQ(std::memcmp(&s_sScratch, &s_sLive, sizeof s_sLive), 0);
    EXPECT_EQ(fw::fGetConfigApplyOption(), FALSE);
}

TEST_F(ConfigUpgradeTest, SettingsOutsideTheirRangesAreForcedBack) {
    // Each case names a field, pushes it out of range, reads it back and gives the value the
    // upgrade must leave behind.
    struct Case {
        const char* pszWhat;
        std::function<void(CONFIG_IMAGE&)> set;
        std::function<int(const CONFIG_IMAGE&)> get;
        int iAfter;
    };
    // For the cache block case the getter packs the response type into the high byte and the time
    // into the low byte. So 0xF004 means type 0xF4 becomes 0xF0 and time 9 becomes 4. Init
    // priority 9 and 91 both return to 50.
    const Case cases[] = {
        {"background verify", [](CONFIG_IMAGE& s) { s.sHeader.fBackgroundVerify = 1; },
         [](const CONFIG_IMAGE& s) { return s.sHeader.fBackgroundVerify; }, FALSE},
        {"monitor SES", [](CONFIG_IMAGE& s) { s.sHeader.fControllerMonitorSes = 0; },
         [](const CONFIG_IMAGE& s) { return s.sHeader.fControllerMonitorSes; }, TRUE},
        {"init priority 9", [](CONFIG_IMAGE& s) { s.sHeader.bInitPriority = 9; },
         [](const CONFIG_IMAGE& s) { return s.sHeader.bInitPriority; }, 50},
        {"init priority 91", [](CONFIG_IMAGE& s) { s.sHeader.bInitPriority = 91; },
         [](const CONFIG_IMAGE& s) { return s.sHeader.bInitPriority; }, 50},
        {"sequential write 0", [](CONFIG_IMAGE& s) { s.sHeader.bSequentialWriteLevel = 0; },
         [](const CONFIG_IMAGE& s) { return s.sHeader.bSequentialWriteLevel; }, 4},
        {"thread balance", [](CONFIG_IMAGE& s) { s.sHeader.fThreadBalance = 0x77; },
         [](const CONFIG_IMAGE& s) { return s.sHeader.fThreadBalance; }, FALSE},
        {"FC connection 3", [](CONFIG_IMAGE& s) { s.sHeader.abPortConnection[1] = 3; },
         [](const CONFIG_IMAGE& s) { return s.sHeader.abPortConnection[1]; }, 0},
        {"FC data rate 4", [](CONFIG_IMAGE& s) { s.sHeader.abPortDataRate[0] = 4; },
         [](const CONFIG_IMAGE& s) { return s.sHeader.abPortDataRate[0]; }, 0},
        {"read-ahead 5", [](CONFIG_IMAGE& s) { s.asRank[0].wReadAhead = 5; },
         [](const CONFIG_IMAGE& s) { return s.asRank[0].wReadAhead; }, 0},
        {"write threshold 0", [](CONFIG_IMAGE& s) { s.asRank[0].wWriteThreshold = 0; },
         [](const CONFIG_IMAGE& s) { return s.asRank[0].wWriteThreshold; }, 5},
        {"write threshold 11", [](CONFIG_IMAGE& s) { s.asRank[0].wWriteThreshold = 11; },
         [](const CONFIG_IMAGE& s) { return s.asRank[0].wWriteThreshold; }, 5},
        {"logical drive id 0", [](CONFIG_IMAGE& s) { s.asLd[0].wLdId = 0; },
         [](const CONFIG_IMAGE& s) { return s.asLd[0].wLdId; }, 0x8000},
        {"cache block 0xF4", [](CONFIG_IMAGE& s) { s.sTqmSettings.bResponseType = 0xF4; s.sTqmSettings.bResponseTime = 9; },
         [](const CONFIG_IMAGE& s) { return s.sTqmSettings.bResponseType << 8 | s.sTqmSettings.bResponseTime; }, 0xF004},
    };
    // Every case starts from the same baseline. It snapshots into scratch, breaks one field,
    // upgrades and checks, then restores from scratch so the next case sees only its own change.
    for (const Case& c : cases) {
        CONFIG_IMAGE* ps = &s_sLive;
        std::memcpy(&s_sScratch, ps, sizeof *ps);
        c.set(*ps);
        // The flag is cleared before each upgrade, so the TRUE check belongs to this case alone.
        fw::SetConfigApplyOption(FALSE);
        fw::ConfigUpgrade(ps);
        EXPECT_EQ(c.get(*ps), c.iAfter) << c.pszWhat;
        EXPECT_EQ(fw::fGetConfigApplyOption(), TRUE) << c.pszWhat;
        std::memcpy(ps, &s_sScratch, sizeof *ps);
    }
    // Values at the edge of their ranges stay.
    s_sLive.sHeader.bInitPriority = 90;
    // Read-ahead 15 stays while 5 is forced to 0, and response type 0xF3 stays while 0xF4 does
    // not.
    s_sLive.asRank[0].wReadAhead = 15;
    s_sLive.sTqmSettings.bResponseType = 0xF3;
    fw::SetConfigApplyOption(FALSE);
    fw::ConfigUpgrade(&s_sLive);
    EXPECT_EQ(s_sLive.sHeader.bInitPriority, 90);
    EXPECT_EQ(s_sLive.asRank[0].wReadAhead, 15);
    EXPECT_EQ(s_sLive.sTqmSettings.bResponseType, 0xF3);
    // FALSE shows that the edge values count as in range, so nothing was rewritten.
    EXPECT_EQ(fw::fGetConfigApplyOption(), FALSE);
}

// A version field of 15 marks the image as changed. The logical-drive count staying 1 shows this
// path does not empty the image.
TEST_F(ConfigUpgradeTest, ANewerVersionIsTakenAsChanged) {
    s_sLive.sHeader.dVersion = 15;
    fw::ConfigUpgrade(&s_sLive);
    EXPECT_EQ(fw::fGetConfigApplyOption(), TRUE);
    EXPECT_EQ(s_sLive.sHeader.wLdCount, 1);
}

// Both partner loads return 0. With TRUE the image stays byte-identical and the valid flag stays
// set. With FALSE the image is emptied to zero ranks, zero logical drives and generation 0, and
// the flag is cleared.
TEST_F(ConfigUpgradeTest, AMissingPartnerLeavesAnEmptyImageThatPassesItsChecks) {
    fw::SetConfigValid(TRUE);
    std::memcpy(&s_sScratch, &s_sLive, sizeof s_sLive);
    EXPECT_EQ(fw::LoadConfigFromPartner(TRUE), 0);
    EXPECT_EQ(std::memcmp(&s_sScratch, &s_sLive, sizeof s_sLive), 0);
    EXPECT_EQ(fw::fIsConfigValid(), TRUE);

    EXPECT_EQ(fw::LoadConfigFromPartner(FALSE), 0);
    EXPECT_EQ(fw::fIsConfigValid(), FALSE);
    EXPECT_EQ(s_sLive.sHeader.wRankCount, 0);
    EXPECT_EQ(s_sLive.sHeader.wLdCount, 0);
    EXPECT_EQ(s_sLive.sHeader.dGeneration, 0u);
    // The emptied image still passes the image check, so an empty image is a valid one.
    EXPECT_EQ(fw::fIsConfigImageValid(&s_sLive), TRUE);
}

}  // namespace

namespace {

// No drive-loop chip is present on this board: the load looks at no loop,
// leaves the configuration as it is and gives back every page it took.
TEST_F(ConfigUpgradeTest, ALoopLoadWithoutALoopUpLeavesTheConfigurationAndHoldsNoPages) {
    // The valid flag is set first, so the TRUE check after the load shows the load did not clear
    // it.
    fw::SetConfigValid(TRUE);
    const uint16_t wRanks = s_sLive.sHeader.wRankCount;
    // Free pages of both pools are captured before the load. Equal counts afterward show that
    // every page taken was returned.
    const uint32_t dFree0 = fw::dGetAvailablePages(0), dFree1 = fw::dGetAvailablePages(1);
    fw::LoadConfigFromLoopDrives();
    EXPECT_EQ(fw::dGetAvailablePages(0), dFree0);
    EXPECT_EQ(fw::dGetAvailablePages(1), dFree1);
    EXPECT_EQ(s_sLive.sHeader.wRankCount, wRanks);
    EXPECT_EQ(fw::fIsConfigValid(), TRUE);
}

// Loops that list no drive install the default image.
TEST_F(ConfigUpgradeTest, LoopsWithoutDrivesInstallTheDefault) {
    // With no drive records the rebuild installs the default: zero ranks, the valid flag cleared,
    // and an image that still passes its checks.
    fw::SetConfigValid(TRUE);
    fw::RebuildConfigFromDriveRecords(0);
    EXPECT_EQ(s_sLive.sHeader.wRankCount, 0);
    EXPECT_EQ(fw::fIsConfigValid(), FALSE);
    EXPECT_EQ(fw::fIsConfigImageValid(&s_sLive), TRUE);
}

}  // namespace

}  // namespace config_upgrade_test
}  // namespace
