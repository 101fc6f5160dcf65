// Enclosure discovery: each SES device is asked for its configuration and
// status pages; every new enclosure identifier becomes a record of the
// enclosure table, and the level of enclosure services follows from what
// answered.
#include "enclosure/enclosure_discovery.h"

#include <algorithm>
#include <cstring>

#include "config/config_db.h"
#include "config/config_phase.h"
#include "enclosure/drive_management.h"
#include "enclosure/drive_table.h"
#include "enclosure/enclosure_records.h"
#include "enclosure/enclosure_table.h"
#include "enclosure/own_enclosure.h"
#include "enclosure/ses_poll.h"
#include "eventlog/event_log.h"
#include "executive/buffer_pages.h"
#include "executive/kernel_entry.h"
#include "executive/kernel_queue.h"
#include "executive/port_codes.h"
#include "executive/system_state.h"
#include "executive/types.h"
#include "hw/addresses.h"
#include "hw/hw.h"
#include "hw/scsi.h"
#include "hw/ses.h"
#include "partner/partner_link.h"
#include "partner/partner_messages.h"
#include "sas/sas_device_list.h"
#include "sas/sas_discovery.h"
#include "sas/sas_drive.h"

namespace fw {

namespace {

// Event posted by LevelNone, and only once the retry budget is spent and NONE was not already the
// last report.
constexpr uint8_t EVENT_SES_LEVEL_1 = 89;
// Event posted by LevelFull, and only when FULL was not already the last report.
constexpr uint8_t EVENT_SES_LEVEL_3 = 91;
// The read-and-check steps of one device: step 1 checks the configuration reply, step 2 sends the
// status read, step 3 checks the status reply, and step 4 is the error path once the status read
// has failed three times.
constexpr uint8_t STEP_READ_CONFIGURATION = 1;
constexpr uint8_t STEP_SEND_STATUS = 2;
constexpr uint8_t STEP_READ_STATUS = 3;
constexpr uint8_t STEP_STATUS_FAILED = 4;
// fCheckSesReply sends a step again until this many replies in a row have failed, then takes that
// step's error path.
constexpr uint8_t MAX_TRIES = 3;
// The number of failed discovery passes in a row before LevelNone posts its event and records NONE
// as the last report; a pass that finds every expected enclosure restores it.
constexpr uint32_t RETRY_BUDGET = 3;
constexpr uint16_t SES_TIMEOUT_S = 90;
// Allocation lengths of the two page reads; the one in use is kept in s_wAllocation and caps how
// much of the reply is parsed.
constexpr uint16_t CONFIGURATION_ALLOCATION = 768;
constexpr uint16_t STATUS_ALLOCATION = 512;
// Chosen at DISCOVERY_STEP_NEXT_DEVICE; the default step case follows it to the SES or no-SES
// ending.
constexpr uint8_t MODE_NO_SES = 1;
constexpr uint8_t MODE_SES = 3;
// Marks an empty loop or SES identifier in a drive record.
constexpr uint8_t NO_ID = 0xFF;
// s_bDevice is this value when the drive answered through its first loop identifier, and one more
// when it answered through its second.
constexpr uint8_t DEVICE_CODE_LOOP1 = 3;
// Results of bClaimSlot; a slot claimed for the first time returns TRUE instead.
constexpr uint8_t SLOT_OUTSIDE = 0;
constexpr uint8_t SLOT_NOT_SEEN = 244;
constexpr uint8_t SLOT_CLAIMED = 240;
// Countdown given to ArmEnclosureTask when discovery ends at full level.
constexpr uint8_t TASK_COUNTDOWN_AFTER_DISCOVERY = 6;
// Data direction of an enclosure services command.
constexpr uint16_t SES_COMMAND_DATA_IN = 0x24;
constexpr uint16_t SES_COMMAND_DATA_OUT = 0x44;

// Set only by LevelNone, LevelFull and SetSesLevel; EndDiscovery arms the enclosure task only when
// it is FULL.
uint8_t s_bSesLevel = SES_LEVEL_UNKNOWN;
uint8_t s_bEnclosureNumber = 0;
// Index of the device being asked: into the enclosure records when there are any, otherwise into
// the sorted drive list.
uint8_t s_bCurrentDriveInService = 0;
uint8_t s_bAlpa = 0;
uint8_t s_bDevice = 0;
uint8_t s_bMode = MODE_NO_SES;
// The level last posted as an event, so each level is reported once per change and not on every
// pass.
uint8_t s_bLastReport = SES_LEVEL_UNKNOWN;
// Failed replies in a row for the current step; cleared on a good reply and after the error path
// is taken.
uint8_t s_bRetries = 0;
// The send step that fCheckSesReply returns to when a reply must be asked for again.
uint8_t s_bSavedStep = 0;
uint32_t s_dRetryBudget = RETRY_BUDGET;
// Bit i stands for element i of the current device's status page, counted from s_bLowestSlot; seen
// means installed, claimed means bClaimSlot already handed it out.
uint64_t s_lSeenSlots = 0;
uint64_t s_lClaimedSlots = 0;
uint8_t s_bLowestSlot = 0;
uint8_t s_bHighestSlot = 0;
// Set by StartEnclosureDiscovery; a pass counts as full only when the enclosure table ends with
// exactly this many enclosures.
uint8_t s_bExpectedEnclosures = 0;
uint8_t s_fSesDeviceBusy = FALSE;
uint16_t s_wAllocation = 0;
uint32_t s_dRejectedPages = 0;
uint32_t s_dIdentifierDrops = 0;
// One start-of-day page taken by ResetEnclosureScanState: the first SES_REPLY_BYTES hold command
// replies and data to send, the second half the own page.
uint8_t* s_pbReply = nullptr;
uint8_t s_fPageCommandFailed = FALSE;

const DRIVE_INFO_LIST* psSorted() { return pGetDriveInfoListSorted(); }

// Capped at the array's capacity, so every index below the result is within aabEnclosureRecord.
uint8_t bEnclosureRecords(const DRIVE_INFO_LIST* ps) {
    return std::min(ps->bEnclosureRecordCount, DRIVE_ENCLOSURE_RECORDS);
}

const SAS_STP_ENTRY* psRecord(const DRIVE_INFO_LIST* ps, uint8_t i) {
    return reinterpret_cast<const SAS_STP_ENTRY*>(ps->aabEnclosureRecord[i]);
}

// The step only runs once the start-of-day service calls the dispatch again, so every change of
// step is followed by a service request.
void NextStep(uint8_t bStep) {
    SetConfigPhaseStep(bStep);
    RequestStartOfDayService();
}

// Every command of discovery ends here: a failed one leaves the pending
// flag, which the step reading the reply sees.
void SesCommandDone(KERNEL_ENTRY* psEntry) {
    // When this returns TRUE the command goes out again with the same callback, so the entry must
    // not be ended here.
    if (fRetryPhaseDriveCommand(psEntry, SesCommandDone) == TRUE) return;
    // A set pending flag is how fCheckSesReply learns that the reply cannot be trusted.
    if (fPhaseDriveCommandGood(psEntry) != TRUE) SetDriveCommandPendingFlag(TRUE);
    EndPhaseDriveCommand(psEntry);
}

// The page cycle runs outside the phase machine: its commands keep their
// own result and leave the phases' flags alone.
void PageCommandDone(KERNEL_ENTRY* psEntry) {
    if (fRetryPhaseDriveCommand(psEntry, PageCommandDone) == TRUE) return;
    // The result is kept for fGetSesPageCommandFailed rather than in the phase flags.
    s_fPageCommandFailed = ToFlag(fPhaseDriveCommandGood(psEntry) != TRUE);
    FreeKernelEntries(psEntry);
    SesCommandEnded();
}

// A console diagnostic command ends on its own: the device is free again
// and the page cycle is not woken for it.
void DiagnosticCommandDone(KERNEL_ENTRY* psEntry) {
    if (fRetryPhaseDriveCommand(psEntry, DiagnosticCommandDone) == TRUE) return;
    s_fPageCommandFailed = ToFlag(fPhaseDriveCommandGood(psEntry) != TRUE);
    FreeKernelEntries(psEntry);
    SetSesDeviceBusy(FALSE);
}

// Builds one command whose data always lies in s_pbReply, for both reads and sends. It returns
// PHASE_RUN_AGAIN when no kernel entry is free or queuing fails, so the caller's step runs again.
// An explicit callback keeps the command out of the phase's flags.
uint8_t bSend(uint8_t bPath, uint8_t bTarget, const uint8_t* pbCdb, uint16_t wFlags, uint32_t dLength,
              void (*pfDone)(KERNEL_ENTRY*) = nullptr) {
    // Only a default callback during enclosure discovery counts as a phase command; outside that
    // phase the page cycle's callback is used.
    const bool fPhase = pfDone == nullptr && bGetConfigPhase() == CONFIG_PHASE_ENCLOSURE_DISCOVERY;
    if (pfDone == nullptr) pfDone = fPhase ? SesCommandDone : PageCommandDone;
    KERNEL_ENTRY* psEntry = nullptr;
    if (bAllocKernelEntries(PORT_CODE_INITIATOR, 1, &psEntry) != STATUS_OK) return PHASE_RUN_AGAIN;
    const BUFFER_HANDLE dHandle = static_cast<BUFFER_HANDLE>(dAddressWord(s_pbReply));
    // A zero length gives a command with no data element.
    BuildDriveCommand(psEntry, bPath, bTarget, SES_TIMEOUT_S, wFlags, dLength, dLength != 0 ? 1 : 0,
                      static_cast<uint32_t>(dBufferHandleToPciAddress(dHandle)), pbCdb, DRIVE_COMMAND_TYPE_SEND_DIAGNOSTIC);
    // Cleared before queuing, so a failure left by an earlier command is not charged to this one.
    if (fPhase) SetDriveCommandPendingFlag(FALSE);
    s_fPageCommandFailed = FALSE;
    // When queuing fails the entry is freed here, because no callback will ever run for it.
    if (bQueuePhaseDriveCommand(psEntry, pfDone, FALSE) != STATUS_OK) {
        FreeKernelEntries(psEntry);
        return PHASE_RUN_AGAIN;
    }
    if (fPhase) SetConfigWriteWaitFlag(TRUE);
    return STATUS_OK;
}

// The reply of the step before: FALSE to go on with it; TRUE when the step
// is to be tried again (or its error path taken after the third failure).
uint8_t fCheckSesReply(uint8_t bErrorStep, uint8_t bPage) {
    // A reply is good only when no failure is pending and its first byte is the requested page
    // code; a command that wrote nothing leaves 0xFF there from the send.
    if (fGetDriveCommandPendingFlag() != TRUE && s_pbReply[0] == bPage) {
        s_bRetries = 0;
        return FALSE;
    }
    SetDriveCommandPendingFlag(FALSE);
    // A reply carrying another page code is counted by CountSesRejectedPage.
    if (s_pbReply[0] != bPage && fGetDriveCommandPendingFlag() != TRUE) CountSesRejectedPage();
    // With three tries, the counter goes 1 and 2 with the send step repeated, then reaches 3, is
    // reset, and the error step is taken.
    if (++s_bRetries >= MAX_TRIES) {
        s_bRetries = 0;
        NextStep(bErrorStep);
    } else {
        NextStep(s_bSavedStep);
    }
    return TRUE;
}

uint8_t bSendRead(uint8_t bPage, uint16_t wAllocation) {
    uint8_t bPath = 0;
    uint8_t bTarget = 0;
    // An unreachable device is not retried at once: the pending flag makes the following reply
    // check fail, and that check does the retry counting.
    if (fSelectSesDevice(&bPath, &bTarget) != TRUE) {
        // A device that cannot be reached: its reply is taken as failed.
        SetDriveCommandPendingFlag(TRUE);
        // Goes to the step after the current one, which is where the reply would be checked.
        NextStep(static_cast<uint8_t>(bGetConfigPhaseStep() + 1));
        return STATUS_OK;
    }
    return bSendSesReceive(bPath, bTarget, bPage, wAllocation);
}

// The enclosure type the drive side reported for the expander of an
// enclosure number (0 when none).
uint8_t bEnclosureTypeOf(uint8_t bEnclosure) {
    // Walks no further than the reported count or SAS_MAX_EXPANDERS, whichever is smaller, and
    // returns the type of the first expander with that enclosure number.
    SAS_EXPANDER_LIST* psList = pGetSASExpanderList();
    const uint8_t bCount = psSASExpanderHeader(psList)->bExpanderCount;
    for (uint8_t e = 0; e < bCount && e < SAS_MAX_EXPANDERS; ++e)
        if (psList->asExpander[e].bEnclosure == bEnclosure) return psList->asExpander[e].bEnclosureType;
    return 0;
}

// The level drops to NONE on every failed pass, but the event is posted only once the budget
// reaches 0. With a budget of 3 it counts down 2, 1, 0, so the third failed pass in a row reports.
// The sorted drives lose their SES identifiers.
void LevelNone() {
    if (s_dRetryBudget == 0 && s_bLastReport != SES_LEVEL_NONE) PostEvent(EVENT_SES_LEVEL_1);
    if (s_dRetryBudget == 0) s_bLastReport = SES_LEVEL_NONE;
    s_bSesLevel = SES_LEVEL_NONE;
    DRIVE_INFO_LIST* ps = pGetDriveInfoListSorted();
    if (ps != nullptr) ClearDriveSesIds(ps);
}

void LevelFull() {
    // The access check of this system always finds fault tolerant access.
    if (s_bLastReport != SES_LEVEL_FULL) PostEvent(EVENT_SES_LEVEL_3);
    s_bLastReport = SES_LEVEL_FULL;
    s_bSesLevel = SES_LEVEL_FULL;
}

// Everything before the partner transfer runs again while that transfer asks for a retry, so those
// calls are repeated on each run of this step.
uint8_t EndDiscovery() {
    DRIVE_INFO_LIST* psList = pGetDriveInfoListSorted();
    AssignSesDevices(psList);
    CommitDriveInfoList();
    PruneDriveFirmwareImageList();
    ClearDriveSlotMaps();
    if (pGetDriveInfoList() != nullptr) AssignSesIds(pGetDriveInfoList());
    // The drive total is capped at the drive array's capacity.
    if (pGetEnclosureTable() != nullptr && pGetDriveInfoList() != nullptr)
        pGetEnclosureTable()->bTotalNoOfDrives = std::min(pGetDriveInfoList()->bDriveCount, DRIVE_INFO_RECORDS);
    UpdateDriveSesFlags();
    SortDriveList();
    // The partner sees the same drives but reads none of them: it takes
    // this table and the file list, the step running again until both
    // could go.  Without them it would find no drive by its name.
    if (fIsDualControllerActive() == TRUE && bSendDriveTablesToPartner() == STATUS_RETRY) return PHASE_RUN_AGAIN;
    EndConfigPhase();
    SetDriveRescanInProgress(FALSE);
    s_fSesDeviceBusy = FALSE;
    // Only a full level arms the enclosure task, and it marks an update as pending.
    if (s_bSesLevel == SES_LEVEL_FULL) {
        SetEnclosureUpdatePending(TRUE);
        ArmEnclosureTask(TASK_COUNTDOWN_AFTER_DISCOVERY);
    }
    return STATUS_OK;
}

}  // namespace

uint8_t* pGetSesReplyBuffer() { return s_pbReply; }
// The own page starts right after the reply area, in the same buffer.
uint8_t* pGetOwnPageBuffer() { return s_pbReply + SES_REPLY_BYTES; }

// The buffer is taken only on the first call and kept afterwards; every send writes into it, so
// this must have run before any command goes out.
void ResetEnclosureScanState() {
    if (s_pbReply == nullptr) {
        s_pbReply = static_cast<uint8_t*>(pBufferHandleToPointer(dTakeStartOfDayPages(1)));
        std::memset(s_pbReply, 0, 2 * SES_REPLY_BYTES);
    }
    s_bCurrentDriveInService = 0;
    s_bEnclosureNumber = 0;
    s_bRetries = 0;
    s_lSeenSlots = s_lClaimedSlots = 0;
    s_bLowestSlot = s_bHighestSlot = 0;
}

uint8_t bGetSesLevel() { return s_bSesLevel; }
void SetSesLevel(uint8_t b) { s_bSesLevel = b; }
uint8_t bGetLastSesReport() { return s_bLastReport; }
void SetLastSesReport(uint8_t b) { s_bLastReport = b; }
uint32_t dGetSesRetryBudget() { return s_dRetryBudget; }
uint8_t bGetCurrentDriveInService() { return s_bCurrentDriveInService; }
void SetCurrentDriveInService(uint8_t b) { s_bCurrentDriveInService = b; }
uint8_t bGetSesEnclosureNumber() { return s_bEnclosureNumber; }
void SetSesEnclosureNumber(uint8_t b) { s_bEnclosureNumber = b; }
void SetSesDeviceBusy(uint8_t f) { s_fSesDeviceBusy = f; }
uint8_t fIsSesDeviceBusy() { return s_fSesDeviceBusy; }
uint16_t wGetSesAllocation() { return s_wAllocation; }
uint8_t fGetSesPageCommandFailed() { return s_fPageCommandFailed; }
uint32_t dGetSesRejectedPages() { return s_dRejectedPages; }
void CountSesRejectedPage() { ++s_dRejectedPages; }
uint32_t dGetSesIdentifierDrops() { return s_dIdentifierDrops; }
uint8_t bGetExpectedEnclosureCount() { return s_bExpectedEnclosures; }

// The SAS drive side's enclosure devices speak for the enclosures; only a
// drive side without them asks the drives themselves.
uint8_t bGetSesDeviceCount() {
    const DRIVE_INFO_LIST* ps = psSorted();
    if (ps == nullptr) return 0;
    const uint8_t bRecords = bEnclosureRecords(ps);
    return bRecords != 0 ? bRecords : std::min(ps->bDriveCount, DRIVE_INFO_RECORDS);
}

// Returns FALSE past the last device, or for a drive with neither loop identifier. The first loop
// is preferred: IDs 0xFF and 5 give target 5 and a device code one higher than for the first loop.
uint8_t fSelectSesDevice(uint8_t* pbPath, uint8_t* pbTarget) {
    const DRIVE_INFO_LIST* ps = psSorted();
    if (ps == nullptr) return FALSE;
    const uint8_t bRecords = bEnclosureRecords(ps);
    if (bRecords != 0) {
        if (s_bCurrentDriveInService >= bRecords) return FALSE;
        *pbPath = PORT_CODE_INITIATOR;
        *pbTarget = psRecord(ps, s_bCurrentDriveInService)->bTargetId;
    } else {
        if (s_bCurrentDriveInService >= std::min(ps->bDriveCount, DRIVE_INFO_RECORDS)) return FALSE;
        const DRIVE_INFO& s = ps->asDriveInfo[s_bCurrentDriveInService];
        if (s.bLoopID1 == NO_ID && s.bLoopID2 == NO_ID) return FALSE;
        *pbPath = PORT_CODE_INITIATOR;
        *pbTarget = s.bLoopID1 != NO_ID ? s.bLoopID1 : s.bLoopID2;
        s_bDevice = s.bLoopID1 != NO_ID ? DEVICE_CODE_LOOP1 : DEVICE_CODE_LOOP1 + 1;
    }
    s_bAlpa = *pbTarget;
    return TRUE;
}

uint8_t fSelectEnclosureSesDevice(uint8_t* pbPath, uint8_t* pbTarget) {
    return fSelectSesDeviceOfEnclosure(s_bEnclosureNumber, pbPath, pbTarget);
}

// bFirstDriveInList indexes the enclosure records first and, only when there are none, the drive
// list. A drive offers its four SES identifiers in order, and the first one that is not NO_ID is
// used.
uint8_t fSelectSesDeviceOfEnclosure(uint8_t bIndex, uint8_t* pbPath, uint8_t* pbTarget) {
    const ENCLOSURE_TABLE* psTable = pGetEnclosureTable();
    const DRIVE_INFO_LIST* ps = pGetDriveInfoList();
    if (psTable == nullptr || ps == nullptr || bIndex >= MAX_ENCLOSURES) return FALSE;
    const uint8_t bDevice = psTable->asEnclosure[bIndex].bFirstDriveInList;
    const uint8_t bRecords = bEnclosureRecords(ps);
    if (bDevice < bRecords) {
        *pbPath = PORT_CODE_INITIATOR;
        *pbTarget = psRecord(ps, bDevice)->bTargetId;
        return TRUE;
    }
    const uint8_t bDrive = static_cast<uint8_t>(bDevice - bRecords);
    // With records present, an index past them names nothing.
    if (bRecords != 0 || bDrive >= std::min(ps->bDriveCount, DRIVE_INFO_RECORDS)) return FALSE;
    const DRIVE_INFO& s = ps->asDriveInfo[bDrive];
    const uint8_t abIds[4] = {s.bSES0_IDLoop1, s.bSES0_IDLoop2, s.bSES1_IDLoop1, s.bSES1_IDLoop2};
    for (uint8_t bId : abIds) {
        if (bId == NO_ID) continue;
        *pbPath = PORT_CODE_INITIATOR;
        *pbTarget = bId;
        return TRUE;
    }
    return FALSE;
}

// A receive-diagnostic-results CDB with page code valid set: the page goes in byte 2 and the
// allocation in bytes 3 and 4, high byte first, so 768 becomes 0x03, 0x00.
uint8_t bSendSesReceive(uint8_t bPath, uint8_t bTarget, uint8_t bPage, uint16_t wAllocation) {
    const uint8_t abCdb[10] = {SCSI_RECEIVE_DIAGNOSTIC, 0x01, bPage, static_cast<uint8_t>(wAllocation >> 8),
                               static_cast<uint8_t>(wAllocation), 0};
    // The 0xFF header makes a reply that never arrived fail the page-code check, and its length is
    // still capped by the allocation.
    std::memset(s_pbReply, 0xFF, 4);
    // The read steps bound their parsing by this length.
    s_wAllocation = wAllocation;
    return bSend(bPath, bTarget, abCdb, SES_COMMAND_DATA_IN, wAllocation);
}

// Send diagnostic with page format set; the data sent is the first wLength bytes of s_pbReply.
uint8_t bSendSesControl(uint8_t bPath, uint8_t bTarget, uint16_t wLength) {
    const uint8_t abCdb[10] = {SCSI_SEND_DIAGNOSTIC, 0x10, 0, static_cast<uint8_t>(wLength >> 8),
                               static_cast<uint8_t>(wLength), 0};
    return bSend(bPath, bTarget, abCdb, SES_COMMAND_DATA_OUT, wLength);
}

// The console path: both directions end in DiagnosticCommandDone, which frees the SES device
// instead of waking the page cycle.
uint8_t bSendSesDiagnostic(uint8_t bPath, uint8_t bTarget, uint8_t fControl, uint16_t wLength) {
    if (fControl == TRUE) {
        const uint8_t abCdb[10] = {SCSI_SEND_DIAGNOSTIC, 0x10, 0, static_cast<uint8_t>(wLength >> 8),
                                   static_cast<uint8_t>(wLength), 0};
        return bSend(bPath, bTarget, abCdb, SES_COMMAND_DATA_OUT, wLength, DiagnosticCommandDone);
    }
    const uint8_t abCdb[10] = {SCSI_RECEIVE_DIAGNOSTIC, 0x01, SES_PAGE_STATUS, static_cast<uint8_t>(wLength >> 8),
                               static_cast<uint8_t>(wLength), 0};
    std::memset(s_pbReply, 0xFF, 4);
    s_wAllocation = wLength;
    return bSend(bPath, bTarget, abCdb, SES_COMMAND_DATA_IN, wLength, DiagnosticCommandDone);
}

// Steps up to 10 and the end step belong to discovery, and 11 to 13 to the page cycle; any other
// step returns 0.
uint8_t EnclosureDiscoveryDispatch(uint8_t bStep) {
    if (bStep <= 10 || bStep == DISCOVERY_STEP_END) return EnclosureDiscoveryStep(bStep);
    if (bStep >= 11 && bStep <= 13) return SesPageStep(bStep);
    return 0;
}

// The expected count is one for the environment monitor, when it is enabled, plus one per
// enclosure record: monitor on with 2 records gives 3. With nothing to ask, discovery ends at once
// and the result of EndDiscovery is not used.
void StartEnclosureDiscovery() {
    const DRIVE_INFO_LIST* ps = psSorted();
    const uint8_t bRecords = ps != nullptr ? bEnclosureRecords(ps) : 0;
    s_bExpectedEnclosures =
        static_cast<uint8_t>((fIsEnvironmentMonitorEnabled() == TRUE ? 1 : 0) + (bRecords != 0 ? bRecords : 0));
    if (ps == nullptr || (ps->bDriveCount == 0 && bRecords == 0)) {
        (void)EndDiscovery();
        return;
    }
    s_fSesDeviceBusy = TRUE;
    s_bCurrentDriveInService = 0;
    s_bRetries = 0;
    // The table is emptied only while the environment monitor is off.
    if (pGetEnclosureTable() != nullptr && fIsEnvironmentMonitorEnabled() != TRUE) ResetEnclosureTable();
    SetConfigPhase(CONFIG_PHASE_ENCLOSURE_DISCOVERY);
    SetConfigPhaseStep(DISCOVERY_STEP_CONFIGURATION);
    SetSesHeaderOnly(FALSE);
    SetSesStatusChanged(TRUE);
    RequestStartOfDayService();
}

uint8_t EnclosureDiscoveryStep(uint8_t bStep) {
    switch (bStep) {
    case DISCOVERY_STEP_CONFIGURATION: {
        // An armed SAS slot change skips every device and ends at the no-SES level.
        if (fIsSASSlotChangeArmed() == TRUE) {
            NextStep(DISCOVERY_STEP_NO_SES);
            return STATUS_OK;
        }
        // The slot masks are cleared for each device, so after the pass they describe only the
        // last status page counted.
        s_lSeenSlots = s_lClaimedSlots = 0;
        s_bSavedStep = bStep;
        const uint8_t b = bSendRead(SES_PAGE_CONFIGURATION, CONFIGURATION_ALLOCATION);
        // bSendRead may already have moved the step for an unreachable device; only an unchanged
        // step is moved on to the reply check, and PHASE_RUN_AGAIN leaves it to run again.
        if (b == STATUS_OK && bGetConfigPhaseStep() == bStep) SetConfigPhaseStep(STEP_READ_CONFIGURATION);
        return b;
    }
    case STEP_READ_CONFIGURATION:
        if (fCheckSesReply(DISCOVERY_STEP_NEXT_DEVICE, SES_PAGE_CONFIGURATION) == TRUE) return STATUS_OK;
        // IdentifyEnclosure returns STATUS_OK only for a new enclosure, so a known identifier or a
        // short page skips the status read and goes to the next device.
        NextStep(IdentifyEnclosure(s_wAllocation) == STATUS_OK ? STEP_SEND_STATUS : DISCOVERY_STEP_NEXT_DEVICE);
        return STATUS_OK;
    case STEP_SEND_STATUS: {
        s_bSavedStep = bStep;
        const uint8_t b = bSendRead(SES_PAGE_STATUS, STATUS_ALLOCATION);
        if (b == STATUS_OK && bGetConfigPhaseStep() == bStep) SetConfigPhaseStep(STEP_READ_STATUS);
        return b;
    }
    case STEP_READ_STATUS:
        if (fCheckSesReply(STEP_STATUS_FAILED, SES_PAGE_STATUS) == TRUE) return STATUS_OK;
        CountInstalledSlots(s_wAllocation);
        NextStep(DISCOVERY_STEP_NEXT_DEVICE);
        return STATUS_OK;
    case STEP_STATUS_FAILED:
        NextStep(DISCOVERY_STEP_NEXT_DEVICE);
        return STATUS_OK;
    case DISCOVERY_STEP_NEXT_DEVICE: {
        if (s_bCurrentDriveInService + 1 < bGetSesDeviceCount()) {
            ++s_bCurrentDriveInService;
            NextStep(DISCOVERY_STEP_CONFIGURATION);
            return STATUS_OK;
        }
        const ENCLOSURE_TABLE* psTable = pGetEnclosureTable();
        const uint32_t dFound = psTable != nullptr ? psTable->dTotalNoOfEnclosures : 0;
        // Expected 3 and found 2 means no SES; finding none is never a full pass, even when none
        // was expected.
        if (dFound != s_bExpectedEnclosures || dFound == 0) {
            s_bMode = MODE_NO_SES;
            // The budget stops at 0 instead of wrapping.
            s_dRetryBudget = s_dRetryBudget == 0 ? 0 : s_dRetryBudget - 1;
            NextStep(DISCOVERY_STEP_NO_SES);
        } else {
            s_bMode = MODE_SES;
            s_dRetryBudget = RETRY_BUDGET;
            NextStep(DISCOVERY_STEP_SES);
        }
        return STATUS_OK;
    }
    case DISCOVERY_STEP_NO_SES:
        LevelNone();
        NextStep(DISCOVERY_STEP_END);
        return STATUS_OK;
    case DISCOVERY_STEP_SES:
        LevelFull();
        NextStep(DISCOVERY_STEP_END);
        return STATUS_OK;
    case DISCOVERY_STEP_END:
        return EndDiscovery();
    default:
        // Steps 8-10 (the vendor page to drives of a loop without enclosure
        // services) have no drive of that kind to serve here.
        NextStep(s_bMode == MODE_SES ? DISCOVERY_STEP_SES : DISCOVERY_STEP_NO_SES);
        return STATUS_OK;
    }
}

// The usable length is the smaller of the page's own length and the bytes asked for. The first
// enclosure takes index 0 when the table is empty and the monitor is off. A known identifier only
// adds a second drive path, capped at 2. A full table counts a drop. Only a new record returns
// STATUS_OK.
uint8_t IdentifyEnclosure(uint32_t dArrived) {
    const uint8_t* pb = s_pbReply;
    ENCLOSURE_TABLE* psTable = pGetEnclosureTable();
    if (psTable == nullptr || pb[0] != SES_PAGE_CONFIGURATION) return 0;
    const uint32_t dBytes = std::min(dSesPageBytes(pb), dArrived);
    // A page too short to hold its identifier and names says nothing.
    if (dBytes < SES_CONFIG_PRODUCT_OFFSET + 16) {
        CountSesRejectedPage();
        return 0;
    }
    const DRIVE_INFO_LIST* psList = psSorted();
    // Without enclosure records the drive that answered is marked as having enclosure services.
    if (psList != nullptr && bEnclosureRecords(psList) == 0 &&
        s_bCurrentDriveInService < std::min(psList->bDriveCount, DRIVE_INFO_RECORDS)) {
        pGetDriveInfoListSorted()->asDriveInfo[s_bCurrentDriveInService].fSESEnabled = TRUE;
    }
    const uint8_t* pbId = pb + SES_CONFIG_IDENTIFIER_OFFSET;
    uint32_t dIndex = 0;
    if (psTable->dTotalNoOfEnclosures == 0 && fIsEnvironmentMonitorEnabled() != TRUE) {
        dIndex = 0;
        psTable->dTotalNoOfEnclosures = 1;
        psTable->dCurrentEnclosure = 0;
    } else {
        const uint32_t dKnown = std::min<uint32_t>(psTable->dTotalNoOfEnclosures, MAX_ENCLOSURES);
        for (uint32_t i = 0; i < dKnown; ++i) {
            if (std::memcmp(psTable->asEnclosure[i].abEclosureIdentifier, pbId, 8) != 0) continue;
            if (psTable->asEnclosure[i].bNoOfDrivePath < 2) ++psTable->asEnclosure[i].bNoOfDrivePath;
            return 0;
        }
        if (dKnown >= MAX_ENCLOSURES) {
            ++s_dIdentifierDrops;
            return 0;
        }
        dIndex = dKnown;
        psTable->dCurrentEnclosure = dIndex;
        psTable->dTotalNoOfEnclosures = dIndex + 1;
    }
    ENCLOSURE& s = psTable->asEnclosure[dIndex];
    s.bNoOfDrivePath = 1;
    s.bNoOfDrivesPresent = 0;
    const uint32_t dCopied = dCopySesPage(s.abConfigPage, sizeof s.abConfigPage, pb, dBytes);
    // Compares against what the slot held before it is overwritten.
    s.fIdentifierUnchanged = ToFlag(std::memcmp(s.abEclosureIdentifier, pbId, 8) == 0);
    std::memcpy(s.abEclosureIdentifier, pbId, 8);
    // The enclosure number comes from the record being asked; in drive mode it is 0.
    const uint8_t bEnclosureNo =
        psList != nullptr && s_bCurrentDriveInService < bEnclosureRecords(psList) ? psRecord(psList, s_bCurrentDriveInService)->bEnclosure : 0;
    SetEnclosureSlotMaps(&s, pb + SES_CONFIG_VENDOR_OFFSET, bEnclosureTypeOf(bEnclosureNo));
    // The slot count is read from the copied page and bounded by the bytes actually copied.
    s.bNoOfDrives = bConfigurationSlotCount(s.abConfigPage, dCopied);
    return STATUS_OK;
}

// Fills in the record that IdentifyEnclosure last made current, and stores which device answered
// for it.
void CountInstalledSlots(uint32_t dArrived) {
    ENCLOSURE_TABLE* psTable = pGetEnclosureTable();
    if (psTable == nullptr || psTable->dCurrentEnclosure >= MAX_ENCLOSURES) return;
    ENCLOSURE& s = psTable->asEnclosure[psTable->dCurrentEnclosure];
    const uint8_t* pb = s_pbReply;
    const uint32_t dBytes = std::min(dSesPageBytes(pb), dArrived);
    s.bFirstDriveInList = s_bCurrentDriveInService;
    s.bNoOfDrivesPresent = 0;
    // The device elements: after the overall element of the first type.
    const uint32_t dFirst = SES_PAGE_HEADER_BYTES + SES_ELEMENT_BYTES;
    // It needs at least one whole device element after the header and the overall element, and a
    // configuration with slots.
    if (dFirst + SES_ELEMENT_BYTES > dBytes || s.bNoOfDrives == 0) return;
    s_bLowestSlot = pb[dFirst + 1];
    // For example, lowest slot 4 and 8 drives give a range of 4 to 11.
    s_bHighestSlot = static_cast<uint8_t>(s_bLowestSlot + s.bNoOfDrives - 1);
    for (uint32_t i = 0; i < s.bNoOfDrives; ++i) {
        const uint32_t d = dFirst + i * SES_ELEMENT_BYTES;
        if (d + SES_ELEMENT_BYTES > dBytes) break;
        // Any status code other than not-installed counts as present.
        if ((pb[d] & SES_STATUS_CODE_MASK) == SES_CODE_NOT_INSTALLED) continue;
        ++s.bNoOfDrivesPresent;
        // Only the first 64 elements get a bit; later ones are counted but can never be claimed.
        if (i < 64) s_lSeenSlots |= 1ull << i;
    }
}

// With lowest slot 4, slot 6 maps to bit 2. It returns SLOT_OUTSIDE outside the range,
// SLOT_NOT_SEEN for an element that is not installed, SLOT_CLAIMED on a repeat, and TRUE on the
// first claim.
uint8_t bClaimSlot(uint8_t bSlot) {
    if (bSlot < s_bLowestSlot || bSlot > s_bHighestSlot || bSlot - s_bLowestSlot >= 64) return SLOT_OUTSIDE;
    const uint64_t lBit = 1ull << (bSlot - s_bLowestSlot);
    if (!(s_lSeenSlots & lBit)) return SLOT_NOT_SEEN;
    if (s_lClaimedSlots & lBit) return SLOT_CLAIMED;
    s_lClaimedSlots |= lBit;
    return TRUE;
}

}  // namespace fw
