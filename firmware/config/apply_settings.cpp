// Applying the live configuration image to the run-time state.
#include "config/apply_settings.h"

#include <algorithm>
#include <cstring>

#include "cache/cache.h"
#include "cache/flush_sequencer.h"
#include "cache/read_ahead.h"
#include "cache/write_sort.h"
#include "config/address_translation.h"
#include "config/bad_blocks.h"
#include "config/config_db.h"
#include "config/config_load.h"
#include "config/config_state.h"
#include "config/default_config.h"
#include "config/drive_tables.h"
#include "config/host_port_tables.h"
#include "config/ld_table.h"
#include "config/nvram_layout.h"
#include "config/nvram_records.h"
#include "config/rank_table.h"
#include "config/spares_wwn.h"
#include "dataservices/data_services.h"
#include "enclosure/drive_management.h"
#include "enclosure/drive_table.h"
#include "eventlog/event_log.h"
#include "executive/console_output.h"
#include "executive/port_codes.h"
#include "executive/system_state.h"
#include "executive/types.h"
#include "executive/work_flags.h"
#include "fc/fc_driver.h"
#include "partner/partner_link.h"
#include "raid/raid_engine.h"
#include "sas/sas_drive.h"
#include "target/stage_rings.h"
#include "target/target_engine.h"
#include "target/target_queue_management.h"

