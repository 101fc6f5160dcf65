// What the executive's machinery and the event log need from the layers
// above them (executive/upcalls.h, eventlog/upcalls.h), answered with the
// subsystems' own services.  The top layer defines these because it may
// call every subsystem.
#include "executive/upcalls.h"

#include "cache/nvram_journal.h"
#include "config/apply_settings.h"
#include "config/nvram_layout.h"
#include "config/nvram_records.h"
#include "config/nvram_tables.h"
#include "config/rank_table.h"
#include "console/console_keys.h"
#include "console/console_menu.h"
#include "console/xmodem_receive.h"
#include "eventlog/event_log.h"
#include "eventlog/debug_dump.h"
#include "eventlog/statistics.h"
#include "eventlog/upcalls.h"
#include "executive/types.h"
#include "fc/fc_driver.h"
#include "platform/embedded_module.h"
#include "raid/raid_engine.h"
#include "sas/sas_drive.h"
#include "sas/write_collapse.h"
#include "target/back_end_completion.h"
#include "target/host_command_pool.h"
#include "target/stage_rings.h"
#include "target/target_engine.h"

namespace fw {

namespace {
// Chip numbers 3 and 4 are the drive-loop ports that bring-up addresses through the same
// firmware-state query.
constexpr uint8_t DRIVE_LOOP_CHIP_A = 3;
constexpr uint8_t DRIVE_LOOP_CHIP_B = 4;
// Device-table flag set on an initiator device whose command was taken back while still at the
// chip.
constexpr uint8_t DEVICE_FLAG_ABORTED = 1;
// The two host loops that get a reset request when a background hold ends.
constexpr uint8_t HOST_LOOP_1 = 1;
constexpr uint8_t HOST_LOOP_2 = 2;
}  // namespace

// ---- buffer pages ----

uint32_t dJournalHeldPages() { return dGetJournalPageCount(); }
uint16_t wMirroredWriteExtents() { return wGetMirroredExtentCount(); }
uint16_t wModuleCommandsOutstanding() { return wGetPortTotalCommands(PORT_CODE_MODULE); }

// ---- console ----

void ConsoleCharacterReceived(uint8_t bChar) {
    // While a file receive is active, every character goes to it, so the menus never see file
    // data.
    if (fIsXmodemReceiveActive() == TRUE) {
        XmodemReceiveCharacter(bChar);
    } else {
        HandleConsoleCharacter(bChar);
    }
}

uint8_t fIsConsoleOutputPaused() { return fIsOutputPaused(); }
void SetConsoleOutputPaused(uint8_t f) { SetOutputPaused(f); }
// Only the capture print mode reads as captured; any other mode counts as shown.
uint8_t fIsConsoleOutputCaptured() { return ToFlag(bGetPrintOutputMode() == PRINT_OUTPUT_CAPTURE); }
// The console rate is kept in the NVRAM boot word, which StoreConsoleBaud writes.
uint32_t dStoredConsoleBaud() { return dGetNvramBootWord(); }
void StoreConsoleBaud(uint32_t dBaud) { SetNvramBootWord(dBaud); }

void PostMachineryEvent(uint8_t bCode, const uint8_t* pbArgs) {
    // Spreads the array into PostEvent's fourteen byte parameters, index 0 first, so pbArgs must
    // hold at least fourteen readable bytes.
    PostEvent(bCode, pbArgs[0], pbArgs[1], pbArgs[2], pbArgs[3], pbArgs[4], pbArgs[5], pbArgs[6], pbArgs[7],
              pbArgs[8], pbArgs[9], pbArgs[10], pbArgs[11], pbArgs[12], pbArgs[13]);
}

// ---- kernel entries and queues ----

void KernelEntryTakenBackFromChip(KERNEL_ENTRY* psEntry, uint8_t bPortCode) {
    // Only an entry still in the at-chip state on the initiator port marks its device aborted.
    // Every taken-back entry then leaves its drive's batch, whatever its state or port.
    if (psEntry->bPrimaryState == PS_AT_CHIP && bPortCode == PORT_CODE_INITIATOR) {
        SetSASDeviceTableFlag(PORT_CODE_INITIATOR, psEntry->wDeviceHandle, DEVICE_FLAG_ABORTED);
    }
    DriveEntryTakenBack(psEntry);
}

// Releasing the entry from the write collapse queue is how it leaves its drive's batch.
void DriveEntryTakenBack(KERNEL_ENTRY* psEntry) { IwcqReleaseEntry(psEntry); }

uint8_t fIsHostCommandEntry(const void* pAddress) { return fIsTargetEntryAddress(pAddress); }

// Querying the firmware state of both drive-loop chips is the whole action; the state read and the
// returned statuses are discarded.
void KernelPoolNoLongerExhausted() {
    // The drive loops report their state again.
    uint16_t wState;
    bGetFirmwareState(DRIVE_LOOP_CHIP_A, &wState);
    bGetFirmwareState(DRIVE_LOOP_CHIP_B, &wState);
}

uint32_t dWaitListOrdering() { return dGetWaitListOrderingWord(); }
void DumpKernelQueueNeighbours() { ShowIwcqInformation(); }
// Every command queued for the drive side clears the queue's pending flag.
void KernelQueueActivity() { SetIwcqPendingFlag(FALSE); }

// ---- board state ----

uint8_t bStoredNvramOptions() { return bGetNvramOptions(); }
uint8_t fIsBatteryFaultIgnored() { return fGetNvramOptionBit2(); }
void GetStoredStatisticsStamp(DATE_TIME* psStamp) { GetNvramStatisticsStamp(psStamp); }
// A partner battery threshold crossing reapplies the rank cache policies.
void PartnerBatteryThresholdCrossed() { ApplyRankCachePolicies(); }
void LatchSystemMode() { SetSystemModeLatch(); }

void ResetHostLoopsAfterHold() {
    // Raises a reset request on both host loops, 1 and 2.
    SetLoopResetRequest(HOST_LOOP_1, TRUE);
    SetLoopResetRequest(HOST_LOOP_2, TRUE);
}

uint8_t fIsHostPortBusy(uint8_t bPort) {
    // The port is busy if it has new commands or entries on its command-complete ring. For
    // example, zero new commands and two ring entries still reads as busy.
    return ToFlag(wGetPortNewCommands(bPort) != 0 || wGetPortRingCount(RING_COMMAND_COMPLETE, bPort) != 0);
}

uint8_t fIsCacheHoldingData() {
    // Any one source makes the cache hold data: a non-zero write count, a set snapshot bitmap bit,
    // or a mirrored extent. wMirroredWriteExtents also reports the mirrored extent count.
    return ToFlag(dGetCacheWriteCount() != 0 || fAnySnapshotBitmapSet() == TRUE || wGetMirroredExtentCount() != 0);
}

// ---- the event log ----

uint8_t bEventDiagnosticsLevel() { return bGetDiagnosticsModeLevel(); }
// An active interrupt service on either the host side or the drive side counts.
uint8_t fIsChipInterruptServiceActive() { return ToFlag(fIsHostIsrActive() == TRUE || fIsDriveIsrActive() == TRUE); }
void SetUpgradeSkipFlag(uint8_t f) { SetAutoUpgradeSkipFlag(f); }
void SetUpgradeSecondFlag(uint8_t f) { SetAutoUpgradeSecondFlag(f); }

}  // namespace fw
