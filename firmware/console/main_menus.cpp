// The top of the menu tree: the Main Menu Ctrl-E opens, the Configuration
// Menu every console configuration change passes through, the RS232
// Settings Menu, and the confirmations that save or clear the edit.
#include "console/menu_tree.h"

#include "cache/cache.h"
#include "cache/nvram_journal.h"
#include "cache/outstanding_queues.h"
#include "cache/read_ahead.h"
#include "config/config_db.h"
#include "config/config_flags.h"
#include "config/config_image.h"
#include "config/config_phase.h"
#include "config/config_state.h"
#include "config/default_config.h"
#include "config/drive_tables.h"
#include "config/host_port_tables.h"
#include "config/nvram_layout.h"
#include "config/nvram_tables.h"
#include "config/reset_settings.h"
#include "console/console_menu.h"
#include "console/menu_input.h"
#include "dataservices/data_services.h"
#include "enclosure/drive_management.h"
#include "enclosure/drive_rescan.h"
#include "eventlog/statistics.h"
#include "eventlog/time_logs.h"
#include "executive/console_output.h"
#include "executive/kernel_entry.h"
#include "executive/kernel_queue.h"
#include "executive/stop.h"
#include "executive/port_codes.h"
#include "executive/system_state.h"
#include "executive/types.h"
#include "fc/fc_driver.h"
#include "hw/host_interface.h"
#include "partner/partner_link.h"
#include "platform/ipc_peer.h"
#include "raid/raid_engine.h"
#include "raid/xor_engine.h"
#include "sas/sas_drive.h"
#include "target/lun_scheduler.h"
#include "target/stage_rings.h"
#include "target/target_engine.h"

