// The stripe access table, the per-LUN master and OCIO flags, and the
// partner-side check of a stripe access request.
#include "cache/stripe_access.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "cache/cache.h"
#include "cache/cache_entry.h"
#include "cache/nvram_journal.h"
#include "cache/outstanding_queues.h"
#include "cache/read_ahead.h"
#include "cache/write_start.h"
#include "config/ld_table.h"
#include "config/rank_table.h"
#include "eventlog/event_log.h"
#include "executive/console_output.h"
#include "executive/date_time.h"
#include "executive/interrupt_controller.h"
#include "executive/system_state.h"
#include "executive/tick.h"
#include "executive/types.h"
#include "fc/fc_driver.h"
#include "hw/scsi.h"
#include "raid/raid_engine.h"
#include "target/command_access.h"
#include "target/host_command_codes.h"
#include "target/host_command_pool.h"
#include "target/stage_rings.h"

namespace fw {

namespace {

constexpr uint8_t NO_RANK = 0xFF;
constexpr uint16_t PARTNER_LUN_MASK = 0x0FFF;
constexpr uint64_t NO_EVENT_TIME = ~0ull;

STRIPE_ACCESS_ENTRY s_asEntry[HOST_ENTRY_COUNT];
uint32_t s_adInUse[(HOST_ENTRY_COUNT + 31) / 32];
uint8_t s_afMaster[LUN_COUNT];
uint16_t s_awRequests[LUN_COUNT];
uint8_t s_afOcio[LUN_COUNT];
uint8_t s_fAlternation;
uint64_t s_alEventTimes[EVENT_RATE_SLOTS];
uint8_t s_bEventIndex;
uint8_t s_fEventWalkRunning;
// The records one partner request conflicts with, and their O flags before
// it.
uint16_t s_awConflicts[HOST_ENTRY_COUNT];
uint8_t s_afConflictOWas[HOST_ENTRY_COUNT];
// The tick (its low 32 bits) of each record's latest refusal by the
// partner; NO_REFUSAL when its last request was granted or it has asked
// none since it was claimed.
constexpr uint32_t NO_REFUSAL = 0xFFFFFFFF;
uint32_t s_adRefusedTick[HOST_ENTRY_COUNT];

// Partner requests refused here because commands of this controller ran on
// their rows: each partner command waits for those to end.  A new command
// here for such rows stands back, unasked, until the partner has been
// granted them.  Otherwise, with write-back, a grant here holds the rows
// until the write is on the drives, and while its host keeps writing new
// commands here keep taking them (slot 2 grants every request that meets
// only waiting records, slot 1 every other): the partner's command would
// wait until this controller's cache is full.
struct PARTNER_WAITER {
    uint64_t alRange[2][2];
    uint64_t lRefusedMs;   // its latest refusal
    uint16_t wLun;
    uint8_t bOpcode;
    uint8_t bRanges;       // 0: the entry is free
};
constexpr uint8_t PARTNER_WAITERS = 64;
PARTNER_WAITER s_asWaiter[PARTNER_WAITERS];

// A write standing back for the writes under way on its rows, and when it
// last looked at them: while none of its LUN's writes has ended since, in
// the same half second, it stands back without looking again.  It is asked
// at every turn round the dispatcher, and a look walks its rows' writes.
struct ROW_WAIT {
    uint32_t dWritesEnded;
    uint32_t dTick;
    uint8_t fWaiting;
};
ROW_WAIT s_asRowWait[HOST_ENTRY_COUNT];

void FreeRecord(STRIPE_ACCESS_ENTRY* ps) {
    s_adRefusedTick[ps - s_asEntry] = NO_REFUSAL;
    std::memset(ps, 0, sizeof(*ps));
    ps->fInUse = FALSE;
    ps->fS = FALSE;
    ps->fO = FALSE;
    ps->bRank = NO_RANK;
    ps->bSecondRank = NO_RANK;
    ps->wLun = NO_LUN_INDEX;
}

// Whole rows of the rank, at least one: the bounds come row-aligned from
// the command's address set-up.
void SetRange(uint8_t bRank, uint64_t lStart, uint64_t lEnd, uint64_t* plStart, uint64_t* plEnd, uint32_t* pdCount) {
    const uint32_t dRow = dGetRankRowDataBlocks(bRank);
    if (lEnd <= lStart) lEnd = lStart + (dRow == 0 ? 1 : dRow);
    *plStart = lStart;
    *plEnd = lEnd;
    const uint64_t lRows = dRow == 0 ? 1 : (lEnd - lStart + dRow - 1) / dRow;
    *pdCount = static_cast<uint32_t>(std::clamp<uint64_t>(lRows, 1, UINT32_MAX));
}

// Rows [start, start + count x row) of the rank that holds the start.
void PartnerRange(uint64_t lStart, uint32_t dCount, uint64_t* plStart, uint64_t* plEnd) {
    const uint64_t lRow = std::max<uint32_t>(dGetRankRowDataBlocks(bFindRankForAddress(lStart)), 1);
    *plStart = lStart;
    *plEnd = lStart + std::max<uint32_t>(dCount, 1) * lRow;
}

bool Overlaps(uint64_t lStartA, uint64_t lEndA, uint64_t lStartB, uint64_t lEndB) {
    return lStartA < lEndB && lStartB < lEndA;
}

bool IsRankUnderParityCheck(uint8_t bRank) {
    return bRank != NO_RANK && fIsParityCheckInProgress() == TRUE && bGetParityCheckRank() == bRank;
}

// Pieces of a stream and continuations count through the head they belong
// to: a record whose head is gone or aborted holds nothing.
bool IsRecordLive(const KERNEL_ENTRY* psHost) {
    if (HasFlag(psHost, KE_FLAG_ABORTED)) return false;
    switch (psHost->bCommandType) {
    case COMMAND_TYPE_STREAM_PIECE:
    case COMMAND_TYPE_CLOSING_PIECE:
    case COMMAND_TYPE_CONTINUATION: {
        const KERNEL_ENTRY* psHead = psCacheFields(psHost)->psStreamHead;
        if (psHead == nullptr) psHead = psHost->psMother;
        return psHead != nullptr && psHead->fUsed == TRUE && !HasFlag(psHead, KE_FLAG_ABORTED);
    }
    default: return true;
    }
}

bool ConflictsWith(const STRIPE_ACCESS_ENTRY& r, const uint64_t (&alRange)[2][2], uint8_t bRanges) {
    for (uint8_t i = 0; i < bRanges; i++) {
        if (Overlaps(r.lStart, r.lEnd, alRange[i][0], alRange[i][1])) return true;
        if (r.bSecondRank != NO_RANK && Overlaps(r.lSecondStart, r.lSecondEnd, alRange[i][0], alRange[i][1])) {
            return true;
        }
    }
    return false;
}

// Of the records one request meets, one that won its tie outweighs one
// that yielded: the partner is then refused.
uint8_t bStrongerTie(uint8_t bA, uint8_t bB) {
    if (bA == STRIPE_TIE_WON || bB == STRIPE_TIE_WON) return STRIPE_TIE_WON;
    return bA == STRIPE_TIE_OPEN ? bB : bA;
}

// A new tie: records that won their last tie yield this one, records that
// yielded win it, so that neither side's commands wait behind the other's
// for ever; records without one take turns by the alternation byte.
uint8_t bDecideTie(uint8_t bLast) {
    if (bLast == STRIPE_TIE_WON) return STRIPE_TIE_YIELDED;
    if (bLast == STRIPE_TIE_YIELDED) return STRIPE_TIE_WON;
    s_fAlternation = s_fAlternation == TRUE ? FALSE : TRUE;
    return s_fAlternation == TRUE ? STRIPE_TIE_WON : STRIPE_TIE_YIELDED;
}

bool IsLapsed(const PARTNER_WAITER& s, uint64_t lNow) {
    return s.bRanges == 0 || lNow - s.lRefusedMs >= PARTNER_WAITER_LAPSE_MS;
}

bool SameRequest(const PARTNER_WAITER& s, uint8_t bOpcode, uint16_t wLun, const uint64_t (&alRange)[2][2],
                 uint8_t bRanges) {
    return s.wLun == wLun && s.bOpcode == bOpcode && s.bRanges == bRanges &&
           std::memcmp(s.alRange, alRange, sizeof(uint64_t) * 2 * bRanges) == 0;
}

bool RangesMeet(const uint64_t (&alA)[2][2], uint8_t bA, const uint64_t (&alB)[2][2], uint8_t bB) {
    for (uint8_t i = 0; i < bA; i++) {
        for (uint8_t j = 0; j < bB; j++) {
            if (Overlaps(alA[i][0], alA[i][1], alB[j][0], alB[j][1])) return true;
        }
    }
    return false;
}

// The partner asks again while it waits: its entry is kept from lapsing.
// Else a free entry is taken, or, the table full, the one refused longest
// ago.
void NotePartnerWaiter(uint8_t bOpcode, uint16_t wLun, const uint64_t (&alRange)[2][2], uint8_t bRanges) {
    const uint64_t lNow = lGetTickCount();
    PARTNER_WAITER* psTaken = &s_asWaiter[0];
    for (PARTNER_WAITER& s : s_asWaiter) {
        if (!IsLapsed(s, lNow) && SameRequest(s, bOpcode, wLun, alRange, bRanges)) {
            psTaken = &s;
            break;
        }
        if (IsLapsed(*psTaken, lNow)) continue;
        if (IsLapsed(s, lNow) || s.lRefusedMs < psTaken->lRefusedMs) psTaken = &s;
    }
    std::memcpy(psTaken->alRange, alRange, sizeof(psTaken->alRange));
    psTaken->lRefusedMs = lNow;
    psTaken->wLun = wLun;
    psTaken->bOpcode = bOpcode;
    psTaken->bRanges = bRanges;
}

// The partner was granted these rows: what of it waited for them goes on.
void ForgetPartnerWaiters(uint16_t wLun, const uint64_t (&alRange)[2][2], uint8_t bRanges) {
    for (PARTNER_WAITER& s : s_asWaiter) {
        if (s.wLun == wLun && RangesMeet(s.alRange, s.bRanges, alRange, bRanges)) s.bRanges = 0;
    }
}

// Rows held here, a record's range: the partner is refused them while its
// command runs.  A command looks at this many at most (more hold its rows
// only in a pile-up it need not shortcut: it asks as ever).
struct HELD_RANGE {
    uint64_t lStart;
    uint64_t lEnd;
};
constexpr uint16_t MOST_HELD_RANGES = 64;

// Every row of [start, end) lies in some held range.
bool IsCovered(uint64_t lStart, uint64_t lEnd, const HELD_RANGE* psHeld, uint16_t wHeld) {
    // Each pass takes the cursor past every held range that holds it.
    for (bool fMoved = true; lStart < lEnd && fMoved;) {
        fMoved = false;
        for (uint16_t i = 0; i < wHeld; i++) {
            if (psHeld[i].lStart <= lStart && lStart < psHeld[i].lEnd) {
                lStart = psHeld[i].lEnd;
                fMoved = true;
            }
        }
    }
    return lStart >= lEnd;
}

void HoldReleaseForPartner(KERNEL_ENTRY* psHost) {
    SetHoldReleaseFlagB(psHost);
    SetHoldReleaseFlagA(psHost);
}

KERNEL_ENTRY* psHostOf(uint16_t wIndex) {
    KERNEL_ENTRY* ps = nullptr;
    wGetTargetEntry(wIndex, &ps);
    return ps;
}

uint32_t dSecondsOf(const DATE_TIME& s) {
    uint32_t dSeconds = 0;
    (void)bDateTimeToSeconds(&s, &dSeconds);
    return dSeconds;
}

}  // namespace

void InitStripeAccessTable() {
    for (STRIPE_ACCESS_ENTRY& s : s_asEntry) FreeRecord(&s);
    std::memset(s_adInUse, 0, sizeof(s_adInUse));
    std::memset(s_afMaster, FALSE, sizeof(s_afMaster));
    std::memset(s_awRequests, 0, sizeof(s_awRequests));
    std::memset(s_afOcio, FALSE, sizeof(s_afOcio));
    s_fAlternation = FALSE;
    for (uint64_t& l : s_alEventTimes) l = NO_EVENT_TIME;
    s_bEventIndex = 0;
    s_fEventWalkRunning = FALSE;
    std::memset(s_asWaiter, 0, sizeof(s_asWaiter));
    std::memset(s_asRowWait, 0, sizeof(s_asRowWait));
}

uint8_t fClaimStripeAccessEntry(KERNEL_ENTRY* psEntry) {
    const uint16_t wIndex = psEntry->wIndex;
    if (wIndex >= HOST_ENTRY_COUNT) return FALSE;
    SetFlag(psEntry, KE_FLAG_STRIPE_ACCESS);
    s_adInUse[wIndex / 32] |= 1u << (wIndex % 32);
    STRIPE_ACCESS_ENTRY& r = s_asEntry[wIndex];
    r.fInUse = TRUE;
    r.bAsked = STRIPE_ASKED_NOT_YET;
    s_asRowWait[wIndex].fWaiting = FALSE;
    const uint8_t* pbCdb = pGetCommandCdb(psEntry);
    r.bOpcode = pbCdb == nullptr ? 0 : pbCdb[0];
    r.wLun = psEntry->wLunIndex;
    r.bRank = psEntry->bRank;
    r.bSegment = psEntry->bSegmentIndex;
    SetRange(r.bRank, psEntry->alStripeBound[0], psEntry->alStripeBound[1], &r.lStart, &r.lEnd, &r.dStripeCount);
    if (psCacheFields(psEntry)->wSecondPieceBlocks != 0) {
        r.bSecondRank = psEntry->bSecondRank;
        SetRange(r.bSecondRank, psEntry->alStripeBound[2], psEntry->alStripeBound[3], &r.lSecondStart, &r.lSecondEnd,
                 &r.dSecondStripeCount);
    } else {
        r.bSecondRank = NO_RANK;
        r.lSecondStart = r.lSecondEnd = 0;
        r.dSecondStripeCount = 0;
    }
    const uint16_t wLun = r.wLun;
    if (wLun < LUN_COUNT && wGetSegmentExtentCount(wLun) != 0) return TRUE;
    if (fGetLunOcioFlag(wLun) == TRUE) return TRUE;
    if (IsRankUnderParityCheck(r.bRank) || IsRankUnderParityCheck(r.bSecondRank)) return TRUE;
    return ToFlag(fGetLunMasterFlag(wLun) != TRUE);
}

void ReleaseStripeAccessEntry(uint16_t wIndex) {
    if (wIndex >= HOST_ENTRY_COUNT || s_asEntry[wIndex].fInUse != TRUE) return;
    s_adInUse[wIndex / 32] &= ~(1u << (wIndex % 32));
    FreeRecord(&s_asEntry[wIndex]);
}

void pGetStripeAccessEntry(uint16_t wIndex, STRIPE_ACCESS_ENTRY** ppsEntry) {
    *ppsEntry = wIndex < HOST_ENTRY_COUNT ? &s_asEntry[wIndex] : nullptr;
}

uint8_t fGetStripeAccessSFlag(uint16_t wIndex) { return wIndex < HOST_ENTRY_COUNT ? s_asEntry[wIndex].fS : FALSE; }
void SetStripeAccessSFlag(uint16_t wIndex, uint8_t f) {
    if (wIndex < HOST_ENTRY_COUNT) s_asEntry[wIndex].fS = f;
}
uint8_t fGetStripeAccessOFlag(uint16_t wIndex) { return wIndex < HOST_ENTRY_COUNT ? s_asEntry[wIndex].fO : FALSE; }
void SetStripeAccessOFlag(uint16_t wIndex, uint8_t f) {
    if (wIndex < HOST_ENTRY_COUNT) s_asEntry[wIndex].fO = f;
}

// What the partner was granted before this request went out is settled by
// the partner's own check of the request: an O flag left over from an
// earlier cycle would only void the coming answer, and, the release step
// keeping every O flag once one is set, void every answer on these rows.
void OpenStripeAccessCycle(uint16_t wIndex) {
    if (wIndex >= HOST_ENTRY_COUNT) return;
    s_asEntry[wIndex].bTie = STRIPE_TIE_OPEN;
    s_asEntry[wIndex].fO = FALSE;
    s_asEntry[wIndex].bAsked = STRIPE_ASKED_SENT;
}

// Only a first request stands back: one that asked before waits for the
// partner's answer as the partner's command waits for this one's, and were
// both to stand back neither would ask again.  Nor does a command flagged
// to go at once (hold-release A): a command here waits for it (a read
// behind it, a write it holds up), and that one may be what the partner's
// command waits for; the partner's refused request flagged every command
// here it met, so every one from before the refusal goes on as ever.
uint8_t fStandBackForPartner(uint16_t wIndex) {
    if (wIndex >= HOST_ENTRY_COUNT) return FALSE;
    STRIPE_ACCESS_ENTRY& r = s_asEntry[wIndex];
    if (r.fInUse != TRUE || r.bAsked == STRIPE_ASKED_SENT) return FALSE;
    const KERNEL_ENTRY* psHost = psHostOf(wIndex);
    if (psHost == nullptr || HasFlag(psHost, KE_FLAG_HOLD_RELEASE_A)) {
        r.bAsked = STRIPE_ASKED_NOT_YET;
        return FALSE;
    }
    const uint64_t lNow = lGetTickCount();
    for (PARTNER_WAITER& s : s_asWaiter) {
        if (IsLapsed(s, lNow)) {
            s.bRanges = 0;
            continue;
        }
        if (s.wLun != r.wLun || (s.bOpcode == SCSI_READ16 && r.bOpcode == SCSI_READ16)) continue;
        if (!ConflictsWith(r, s.alRange, s.bRanges)) continue;
        r.bAsked = STRIPE_ASKED_STANDING_BACK;
        return TRUE;
    }
    r.bAsked = STRIPE_ASKED_NOT_YET;
    return FALSE;
}

// The stall this breaks begins with the partner's refusal: a command whose
// last answer was no refusal asks as ever, and its dispatches (the retries
// while it waits for room on the link among them) do not walk every record
// in use.
uint8_t fRowsHeldByYoungerCommands(uint16_t wIndex) {
    if (wIndex >= HOST_ENTRY_COUNT || s_adRefusedTick[wIndex] == NO_REFUSAL) return FALSE;
    const STRIPE_ACCESS_ENTRY& r = s_asEntry[wIndex];
    const KERNEL_ENTRY* psHost = psHostOf(wIndex);
    if (r.fInUse != TRUE || r.fS == TRUE || psHost == nullptr) return FALSE;
    const uint64_t lArrival = psHost->alSequence[0];
    HELD_RANGE asHeld[MOST_HELD_RANGES];
    uint16_t wHeld = 0;
    for (uint16_t wWord = 0; wWord < std::size(s_adInUse); wWord++) {
        for (uint32_t d = s_adInUse[wWord]; d != 0 && wHeld + 2 <= MOST_HELD_RANGES; d &= d - 1) {
            const uint16_t w = static_cast<uint16_t>(wWord * 32 + __builtin_ctz(d));
            const STRIPE_ACCESS_ENTRY& o = s_asEntry[w];
            if (w == wIndex || o.fS != TRUE || o.wLun != r.wLun) continue;
            if (o.bOpcode == SCSI_READ16 && r.bOpcode == SCSI_READ16) continue;
            const KERNEL_ENTRY* psOther = psHostOf(w);
            if (psOther == nullptr || psOther->alSequence[0] <= lArrival || !IsRecordLive(psOther)) continue;
            asHeld[wHeld++] = {o.lStart, o.lEnd};
            if (o.bSecondRank != NO_RANK) asHeld[wHeld++] = {o.lSecondStart, o.lSecondEnd};
        }
    }
    if (wHeld == 0 || !IsCovered(r.lStart, r.lEnd, asHeld, wHeld)) return FALSE;
    return ToFlag(r.bSecondRank == NO_RANK || IsCovered(r.lSecondStart, r.lSecondEnd, asHeld, wHeld));
}

uint8_t fWaitForRowWrites(uint16_t wIndex) {
    if (wIndex >= HOST_ENTRY_COUNT) return FALSE;
    STRIPE_ACCESS_ENTRY& r = s_asEntry[wIndex];
    if (r.fInUse != TRUE || r.fS == TRUE || r.bAsked == STRIPE_ASKED_SENT || r.bOpcode != SCSI_WRITE16) return FALSE;
    ROW_WAIT& w = s_asRowWait[wIndex];
    const uint32_t dEnded = dGetLunWritesEnded(r.wLun);
    const uint32_t dTick = dGetCoarseTick();
    if (w.fWaiting == TRUE && w.dWritesEnded == dEnded && w.dTick == dTick) return TRUE;
    KERNEL_ENTRY* psHost = psHostOf(wIndex);
    if (psHost == nullptr || fAreOlderRowWritesAtLimit(psHost, ROW_WRITES_AT_ONCE) != TRUE) {
        w.fWaiting = FALSE;
        if (r.bAsked == STRIPE_ASKED_STANDING_BACK) r.bAsked = STRIPE_ASKED_NOT_YET;
        return FALSE;
    }
    w = {dEnded, dTick, TRUE};
    r.bAsked = STRIPE_ASKED_STANDING_BACK;
    return TRUE;
}

void NoteStripeAccessAnswer(uint16_t wIndex, uint8_t fGranted) {
    if (wIndex >= HOST_ENTRY_COUNT) return;
    s_adRefusedTick[wIndex] = fGranted == TRUE ? NO_REFUSAL : static_cast<uint32_t>(lGetTickCount());
}

uint8_t fIsStripeAccessAskDue(uint16_t wIndex) {
    return ToFlag(wIndex >= HOST_ENTRY_COUNT || s_adRefusedTick[wIndex] != static_cast<uint32_t>(lGetTickCount()));
}

uint8_t bCheckPartnerStripeAccess(uint8_t bOpcode, uint16_t wLun, uint64_t lStart, uint32_t dStripeCount,
                                  uint8_t bSegment, uint32_t dSecondStripeCount) {
    wLun &= PARTNER_LUN_MASK;
    if (wLun >= LUN_COUNT) wLun = 0;
    bool fYielded = false;
    if (++s_awRequests[wLun] > PARTNER_REQUESTS_BEFORE_YIELD) {
        SetLunMasterFlag(wLun, FALSE);
        fYielded = true;
    }
    s_afOcio[wLun] = TRUE;

    uint64_t alRange[2][2] = {};
    uint8_t bRanges = 1;
    PartnerRange(lStart, dStripeCount, &alRange[0][0], &alRange[0][1]);
    if (dSecondStripeCount != 0) {
        uint64_t lSecond = 0;
        GetLogicalDriveSegmentStart(wLun, static_cast<uint8_t>(bSegment + 1), &lSecond);
        PartnerRange(lSecond, dSecondStripeCount, &alRange[1][0], &alRange[1][1]);
        bRanges = 2;
    }
    // What the partner is about to write must not be served from here.
    if (bOpcode == SCSI_WRITE16) {
        for (uint8_t i = 0; i < bRanges; i++) {
            const uint64_t lBlocks = alRange[i][1] - alRange[i][0];
            (void)InvalidateReadAhead(alRange[i][0], static_cast<uint32_t>(std::min<uint64_t>(lBlocks, UINT32_MAX)));
        }
    }

    uint16_t wConflicts = 0;
    bool fAnySFalse = false;
    bool fAnySTrue = false;
    bool fAnyAsking = false;
    bool fAnyRefused = false;
    uint8_t bTie = STRIPE_TIE_OPEN;
    uint8_t bLast = STRIPE_TIE_OPEN;
    for (uint16_t w = 0; w < HOST_ENTRY_COUNT; w++) {
        STRIPE_ACCESS_ENTRY& r = s_asEntry[w];
        // A command standing back for the partner neither runs nor asks.
        if (r.fInUse != TRUE || r.wLun != wLun || r.bAsked == STRIPE_ASKED_STANDING_BACK) continue;
        if (r.bOpcode == SCSI_READ16 && bOpcode == SCSI_READ16) continue;
        KERNEL_ENTRY* psHost = psHostOf(w);
        if (psHost == nullptr || !IsRecordLive(psHost) || !ConflictsWith(r, alRange, bRanges)) continue;
        s_afConflictOWas[wConflicts] = r.fO;
        s_awConflicts[wConflicts++] = w;
        if (++r.dConflictCount > CONFLICTS_BEFORE_FLAG) SetFlag(psHost, KE_FLAG_ACCESS_CONFLICTS);
        HoldReleaseForPartner(psHost);
        // A grant the record holds from the partner, not yet acted on and
        // not void, counts as running: its answer came back before this
        // request (answers that came first are taken first), so the partner
        // asked after granting it, and a grant voided by every request the
        // partner sends after it would never be used.
        const bool fHoldsGrant = psHost->bCommandType == COMMAND_TYPE_PARTNER_ACCESS_W && r.fO != TRUE;
        if (r.fS != TRUE && !fHoldsGrant) {
            fAnySFalse = true;
            if (s_adRefusedTick[w] != NO_REFUSAL) {
                fAnyRefused = true;
            } else {
                fAnyAsking = fAnyAsking || psHost->bCommandType == COMMAND_TYPE_PARTNER_ACCESS_OUT;
            }
            r.fO = TRUE;
            bTie = bStrongerTie(bTie, r.bTie);
            bLast = bStrongerTie(bLast, r.bLastTie);
        } else {
            fAnySTrue = true;
        }
    }

    const uint8_t bGranted = fYielded ? STRIPE_ACCESS_GRANTED_MASTER : STRIPE_ACCESS_GRANTED;
    const uint8_t bRefused = fYielded ? STRIPE_ACCESS_REFUSED_MASTER : STRIPE_ACCESS_REFUSED;
    bool fGrant = wConflicts == 0;
    if (fAnySFalse && !fAnySTrue) {
        // Both controllers want rows neither has started on: the controller
        // in slot 1 lets the two sides take turns.  Its answer holds for the
        // whole asking cycle of the records here: were a second request of
        // the partner's answered the other way, every record on both sides
        // would end up told to ask again, and so on for ever.  But while a
        // request of a record here is out, this controller goes first: the
        // partner grants it (the controller in slot 2 defers to this one),
        // and granting the partner's meanwhile, which voids that grant, has
        // its grant voided too by the request it granted.  Both sides then
        // ask again, and with records asking at every moment, each yielding
        // in turn, neither side's commands went on for seconds.  A record
        // the partner refused last does not count: the partner held the
        // rows, and its command asking now may be one that its commands
        // holding them wait for (older, over more rows).  Only once those
        // records alone meet it, it goes first.
        fGrant = fIsControllerSlot1() != TRUE;
        if (!fGrant) {
            if (fAnyAsking) {
                bTie = STRIPE_TIE_WON;
            } else if (fAnyRefused) {
                bTie = STRIPE_TIE_YIELDED;
            } else if (bTie == STRIPE_TIE_OPEN) {
                bTie = bDecideTie(bLast);
            }
            for (uint16_t i = 0; i < wConflicts; i++) {
                s_asEntry[s_awConflicts[i]].bTie = bTie;
                s_asEntry[s_awConflicts[i]].bLastTie = bTie;
            }
            fGrant = bTie == STRIPE_TIE_YIELDED;
        }
    }
    if (fGrant) {
        ForgetPartnerWaiters(wLun, alRange, bRanges);
        return bGranted;
    }
    if (fAnySTrue) NotePartnerWaiter(bOpcode, wLun, alRange, bRanges);
    if (fAnySFalse) {
        for (uint16_t i = 0; i < wConflicts; i++) {
            const uint16_t w = s_awConflicts[i];
            s_asEntry[w].fO = s_afConflictOWas[i];
            HoldReleaseForPartner(psHostOf(w));
        }
    }
    return bRefused;
}

void SetLunMasterFlag(uint16_t wLun, uint8_t f) {
    if (wLun >= LUN_COUNT) return;
    s_afMaster[wLun] = f;
    s_awRequests[wLun] = 0;
}

void SetLunMasterFlags(uint8_t f) {
    for (uint16_t w = 0; w < LUN_COUNT; w++) SetLunMasterFlag(w, f);
}

uint8_t fGetLunMasterFlag(uint16_t wLun) { return wLun < LUN_COUNT ? s_afMaster[wLun] : FALSE; }
uint16_t wGetLunRequestCount(uint16_t wLun) { return wLun < LUN_COUNT ? s_awRequests[wLun] : 0; }

void ClearLunOcioFlags() {
    std::memset(s_afOcio, FALSE, sizeof(s_afOcio));
    std::memset(s_asWaiter, 0, sizeof(s_asWaiter));
}
void ClearLunOcioFlag(uint16_t wLun) {
    if (wLun >= LUN_COUNT) return;
    s_afOcio[wLun] = FALSE;
    for (PARTNER_WAITER& s : s_asWaiter) {
        if (s.wLun == wLun) s.bRanges = 0;
    }
}
uint8_t fGetLunOcioFlag(uint16_t wLun) { return wLun < LUN_COUNT ? s_afOcio[wLun] : TRUE; }

void CheckEventRate(uint8_t bKind, uint8_t bA, uint8_t bB, uint8_t bC) {
    if (bKind == 1) {
        PostEvent(EVENT_RATE, 1, bA, bB, bC);
        return;
    }
    if (bKind != 2) return;
    const uint64_t lNow = lGetTickCount();
    s_alEventTimes[s_bEventIndex] = lNow;
    s_bEventIndex = static_cast<uint8_t>((s_bEventIndex + 1) % EVENT_RATE_SLOTS);
    PostEvent(EVENT_RATE, 2, bA);
    for (uint64_t l : s_alEventTimes) {
        if (l == NO_EVENT_TIME || lNow - l >= EVENT_RATE_WINDOW_MS) return;
    }
    PostEvent(EVENT_RATE, 3, bA, bB, bC);
}

uint8_t fWasEventPostedWithin(uint8_t bCode, uint32_t dSeconds) {
    if (fIsEventLogBusy() == TRUE || s_fEventWalkRunning == TRUE) return FALSE;
    s_fEventWalkRunning = TRUE;
    // The walk must not see the log change under it, unless it runs inside
    // a chip's own interrupt handler, which holds those sources already.
    const bool fLock = fIsHostIsrActive() != TRUE && fIsDriveIsrActive() != TRUE;
    const uint8_t bInternal = fLock ? LockInterruptSource(INT_SOURCE_DRIVE_SIDE) : STATUS_LOCK_HELD;
    const uint8_t bHost = fLock ? LockInterruptSource(INT_SOURCE_HOST_CHIPS) : STATUS_LOCK_HELD;
    uint16_t wCount = 0;
    uint16_t wNext = 0;
    GetEventLogPosition(&wCount, &wNext);
    const EVENT_LOG_ENTRY* psFound = nullptr;
    uint16_t wAt = wNext;
    for (uint16_t n = 0; n < wCount && psFound == nullptr; n++) {
        wAt = wAt == 0 ? static_cast<uint16_t>(EVENT_LOG_ENTRIES - 1) : static_cast<uint16_t>(wAt - 1);
        const EVENT_LOG_ENTRY* ps = psGetEventLogEntry(wAt);
        if (ps->bCode == bCode) psFound = ps;
    }
    uint8_t fResult = FALSE;
    if (psFound != nullptr) {
        DATE_TIME sNow;
        (void)GetDateTime(&sNow);
        const uint32_t dNow = dSecondsOf(sNow);
        const uint32_t dThen = dSecondsOf(psFound->sTimeStamp);
        fResult = ToFlag(dNow >= dThen && dNow - dThen < dSeconds);
    }
    if (bHost == STATUS_OK) UnlockInterruptSource(INT_SOURCE_HOST_CHIPS);
    if (bInternal == STATUS_OK) UnlockInterruptSource(INT_SOURCE_DRIVE_SIDE);
    s_fEventWalkRunning = FALSE;
    return fResult;
}

void DumpStripeAccessTables(uint8_t fAll) {
    ConsolePrintf("LUN Master Flags:\n");
    for (uint16_t w = 0; w < wGetLogicalDriveCount() && w < LUN_COUNT; w++) {
        ConsolePrintf("LUN %03d: %02x %04d OCW:%03x OCIO:%02x\n", w, s_afMaster[w], s_awRequests[w],
                      wGetSegmentExtentCount(w), s_afOcio[w]);
    }
    ConsolePrintf("Stripe Access Tables\n");
    for (uint16_t w = 0; w < HOST_ENTRY_COUNT; w++) {
        const STRIPE_ACCESS_ENTRY& r = s_asEntry[w];
        if (r.fInUse != TRUE && fAll != TRUE) continue;
        const KERNEL_ENTRY* psHost = psHostOf(w);
        ConsolePrintf("%03x ", w);
        if (fAll == TRUE) ConsolePrintf(r.fInUse == TRUE ? "UT " : "UF ");
        ConsolePrintf(r.fS == TRUE ? "ST " : "SF ");
        ConsolePrintf(r.fO == TRUE ? "OT " : "OF ");
        ConsolePrintf("CT%02x OP%02x RK%02x %08x %02x", psHost == nullptr ? 0 : psHost->bCommandType, r.bOpcode,
                      r.bRank, static_cast<uint32_t>(r.lStart), r.dStripeCount);
        if (r.bSecondRank < NO_RANK) {
            ConsolePrintf("RK%02x %08x %02x", r.bSecondRank, static_cast<uint32_t>(r.lSecondStart),
                          r.dSecondStripeCount);
        }
        ConsolePrintf(" OC%02x\n", r.dConflictCount);
    }
}

}  // namespace fw
