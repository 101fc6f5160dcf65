// The settings below the Controller Firmware Menu: the identification
// dialogue (answers kept, refused or left as they were), its reset, the
// walk over the 24 expander PHY settings and their reset, and the alarm
// menu's options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/nvram_records.h"
#include "console/console_menu.h"
#include "console/controller_settings_menus.h"
#include "console/menu_tree.h"
#include "console_board.h"
#include "executive/types.h"
#include "harness/dispatch_board.h"

namespace {
namespace controller_settings_menus_test {
namespace {

using consoletest::ConsoleBoard;
using consoletest::kAnyKey;
using consoletest::kPrompt;
using consoletest::Title;

class ControllerSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // Boot and Settle wait here only for the console to go quiet, not for configuration
        // phases, commits or drive rescans to end.
        c.fWaitForConfiguration = false;
        c.Boot();
        c.Type("\x05");
    }
    // A screen as its parent's option opens it.
    std::string Open(fw::MENU_FUNCTION pfnMenu, uint64_t parentPath) {
        // The parent's path is set first because the menu adds its own digit to it: 0x12213 gives
        // the title path "2-2-1-3-1", 0x12214 gives "2-2-1-4-1", and 0x1221 gives "2-2-1-5" for
        // the alarm menu.
        fw::psGetMenuState()->lMenuPath = parentPath;
        // Cleared so that the returned text holds only what this one menu call printed.
        c.board.ClearConsoleText();
        pfnMenu();
        c.Settle();
        return consoletest::Lines(c.board.ConsoleText());
    }
    // Reads an NVRAM field through its getter into a zeroed 64-byte buffer and keeps the first
    // bytes as they are, padding included. The getter must write no more than 64 bytes.
    static std::string Text(void (*pfnGet)(uint8_t*), size_t bytes) {
        uint8_t ab[64] = {};
        pfnGet(ab);
        return std::string(reinterpret_cast<char*>(ab), bytes);
    }
    ConsoleBoard c;
};

// The dialogue asks for each field in turn. An empty answer keeps the field and moves on, and a
// refused answer asks the same question again.
TEST_F(ControllerSettings, TheIdentificationDialogueKeepsEmptyAnswersAndAsksAgainAfterABadOne) {
    const std::string vendor = Text(fw::GetNvramVendorId, 8);
    const std::string product = Text(fw::GetNvramProductId, 16);
    const std::string screen = Open(fw::ModifyControllerIdentification, 0x12213);
    // rfind with position 0 tests that the screen starts with the title and the current vendor and
    // product values.
    EXPECT_EQ(screen.rfind(Title("Controller Identification Menu", "2-2-1-3-1") + "Vendor ID        : " + vendor +
                               "\nProduct ID       : " + product + "\nCopyright        : ",
                           0),
              0u)
        << screen;
    EXPECT_NE(screen.find("\nASCII Serial No. : N\n\n\nNew Vendor ID <CR>    : "), std::string::npos) << screen;
    // Nine characters are one too many; a tab is not printable.
    EXPECT_EQ(consoletest::Lines(c.Enter("NINECHARS")), "NINECHARS\nNew Vendor ID <CR>    : ");
    EXPECT_EQ(consoletest::Lines(c.Enter("A\tB")), "A\tB\nNew Vendor ID <CR>    : ");
    EXPECT_EQ(consoletest::Lines(c.Enter("")), "\nNew Product ID <CR>   : ");
    // Two more empty answers pass the prompts between the product and the serial question.
    c.Enter("");
    c.Enter("");
    EXPECT_EQ(consoletest::Lines(c.Enter("")), "\nASCII Serial No. (Y/N): ");
    EXPECT_EQ(consoletest::Lines(c.Enter("maybe")), "maybe\nASCII Serial No. (Y/N): ");
    // An empty serial answer ends the dialogue; no field changed, so nothing is stored and the D8
    // byte stays not TRUE.
    EXPECT_EQ(consoletest::Lines(c.Enter("")), "\n\nNo change to Controller Identification\n\n" + kAnyKey);
    EXPECT_EQ(Text(fw::GetNvramVendorId, 8), vendor);
    EXPECT_EQ(Text(fw::GetNvramProductId, 16), product);
    EXPECT_NE(fw::bGetNvramByteD8(), fw::TRUE);
}

// Answers shorter than their field are padded with spaces: "NEWVEND" (7) becomes 8 bytes and "NEW
// PRODUCT" (11) becomes 16.
TEST_F(ControllerSettings, NewIdentificationIsStoredPaddedAndTheResetRestoresIt) {
    const std::string vendor = Text(fw::GetNvramVendorId, 8);
    Open(fw::ModifyControllerIdentification, 0x12213);
    c.Enter("NEWVEND");
    c.Enter("NEW PRODUCT");
    c.Enter("");
    c.Enter("");
    EXPECT_EQ(consoletest::Lines(c.Enter("y")), "y\n\nController Identification changed\n\n" + kAnyKey);
    EXPECT_EQ(Text(fw::GetNvramVendorId, 8), "NEWVEND ");
    EXPECT_EQ(Text(fw::GetNvramProductId, 16), "NEW PRODUCT     ");
    // A stored change sets the byte read by bGetNvramByteD8 to TRUE.
    EXPECT_EQ(fw::bGetNvramByteD8(), fw::TRUE);
    // The reset asks first.
    c.Type("x");
    EXPECT_EQ(Open(fw::ConfirmResetControllerIdentification, 0x12213),
              "Confirm resetting of controller identification (Y or N): ");
    // "n" cancels the reset, so the new vendor stays.
    EXPECT_EQ(consoletest::Lines(c.Enter("n")), "n\nController Identification Reset Cancelled\n\n" + kAnyKey);
    EXPECT_EQ(Text(fw::GetNvramVendorId, 8), "NEWVEND ");
    c.Type("x");
    Open(fw::ConfirmResetControllerIdentification, 0x12213);
    // An uppercase "Y" confirms. The reset brings back the vendor read before the test changed it.
    EXPECT_EQ(consoletest::Lines(c.Enter("Y")), "Y\nController Identification Reset Completed\n\n" + kAnyKey);
    EXPECT_EQ(Text(fw::GetNvramVendorId, 8), vendor);
}

TEST_F(ControllerSettings, TheExpanderWalkAsksEachPhyAndTheResetWritesTheDefaults) {
    // Each of the 2 × 12 PHYs gets 0x1000*expander+phy, so every prompt's default shows which PHY
    // it is, e.g. expander 1 PHY 0 shows 00001000.
    for (uint8_t e = 0; e < 2; ++e)
        for (uint8_t p = 0; p < 12; ++p) fw::SetNvramExpanderPhyConfig(e, p, 0x1000u * e + p);
    const std::string screen = Open(fw::ModifySasExpanderConfiguration, 0x12214);
    EXPECT_EQ(screen, Title("SAS Expander Configuration Menu", "2-2-1-4-1") +
                          "\n\nExpander 0 Phy:00 <CR = 00000000>    : ");
    // Nine hex digits are one too many: the same PHY 00 is asked again.
    EXPECT_EQ(consoletest::Lines(c.Enter("12345678A")), "12345678A\nExpander 0 Phy:00 <CR = 00000000>    : ");
    // "abcd" is taken as hex for PHY 00 (0xABCD below), and the walk moves to PHY 01.
    EXPECT_EQ(consoletest::Lines(c.Enter("abcd")), "abcd\nExpander 0 Phy:01 <CR = 00000001>    : ");
    // Ten empty answers keep PHYs 01 to 10. The next Enter answers PHY 11 and moves on to expander
    // 1.
    for (int i = 1; i < 11; ++i) c.Enter("");
    EXPECT_EQ(consoletest::Lines(c.Enter("")), "\nExpander 1 Phy:00 <CR = 00001000>    : ");
    // Eleven answers cover expander 1's PHYs 00 to 10, and the Enter below answers PHY 11 and ends
    // the walk.
    for (int i = 0; i < 11; ++i) c.Enter("");
    EXPECT_EQ(consoletest::Lines(c.Enter("")), "\n\n" + kAnyKey);
    EXPECT_EQ(fw::dGetNvramExpanderPhyConfig(0, 0), 0xABCDu);
    // PHY 11 of expander 1 kept its preset value, 0x1000 + 11 = 0x100B.
    EXPECT_EQ(fw::dGetNvramExpanderPhyConfig(1, 11), 0x100Bu);
    c.Type("x");
    Open(fw::SasExpanderConfigurationMenu, 0x1221);
    // Option 2 of the SAS Expander Configuration Menu overwrites every PHY with its default. The
    // checks sample PHYs of both expanders.
    EXPECT_EQ(consoletest::Lines(c.Enter("2")), "2\n\n" + kAnyKey);
    EXPECT_EQ(fw::dGetNvramExpanderPhyConfig(0, 0), 0x282C282Au);
    EXPECT_EQ(fw::dGetNvramExpanderPhyConfig(0, 1), 0x282A282Au);
    EXPECT_EQ(fw::dGetNvramExpanderPhyConfig(0, 7), 0x287C287Cu);
    EXPECT_EQ(fw::dGetNvramExpanderPhyConfig(1, 3), 0x282A282Au);
    EXPECT_EQ(fw::dGetNvramExpanderPhyConfig(1, 9), 0x287C287Cu);
    EXPECT_EQ(fw::dGetNvramExpanderPhyConfig(1, 11), 0x282C282Au);
}

TEST_F(ControllerSettings, TheAlarmMenuOffersTheMutesItCanDo) {
    const std::string screen = Open(fw::AudibleAlarmControlMenu, 0x1221);
    EXPECT_EQ(screen.rfind(Title("Audible Alarm Control Menu", "2-2-1-5") +
                               "1.  Display Audible Alarm Flags\n2.  Enable ALL Audible Alarm\n"
                               "3.  Disable ALL Audible Alarm\n",
                           0),
              0u)
        << screen;
    // Option 4 is not offered on this board.
    EXPECT_EQ(screen.find("4.  Mute"), std::string::npos) << screen;
    // Every mute line offered is an option of the mask, and no other.
    const uint16_t mask = fw::psGetMenuState()->wValidOptionMask;
    for (unsigned option = 5; option < 16; ++option) {
        const bool offered = screen.find(std::to_string(option) + ".  Mute Audible Alarm: Enc ") != std::string::npos;
        EXPECT_EQ((mask >> option) & 1u, offered ? 1u : 0u) << option;
    }
    EXPECT_EQ(consoletest::Lines(c.Enter("2")), "2\n\n" + kAnyKey);
    // Option 2 leaves the path at the menu's 0x12215 plus the digit 2.
    EXPECT_EQ(fw::psGetMenuState()->lMenuPath, 0x122152u);
}

}  // namespace

}  // namespace controller_settings_menus_test
}  // namespace
