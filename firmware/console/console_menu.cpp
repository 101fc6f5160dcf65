// The menu framework of the VT100 console.
#include "console/console_menu.h"

#include <cstring>

#include "config/config_commit.h"
#include "config/config_flags.h"
#include "config/config_phase.h"
#include "config/config_state.h"
#include "config/drive_tables.h"
#include "config/nvram_records.h"
#include "console/console_keys.h"
#include "console/debug_monitor.h"
#include "console/drive_command_phase.h"
#include "console/menu_tree.h"
#include "console/option_settings.h"
#include "console/throughput_test.h"
#include "eventlog/info_dump.h"
#include "executive/console_output.h"
#include "executive/system_state.h"
#include "executive/tick.h"
#include "executive/types.h"
#include "executive/work_flags.h"
#include "platform/embedded_module.h"

namespace fw {

namespace {

constexpr char ESC = 0x1B;

constexpr char SELECT_PROMPT[] = "Please Select Option: ";
// What the prompt writes over what was typed after it before.
constexpr char PROMPT_BLANKS[] = "                                                        ";
static_assert(sizeof PROMPT_BLANKS - 1 == 56);
constexpr uint32_t TERMINAL_COLUMNS = 80;
// Columns the entry being typed took as it was echoed, keys beyond what
// the line holds included.
uint32_t s_dEntryColumns = 0;
// The service levels lapse after eight hours of coarse (500 ms) ticks.
constexpr uint32_t LEVEL_LIFETIME_TICKS = 57600;
constexpr uint32_t MENU_TITLE_CHARACTERS = 16;
constexpr uint32_t CONSOLE_MODE_RAW = 0;
constexpr uint32_t CONSOLE_MODE_MENU = 1;

MENU_STATE s_sMenu;
// The menu path of the last page a menu started (MENU_PATH_NONE: none).
uint64_t s_lPagePath = MENU_PATH_NONE;

// A dialogue of the configuration edit: its answers (and, for some, a
// record it builds in the scratch image) live from one call to the next,
// so a fresh copy of the configuration taken under it would leave it
// answering against what it no longer holds.  It opens with its first
// typed question and ends when an option screen of the Configuration Menu
// or of one of its menus is drawn again; its home is that menu.
uint8_t s_fDialogueOpen = FALSE;
MENU_FUNCTION s_pfnDialogueHome = nullptr;
uint64_t s_lDialogueHomePath = MENU_PATH_NONE;
constexpr uint64_t PATH_CONFIGURATION = 0x11;

// TRUE when the path lies at or below the other.
bool fPathWithin(uint64_t lPath, uint64_t lAncestor) {
    while (lPath > lAncestor) lPath >>= 4;
    return lPath == lAncestor;
}

// The Configuration Menu and the menus it lists (paths 0x11 and 0x11X).
bool fIsConfigurationHome(uint64_t lPath) { return lPath == PATH_CONFIGURATION || lPath >> 4 == PATH_CONFIGURATION; }

uint8_t bLevelNow(uint8_t* pbLevel, uint32_t dSetTick) {
    if (dGetCoarseTick() - dSetTick > LEVEL_LIFETIME_TICKS) *pbLevel = 0;
    return *pbLevel;
}

// The path digits below the leading 1, outermost first: "2-1-1" for 0x1211.
void PrintPathDigits(uint64_t lPath) {
    int iLeading = 15;
    while (iLeading > 0 && ((lPath >> (4 * iLeading)) & 1) == 0) --iLeading;
    for (int i = iLeading - 1; i >= 0; --i) {
        ConsolePrintf(i == iLeading - 1 ? "%u" : "-%u", static_cast<uint32_t>((lPath >> (4 * i)) & 0xF));
    }
}

}  // namespace

MENU_STATE* psGetMenuState() { return &s_sMenu; }

// --- the menu contract -------------------------------------------------------

void PromptSelectOption() {
    // Blank whatever was typed on the line, then ask again.
    ConsolePrintf("\r%s\r", PROMPT_BLANKS);
    ConsolePrintText(SELECT_PROMPT);
    FlushConsole(0);
}

void NoteEntryEcho(uint8_t fErased) {
    if (fErased != TRUE) {
        // The first key on an empty line begins an entry.
        if (s_sMenu.bLineLength == 0 && s_sMenu.fLineOverflow != TRUE) s_dEntryColumns = 0;
        ++s_dEntryColumns;
    } else if (s_dEntryColumns > 0) {
        --s_dEntryColumns;
    }
}

void PromptAgainForOption() {
    // The prompt's blanks cover a short entry.  A longer one is erased row
    // by row: on the 80 columns of the terminal it may have run on below
    // the prompt's row, and its echoed CR left the cursor at the start of
    // its last row.
    const uint32_t dColumns = (sizeof SELECT_PROMPT - 1) + s_dEntryColumns;
    if (dColumns > sizeof PROMPT_BLANKS - 1) {
        EraseLine();
        for (uint32_t d = (dColumns - 1) / TERMINAL_COLUMNS; d > 0; --d) {
            CursorUp(1);
            EraseLine();
        }
    }
    PromptSelectOption();
}

void SetValidOptionMask(uint16_t wMask) { s_sMenu.wValidOptionMask = wMask; }
uint16_t wGetSelectedOption() { return s_sMenu.wSelectedOption; }
void SetOptionEntryMode(uint8_t f) {
    s_sMenu.fOptionEntryMode = f;
    // A typed question starts a dialogue, unless one runs already.
    if (f != TRUE) s_fDialogueOpen = TRUE;
}

void WaitForAnyKey() {
    ConsolePrintf("Press any key to continue...\n");
    s_sMenu.fAnyKeyWait = TRUE;
}

void SetAnyKeyWait() { s_sMenu.fAnyKeyWait = TRUE; }

void EnterMenu(MENU_FUNCTION pfnMenu, uint64_t lPath) {
    s_sMenu.pfnPreviousMenu = s_sMenu.pfnCurrentMenu;
    s_sMenu.pfnCurrentMenu = pfnMenu;
    s_sMenu.lMenuPath = lPath;
    s_sMenu.bMenuStep = 0;
}

void WaitForAnyKeyThen(MENU_FUNCTION pfnMenu) {
    s_sMenu.pfnAnyKeyMenu = pfnMenu;
    WaitForAnyKey();
}

void EndOptionScreen(uint16_t wMask) {
    // The menus of the tree's first levels are where dialogues start from
    // and end in (the Main Menu, the Configuration Menu and its menus).
    const uint64_t lPath = s_sMenu.lMenuPath;
    if (lPath >> 12 == 0) s_fDialogueOpen = FALSE;
    if (fIsConfigurationHome(lPath)) {
        s_pfnDialogueHome = s_sMenu.pfnCurrentMenu;
        s_lDialogueHomePath = lPath;
    }
    PromptSelectOption();
    SetValidOptionMask(wMask);
    SetOptionEntryMode(TRUE);
}

void StartMenuDump(uint64_t lPath, MENU_FUNCTION pfnReturn, uint8_t bType, uint8_t bMode, uint16_t wState) {
    s_sMenu.lMenuPath = lPath;
    s_lPagePath = lPath;
    s_sMenu.pfnAnyKeyMenu = pfnReturn;
    SetInfoDumpRequest(TRUE);
    SetInfoDumpState(wState);
    SetInfoDumpMode(bMode);
    // The type last: it starts the dump.
    SetInfoDumpType(bType);
}

uint8_t fIsMenuPagePrinting() {
    return ToFlag(fGetInfoDumpRequest() == TRUE && s_sMenu.fAnyKeyWait != TRUE && s_lPagePath != MENU_PATH_NONE &&
                  s_sMenu.lMenuPath == s_lPagePath);
}

uint8_t fIsConsoleScreenDue() {
    const MENU_STATE& s = s_sMenu;
    // Main Menu option 1 asked for an edit; the phase machine shows the
    // Configuration Menu once it holds the copy.
    const bool fEditOpening = s.fMenuSessionActive == TRUE && s.lMenuPath == MENU_PATH_MAIN &&
                              bGetConfigPhase() == CONFIG_PHASE_EDIT && bGetConfigRequester() == REQUESTER_CONSOLE;
    return ToFlag(s.fMenuCallPending == TRUE || fEditOpening || fIsConfigurationEditWaiting() == TRUE ||
                  fIsMenuPagePrinting() == TRUE || s.fPartnerRequestPending == TRUE);
}

uint8_t fIsConsoleWorkDue() { return ToFlag(fAreTypedAheadKeysDue() == TRUE || fIsConfigurationEditDue() == TRUE); }

void AwaitTypedAnswer() {
    FlushConsole(0);
    SetOptionEntryMode(FALSE);
}

// --- flags -------------------------------------------------------------------

void SetMenuSessionActive(uint8_t f) { s_sMenu.fMenuSessionActive = f; }
uint8_t fIsMenuSessionActive() { return s_sMenu.fMenuSessionActive; }
void SetPartnerRequestPending(uint8_t f) { s_sMenu.fPartnerRequestPending = f; }
uint8_t fIsPartnerRequestPending() { return s_sMenu.fPartnerRequestPending; }
void SetConsoleInputEnabled(uint8_t f) { s_sMenu.fConsoleInputEnabled = f; }
uint8_t fIsConsoleInputEnabled() { return s_sMenu.fConsoleInputEnabled; }

void SetAdvancedConfigModeLevel(uint8_t bLevel) {
    s_sMenu.bAdvancedConfigLevel = bLevel;
    s_sMenu.dAdvancedConfigLevelTick = dGetCoarseTick();
}

uint8_t bGetAdvancedConfigModeLevel() {
    return bLevelNow(&s_sMenu.bAdvancedConfigLevel, s_sMenu.dAdvancedConfigLevelTick);
}

void SetDiagnosticsModeLevel(uint8_t bLevel) {
    s_sMenu.bDiagnosticsLevel = bLevel;
    s_sMenu.dDiagnosticsLevelTick = dGetCoarseTick();
}

uint8_t bGetDiagnosticsModeLevel() {
    return bLevelNow(&s_sMenu.bDiagnosticsLevel, s_sMenu.dDiagnosticsLevelTick);
}

void SetRawInputMode(uint8_t f) {
    if (f == TRUE) {
        s_sMenu.bRawIn = 0;
        s_sMenu.bRawOut = 0;
        s_sMenu.fRawInputMode = TRUE;
        SetEmbeddedConsoleMode(CONSOLE_MODE_RAW);
    } else {
        s_sMenu.fRawInputMode = FALSE;
        SetEmbeddedConsoleMode(CONSOLE_MODE_MENU);
    }
}

uint8_t fIsRawInputMode() { return s_sMenu.fRawInputMode; }
uint8_t* pGetRawInputRing() { return s_sMenu.abRawInputRing; }

uint8_t SetOutputPaused(uint8_t f) {
    s_sMenu.fOutputPaused = f;
    return f;
}

uint8_t fIsOutputPaused() { return s_sMenu.fOutputPaused; }
uint8_t* pGetMenuLineBuffer() { return s_sMenu.abLineBuffer; }
uint8_t bGetMenuLineLength() { return s_sMenu.bLineLength; }

// --- lifecycle ---------------------------------------------------------------

void ResetMenuSession() {
    MENU_STATE& s = s_sMenu;
    s.lMenuPath = MENU_PATH_NONE;
    s.bMenuStep = 0;
    SetDebugMonitorActive(FALSE);
    std::memset(s.abLineBuffer, 0, sizeof s.abLineBuffer);
    s.bLineLength = 0;
    s.fLineOverflow = FALSE;
    s.pfnCurrentMenu = fIsProductionTestMode() == TRUE ? ProductionTestMenu : MainMenu;
    s.pfnAnyKeyMenu = s.pfnCurrentMenu;
    s.wSelectedOption = 0;
    s.wValidOptionMask = 0;
    s.fOutputPaused = FALSE;
    s.fOptionEntryMode = FALSE;
    s.fAnyKeyWait = FALSE;
    s.fResetArmed = FALSE;
    s.fMenuCallPending = FALSE;
    DropTypedAheadKeys();
    SetRawInputMode(FALSE);
    SetConsoleInputEnabled(TRUE);
    SetPartnerRequestPending(FALSE);
    // An edit left open: its unsaved drive-table changes go with it.
    if (s.fMenuSessionActive == TRUE && fGetConfigModified() == TRUE) {
        RestoreDriveSlotTables();
        SetConfigModified(FALSE);
    }
    SetHostCommandHold(FALSE);
    SetMenuSessionActive(FALSE);
    s_fDialogueOpen = FALSE;
}

namespace {

// The configuration changed under an open dialogue, which had changed
// nothing yet: it ends, says why, and its menu comes back after a key, to
// be started again on the fresh copy.
void EndOvertakenDialogue() {
    MENU_STATE& s = s_sMenu;
    const bool fHome = s_pfnDialogueHome != nullptr && fPathWithin(s.lMenuPath, s_lDialogueHomePath);
    const MENU_FUNCTION pfnHome = fHome ? s_pfnDialogueHome : ConfigurationMenu;
    const uint64_t lHomePath = fHome ? s_lDialogueHomePath : PATH_CONFIGURATION;
    s_fDialogueOpen = FALSE;
    s.fAnyKeyWait = FALSE;
    s.bMenuStep = 0;
    // Any path but the home's own shows it afresh after the key.
    if (s.lMenuPath == lHomePath) s.lMenuPath = MENU_PATH_NONE;
    ConsolePrintText("\n\nThe controller changed the configuration meanwhile (a job ended or a drive\n"
                     "changed): this entry is cancelled and changed nothing. Please make it again.\n\n");
    WaitForAnyKeyThen(pfnHome);
}

// The call of the menu the typed line or the key is for.
void RunMenuCall() {
    MENU_STATE& s = s_sMenu;
    // A job that ended or a drive that failed changed the live image while
    // the operator looked on: the menu works on a fresh copy.  Here in the
    // main loop, never in the receive path, which may run in the middle of
    // a change.  A dialogue under way cannot go on on it.
    bool fOvertaken = false;
    if (eConsoleEditStanding() == ConsoleEdit::Retake) {
        RetakeScratchCopy(REQUESTER_CONSOLE);
        fOvertaken = s_fDialogueOpen == TRUE;
    }
    if (fOvertaken) {
        EndOvertakenDialogue();
        s.bLineLength = 0;
    } else if (s.fAnyKeyWait == TRUE) {
        // A character typed after an abort armed the pause must not
        // become the start of the next line.
        s.fAnyKeyWait = FALSE;
        s.bLineLength = 0;
        if (s.pfnAnyKeyMenu != nullptr) s.pfnAnyKeyMenu();
    } else {
        if (s.pfnCurrentMenu != nullptr) s.pfnCurrentMenu();
        s.bLineLength = 0;
    }
}

}  // namespace

void CallMenuFromInput() {
    if (fIsInitializationComplete() == TRUE) {
        // The receive path runs in the fast interrupt: menus run in the main
        // loop, and keys typed meanwhile wait for the call to have run.
        s_sMenu.fMenuCallPending = TRUE;
        SetConsoleMenuWork(TRUE);
        SetWorkPending(TRUE);
    } else {
        RunMenuCall();
    }
}

ConsoleEdit eConsoleEditStanding() {
    const MENU_STATE& s = s_sMenu;
    const bool fOpen = s.fMenuSessionActive == TRUE && s.lMenuPath != MENU_PATH_MAIN;
    if (!fOpen || fConfigIndexMatches(REQUESTER_CONSOLE) == TRUE) return ConsoleEdit::Current;
    const bool fTaken = fConfigTakenSince(REQUESTER_CONSOLE) == TRUE;
    return fTaken || fGetConfigModified() == TRUE ? ConsoleEdit::Lost : ConsoleEdit::Retake;
}

void RunPendingMenuCall() {
    MENU_STATE& s = s_sMenu;
    // Without a call, an edit that waited opens, or keys typed ahead wait
    // for a screen now shown.
    if (s.fMenuCallPending == TRUE) {
        RunMenuCall();
    } else if (fIsConfigurationEditDue() == TRUE) {
        OpenConfigurationEdit();
    }
    s.fMenuCallPending = FALSE;
    SetConsoleMenuWork(FALSE);
    HandOnTypedAheadKeys();
}

void AbortMenuByRemoteConfiguration() {
    ClearScreen(TRUE);
    ConsolePrintf("\n\nVT100 Configuration Aborted by Remote Configuration\n\n");
    SetMenuSessionActive(FALSE);
    s_fDialogueOpen = FALSE;
    s_sMenu.bMenuStep = 0;
    s_sMenu.pfnAnyKeyMenu = MainMenu;
    s_sMenu.lMenuPath = MENU_PATH_NONE;
    s_sMenu.pfnCurrentMenu = MainMenu;
    WaitForAnyKey();
}

void ReturnToMenuAfterDump() { WaitForAnyKey(); }

void ResetConsoleStartFlags() {
    std::memset(&s_sMenu, 0, sizeof s_sMenu);
    s_sMenu.fConsoleInputEnabled = FALSE;
    s_sMenu.fMenuSessionActive = FALSE;
    s_sMenu.fRawInputMode = FALSE;
    s_sMenu.fOutputPaused = FALSE;
    DropTypedAheadKeys();
    s_fDialogueOpen = FALSE;
    s_pfnDialogueHome = nullptr;
    s_lDialogueHomePath = MENU_PATH_NONE;
    s_lPagePath = MENU_PATH_NONE;
    ResetOptionSettings();
    ResetThroughputTestSettings();
    ClearDriveCommandFlags();
}

// --- VT100 output ------------------------------------------------------------

void ClearScreen(uint8_t f) {
    if (f != TRUE) return;
    ConsolePrintf("%c[2J", ESC);
    FlushConsole(0);
}

void PrintMenuTitle(const char* pszTitle) {
    const bool fMain = s_sMenu.lMenuPath == MENU_PATH_MAIN;
    ConsolePrintf("\n\n");
    if (fMain) {
        uint8_t abTitle[MENU_TITLE_CHARACTERS];
        GetNvramShortName(abTitle);
        for (uint32_t i = 0; i < MENU_TITLE_CHARACTERS && abTitle[i] != 0; ++i) ConsolePrintf("%c", abTitle[i]);
        ConsolePrintf(" ");
    }
    ConsolePrintText(pszTitle);
    if (fIsProductionTestMode() == TRUE) {
        ConsolePrintf("\n\n");
        return;
    }
    const char* pszController = fIsControllerSlot1() == TRUE ? "0" : "1";
    if (fMain) {
        ConsolePrintf(" (C%s)\n\n", pszController);
        return;
    }
    ConsolePrintf(" (");
    PrintPathDigits(s_sMenu.lMenuPath);
    ConsolePrintf(") (C%s)\n\n", pszController);
}

void CursorUp(uint8_t bLines) { ConsolePrintf("%c[%dA", ESC, bLines); }
void CursorDown(uint8_t bLines) { ConsolePrintf("%c[%dB", ESC, bLines); }

void EraseLine() {
    ConsolePrintf("%c[2K", ESC);
    FlushConsole(0);
}

void SetTextAttributes(uint8_t bForeground, uint8_t bBackground, uint8_t bAttribute) {
    ConsolePrintf("%c[%dm", ESC, bAttribute);
    ConsolePrintf("%c[%dm", ESC, bForeground + 30);
    ConsolePrintf("%c[%dm", ESC, bBackground + 40);
    FlushConsole(0);
}

void PrintWwn(const uint8_t* pbWwn) {
    for (uint32_t i = 0; i < 8; ++i) ConsolePrintf("%02x", pbWwn[i]);
}

void PrintNumberWithSeparators(uint64_t lValue, uint8_t fSeparators) {
    char acDigits[64];
    uint32_t dStart = sizeof acDigits;
    uint32_t dDigits = 0;
    do {
        if (fSeparators == TRUE && dDigits > 0 && dDigits % 3 == 0) acDigits[--dStart] = ',';
        acDigits[--dStart] = static_cast<char>('0' + lValue % 10);
        lValue /= 10;
        ++dDigits;
    } while (lValue != 0);
    for (uint32_t i = dStart; i < sizeof acDigits; ++i) ConsolePrintf("%c", acDigits[i]);
}

void PrintCapacity(uint64_t lBlocks) {
    // 1954 blocks make one decimal megabyte.
    static const char* const apszUnit[] = {" MB", " GB", " TB", " PB", " EB", " ZB", " YB"};
    if (lBlocks == 0) {
        ConsolePrintf("0 MB");
        return;
    }
    uint64_t lValue = lBlocks / 1954;
    if (lValue == 0) {
        ConsolePrintf("< 1 MB");
        return;
    }
    uint32_t dUnit = 0;
    while (dUnit < 6 && lValue > 10000) {
        lValue /= 1000;
        ++dUnit;
    }
    PrintNumberWithSeparators(lValue, TRUE);
    ConsolePrintText(apszUnit[dUnit]);
}

}  // namespace fw
