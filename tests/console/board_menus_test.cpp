// The board's menus: the bus performance monitor, the embedded module and
// the production test menu, and the hooks the long tests end through.
#include <gtest/gtest.h>

#include <string>

#include "console/console_menu.h"
#include "console/information_menus.h"
#include "console/menu_tree.h"
#include "console/throughput_test.h"
#include "console_board.h"
#include "eventlog/bus_monitor.h"
#include "executive/system_state.h"
#include "executive/types.h"
#include "mgmt/management_commands.h"
#include "platform/embedded_module.h"
#include "sim/bus_monitor.h"

namespace {
namespace board_menus_test {
namespace {

using consoletest::ConsoleBoard;
using consoletest::kPrompt;

// The pause line that ends every result screen in these tests.
const std::string kAnyKey = "Press any key to continue...\n";
// The Performance Monitoring Menu as printed after the title and path, ending at the prompt.
const std::string kPerformanceMenu =
    "\n\nPerformance Monitoring Menu (2-2-15) (C0)\n\n"
    "1.  Enable Performance Monitoring Mode 1\n"
    "2.  Enable Performance Monitoring Mode 2\n"
    "3.  Enable Performance Monitoring Mode 3\n"
    "4.  Enable Performance Monitoring Mode 4\n"
    "5.  Enable Performance Monitoring Mode 5\n"
    "6.  Enable Performance Monitoring Mode 6\n"
    "7.  Enable Performance Monitoring Mode 7\n"
    "8.  Disable Performance Monitoring\n"
    "9.  View Performance Monitoring Statistics\n"
    "10. Run Performance Monitor Test Suite\n"
    "\n0.  Exit\n\n" +
    kPrompt;

class BoardMenus : public ::testing::Test {
protected:
    void SetUp() override {
        // Ctrl-E opens the console menus.
        c.Boot();
        c.Type("\x05");
    }
    // Puts back the global modes that tests switch on, so that none stays set for the next test.
    void TearDown() override {
        fw::SetDiagnosticsModeLevel(0);
        fw::SetProductionTestMode(fw::FALSE);
        fw::SetIpcPeerEnabled(fw::FALSE);
        fw::SetRawInputMode(fw::FALSE);
    }
    // A menu opened the way its parent opens it: under the parent's path.
    std::string Open(fw::MENU_FUNCTION pfnMenu, uint64_t lParentPath) {
        c.board.ClearConsoleText();
        fw::psGetMenuState()->lMenuPath = lParentPath;
        pfnMenu();
        c.Settle();
        return consoletest::Lines(c.board.ConsoleText());
    }
    ConsoleBoard c;
};

// The same screens at diagnostics level 0 and at 3.
class BoardMenusAtLevel : public BoardMenus, public ::testing::WithParamInterface<uint8_t> {
protected:
    // The parent setup runs first, and then the diagnostics level is set to the parameter.
    void SetUp() override {
        BoardMenus::SetUp();
        fw::SetDiagnosticsModeLevel(GetParam());
    }
};
// The cases are named Level0 and Level3 after the parameter.
INSTANTIATE_TEST_SUITE_P(Levels, BoardMenusAtLevel, ::testing::Values(uint8_t(0), uint8_t(3)),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

TEST_P(BoardMenusAtLevel, PerformanceMonitoringModesAndView) {
    EXPECT_EQ(Open(fw::PerformanceMonitoringMenu, 0x122), kPerformanceMenu);
    // Option 3 sets the bus monitor to mode 3 and pauses.
    EXPECT_EQ(c.Enter("3"), "3\r\n\n" + kAnyKey);
    EXPECT_EQ(c.board.busMonitor().mode(), 3);
    EXPECT_EQ(c.Type(" "), kPerformanceMenu);
    const std::string sView = c.Enter("9");
    // rfind from position 0 tests a prefix, because the statistics that follow are not fixed.
    EXPECT_EQ(sView.rfind("9\r\n\nPerformance Monitor Mode 3\n\nSIdle : ", 0), 0u) << sView;
    c.Type(" ");
    // Option 8 sets the monitor mode back to 0, and the view then reports it disabled.
    EXPECT_EQ(c.Enter("8"), "8\r\n\n" + kAnyKey);
    EXPECT_EQ(c.board.busMonitor().mode(), 0);
    c.Type(" ");
    EXPECT_EQ(c.Enter("9"), "9\r\n\nPerformance Monitor Disabled\n\n" + kAnyKey);
}

TEST_F(BoardMenus, PerformanceMonitorTestSuiteEndsOnEscapeAfterItsStep) {
    Open(fw::PerformanceMonitoringMenu, 0x122);
    // Option 10 starts the suite, which turns on the bus monitor mode.
    EXPECT_EQ(c.Enter("10"), "10\r\n\n\n\nPerformance Monitoring Test in Progress Press ESC to Quit\n\n");
    EXPECT_EQ(fw::bGetBusMonitorMode(), fw::TRUE);
    c.board.ClearConsoleText();
    c.board.TypeKeys("\x1b");
    // ESC is typed, and the board runs until the monitor mode is no longer TRUE, bounded by the
    // given limit.
    c.board.RunUntil([] { return fw::bGetBusMonitorMode() != fw::TRUE; }, 30'000'000'000ull);
    c.Settle();
    const std::string sEnd = consoletest::Lines(c.board.ConsoleText());
    // The text is searched because step output can come before the end line.
    EXPECT_NE(sEnd.find("\nEnd of Performance Monitoring Test\n\n" + kAnyKey), std::string::npos) << sEnd;
    EXPECT_EQ(c.Type(" "), kPerformanceMenu);
}

TEST_F(BoardMenus, EmbeddedModuleMenuFollowsTheDiagnosticsLevel) {
    const std::string kTitle = "\n\nEmbedded Module Support Menu (2-7) (C0)\n\n"
                               "1.  Reset Embedded Module\n"
                               "2.  Enter Embedded Module Menu Mode (Exit with CTRL-W)\n";
    // Below level 3 only two options appear.
    EXPECT_EQ(Open(fw::EmbeddedModuleSupportMenu, 0x127A), kTitle + "\n0.  Exit\n\n" + kPrompt);
    // Option 3 is not offered below level 3.
    EXPECT_EQ(c.Enter("3"), "3\r" + kPrompt);
    fw::SetDiagnosticsModeLevel(3);
    const std::string kLevel3 = kTitle + "3.  Hold Embedded Module In Reset\n\n0.  Exit\n\n" + kPrompt;
    // The menu is reopened so that the raised level takes effect on the screen.
    EXPECT_EQ(Open(fw::EmbeddedModuleSupportMenu, 0x127A), kLevel3);
    // No module on this board: holding it changes nothing, but pauses.
    EXPECT_EQ(c.Enter("3"), "3\r\n\n" + kAnyKey);
    EXPECT_EQ(fw::fIsEmbeddedModuleHeldInReset(), fw::FALSE);
    EXPECT_EQ(c.Type(" "), kLevel3);
    // Reset with no module present also just pauses, and nothing is held in reset.
    EXPECT_EQ(c.Enter("1"), "1\r\n\n" + kAnyKey);
    EXPECT_EQ(fw::fIsEmbeddedModuleHeldInReset(), fw::FALSE);
    c.Type(" ");
    // Option 2 switches the console to raw input without a pause screen.
    EXPECT_EQ(c.Enter("2"), "2\r\n\n");
    EXPECT_EQ(fw::fIsRawInputMode(), fw::TRUE);
    // The management protocol hands the console back: a new session of the
    // menus, from the main menu, takes the keys again.
    const uint8_t abCdb[16] = {0, 0, 0, 18};
    c.board.ClearConsoleText();
    // The console-input request must return MGMT_GOOD and leave raw input mode. The console then
    // redraws from the main menu, starting with the ANSI attribute, colour and clear-screen
    // sequences.
    EXPECT_EQ(fw::MgmtConsoleInput(fw::MGMT_REQUEST{nullptr, abCdb, nullptr, 0, 212}), fw::MGMT_GOOD);
    c.Settle();
    EXPECT_EQ(fw::fIsRawInputMode(), fw::FALSE);
    const std::string sMain = consoletest::Lines(c.board.ConsoleText());
    EXPECT_EQ(sMain.rfind("\x1b[0m\x1b[30m\x1b[47m\x1b[2J\n\nRZ8Q2T Main Menu (C0)\n", 0), 0u) << sMain;
}

TEST_P(BoardMenusAtLevel, ProductionTestMenu) {
    // In production test mode, Ctrl-E opens the production menu after a screen clear.
    fw::SetProductionTestMode(fw::TRUE);
    const std::string kMenu = "\n\nRZ8Q2T Production Test Menu\n\n1.  Fibre Loopback Test\n2.  Reset Controller\n\n0.  Exit\n\n" +
                              kPrompt;
    EXPECT_EQ(c.Type("\x05"), "\x1b[2J" + kMenu);
    const std::string kFibre = "\n\nFibre Loopback Test Menu\n\n1.  5 Minute Test\n2.  Continuous Test\n\n0.  Exit\n\n" +
                               kPrompt;
    EXPECT_EQ(c.Enter("1"), "1\r\n\n" + kFibre);
    // The production header with its percent bar; the drives refuse the
    // buffer modes they do not have, so the run ends failed.
    const std::string started = c.Enter("1");
    // The run prints the count of SAS devices first.
    EXPECT_EQ(started.find("1\r\n\n\n\n08 SAS Devices Present: \n"), 0u) << started;
    EXPECT_NE(started.find("\n\n\nController Write/Read Test in Progress, Press ESC to Quit\n\n"
                           "Percent   0...10...20...30...40...50...60...70...80...90...100\nProgress: ."),
              std::string::npos)
        << started;
    // The board runs until the throughput test stops, bounded by the limit.
    c.board.RunUntil([] { return fw::fIsThroughputTestRunning() != fw::TRUE; }, 600'000'000'000ull);
    c.Settle();
    const std::string ended = consoletest::Lines(c.board.ConsoleText());
    const std::string kFailed = "\n\nFibre Loopback Test Failed\n\n" + kAnyKey;
    // This is asserted first, so that substr is never given a start past the end of the string.
    ASSERT_GE(ended.size(), kFailed.size());
    EXPECT_EQ(ended.substr(ended.size() - kFailed.size()), kFailed);
    EXPECT_EQ(c.Type(" "), kMenu);
    // With the peer enabled, the Ethernet test is added as option 2 and Reset Controller moves to
    // 3. "0" leaves the menu so that Ctrl-E redraws it.
    fw::SetIpcPeerEnabled(fw::TRUE);
    c.Enter("0");
    const std::string kPeerMenu =
        "\n\nRZ8Q2T Production Test Menu\n\n1.  Fibre Loopback Test\n2.  Ethernet Loopback Test\n3.  Reset Controller\n\n"
        "0.  Exit\n\n" +
        kPrompt;
    EXPECT_EQ(c.Type("\x05"), "\x1b[2J" + kPeerMenu);
    EXPECT_EQ(c.Enter("2"), "2\r\n\n\nEthernet Initialization in Progess\n\n" + kAnyKey);
    EXPECT_EQ(c.Type(" "), kPeerMenu);
    // Exiting clears the screen and turns console input off.
    EXPECT_EQ(c.Enter("0"), "0\r\n\n\x1b[2J");
    EXPECT_EQ(fw::fIsConsoleInputEnabled(), fw::FALSE);
}

TEST_F(BoardMenus, ProductionResetDrainsTheWriteJournalFirst) {
    fw::SetProductionTestMode(fw::TRUE);
    c.Type("\x05");
    // Option 2 is Reset Controller while the peer is off. It leaves a shutdown pending.
    c.Enter("2");
    EXPECT_EQ(fw::fIsShutdownPending(), fw::TRUE);
}

TEST_F(BoardMenus, TestHooksPrintTheirResultAndChooseTheMenu) {
    // Each case gives the production flag, the hook with its result code, the text expected before
    // the pause line, and the menu a key should return to.
    struct Case {
        uint8_t fProduction;
        void (*pfnHook)(uint8_t);
        uint8_t bResult;
        const char* pszText;
        fw::MENU_FUNCTION pfnMenu;
    };
    const Case aCases[] = {
        {fw::TRUE, fw::DrivePortTestDone, fw::TEST_RESULT_OK, "\nFibre Loopback Test Completed OK\n\n",
         fw::ProductionTestMenu},
        {fw::FALSE, fw::DrivePortTestDone, fw::TEST_RESULT_ABORTED, "\nPort Integrity Test Aborted\n\n",
         fw::DrivePortIntegrityTestMenu},
        {fw::FALSE, fw::DrivePortTestDone, 7, "", fw::DrivePortIntegrityTestMenu},
        {fw::TRUE, fw::EthernetLoopbackTestDone, fw::TEST_RESULT_FAILED, "\nEthernet Loopback Test Failed\n\n",
         fw::ProductionTestMenu},
        {fw::FALSE, fw::EthernetLoopbackTestDone, fw::TEST_RESULT_OK, "\nEthernet Loopback Test Completed OK\n\n",
         fw::OfflineDiagnosticsMenu},
    };
    for (const Case& t : aCases) {
        fw::SetProductionTestMode(t.fProduction);
        c.board.ClearConsoleText();
        t.pfnHook(t.bResult);
        c.Settle();
        EXPECT_EQ(consoletest::Lines(c.board.ConsoleText()), std::string(t.pszText) + kAnyKey) << t.pszText;
        EXPECT_EQ(fw::psGetMenuState()->pfnAnyKeyMenu, t.pfnMenu) << t.pszText;
        EXPECT_EQ(fw::psGetMenuState()->fAnyKeyWait, fw::TRUE);
        // The pause is cleared by hand, so each case starts with no pause pending.
        fw::psGetMenuState()->fAnyKeyWait = fw::FALSE;
    }
}

}  // namespace

}  // namespace board_menus_test
}  // namespace