namespace fw {

namespace {

// Each path code names the screen that owns the next key. ConfigurationNotice and StartMenuDump
// build sub-codes as parent * 16 + option: 0x11 * 16 + 7 = 0x117 and 0x11 * 16 + 15 = 0x11F.
constexpr uint64_t PATH_MAIN = MENU_PATH_MAIN;
constexpr uint64_t PATH_CONFIGURATION = 0x11;
constexpr uint64_t PATH_RS232 = 0x16;
constexpr uint64_t PATH_ENCLOSURE_INFORMATION = 0x17;
constexpr uint64_t PATH_PLEASE_WAIT = 0x1F;
constexpr uint64_t PATH_CLEAR = 0x117;
constexpr uint64_t PATH_SAVE = 0x11F;

// Rank value passed where the pending rebuild and parity-check requests should name no rank.
constexpr uint8_t NO_RANK = 255;
// Bit of dGetFeatureMask that makes option 6 of the Configuration Menu visible and selectable.
constexpr uint32_t FEATURE_DATA_SERVICES = 0x2;
// Message code and stop request sent to the partner when this controller is not the master and
// must stop power management.
constexpr uint8_t APM_MESSAGE = 123;
constexpr uint8_t APM_STOP = 3;
// Dump types and mode handed to StartMenuDump for the View Configuration and Enclosure Information
// dumps.
constexpr uint8_t DUMP_TYPE_CONFIGURATION = 16;
constexpr uint8_t DUMP_TYPE_ENCLOSURE = 33;
constexpr uint8_t DUMP_MODE_MENU = 2;

// Every menu in this file reads and writes lMenuPath through this shared state. A handler whose
// own path is not current draws its screen; otherwise it acts on the selected option.
MENU_STATE& Menu() { return *psGetMenuState(); }

// --- Main Menu ------------------------------------------------------------------

void ShowMainMenu() {
    // The argument is TRUE only when no menu was open before this one.
    ClearScreen(Menu().lMenuPath == MENU_PATH_NONE ? TRUE : FALSE);
    // Being here means no configuration edit is open.
    SetHostCommandHold(FALSE);
    SetMenuSessionActive(FALSE);
    // After this, the next selection comes back to MainMenu with PATH_MAIN current, so it is
    // dispatched instead of redrawn.
    EnterMenu(MainMenu, PATH_MAIN);
    PrintMenuTitle("Main Menu");
    ConsolePrintf("1.  Configuration\n");
    ConsolePrintf("2.  Diagnostics\n");
    ConsolePrintf("3.  Controller Information\n");
    ConsolePrintf("4.  Statistics\n");
    ConsolePrintf("5.  Event Log\n");
    ConsolePrintf("6.  RS232 Settings\n");
    ConsolePrintf("7.  Enclosure Information\n");
    // Bit n of the mask allows option n. 0x00FF allows 0 to 7, and level 2 or more adds 8 to 11.
    // For example, level 3 on an FC host gives 0x0FFF | 0xC000 = 0xCFFF. Options 12 and 13 are
    // never allowed.
    uint16_t wMask = 0x00FF;
    const uint8_t bLevel = bGetDiagnosticsModeLevel();
    if (bLevel > 1) {
        ConsolePrintf("8.  Dump ICC/IPC/XOR Queues\n");
        ConsolePrintf("9.  Dump Used Init Queues\n");
        ConsolePrintf("10. Dump Used Target Queues\n");
        ConsolePrintf("11. Dump Rebuild Parameters\n");
        wMask |= 0x0F00;
    }
    const uint8_t bHostType = bGetHostInterfaceType();
    // Options 14 and 15 exist only above level 2 and only on FC or SAS host interfaces. FC words
    // them as loop LIPs, SAS as port resets.
    if (bLevel > 2 && (bHostType == HOST_INTERFACE_FC || bHostType == HOST_INTERFACE_SAS)) {
        ConsolePrintf(bHostType == HOST_INTERFACE_FC ? "14. Host Loop 0 LIP\n" : "14. Host Port 0 Reset\n");
        ConsolePrintf(bHostType == HOST_INTERFACE_FC ? "15. Host Loop 1 LIP\n" : "15. Host Port 1 Reset\n");
        wMask |= MenuOptionBit(14) | MenuOptionBit(15);
    }
    ConsolePrintf("\n0.  Exit\n\n");
    EndOptionScreen(wMask);
}

// True while an update is pending, a commit runs or a drive rescan runs. Any one of them keeps a
// new edit from opening.
bool fConfigurationBusy() {
    return fIsConfigUpdatePending() == TRUE || fIsConfigCommitInProgress() == TRUE ||
           fIsDriveRescanInProgress() == TRUE;
}

}  // namespace

// A configuration edit opens: the phase machine takes the write grant,
// copies the live configuration and shows the Configuration Menu.  While a
// commit or a drive scan holds the configuration the console says so and
// opens the edit once it is done: keys typed ahead (a fast typist, a file
// of keys) are for the Configuration Menu, and a pause that took one of
// them as its key would send the rest to the wrong menus.
void OpenConfigurationEdit() {
    // The wait is recorded only in lMenuPath, so fIsConfigurationEditWaiting and
    // fIsConfigurationEditDue read it from there. Nothing of the edit has started yet.
    if (fConfigurationBusy()) {
        Menu().lMenuPath = PATH_PLEASE_WAIT;
        ConsolePrintf(fIsDriveRescanInProgress() == TRUE ? "\nGathering Drive Information, Please Wait\n\n"
                                                         : "\nConfiguration Write In Progress, Please Wait\n\n");
        ConsolePrintf("The Configuration Menu follows; Ctrl-E returns to the Main Menu.\n\n");
        return;
    }
    // From the Main Menu, also after the wait: the Configuration Menu starts
    // a fresh edit.
    Menu().lMenuPath = PATH_MAIN;
    // The session is marked active and the save count raised before the phase machine is set to
    // the edit phase, with the console as requester and the step at 0.
    SetMenuSessionActive(TRUE);
    IncrementConfigSaveCount();
    RequestConfigurationService();
    SetConfigPhase(CONFIG_PHASE_EDIT);
    SetConfigRequester(REQUESTER_CONSOLE);
    SetConfigPhaseStep(0);
}

// The notice's path stands for the wait until the edit opens or Ctrl-E.
uint8_t fIsConfigurationEditWaiting() { return ToFlag(Menu().lMenuPath == PATH_PLEASE_WAIT); }

// Becomes TRUE once the please-wait path is current and none of the busy conditions holds any
// longer.
uint8_t fIsConfigurationEditDue() { return ToFlag(fIsConfigurationEditWaiting() == TRUE && !fConfigurationBusy()); }

namespace {

// Option 8 of the Main Menu. The output goes straight to the console, and the menu path is left
// unchanged.
void DumpPartnerAndXorQueues() {
    ShowDualControllerStats();
    ShowDualControllerIncomingQueue();
    ShowDualControllerOutgoingQueue();
    ShowOtherControllerParityReadDataQueue();
    DumpIpcRequestQueue();
    DumpIpcResponseQueue();
    ShowXorQueues();
    DumpArmRegs(FALSE);
}

// Option 10 of the Main Menu: target-side queues, caches, counters and active LUNs, printed in
// this order.
void DumpTargetQueues() {
    DumpTargetKernelQueue();
    DumpOutstandingWriteQueue();
    DumpOutstandingReadQueue();
    ShowReadAheadBuffers();
    ShowNvramQueue();
    ShowPartnerNvramQueue();
    PrintHostCommandTimeLog();
    ShowTargetCommandPriorityCounters();
    ShowCurrentDataCounters();
    DumpActiveLuns();
}

// Options 14 and 15 call this with 1 and 2. On FC it raises a loop reset request for that port
// number. Otherwise 1 selects PORT_CODE_FC_TABLE_1 and any other value selects
// PORT_CODE_FC_TABLE_2.
void ResetHostPort(uint8_t bPort) {
    if (bGetHostInterfaceType() == HOST_INTERFACE_FC) {
        SetLoopResetRequest(bPort, TRUE);
    } else {
        ResetLsiHostPort(bPort == 1 ? PORT_CODE_FC_TABLE_1 : PORT_CODE_FC_TABLE_2);
    }
}

// --- Configuration Menu ------------------------------------------------------

uint32_t dScratchArrayCount() { return pGetScratchConfigImage()->sHeader.wRankCount; }

// Redraws coming back from a notice or dump arrive under another path, so only the first entry
// from the Main Menu forgets the earlier edit.
void ShowConfigurationMenu() {
    if (Menu().lMenuPath == PATH_MAIN) {
        ForgetEarlierEdit();
    }
    ClearScreen(FALSE);
    EnterMenu(ConfigurationMenu, PATH_CONFIGURATION);
    PrintMenuTitle("Configuration Menu");
    ConsolePrintf("1.  Array Configuration\n");
    ConsolePrintf("2.  Logical Drive Configuration\n");
    ConsolePrintf("3.  Additional Host Configuration\n");
    ConsolePrintf("4.  SAN LUN Mapping Configuration\n");
    ConsolePrintf("5.  Rebuild/Initialization Configuration\n");
    // Options 0 to 5 and 8 to 11 are always allowed. Option 6 is allowed only with the data
    // services feature and option 15 only when the edit is modified. Option 7 and options 12 to 14
    // are never allowed.
    uint16_t wMask = 0x003F | 0x0F00;
    if ((dGetFeatureMask() & FEATURE_DATA_SERVICES) != 0) {
        ConsolePrintf("6.  Data Services Configuration\n");
        wMask |= MenuOptionBit(6);
    }
    ConsolePrintf("8.  Additional Configuration\n");
    ConsolePrintf("9.  View Configuration\n");
    ConsolePrintf("10. Clear Configuration\n");
    ConsolePrintf("11. APM Configuration\n");
    // A modified edit turns option 0 into Save and Exit and adds option 15 to discard.
    if (fGetConfigModified() == TRUE) {
        ConsolePrintf("\n15.  Quit Without Saving\n\n");
        ConsolePrintf("0.  Save and Exit\n\n");
        wMask |= MenuOptionBit(15);
    } else {
        ConsolePrintf("\n0.  Exit\n\n");
    }
    EndOptionScreen(wMask);
}

// The notices of the Configuration Menu wait for a key under the option's
// own path code, then show the menu again.
void ConfigurationNotice(uint32_t dOption, const char* pszText) {
    // For example, option 2 gives 0x112. That path differs from PATH_CONFIGURATION, so the key
    // after the notice makes ConfigurationMenu redraw instead of treating the key as a selection.
    Menu().lMenuPath = PATH_CONFIGURATION * 16 + dOption;
    ConsolePrintText(pszText);
    WaitForAnyKeyThen(ConfigurationMenu);
}

// The submenus that need an array to work on.
void OpenArraySubmenu(uint32_t dOption, MENU_FUNCTION pfnMenu) {
    // With no arrays in the scratch image, the submenu is not called and a notice is shown
    // instead.
    if (dScratchArrayCount() == 0) {
        ConfigurationNotice(dOption, "\nNo arrays defined, configuration cannot be changed.\n\n");
        return;
    }
    pfnMenu();
}

// --- RS232 Settings Menu -------------------------------------------------------

constexpr uint32_t BAUD_RATES[] = {115200, 57600, 38400, 19200, 9600};

void ShowRs232SettingsMenu() {
    ClearScreen(FALSE);
    EnterMenu(Rs232SettingsMenu, PATH_RS232);
    PrintMenuTitle("RS232 Settings Menu");
    // The current rate shown is the value of dGetNvramBootWord.
    ConsolePrintf("Select BAUD Rate (Currently set to %d)\n\n", dGetNvramBootWord());
    ConsolePrintf("1.  115200\n");
    ConsolePrintf("2.  57600\n");
    ConsolePrintf("3.  38400\n");
    ConsolePrintf("4.  19200\n");
    ConsolePrintf("5.  9600\n");
    ConsolePrintf("\n0.  Exit\n\n");
    // Options 0 to 5: Exit and the five rates.
    EndOptionScreen(0x003F);
}

}  // namespace

// Entered both to draw the menu and to handle its selection. Any other current path, as after a
// pause, makes it redraw.
void MainMenu() {
    if (Menu().lMenuPath != PATH_MAIN) {
        ShowMainMenu();
        return;
    }
    switch (wGetSelectedOption()) {
    // Option 0, Exit.
    case 1u << 0:
        // The console stays deaf to all but Ctrl-E.
        SetConsoleInputEnabled(FALSE);
        ClearScreen(TRUE);
        break;
    case 1u << 1: OpenConfigurationEdit(); break;
    case 1u << 2: DiagnosticsMenu(); break;
    case 1u << 3: ControllerInformationMenu(); break;
    case 1u << 4: StatisticsMenu(); break;
    case 1u << 5: EventLogMenu(); break;
    case 1u << 6: Rs232SettingsMenu(); break;
    case 1u << 7:
        // The dump runs under the Enclosure Information path and returns to MainMenu afterwards.
        StartMenuDump(PATH_ENCLOSURE_INFORMATION, MainMenu, DUMP_TYPE_ENCLOSURE, DUMP_MODE_MENU);
        break;
    // The dumps leave the option prompt in force.
    case 1u << 8: DumpPartnerAndXorQueues(); break;
    case 1u << 9:
        DumpInitiatorKernelQueue();
        PrintDriveCommandTimeLog();
        break;
    case 1u << 10: DumpTargetQueues(); break;
    case 1u << 11:
        ShowRebuildInfo();
        ShowRankExpansionInfo();
        ShowParityCheckStatus();
        ShowStripeInitStats();
        break;
    case 1u << 14: ResetHostPort(1); break;
    case 1u << 15: ResetHostPort(2); break;
    // Any other selection ends the menu session.
    default: ResetMenuSession(); break;
    }
}

void ConfigurationMenu() {
    if (Menu().lMenuPath != PATH_CONFIGURATION) {
        ShowConfigurationMenu();
        return;
    }
    const uint16_t wSelected = wGetSelectedOption();
    // The code phrase is checked before the option bits. Its notice parks on PATH_SAVE, so the
    // following key redraws the Configuration Menu.
    if (wSelected == MENU_CODE_PHRASE) {
        Menu().lMenuPath = PATH_SAVE;
        ConsolePrintf("\nAdvanced Configuration Mode %u Enabled\n\n", bGetAdvancedConfigModeLevel());
        WaitForAnyKeyThen(ConfigurationMenu);
        return;
    }
    switch (wSelected) {
    // Option 0 asks for confirmation only when something changed. Otherwise MainMenu runs under
    // PATH_CONFIGURATION and so draws the Main Menu.
    case 1u << 0:
        if (fGetConfigModified() == TRUE) {
            SaveConfigurationMenu();
        } else {
            MainMenu();
        }
        break;
    case 1u << 1: ArrayConfigurationMenu(); break;
    case 1u << 2:
        // Only logical drive configuration checks the change block, and it does so before the
        // array count.
        if (fIsConfigurationChangeBlocked() == TRUE) {
            ConfigurationNotice(2, "\nLogical Drive configuration cannot be changed.\n\n");
        } else {
            OpenArraySubmenu(2, LogicalDriveConfigurationMenu);
        }
        break;
    case 1u << 3: OpenArraySubmenu(3, AdditionalHostConfigurationMenu); break;
    case 1u << 4: OpenArraySubmenu(4, SanLunMappingMenu); break;
    case 1u << 5: OpenArraySubmenu(5, RebuildConfigMenu); break;
    case 1u << 6: OpenArraySubmenu(6, DataServicesConfigurationMenu); break;
    case 1u << 8: OpenArraySubmenu(8, AdditionalConfigMenu); break;
    case 1u << 9:
        // Dumps under 0x119 and comes back to a redrawn Configuration Menu.
        StartMenuDump(PATH_CONFIGURATION * 16 + 9, ConfigurationMenu, DUMP_TYPE_CONFIGURATION);
        break;
    case 1u << 10: ClearConfigurationMenu(); break;
    case 1u << 11: OpenArraySubmenu(11, ApmConfigurationMenu); break;
    // Reachable only when the edit is modified, because only then does the mask allow bit 15.
    case 1u << 15:
        // The edit ends unsaved: the drive-table edits go with it.
        RestoreDriveSlotTables();
        MainMenu();
        break;
    default: ShowConfigurationMenu(); break;
    }
}

// The first call prints the question and waits for a typed answer under PATH_SAVE. The second call
// parses that answer.
void SaveConfigurationMenu() {
    if (Menu().lMenuPath != PATH_SAVE) {
        ConsolePrintf("\nSaving configuration will overwrite current configuration!!\n");
        ConsolePrintf("Confirm saving of new configuration (Y or N): ");
        EnterMenu(SaveConfigurationMenu, PATH_SAVE);
        AwaitTypedAnswer();
        return;
    }
    if (bParseYesNo() == TRUE) {
        const CONFIG_IMAGE* psLive = pGetConfigImage();
        const CONFIG_IMAGE* psScratch = pGetScratchConfigImage();
        // The live and scratch images are compared only to choose which message to print.
        ConsolePrintf(fConfigChangeNeedsReset(psLive, psScratch) == TRUE
                          ? "\nSaving Configuration, Controller Reset Required\n\n"
                          : "\nSaving Configuration\n\n");
        // Power management starts again once the commit has run.
        if (fIsMasterController() == TRUE) {
            // Power management is stopped here, either directly on the master or through a message
            // to the partner.
            StopAPM();
        } else {
            (void)bSendAPMMessageToPartner(nullptr, nullptr, 0, APM_MESSAGE, APM_STOP, nullptr);
        }
        // The live and scratch images are both passed before the update is requested. The result
        // of the request is not checked.
        ReleaseOdasMissingFromImage(psLive, psScratch);
        (void)RequestConfigUpdate(REQUESTER_CONSOLE);
        SetHostCommandHold(FALSE);
        SetMenuSessionActive(FALSE);
    } else {
        // Refusing undoes the drive-table edits, ends the session and restarts power management
        // here, because no commit will run to restart it.
        ConsolePrintf("\nNo change to Configuration\n\n");
        RestoreDriveSlotTables();
        SetHostCommandHold(FALSE);
        SetMenuSessionActive(FALSE);
        (void)bStartAPM();
    }
    // Whatever the answer, the next key goes to MainMenu, which redraws because the path is still
    // PATH_SAVE.
    WaitForAnyKeyThen(MainMenu);
}

// Same two-call confirmation as SaveConfigurationMenu, under PATH_CLEAR.
void ClearConfigurationMenu() {
    if (Menu().lMenuPath != PATH_CLEAR) {
        ConsolePrintf("\nClearing configuration will erase all data!!\n");
        ConsolePrintf("Confirm clearing of configuration (Y or N): ");
        EnterMenu(ClearConfigurationMenu, PATH_CLEAR);
        AwaitTypedAnswer();
        return;
    }
    if (bParseYesNo() == TRUE) {
        // Only the scratch image: nothing reaches the drives unless the
        // operator saves on the way out.
        ConsolePrintf("\nClearing Configuration, Exit to Save\n\n");
        // Only the scratch image is reset to defaults. Duplication processes, their entry tables
        // and the NVRAM duplication state are reset along with it.
        MakeDefaultConfiguration(pGetScratchConfigImage(), FALSE);
        ClearAllDuplicationProcesses();
        ResetDuplicationEntryTables();
        SetNvramLdDupState(TRUE);
        // Marking the edit modified is what makes the Configuration Menu offer Save and Exit and
        // Quit Without Saving.
        SetConfigModified(TRUE);
        SetArrayDeletedFlag(TRUE);
        SetPendingRebuildFlag(TRUE);
        // Rebuild and parity check are flagged as pending, but neither names a rank.
        SetPendingRebuildRequest(NO_RANK);
        SetPendingParityCheckFlag(TRUE);
        SetPendingParityCheckRank(NO_RANK);
    } else {
        ConsolePrintf("\nNo change to Configuration\n\n");
    }
    // The Configuration Menu redraws because PATH_CLEAR is not its own path.
    WaitForAnyKeyThen(ConfigurationMenu);
}

void Rs232SettingsMenu() {
    if (Menu().lMenuPath != PATH_RS232) {
        ShowRs232SettingsMenu();
        return;
    }
    const uint16_t wSelected = wGetSelectedOption();
    // Option n matches entry n - 1. For example, option 3 gives i = 2, which is 38400.
    for (uint32_t i = 0; i < sizeof BAUD_RATES / sizeof BAUD_RATES[0]; ++i) {
        if (wSelected != MenuOptionBit(i + 1)) continue;
        // Console input is disabled before the UART is reinitialised, and the handler returns
        // without drawing another menu.
        SetConsoleInputEnabled(FALSE);
        // Polled, so that the text leaves before the rate changes.
        DebugPrintf("%c[2J", 0x1B);
        DebugPrintf("\nBAUD Rate set to %d\n", BAUD_RATES[i]);
        InitConsoleUart(BAUD_RATES[i]);
        return;
    }
    // Exit or any other key goes to MainMenu, which redraws because PATH_RS232 is current.
    MainMenu();
}

}  // namespace fw
