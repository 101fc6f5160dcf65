// The Online Diagnostics Menu, the maintenance done while hosts are served,
// and the small menus of the diagnostics tree that act on the controller
// itself: the I/O module firmware, streaming read-ahead, the target command
// trace, and reset and shutdown of this controller or its partner.
#include "config/config_state.h"
#include "console/console_menu.h"
#include "console/menu_input.h"
#include "console/menu_tree.h"
#include "console/option_settings.h"
#include "enclosure/io_module_firmware.h"
#include "eventlog/target_trace.h"
#include "executive/buffer_pages.h"
#include "executive/console_output.h"
#include "executive/stop.h"
#include "executive/system_state.h"
#include "executive/types.h"
#include "partner/partner_link.h"

namespace fw {

namespace {

// Codes follow parent * 16 + option. 0x122 * 16 gives 0x1220, so option 11 is 0x122B and option 12
// is 0x122C. Likewise 0x123 * 16 + 1 = 0x1231 and 0x1241 * 16 + 1 = 0x12411.
constexpr uint64_t PATH_ONLINE = 0x122;
constexpr uint64_t PATH_ONLINE_SWITCHED = 0x1220;
constexpr uint64_t PATH_ONLINE_TRACE_SWITCHED = 0x1224;
constexpr uint64_t PATH_DISK_IO_MODULE = 0x122B;
constexpr uint64_t PATH_STREAMING = 0x122C;
constexpr uint64_t PATH_TRACE = 0x12C;
constexpr uint64_t PATH_RESET = 0x123;
constexpr uint64_t PATH_CONFIRM_RESET = 0x1231;
constexpr uint64_t PATH_SHUTDOWN = 0x124;
constexpr uint64_t PATH_CONFIRM_SHUTDOWN = 0x1241;
constexpr uint64_t PATH_GRACEFUL = 0x12411;

// Option 15, Performance Monitoring, appears only above this diagnostics level.
constexpr uint8_t SERVICE_LEVEL = 2;

MENU_STATE& Menu() { return *psGetMenuState(); }

// A pause path that differs from the target menu's own path makes the next key redraw that menu
// instead of selecting in it.
void PauseThen(uint64_t lPath, MENU_FUNCTION pfnMenu) {
    Menu().lMenuPath = lPath;
    WaitForAnyKeyThen(pfnMenu);
}

// --- Online Diagnostics Menu ------------------------------------------------

// The on/off options 4 to 10: what each reads and writes, and what the
// done line calls it.
struct ONLINE_SWITCH {
    // Line printed while the setting is off.
    const char* pszEnable;
    // Line printed while the setting is on.
    const char* pszDisable;
    uint8_t (*pfnGet)();
    void (*pfnSet)(uint8_t);
    // Name used in the Enabled or Disabled line printed after the toggle.
    const char* pszName;
};

// Option 4 is s_asSwitches[0]. At diagnostics level 0 only the entries before option 6 are shown:
// 6 - 4 = 2 switches.
constexpr uint32_t FIRST_SWITCH = 4;
constexpr uint32_t FIRST_LEVEL_SWITCH = 6;
// Entry order must match option numbers 4 to 10.
constexpr ONLINE_SWITCH s_asSwitches[] = {
    {"4.  Enable Target Command Trace\n", "4.  Disable Target Command Trace\n", fGetTargetCommandTrace,
     SetTargetCommandTrace, "Target Command Trace"},
    {"5.  Enable Target Command Time Trace\n", "5.  Disable Target Command Time Trace\n", fGetTargetCommandTimeTrace,
     SetTargetCommandTimeTrace, "Target Command Time Trace"},
    {"6.  Enable Read-Ahead Caching\n", "6.  Disable Read-Ahead Caching\n", fGetReadAheadCaching, SetReadAheadCaching,
     "Read-Ahead Caching"},
    {"7.  Enable Writeback Caching\n", "7.  Disable Writeback Caching\n", fGetWritebackCaching, SetWritebackCaching,
     "Writeback Caching"},
    {"8.  Enable Command Clustering\n", "8.  Disable Command Clustering\n", fGetCommandClustering,
     SetCommandClustering, "Command Clustering"},
    {"9.  Enable Partial Full Stripe Write\n", "9.  Disable Partial Full Stripe Write\n", fGetPartialFullStripeWrite,
     SetPartialFullStripeWrite, "Partial Full Stripe Write"},
    {"10. Enable Initiator Command Trace\n", "10. Disable Initiator Command Trace\n", fGetInitiatorCommandTrace,
     SetInitiatorCommandTrace, "Initiator Command Trace"},
};
// Seven switches, for options 4 to 10.
constexpr uint32_t SWITCH_COUNT = sizeof s_asSwitches / sizeof s_asSwitches[0];

// The processor cache options need the second bank to choose between.
bool AreBankOptionsShown() { return bGetDiagnosticsModeLevel() != 0 && fIsSecondBufferBankPresent() == TRUE; }

void ShowOnlineDiagnosticsMenu() {
    ClearScreen(FALSE);
    EnterMenu(OnlineDiagnosticsMenu, PATH_ONLINE);
    PrintMenuTitle("Online Diagnostics Menu");
    ConsolePrintf("1.  Controller Maintenance\n");
    ConsolePrintf("2.  Drive Maintenance\n");
    ConsolePrintf("3.  RAID 5/50/6 Parity Check\n");
    const uint8_t bLevel = bGetDiagnosticsModeLevel();
    // Level 0 prints options 4 and 5. Any other level prints all seven switches.
    const uint32_t dShown = bLevel == 0 ? FIRST_LEVEL_SWITCH - FIRST_SWITCH : SWITCH_COUNT;
    for (uint32_t i = 0; i < dShown; ++i) {
        const ONLINE_SWITCH& s = s_asSwitches[i];
        ConsolePrintText(s.pfnGet() == TRUE ? s.pszDisable : s.pszEnable);
    }
    // Level 0 allows options 0 to 5 only, which hides switches 6 to 10. A nonzero level raises
    // this to 0 to 12, the bank options to 0 to 14, and a level above SERVICE_LEVEL to all 16
    // bits.
    uint16_t wMask = 0x3F;
    if (bLevel != 0) {
        ConsolePrintf("11. Disk IO Module Maintenance\n");
        ConsolePrintf("12. Configure Streaming Read-Ahead Caching\n");
        wMask = 0x1FFF;
    }
    if (AreBankOptionsShown()) {
        // The option reads Enable while that bank's force flag is set.
        ConsolePrintf(fGetBankForceFlag(0) == TRUE ? "13. Enable Main Processor Cache\n"
                                                   : "13. Disable Main Processor Cache\n");
        ConsolePrintf(fGetBankForceFlag(1) == TRUE ? "14. Enable Co-Processor Cache\n"
                                                   : "14. Disable Co-Processor Cache\n");
        wMask = 0x7FFF;
    }
    if (bLevel > SERVICE_LEVEL) {
        ConsolePrintf("15. Performance Monitoring\n");
        wMask = 0xFFFF;
    }
    ConsolePrintf("\n0.  Exit\n\n");
    EndOptionScreen(wMask);
}

// Options 13 and 14: the chosen bank is released, or the allocation is
// forced onto it (never both banks forced).
void ToggleBankForce(uint8_t bBank) {
    // For example, forcing bank 0 while it is not forced first clears bank 1, then sets bank 0.
    // bBank is expected to be 0 or 1.
    if (fGetBankForceFlag(bBank) == TRUE) {
        SetBankForceFlag(bBank, FALSE);
    } else {
        SetBankForceFlag(static_cast<uint8_t>(1 - bBank), FALSE);
        SetBankForceFlag(bBank, TRUE);
    }
}

// Options 4 and 5 share the pause path 0x1224. The others use 0x1220 + option, so option 13 gives
// 0x122D.
void OnlineSwitchDone(uint32_t dOption) {
    PauseThen(dOption < FIRST_LEVEL_SWITCH ? PATH_ONLINE_TRACE_SWITCHED : PATH_ONLINE_SWITCHED + dOption,
              OnlineDiagnosticsMenu);
}

// --- Reset and shutdown -----------------------------------------------------

// The two twins differ in their words and where the choice leads.
struct CONTROLLER_CHOICE {
    // Menu title.
    const char* pszTitle;
    // Word put before "Controller" on each line.
    const char* pszVerb;
    // Path on which the choice waits for its selection.
    uint64_t lPath;
    MENU_FUNCTION pfnMenu;
    // Handler run after the selection, once the choice has been stored with SetMenuSelectedItem.
    MENU_FUNCTION pfnConfirm;
};

// Three layouts. On slot 1, option 1 is this controller, labelled 0, and option 2 is its partner
// when dual. In a pair seen from the other slot, option 2 is this controller, labelled 1. Alone in
// the other slot, only option 1 is shown, labelled 1.
void ShowControllerChoice(const CONTROLLER_CHOICE& c) {
    ClearScreen(FALSE);
    EnterMenu(c.pfnMenu, c.lPath);
    PrintMenuTitle(c.pszTitle);
    const bool fDual = fIsDualControllerActive() == TRUE;
    const bool fSlot1 = fIsControllerSlot1() == TRUE;
    if (fSlot1) {
        ConsolePrintf("1.  %s Controller %s (This Controller)\n", c.pszVerb, "0");
        if (fDual) ConsolePrintf("2.  %s Controller %s\n", c.pszVerb, "1");
    } else if (fDual) {
        ConsolePrintf("1.  %s Controller %s\n", c.pszVerb, "0");
        ConsolePrintf("2.  %s Controller %s (This Controller)\n", c.pszVerb, "1");
    } else {
        ConsolePrintf("1.  %s Controller %s (This Controller)\n", c.pszVerb, "1");
    }
    ConsolePrintf("\n0.  Exit\n\n");
    // 0x7 allows Exit and options 1 and 2. 0x3 allows Exit and option 1.
    EndOptionScreen(fDual ? 0x7 : 0x3);
}

void ControllerChoice(const CONTROLLER_CHOICE& c) {
    if (Menu().lMenuPath != c.lPath) {
        ShowControllerChoice(c);
        return;
    }
    const uint16_t wSelected = wGetSelectedOption();
    // Exit or any other key returns to the Diagnostics Menu.
    if (wSelected != MenuOptionBit(1) && wSelected != MenuOptionBit(2)) {
        DiagnosticsMenu();
        return;
    }
    // Option 1 is this controller except on controller 1 of a pair.
    const bool fThisIsSecond = fIsControllerSlot1() != TRUE && fIsDualControllerActive() == TRUE;
    // For example, in a pair on the non-slot-1 controller, option 2 gives true == true, which is
    // this controller. On slot 1, option 1 gives false == false, also this controller.
    const bool fThis = (wSelected == MenuOptionBit(2)) == fThisIsSecond;
    SetMenuSelectedItem(fThis ? TRUE : FALSE);
    c.pfnConfirm();
}

void ConfirmControllerReset();
void ConfirmControllerShutdown();

// Both menus share ControllerChoice. These records supply the words, the path and the confirmation
// handler for each.
const CONTROLLER_CHOICE s_sReset = {"Reset Controller Menu", "Reset", PATH_RESET, ResetControllerMenu,
                                    ConfirmControllerReset};
const CONTROLLER_CHOICE s_sShutdown = {"Shutdown Controller Menu", "Shutdown", PATH_SHUTDOWN, ShutdownControllerMenu,
                                       ConfirmControllerShutdown};

// A Y/N prompt with no title of its own.
bool fShowPrompt(MENU_FUNCTION pfnPrompt, uint64_t lPath, const char* pszText) {
    // Returns false when the prompt is already current, meaning a typed answer is waiting to be
    // parsed. Otherwise it prints the prompt, takes the path and returns true.
    if (Menu().lMenuPath == lPath) return false;
    EnterMenu(pfnPrompt, lPath);
    ConsolePrintText(pszText);
    AwaitTypedAnswer();
    return true;
}

void ConfirmControllerReset() {
    if (fShowPrompt(ConfirmControllerReset, PATH_CONFIRM_RESET,
                    "\nResetting controller will stop all activity!!!!\n"
                    "Confirm resetting of controller (Y or N): ")) {
        return;
    }
    if (bParseYesNo() != TRUE) {
        ConsolePrintf("\nController Reset Cancelled\n\n");
        WaitForAnyKeyThen(ResetControllerMenu);
        return;
    }
    // TRUE means this controller was chosen. That path starts the reset and does not pause.
    if (bGetMenuSelectedItem() == TRUE) {
        // The journal drains first: acknowledged writes outlive the reset.
        StartControllerReset();
        return;
    }
    // The partner is asked to reset without the result being checked, and the menu waits for a
    // key.
    ConsolePrintf("\n\nResetting Other Controller\n\n");
    (void)bSendResetToPartner();
    WaitForAnyKeyThen(ResetControllerMenu);
}

void ShutdownGracefulPrompt() {
    if (fShowPrompt(ShutdownGracefulPrompt, PATH_GRACEFUL, "\nGraceful Shutdown? (Y or N): ")) return;
    const uint8_t bAnswer = bParseYesNo();
    // For the partner, the answer travels as 1 or 0 and is echoed in hex. On this controller, No
    // shuts down at once and any other answer starts the graceful shutdown.
    if (bGetMenuSelectedItem() != TRUE) {
        ConsolePrintf("\n\nShutdown Other Controller %02x\n\n", bAnswer);
        (void)fSendShutdownToPartner(bAnswer == TRUE ? 1 : 0);
    } else if (bAnswer == FALSE) {
        ShutdownController();
    } else {
        StartShutdown();
        ConsolePrintf("\n");
    }
    WaitForAnyKeyThen(ShutdownControllerMenu);
}

void ConfirmControllerShutdown() {
    if (fShowPrompt(ConfirmControllerShutdown, PATH_CONFIRM_SHUTDOWN,
                    "\nShutting down controller will stop all activity!!!!\n"
                    "Confirm shutdown of controller (Y or N): ")) {
        return;
    }
    if (bParseYesNo() != TRUE) {
        ConsolePrintf("\nController Shutdown Cancelled\n\n");
        WaitForAnyKeyThen(ShutdownControllerMenu);
        return;
    }
    // The graceful prompt has its own path, so this first call only prints its question.
    ShutdownGracefulPrompt();
}

// --- Target command trace ---------------------------------------------------

struct TRACE_ALLOCATION {
    // Buffer size in units of 4 MB, as the menu prints: 2 gives 8 MB and 16 gives 64 MB.
    uint8_t bUnits;
    // Printed when allocation of that size does not return STATUS_OK.
    const char* pszError;
};
constexpr TRACE_ALLOCATION s_asTraceSizes[] = {
    {2, "\n***************************\nError Allocating 8MB buffer\n***************************\n"},
    {4, "\n***************************\nError Allocating 16MB buffer\n***************************\n"},
    {8, "\n****************************\nError Allocating 32MB buffer\n****************************\n"},
    {16, "\n****************************\nError Allocating 64MB buffer\n****************************\n"},
};

void ShowTargetCommandTraceMenu() {
    ClearScreen(FALSE);
    EnterMenu(TargetCommandTraceMenu, PATH_TRACE);
    PrintMenuTitle("Target Command Trace utility Menu");
    // Options 1 to 4 come from s_asTraceSizes in table order.
    for (uint32_t i = 0; i < 4; ++i) {
        ConsolePrintf("%u.  Allocate trace with %uMB buffer\n", static_cast<unsigned>(i + 1),
                      static_cast<unsigned>(s_asTraceSizes[i].bUnits * 4));
    }
    ConsolePrintf("5.  Free trace buffer\n");
    ConsolePrintf("6.  Reset trace buffer\n");
    ConsolePrintf("7.  Print trace statistics\n");
    ConsolePrintf(fIsTarCmdTraceActive() == TRUE ? "8.  Disable target command trace\n"
                                                 : "8.  Enable target command trace\n");
    ConsolePrintf("\n0.  Exit\n\n");
    // Options 0 to 8.
    EndOptionScreen(0x1FF);
}

}  // namespace

void OnlineDiagnosticsMenu() {
    if (Menu().lMenuPath != PATH_ONLINE) {
        ShowOnlineDiagnosticsMenu();
        return;
    }
    const uint16_t wSelected = wGetSelectedOption();
    uint32_t dOption = 0;
    // Turns the selected bit into an option number. An unmatched value, Exit included, leaves 0.
    for (uint32_t n = 1; n <= 15; ++n) {
        if (wSelected == MenuOptionBit(n)) dOption = n;
    }
    // Options 4 to 10 go through the switch table; the rest go through the switch statement below.
    if (dOption >= FIRST_SWITCH && dOption < FIRST_SWITCH + SWITCH_COUNT) {
        const ONLINE_SWITCH& s = s_asSwitches[dOption - FIRST_SWITCH];
        // The setting is read, inverted and written back, then read again for the message.
        s.pfnSet(s.pfnGet() == TRUE ? FALSE : TRUE);
        // Read back: write-back caching stays off while it is suppressed.
        ConsolePrintf(s.pfnGet() == TRUE ? "%s Enabled\n" : "%s Disabled\n", s.pszName);
        OnlineSwitchDone(dOption);
        return;
    }
    switch (dOption) {
    case 0: DiagnosticsMenu(); break;
    case 1: ControllerFirmwareMenu(); break;
    case 2: DriveMaintenanceMenu(); break;
    case 3: ParityCheckMenu(); break;
    case 11: OnlineDiskIoModuleMenu(); break;
    case 12: StreamingReadAheadMenu(); break;
    case 13:
    case 14:
        // The level above 2 opens every option: without a second bank there
        // is no choice of bank to force.
        if (fIsSecondBufferBankPresent() == TRUE) {
            ToggleBankForce(dOption == 13 ? 0 : 1);
            OnlineSwitchDone(dOption);
        } else {
            ShowOnlineDiagnosticsMenu();
        }
        break;
    case 15: PerformanceMonitoringMenu(); break;
    default: ShowOnlineDiagnosticsMenu(); break;
    }
}

void OnlineDiskIoModuleMenu() {
    if (Menu().lMenuPath != PATH_DISK_IO_MODULE) {
        ClearScreen(FALSE);
        EnterMenu(OnlineDiskIoModuleMenu, PATH_DISK_IO_MODULE);
        PrintMenuTitle("Disk IO Module Maintenance Menu");
        ConsolePrintf("1.  View Firmware on Disk IO Module\n");
        ConsolePrintf("2.  Update Firmware on Disk IO Module\n");
        ConsolePrintf("\n0.  Exit\n\n");
        EndOptionScreen(0x7);
        return;
    }
    const uint16_t wSelected = wGetSelectedOption();
    if (wSelected == MenuOptionBit(1)) {
        ShowEnclosureFirmwareVersions();
        // The pause path is PATH_ONLINE, so the next key makes this menu redraw.
        PauseThen(PATH_ONLINE, OnlineDiskIoModuleMenu);
    } else if (wSelected == MenuOptionBit(2)) {
        // The transfer reports its own end.
        Menu().lMenuPath = PATH_ONLINE;
        Menu().pfnAnyKeyMenu = OnlineDiskIoModuleMenu;
        (void)bReceiveEnclosureFirmwareImage();
    } else {
        OnlineDiagnosticsMenu();
    }
}

void StreamingReadAheadMenu() {
    struct SETTING {
        const char* pszText;
        uint8_t bValue;
    };
    // Option n sets entry n - 1, and the entry equal to the current setting is marked "(current)".
    static constexpr SETTING s_asSettings[] = {
        {"1.  Streaming Read-Ahead Automatic", STREAMING_READ_AHEAD_AUTOMATIC},
        {"2.  Streaming Read-Ahead Enabled", TRUE},
        {"3.  Streaming Read-Ahead Disabled", FALSE},
    };
    if (Menu().lMenuPath != PATH_STREAMING) {
        ClearScreen(FALSE);
        EnterMenu(StreamingReadAheadMenu, PATH_STREAMING);
        PrintMenuTitle("Streaming Read-Ahead Caching Debug Menu");
        for (const SETTING& s : s_asSettings) {
            ConsolePrintf("%s%s\n", s.pszText, fGetStreamingReadAhead() == s.bValue ? " (current)" : "");
        }
        ConsolePrintf("\n0.  Exit\n\n");
        // Options 0 to 3.
        EndOptionScreen(0xF);
        return;
    }
    const uint16_t wSelected = wGetSelectedOption();
    for (uint32_t n = 1; n <= 3; ++n) {
        if (wSelected == MenuOptionBit(n)) {
            SetStreamingReadAhead(s_asSettings[n - 1].bValue);
            // Pauses under 0x122C * 16 + n, which differs from the menu's own path, so the menu
            // redraws after the key.
            PauseThen(PATH_STREAMING * 16 + n, StreamingReadAheadMenu);
            return;
        }
    }
    OnlineDiagnosticsMenu();
}

void TargetCommandTraceMenu() {
    if (Menu().lMenuPath != PATH_TRACE) {
        ShowTargetCommandTraceMenu();
        return;
    }
    const uint16_t wSelected = wGetSelectedOption();
    uint32_t dOption = 0;
    for (uint32_t n = 1; n <= 8; ++n) {
        if (wSelected == MenuOptionBit(n)) dOption = n;
    }
    // Exit or any unmatched key returns to the Diagnostics Menu.
    if (dOption == 0) {
        DiagnosticsMenu();
        return;
    }
    if (dOption <= 4) {
        const TRACE_ALLOCATION& a = s_asTraceSizes[dOption - 1];
        // A failed allocation prints the error box for that size. The menu pauses either way.
        if (fAllocateTarCmdTraceBuffer(a.bUnits) != STATUS_OK) ConsolePrintText(a.pszError);
    } else if (dOption == 5) {
        FreeTarCmdTraceBuffer();
    } else if (dOption == 6) {
        ResetTarCmdTrace();
    } else if (dOption == 7) {
        ShowTarCmdTraceStatistics();
    } else {
        // Option 8 inverts the trace's active state.
        SetTarCmdTraceActive(fIsTarCmdTraceActive() == TRUE ? FALSE : TRUE);
    }
    // For example, option 5 pauses under 0x12C5. Any key then redraws the menu showing the new
    // trace state.
    PauseThen(PATH_TRACE * 16 + dOption, TargetCommandTraceMenu);
}

// Draws or handles the controller choice with the reset wording and ConfirmControllerReset.
void ResetControllerMenu() { ControllerChoice(s_sReset); }

// Draws or handles the controller choice with the shutdown wording and ConfirmControllerShutdown.
void ShutdownControllerMenu() { ControllerChoice(s_sShutdown); }

}  // namespace fw
