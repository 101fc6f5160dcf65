// The Logical Drive Configuration Menu and the creation dialogue on two
// RAID 5 arrays made at the console, and the save that commits them.
#include <gtest/gtest.h>

#include <string>

#include "config/config_image.h"
#include "config/config_state.h"
#include "console/console_menu.h"
#include "console_board.h"
#include "executive/types.h"

namespace {
namespace ld_menus_test {
namespace {

using consoletest::ConsoleBoard;
using consoletest::kPrompt;

// Every information or error screen ends with this line and waits for one key before it redraws a
// menu.
const std::string kAnyKey = "Press any key to continue...\n";
const std::string kLdMenuOptions =
    "2.  Create Logical Drive\n"
    "3.  Delete Logical Drive\n"
    "4.  Expand Logical Drive\n"
    "5.  Set Availability\n"
    "6.  View Unassigned Free Space\n"
    "7.  Advanced Configuration\n";
// With no logical drive configured, option 1 reads "View Logical Drive"; once some exist it
// becomes plural, as the last check of the first test shows.
const std::string kLdMenu = "\n\nLogical Drive Configuration Menu (1-2) (C0)\n\n1.  View Logical Drive\n" +
                            kLdMenuOptions + "\n0.  Exit\n\n" + kPrompt;
// The last step of both creation paths. "0" here abandons the creation and returns to the Logical
// Drive Configuration Menu without changing the image.
const std::string kBlockSize =
    "1.  512 Bytes Host Block Size\n"
    "2.  4096 Bytes Host Block Size\n"
    "\n0.  Exit\n\n" +
    kPrompt;

class LdMenus : public ::testing::Test {
protected:
    // Two RAID 5 arrays of four drives each, taken from the proposals, and
    // the Logical Drive Configuration Menu.
    void SetUp() override {
        // Ctrl-E opens the Main Menu. "1" and "1" then reach the Array Configuration Menu (1-1),
        // where the arrays are made.
        c.Boot();
        c.Type("\x05");
        c.Enter("1");
        c.Enter("1");
        // Of eight drives the fourth proposal takes four; of the other
        // four the only proposal takes them all.
        for (const char* pszProposal : {"4", "2"}) {
            c.Enter("2");
            c.Enter("3");
            ASSERT_NE(c.Enter(pszProposal).find("Successfully Created"), std::string::npos);
            c.Type(" ");
        }
        // "0" returns to the Configuration Menu and "2" opens the Logical Drive Configuration
        // Menu. Every test starts there with 24 GB free, 12 GB in each array.
        c.Enter("0");
        ASSERT_EQ(c.Enter("2"), "2\r\n\n" + kLdMenu);
    }
    // The edit's copy of the configuration. The menus change only this image until a save, which
    // the last test checks against the live image.
    const fw::CONFIG_IMAGE& Scratch() const { return *fw::pGetScratchConfigImage(); }
    ConsoleBoard c;
};

TEST_F(LdMenus, ChosenRegionTakesTheNumberAndSizeAsked) {
    EXPECT_EQ(c.Enter("2"), "2\r\n\n\n\nCreate Logical Drive Configuration Menu (1-2-2) (C0)\n\n"
                            "\nSelect Region to Create Logical Drive\n\n"
                            "1.  Manually Select Unused Free Space Region(s)\n"
                            "2.  All Unused Free Space Regions (24 GB)\n"
                            "\n0.  Exit\n\n" +
                                kPrompt);
    EXPECT_EQ(c.Enter("1"), "1\r\n\n\n\nCreate Logical Drive Configuration Menu (1-2-2-1) (C0)\n\n"
                            "\nSelect Unused Region to Use (0..1): ");
    // The regions are numbered 0..1, so 2 is refused. The key then goes back to the Logical Drive
    // menu, not to the region prompt, so the path is walked again.
    EXPECT_EQ(c.Enter("2"), "2\r\nInvalid selection\n\n" + kAnyKey);
    EXPECT_EQ(c.Type(" "), kLdMenu);
    c.Enter("2");
    c.Enter("1");
    EXPECT_EQ(c.Enter("1"), "1\r\n\nCreate Logical Drive Configuration Menu (1-2-2-1-1) (C0)\n\n"
                            "\nEnter number of logical drives to create (1..12) (<CR> = 1): ");
    // Three drives share one 12 GB region, so each may be at most 12 / 3 = 4 GB. The empty answer
    // to the size takes that maximum.
    EXPECT_EQ(c.Enter("3"), "3\r\n\nCreate Logical Drive Configuration Menu (1-2-2-1-1-1) (C0)\n\n"
                            "\nEnter size of logical drives to create (1..4 GB) (<CR> = MAX): ");
    EXPECT_EQ(c.Enter(""), "\r\n\nCreate Logical Drive Configuration Menu (1-2-2-1-1-1-1) (C0)\n\n" + kBlockSize);
    EXPECT_EQ(c.Enter("1"), "1\r\n\n\nLogical Drives 000 to 002 Successfully Created\n" + kAnyKey);
    ASSERT_EQ(Scratch().sHeader.wLdCount, 3);
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(Scratch().asLd[l].wCapacityGb, 4);
        EXPECT_EQ(Scratch().asLd[l].wBlockSize, 512);
        // The default LUNs follow creation order, 0, 1 and 2.
        EXPECT_EQ(Scratch().asLd[l].wDefaultLun, l);
    }
    EXPECT_EQ(c.Type(" "), "\n\nLogical Drive Configuration Menu (1-2) (C0)\n\n1.  View Logical Drives\n" +
                               kLdMenuOptions + "\n0.  Exit\n\n" + kPrompt);
}

TEST_F(LdMenus, AllRegionsShareTheFreeSpace) {
    c.Enter("2");
    EXPECT_EQ(c.Enter("2"), "2\r\n\n\n\nCreate Logical Drive Configuration Menu (1-2-2-2) (C0)\n\n"
                            "\nEnter number of logical drives to create (1..24) (<CR> = 1): ");
    // Both regions give 24 GB, so the count may run to 24. Two drives over 24 GB allow at most 12
    // GB each, so 13 is refused.
    EXPECT_EQ(c.Enter("2"), "2\r\n\nCreate Logical Drive Configuration Menu (1-2-2-2-1) (C0)\n\n"
                            "\nEnter size of logical drives to create (1..12 GB) (<CR> = MAX): ");
    EXPECT_EQ(c.Enter("13"), "13\r\nInvalid selection\n\n" + kAnyKey);
    c.Type(" ");
    c.Enter("2");
    c.Enter("2");
    c.Enter("2");
    c.Enter("");
    // Exit at the block size creates nothing.
    EXPECT_EQ(c.Enter("0"), "0\r\n\n" + kLdMenu);
    EXPECT_EQ(Scratch().sHeader.wLdCount, 0);
    c.Enter("2");
    c.Enter("2");
    // An empty count means one drive, and an empty size means the maximum. That one drive takes
    // all 24 GB, spread over both regions, hence two segments.
    c.Enter("");
    EXPECT_EQ(c.Enter(""), "\r\n\nCreate Logical Drive Configuration Menu (1-2-2-2-1-1) (C0)\n\n" + kBlockSize);
    EXPECT_EQ(c.Enter("2"), "2\r\n\n\nLogical Drive 000 Successfully Created\n" + kAnyKey);
    EXPECT_EQ(Scratch().asLd[0].wCapacityGb, 24);
    EXPECT_EQ(Scratch().asLd[0].wBlockSize, 4096);
    EXPECT_EQ(Scratch().asLd[0].bSegmentCount, 2);
    c.Type(" ");
    // With no space left, the dialogue stops at once with a message instead of asking for a
    // region.
    EXPECT_EQ(c.Enter("2"), "2\r\n\n\nNo free space to create logical drive\n\n" + kAnyKey);
}

TEST_F(LdMenus, CountLimitsAndTheAdvancedOption) {
    // Writing the count straight into the header fakes existing drives. At 511 only one more fits,
    // so the count prompt's range collapses to "MAX 1".
    fw::pGetScratchConfigImage()->sHeader.wLdCount = 511;
    c.Enter("2");
    const std::string sCount = c.Enter("2");
    const std::string kMaxOne = "\nEnter number of logical drives to create (MAX 1) (<CR> = 1): ";
    EXPECT_EQ(sCount.substr(sCount.size() - kMaxOne.size()), kMaxOne);
    EXPECT_EQ(c.Enter("2"), "2\r\nInvalid selection\n\n" + kAnyKey);
    c.Type(" ");
    fw::pGetScratchConfigImage()->sHeader.wLdCount = 512;
    // At 512 the limit message comes before any region prompt.
    EXPECT_EQ(c.Enter("2"), "2\r\n\n\nMaximum logical drive count reached (512)\n\n" + kAnyKey);
    c.Type(" ");
    fw::pGetScratchConfigImage()->sHeader.wLdCount = 0;
    // Without advanced mode, option 8 is not offered, and choosing it only echoes the line and
    // repeats the prompt.
    EXPECT_EQ(c.Enter("8"), "8\r" + kPrompt);
    fw::SetAdvancedConfigModeLevel(2);
    // The menu takes in the new level only when it is entered again, so it is left with "0" and
    // reopened with "2".
    c.Enter("0");
    EXPECT_EQ(c.Enter("2"), "2\r\n\n" + kLdMenu.substr(0, kLdMenu.find("\n0.  Exit")) +
                                "8.  View All Region Information\n\n0.  Exit\n\n" + kPrompt);
    // In advanced mode the regions show where they lie.
    EXPECT_EQ(c.Enter("8"), "8\r\n\n"
                            "Total Capacity : 00024 GB\nUsed Capacity  : 00000 GB\nUnused Capacity: 00024 GB\n\n"
                            "Reg:000 Capacity:0012 GB Array:00 Unused     (0000000000->0001793fff 0001793fff)\n"
                            "Reg:001 Capacity:0012 GB Array:01 Unused     (0001794000->0002f27fff 0001793fff)\n"
                            "\n\n\n" + kAnyKey);
}

TEST_F(LdMenus, ViewsPrintAndReturnToTheMenuAfterAKey) {
    const struct {
        const char* pszOption;
        std::string sView;
    } views[] = {
        {"1", "No Logical Drives Configured\n\n"},
        {"6", "Total Capacity : 00024 GB\nUsed Capacity  : 00000 GB\nUnused Capacity: 00024 GB\n\n"
              "Region:000 Capacity:0012 GB Array:00\nRegion:001 Capacity:0012 GB Array:01\n\n"},
    };
    for (const auto& v : views) {
        SCOPED_TRACE(v.pszOption);
        // Each view prints its text, a blank pair of lines and the key prompt; the table's second
        // entry lists the two 12 GB regions of the two arrays.
        EXPECT_EQ(c.Enter(v.pszOption), std::string(v.pszOption) + "\r\n\n" + v.sView + "\n\n" + kAnyKey);
        EXPECT_EQ(c.Type(" "), kLdMenu);
    }
}

TEST_F(LdMenus, SavedArraysAndLogicalDrivesAreCommitted) {
    c.Enter("2");
    c.Enter("2");
    c.Enter("2");
    c.Enter("");
    c.Enter("1");
    c.Type(" ");
    // "0" leaves for the Configuration Menu. Because the edit is now modified, its "0" there is
    // Save and Exit, which asks for confirmation.
    c.Enter("0");
    EXPECT_EQ(c.Enter("0"), "0\r\n\n\nSaving configuration will overwrite current configuration!!\n"
                            "Confirm saving of new configuration (Y or N): ");
    EXPECT_EQ(c.Enter("Y"), "Y\r\nSaving Configuration\n\n" + kAnyKey);
    const fw::CONFIG_IMAGE& sLive = *fw::pGetConfigImage();
    EXPECT_EQ(sLive.sHeader.wRankCount, 2);
    EXPECT_EQ(sLive.sHeader.wLdCount, 2);
    // A confirmed save closes the console's edit session as well as committing both arrays and
    // both logical drives.
    EXPECT_EQ(fw::fIsMenuSessionActive(), fw::FALSE);
}

}  // namespace

}  // namespace ld_menus_test
}  // namespace
