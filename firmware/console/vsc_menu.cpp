// The Enclosure VSC Maintenance Menu of the offline diagnostics: the self-
// tests of the onboard expander and the operations on its SPI flash.
#include "console/console_menu.h"
#include "console/menu_tree.h"
#include "executive/console_output.h"
#include "executive/types.h"
#include "sas/sas_discovery.h"
#include "sas/vsc7156_flash.h"

namespace fw {

namespace {

// Runs the enclosure VSC maintenance screen: the expander's indicator and drive power self-tests,
// its SPI programming test, and downloading or erasing its SPI flash. EnclosureVscMaintenanceMenu
// is called over and over and uses lMenuPath to tell its state. Any path other than PATH_VSC draws
// the screen, while PATH_VSC means an option may have been chosen. RunOption moves the path to
// PATH_VSC_TEST or PATH_VSC_FLASH, prints the result and waits for a key, after which this menu is
// called again with a path that makes it redraw.
constexpr uint64_t PATH_VSC = 0x1215;
constexpr uint64_t PATH_VSC_TEST = 0x12151;
constexpr uint64_t PATH_VSC_FLASH = 0x121510;
// Bits 0 to 13: Exit and options 1 to 13 may be chosen.
constexpr uint16_t VSC_MASK = 0x3FFF;

MENU_STATE& Menu() { return *psGetMenuState(); }

// Draws the thirteen options and Exit, then ends the option screen with VSC_MASK as the valid
// options.
void ShowEnclosureVscMaintenanceMenu() {
    ClearScreen(FALSE);
    EnterMenu(EnclosureVscMaintenanceMenu, PATH_VSC);
    PrintMenuTitle("Enclosure VSC Maintenance Menu");
    ConsolePrintf("1.  Test SES Drive Power Control\n");
    ConsolePrintf("2.  Set Activity LED for Loopback Test\n");
    ConsolePrintf("3.  Clear Activity LED for Loopback Test\n");
    ConsolePrintf("4.  Set Activity LED for Normal Operation\n");
    ConsolePrintf("5.  Set Drive Power Control Bank1 for Loopback Test\n");
    ConsolePrintf("6.  Clear Drive Power Control Bank1 for Loopback Test\n");
    ConsolePrintf("7.  Set Drive Power Control Bank2 for Loopback Test\n");
    ConsolePrintf("8.  Clear Drive Power Control Bank2 for Loopback Test\n");
    ConsolePrintf("9.  Set Drive Power Control for Normal Operation\n");
    ConsolePrintf("10. SPI Memory Programming Test\n");
    ConsolePrintf("11. Download SPI Memory Boot Image\n");
    ConsolePrintf("12. Erase Boot Sector\n");
    ConsolePrintf("13. Erase SPI Flash\n");
    ConsolePrintf("\n0.  Exit\n\n");
    EndOptionScreen(VSC_MASK);
}

// The indicator and drive power set-ups (options 2-9): the self-test
// prints only a failure, so the menu says what was done, as it says a
// self-test passed after its trace.
struct SET_UP {
    bool fIndicator;   // the activity indicators, else the drive power
    // The code passed to the activity indicator or drive power test.
    uint8_t bFunction;
    // Printed only when the test returns STATUS_OK.
    const char* pszDone;
};
// Ordered by option starting at 2, so option 6 is entry 4: drive power function 2, Bank1 cleared.
constexpr SET_UP SET_UPS[] = {
    {true, 1, "Activity LED set for Loopback Test\n"},
    {true, 2, "Activity LED cleared for Loopback Test\n"},
    {true, 0, "Activity LED set for Normal Operation\n"},
    {false, 1, "Drive Power Control Bank1 set for Loopback Test\n"},
    {false, 2, "Drive Power Control Bank1 cleared for Loopback Test\n"},
    {false, 3, "Drive Power Control Bank2 set for Loopback Test\n"},
    {false, 4, "Drive Power Control Bank2 cleared for Loopback Test\n"},
    {false, 0, "Drive Power Control set for Normal Operation\n"},
};
constexpr uint8_t FIRST_SET_UP = 2;

// Options 1-10 are self-tests, 11-13 act on the flash.
void RunOption(uint8_t bOption) {
    // A path other than PATH_VSC makes the next call of EnclosureVscMaintenanceMenu draw the
    // screen again rather than act on the old selection.
    Menu().lMenuPath = bOption <= 10 ? PATH_VSC_TEST : PATH_VSC_FLASH;
    switch (bOption) {
    case 1:
        if (VSC7156_TestSESDrivePowerControl() == STATUS_OK) ConsolePrintf("SES Drive Power Control Test Passed\n");
        break;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: {
        const SET_UP& s = SET_UPS[bOption - FIRST_SET_UP];
        const uint8_t b = s.fIndicator ? VSC7156_TestActivityLED(s.bFunction) : VSC7156_TestDrivePowerControl(s.bFunction);
        if (b == STATUS_OK) ConsolePrintText(s.pszDone);
        break;
    }
    case 10:
        if (VSC7156_TestSPIProgramming() == STATUS_OK) ConsolePrintf("SPI Memory Programming Test Passed\n");
        break;
    case 11:
        // The download reports both outcomes, not only success.
        ConsolePrintf(fVSC7156_SPIBootImageDownload(TRUE) == VSC_BOOT_DONE ? "SPI Mem Boot Image Update successful\n"
                                                                            : "SPI Mem Boot Image Update failed\n");
        break;
    case 12: {
        // The expander is held off its flash while the controller drives it.
        SetCPLDControlBit3(FALSE);
        const uint8_t b = fVSC7156_SPISectorErase(0);
        SetCPLDControlBit3(TRUE);
        ConsolePrintf(b == STATUS_OK ? "SPI Boot Sector erase successful\n" : "SPI Boot Sector erase failed\n");
        break;
    }
    // Only option 13 reaches here, since the caller passes 1 to 13.
    default: {
        // As with option 12, the bit is cleared around the erase and set again afterwards,
        // whatever the erase returns.
        SetCPLDControlBit3(FALSE);
        const uint8_t b = fVSC7156_SPIBulkErase();
        SetCPLDControlBit3(TRUE);
        ConsolePrintf(b == STATUS_OK ? "SPI Bulk erase successful\n" : "SPI Bulk Erase failed\n");
        break;
    }
    }
    // The menu to run once a key is pressed; with the changed path it redraws itself.
    Menu().pfnAnyKeyMenu = EnclosureVscMaintenanceMenu;
    WaitForAnyKey();
}

}  // namespace

void EnclosureVscMaintenanceMenu() {
    if (Menu().lMenuPath != PATH_VSC) {
        ShowEnclosureVscMaintenanceMenu();
        return;
    }
    const uint16_t wSelected = wGetSelectedOption();
    // The selection must equal one option's bit exactly; anything else, Exit included, goes back
    // to the Offline Diagnostics Menu.
    for (uint8_t bOption = 1; bOption <= 13; ++bOption) {
        if (wSelected == MenuOptionBit(bOption)) {
            RunOption(bOption);
            return;
        }
    }
    OfflineDiagnosticsMenu();
}

}  // namespace fw
