// The cache and advanced settings of arrays that exist, typed at the
// console: the screens, the answers each dialogue takes or refuses, and
// the fields each leaves in the array's record of the scratch image.
#include <gtest/gtest.h>

#include <string>

#include "config/bad_blocks.h"
#include "config/config_flags.h"
#include "config/config_image.h"
#include "config/config_state.h"
#include "config/nvram_records.h"
#include "console/console_menu.h"
#include "console_board.h"
#include "executive/system_state.h"
#include "executive/types.h"
#include "made_arrays.h"

namespace {
namespace array_settings_menus_test {
namespace {

using consoletest::ConsoleBoard;
using consoletest::kAnyKey;
using consoletest::kPrompt;
using consoletest::MakeArray;

const std::string kCacheMenu =
    "\n\nArray Cache Configuration Menu (1-1-5-1) (C0)\n\n"
    "1.  Read-Ahead Cache\n"
    "2.  Writeback Cache\n"
    "\n0.  Exit\n\n" +
    kPrompt;

// Builds the Advanced Array Configuration Menu screen as the console prints it. Options 4 to 7 are
// added only when fAll is set. The tests pass false at the default level and true after
// SetAdvancedConfigModeLevel(2).
std::string AdvancedMenu(bool fAll) {
    std::string s =
        "\n\nAdvanced Array Configuration Menu (1-1-7) (C0)\n\n"
        "1.  Initialize Array\n"
        "2.  Trust Array\n"
        "3.  Pause/Resume Array Initialization\n";
    if (fAll) {
        s += "4.  Modify Array Name\n"
             "5.  Modify Array Chunk Size\n"
             "6.  Force Array Fault Tolerant\n"
             "7.  Array Bad Block List\n";
    }
    return s + "\n0.  Exit\n\n" + kPrompt;
}

// Each test starts at the Array Configuration Menu (1-1) with two new arrays in the scratch image:
// array 0 is RAID 5 on three drives and array 1 is RAID 0 on two.
class ArraySettingsMenus : public ::testing::Test {
protected:
    void SetUp() override {
        c.Boot();
        // Ctrl-E opens the console menus, and the two "1" answers walk down to the Array
        // Configuration Menu that every test types from.
        c.Type("\x05");
        c.Enter("1");
        c.Enter("1");
        // The order of creation gives the array numbers: this one is 0 and the next is 1. Rank(0)
        // and Rank(1) and the typed numbers all depend on it.
        MakeArray(fw::RAID_LEVEL_5, 3);
        MakeArray(fw::RAID_LEVEL_0, 2);
    }
    // Returns a reference into the scratch image, which is the copy the menus edit. Tests read
    // results through it and also write states into it that the next dialogue sees.
    fw::CONFIG_RANK_RECORD& Rank(int i) const { return fw::pGetScratchConfigImage()->asRank[i]; }
    // From the Array Configuration Menu to the cache menu of the array.
    std::string OpenCacheMenu(const char* pszArray) {
        // "5" is Array Cache Configuration. The array number typed next opens its cache menu, and
        // the echoed screen is returned.
        c.Enter("5");
        return c.Enter(pszArray);
    }
    ConsoleBoard c;
};

TEST_F(ArraySettingsMenus, ReadAheadShowsTheCurrentSizeAndStoresAChange) {
    // The number range 0..1 comes from the two arrays the fixture made.
    EXPECT_EQ(c.Enter("5"), "5\r\n\n\n\nArray Cache Configuration Menu (1-1-5) (C0)\n\n"
                            "\nEnter the number of the array to modify (0..1): ");
    // An out-of-range number pauses with "Invalid selection". The space typed after it returns to
    // the Array Configuration Menu, which is why OpenCacheMenu can type "5" again.
    EXPECT_EQ(c.Enter("2"), "2\r\nInvalid selection\n\n" + kAnyKey);
    c.Type(" ");
    EXPECT_EQ(OpenCacheMenu("0"), "0\r" + kCacheMenu);
    // A new array shows Automatic as its current read-ahead size.
    const std::string sOptions = "1.  Automatic (current)\n2.  Disabled\n3.  256 KB\n4.  512 KB\n5.  1 MB\n6.  2 MB\n";
    EXPECT_EQ(c.Enter("1"), "1\r\n\n\n\nArray Read-Ahead Cache Configuration Menu (1-1-5-1-1) (C0)\n\n"
                            "\nSelect Read-Ahead Size for Array 0 \n\n" +
                                sOptions + "\n0.  Exit\n\n" + kPrompt);
    // The size it has: nothing said, nothing edited.
    EXPECT_EQ(c.Enter("1"), "1\r\n\n" + kAnyKey);
    // Choosing the current size leaves the configuration marked unmodified.
    EXPECT_EQ(fw::fGetConfigModified(), fw::FALSE);
    EXPECT_EQ(c.Type(" "), kCacheMenu);
    c.Enter("1");
    // Option 5 (1 MB) is stored as code 3, and the screen confirms the change.
    EXPECT_EQ(c.Enter("5"), "5\r\n\n\nReadahead Parameters Changed\n\n" + kAnyKey);
    EXPECT_EQ(Rank(0).wReadAhead, 3);
    EXPECT_EQ(fw::fGetConfigModified(), fw::TRUE);
    c.Type(" ");
    // A code past the largest size shows as disabled.
    Rank(0).wReadAhead = 9;
    // From the cache menu, "1" reopens the read-ahead menu, and the screen is searched for the
    // Disabled line marked current.
    const std::string sShown = c.Enter("1");
    EXPECT_NE(sShown.find("\n2.  Disabled (current)\n3.  256 KB\n"), std::string::npos) << sShown;
    c.Enter("2");
    // Choosing Disabled stores 15, even though code 9 was already displayed as disabled.
    EXPECT_EQ(Rank(0).wReadAhead, 15);
    c.Type(" ");
    // "0" leaves the cache menu for the Array Configuration Menu, whose options 5 and 7 the other
    // tests rely on.
    EXPECT_EQ(c.Enter("0"), "0\r\n\n\n\nArray Configuration Menu (1-1) (C0)\n\n1.  View Arrays\n2.  Create Array\n"
                            "3.  Delete Array\n4.  Expand Array\n5.  Array Cache Configuration\n6.  View Unused Drives\n"
                            "7.  Advanced Array Configuration\n\n0.  Exit\n\n" +
                                kPrompt);
}

TEST_F(ArraySettingsMenus, WritebackDialogueOfARedundantArrayAsksEveryQuestion) {
    // A configuration of two controllers asks about the partner too.
    fw::pGetScratchConfigImage()->sHeader.fSingleControllerMode = fw::FALSE;
    // Array 0 is RAID 5, so with two controllers every line appears, including the partner line.
    OpenCacheMenu("0");
    EXPECT_EQ(c.Enter("2"), "2\r\n\n"
                            "Array 00 Writeback Cache                    : Enabled\n"
                            "Disable Writethrough Transition when Writeback Cache Full: Yes\n"
                            "Disable Writeback Cache when Partner Fails  : Yes\n"
                            "Disable Writeback Cache when Array Critical : Yes\n"
                            "Disable Writeback Cache when Battery Low    : Yes\n"
                            "Writeback Cache Threshold                   : 16 MB\n"
                            "\n"
                            "Enable Writeback Cache for Array 00         (Y or N) (<CR> = Y): ");
    // After Y the threshold is asked from a fixed list, with 16 MB as the default.
    EXPECT_EQ(c.Enter("y"), "y\r\nCache Threshold (1,2,4,8,16,32,64,128,256,512)  (<CR> = 16 MB) : ");
    EXPECT_EQ(c.Enter("64"), "64\r\nDisable Writethrough Transition when Writeback Cache Full (Y or N) (<CR> = Y): ");
    // In order, the answers are: write-through n, partner default (Y), critical N, battery y.
    EXPECT_EQ(c.Enter("n"), "n\r\nDisable Writeback Cache when Partner Fails  (Y or N) (<CR> = Y): ");
    EXPECT_EQ(c.Enter(""), "\r\nDisable Writeback Cache when Array Critical (Y or N) (<CR> = Y): ");
    EXPECT_EQ(c.Enter("N"), "N\r\nDisable Writeback Cache when Battery Low    (Y or N) (<CR> = Y): ");
    EXPECT_EQ(c.Enter("y"), "y\r\nWriteback cache parameters modified\n\n" + kAnyKey);
    // The all-default policy is 0x5B. Against it, the two N answers here clear 0x50 between them,
    // which leaves 0x0B.
    EXPECT_EQ(Rank(0).bCachePolicy, 0x0B);
    // The threshold is stored as its position in the list, counting from 1. The cases in this file
    // show 1 MB as 1, 16 MB as 5 and 64 MB as 7.
    EXPECT_EQ(Rank(0).wWriteThreshold, 7);
    EXPECT_EQ(fw::fGetConfigModified(), fw::TRUE);
    EXPECT_EQ(c.Type(" "), kCacheMenu);

    // Off, then off again: the second time nothing changes.
    c.Enter("2");
    // N to the first question disables the cache at once with policy 0 and asks nothing further.
    EXPECT_EQ(c.Enter("n"), "n\r\nWriteback cache disabled\n\n" + kAnyKey);
    EXPECT_EQ(Rank(0).bCachePolicy, 0);
    c.Type(" ");
    // A disabled array shows only the enable line above the question.
    EXPECT_EQ(c.Enter("2"), "2\r\n\nArray 00 Writeback Cache                    : Disabled\n\n"
                            "Enable Writeback Cache for Array 00         (Y or N) (<CR> = Y): ");
    EXPECT_EQ(c.Enter("n"), "n\r\nNo change to writeback cache parameters\n\n" + kAnyKey);
    c.Type(" ");

    // A threshold not on the list: refused, and the array keeps its cache
    // off although the Y before it had written the default bits.
    c.Enter("2");
    // The empty answer takes the default Y, and "3" is then refused as a threshold. The policy
    // stays 0 and the threshold keeps the 7 stored earlier.
    c.Enter("");
    EXPECT_EQ(c.Enter("3"), "3\r\nInvalid selection\n\n" + kAnyKey);
    EXPECT_EQ(Rank(0).bCachePolicy, 0);
    EXPECT_EQ(Rank(0).wWriteThreshold, 7);
    c.Type(" ");
    // Any answer but Y, N or none puts the bits back as they were.
    Rank(0).bCachePolicy = 0x13;
    // Y, then the default 16 MB, then "maybe" at the write-through question.
    c.Enter("2");
    c.Enter("y");
    c.Enter("");
    EXPECT_EQ(c.Enter("maybe"), "maybe\r\nInvalid selection\n\n" + kAnyKey);
    EXPECT_EQ(Rank(0).bCachePolicy, 0x13);
    c.Type(" ");
    // Every default answer: the default bits and 16 MB.
    c.Enter("2");
    // Five defaults answer enable, threshold, write-through, partner and critical. The sixth
    // answers battery and ends the dialogue.
    for (int i = 0; i < 5; ++i) c.Enter("");
    EXPECT_EQ(c.Enter(""), "\r\nWriteback cache parameters modified\n\n" + kAnyKey);
    EXPECT_EQ(Rank(0).bCachePolicy, 0x5B);
    EXPECT_EQ(Rank(0).wWriteThreshold, 5);
}

TEST_F(ArraySettingsMenus, WritebackOfRaidZeroOnLinePowerSkipsTheCriticalAndBatteryQuestions) {
    // Line power is set, and the single-controller mode is asserted so that the partner question
    // cannot appear.
    fw::SetLinePowerMode(fw::TRUE);
    ASSERT_EQ(fw::pGetScratchConfigImage()->sHeader.fSingleControllerMode, fw::TRUE);
    OpenCacheMenu("1");
    // For RAID 0 the screen lists only the write-through setting and the threshold.
    EXPECT_EQ(c.Enter("2"), "2\r\n\n"
                            "Array 01 Writeback Cache                    : Enabled\n"
                            "Disable Writethrough Transition when Writeback Cache Full: Yes\n"
                            "Writeback Cache Threshold                   : 16 MB\n"
                            "\n"
                            "Enable Writeback Cache for Array 01         (Y or N) (<CR> = Y): ");
    c.Enter("");
    // The default Y enables the cache, and threshold 1 is stored as code 1.
    c.Enter("1");
    // Alone and on line power, the write-through question is the last.
    EXPECT_EQ(c.Enter("y"), "y\r\nWriteback cache parameters modified\n\n" + kAnyKey);
    // Critical and battery cleared though the defaults set them; the
    // partner bit is left as the defaults have it.
    EXPECT_EQ(Rank(1).bCachePolicy, 0x43);
    EXPECT_EQ(Rank(1).wWriteThreshold, 1);
}

TEST_F(ArraySettingsMenus, AdvancedMenuOffersTheRestOnlyAtTheAdvancedLevel) {
    // At the default level only the first three options appear.
    EXPECT_EQ(c.Enter("7"), "7\r\n\n" + AdvancedMenu(false));
    // An option not offered asks again.
    EXPECT_EQ(c.Enter("5"), "5\r" + kPrompt);
    c.Enter("0");
    // Level 2 offers options 4 to 7 the next time the menu opens.
    fw::SetAdvancedConfigModeLevel(2);
    EXPECT_EQ(c.Enter("7"), "7\r\n\n" + AdvancedMenu(true));
    // The level ran out meanwhile: back to the Array Configuration Menu.
    fw::SetAdvancedConfigModeLevel(0);
    // Option 5 is typed after the level is dropped. The menu returns to its parent instead of
    // opening the chunk size screen.
    EXPECT_NE(c.Enter("5").find("Array Configuration Menu (1-1)"), std::string::npos);
}

TEST_F(ArraySettingsMenus, InitializeTrustAndPause) {
    c.Enter("7");
    EXPECT_EQ(c.Enter("2"), "2\r\n\n\n\nTrust Array Configuration Menu (1-1-7-2) (C0)\n\n"
                            "\nEnter the number of the array to trust (0..1): ");
    // A newly made array counts as initialized, so Trust refuses without asking and returns to the
    // Advanced menu.
    EXPECT_EQ(c.Enter("0"), "0\r\nThis array is already initialized\n\n" + kAnyKey);
    EXPECT_EQ(c.Type(" "), AdvancedMenu(false));

    EXPECT_EQ(c.Enter("1"), "1\r\n\n\n\nInitialize Array Configuration Menu (1-1-7-1) (C0)\n\n"
                            "\nEnter the number of the array to initialize (0..1): ");
    EXPECT_EQ(c.Enter("0"), "0\r\nArray initialization will delete all data!!\n"
                            "Confirm Initialization of array 0 (Y or N): ");
    // Confirming initialization sets bInitState to 1 and marks the configuration modified. The
    // screen says the work happens after saving.
    EXPECT_EQ(c.Enter("y"), "y\r\nArray 0 will be initialized after saving configuration\n\n" + kAnyKey);
    EXPECT_EQ(Rank(0).bInitState, 1);
    EXPECT_EQ(fw::fGetConfigModified(), fw::TRUE);
    c.Type(" ");

    // Pausing and resuming: Y pauses a running one, N resumes a paused one.
    c.Enter("3");
    // Array 0 is now initializing (state 1), so it can be paused.
    EXPECT_EQ(c.Enter("0"), "0\r\nArray 0 Initialization is not paused\nPause Initialization of array 0 (Y or N): ");
    EXPECT_EQ(c.Enter("y"), "y\r\nArray 0 initialization will be paused after saving configuration\n\n" + kAnyKey);
    EXPECT_EQ(Rank(0).fInitPaused, fw::TRUE);
    c.Type(" ");
    c.Enter("3");
    EXPECT_EQ(c.Enter("0"), "0\r\nArray 0 Initialization is paused\nPause Initialization of array 0 (Y or N): ");
    // Y on an array that is already paused changes nothing.
    EXPECT_EQ(c.Enter("y"), "y\r\nNo change to arrays\n\n" + kAnyKey);
    c.Type(" ");
    c.Enter("3");
    c.Enter("0");
    EXPECT_EQ(c.Enter("n"), "n\r\nArray 0 initialization will be resumed after saving configuration\n\n" + kAnyKey);
    EXPECT_EQ(Rank(0).fInitPaused, fw::FALSE);
    c.Type(" ");
    c.Enter("3");
    // Array 1 was never put back into initialization, so pausing it is refused.
    EXPECT_EQ(c.Enter("1"), "1\r\nThis array is already initialized\n\n" + kAnyKey);
    c.Type(" ");

    // Trusting the parity array warns; it ends fault tolerant.
    c.Enter("2");
    // Array 0 is the RAID 5 array, so the parity warning comes before the confirmation.
    EXPECT_EQ(c.Enter("0"), "0\r\nTrusting an array will result in inconsistent parity\n"
                            "and the potential loss of data in the event of a drive failure.\n"
                            "Please ensure a parity re-write is performed before using\n"
                            "the array.\n"
                            "\nConfirm Trusting of array 0 (Y or N): ");
    EXPECT_EQ(c.Enter("Y"), "Y\r\nArray 0 will not be initialized after saving configuration\n\n" + kAnyKey);
    // A trusted parity array ends with bInitState 0xFF.
    EXPECT_EQ(Rank(0).bInitState, 0xFF);
    c.Type(" ");
    // RAID 0 is trusted without the warning, to state 0.
    Rank(1).bInitState = 1;
    c.Enter("2");
    // Array 1 was set to state 1 above so that Trust accepts it. It asks for confirmation with no
    // warning and ends at state 0.
    EXPECT_EQ(c.Enter("1"), "1\r\nConfirm Trusting of array 1 (Y or N): ");
    c.Enter("y");
    EXPECT_EQ(Rank(1).bInitState, 0);
    c.Type(" ");
    c.Enter("1");
    c.Enter("1");
    // Initialize on array 1 answered N leaves its state at 0.
    EXPECT_EQ(c.Enter("n"), "n\r\nNo change to arrays\n\n" + kAnyKey);
    EXPECT_EQ(Rank(1).bInitState, 0);
}

TEST_F(ArraySettingsMenus, NameChunkSizeAndForceFaultTolerant) {
    // Level 2 is needed for options 4 to 7.
    fw::SetAdvancedConfigModeLevel(2);
    c.Enter("7");
    EXPECT_EQ(c.Enter("4"), "4\r\n\n\n\nAdvanced Array Configuration Menu (1-1-7-4) (C0)\n\n"
                            "\nEnter the number of the array to modify name (0..1): ");
    // With a control character as the first byte, the current name is shown as 32 spaces.
    Rank(0).acArrayName[0] = '\x07';
    EXPECT_EQ(c.Enter("0"), "0\r\n\nAdvanced Array Configuration Menu (1-1-7-4-1) (C0)\n\n"
                            "\nCurrent Array Name                    : " +
                                std::string(32, ' ') + "\nNew Name (Max 32 chars, <CR> for same): ");
    EXPECT_EQ(c.Enter("Fast one"), "Fast one\r\nArray 00 Name Modified\n\n" + kAnyKey);
    // The new name is padded with spaces to the full 32 bytes: 8 characters and 24 spaces.
    EXPECT_EQ(std::string(Rank(0).acArrayName, 32), "Fast one" + std::string(24, ' '));
    c.Type(" ");
    c.Enter("4");
    c.Enter("0");
    // An empty answer keeps the name and says so.
    EXPECT_EQ(c.Enter(""), "\r\nNo change to Array Name\n\n" + kAnyKey);
    c.Type(" ");

    // Chunk size: the current one changes nothing.
    c.Enter("5");
    // The RAID 5 array of three drives was made with 128 K chunks.
    EXPECT_EQ(c.Enter("0"), "0\r\n\nAdvanced Array Configuration Menu (1-1-7-5-1) (C0)\n\n"
                            "\nSelect New Chunk Size for Array 0 \n\n"
                            "1.  64 K\n2.  128 K (current chunk size)\n3.  256 K\n"
                            "\n0.  Exit\n\n" +
                                kPrompt);
    EXPECT_EQ(c.Enter("2"), "2\r\n\n\nModifying the chunk size will delete all data!!\n"
                            "Confirm chunk size modification of array 0 (Y or N): ");
    // Confirming the size the array already has changes nothing.
    EXPECT_EQ(c.Enter("y"), "y\r\nNo change to arrays\n\n" + kAnyKey);
    c.Type(" ");
    // dStoredWord is kept so that its rescaling can be checked after the chunk size changes.
    const uint32_t dWord = Rank(0).dStoredWord;
    c.Enter("5");
    c.Enter("0");
    c.Enter("3");
    EXPECT_EQ(c.Enter("y"), "y\r\nArray 0 will be reinitialized after saving configuration\n\n" + kAnyKey);
    // Option 3 (256 K) stores 512. By the same ratio, the old 128 K was 256.
    EXPECT_EQ(Rank(0).wChunkSize, 512);
    // The value is divided by the old 256 before it is multiplied by the new 512. For example,
    // 0x3000 becomes 48 and then 0x6000.
    EXPECT_EQ(Rank(0).dStoredWord, dWord / 256 * 512);
    // A chunk change on array 0 puts it back to state 1, so it reinitializes.
    EXPECT_EQ(Rank(0).bInitState, 1);
    c.Type(" ");
    // The RAID 0 array of two drives was made with 256 K chunks.
    c.Enter("5");
    c.Enter("1");
    c.Enter("1");
    // Option 1 (64 K) is chosen for the RAID 0 array, and its message says reconfigured instead of
    // reinitialized.
    EXPECT_EQ(c.Enter("y"), "y\r\nArray 1 will be reconfigured after saving configuration\n\n" + kAnyKey);
    c.Type(" ");

    // Force fault tolerant: RAID 0 and arrays in order or initialising refuse.
    c.Enter("6");
    // Array 1 is RAID 0, so it is refused.
    EXPECT_EQ(c.Enter("1"), "1\r\nArray status cannot be changed\n\n" + kAnyKey);
    c.Type(" ");
    c.Enter("6");
    // Array 0 is still in state 1 from the chunk change, so it is refused too.
    EXPECT_EQ(c.Enter("0"), "0\r\nArray status cannot be changed\n\n" + kAnyKey);
    c.Type(" ");
    fw::CONFIG_RANK_RECORD& r = Rank(0);
    r.bInitState = 0;   // degraded
    // Two members are given different states so that the result shows which states the force
    // resets.
    r.abMemberState[1] = 0x44;
    r.abMemberState[2] = 0x55;
    c.Enter("6");
    EXPECT_EQ(c.Enter("0"), "0\r\nForcing array fault tolerant will corrupt data!!\n"
                            "Confirm forcing fault tolerant of array 0 (Y or N): ");
    EXPECT_EQ(c.Enter("y"), "y\r\nArray 0 will be marked as fault tolerant after saving configuration\n\n" + kAnyKey);
    EXPECT_EQ(r.bInitState, 0xFF);
    // Only the member at 0x44 is reset to 0. The one at 0x55 keeps its state.
    EXPECT_EQ(r.abMemberState[1], 0);
    EXPECT_EQ(r.abMemberState[2], 0x55);
}

TEST_F(ArraySettingsMenus, BadBlockListShownFromTheLiveImageAndRemovedPerArray) {
    fw::SetAdvancedConfigModeLevel(2);
    // Entries of both arrays, in the live image and in the edit.
    for (fw::CONFIG_IMAGE* ps : {fw::pGetConfigImage(), fw::pGetScratchConfigImage()}) {
        // Both images claim two arrays, so the removal prompt offers 0..1.
        ps->sHeader.wRankCount = 2;
        // Array 0 has one entry and array 1 has two, and every image holds them in the same slots.
        fw::SetBadBlockEntry(&ps->asBadBlock[0], 0x1234, 0, 8);
        fw::SetBadBlockEntry(&ps->asBadBlock[1], 0x10000005ull, 1, 1);
        fw::SetBadBlockEntry(&ps->asBadBlock[2], 0x9000, 1, 0x10);
        ps->sHeader.wBadBlockCount = 3;
    }
    c.Enter("7");
    EXPECT_EQ(c.Enter("7"), "7\r\n\n\n\nArray Bad Block List Menu (1-1-7-7) (C0)\n\n"
                            "1.  Display Bad Block List\n2.  Remove Array Bad Block List\n\n0.  Exit\n\n" +
                                kPrompt);
    // Each entry is printed with its slot, its array, its LBA in 16 hex digits and its block count
    // in 4.
    EXPECT_EQ(c.Enter("1"), "1\r\n\n\n\nDisplay Bad Block List Menu (1-1-7-7-1) (C0)\n\n"
                            "\nBad Block List:\n"
                            "0000 Array:00 LBA:0000000000001234 Block Count:0008\n"
                            "0001 Array:01 LBA:0000000010000005 Block Count:0001\n"
                            "0002 Array:01 LBA:0000000000009000 Block Count:0010\n"
                            "\n" +
                                kAnyKey);
    c.Type(" ");
    EXPECT_EQ(c.Enter("2"), "2\r\n\n\n\nRemove Array Bad Block List Menu (1-1-7-7-2) (C0)\n\n"
                            "\nEnter the number of the array to remove the bad block list (0..1): ");
    EXPECT_EQ(c.Enter("0"), "0\r\nConfirm removing the bad block list of array 0 (Y or N): ");
    // Before removing, the screen prints the array's entry count in two digits.
    EXPECT_EQ(c.Enter("y"), "y\r\nThe bad block count for Array 0 is currently 01\n\n"
                            "\nThe bad block list for Array 0 will be removed after saving configuration\n\n" +
                                kAnyKey);
    // Array 1 keeps its entries under its own number.
    const fw::CONFIG_IMAGE& s = *fw::pGetScratchConfigImage();
    // The scratch image loses array 0's entry, and array 1's two entries move down to slots 0 and
    // 1.
    ASSERT_EQ(s.sHeader.wBadBlockCount, 2);
    EXPECT_EQ(s.asBadBlock[0].bRank, 1);
    EXPECT_EQ(s.asBadBlock[1].bRank, 1);
    EXPECT_EQ(fw::wCountRankBadBlocks(&s, 1), 2);
    // The live image keeps all three entries until the configuration is saved.
    EXPECT_EQ(fw::pGetConfigImage()->sHeader.wBadBlockCount, 3);
    c.Type(" ");
    c.Enter("7");
    c.Enter("7");
    c.Enter("2");
    c.Enter("1");
    // Answering N leaves array 1's list and prints a per-array message.
    EXPECT_EQ(c.Enter("n"), "n\r\nNo change to bad block list for Array 1\n\n" + kAnyKey);
}

}  // namespace

}  // namespace array_settings_menus_test
}  // namespace