namespace fw {

namespace {

// Settings derived by every apply.
struct SETTINGS {
    // The two hard-address bytes for this controller's host ports. DeriveSettings copies header
    // entries 0 and 1 when fIsControllerSlot1 is TRUE, and entries 2 and 3 otherwise.
    // bGetHostPortHardAddress filters them on every read.
    uint8_t abHardAddress[2];
    uint16_t wControllerLun;
    // This flag and the seven after it are read through fOnlyTrue, so any stored byte other than
    // exactly TRUE, including an out-of-range byte, reads as FALSE.
    uint8_t fAutoRebuild;
    uint8_t bRebuildPriority;
    uint8_t bInitPriority;
    uint8_t fWriteBackWithoutPartner;
    uint8_t fVerifyEnabled;
    uint8_t fAutoHotSpare;
    uint8_t fDiskIoModuleUpdate;
    uint8_t fDifferentNodeName;
    // Indexed by port 0 and 1. A stored value is only kept after the per-interface filter in
    // DeriveSettings: FC values above 2 become 0, and SAS-target values go through
    // bFilterSASHostPortPhySetting.
    uint8_t abConnection[2];
    uint8_t abSpeed[2];
    // Forced to TRUE on FC or SAS-target hosts. Other hosts keep the stored byte only when it is
    // exactly TRUE or FALSE.
    uint8_t afOptionB[2];
    uint8_t fExpansionGeometry;
    uint8_t fMultipleStripeAccess;
    uint8_t fCacheFlushCommand;
    uint8_t fThreadBalance;
    // Only 4 or 5 are kept; any other stored value gives 5.
    uint8_t bSpcLevel;
    // When the image's block has a bResponseType of 0, the defaults from SetDefaultTqmSettings are
    // used instead of the block.
    TQM_SETTINGS sTqmSettings;
    // Set by DeriveCacheFlushArray, not DeriveSettings. When the header and the rank record
    // disagree, the flag is FALSE and bCacheFlushArray is 0xFF.
    uint8_t fCacheFlushArray;
    uint8_t bCacheFlushArray;
};

// The one copy read by all the getters below. Each ApplyStoredSettings rewrites it, from
// SetNoArraySettings when there are no ranks and from DeriveSettings otherwise. DeriveSettings
// still reads the previous fVerifyEnabled before replacing it.
SETTINGS s_sSettings;
// Set through SetStartOfDayApply before an apply and cleared at the end of ApplyStoredSettings, so
// only the next apply sees it.
uint8_t s_fStartOfDayApply = FALSE;
// Not cleared when an apply starts. A TRUE set earlier through SetConfigApplyOption therefore
// makes the next apply request a commit, as does any step of the apply that sets it.
uint8_t s_fSaveRequest = FALSE;
// Reset at the start of each apply. It becomes TRUE when any configured rank's cache policy has
// the POLICY_UPS bit.
uint8_t s_fUpsRequired = FALSE;
// Ten options, read one-based through fGetApplyOption. Each apply refills them in SetFixedOptions.
uint8_t s_abApplyOption[10];
uint8_t s_fActiveActiveOption = FALSE;
// The outstanding queues' settings: 206 asks for the list kind with its
// stripe-unit collapse rule, 209 for the list kind's supersede rule, 207
// lets a read be served from a write's buffer; 208, the kind in use, is
// derived by every apply.
uint8_t s_bCacheSetting206 = FALSE;
uint8_t s_bCacheSetting207 = TRUE;
uint8_t s_bCacheSetting208 = TRUE;
uint8_t s_bCacheSetting209 = FALSE;
uint8_t s_fSystemModeLatch = FALSE;
// Recorded only by a start-of-day apply, after BuildSASAddressList has run.
uint8_t s_bSasDeviceCountAtStart;

// Used when a stored priority lies outside 10..90, and for both priorities when there are no
// arrays.
constexpr uint8_t DEFAULT_PRIORITY = 50;
// The number of snapshot-set entries MarkSnapshots walks in the image.
constexpr uint32_t SNAPSHOT_SETS_CHECKED = 256;
// A member whose stored state is MEMBER_STATE_MISSING, or either of these two states, does not
// mark its found drive as claimed.
constexpr uint8_t MEMBER_STATE_SKIP_CLAIM_1 = 0x11;
constexpr uint8_t MEMBER_STATE_SKIP_CLAIM_2 = 0x33;
// Passed as the fixed command and sense bytes of every failed-drive entry this file adds.
constexpr uint8_t FAILURE_TIMEOUT_COMMAND = 0x99;
constexpr uint8_t FAILURE_TIMEOUT_SENSE = 0x22;

// The event codes this file posts through PostEvent and PostWwnEvent.
constexpr uint8_t EVENT_MEMBER_MISSING = 11;
constexpr uint8_t EVENT_MEMBER_NOT_REDUNDANT = 12;
constexpr uint8_t EVENT_REBUILD_TARGET_MISSING = 13;
constexpr uint8_t EVENT_DRIVE_PATH3 = 17;
constexpr uint8_t EVENT_DRIVE_PATH4 = 18;
constexpr uint8_t EVENT_ARRAY_CRITICAL = 27;
constexpr uint8_t EVENT_NO_REDUNDANT_MEMBER = 115;
constexpr uint8_t EVENT_UNSUPPORTED_ATTACHMENT = 140;

// A stored boolean counts only when it is exactly TRUE or FALSE.
uint8_t fStoredBoolean(uint8_t bStored, uint8_t fDefault) {
    // For example, a stored byte of 2 returns fDefault, while FALSE returns FALSE even when the
    // default is TRUE.
    return (bStored == TRUE || bStored == FALSE) ? bStored : fDefault;
}
uint8_t fOnlyTrue(uint8_t bStored) { return ToFlag(bStored == TRUE); }
// For example, a stored 5 or 91 gives 50, and a stored 10 or 90 is kept.
uint8_t bPriority(uint8_t bStored) { return (bStored >= 10 && bStored <= 90) ? bStored : DEFAULT_PRIORITY; }

bool IsFcOrSasHost(uint8_t bInterface) { return bInterface == HOST_INTERFACE_FC || bInterface == HOST_INTERFACE_SAS_TARGET; }

// Fixed values for an image with no ranks. The cache flush array is cleared separately in
// ApplyStoredSettings.
void SetNoArraySettings() {
    SETTINGS& s = s_sSettings;
    const bool fFcOrSas = IsFcOrSasHost(bGetHostInterfaceType());
    s.abHardAddress[0] = 0x84;
    s.abHardAddress[1] = 0x85;
    s.wControllerLun = 0;
    s.fAutoRebuild = FALSE;
    s.bRebuildPriority = DEFAULT_PRIORITY;
    s.bInitPriority = DEFAULT_PRIORITY;
    s.fWriteBackWithoutPartner = FALSE;
    s.fVerifyEnabled = FALSE;
    s.fAutoHotSpare = FALSE;
    s.fDiskIoModuleUpdate = TRUE;
    s.fDifferentNodeName = FALSE;
    for (uint8_t p = 0; p < 2; p++) {
        s.abConnection[p] = 0;
        // These are the same fallbacks bFilterSpeed gives: 0 for FC, and 2 for interfaces that are
        // neither FC nor SAS target.
        s.abSpeed[p] = fFcOrSas ? 0 : 2;
        s.afOptionB[p] = TRUE;
    }
    // The expansion flag is still read from the header, even when no rank is configured.
    s.fExpansionGeometry = fOnlyTrue(pGetConfigImage()->sHeader.fExpansionActive);
    s.fMultipleStripeAccess = FALSE;
    s.fCacheFlushCommand = FALSE;
    s.fThreadBalance = FALSE;
    s.bSpcLevel = 5;
    SetDefaultTqmSettings(&s.sTqmSettings);
}

// FC accepts 0..2 as stored. It accepts 3 only on a QL24xx; on other FC hardware, 3 prints a reset
// message for the port and gives 0, while values above 3 give 0 without a message. SAS targets use
// their own filter. Other interfaces clamp to 2, so a stored 7 gives 2.
uint8_t bFilterSpeed(uint8_t bInterface, uint8_t bPort, uint8_t bStored) {
    if (bInterface == HOST_INTERFACE_FC) {
        if (bStored <= 2) return bStored;
        if (bStored == 3) {
            if (fIsQL24xx() == TRUE) return 3;
            ConsolePrintf(bPort == 0 ? "001: RESET Port0 to Auto" : "002: RESET Port1 to Auto");
        }
        return 0;
    }
    if (bInterface == HOST_INTERFACE_SAS_TARGET) return bFilterSASHostPortConnectionOption(bStored);
    return bStored > 2 ? 2 : bStored;
}

// Fills s_sSettings from the header of an image with at least one rank. It also pushes the
// sequential-write level and thread balance to their consumers.
void DeriveSettings(const CONFIG_IMAGE* psImage) {
    const CONFIG_HEADER& h = psImage->sHeader;
    SETTINGS& s = s_sSettings;
    const uint8_t bInterface = bGetHostInterfaceType();
    const uint8_t bFirst = fIsControllerSlot1() == TRUE ? 0 : 2;
    s.abHardAddress[0] = h.abPortHardAddress[bFirst];
    s.abHardAddress[1] = h.abPortHardAddress[bFirst + 1];
    s.wControllerLun = h.wControllerLun;
    s.fAutoRebuild = fOnlyTrue(h.fAutoRebuild);
    s.bRebuildPriority = bPriority(h.bRebuildPriority);
    s.bInitPriority = bPriority(h.bInitPriority);
    s.fWriteBackWithoutPartner = fOnlyTrue(h.fSingleControllerMode);
    // Single-controller mode: no partner is coming back with the cached
    // writes it held.
    if (s.fWriteBackWithoutPartner == TRUE) EndPartnerJournalWait();
    const uint8_t fVerify = fOnlyTrue(h.fBackgroundVerify);
    // A verify reset happens only on a change from not enabled to enabled, and not in a
    // start-of-day apply. The old fVerifyEnabled must be read before the next line overwrites it.
    if (fVerify == TRUE && s.fVerifyEnabled != TRUE && s_fStartOfDayApply != TRUE) ResetDriveVerifyState();
    s.fVerifyEnabled = fVerify;
    s.fAutoHotSpare = fOnlyTrue(h.fAutoHotSpare);
    s.fDiskIoModuleUpdate = fOnlyTrue(h.fControllerMonitorSes);
    s.fDifferentNodeName = fOnlyTrue(h.fDifferentNodeName);
    for (uint8_t p = 0; p < 2; p++) {
        const uint8_t bConnection = h.abPortConnection[p];
        if (bInterface == HOST_INTERFACE_FC) s.abConnection[p] = bConnection > 2 ? 0 : bConnection;
        else if (bInterface == HOST_INTERFACE_SAS_TARGET) s.abConnection[p] = bFilterSASHostPortPhySetting(bConnection);
        else s.abConnection[p] = bConnection;
        s.abSpeed[p] = bFilterSpeed(bInterface, p, h.abPortDataRate[p]);
        // FC and SAS-target hosts always get TRUE. Other hosts keep the stored byte only if it is
        // a clean boolean; otherwise they get TRUE.
        s.afOptionB[p] = IsFcOrSasHost(bInterface) ? TRUE : fStoredBoolean(h.afPortOptionB[p], TRUE);
    }
    s.fExpansionGeometry = fOnlyTrue(h.fExpansionActive);
    s.fMultipleStripeAccess = fStoredBoolean(h.fMultipleStripeAccess, FALSE);
    s.fCacheFlushCommand = fStoredBoolean(h.fCacheFlushCommand, FALSE);
    s.fThreadBalance = fStoredBoolean(h.fThreadBalance, FALSE);
    s.bSpcLevel = (h.bSpcLevel == 4 || h.bSpcLevel == 5) ? h.bSpcLevel : 5;
    // A zero response type means the stored block was never set, so the defaults are used instead
    // of copying it.
    if (psImage->sTqmSettings.bResponseType == 0) SetDefaultTqmSettings(&s.sTqmSettings);
    else s.sTqmSettings = psImage->sTqmSettings;
    SetSequentialWriteLevel(h.bSequentialWriteLevel);
    // SetThreadBalance receives the inverse of the stored flag.
    SetThreadBalance(s.fThreadBalance == TRUE ? FALSE : TRUE);
}

// The cache flush array is accepted only when the header marks it used, its rank is below the
// clamped rank count, and that rank's record also carries the flag. For example, wCacheFlushArray
// 3 with four ranks and asRank[3] flagged gives rank 3. With only three ranks it gives FALSE and
// 0xFF.
void DeriveCacheFlushArray(const CONFIG_IMAGE* psImage) {
    const CONFIG_HEADER& h = psImage->sHeader;
    const uint16_t wRank = h.wCacheFlushArray;
    const bool fAgree = h.fCacheFlushArrayUsed == TRUE && wRank < dClampedRankCount(psImage) &&
                        psImage->asRank[wRank].fCacheFlushArray == TRUE;
    s_sSettings.fCacheFlushArray = ToFlag(fAgree);
    // The narrowing cast is safe only because wRank was checked against the clamped rank count
    // above.
    s_sSettings.bCacheFlushArray = fAgree ? static_cast<uint8_t>(wRank) : 0xFF;
}

// Runs on every apply after the settings, because option 2 depends on fMultipleStripeAccess.
// Copying the fixed table first means a cleared option returns to TRUE once the setting is
// switched off.
void SetFixedOptions() {
    static constexpr uint8_t abFixed[10] = {TRUE, TRUE, FALSE, FALSE, TRUE, TRUE, FALSE, TRUE, FALSE, FALSE};
    std::memcpy(s_abApplyOption, abFixed, sizeof(abFixed));
    if (s_sSettings.fMultipleStripeAccess == TRUE) s_abApplyOption[1] = FALSE;
    // The tree, unless the list kind is asked for.
    s_bCacheSetting208 = s_bCacheSetting206 == TRUE ? FALSE : TRUE;
    s_fActiveActiveOption = fIsSASActiveActiveState4();
    SetNvramSasByte1(0);
    SetNvramSasByte2(0);
}

// --- judging the members of one array ------------------------------------

struct APPLY_STATE {
    // One instance per ApplyStoredSettings call. It is shared by JudgeRank, ResumeExpansion and
    // ResumeRebuild.
    CONFIG_IMAGE* psImage;
    bool fStartOfDay;
    // Set when the stored image was edited. At the end of the apply, the master commits when this
    // is set.
    bool fImageChanged;
    // Set when any member of any judged rank is in service. UpdateDriveLoopFlags uses it.
    bool fMemberFound;
    bool fCopiesRead;   // the drives' copies were read just before
};

// Leaves fImageChanged to the caller.
void AddMissingToFailedList(APPLY_STATE& a, const uint8_t* pbWwn, uint8_t bDriveIndex) {
    AddFailedDriveWwn(pbWwn, a.psImage, FAILURE_TIMEOUT_COMMAND, FAILURE_TIMEOUT_SENSE, 0, 0, bDriveIndex);
}

// Whether the drive of an in-service member's name holds the array's data.
// Just after the drives' copies were read, its own copy says; later the
// failed-drive list does, which keeps a drive found not to hold it while
// its member stays in service in a failed array's picture.
bool fDriveHoldsMember(const APPLY_STATE& a, const CONFIG_RANK_RECORD& sStored, uint8_t bMember) {
    const uint8_t* pbWwn = sStored.aabMemberWwn[bMember];
    if (a.fCopiesRead) return fDriveCopyNamesMember(pbWwn, sStored, bMember) == TRUE;
    return fIsWwnInFailedDriveList(pbWwn, a.psImage) != TRUE;
}

// Counts members in [bFirst, bFirst+bCount) other than bExcept whose stored state is nonzero,
// stopping at MAX_RANK_MEMBERS. JudgeRank writes MEMBER_STATE_MISSING into the stored states as it
// goes. Members judged missing earlier in the same pass are therefore counted.
uint8_t bCountOtherMembersWithState(const CONFIG_RANK_RECORD& sStored, uint8_t bFirst, uint8_t bCount, uint8_t bExcept) {
    uint8_t bOthers = 0;
    for (uint8_t i = bFirst; i < bFirst + bCount && i < MAX_RANK_MEMBERS; i++)
        if (i != bExcept && sStored.abMemberState[i] != 0) bOthers++;
    return bOthers;
}

// An expansion adds members: one missing beyond the old count is a failed
// drive, one of the old geometry is left to the expansion code.
void ApplyExpansionRule(APPLY_STATE& a, uint8_t bMember, uint8_t st, const uint8_t* pbWwn, uint8_t bDriveIndex) {
    // For example, if the expansion rank's stored drive count is 4 and member 5 was in service but
    // is now missing, member 5 goes on the failed list. A missing member 2 is left alone.
    if (st == 0 && bMember >= a.psImage->asRank[EXPANSION_RANK].bDriveCount) AddMissingToFailedList(a, pbWwn, bDriveIndex);
}

// The rule of a parity array whose group still survives, by its stored job
// state.
void ApplyParityRule(APPLY_STATE& a, RANK_RECORD& sRank, CONFIG_RANK_RECORD& sStored, uint8_t bMember, uint8_t st,
                     const uint8_t* pbWwn, uint8_t bDriveIndex) {
    const bool fWasInService = st == 0;
    // Init state 3 follows the expansion rule. State 0 leaves the rank state as it is. 0xFF is
    // reset to 0 and then degrades the rank, like state 1. In each of these three, a member that
    // was in service is put on the failed list. Any other init state changes nothing.
    switch (sStored.bInitState) {
        case 3:
            ApplyExpansionRule(a, bMember, st, pbWwn, bDriveIndex);
            break;
        case 0:
            if (fWasInService) AddMissingToFailedList(a, pbWwn, bDriveIndex);
            break;
        case 0xFF:
            sStored.bInitState = 0;
            sRank.bRankState = RANK_STATE_DEGRADED;
            if (fWasInService) AddMissingToFailedList(a, pbWwn, bDriveIndex);
            break;
        case 1:
            sRank.bRankState = RANK_STATE_DEGRADED;
            if (fWasInService) AddMissingToFailedList(a, pbWwn, bDriveIndex);
            break;
        default:
            break;
    }
}

// Rebuilds one rank's run-time record from its stored record. It then finds each member's drive in
// the address list, marks it in service or missing, and decides degraded or failed by RAID level
// and path types. fConfigured is false only for the expansion rank, which posts no member events
// and requests no save.
void JudgeRank(APPLY_STATE& a, uint8_t bRank, bool fConfigured) {
    RANK_RECORD& sRank = *pGetRankRecord(bRank);
    CONFIG_RANK_RECORD& sStored = a.psImage->asRank[bRank];
    const uint8_t bOldState = sRank.bRankState;
    // If the record cannot be derived, nothing else about the rank is touched, including the
    // image.
    const bool fUsable = fDeriveRankRecord(bRank, &sStored) == TRUE;
    if (!fUsable) return;
    const uint8_t bDerivedState = sRank.bRankState;
    const uint8_t bStoredInitState = sStored.bInitState;
    // These snapshots let a rank that ends up failed restore its stored picture and its earlier
    // changed flag.
    const bool fChangedBefore = a.fImageChanged;
    uint8_t abStoredState[MAX_RANK_MEMBERS];
    std::memcpy(abStoredState, sStored.abMemberState, sizeof(abStoredState));
    bool afJudgedMissing[MAX_RANK_MEMBERS] = {};
    uint8_t abPathTypeSeen[6] = {};
    DRIVE_ADDRESS_LIST* psList = pGetDriveAddressList();
    const uint8_t n = sRank.bDriveCount;

    bool afNotHeld[MAX_RANK_MEMBERS] = {};

    for (uint8_t m = 0; m < n; m++) {
        const uint8_t* pbWwn = sStored.aabMemberWwn[m];
        const uint8_t st = abStoredState[m];
        const uint8_t fClaim = ToFlag(st != MEMBER_STATE_MISSING && st != MEMBER_STATE_SKIP_CLAIM_1 && st != MEMBER_STATE_SKIP_CLAIM_2);
        uint8_t bTarget = 0xFF;
        DRIVE_ADDRESS_ENTRY* psDrive = pFindSASAddressInList(psList, pbWwn, &bTarget, FALSE);
        // A drive of the member's name that does not hold the array's data
        // (a blank drive put in the slot, one wiped) is no member: the
        // member is missing, and the drive is a drive of its own.
        if (psDrive != nullptr && st == 0 && !fDriveHoldsMember(a, sStored, m)) {
            psDrive = nullptr;
            bTarget = 0xFF;
            afNotHeld[m] = true;
        } else if (psDrive != nullptr && st == 0 && a.fCopiesRead &&
                   fIsWwnInFailedDriveList(pbWwn, a.psImage) == TRUE) {
            // The member's own drive is back in place of one that did not
            // hold its data.
            RemoveFailedDriveWwn(pbWwn, a.psImage);
            a.fImageChanged = true;
        }
        // Claiming comes before the stored-state check. A drive found for a member that is already
        // out of service is still claimed, unless it is in one of the skip-claim states.
        if (psDrive != nullptr && fClaim == TRUE) psDrive->fClaimed = TRUE;
        bool fFound = psDrive != nullptr;
        // The high bit of the target returned by the lookup marks a member on a mux.
        if (fFound && (bTarget & 0x80)) sRank.fMemberOnMux = TRUE;
        const uint8_t bPathType = bGetDrivePathType(pbWwn);
        // Path types 2, 4 and 5 are recorded for every member, whether or not its drive was found.
        if (bPathType == 2 || bPathType == 4 || bPathType == 5) abPathTypeSeen[bPathType] = 1;
        // A nonzero stored state keeps the member out of service, even when its drive is present.
        if (st != 0) fFound = false;

        if (fFound) {
            sRank.abMemberFlags[m] = MEMBER_FLAGS_IN_SERVICE;
            sRank.abMemberState[m] = 1;
            sRank.abMemberDriveAlt[m] = 0xFF;
            sRank.abMemberDrive[m] = bTarget;
            a.fMemberFound = true;
            continue;
        }
        sRank.abMemberFlags[m] = MEMBER_FLAGS_MISSING;
        sRank.abMemberState[m] = 0xFF;
        sRank.abMemberDriveAlt[m] = 0xFF;
        sRank.abMemberDrive[m] = 0xFF;
        const uint8_t bDriveIndex = bGetDriveIndexOfWWN(pbWwn);
        if (st == 0) {
            // Writing MISSING into the image lets bCountOtherMembersWithState see this member when
            // later members are judged, and records it for the commit.
            sStored.abMemberState[m] = MEMBER_STATE_MISSING;
            a.fImageChanged = true;
            // Events are posted only for configured ranks that were not already failed before this
            // apply.
            if (bOldState != RANK_STATE_FAILED && fConfigured) {
                PostEvent(EVENT_MEMBER_MISSING, pbWwn[0], pbWwn[1], pbWwn[2], pbWwn[3], pbWwn[4], pbWwn[5], pbWwn[6],
                          pbWwn[7], sStored.bRankNumber, m, bDriveIndex);
                PostEvent(EVENT_ARRAY_CRITICAL, sStored.bRankNumber);
            }
        }
        afJudgedMissing[m] = true;
        // Once the rank has failed, any further missing members only get their missing marks.
        if (sRank.bRankState == RANK_STATE_FAILED) continue;
        switch (sRank.bRaidLevel) {
            case RAID_LEVEL_0:
                sRank.bRankState = RANK_STATE_FAILED;
                break;
            case RAID_LEVEL_10:
                // Mirror pairs are (2k, 2k+1). For example, if members 2 and 3 are both missing,
                // then at m=3 member 2 was already judged missing and the rank fails. The pre-loop
                // init state is used so an expansion does not fail it.
                if ((m & 1) && afJudgedMissing[m - 1] && bStoredInitState != 3) {
                    sRank.bRankState = RANK_STATE_FAILED;
                } else if (sStored.bInitState == 3) {
                    ApplyExpansionRule(a, m, st, pbWwn, bDriveIndex);
                } else {
                    sRank.bRankState = RANK_STATE_DEGRADED;
                    if (sStored.bInitState != 1) sStored.bInitState = 0;
                    if (st == 0) AddMissingToFailedList(a, pbWwn, bDriveIndex);
                }
                break;
            case RAID_LEVEL_6:
                // RAID 6 fails once more than one other member has a nonzero stored state. For
                // example, when two others are out, a third missing member fails the rank.
                if (bCountOtherMembersWithState(sStored, 0, n, m) > 1) sRank.bRankState = RANK_STATE_FAILED;
                else ApplyParityRule(a, sRank, sStored, m, st, pbWwn, bDriveIndex);
                break;
            default: {
                // Parity groups of P members each (one group for RAID 5).
                const uint8_t P = static_cast<uint8_t>(n / sRank.bSubRankCount);
                const uint8_t bGroupFirst = static_cast<uint8_t>((m / P) * P);
                if (bCountOtherMembersWithState(sStored, bGroupFirst, P, m) > 0) {
                    // With another member of the group already out, only a member that was in
                    // service fails the rank. A member already out leaves the state unchanged.
                    if (st == 0) sRank.bRankState = RANK_STATE_FAILED;
                } else {
                    ApplyParityRule(a, sRank, sStored, m, st, pbWwn, bDriveIndex);
                }
                break;
            }
        }
    }

    // The checks run in order and the first match wins. For example, seeing both types 2 and 4
    // gives 1. Type 4 alone gives 2, unless SAS active-active mode is set, in which case 5 can
    // still give 4.
    uint8_t bAttachment = 0;
    if (abPathTypeSeen[2] && abPathTypeSeen[4]) bAttachment = 1;
    else if (abPathTypeSeen[4] && fIsSASActiveActiveModeSet() != TRUE) bAttachment = 2;
    else if (abPathTypeSeen[2]) bAttachment = 3;
    else if (abPathTypeSeen[5]) bAttachment = 4;
    if (bAttachment != 0) {
        sRank.bRankState = RANK_STATE_FAILED;
        // The event is posted only when the rank was not already failed.
        if (bOldState != RANK_STATE_FAILED) PostEvent(EVENT_UNSUPPORTED_ATTACHMENT, bRank, bAttachment);
    }

    // A configured rank that comes back out of the failed state, outside start of day, asks for a
    // save.
    if (fConfigured && bOldState == RANK_STATE_FAILED && sRank.bRankState != RANK_STATE_FAILED && !a.fStartOfDay)
        s_fSaveRequest = TRUE;

    if (sRank.bRankState == RANK_STATE_FAILED) {
        // A failed array keeps its stored picture, so that its drives
        // coming back bring it back.  A drive found not to hold its member's
        // data stays in the failed-drive list: it is not taken back, and no
        // copy of the configuration is written onto it.
        sStored.bInitState = bDerivedState;
        // All member-state edits from the loop are undone, and the changed flag goes back to its
        // value before this rank. Only failed-list additions for drives that do not hold their
        // data mark the image changed again.
        std::memcpy(sStored.abMemberState, abStoredState, sizeof(abStoredState));
        a.fImageChanged = fChangedBefore;
        for (uint8_t m = 0; m < n; m++) {
            if (abStoredState[m] != 0) continue;
            const uint8_t* pbWwn = sStored.aabMemberWwn[m];
            if (!afNotHeld[m]) {
                // Undoes the failed-list additions the loop made for members that were merely
                // missing.
                RemoveFailedDriveWwn(pbWwn, a.psImage);
            } else if (fIsWwnInFailedDriveList(pbWwn, a.psImage) != TRUE) {
                AddMissingToFailedList(a, pbWwn, bGetDriveIndexOfWWN(pbWwn));
                a.fImageChanged = true;
            }
        }
    }
}

// Finds the first rank in the expanding state and resumes or clears the expansion from the NVRAM
// flag. If the flag is set and a rank is expanding, only the master acts. If no rank is expanding,
// the master with an expansion running sets flag 4, and otherwise the record is cleared unless a
// task is due. If the flag is clear, the master starts a new expansion on the expanding rank.
void ResumeExpansion(const APPLY_STATE& a, bool fMaster) {
    uint8_t bExpanding = 0xFF;
    for (uint8_t r = 0; r < MAX_RANKS; r++) {
        if (bGetRankOperationState(r) == RANK_STATE_EXPANDING) {
            bExpanding = r;
            break;
        }
    }
    (void)a;
    if (bGetNvramExpansionFlag() == TRUE) {
        if (bExpanding != 0xFF) {
            if (!fMaster) return;
            if (bGetExpansionRank() != bExpanding) SetExpansionRank(bExpanding);
            if (fIsExpansionInProgress() != TRUE) StartExpansion(bExpanding, TRUE);
        } else if (fMaster && fIsExpansionInProgress() == TRUE) {
            SetExpansionFlag4(TRUE);
        } else if (fIsExpansionTaskDue() != TRUE) {
            // (While a finished expansion's commit is on its way to the
            // drives its record stays: a cut then commits again.)
            ClearExpansionNvRecord();
        }
    } else if (bExpanding != 0xFF && fMaster) {
        StartExpansion(bExpanding, FALSE);
    }
}

// fStartOfDay here is ApplyStoredSettings' fBeforeMainLoop. At start of day, all NVRAM progress is
// cleared unless the journal generation matches or the partner holds progress. Each pending rank
// is then started with a mode chosen by phase and partner progress. Ranks whose initialisation is
// already running are noted for restart.
void ResumeStripeInitialisation(bool fStartOfDay, bool fMaster, bool fNvramTie, uint8_t bRankCount) {
    const bool fDualActive = fIsDualControllerActive() == TRUE;
    const bool fDualStart = fGetDualStartFlag() == TRUE;
    // Without the partner ports no partner exchanged its progress with us.
    const bool fPartnerPorts = fGetBoardFlagB6() == TRUE;
    const bool fPartnerProgress = fPartnerPorts && !fDualStart && fDualActive;
    if (fStartOfDay && !fNvramTie && !fPartnerProgress) ClearStripeInitNvProgress(MAX_RANKS);
    bool fNoted = false;
    for (uint8_t r = 0; r < MAX_RANKS; r++) {
        if (r < bRankCount && fGetRankInitPending(r) == TRUE) {
            if (fStartOfDay) {
                StartStripeInit(r, fPartnerProgress ? 4 : 3);
            } else if (fIsStripeInitInProgress(r) != TRUE) {
                ClearStripeInitNvProgress(r);
                StartStripeInit(r, 1);
            } else {
                fNoted = true;
            }
            // The master asks for an enclosure status update once for each pending rank.
            if (fMaster) RequestEnclosureStatusUpdate(TRUE);
        } else if (fIsStripeInitInProgress(r) == TRUE) {
            fNoted = true;
        }
    }
    if (fNoted) MarkStripeInitForRestart();
    // With no ranks, every initialisation is marked for restart.
    if (bRankCount == 0) {
        MarkStripeInitForRestart();
        SetStripeInitRestartAll();
    }
}

void PostWwnEvent(uint8_t bCode, const uint8_t* pbWwn, uint8_t bRank, uint8_t bMember, uint8_t bDriveIndex) {
    PostEvent(bCode, pbWwn[0], pbWwn[1], pbWwn[2], pbWwn[3], pbWwn[4], pbWwn[5], pbWwn[6], pbWwn[7], bRank, bMember,
              bDriveIndex);
}

// Acts only when the NVRAM pending flag or the rebuild work flag is set. For a degraded redundant
// rank, it resumes onto the target drive if it is present, and otherwise drops the rebuild and
// fails the drive. For a failed rank, it posts which members of the redundancy set remain. It then
// clears the rebuild state.
void ResumeRebuild(APPLY_STATE& a, uint8_t bRankCount) {
    if (bGetNvramRebuildPendingFlag() != TRUE && fGetRebuildWork() != TRUE) return;
    uint8_t abWwn[8];
    GetRebuildTargetWwn(abWwn);
    const uint8_t r = bGetRebuildRank();
    const uint8_t d = bGetRebuildRecordByte(0);
    const bool fConfigured = r < bRankCount;
    // A finished rebuild whose member is in service here waits for the
    // commit that saves it: that commit's end lets go of the record.
    if (fIsRebuildCommitWaiting() == TRUE && fConfigured && d < MAX_RANK_MEMBERS &&
        bGetRankMemberFlags(r, d) == MEMBER_FLAGS_IN_SERVICE) {
        return;
    }
    if (fConfigured && bGetRankOperationState(r) == RANK_STATE_DEGRADED && bGetRankRaidLevel(r) != RAID_LEVEL_0) {
        uint8_t bTarget = 0xFF;
        if (pFindSASAddressInList(pGetDriveAddressList(), abWwn, &bTarget, FALSE) != nullptr) {
            // A return of 255 leaves the rebuild state and flags as they are.
            if (ResumeRebuildFromNvram(bTarget, 0xFF) == 255) return;
        } else {
            SetRebuildWork(FALSE);
            SetNvramRebuildPendingFlag(FALSE);
            PostWwnEvent(EVENT_REBUILD_TARGET_MISSING, abWwn, r, d, bGetRebuildTargetLoopId());
            AddFailedDriveWwn(abWwn, a.psImage, FAILURE_TIMEOUT_COMMAND, FAILURE_TIMEOUT_SENSE, 0, 0, bGetDriveIndexOfWWN(abWwn));
            a.fImageChanged = true;
        }
    }
    if (fConfigured && bGetRankOperationState(r) == RANK_STATE_FAILED && bGetRankRaidLevel(r) != RAID_LEVEL_0 &&
        d < MAX_RANK_MEMBERS) {
        const RANK_RECORD& sRank = *pGetRankRecord(r);
        uint8_t bFirst = 0;
        uint8_t bCount = sRank.bDriveCount;
        // RAID 10 checks only the mirror partner d^1. For RAID 50, a failed member d=6 with 8
        // drives and 2 sub-ranks gives the group 4..7, so members 4, 5 and 7 are reported.
        if (sRank.bRaidLevel == RAID_LEVEL_10) {
            bFirst = d ^ 1;
            bCount = 1;
        } else if (sRank.bRaidLevel == RAID_LEVEL_50 && sRank.bSubRankCount != 0) {
            bCount = static_cast<uint8_t>(sRank.bDriveCount / sRank.bSubRankCount);
            bFirst = static_cast<uint8_t>((d / bCount) * bCount);
        }
        bool fPosted = false;
        for (uint8_t m = bFirst; m < bFirst + bCount && m < sRank.bDriveCount; m++) {
            if (m == d || sRank.abMemberFlags[m] == 0) continue;
            const uint8_t* pbWwn = a.psImage->asRank[r].aabMemberWwn[m];
            PostWwnEvent(EVENT_MEMBER_NOT_REDUNDANT, pbWwn, r, m, bGetDriveIndexOfWWN(pbWwn));
            fPosted = true;
        }
        if (!fPosted) PostEvent(EVENT_NO_REDUNDANT_MEMBER, r, d);
    }
    ResetRebuildState();
    SetRebuildWork(FALSE);
    SetNvramRebuildPendingFlag(FALSE);
}

// Byte 0 must be TRUE, and bytes 4 and 5 hold the logical drive number in little-endian order. For
// example, 0x12 and 0x00 give drive 18. 0xFFFF and unavailable drives are skipped.
void MarkSnapshots(const CONFIG_IMAGE* psImage) {
    for (uint32_t i = 0; i < SNAPSHOT_SETS_CHECKED; i++) {
        const uint8_t* pb = psImage->asSnapshotSet[i].abData;
        const uint16_t wLd = static_cast<uint16_t>(pb[4] | (pb[5] << 8));
        if (pb[0] != TRUE || wLd == 0xFFFF || bGetLogicalDriveState(wLd) == LD_STATE_UNAVAILABLE) continue;
        if (fLdHasSnapshots(wLd, FALSE) == TRUE) SetLogicalDriveHasSnapshots(wLd, TRUE);
    }
}

// Runs after the rank pass. Any logical drive with a segment on a rank that is not degraded,
// optimal or expanding becomes unavailable, including ranks beyond the count that were just set
// failed. Negative or out-of-range drive numbers are skipped.
void MarkDrivesOfFailedArrays() {
    const SEGMENT_MAP* psMap = pGetSegmentMap();
    for (uint32_t i = 0; i < psMap->dEntryCount; i++) {
        const SEGMENT_MAP_ENTRY& sEntry = psMap->asEntry[i];
        if (sEntry.wLd < 0 || static_cast<uint16_t>(sEntry.wLd) >= wGetLogicalDriveCount()) continue;
        const uint8_t bState = bGetRankOperationState(static_cast<uint8_t>(sEntry.wRank));
        if (bState == RANK_STATE_DEGRADED || bState == RANK_STATE_OPTIMAL || bState == RANK_STATE_EXPANDING) continue;
        SetLogicalDriveState(static_cast<uint16_t>(sEntry.wLd), LD_STATE_UNAVAILABLE);
        NotifyLdUnavailable(static_cast<uint16_t>(sEntry.wLd));
    }
}

void UpdateDriveLoopFlags(bool fMemberFound) {
    SetDriveLoopAvailable(3, TRUE);
    SetEventMaskBit(EVENT_DRIVE_PATH3, FALSE);
    // Loop 4 is marked unavailable only when some member was found and port 4's loop state reads
    // 0xFF. The event is posted unless NVRAM option 0 is set.
    if (fMemberFound && bGetPortLoopState(4) == 0xFF) {
        if (fIsNvramOption0Set() != TRUE) PostEvent(EVENT_DRIVE_PATH4);
        SetDriveLoopAvailable(4, FALSE);
    } else {
        SetDriveLoopAvailable(4, TRUE);
        SetEventMaskBit(EVENT_DRIVE_PATH4, FALSE);
    }
}

}  // namespace

// The order matters. Settings come before the TQM hand-off. The address list is built before
// JudgeRank. Rank states are settled before the resumes and before MarkDrivesOfFailedArrays. The
// commit is requested after every image edit. The second parameter is ignored, and the return is
// always 0xFF.
uint8_t ApplyStoredSettings(uint8_t fSaveOnSlotChange, uint8_t) {
    CONFIG_IMAGE* psImage = pGetConfigImage();
    // fCopiesRead is captured before ForgetDriveCopies runs later in this apply.
    APPLY_STATE a{psImage, s_fStartOfDayApply == TRUE, false, false, fAreDriveCopiesKnown() == TRUE};

    // 1-2: counts and settings.
    const uint8_t bRankCount = static_cast<uint8_t>(dClampedRankCount(psImage));
    SetRankCount(bRankCount);
    const uint32_t dGenerationOffset = NVRAM_OFFSET(abJournalGeneration);
    // Compares the generation that the last apply wrote to NVRAM with the image's generation.
    // ResumeStripeInitialisation uses this match.
    const bool fNvramTie = dNvramReadLE32(dGenerationOffset) == psImage->sHeader.dGeneration;
    // The applies before the main loop runs are those of the start of day:
    // the background jobs the NVRAM recorded are resumed, not started anew.
    const bool fBeforeMainLoop = a.fStartOfDay || fIsInitializationComplete() != TRUE;
    if (fBeforeMainLoop) CheckNvramJournalGeneration(psImage);
    if (bRankCount == 0) {
        SetConfigValid(FALSE);
        SetNoArraySettings();
    } else {
        SetConfigValid(TRUE);
        DeriveSettings(psImage);
    }
    SetFixedOptions();

    // 3-5: hand-offs, address list, segment map.
    ApplyTqmSettings(&s_sSettings.sTqmSettings);
    BuildSASAddressList(pGetDriveAddressList());
    if (a.fStartOfDay) s_bSasDeviceCountAtStart = bGetSASDeviceCount();
    const bool fMaster = fIsMasterController() == TRUE;
    s_fUpsRequired = FALSE;
    if (bRankCount == 0) {
        s_sSettings.fCacheFlushArray = FALSE;
        s_sSettings.bCacheFlushArray = 0xFF;
    } else {
        DeriveCacheFlushArray(psImage);
    }
    BuildLdFreeSpaceMap(psImage, TRUE, pGetSegmentMap());

    // 6-7: the array pass.
    for (uint8_t r = 0; r < bRankCount; r++) {
        JudgeRank(a, r, true);
        // The UPS flag is taken after JudgeRank, from the record it derived.
        if (pGetRankRecord(r)->bCachePolicy & POLICY_UPS) s_fUpsRequired = TRUE;
        EvaluateRankCachePolicy(r);
    }
    if (psImage->sHeader.fExpansionActive == TRUE) {
        // The expansion rank is judged as not configured, so it posts no member events and
        // requests no save.
        JudgeRank(a, EXPANSION_RANK, false);
        EvaluateRankCachePolicy(EXPANSION_RANK);
    }
    // Ranks beyond the count are failed with no segments. This makes MarkDrivesOfFailedArrays take
    // their logical drives out of service.
    for (uint8_t r = bRankCount; r < MAX_RANKS; r++) {
        SetRankOperationState(r, RANK_STATE_FAILED);
        pGetRankRecord(r)->wSegmentCount = 0;
    }
    // What the copies said is in the image now; later applies judge by it.
    ForgetDriveCopies();

    // 8-10: background jobs that were running.
    ResumeExpansion(a, fMaster);
    ResumeStripeInitialisation(fBeforeMainLoop, fMaster, fNvramTie, bRankCount);
    ResumeRebuild(a, bRankCount);

    // 11-12: drive tables and bad blocks.
    const uint8_t bOldSlotCount = bGetSpareDriveTableCount();
    BuildHotSpareTableSas(psImage, pGetDriveAddressList());
    BuildDriveSlotTableSas(pGetDriveAddressList(), FALSE);
    // A save on a spare-table change needs a valid configuration, a later apply, and the caller's
    // fSaveOnSlotChange.
    if (bGetSpareDriveTableCount() != bOldSlotCount && fIsConfigValid() == TRUE && !a.fStartOfDay &&
        fSaveOnSlotChange == TRUE)
        s_fSaveRequest = TRUE;
    BuildBadBlockTables(psImage);
    if (a.fStartOfDay && fMakeUnsavedBadBlockChangesAgain(psImage) == TRUE) s_fSaveRequest = TRUE;

    // 13-16: logical drives.
    uint8_t fLdSave = FALSE;
    uint8_t fLdChanged = FALSE;
    BuildLogicalDriveTable(psImage, FALSE, &fLdSave, &fLdChanged);
    if (fLdSave == TRUE) s_fSaveRequest = TRUE;
    if (fLdChanged == TRUE) a.fImageChanged = true;
    MarkSnapshots(psImage);
    RebuildHostLunVisibility();
    MarkDrivesOfFailedArrays();
    // On the first logical drive whose state differs from its previous state, the link flag is
    // raised on all six host port codes, then the scan stops.
    if (!a.fStartOfDay) {
        for (uint16_t l = 0; l < MAX_LDS; l++) {
            if (bGetLogicalDriveState(l) == bGetPreviousLogicalDriveState(l)) continue;
            for (uint8_t bPort : {PORT_CODE_FC_HOST_1, PORT_CODE_FC_HOST_2, PORT_CODE_FC_TABLE_1, PORT_CODE_FC_TABLE_2,
                                  PORT_CODE_SAS_HOST_1, PORT_CODE_SAS_HOST_2}) {
                SetHostPortLinkFlag(bPort, TRUE);
            }
            break;
        }
    }

    // 17-18: single controller mode and the commit.
    if (psImage->sHeader.fSingleControllerMode == TRUE && fIsDualControllerActive() == TRUE && fMaster) {
        psImage->sHeader.fSingleControllerMode = FALSE;
        s_fSaveRequest = TRUE;
    }
    if ((a.fImageChanged && fMaster) || s_fSaveRequest == TRUE) {
        // The save request stays TRUE unless this is a start-of-day apply with an invalid
        // configuration. For example, a start-of-day bad-block re-apply on a master in dual start
        // with an unchanged image asks for a same-generation commit.
        s_fSaveRequest = ToFlag(!(a.fStartOfDay && fIsConfigValid() != TRUE));
        const bool fSameGeneration = a.fStartOfDay && !a.fImageChanged && fMaster && fGetDualStartFlag() == TRUE;
        RequestConfigUpdate(fSameGeneration ? REQUESTER_COMMIT_SAME_GENERATION : REQUESTER_COMMIT);
    }

    // 19-24: follow-ups.
    if (fMaster && fIsSASFailbackInProgress() != TRUE) fRequestDriveRescan();
    InitReadAheadBuffers();
    if (fMaster && (s_sSettings.fAutoRebuild == TRUE || s_sSettings.fAutoHotSpare == TRUE)) SetRebuildCheckPending(TRUE);
    UpdateDriveLoopFlags(a.fMemberFound);
    bUpdatePartnerMissingIndicator();
    // At start of day, the generation is written only when the heartbeat request flag is set. The
    // value written is what fNvramTie compares on the next apply.
    if (!a.fStartOfDay || fGetHeartbeatRequestFlag() == TRUE) NvramWriteLE32(dGenerationOffset, psImage->sHeader.dGeneration);

    // 25-28: reservations, data services, power management, write path.
    (void)fReconcilePersistentReservations(psImage);
    const uint32_t dPrRecords = dClampedPrRecordCount(psImage);
    for (uint32_t i = 0; i < dPrRecords; i++) RestorePersistentReservation(&psImage->asPrRecord[i]);
    StartDataServicesFromImage(psImage);
    LoadSaveAPMConfig(psImage->abPowerSettings, psImage->sHeader.fPowerManagementSet);
    bStartAPM();
    RefreshHostLunTable();
    // The sort lists follow the logical drives as they now are.
    SetWriteSortEnabled(fIsWriteSortWanted());
    // Clearing the flag here limits the start-of-day behaviour to this single apply.
    s_fStartOfDayApply = FALSE;
    return 0xFF;
}

void SetStartOfDayApply(uint8_t f) { s_fStartOfDayApply = f; }
uint8_t fGetStartOfDayApply() { return s_fStartOfDayApply; }
// This writes the same flag as the save request, so a TRUE set here makes the next apply request a
// commit.
void SetConfigApplyOption(uint8_t f) { s_fSaveRequest = f; }
uint8_t fGetConfigApplyOption() { return s_fSaveRequest; }

// Write sorting is wanted only when neither cache setting 20d nor the aging priority setting is
// TRUE.
uint8_t fIsWriteSortWanted() {
    return ToFlag(bGetCacheSetting20d() != TRUE && fGetAgingPrioritySetting() != TRUE);
}

// For codes 1 and 2, the byte is returned only when its high bit is set and its low seven bits are
// at most 125. For example, 0x85 returns 0x85, while 0x05 and 0xFF return 0. Codes 49/113 and
// 50/114 return the low four bits.
uint8_t bGetHostPortHardAddress(uint8_t bPort) {
    if (bPort == 1 || bPort == 2) {
        const uint8_t b = s_sSettings.abHardAddress[bPort - 1];
        return ((b & 0x80) && (b & 0x7F) <= 125) ? b : 0;
    }
    if (bPort == 49 || bPort == 113) return s_sSettings.abHardAddress[0] & 0x0F;
    if (bPort == 50 || bPort == 114) return s_sSettings.abHardAddress[1] & 0x0F;
    return 0;
}
uint16_t wGetControllerLun() { return s_sSettings.wControllerLun; }
uint8_t fGetAutoRebuild() { return s_sSettings.fAutoRebuild; }
// Always 0, regardless of the stored configuration.
uint8_t bGetHostPortMode() { return 0; }
uint8_t bGetRebuildPriority() { return s_sSettings.bRebuildPriority; }
uint8_t bGetInitPriority() { return s_sSettings.bInitPriority; }
uint8_t fGetWriteBackWithoutPartner() { return s_sSettings.fWriteBackWithoutPartner; }
uint8_t fGetVerifyEnabled() { return s_sSettings.fVerifyEnabled; }
uint8_t fGetAutoHotSpare() { return s_sSettings.fAutoHotSpare; }
uint8_t fGetDiskIoModuleUpdateFlag() { return s_sSettings.fDiskIoModuleUpdate; }
uint8_t fGetDifferentNodeName() { return s_sSettings.fDifferentNodeName; }
// The different node name is port 2's variant WWN.
uint8_t fGetPort2WwnVariant() { return s_sSettings.fDifferentNodeName; }
namespace {

// Port 2 by any of its codes; every other code reads port 1.
uint8_t bSettingIndex(uint8_t bPort) { return bHostPortOfCode(bPort) == 2 ? 1 : 0; }

}  // namespace

uint8_t bGetHostPortConnectionSetting(uint8_t bPort) { return s_sSettings.abConnection[bSettingIndex(bPort)]; }
uint8_t bGetHostPortSpeedSetting(uint8_t bPort) { return s_sSettings.abSpeed[bSettingIndex(bPort)]; }
// Only codes 49 and 50 read the setting; every other code gets TRUE.
uint8_t fGetHostPortOptionB(uint8_t bPort) {
    if (bPort == 49) return s_sSettings.afOptionB[0];
    if (bPort == 50) return s_sSettings.afOptionB[1];
    return TRUE;
}
uint8_t fGetExpansionGeometry() { return s_sSettings.fExpansionGeometry; }
uint8_t fGetMultipleStripeAccess() { return s_sSettings.fMultipleStripeAccess; }
// Returns the inverse of the stored flag.
uint8_t fGetCacheFlushCommandDisabled() { return s_sSettings.fCacheFlushCommand == TRUE ? FALSE : TRUE; }
uint8_t bGetSpcLevel() { return s_sSettings.bSpcLevel; }
void GetTqmSettings(TQM_SETTINGS* psBlock) { *psBlock = s_sSettings.sTqmSettings; }
// Writes 0xFF to the rank when no cache flush array is set, so callers can read the rank without
// checking the flag first.
uint8_t fGetCacheFlushArray(uint8_t* pbRank) {
    *pbRank = s_sSettings.fCacheFlushArray == TRUE ? s_sSettings.bCacheFlushArray : 0xFF;
    return s_sSettings.fCacheFlushArray == TRUE ? TRUE : FALSE;
}
uint8_t fGetUpsRequired() { return s_fUpsRequired; }
// One-based. For example, index 2 reads s_abApplyOption[1], and indexes 0 or 11 return FALSE.
uint8_t fGetApplyOption(uint8_t bIndex) { return (bIndex >= 1 && bIndex <= 10) ? s_abApplyOption[bIndex - 1] : FALSE; }
uint8_t fGetActiveActiveOption() { return s_fActiveActiveOption; }
uint8_t bGetCacheSetting206() { return s_bCacheSetting206; }
void SetCacheSetting206(uint8_t b) { s_bCacheSetting206 = b; }
uint8_t bGetCacheSetting207() { return s_bCacheSetting207; }
void SetCacheSetting207(uint8_t b) { s_bCacheSetting207 = b; }
uint8_t fGetCacheSetting208() { return s_bCacheSetting208; }
void SetCacheSetting208(uint8_t b) { s_bCacheSetting208 = b; }
uint8_t bGetCacheSetting209() { return s_bCacheSetting209; }
void SetCacheSetting209(uint8_t b) { s_bCacheSetting209 = b; }
uint8_t fGetSystemModeLatch() { return s_fSystemModeLatch; }
void SetSystemModeLatch(uint8_t f) { s_fSystemModeLatch = f; }
// The overload without an argument always latches TRUE.
void SetSystemModeLatch() { s_fSystemModeLatch = TRUE; }

}  // namespace fw
