// The background drive verify pass: which drives it takes, and when it
// stands back.
#include <gtest/gtest.h>

#include "config/apply_settings.h"
#include "config/config_flags.h"
#include "harness/config_test.h"
#include "enclosure/drive_rescan.h"
#include "enclosure/drive_table.h"
#include "executive/work_flags.h"

namespace {
namespace drive_verify_pass_test {
namespace {

using fw::FALSE;
using fw::TRUE;

// Each drive's bVerifyRepair starts at 1, so a drive the pass takes shows up as that field
// dropping to 0.
class VerifyPassTest : public harness::ConfigTest {
protected:
    // Stores the verify setting in the live header and applies it. It then clears the rescan flags
    // and the pending update, so that only what a test sets afterwards holds the pass back. Every
    // tabled drive gets a capacity and bVerifyRepair 1.
    void Prepare(uint8_t fVerify) {
        // Settings count only with an array.
        AddRank(fw::RAID_LEVEL_0, 2, 128, 1 << 20);
        harness::s_sLive.sHeader.fBackgroundVerify = fVerify;
        (void)fw::ApplyStoredSettings(FALSE, TRUE);
        (void)fw::fClearDriveRescanFlags();
        fw::SetConfigUpdatePending(FALSE);
        PresentAllExcept();
        for (uint8_t i = 0; i < 3; ++i) AddPresentDrive(harness::Wwn{{0x50, 0, 0, 0, 0, 0, 1, i}}, 10 + i);
        fw::DRIVE_INFO_LIST* ps = fw::pGetDriveInfoList();
        for (uint8_t i = 0; i < ps->bDriveCount; ++i) {
            ps->asDriveInfo[i].dCapacity = 100000;
            ps->asDriveInfo[i].bVerifyRepair = 1;
        }
        fw::ClearDriveSlotMaps();
    }
    // Counts the drives still marked 1: 0 means the pass took every drive, 5 means it took none.
    static uint32_t Repairing() {
        uint32_t n = 0;
        const fw::DRIVE_INFO_LIST* ps = fw::pGetDriveInfoList();
        for (uint8_t i = 0; i < ps->bDriveCount; ++i) n += ps->asDriveInfo[i].bVerifyRepair == 1;
        return n;
    }
};

TEST_F(VerifyPassTest, EveryTabledDriveIsTakenWhenVerifyIsOn) {
    Prepare(TRUE);
    fw::RunBackgroundDriveVerifyPass();
    EXPECT_EQ(Repairing(), 0u);
}

TEST_F(VerifyPassTest, NothingIsTakenWhileVerifyIsOffOrARescanIsWanted) {
    Prepare(FALSE);
    fw::RunBackgroundDriveVerifyPass();
    EXPECT_EQ(Repairing(), 5u);
    // The rank count is cleared so the second Prepare adds its array to an empty rank table.
    harness::s_sLive.sHeader.wRankCount = 0;
    Prepare(TRUE);
    fw::SetDriveRescanRequest(TRUE);
    fw::RunBackgroundDriveVerifyPass();
    EXPECT_EQ(Repairing(), 5u);
}

// With a commit pending, the pass takes no drive and also clears work flag A.
TEST_F(VerifyPassTest, APendingCommitEndsThePassAndItsRequest) {
    Prepare(TRUE);
    fw::SetDriveServiceWorkA(TRUE);
    fw::SetConfigUpdatePending(TRUE);
    fw::RunBackgroundDriveVerifyPass();
    EXPECT_EQ(Repairing(), 5u);
    EXPECT_EQ(fw::fGetDriveServiceWorkA(), FALSE);
}

}  // namespace

}  // namespace drive_verify_pass_test
}  // namespace
