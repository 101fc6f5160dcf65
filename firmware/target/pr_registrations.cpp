// The tables of the persistent reservations.
#include "target/pr_registrations.h"

#include <algorithm>
#include <cstring>

#include "config/config_commit.h"
#include "config/config_flags.h"
#include "config/config_image.h"
#include "config/config_phase.h"
#include "config/host_port_tables.h"
#include "config/ld_table.h"
#include "executive/system_state.h"
#include "executive/types.h"
#include "fc/ql_mailbox_commands.h"
#include "hw/host_interface.h"
#include "hw/scsi.h"

namespace fw {

namespace {

// Marks a logical drive that no longer has a place. RemapLun yields it for an index with no new
// place, and fReconcilePersistentReservations empties every record left holding it.
constexpr uint16_t NO_LUN = 0xFFFF;
constexpr uint8_t NAME_CACHE_SLOTS = 64;
// The one port name every initiator is given when the host interface is embedded.
// fGetInitiatorPortName returns it without looking anything up or caching it.
constexpr uint8_t EMBEDDED_PORT_NAME[8] = {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67};

// One reserved flag and one type per logical drive, indexed by the drive number below PR_LUNS. A
// released drive has the flag FALSE and the type PR_EMPTY_FIELD.
struct PR_RESERVATION {
    uint8_t afReserved[PR_LUNS];
    uint8_t abType[PR_LUNS];
};

// A port name learnt for one initiator number on one port code.
struct NAME_CACHE_ENTRY {
    uint8_t fValid;
    uint8_t bPortCode;
    uint16_t wInitiator;
    uint8_t abName[8];
};

// Slots below s_wRegistrationsUsed may be valid or empty. psAddPrRegistration reuses an empty one
// before it raises the mark, and nothing here lowers the mark.
PR_REGISTRATION s_asRegistration[PR_REGISTRATION_SLOTS];
uint16_t s_wRegistrationsUsed;          // the area's high-water mark
PR_RESERVATION s_sReservation;
// Recomputed by CountReserved after each change to the reserved flags, so
// fIsAnyPersistentReservation needs no scan.
uint16_t s_wReservedLuns;
// Raised by IncrementPrGeneration. LoadPrAreaFromBuffer only ever raises it, never lowers it.
uint32_t s_dGeneration;
// Chooses which drives' registrations wBuildCopy puts into the image copy.
uint8_t s_afAptpl[PR_LUNS];
PR_ATTENTION s_asAttention[PR_ATTENTION_SLOTS];
// One byte per port index 0 and 1. It is TRUE while any valid attention names that index, and is
// rebuilt after every change to s_asAttention.
uint8_t s_afAttentionPending[2];
NAME_CACHE_ENTRY s_asNames[NAME_CACHE_SLOTS];
// The cache slot the next learnt name overwrites. Slots are reused round robin, so the oldest
// entry goes first.
uint8_t s_bNextName;
// The identifier of each logical drive at the last apply.
uint8_t s_aabIdentity[PR_LUNS][16];
uint16_t s_wIdentities;
// FALSE until the first reconcile. That first call only records the drive identifiers and remaps
// nothing.
uint8_t s_fIdentitiesKnown = FALSE;
// The copy as the image should hold it, built before it is compared.
PR_RECORD s_asCopy[MAX_PR_RECORDS];

bool IsZero(const uint8_t* pb, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (pb[i] != 0) return false;
    return true;
}

// The slot's link is kept because links belong to slot positions and only Relink rewrites them.
// Everything else becomes PR_EMPTY_FIELD, except the flag, key, name and reserved bytes, which
// become FALSE or zero.
void EmptyRegistration(PR_REGISTRATION* ps) {
    const uint32_t dLink = ps->dLink;
    std::memset(ps, PR_EMPTY_FIELD, sizeof(*ps));
    ps->fValid = FALSE;
    std::memset(ps->abKey, 0, sizeof(ps->abKey));
    std::memset(ps->abPortName, 0, sizeof(ps->abPortName));
    std::memset(ps->abReserved, 0, sizeof(ps->abReserved));
    ps->dLink = dLink;
}

void EmptyAttention(PR_ATTENTION* ps) {
    std::memset(ps, PR_EMPTY_FIELD, sizeof(*ps));
    ps->fValid = FALSE;
}

// The records in use are chained in area order; the last one's link is 0.
void Relink() {
    // Each link is the index of the next slot, and the last link is 0. Example: with three slots
    // used, the links are 1, 2, 0. LoadPrAreaFromBuffer on the partner stops its walk at the 0.
    for (uint16_t i = 0; i < s_wRegistrationsUsed; i++) {
        s_asRegistration[i].dLink = i + 1u < s_wRegistrationsUsed ? i + 1u : 0;
    }
}

// Each target port is one of its own: a registration, and the attention
// posted to its registrant, belong to the nexus through the port it names.
bool SameNexus(const uint8_t* pbPortName, uint16_t wLun, uint8_t bPortIndex, uint8_t bController,
               const PR_NEXUS& s) {
    // All four parts must agree. The same initiator name on another drive, port index or
    // controller is another nexus.
    return wLun == s.wLun && bPortIndex == s.bPortIndex && bController == s.bController &&
           std::memcmp(pbPortName, s.abPortName, 8) == 0;
}

bool Matches(const PR_REGISTRATION& r, const PR_NEXUS& s) {
    return r.fValid == TRUE && SameNexus(r.abPortName, r.wLun, r.bPortIndex, r.bController, s);
}

void RecomputeAttentionBytes() {
    s_afAttentionPending[0] = s_afAttentionPending[1] = FALSE;
    for (const PR_ATTENTION& s : s_asAttention) {
        // An attention naming a port index of 2 or more sets no pending byte.
        if (s.fValid == TRUE && s.bPortIndex < 2) s_afAttentionPending[s.bPortIndex] = TRUE;
    }
}

void CountReserved() {
    s_wReservedLuns = 0;
    for (uint16_t w = 0; w < PR_LUNS; w++)
        if (s_sReservation.afReserved[w] == TRUE) s_wReservedLuns++;
}

NAME_CACHE_ENTRY* psCachedName(uint8_t bPortCode, uint16_t wInitiator) {
    for (NAME_CACHE_ENTRY& s : s_asNames) {
        if (s.fValid == TRUE && s.bPortCode == bPortCode && s.wInitiator == wInitiator) return &s;
    }
    return nullptr;
}

// The login tables list initiator numbers below 255; a higher handle (or
// one the table has not caught up with) is asked of the host chip.
bool LookUpName(uint8_t bPortCode, uint16_t wInitiator, uint8_t* pbName) {
    // Port codes 1 and 2 ask the host chip first. An all-zero name counts as no answer and falls
    // through to the login table.
    const bool fFibre = bPortCode == 1 || bPortCode == 2;
    if (fFibre && bQLGetPortName(bPortCode, wInitiator, TRUE, pbName, nullptr) == STATUS_OK && !IsZero(pbName, 8)) {
        return true;
    }
    // The login table is only asked for numbers below HOST_PORT_INITIATORS, which also keeps the
    // cast to uint8_t from cutting the number.
    return wInitiator < HOST_PORT_INITIATORS &&
           GetHostPortPortName(bPortCode, static_cast<uint8_t>(wInitiator), pbName) == STATUS_OK && !IsZero(pbName, 8);
}

// The records the image should hold: every registration of an APTPL
// logical drive, each of its own target port.
uint16_t wBuildCopy() {
    // Zeroed first so that the unused tail is the same on every build; fPrImageCopyDiffers
    // compares the whole array, tail included.
    std::memset(s_asCopy, 0, sizeof(s_asCopy));
    uint16_t wCount = 0;
    for (const PR_REGISTRATION& r : s_asRegistration) {
        if (r.fValid != TRUE || r.wLun >= PR_LUNS || s_afAptpl[r.wLun] != TRUE) continue;
        PR_REGISTRATION sRecord = r;
        // The flag tells RestorePersistentReservation to rebuild the record for its own controller
        // only. A record without the flag is rebuilt on both controllers.
        sRecord.bController |= PR_RECORD_ONE_TARGET_PORT;
        // Only the first PR_IMAGE_RECORD_BYTES of each registration go into the image record.
        std::memcpy(&s_asCopy[wCount++], &sRecord, PR_IMAGE_RECORD_BYTES);
    }
    return wCount;
}

// The nexuses the last removals took (PREEMPT AND ABORT ends their tasks).
PR_NEXUS s_asRemoved[PR_REGISTRATION_SLOTS];
uint16_t s_wRemoved;

// Example: if the drive at place 3 now sits at place 1, then pwNew[3] is 1 and a wLun of 3 becomes
// 1. A wLun at or above PR_LUNS becomes NO_LUN.
void RemapLun(uint16_t* pwLun, const uint16_t* pwNew) { *pwLun = *pwLun < PR_LUNS ? pwNew[*pwLun] : NO_LUN; }

}  // namespace

void InitPrTables() {
    for (PR_REGISTRATION& s : s_asRegistration) {
        // The link is cleared first because EmptyRegistration keeps whatever link the slot already
        // holds.
        s.dLink = 0;
        EmptyRegistration(&s);
    }
    s_wRegistrationsUsed = 0;
    // Every reservation byte is filled with PR_EMPTY_FIELD and then the flags are set FALSE, so
    // each type starts as PR_EMPTY_FIELD, just as after a release.
    std::memset(&s_sReservation, PR_EMPTY_FIELD, sizeof(s_sReservation));
    std::memset(s_sReservation.afReserved, FALSE, sizeof(s_sReservation.afReserved));
    s_wReservedLuns = 0;
    s_dGeneration = 0;
    std::memset(s_afAptpl, FALSE, sizeof(s_afAptpl));
    for (PR_ATTENTION& s : s_asAttention) EmptyAttention(&s);
    RecomputeAttentionBytes();
    std::memset(s_asNames, 0, sizeof(s_asNames));
    s_bNextName = 0;
    s_fIdentitiesKnown = FALSE;
    s_wIdentities = 0;
}

// A cache hit answers without a lookup. A miss that the lookup answers is cached in the
// round-robin slot. FALSE is returned only when neither the chip nor the login table gives a
// non-zero name.
uint8_t fGetInitiatorPortName(uint8_t bPortCode, uint16_t wInitiator, uint8_t* pbName) {
    if (bGetHostInterfaceType() == HOST_INTERFACE_EMBEDDED) {
        std::memcpy(pbName, EMBEDDED_PORT_NAME, 8);
        return TRUE;
    }
    if (const NAME_CACHE_ENTRY* ps = psCachedName(bPortCode, wInitiator)) {
        std::memcpy(pbName, ps->abName, 8);
        return TRUE;
    }
    if (!LookUpName(bPortCode, wInitiator, pbName)) return FALSE;
    NAME_CACHE_ENTRY& s = s_asNames[s_bNextName];
    // Example: after slot 63 the next slot is 0.
    s_bNextName = static_cast<uint8_t>((s_bNextName + 1) % NAME_CACHE_SLOTS);
    s = NAME_CACHE_ENTRY{TRUE, bPortCode, wInitiator, {}};
    std::memcpy(s.abName, pbName, 8);
    return TRUE;
}

// Clears every entry for the pair, including entries that were already invalid.
void ForgetInitiatorPortName(uint8_t bPortCode, uint16_t wInitiator) {
    for (NAME_CACHE_ENTRY& s : s_asNames) {
        if (s.bPortCode == bPortCode && s.wInitiator == wInitiator) s.fValid = FALSE;
    }
}

// A scan lists the hosts now on the port: a name learnt for an initiator
// number that the list gives to another host now, or to none, is learnt
// again, so that a host that took over a number (its login came without
// the last one's logout) is not taken for the one before it and does not
// act with its registrations.
void RecheckInitiatorPortNames(uint8_t bPortCode, const HOST_PORT_RECORD* psRecord) {
    // With no record the list counts as empty, so every cached name on the port is forgotten. The
    // count is held to the size of the record's list.
    const uint8_t bCount = psRecord == nullptr ? 0 : std::min<uint8_t>(psRecord->bInitiatorCount, HOST_PORT_INITIATORS);
    for (NAME_CACHE_ENTRY& s : s_asNames) {
        if (s.fValid != TRUE || s.bPortCode != bPortCode) continue;
        bool fListed = false;
        for (uint8_t i = 0; i < bCount && !fListed; ++i) {
            const HOST_INITIATOR& sListed = psRecord->asInitiator[i];
            // An entry stays valid only when both the number and the name are listed together.
            fListed = sListed.bId == s.wInitiator && std::memcmp(sListed.abPortName, s.abName, 8) == 0;
        }
        if (!fListed) s.fValid = FALSE;
    }
}

void ForgetInitiatorPortNames(uint8_t bPortCode) {
    for (NAME_CACHE_ENTRY& s : s_asNames) {
        if (s.bPortCode == bPortCode) s.fValid = FALSE;
    }
}

PR_REGISTRATION* psFindPrRegistration(const PR_NEXUS& s) {
    for (uint16_t i = 0; i < s_wRegistrationsUsed; i++) {
        if (Matches(s_asRegistration[i], s)) return &s_asRegistration[i];
    }
    return nullptr;
}

// Returns the first match in area order. Keys are not unique, so several nexuses on one drive may
// share a key.
PR_REGISTRATION* psFindPrRegistrationByKey(uint16_t wLun, const uint8_t* pbKey) {
    for (uint16_t i = 0; i < s_wRegistrationsUsed; i++) {
        PR_REGISTRATION& r = s_asRegistration[i];
        if (r.fValid == TRUE && r.wLun == wLun && std::memcmp(r.abKey, pbKey, 8) == 0) return &r;
    }
    return nullptr;
}

// Iterates the valid registrations: pass nullptr to get the first, then each previous result to
// get the next. psAfter must point into s_asRegistration. nullptr marks the end.
PR_REGISTRATION* psNextPrRegistration(const PR_REGISTRATION* psAfter) {
    for (uint16_t i = psAfter == nullptr ? 0 : static_cast<uint16_t>(psAfter - s_asRegistration + 1);
         i < s_wRegistrationsUsed; i++) {
        if (s_asRegistration[i].fValid == TRUE) return &s_asRegistration[i];
    }
    return nullptr;
}

uint16_t wCountPrRegistrations(uint16_t wLun) {
    uint16_t wCount = 0;
    for (uint16_t i = 0; i < s_wRegistrationsUsed; i++) {
        if (s_asRegistration[i].fValid == TRUE && s_asRegistration[i].wLun == wLun) wCount++;
    }
    return wCount;
}

// Does not check for an existing registration of the nexus. RestorePersistentReservation and
// LoadPrAreaFromBuffer look one up first. Returns nullptr only when every slot up to
// PR_REGISTRATION_SLOTS is valid.
PR_REGISTRATION* psAddPrRegistration(const PR_NEXUS& s, const uint8_t* pbKey) {
    PR_REGISTRATION* ps = nullptr;
    for (uint16_t i = 0; i < s_wRegistrationsUsed && ps == nullptr; i++) {
        if (s_asRegistration[i].fValid != TRUE) ps = &s_asRegistration[i];
    }
    if (ps == nullptr) {
        if (s_wRegistrationsUsed >= PR_REGISTRATION_SLOTS) return nullptr;
        ps = &s_asRegistration[s_wRegistrationsUsed++];
        // Raising the mark changes which slot is last, so the chain is rebuilt.
        Relink();
    }
    // A new registration is neither holder nor owner and has type 0, even if the drive is
    // reserved.
    ps->fValid = TRUE;
    ps->fOwner = FALSE;
    std::memcpy(ps->abKey, pbKey, 8);
    std::memcpy(ps->abPortName, s.abPortName, 8);
    ps->wLun = s.wLun;
    ps->bController = s.bController;
    ps->bPortIndex = s.bPortIndex;
    ps->fHolder = FALSE;
    ps->bType = 0;
    return ps;
}

void RemovePrRegistration(PR_REGISTRATION* ps) { EmptyRegistration(ps); }

// Removes every valid registration on the drive except psExcept. A null key matches all keys, and
// a reason of 0 posts no attention.
void RemovePrRegistrations(uint16_t wLun, const uint8_t* pbKey, uint8_t bReason, const PR_REGISTRATION* psExcept) {
    for (uint16_t i = 0; i < s_wRegistrationsUsed; i++) {
        PR_REGISTRATION& r = s_asRegistration[i];
        if (r.fValid != TRUE || r.wLun != wLun || &r == psExcept) continue;
        if (pbKey != nullptr && std::memcmp(r.abKey, pbKey, 8) != 0) continue;
        // Posted before the slot is emptied, because PostPrAttention copies the nexus out of the
        // record.
        if (bReason != 0) PostPrAttention(&r, bReason);
        // Once PR_REGISTRATION_SLOTS nexuses are listed, later removals still happen but are not
        // listed.
        if (s_wRemoved < PR_REGISTRATION_SLOTS) {
            PR_NEXUS& sRemoved = s_asRemoved[s_wRemoved++];
            std::memcpy(sRemoved.abPortName, r.abPortName, 8);
            sRemoved.wLun = r.wLun;
            sRemoved.bPortIndex = r.bPortIndex;
            sRemoved.bController = r.bController;
        }
        EmptyRegistration(&r);
    }
}

void ForgetRemovedPrNexuses() { s_wRemoved = 0; }
uint16_t wCountRemovedPrNexuses() { return s_wRemoved; }
const PR_NEXUS* psRemovedPrNexus(uint16_t w) { return w < s_wRemoved ? &s_asRemoved[w] : nullptr; }

void PostPrAttentionToOthers(uint16_t wLun, uint8_t bReason, const PR_REGISTRATION* psExcept) {
    for (uint16_t i = 0; i < s_wRegistrationsUsed; i++) {
        const PR_REGISTRATION& r = s_asRegistration[i];
        if (r.fValid == TRUE && r.wLun == wLun && &r != psExcept) PostPrAttention(&r, bReason);
    }
}

// Touches every valid registration on the drive. Clearing the holder flag also clears owner and
// type, while setting it leaves fOwner as it was.
void SetPrHolders(uint16_t wLun, uint8_t bType, uint8_t fHolder) {
    for (uint16_t i = 0; i < s_wRegistrationsUsed; i++) {
        PR_REGISTRATION& r = s_asRegistration[i];
        if (r.fValid != TRUE || r.wLun != wLun) continue;
        r.fHolder = fHolder;
        r.bType = fHolder == TRUE ? bType : 0;
        if (fHolder != TRUE) r.fOwner = FALSE;
    }
}

uint8_t fIsPrReserved(uint16_t wLun) { return wLun < PR_LUNS ? s_sReservation.afReserved[wLun] : FALSE; }
uint8_t bGetPrType(uint16_t wLun) { return wLun < PR_LUNS ? s_sReservation.abType[wLun] : 0; }

// Returns nothing for an unreserved drive or an all-registrants type. Otherwise it returns the
// first valid registration on the drive that is both holder and owner, or nothing if no such
// registration exists.
PR_REGISTRATION* psGetPrHolder(uint16_t wLun) {
    if (fIsPrReserved(wLun) != TRUE || IsPrAllRegistrants(bGetPrType(wLun))) return nullptr;
    for (uint16_t i = 0; i < s_wRegistrationsUsed; i++) {
        PR_REGISTRATION& r = s_asRegistration[i];
        if (r.fValid == TRUE && r.wLun == wLun && r.fHolder == TRUE && r.fOwner == TRUE) return &r;
    }
    return nullptr;
}

// Changes only the drive's flag and type. The holder flags of registrations are set separately.
void SetPrReservation(uint16_t wLun, uint8_t bType) {
    if (wLun >= PR_LUNS) return;
    s_sReservation.afReserved[wLun] = TRUE;
    s_sReservation.abType[wLun] = bType;
    CountReserved();
}

void ReleasePrReservation(uint16_t wLun) {
    if (wLun >= PR_LUNS) return;
    s_sReservation.afReserved[wLun] = FALSE;
    s_sReservation.abType[wLun] = PR_EMPTY_FIELD;
    // Releasing also strips holder, owner and type from every registration on the drive.
    SetPrHolders(wLun, 0, FALSE);
    CountReserved();
}

uint8_t fIsAnyPersistentReservation() { return ToFlag(s_wReservedLuns != 0); }

uint32_t dGetPrGeneration() { return s_dGeneration; }
void IncrementPrGeneration() { s_dGeneration++; }
uint8_t fGetPrAptpl(uint16_t wLun) { return wLun < PR_LUNS ? s_afAptpl[wLun] : FALSE; }
void SetPrAptpl(uint16_t wLun, uint8_t f) {
    // Any value other than TRUE is stored as FALSE.
    if (wLun < PR_LUNS) s_afAptpl[wLun] = f == TRUE ? TRUE : FALSE;
}

uint8_t fGetPrAttentionPendingByte(uint8_t bPortIndex) {
    return bPortIndex < 2 ? s_afAttentionPending[bPortIndex] : FALSE;
}

PR_ATTENTION* psFindPrAttention(const PR_NEXUS& s) {
    for (PR_ATTENTION& a : s_asAttention) {
        if (a.fValid == TRUE && SameNexus(a.abPortName, a.wLun, a.bPortIndex, a.bController, s)) return &a;
    }
    return nullptr;
}

// Takes the first free slot and does not check for an attention already waiting for the same
// nexus. When every slot is valid, nothing is posted.
void PostPrAttention(const PR_REGISTRATION* ps, uint8_t bReason) {
    for (PR_ATTENTION& a : s_asAttention) {
        if (a.fValid == TRUE) continue;
        a.fValid = TRUE;
        a.bReason = bReason;
        std::memcpy(a.abPortName, ps->abPortName, 8);
        a.bController = ps->bController;
        a.bPortIndex = ps->bPortIndex;
        a.wLun = ps->wLun;
        RecomputeAttentionBytes();
        return;
    }
}

void ClearPrAttention(PR_ATTENTION* ps) {
    EmptyAttention(ps);
    RecomputeAttentionBytes();
}

// Three reasons give ASC_PARAMETERS_CHANGED with qualifiers 3, 4 and 5. Any other reason, 0
// included, gives ASC_POWER_ON_RESET with qualifier 0.
void GetPrAttentionSense(uint8_t bReason, uint8_t* pbAsc, uint8_t* pbAscq) {
    switch (bReason) {
    case PR_ATTENTION_RESERVATIONS_PREEMPTED: *pbAsc = ASC_PARAMETERS_CHANGED; *pbAscq = 0x03; break;
    case PR_ATTENTION_RESERVATIONS_RELEASED: *pbAsc = ASC_PARAMETERS_CHANGED; *pbAscq = 0x04; break;
    case PR_ATTENTION_REGISTRATIONS_PREEMPTED: *pbAsc = ASC_PARAMETERS_CHANGED; *pbAscq = 0x05; break;
    default: *pbAsc = ASC_POWER_ON_RESET; *pbAscq = 0; break;
    }
}

// Refuses while a commit is running, so the image is not changed under it. Otherwise it rewrites
// every record and the count in the memory image, but does not start a commit itself.
uint8_t fWritePrImageCopy() {
    if (fIsConfigCommitInProgress() == TRUE) return FALSE;
    CONFIG_IMAGE* psImage = pGetConfigImage();
    const uint16_t wCount = wBuildCopy();
    std::memcpy(psImage->asPrRecord, s_asCopy, sizeof(s_asCopy));
    psImage->sHeader.wPrRecordCount = wCount;
    return TRUE;
}

// Leaves s_asCopy built as a side effect, and fReconcilePersistentReservations copies it straight
// afterwards. The count and the whole array must both match.
uint8_t fPrImageCopyDiffers() {
    const CONFIG_IMAGE* psImage = pGetConfigImage();
    const uint16_t wCount = wBuildCopy();
    return ToFlag(psImage->sHeader.wPrRecordCount != wCount ||
                  std::memcmp(psImage->asPrRecord, s_asCopy, sizeof(s_asCopy)) != 0);
}

void RestorePersistentReservation(const PR_RECORD* psRecord) {
    PR_REGISTRATION s{};
    std::memcpy(&s, psRecord, PR_IMAGE_RECORD_BYTES);
    const bool fOnePort = (s.bController & PR_RECORD_ONE_TARGET_PORT) != 0;
    s.bController = static_cast<uint8_t>(s.bController & ~PR_RECORD_ONE_TARGET_PORT);
    // A record is dropped if it is not valid, names a drive beyond the current drive count, a port
    // index above 1, or a controller other than 1 or 2 once the one-port flag is stripped.
    if (s.fValid != TRUE || s.wLun >= wGetLogicalDriveCount() || s.bPortIndex > 1 ||
        (s.bController != 1 && s.bController != 2)) {
        return;
    }
    // The image holds only records of APTPL drives, so restoring one marks its drive APTPL again.
    SetPrAptpl(s.wLun, TRUE);
    // A record stored before stands for the port index on both controllers:
    // the nexus of the controller it was made through holds what it held,
    // the other's is a registrant beside it.
    const uint8_t abControllers[2] = {s.bController, static_cast<uint8_t>(3 - s.bController)};
    for (uint8_t b = 0; b < (fOnePort ? 1 : 2); b++) {
        const uint8_t bController = abControllers[b];
        PR_NEXUS sNexus{};
        std::memcpy(sNexus.abPortName, s.abPortName, 8);
        sNexus.wLun = s.wLun;
        sNexus.bPortIndex = s.bPortIndex;
        sNexus.bController = bController;
        // A nexus that is already registered is left exactly as it is; the record does not
        // overwrite its key or flags.
        if (psFindPrRegistration(sNexus) != nullptr) continue;
        PR_REGISTRATION* ps = psAddPrRegistration(sNexus, s.abKey);
        // A full area ends the restore of this record.
        if (ps == nullptr) return;
        if (s.fHolder != TRUE || !IsPrTypeValid(s.bType)) continue;
        // A holder restores the reservation with it; of the registrants-only
        // and all-registrants types every registrant holds.
        if (b != 0 && s.bType < PR_TYPE_WE_REGISTRANTS_ONLY) continue;
        ps->fHolder = TRUE;
        // Ownership goes only to the nexus of the controller the record was made through.
        ps->fOwner = b == 0 && s.fOwner == TRUE ? TRUE : FALSE;
        ps->bType = s.bType;
        // The first holder restored sets the drive's reservation. Later holders on the same drive
        // leave its type unchanged.
        if (fIsPrReserved(s.wLun) != TRUE) SetPrReservation(s.wLun, s.bType);
    }
}

// Maps each old drive number to its new place by the 16-byte identifier, then moves registrations,
// attentions, reservations and APTPL flags there. Example: an old drive 0 whose identifier now
// sits at place 2 gives awNew[0] of 2. When an identifier appears twice, the later place wins.
// Returns TRUE only when the image copy was rewritten.
uint8_t fReconcilePersistentReservations(CONFIG_IMAGE* psImage) {
    const uint16_t wLds = static_cast<uint16_t>(dClampedLdCount(psImage));
    const bool fKnown = s_fIdentitiesKnown == TRUE;
    uint16_t awNew[PR_LUNS];
    for (uint16_t i = 0; i < PR_LUNS; i++) awNew[i] = NO_LUN;
    for (uint16_t i = 0; fKnown && i < s_wIdentities; i++) {
        // A drive without an identifier can only be known by its place.
        if (IsZero(s_aabIdentity[i], 16)) {
            if (i < wLds && IsZero(psImage->asLd[i].abLdIdentifier, 16)) awNew[i] = i;
            continue;
        }
        for (uint16_t j = 0; j < wLds; j++) {
            if (std::memcmp(psImage->asLd[j].abLdIdentifier, s_aabIdentity[i], 16) == 0) awNew[i] = j;
        }
    }
    // Recorded before the early return, so the first call only learns the identifiers for the next
    // one.
    for (uint16_t j = 0; j < wLds; j++) std::memcpy(s_aabIdentity[j], psImage->asLd[j].abLdIdentifier, 16);
    s_wIdentities = wLds;
    s_fIdentitiesKnown = TRUE;
    // At the start of day the image is what there is to know.
    if (!fKnown) return FALSE;

    for (uint16_t i = 0; i < s_wRegistrationsUsed; i++) {
        PR_REGISTRATION& r = s_asRegistration[i];
        if (r.fValid != TRUE) continue;
        RemapLun(&r.wLun, awNew);
        // Registrations of a drive that has vanished are emptied without posting any attention.
        if (r.wLun == NO_LUN) EmptyRegistration(&r);
    }
    for (PR_ATTENTION& a : s_asAttention) {
        if (a.fValid != TRUE) continue;
        RemapLun(&a.wLun, awNew);
        if (a.wLun == NO_LUN) EmptyAttention(&a);
    }
    RecomputeAttentionBytes();
    // The old tables are copied aside and cleared, then each drive's entries are moved to its new
    // place. A drive with no new place loses its reservation and APTPL flag.
    PR_RESERVATION sOld = s_sReservation;
    uint8_t afOldAptpl[PR_LUNS];
    std::memcpy(afOldAptpl, s_afAptpl, sizeof(afOldAptpl));
    std::memset(s_sReservation.afReserved, FALSE, sizeof(s_sReservation.afReserved));
    std::memset(s_sReservation.abType, PR_EMPTY_FIELD, sizeof(s_sReservation.abType));
    std::memset(s_afAptpl, FALSE, sizeof(s_afAptpl));
    for (uint16_t i = 0; i < PR_LUNS; i++) {
        if (awNew[i] == NO_LUN) continue;
        s_sReservation.afReserved[awNew[i]] = sOld.afReserved[i];
        s_sReservation.abType[awNew[i]] = sOld.abType[i];
        s_afAptpl[awNew[i]] = afOldAptpl[i];
    }
    CountReserved();

    // The image came from the drives or an editor's copy: what it holds of
    // the APTPL registrations is made what the tables hold, and stored.
    if (fPrImageCopyDiffers() != TRUE) return FALSE;
    std::memcpy(psImage->asPrRecord, s_asCopy, sizeof(s_asCopy));
    // The array copied above was built by fPrImageCopyDiffers. Building it again from the
    // unchanged tables gives the count that matches it.
    psImage->sHeader.wPrRecordCount = wBuildCopy();
    // No second update is requested while one is already pending.
    if (fIsConfigUpdatePending() != TRUE) (void)RequestConfigUpdate(REQUESTER_TARGET_ENGINE);
    return TRUE;
}

// The buffer holds a 4-byte generation, then 4 bytes of APTPL flag per drive, then registration
// records in the layout dBuildPrArea writes. The data is merged into these tables: flags are only
// set, never cleared, and an existing nexus keeps its key but takes the buffer's owner, holder and
// type.
void LoadPrAreaFromBuffer(const uint8_t* pb, uint32_t dLength) {
    constexpr uint32_t HEAD = 4 + 4 * PR_LUNS;
    // A buffer shorter than the head is ignored entirely.
    if (dLength < HEAD) return;
    uint32_t dGeneration;
    std::memcpy(&dGeneration, pb, 4);
    if (dGeneration > s_dGeneration) s_dGeneration = dGeneration;
    for (uint16_t w = 0; w < PR_LUNS; w++) {
        uint32_t d;
        std::memcpy(&d, pb + 4 + 4 * w, 4);
        if (d == TRUE) s_afAptpl[w] = TRUE;
    }
    for (uint32_t d = HEAD; d + sizeof(PR_REGISTRATION) <= dLength; d += sizeof(PR_REGISTRATION)) {
        PR_REGISTRATION r;
        std::memcpy(&r, pb + d, sizeof(r));
        if (r.fValid == TRUE && r.wLun < PR_LUNS) {
            PR_NEXUS s{};
            std::memcpy(s.abPortName, r.abPortName, 8);
            s.wLun = r.wLun;
            s.bPortIndex = r.bPortIndex;
            s.bController = r.bController;
            PR_REGISTRATION* ps = psFindPrRegistration(s);
            if (ps == nullptr) ps = psAddPrRegistration(s, r.abKey);
            if (ps != nullptr) {
                ps->fOwner = r.fOwner;
                ps->fHolder = r.fHolder;
                ps->bType = r.bType;
                // A valid holder overwrites the drive's reservation type, so the last such record
                // read decides it.
                if (r.fHolder == TRUE && IsPrTypeValid(r.bType)) SetPrReservation(r.wLun, r.bType);
            }
        }
        // Checked for empty records as well. Empty slots keep their links, so the walk passes them
        // and stops only at the end of the partner's chain or the end of the buffer.
        if (r.dLink == 0) break;
    }
}

void LoadPrAttentionsFromBuffer(const uint8_t* pb, uint32_t dLength) {
    // Slots are overwritten in order for as many whole records as the buffer holds. Slots beyond
    // that keep what they had.
    for (uint16_t w = 0; w < PR_ATTENTION_SLOTS && (w + 1u) * sizeof(PR_ATTENTION) <= dLength; w++) {
        std::memcpy(&s_asAttention[w], pb + w * sizeof(PR_ATTENTION), sizeof(PR_ATTENTION));
        // Anything that is not marked valid is reset to the empty form, so a partly filled record
        // cannot survive.
        if (s_asAttention[w].fValid != TRUE) EmptyAttention(&s_asAttention[w]);
    }
    RecomputeAttentionBytes();
}

// pb must hold the head plus every slot below the mark. Empty slots are written too, with their
// links. Example: with three slots used, it returns 4 + 4 * PR_LUNS + 3 * sizeof(PR_REGISTRATION).
uint32_t dBuildPrArea(uint8_t* pb) {
    std::memcpy(pb, &s_dGeneration, 4);
    for (uint16_t w = 0; w < PR_LUNS; w++) {
        const uint32_t d = s_afAptpl[w];
        std::memcpy(pb + 4 + 4 * w, &d, 4);
    }
    uint32_t dLength = 4 + 4 * PR_LUNS;
    std::memcpy(pb + dLength, s_asRegistration, sizeof(PR_REGISTRATION) * s_wRegistrationsUsed);
    return dLength + sizeof(PR_REGISTRATION) * s_wRegistrationsUsed;
}

uint32_t dBuildPrAttentions(uint8_t* pb) {
    // The whole table is written, empty slots included, so LoadPrAttentionsFromBuffer on the
    // partner overwrites all of its slots.
    std::memcpy(pb, s_asAttention, sizeof(s_asAttention));
    return sizeof(s_asAttention);
}

}  // namespace fw
