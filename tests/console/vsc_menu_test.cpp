// The Enclosure VSC Maintenance Menu: its screen, the SPI flash test on a
// spare sector, and the boot sector and whole-flash erases.  A controller
// started on a board as it comes from the factory writes nothing to the
// expander's flash or SEEPROM.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/console_menu.h"
#include "console/menu_tree.h"
#include "enclosure/enclosure_discovery.h"
#include "eventlog/event_log.h"
#include "console_board.h"
#include "hw/vsc7156.h"
#include "sim/enclosure_processor.h"
#include "sim/vsc7156.h"

namespace {
namespace vsc_menu_test {
namespace {

using consoletest::ConsoleBoard;
using consoletest::kAnyKey;
using consoletest::kPrompt;

const std::string kMenu =
    "\n\nEnclosure VSC Maintenance Menu (2-1-5) (C0)\n\n"
    "1.  Test SES Drive Power Control\n"
    "2.  Set Activity LED for Loopback Test\n"
    "3.  Clear Activity LED for Loopback Test\n"
    "4.  Set Activity LED for Normal Operation\n"
    "5.  Set Drive Power Control Bank1 for Loopback Test\n"
    "6.  Clear Drive Power Control Bank1 for Loopback Test\n"
    "7.  Set Drive Power Control Bank2 for Loopback Test\n"
    "8.  Clear Drive Power Control Bank2 for Loopback Test\n"
    "9.  Set Drive Power Control for Normal Operation\n"
    "10. SPI Memory Programming Test\n"
    "11. Download SPI Memory Boot Image\n"
    "12. Erase Boot Sector\n"
    "13. Erase SPI Flash\n"
    "\n0.  Exit\n\n" +
    kPrompt;

class VscMenu : public ::testing::Test {
protected:
    void SetUp() override {
        c.fWaitForConfiguration = false;
        c.Boot();
        // The self-tests need the own enclosure's processor found.
        ASSERT_EQ(c.board.RunUntil([] { return fw::fIsSesDeviceBusy() != fw::TRUE; }, 60'000'000'000ull),
                  sim::StopKind::Running);
        c.Type("\x05");
    }
    std::string Open() {
        fw::psGetMenuState()->lMenuPath = 0x121;
        c.board.ClearConsoleText();
        fw::EnclosureVscMaintenanceMenu();
        c.Settle();
        return consoletest::Lines(c.board.ConsoleText());
    }
    sim::Vsc7156& vsc() { return sim::Vsc7156::Of(c.board); }
    ConsoleBoard c{Drives()};
    static sim::ChassisOptions Drives() {
        sim::ChassisOptions o;
        o.drives = 2;
        o.driveBytes = 64ull << 20;
        return o;
    }
};

TEST_F(VscMenu, AFactoryBoardStartsWithoutWritingAndTheMenuShowsItsOptions) {
    EXPECT_EQ(vsc().pagePrograms + vsc().erases + vsc().seepromWrites, 0u);
    EXPECT_EQ(vsc().Flash(), sim::Vsc7156::FactoryFlash());
    EXPECT_EQ(Open(), kMenu);
    EXPECT_EQ(fw::psGetMenuState()->lMenuPath, 0x1215u);
}

// The test sector lies below the lower slot's trailer sector; it is left
// erased, the slots untouched.  A part that will not erase fails it.
TEST_F(VscMenu, TheSpiTestUsesASpareSectorAndReportsAFailingPart) {
    Open();
    const std::vector<uint8_t> before = vsc().Flash();
    EXPECT_EQ(c.Enter("10"),
              "10\r\n\n"
              "Erasing Test Sector at address 001e0000\n"
              "Test Page Program at address 001e0000\n"
              "Verify Test Data\n"
              "Post Test Sector Erase at address 001e0000\n"
              "Verify Post Test Sector Erase\n"
              "SPI Memory Programming Test Passed\n" +
                  kAnyKey);
    EXPECT_EQ(fw::psGetMenuState()->lMenuPath, 0x12151u);
    EXPECT_EQ(vsc().Flash(), before);
    EXPECT_EQ(vsc().pagePrograms, 1u);
    EXPECT_EQ(c.Type(" "), kMenu);
    // Erases that do nothing: the blank sector takes the page, and the
    // check after the second erase finds it still there.
    vsc().failErases = true;
    EXPECT_EQ(c.Enter("10"),
              "10\r\n\n"
              "Erasing Test Sector at address 001e0000\n"
              "Test Page Program at address 001e0000\n"
              "Verify Test Data\n"
              "Post Test Sector Erase at address 001e0000\n"
              "Verify Post Test Sector Erase\n"
              "VSC7156_TestSPIProgramming: Post Test Erase Verify Failed\n"
              "VSC7156_TestSPIProgramming: Test Failed\n" +
                  kAnyKey);
}

// The drive power test reads the enclosure processor's slot power page,
// powers every slot off and then each on again, reading the page back
// after each step, and says whether every step showed; the loopback
// set-ups power one bank of slots off and the normal set-up all of them
// on.  Each page sent carries its CRC, without which the processor refuses
// it.
TEST_F(VscMenu, ThePowerTestsReachTheEnclosureProcessor) {
    Open();
    const std::string s = c.Enter("1");
    EXPECT_EQ(s.rfind("1\r\n\nVSC7156_TestSESDrivePowerControl: RecvDiag result ff 00 00 00 00\n"
                      "Power Control Page:\n  bPageCode 89\n",
                      0),
              0u)
        << s;
    EXPECT_NE(s.find("Power Off All SendDiag result ff 00 00 00 00\nVSC7156_TestSESDrivePowerControl: RecvDiag result "
                     "ff 00 00 00 00\nPower Control Page:\n  bPageCode 89\n  bShortStatus 00\n  abPageLength 003a\n"
                     "  abGenerationCode 00000000\n  abOverallStatus 00000000\n  asDrivePowerState[0] 01 00 00 10\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("Power On 11 SendDiag result ff 00 00 00 00\nVSC7156_TestSESDrivePowerControl: RecvDiag result "
                     "ff 00 00 00 00\n"),
              std::string::npos)
        << s;
    EXPECT_TRUE(s.ends_with("\nSES Drive Power Control Test Passed\n" + kAnyKey)) << s;
    EXPECT_EQ(s.find("result ff 02"), std::string::npos) << s;
    EXPECT_TRUE(c.chassis.SlotPowered(1) && c.chassis.SlotPowered(2));
    c.Type(" ");
    // A power control that switches nothing: the first slot the page shows
    // powered after all were switched off fails the test.
    c.chassis.processor(0).SetSlotPowerStuck(true);
    const std::string stuck = c.Enter("1");
    c.chassis.processor(0).SetSlotPowerStuck(false);
    EXPECT_NE(stuck.find("\nVSC7156_TestSESDrivePowerControl: Drive 0 Power State Wrong\n"), std::string::npos) << stuck;
    EXPECT_TRUE(stuck.ends_with("\nVSC7156_TestSESDrivePowerControl: Test Failed\n" + kAnyKey)) << stuck;
    EXPECT_EQ(stuck.find("Passed"), std::string::npos) << stuck;
    c.Type(" ");
    EXPECT_EQ(c.Enter("5"), "5\r\n\nDrive Power Control Bank1 set for Loopback Test\n" + kAnyKey);
    EXPECT_FALSE(c.chassis.SlotPowered(1));
    c.Type(" ");
    EXPECT_EQ(c.Enter("9"), "9\r\n\nDrive Power Control set for Normal Operation\n" + kAnyKey);
    EXPECT_TRUE(c.chassis.SlotPowered(1) && c.chassis.SlotPowered(2));
}

// The activity indicator set-ups write the twelve phys' indicator
// registers of the onboard expander: lit for the loopback test, dark, then
// back to normal operation.  The expander takes the write, so nothing is
// logged against a drive.
TEST_F(VscMenu, TheActivityIndicatorTestsWriteTheExpandersRegisters) {
    Open();
    constexpr uint32_t kFirstRegister = 0xBF903080;
    const sim::EnclosureProcessor& expander = c.chassis.processor(0);
    uint16_t wCount = 0, wNext = 0;
    fw::GetEventLogPosition(&wCount, &wNext);
    struct Case {
        std::string sOption;
        uint32_t dWord;
        std::string sDone;
    };
    for (const Case& k : {Case{"2", 0xF1030000u, "Activity LED set for Loopback Test\n"},
                          Case{"3", 0xF0030000u, "Activity LED cleared for Loopback Test\n"}}) {
        SCOPED_TRACE(k.sOption);
        EXPECT_EQ(c.Enter(k.sOption), k.sOption + "\r\n\n" + k.sDone + kAnyKey);
        for (uint32_t phy = 0; phy < 12; ++phy) EXPECT_EQ(expander.ExpanderRegister(kFirstRegister + 4 * phy), k.dWord);
        c.Type(" ");
    }
    EXPECT_EQ(c.Enter("4"), "4\r\n\nActivity LED set for Normal Operation\n" + kAnyKey);
    for (uint32_t phy = 0; phy < 12; ++phy) {
        EXPECT_EQ(expander.ExpanderRegister(kFirstRegister + 4 * phy) & 0xFFFF00FFu, 0xF0030000u);
    }
    uint16_t wCountAfter = 0, wNextAfter = 0;
    fw::GetEventLogPosition(&wCountAfter, &wNextAfter);
    EXPECT_EQ(wNextAfter, wNext);
    EXPECT_EQ(wCountAfter, wCount);
    EXPECT_EQ(expander.refusedCommands(), 0u);
    // A processor that does not answer: the failure is named, and nothing
    // claims the indicators were set.
    c.Type(" ");
    c.chassis.processor(0).SetSilent(true);
    const std::string s = c.Enter("2");
    EXPECT_EQ(s.rfind("2\r\n\nVSC7156_TestActivityLED: 1 VU_WRITE_REGISTER failed, result ", 0), 0u) << s;
    EXPECT_EQ(s.find("Activity LED set"), std::string::npos) << s;
    c.chassis.processor(0).SetSilent(false);
}

// The boot sector erased, the boot image written back, then the whole part
// erased: the expander has nothing left to boot.
TEST_F(VscMenu, TheFlashOperationsEraseAndRewriteTheBootImage) {
    Open();
    EXPECT_EQ(c.Enter("12"), "12\r\n\nSPI Boot Sector erase successful\n" + kAnyKey);
    EXPECT_EQ(fw::psGetMenuState()->lMenuPath, 0x121510u);
    EXPECT_TRUE(std::all_of(vsc().Flash().begin(), vsc().Flash().begin() + fw::VSC_SECTOR_SIZE,
                            [](uint8_t b) { return b == 0xFF; }));
    c.Type(" ");
    EXPECT_EQ(c.Enter("11"), "11\r\n\nSPI Mem Boot Image Update successful\n" + kAnyKey);
    EXPECT_EQ(vsc().Flash(), sim::Vsc7156::FactoryFlash());
    c.Type(" ");
    // A boot sector that does not erase: each of its 21 pages is named.
    vsc().failErases = true;
    const std::string e = c.Enter("11");
    size_t pages = 0;
    for (size_t at = 0; (at = e.find("fVSC7156_SPIBootImageDownload: Erase Verify failed 0000", at)) != std::string::npos;
         ++at) {
        ++pages;
    }
    EXPECT_EQ(pages, 21u) << e;
    EXPECT_NE(e.find("Erase Verify failed 00001400\nSPI Mem Boot Image Update failed\n"), std::string::npos) << e;
    vsc().failErases = false;
    c.Type(" ");
    vsc().failPrograms = true;
    const std::string s = c.Enter("11");
    EXPECT_NE(s.find("fVSC7156_SPIBootImageDownload: Image Verify failed\nSPI Mem Boot Image Update failed\n"),
              std::string::npos)
        << s;
    vsc().failPrograms = false;
    c.Type(" ");
    EXPECT_EQ(c.Enter("13"), "13\r\n\nSPI Bulk erase successful\n" + kAnyKey);
    EXPECT_EQ(vsc().BootSlot(), -1);
}

}  // namespace

}  // namespace vsc_menu_test
}  // namespace
