/*
 * Brings up the two drive-loop ports, 3 and 4. StartDriveLoopChips prepares the rings, tables and
 * chips and raises both LIP flags. BringUpDriveLoops then waits for each chip's firmware, reads
 * each loop's position map, rescans both loops, clears the LIP state, and on success reapplies the
 * stored configuration before marking the loops ready. s_bStep records the stage reached, and
 * s_abDeviceCount keeps each loop's map count from after the empty-map wait. When neither map
 * reads, both LIP flags stay raised and the started flag is cleared. Every wait is a spin delay
 * that holds the caller.
 */
#include "fc/drive_loop_bringup.h"

#include "cache/flush_sequencer.h"
#include "cache/stripe_access.h"
#include "config/apply_settings.h"
#include "config/config_commit.h"
#include "config/config_flags.h"
#include "config/config_load_loops.h"
#include "config/config_state.h"
#include "config/drive_loop_tables.h"
#include "config/host_port_tables.h"
#include "enclosure/drive_management.h"
#include "enclosure/enclosure_discovery.h"
#include "eventlog/event_log.h"
#include "executive/system_state.h"
#include "executive/tick.h"
#include "executive/timers.h"
#include "executive/types.h"
#include "executive/work_flags.h"
#include "fc/drive_loop_isr.h"
#include "fc/drive_loop_watch.h"
#include "fc/loop_health.h"
#include "fc/loop_maps.h"
#include "fc/loop_operations.h"
#include "fc/ql_chip.h"
#include "fc/ql_firmware_start.h"
#include "fc/ql_rings.h"
#include "fc/ql_mailbox_commands.h"
#include "hw/isp_fc.h"
#include "partner/partner_link.h"
#include "raid/rebuild.h"
#include "target/back_end_completion.h"

