// The Drive Maintenance Menu and its drive firmware screens.  The screens
// choose, confirm and start; the download and the read of a stored file
// run as configuration phases and report back through the two hooks at the
// end of this file.
#include "console/drive_firmware_menus.h"

#include "config/config_phase.h"
#include "config/config_state.h"
#include "console/console_menu.h"
#include "console/menu_input.h"
#include "console/menu_tree.h"
#include "console/xmodem_receive.h"
#include "enclosure/drive_firmware.h"
#include "enclosure/drive_firmware_download.h"
#include "enclosure/drive_management.h"
#include "enclosure/drive_table.h"
#include "executive/buffer_pages.h"
#include "executive/console_output.h"
#include "executive/kernel_queue.h"
#include "executive/types.h"
#include "partner/partner_link.h"
#include "raid/drive_verify.h"

namespace fw {

namespace {

// Runs the Drive Maintenance Menu and its drive firmware screens as menu functions that the
// console calls once to draw a screen and again for each key or typed line. Each function tells
// the two calls apart by comparing the shared lMenuPath with its own PATH_ value. Option 1 fills
// the download image buffer over XMODEM, option 2 lists stored firmware files and starts a phase
// to read one into the buffer, and option 3 confirms and starts the drive firmware phase. Result
// and the two completion hooks print an outcome and send the next key back to the maintenance
// menu, which then redraws because the path no longer matches its own.
constexpr uint64_t PATH_DRIVE_MAINTENANCE = 0x1222;
constexpr uint64_t PATH_DOWNLOAD_TO_BUFFER = 0x12221;
constexpr uint64_t PATH_READ_FIRMWARE = 0x12222;
constexpr uint64_t PATH_PROGRAM_FIRMWARE = 0x12223;
constexpr uint64_t PATH_VERIFY_INFORMATION = 0x12228;
constexpr uint64_t PATH_CONFIRM_ALL = 0x122231;
constexpr uint64_t PATH_CONFIRM_UNUSED = 0x122232;
constexpr uint64_t PATH_CONFIRM_DIFFERENT = 0x122233;
// Diagnostics levels above this value add options 4, 6 and 7 to the maintenance menu and widen its
// option mask.
constexpr uint8_t SETTINGS_LEVEL = 2;
constexpr uint32_t FIRMWARE_BUFFER_PAGES = 1024;   // 4 MB, the largest file
// Choices of the read screen: options 1..15 of the 16-bit mask.
constexpr uint8_t MAX_LISTED_FILES = 15;
constexpr uint8_t MAX_SHOWN_PRODUCTS = 4;
// Confirm parses a typed answer only while bMenuStep is STEP_WAITING; STEP_CONFIRMED makes later
// lines do nothing until a screen is entered again.
constexpr uint8_t STEP_WAITING = 0;
constexpr uint8_t STEP_CONFIRMED = 1;

MENU_STATE& Menu() { return *psGetMenuState(); }

void Screen(MENU_FUNCTION pfnMenu, uint64_t lPath, const char* pszTitle) {
    ClearScreen(FALSE);
    EnterMenu(pfnMenu, lPath);
    PrintMenuTitle(pszTitle);
}

// Leaves lMenuPath at a screen path other than PATH_DRIVE_MAINTENANCE, so the DriveMaintenanceMenu
// call after the key redraws the menu instead of reading the key as a choice.
void Result(uint64_t lPath, const char* pszText) {
    Menu().lMenuPath = lPath;
    ConsolePrintText(pszText);
    WaitForAnyKeyThen(DriveMaintenanceMenu);
}

// Both callers treat a null return as lack of memory and stop before using the buffer.
uint8_t* pbFirmwareBuffer() { return pbTakeDownloadImageBuffer(); }

// Vendor, products and revision of a file, as the screens show it: at most
// four products, each cut at 16 characters (14 when there are more than
// three) or where two spaces begin.
void PrintFirmwareIdentity(const char* pcVendor, uint8_t bProducts, const char* pcProducts, const char* pcRevision) {
    // The vendor is always printed as exactly eight characters, with no stop at a space; the
    // revision below is likewise exactly four.
    for (uint32_t i = 0; i < 8; ++i) ConsolePrintf("%c", pcVendor[i]);
    ConsolePrintf(" ");
    const uint8_t bShown = bProducts < MAX_SHOWN_PRODUCTS ? bProducts : MAX_SHOWN_PRODUCTS;
    // Example: five products print the first four at up to 14 characters each; two products print
    // both at up to 16.
    const uint32_t dWidth = bProducts > 3 ? 14 : 16;
    for (uint8_t p = 0; p < bShown; ++p) {
        if (p != 0) ConsolePrintf("/");
        // Products lie one image pair apart, so pcProducts must point at the product field of the
        // first of consecutive pairs.
        const char* pc = pcProducts + p * sizeof(DRIVE_FIRMWARE_IMAGE_PAIR);
        for (uint32_t i = 0; i < dWidth; ++i) {
            // The i + 1 < dWidth test keeps the look-ahead inside the field; a 16-character field
            // holding ABC followed by spaces stops at i = 3 and prints ABC, while a single inner
            // space is printed.
            if (i + 1 < dWidth && pc[i] == ' ' && pc[i + 1] == ' ') break;
            ConsolePrintf("%c", pc[i]);
        }
    }
    ConsolePrintf(" %c%c%c%c", pcRevision[0], pcRevision[1], pcRevision[2], pcRevision[3]);
}

bool IsBufferReady() { return pGetDownloadImageBuffer() != nullptr && fIsDownloadImageReady() == TRUE; }

void ShowDriveMaintenanceMenu() {
    Screen(DriveMaintenanceMenu, PATH_DRIVE_MAINTENANCE, "Drive Maintenance Menu");
    if (IsBufferReady()) {
        const char* pc = reinterpret_cast<const char*>(pGetDownloadImageBuffer());
        ConsolePrintf("Current Buffer Contents:\n");
        // The identity is read from fixed offsets of the image, the product count being the single
        // byte passed as bProducts.
        PrintFirmwareIdentity(pc + 808, static_cast<uint8_t>(pc[29]), pc + 816, pc + 36);
        ConsolePrintf("\n\n");
    } else {
        ConsolePrintf("\nNo Valid Drive Firmware in Buffer\n\n");
    }
    const bool fRaised = bGetDiagnosticsModeLevel() > SETTINGS_LEVEL;
    ConsolePrintf("1.  Download Drive Firmware To Buffer\n");
    ConsolePrintf("2.  Read Firmware From Drive To Buffer\n");
    ConsolePrintf("3.  Program and Save Drive Firmware\n");
    if (fRaised) {
        ConsolePrintf("4.  Drive Diagnostics\n");
        ConsolePrintf("6.  Drive Fail\n");
        ConsolePrintf("7.  Drive Power Management\n");
    }
    ConsolePrintf("8.  Display Background Drive Verify Information\n");
    ConsolePrintf("\n0.  Exit\n\n");
    // One bit per offered option, bit 0 being Exit: 0x1DF is options 0 to 4 and 6 to 8, 0x10F is
    // options 0 to 3 and 8.
    EndOptionScreen(fRaised ? 0x1DF : 0x10F);
}

void DownloadToBuffer() {
    uint8_t* pb = pbFirmwareBuffer();
    if (pb == nullptr) return Result(PATH_DOWNLOAD_TO_BUFFER, "\nInsufficent Memory Available\n\n");
    if (fStartXmodemReceive(pb, FIRMWARE_BUFFER_PAGES * BUFFER_PAGE_SIZE, XMODEM_KIND_DRIVE_FIRMWARE, TRUE) !=
        STATUS_OK) {
        return Result(PATH_DOWNLOAD_TO_BUFFER, "\nError Setting up XMODEM transfer\n\n");
    }
    // While the receive runs DriveMaintenanceMenu ignores calls; the path differs from the menu's
    // own, so when DriveMaintenanceMenu runs for the next key it redraws.
    Menu().lMenuPath = PATH_DOWNLOAD_TO_BUFFER;
    Menu().pfnAnyKeyMenu = DriveMaintenanceMenu;
}

// Hands the request to the configuration phase machine with the console as requester and the step
// at 0; both callers set their phase parameters before calling.
void StartPhase(uint8_t bPhase) {
    RequestConfigurationService();
    SetConfigPhase(bPhase);
    SetConfigRequester(REQUESTER_CONSOLE);
    SetConfigPhaseStep(0);
}

// The three confirmations differ in their warning and in what they select.
struct DOWNLOAD_CHOICE {
    // The confirmation function itself, entered as the current menu so the typed answer comes back
    // into the same choice.
    MENU_FUNCTION pfnPrompt;
    uint64_t lPath;
    bool fFullWarning;
    // Passed unchanged to the download's select-unused and option-4 settings; select-all and
    // option 3 are set TRUE for every choice.
    uint8_t fSelectUnused;
    uint8_t fForce;
};

void Confirm(const DOWNLOAD_CHOICE& c) {
    // A path other than the choice's own means the screen is being entered, not answered.
    if (Menu().lMenuPath != c.lPath) {
        // Active-Active cancels before the prompt, so no answer is awaited in that case.
        if (fIsDualControllerActive() == TRUE) {
            ConsolePrintf("The System is currently in Active-Active mode.\n");
            ConsolePrintf("Drive firmware update only supports single controller.\n");
            ConsolePrintf("Please shutdown one controller.\n\n");
            return Result(c.lPath, "\nDrive Firmware Download Cancelled!\n\n");
        }
        if (c.fFullWarning) {
            ConsolePrintf("\nWarning! Used drives will be taken offline during the download process.\n");
            ConsolePrintf("This will result in the array not responding to any host commands.\n");
        }
        ConsolePrintf("All user data should be backed up prior to downloading drive firmware.\n");
        ConsolePrintf("Disk drives must not be inserted, removed or powered off during the download.\n");
        if (c.fFullWarning) ConsolePrintf("Shut down one controller if Active-Active.\n");
        ConsolePrintf("Do you wish to continue with drive firmware download? (Y or N): ");
        // The prompt now owns the path, so the next call with the typed line takes the answer
        // branch below.
        EnterMenu(c.pfnPrompt, c.lPath);
        Menu().bMenuStep = STEP_WAITING;
        AwaitTypedAnswer();
        return;
    }
    // A confirmed download is running: further lines are not answers.
    if (Menu().bMenuStep != STEP_WAITING) return;
    if (bParseYesNo() != TRUE) return Result(c.lPath, "\nDrive Firmware Download Cancelled!\n\n");
    // The phase machine does one thing at a time.
    if (bGetConfigPhase() != CONFIG_PHASE_IDLE || fIsDriveFirmwareDownloadInProgress() == TRUE) {
        return Result(c.lPath, "\nDrive Firmware Download Cancelled!\n\n");
    }
    // Set before the phase starts, so lines typed while the download runs are dropped by the step
    // check; DriveFirmwareDownloadDone reports the end.
    Menu().bMenuStep = STEP_CONFIRMED;
    SetDriveFirmwareDownloadSelectAll(TRUE);
    SetDriveFirmwareDownloadSelectUnused(c.fSelectUnused);
    SetDriveFirmwareDownloadOption3(TRUE);
    SetDriveFirmwareDownloadOption4(c.fForce);
    StartPhase(CONFIG_PHASE_DRIVE_FIRMWARE);
}

// The verify table (nothing on the slave, or while background verification
// is off), then a key draws the menu again: left at its prompt, the next
// key would be taken as a choice the operator has not seen offered.
void ShowVerifyInformation() {
    ShowBackgroundDriveVerifyInfo();
    Result(PATH_VERIFY_INFORMATION, "\n");
}

}  // namespace

void DriveMaintenanceMenu() {
    // Calls are ignored while an XMODEM receive is active; a call with any other path draws the
    // menu, otherwise the selected option bit picks the screen.
    if (fIsXmodemReceiveActive() == TRUE) return;
    if (Menu().lMenuPath != PATH_DRIVE_MAINTENANCE) return ShowDriveMaintenanceMenu();
    const uint16_t w = wGetSelectedOption();
    if (w == MenuOptionBit(1)) return DownloadToBuffer();
    if (w == MenuOptionBit(2)) {
        if (pbFirmwareBuffer() == nullptr) return Result(PATH_READ_FIRMWARE, "\nInsufficent Memory Available\n\n");
        if (pGetDriveFirmwareImageList()->bCount == 0) {
            return Result(PATH_READ_FIRMWARE, "\nNo Valid Drive Firmware Images Available\n\n");
        }
        return ReadDriveFirmwareMenu();
    }
    if (w == MenuOptionBit(3)) {
        if (!IsBufferReady()) return Result(PATH_PROGRAM_FIRMWARE, "\nNo Valid Drive Firmware Available\n\n");
        return ProgramDriveFirmwareMenu();
    }
    if (w == MenuOptionBit(4)) return DriveDiagnosticMenu();
    if (w == MenuOptionBit(6)) return DriveFailMenu();
    if (w == MenuOptionBit(7)) return DrivePowerManagementMenu();
    if (w == MenuOptionBit(8)) return ShowVerifyInformation();
    // Exit, or any unlisted bit, leaves for the online diagnostics menu; a master controller with
    // a rescan pending after a download first requests it and ignores the result.
    if (fIsMasterController() == TRUE && fIsDriveRescanAfterDownloadPending() == TRUE) (void)fRequestDriveRescan();
    OnlineDiagnosticsMenu();
}

void ListStoredDriveFirmwareFiles() {
    const DRIVE_FIRMWARE_IMAGE_LIST* ps = pGetDriveFirmwareImageList();
    ConsolePrintf("\nSelect Drive Firmware File\n\n");
    // Exit is always allowed and each listed file adds its bit, so three files give bits 0 to 3, a
    // mask of 0xF.
    uint16_t wMask = MenuOptionBit(0);
    // At most 15 files, the most the 16-bit mask holds after Exit, and never more than the entry
    // array.
    for (uint8_t i = 0; i < ps->bCount && i < MAX_LISTED_FILES && i < DRIVE_FIRMWARE_IMAGE_ENTRIES; ++i) {
        const DRIVE_FIRMWARE_IMAGE_ENTRY& e = ps->asEntry[i];
        ConsolePrintf(i + 1 < 10 ? "%d.  " : "%d. ", i + 1);
        PrintFirmwareIdentity(e.asPair[0].acVendor, e.bPairCount, e.asPair[0].acProduct, e.acRevision);
        ConsolePrintf("\n");
        wMask |= MenuOptionBit(i + 1u);
    }
    ConsolePrintf("\n0.  Exit\n\n");
    EndOptionScreen(wMask);
}

void ReadDriveFirmwareMenu() {
    if (Menu().lMenuPath != PATH_READ_FIRMWARE) {
        Screen(ReadDriveFirmwareMenu, PATH_READ_FIRMWARE, "Drive Firmware Menu");
        return ListStoredDriveFirmwareFiles();
    }
    // Keys are ignored while the configuration write wait flag is set.
    if (fGetConfigWriteWaitFlag() == TRUE) return;
    const uint16_t w = wGetSelectedOption();
    if (w == MenuOptionBit(0)) return DriveMaintenanceMenu();
    // The path leaves this screen before the read starts, so a later call here or to the
    // maintenance menu draws afresh instead of taking a key as a choice.
    Menu().lMenuPath = PATH_DOWNLOAD_TO_BUFFER;
    if (bStartReadDriveFirmware(w) != STATUS_OK) {
        ConsolePrintf("\nError Reading Firmware From Drive\n\n");
        WaitForAnyKeyThen(DriveMaintenanceMenu);
    }
}

uint8_t bStartReadDriveFirmware(uint16_t wOptionBit) {
    uint8_t bBit = 1;
    while (bBit <= MAX_LISTED_FILES && wOptionBit != MenuOptionBit(bBit)) ++bBit;
    if (bBit > MAX_LISTED_FILES) return 0;
    const uint8_t bIndex = static_cast<uint8_t>(bBit - 1);
    // The index must lie within the current list and the phase machine must be idle, otherwise 0
    // is returned.
    if (bIndex >= pGetDriveFirmwareImageList()->bCount || bGetConfigPhase() != CONFIG_PHASE_IDLE) return 0;
    SetMenuSelection(bIndex);
    SetPhaseParam4(0);
    StartPhase(CONFIG_PHASE_STORED_FIRMWARE);
    return STATUS_OK;
}

// Completion hook of the stored-file read phase; either way the next key returns to the
// maintenance menu, which redraws.
void ReadDriveFirmwareDone(uint8_t bStatus) {
    ConsolePrintText(bStatus == STATUS_OK ? "\nDrive Firmware Read Successfully\n\n"
                                          : "\nError Reading Firmware From Drive\n\n");
    WaitForAnyKeyThen(DriveMaintenanceMenu);
}

void ProgramDriveFirmwareMenu() {
    if (Menu().lMenuPath != PATH_PROGRAM_FIRMWARE) {
        Screen(ProgramDriveFirmwareMenu, PATH_PROGRAM_FIRMWARE, "Drive Firmware Menu");
        ConsolePrintf("1.  All Supported Drives\n");
        ConsolePrintf("2.  All Supported Unused or Hot Spare Drives\n");
        ConsolePrintf("3.  All Supported Drives with Different Firmware\n");
        ConsolePrintf("\n0.  Exit\n\n");
        // 0xF offers Exit and options 1 to 3.
        return EndOptionScreen(0xF);
    }
    const uint16_t w = wGetSelectedOption();
    if (w == MenuOptionBit(1)) return ConfirmDownloadAllDrives();
    if (w == MenuOptionBit(2)) return ConfirmDownloadUnusedDrives();
    if (w == MenuOptionBit(3)) return ConfirmDownloadDifferentFirmware();
    // Exit or any other bit returns to the maintenance menu, which redraws since the path is still
    // this screen's.
    DriveMaintenanceMenu();
}

// Each confirmation passes itself as pfnPrompt, so the typed answer re-enters the same function
// with the same settings.
void ConfirmDownloadAllDrives() { Confirm({ConfirmDownloadAllDrives, PATH_CONFIRM_ALL, true, TRUE, TRUE}); }
void ConfirmDownloadUnusedDrives() { Confirm({ConfirmDownloadUnusedDrives, PATH_CONFIRM_UNUSED, false, FALSE, TRUE}); }
void ConfirmDownloadDifferentFirmware() {
    Confirm({ConfirmDownloadDifferentFirmware, PATH_CONFIRM_DIFFERENT, true, TRUE, FALSE});
}

// Completion hook of the drive firmware phase; an unlisted result prints nothing, but the next key
// still returns to the maintenance menu.
void DriveFirmwareDownloadDone(uint8_t bResult) {
    switch (bResult) {
    case DOWNLOAD_FAILED: ConsolePrintf("\nDrive Firmware Download Failure\n\n"); break;
    case DOWNLOAD_FILE_ERROR: ConsolePrintf("\nDrive Firmware File Error\n\n"); break;
    case DOWNLOAD_NOTHING_DONE: ConsolePrintf("\nNo Drive Firmware Download performed\n\n"); break;
    case DOWNLOAD_NOT_ALL_DRIVES: ConsolePrintf("\nMultiple Drive Download Not Supported\n\n"); break;
    case DOWNLOAD_ALL_GOOD: ConsolePrintf("\nAll Drive Firmware Download Successful\n\n"); break;
    case DOWNLOAD_ABORTED: ConsolePrintf("\nDrive Firmware Download Aborted\n\n"); break;
    default: break;
    }
    WaitForAnyKeyThen(DriveMaintenanceMenu);
}

}  // namespace fw