namespace fw {

namespace {

constexpr uint32_t FIRMWARE_WAIT_MS = 5000;
constexpr uint32_t FIRMWARE_POLL_MS = 10;
constexpr uint32_t FIRMWARE_CONFIRM_MS = 50;
constexpr uint32_t MAP_RETRY_MS = 100;
constexpr uint32_t EMPTY_MAP_WAIT_MS = 5000;
constexpr uint8_t EVENT_LOOP3_MAP_FAILED = 15;
constexpr uint8_t EVENT_LOOP4_MAP_FAILED = 16;
constexpr uint8_t EVENT_PARTNER_LOST = 9;
constexpr uint8_t EVENT_WRITE_BACK_ALONE = 8;
constexpr uint8_t EVENT_PARTNER_NOT_ON_LOOPS = 92;

uint8_t s_bStep = 0;
uint8_t s_abDeviceCount[2];

// Per-loop wait state. Skip leaves the loop out of the wait. Confirming waits for a second ready
// read. Down means the read failed or returned another state, and a Down loop is read again on
// every pass.
enum class Wait : uint8_t { Skip, InProgress, Confirming, Ready, Down };

void Step(uint8_t b) { s_bStep = b; }

// The firmware wait: each loop's state every 10 ms; ready counts once a
// second read 50 ms later agrees.
void WaitForFirmware() {
    // Loop 3 is always waited on; loop 4 is skipped when NVRAM option 0 is set.
    Wait aeLoop[2] = {Wait::InProgress, fIsNvramOption0Set() == TRUE ? Wait::Skip : Wait::InProgress};
    uint64_t alConfirmAt[2] = {0, 0};
    const uint64_t lStart = lGetTickCount();
    for (;;) {
        bool fBusy = false, fReady = false;
        for (uint8_t i = 0; i < 2; ++i) {
            Wait& e = aeLoop[i];
            if (e == Wait::Skip || e == Wait::Ready) {
                fReady = fReady || e == Wait::Ready;
                continue;
            }
            // A confirming loop is not read again until 50 ms after its first ready read, and it
            // keeps the wait busy meanwhile.
            if (e == Wait::Confirming && lGetTickCount() < alConfirmAt[i]) {
                fBusy = true;
                continue;
            }
            uint16_t wState = 0;
            const bool fRead = bGetFirmwareState(static_cast<uint8_t>(3 + i), &wState) == STATUS_OK;
            if (fRead && wState == ISP_FW_STATE_READY) {
                if (e == Wait::Confirming) {
                    e = Wait::Ready;
                    fReady = true;
                    continue;
                }
                // The first ready read only starts confirmation; Ready needs a second ready read
                // at or after the confirm tick.
                e = Wait::Confirming;
                alConfirmAt[i] = lGetTickCount() + FIRMWARE_CONFIRM_MS;
            } else if (fRead && (wState == ISP_FW_STATE_WAIT_AL_PA || wState == ISP_FW_STATE_WAIT_LOGIN)) {
                e = Wait::InProgress;
            } else {
                // Down does not count as busy, so a failed loop ends the wait unless the other
                // loop is still in progress.
                e = Wait::Down;
                continue;
            }
            fBusy = true;
        }
        // No loop is in progress or confirming: each is ready, skipped or down, so the wait ends
        // at once.
        if (!fBusy) return;
        // After 5000 ms one ready loop ends the wait. For example, loop 3 ready and loop 4 still
        // waiting for login at 5010 ms returns.
        if (lGetTickCount() - lStart >= FIRMWARE_WAIT_MS && fReady) return;
        // However long a loop stays in progress, bring-up does not wait on
        // it for ever: twice the wait ends it.
        if (lGetTickCount() - lStart >= 2 * FIRMWARE_WAIT_MS) return;
        SpinDelayMs(FIRMWARE_POLL_MS);
    }
}

// Both maps are always read. Each out parameter gets that loop's build status, not its device
// count.
void ReadBothMaps(uint8_t* pbMap3, uint8_t* pbMap4) {
    *pbMap3 = BuildLoopPositionMap(3);
    *pbMap4 = BuildLoopPositionMap(4);
}

// Runs when a dual-controller setup seen at the start finds the partner on neither path. It
// requests a cache flush, posts the partner-lost and write-back-alone events, and clears the
// partner and dual-controller state.
void PartnerLostOnLoops() {
    SetPartnerWork(FALSE);
    SetCacheFlushRequest(TRUE);
    PostEvent(EVENT_PARTNER_LOST, bGetPartnerControllerNumber());
    PostEvent(EVENT_WRITE_BACK_ALONE, bGetPartnerControllerNumber());
    PostEvent(EVENT_PARTNER_NOT_ON_LOOPS);
    ResetEnclosureScanState();
    (void)bUpdatePartnerMissingIndicator();
    SetConfigApplyOption(TRUE);
    SetPartnerAlive(FALSE);
    SetDualControllerValid(FALSE);
    ResetBatteryGaugeState();
    ClearLunOcioFlags();
    SetDriveFirmwareDownloadInProgress(FALSE);
    SetDriveFirmwareDownloadPartnerSync(FALSE);
}

}  // namespace

// Must precede BringUpDriveLoops. It marks both chips present, which bring-up checks, and leaves
// the loops not ready with both LIP flags raised.
void StartDriveLoopChips() {
    InitDriveChipRings();
    InitLoopCheckState();
    AllocateDriveLoopTables();
    SetChipPresent(3, TRUE);
    SetChipPresent(4, TRUE);
    StartDriveChips();
    SetDriveLoopsReady(FALSE);
    SetDriveLoopLipFlag(3, TRUE);
    SetDriveLoopLipFlag(4, TRUE);
}

void BringUpDriveLoops() {
    // Nothing to bring up on a board without drive-loop chips.
    if (fIsChipPresent(3) != TRUE && fIsChipPresent(4) != TRUE) return;
    (void)lGetTickCount();
    SetDriveLoopsStarted(TRUE);
    SetDriveLoopFlag(3, FALSE);
    SetDriveLoopFlag(4, FALSE);
    // With the dual-controller work flag set, bring-up returns here with the started flag still
    // set.
    if (fGetDualControllerWorkFlag() == TRUE) return;

    Step(0);
    // Dual state is sampled before any wait, so the partner check at step 11 compares against the
    // start.
    const bool fDualAtStart = fIsDualControllerActive() == TRUE;
    SpinDelayMs(100);
    Step(1);
    bool fReset = false;
    for (uint8_t bPort = 3; bPort <= 4; ++bPort) {
        // A loop is reset only when it has no pending LIP, is up, and this is the master
        // controller. The 100 ms settle runs only if a reset happened.
        if (fGetDriveLoopLipFlag(bPort) == FALSE && fIsDriveLoopUp(bPort) == TRUE && fIsMasterController() == TRUE) {
            ResetLoop(bPort);
            fReset = true;
        }
    }
    if (fReset) SpinDelayMs(100);

    Step(2);
    WaitForFirmware();
    // LIP counts are taken before the maps are read. If a successful read is followed by a changed
    // count, a LIP arrived during the read, so both maps are read again between two 100 ms delays.
    const uint16_t wLips3 = wGetDriveLoopLipCount(3), wLips4 = wGetDriveLoopLipCount(4);
    uint8_t bMap3 = 0, bMap4 = 0;
    ReadBothMaps(&bMap3, &bMap4);
    if ((bMap3 == STATUS_OK && wGetDriveLoopLipCount(3) != wLips3) ||
        (bMap4 == STATUS_OK && wGetDriveLoopLipCount(4) != wLips4)) {
        SpinDelayMs(MAP_RETRY_MS);
        ReadBothMaps(&bMap3, &bMap4);
        SpinDelayMs(MAP_RETRY_MS);
    }
    // If both maps failed, the firmware wait runs once more and both maps are read again.
    if (bMap3 != STATUS_OK && bMap4 != STATUS_OK) {
        WaitForFirmware();
        ReadBothMaps(&bMap3, &bMap4);
    }

    Step(3);
    // For up to 5000 ms, while both maps are empty, the maps are re-read every 100 ms. For
    // example, a device appearing on loop 3 at 300 ms ends the loop.
    const uint64_t lEmptySince = lGetTickCount();
    while (bGetLoopMapCount(3) == 0 && bGetLoopMapCount(4) == 0 &&
           lGetTickCount() - lEmptySince < EMPTY_MAP_WAIT_MS) {
        SpinDelayMs(MAP_RETRY_MS);
        ReadBothMaps(&bMap3, &bMap4);
    }
    s_abDeviceCount[0] = bGetLoopMapCount(3);
    s_abDeviceCount[1] = bGetLoopMapCount(4);

    Step(4);
    bool afLip[2] = {false, false};
    const uint8_t abMap[2] = {bMap3, bMap4};
    for (uint8_t i = 0; i < 2; ++i) {
        const uint8_t bPort = static_cast<uint8_t>(3 + i);
        const uint8_t bEvent = i == 0 ? EVENT_LOOP3_MAP_FAILED : EVENT_LOOP4_MAP_FAILED;
        if (abMap[i] == STATUS_OK) {
            // Remembers whether a loop with a good map had a LIP pending before the flag is
            // cleared. This drives RecordLoopResetTick and the sync markers later.
            afLip[i] = fGetDriveLoopLipFlag(bPort) == TRUE;
            SetDriveLoopLipFlag(bPort, FALSE);
            SetDriveLipReset(bPort, FALSE);
            SetLoopResetRequest(bPort, FALSE);
            SetDriveLoopBringUpFlag(bPort, FALSE);
            SetEventMaskBit(bEvent, FALSE);
        } else if (fIsNvramOption0Set() == FALSE && fIsDriveLoopUp(bPort) == TRUE) {
            PostEvent(bEvent);
        }
    }
    // Both loops' LIP state is cleared whatever their map result. Step 8 raises the LIP flags
    // again only when both maps failed.
    for (uint8_t i = 0; i < 2; ++i) {
        if (afLip[i]) RecordLoopResetTick(static_cast<uint8_t>(3 + i));
        SetDriveLoopLipFlag(static_cast<uint8_t>(3 + i), FALSE);
        SetDriveLipReset(static_cast<uint8_t>(3 + i), FALSE);
    }

    Step(5);
    AgeDriveLoopDeviceTable();
    Step(6);
    (void)RescanDriveLoop(3);
    Step(7);
    (void)RescanDriveLoop(4);
    Step(8);
    if (bMap3 != STATUS_OK && bMap4 != STATUS_OK) {
        // Neither loop answered: the LIP flags bring bring-up back.
        SetDriveLoopLipFlag(3, TRUE);
        SetDriveLoopLipFlag(4, TRUE);
        SetDriveLoopsStarted(FALSE);
        Step(0);
        return;
    }

    if (bGetNvramRebuildPendingFlag() == TRUE) {
        Step(9);
        ResetRebuildState();
    }
    // Drive commands of a commit, a drive rescan or a management command's
    // held configuration went with the loops: each starts over.
    Step(10);
    AbortConfigActivity();
    Step(11);
    // The partner counts as lost only if dual operation was active at the start and the partner is
    // seen on neither path.
    if (fDualAtStart && fIsPartnerOnPath1() != TRUE && fIsPartnerOnPath2() != TRUE) {
        Step(12);
        PartnerLostOnLoops();
    }

    ClearLoopIdAttentionBits(3);
    ClearLoopIdAttentionBits(4);
    const bool fAttention = fGetDriveAttentionFlag() == TRUE;
    // The attention flag or production test mode skips the target reset and probe. Instead, each
    // loop that had a LIP gets a sync marker.
    if (!fAttention && fIsProductionTestMode() != TRUE) {
        Step(13);
        // SWEEP_PATH is passed only for loops whose map read succeeded; failed loops pass 0.
        ResetDriveLoopTargets(bMap3 == STATUS_OK ? SWEEP_PATH : 0, bMap4 == STATUS_OK ? SWEEP_PATH : 0,
                              fIsMasterController());
        SpinDelayMs(100);
        Step(14);
        ProbeDriveLoops(bMap3, bMap4);
    } else {
        for (uint8_t i = 0; i < 2; ++i) {
            Step(static_cast<uint8_t>(15 + i));
            if (afLip[i]) (void)bSendSyncMarker(static_cast<uint8_t>(3 + i));
        }
    }
    Step(17);
    ReportLostLoopDevices();
    if (!fAttention) {
        Step(18);
        // Configuration is loaded from the loop drives only under line power, outside production
        // test mode, with the system mode latch set. Clearing the latch limits this to once per
        // latch.
        if (fIsLinePowerMode() == TRUE && fIsProductionTestMode() != TRUE && fGetSystemModeLatch() == TRUE) {
            LoadConfigFromLoopDrives();
            SetSystemModeLatch(FALSE);
        }
        (void)ApplyStoredSettings(fIsMasterController(), FALSE);
        Step(23);
        ValidateInitiatorCommandsAfterLIP();
    }
    // Success ends with step 0, the started flag cleared and the loops marked ready.
    Step(0);
    SetDriveLoopsStarted(FALSE);
    SetDriveLoopsReady(TRUE);
}

// The last stage BringUpDriveLoops set; 0 both at its start and after it returns.
uint8_t bGetDriveLoopBringUpStep() { return s_bStep; }

// Ports other than 3 and 4 read 0. The counts are those taken after the empty-map wait of the last
// bring-up that reached it.
uint8_t bGetDriveLoopDeviceCount(uint8_t bPort) { return bPort == 3 || bPort == 4 ? s_abDeviceCount[bPort - 3] : 0; }

}  // namespace fw
