// The NVRAM write journal: own and partner slot tables, their RAM shadow and
// partner records, start of day, the flush ordering rule, the partner's
// mirror messages, counts, scans, the periodic step and the dumps.
//
// Power loss may stop the controller after any single NVRAM byte.  Every
// update is ordered so that the slot reads as either its old or its new
// state: a slot's fields are written before it is made valid and it is made
// invalid before they are cleared, and a valid-block count, which only
// grows, is written high byte first with its new value kept in the RAM shadow
// beforehand (a count torn by a power cut lies between the old and the new
// value or above the new one, and the shadow tells which).
#include "cache/nvram_journal.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "cache/cache.h"
#include "cache/cache_entry.h"
#include "cache/write_start.h"
#include "config/address_translation.h"
#include "config/config_db.h"
#include "config/config_state.h"
#include "config/ld_table.h"
#include "config/nvram_layout.h"
#include "config/rank_table.h"
#include "eventlog/event_log.h"
#include "eventlog/statistics.h"
#include "executive/console_output.h"
#include "executive/interrupt_controller.h"
#include "executive/kernel_entry.h"
#include "executive/tick.h"
#include "executive/types.h"
#include "raid/stripe_init.h"
#include "target/command_access.h"
#include "target/lun_scheduler.h"
#include "target/target_engine.h"

namespace fw {

namespace {

// Marks a partner record that has no segment or rank to count against. It also marks a mirror-ring
// entry that has already been served.
constexpr uint16_t NO_RECORD_LINK = 0xFFFF;
// The arrival bitmap has one bit per block, so this is the largest partner extent whose blocks can
// be tracked.
constexpr uint32_t MAX_PARTNER_EXTENT_BLOCKS = PARTNER_BITMAP_WORDS * 32;
// Partner sequence numbers are compared in 24 bits. Example: with this = 0x000002 and other =
// 0xFFFFFE, the distance (2 - 0xFFFFFE) & mask is 4, so other is older if 4 is below
// PARTNER_SEQUENCE_WINDOW.
constexpr uint32_t SEQUENCE_MASK = 0xFFFFFF;
// The periodic step runs at most once per this many ticks. An extent's age only starts counting
// after this much time. Ticks are treated as milliseconds here: ages are divided by 1000 into
// seconds.
constexpr uint64_t PERIODIC_STEP_MS = 1000;
// Ages of this many seconds or more are not added to a rank's priority count.
constexpr uint32_t MAX_AGE_SECONDS = 100;
// At most this many ring entries are looked at in one call of ServiceMirrorAllocationQueue.
constexpr uint16_t MIRROR_SERVICE_BATCH = 5;
// The requested size held for a slot that has no mirror allocation pending.
constexpr uint16_t NO_REQUESTED_BLOCKS = 0xFFFF;
// Byte offsets from the partner's messages are turned into blocks by this size, and copied and
// flushed buffers are addressed in it.
constexpr uint32_t BLOCK_BYTES = 512;
// One buffer page holds eight blocks; dPagesFor rounds block counts up to whole pages.
constexpr uint32_t BLOCKS_PER_PAGE = 8;
// Posted at start of day when the buffer banks lost their contents while the journal still names
// cached data.
constexpr uint8_t EVENT_CACHED_DATA_LOST = 101;

// One record of the RAM shadow (24 bytes, two tables of 3200 in bank 0).
struct SHADOW_RECORD {
    // For an own slot, the sequence of the host entry; for a partner slot, the partner's 24-bit
    // sequence. Zero means the record is empty, and the flush ordering skips it.
    uint64_t lSequence;
    // The extent that the flush ordering compares against other slots.
    uint64_t lFirstBlock;
    // For an own slot, the larger of the command's blocks and the valid count, so ordering sees
    // every block the data covers.
    uint16_t wBlocks;
    // Set before the NVRAM count is written, so at replay a count torn above this value is pulled
    // back to it.
    uint16_t wValidBlocks;   // the last valid-block count written to NVRAM
    // Pads the record to the 24 bytes that the assertions below require.
    uint32_t dReserved;
};
// The partner table starts NVRAM_SHADOW_TABLE_BYTES past the own table (see psShadow), so a record
// must be exactly 24 bytes and a table exactly fills its bytes.
static_assert(sizeof(SHADOW_RECORD) == 24);
static_assert(NVRAM_QUEUE_USED_SLOTS * sizeof(SHADOW_RECORD) == NVRAM_SHADOW_TABLE_BYTES);

// The RAM-only view of a partner slot. It is used for the extent counters, ages, sequence checks
// and the piecewise flush ordering, and is rebuilt from messages rather than from NVRAM.
struct PARTNER_EXTENT_RECORD {
    uint64_t lFirstBlock;
    // The tick when the extent was recorded; it gives the age used by the periodic step and the
    // dump.
    uint64_t lTimeCached;
    uint32_t dSequence;
    uint16_t wBlocks;
    // Found from the first block by wFindSegmentForAddress; it selects which s_awSegmentExtents
    // counter this record holds.
    uint16_t wSegment;
    // The rank found for the first block, or NO_RECORD_LINK when the lookup gave 0xFF.
    uint16_t wRank;
    // The pages this slot adds to s_wMirrorPages, so that freeing or trimming its buffer takes
    // back exactly those.
    uint16_t wMirrorPages;
    uint8_t fInUse;
    // Set when the piecewise flush defers this extent behind an older conflicting one.
    uint8_t fHeld;
    uint8_t fIssued;
};

// Indexed by partner slot number, in step with the partner NVRAM table.
PARTNER_EXTENT_RECORD s_asPartner[NVRAM_QUEUE_USED_SLOTS];
// Bit b of a slot's row, in word b / 32 at bit b % 32, is set once block b of its mirror buffer
// has arrived.
uint32_t s_aadBitmap[NVRAM_QUEUE_USED_SLOTS][PARTNER_BITMAP_WORDS];

// A ring of partner slot numbers waiting for a mirror buffer; head equal to tail means it is
// empty.
uint16_t s_awMirrorQueue[MIRROR_QUEUE_SLOTS];
uint16_t s_wMirrorHead = 0;
uint16_t s_wMirrorTail = 0;
// The request is still wanted. DequeueMirrorAllocation clears this and leaves the ring entry in
// place, and the service step then drops that entry without allocating.
uint8_t s_afMirrorQueued[NVRAM_QUEUE_USED_SLOTS];
// The block count to allocate once pages are free; NO_REQUESTED_BLOCKS when nothing is asked.
uint16_t s_awMirrorBlocks[NVRAM_QUEUE_USED_SLOTS];
// The slot has an entry between head and tail (perhaps one left behind when
// the slot was dequeued): a slot queued again reuses it, so the ring never
// holds more than one entry per slot and cannot overrun.
uint8_t s_afMirrorInRing[NVRAM_QUEUE_USED_SLOTS];

// The number of partner records in use, raised in FillPartnerRecord and lowered in
// ClearPartnerRecord.
uint16_t s_wDirtyExtents = 0;
// The number of partner slots holding a mirror buffer: raised when one is allocated, lowered when
// a slot with fHoldsData gives it up.
uint16_t s_wMirroredExtents = 0;
// The total pages across all partner mirror buffers, kept equal to the sum of the records'
// wMirrorPages.
uint16_t s_wMirrorPages = 0;
// Per host LUN segment and per rank, the number of partner records in use, as the dump prints
// them.
uint16_t s_awSegmentExtents[MAX_HOST_LUNS];
uint16_t s_awRankExtents[MAX_RANKS];
// The tick of the last periodic step; zero after init, so the first service call with enough ticks
// runs at once.
uint64_t s_lLastPeriodicStep = 0;

// The buffer holding both shadow tables. Its handle is stored in NVRAM so that a restart can find
// the same pages again. While it is null, psShadow gives nullptr and every shadow update is
// skipped.
BUFFER_HANDLE s_dShadowHandle = NULL_BUFFER_HANDLE;
// Pages named by the valid blocks of own slots that have a buffer, kept by
// AddNvramQueueValidBlocks and the release paths.
uint32_t s_dJournalPages = 0;
// Own slots still holding a write recorded before the last restart.
uint8_t s_afHeldSlot[NVRAM_QUEUE_USED_SLOTS];

// What a partner slot holds for a start of both together (KeepPartnerSlots):
// nothing kept, a slot held from before the restart, or a copy the partner
// gave of a write it had acknowledged, with its data to follow or without.
constexpr uint8_t KEPT_NONE = 0;
// KEPT_FROM_BEFORE: the slot was valid when KeepPartnerSlots ran. The others are set by
// bRecordPartnerExtent while s_fRecordsAreCopies is TRUE.
constexpr uint8_t KEPT_FROM_BEFORE = 1;
constexpr uint8_t KEPT_COPY = 2;
constexpr uint8_t KEPT_COPY_WITH_DATA = 3;
// ReleaseKeptJournals releases every slot not KEPT_NONE; fGetMissingStartCopyBlocks and
// fHasStartCopyDataCome look only at KEPT_COPY_WITH_DATA.
uint8_t s_abKept[NVRAM_QUEUE_USED_SLOTS];
// Records arriving now are such copies.
uint8_t s_fRecordsAreCopies = FALSE;

// ---- slot access ---------------------------------------------------------

uint32_t SlotField(uint8_t fOwn, uint16_t wSlot, uint32_t dField) {
    // The NVRAM offset of one field of one slot. The slot index is reduced modulo
    // NVRAM_QUEUE_SLOTS by dNvramQueueSlotOffset.
    return dNvramQueueSlotOffset(fOwn, wSlot) + dField;
}

// Slot fields are byte arrays in little-endian order, so each byte can be read and written alone,
// whatever the alignment.
uint16_t wLE16(const uint8_t* pb) { return static_cast<uint16_t>(pb[0] | (pb[1] << 8)); }
uint32_t dLE32(const uint8_t* pb) {
    return static_cast<uint32_t>(pb[0]) | (static_cast<uint32_t>(pb[1]) << 8) | (static_cast<uint32_t>(pb[2]) << 16) |
           (static_cast<uint32_t>(pb[3]) << 24);
}
uint64_t lLE64(const uint8_t* pb) {
    return static_cast<uint64_t>(dLE32(pb)) | (static_cast<uint64_t>(dLE32(pb + 4)) << 32);
}

// NVRAM stores are slow and each is a point where power may fail: bytes that
// already hold the value are left alone.
void PutByte(uint32_t dOffset, uint8_t bValue) {
    // Comparing first means rewriting an unchanged field costs no NVRAM store and opens no point
    // where a power cut could tear it.
    if (bNvramRead8(dOffset) != bValue) NvramWrite8(dOffset, bValue);
}
void PutLE(uint32_t dOffset, uint64_t lValue, uint32_t dBytes) {
    // Reads compare straight against the mapped NVRAM bytes. Bytes are written lowest first, so
    // this is only used for fields written while the slot is not valid, or where a torn value does
    // no harm.
    const uint8_t* pb = pNvramBase() + dOffset;
    for (uint32_t i = 0; i < dBytes; ++i) {
        const uint8_t b = static_cast<uint8_t>(lValue >> (8 * i));
        if (pb[i] != b) NvramWrite8(dOffset + i, b);
    }
}
// A growing count written high byte first: torn, it reads at least the old
// value.
void PutGrowingLE16(uint32_t dOffset, uint16_t wValue) {
    // Example: going from 0x00FF to 0x0100 writes 0x01 to the high byte first. A cut there leaves
    // 0x01FF, which is above the new value; replay pulls it back to the shadow's 0x0100.
    PutByte(dOffset + 1, static_cast<uint8_t>(wValue >> 8));
    PutByte(dOffset, static_cast<uint8_t>(wValue));
}

void PutSlotByte(uint8_t fOwn, uint16_t wSlot, uint32_t dField, uint8_t bValue) {
    PutByte(SlotField(fOwn, wSlot, dField), bValue);
}
void PutSlotLE(uint8_t fOwn, uint16_t wSlot, uint32_t dField, uint64_t lValue, uint32_t dBytes) {
    PutLE(SlotField(fOwn, wSlot, dField), lValue, dBytes);
}

uint16_t wSlotBlockCount(const NVRAM_QUEUE_ENTRY* ps) { return wLE16(ps->abBlockCount); }
uint64_t lSlotFirstBlock(const NVRAM_QUEUE_ENTRY* ps) { return lLE64(ps->abFirstBlock); }
BUFFER_HANDLE dSlotHandle(const NVRAM_QUEUE_ENTRY* ps) { return BUFFER_HANDLE{dLE32(ps->abBufferHandle)}; }
uint16_t wSlotBufferBlocks(const NVRAM_QUEUE_ENTRY* ps) { return wLE16(ps->abBufferBlocks); }
uint16_t wSlotValidBlocks(const NVRAM_QUEUE_ENTRY* ps) { return wLE16(ps->abValidBlocks); }

// Byte offsets of the slot fields, used with SlotField for single-byte and multi-byte stores.
constexpr uint32_t F_VALID = offsetof(NVRAM_QUEUE_ENTRY, fValid);
constexpr uint32_t F_TAKEN = offsetof(NVRAM_QUEUE_ENTRY, fTaken);
constexpr uint32_t F_ISSUED = offsetof(NVRAM_QUEUE_ENTRY, fIssued);
constexpr uint32_t F_HOLDS = offsetof(NVRAM_QUEUE_ENTRY, fHoldsData);
constexpr uint32_t F_KIND = offsetof(NVRAM_QUEUE_ENTRY, bKind);
constexpr uint32_t F_RANK = offsetof(NVRAM_QUEUE_ENTRY, bRank);
constexpr uint32_t F_COUNT = offsetof(NVRAM_QUEUE_ENTRY, abBlockCount);
constexpr uint32_t F_FIRST = offsetof(NVRAM_QUEUE_ENTRY, abFirstBlock);
constexpr uint32_t F_HANDLE = offsetof(NVRAM_QUEUE_ENTRY, abBufferHandle);
constexpr uint32_t F_BUFFER_BLOCKS = offsetof(NVRAM_QUEUE_ENTRY, abBufferBlocks);
constexpr uint32_t F_VALID_BLOCKS = offsetof(NVRAM_QUEUE_ENTRY, abValidBlocks);

// Only the exact TRUE byte counts, so a blank or unexpected byte reads as not valid.
bool IsValid(const NVRAM_QUEUE_ENTRY* ps) { return ps->fValid == TRUE; }

// Zeroes bytes 16-23: buffer handle, buffer blocks, valid blocks.  The valid
// count goes first, so that no torn state names data in a released buffer.
void ClearSlotData(uint8_t fOwn, uint16_t wSlot) {
    // Most slots a start passes over hold nothing: one look at the slot
    // rather than one a field.
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(fOwn, wSlot);
    // A slot whose three data fields are already zero needs no store.
    if (wSlotValidBlocks(ps) == 0 && dLE32(ps->abBufferHandle) == 0 && wSlotBufferBlocks(ps) == 0) return;
    // Zeroing the valid count first means a cut leaves a slot claiming no data even if it still
    // names a buffer.
    PutSlotLE(fOwn, wSlot, F_VALID_BLOCKS, 0, 2);
    PutSlotLE(fOwn, wSlot, F_HANDLE, 0, 4);
    PutSlotLE(fOwn, wSlot, F_BUFFER_BLOCKS, 0, 2);
}

// A free slot: not valid first, then its fields.
void FreeSlot(uint8_t fOwn, uint16_t wSlot, uint8_t bKind, uint64_t lFirstBlock) {
    // At a start nearly every slot is free already: one look at the slot
    // rather than one a field finds that nothing would be written.
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(fOwn, wSlot);
    // The slot is already in exactly this free form, so nothing is stored.
    if (ps->fValid == FALSE && ps->fTaken == FALSE && ps->fIssued == FALSE && ps->bKind == bKind &&
        lSlotFirstBlock(ps) == lFirstBlock && wSlotBlockCount(ps) == 0) {
        return;
    }
    // Valid is cleared before any field changes, so a torn free reads as a free slot, never as a
    // valid slot with mixed fields.
    PutSlotByte(fOwn, wSlot, F_VALID, FALSE);
    PutSlotByte(fOwn, wSlot, F_TAKEN, FALSE);
    PutSlotByte(fOwn, wSlot, F_ISSUED, FALSE);
    PutSlotByte(fOwn, wSlot, F_KIND, bKind);
    PutSlotLE(fOwn, wSlot, F_FIRST, lFirstBlock, 8);
    PutSlotLE(fOwn, wSlot, F_COUNT, 0, 2);
}

void FormatSlot(uint8_t fOwn, uint16_t wSlot) {
    // Formatted free slots carry an all-ones first block, while ClearNvramQueueEntry frees with 0.
    // FormatSlot also clears the holds flag and the data, and sets rank to 0xFF.
    FreeSlot(fOwn, wSlot, JOURNAL_KIND_FREE, ~0ull);
    PutSlotByte(fOwn, wSlot, F_HOLDS, FALSE);
    PutSlotByte(fOwn, wSlot, F_RANK, 0xFF);
    ClearSlotData(fOwn, wSlot);
}

// Example: 9 blocks give (9 - 1) / 8 + 1 = 2 pages, 8 blocks give 1 page, and 0 blocks give 0.
uint32_t dPagesFor(uint32_t dBlocks) { return dBlocks == 0 ? 0 : (dBlocks - 1) / BLOCKS_PER_PAGE + 1; }

// ---- RAM shadow ----------------------------------------------------------

SHADOW_RECORD* psShadow(uint8_t fOwn, uint16_t wSlot) {
    // Callers skip their shadow work when there is no shadow buffer or the slot is past the used
    // slots.
    if (s_dShadowHandle == NULL_BUFFER_HANDLE || wSlot >= NVRAM_QUEUE_USED_SLOTS) return nullptr;
    uint8_t* pbBase = static_cast<uint8_t*>(pBufferHandleToPointer(s_dShadowHandle));
    // The partner table follows the own table in the same buffer.
    if (fOwn != TRUE) pbBase += NVRAM_SHADOW_TABLE_BYTES;
    return reinterpret_cast<SHADOW_RECORD*>(pbBase) + wSlot;
}

// Leaves wValidBlocks alone; only AddNvramQueueValidBlocks, a fresh JournalEntry and ZeroShadow
// change it.
void SetShadow(uint8_t fOwn, uint16_t wSlot, uint64_t lSequence, uint64_t lFirstBlock, uint16_t wBlocks) {
    SHADOW_RECORD* ps = psShadow(fOwn, wSlot);
    if (ps == nullptr) return;
    ps->lSequence = lSequence;
    ps->lFirstBlock = lFirstBlock;
    ps->wBlocks = wBlocks;
}

void ZeroShadow(uint8_t fOwn, uint16_t wSlot) {
    SHADOW_RECORD* ps = psShadow(fOwn, wSlot);
    if (ps != nullptr) std::memset(ps, 0, sizeof(*ps));
}

// ---- counters ----------------------------------------------------------------

void DecrementCounter(uint16_t* pw) {
    // Counters stop at zero instead of wrapping to 0xFFFF.
    if (*pw != 0) --*pw;
}

// The pages that this own slot contributes to s_dJournalPages. These are the same slots whose
// growth AddNvramQueueValidBlocks counts: valid and with a buffer.
uint32_t dOwnSlotPages(const NVRAM_QUEUE_ENTRY* ps) {
    return (IsValid(ps) && dSlotHandle(ps) != NULL_BUFFER_HANDLE) ? dPagesFor(wSlotValidBlocks(ps)) : 0;
}

// Subtraction clamped at zero.
void SubtractJournalPages(uint32_t dPages) { s_dJournalPages = s_dJournalPages > dPages ? s_dJournalPages - dPages : 0; }

bool Overlaps(uint64_t lFirstA, uint32_t dBlocksA, uint64_t lFirstB, uint32_t dBlocksB) {
    // Extents are half-open. Example: A = 100 + 10 covers 100 to 109 and B = 110 + 5; 115 > 100
    // holds but 110 > 110 does not, so they do not overlap.
    return lFirstB + dBlocksB > lFirstA && lFirstA + dBlocksA > lFirstB;
}

// Two extents the flush must write one after the other: they overlap, or on
// a rank with parity they share a stripe row (the parity update of the row
// must see the older write's data before the newer one reads it).
bool MustFollow(uint8_t bRank, uint64_t lFirstA, uint32_t dBlocksA, uint64_t lFirstB, uint32_t dBlocksB) {
    // Overlap alone forces the order on any rank. Row sharing is only checked on RAID 5, 50 or 6
    // ranks, and only for non-empty extents.
    if (Overlaps(lFirstA, dBlocksA, lFirstB, dBlocksB)) return true;
    if (bRank >= bGetRankCount() || dBlocksA == 0 || dBlocksB == 0) return false;
    const uint8_t bLevel = bGetRankRaidLevel(bRank);
    if (bLevel != RAID_LEVEL_5 && bLevel != RAID_LEVEL_50 && bLevel != RAID_LEVEL_6) return false;
    const uint64_t lRow = dGetRankRowDataBlocks(bRank);
    uint64_t lStart = 0;
    GetRankStartAddress(bRank, &lStart);
    // An unknown row size, or an extent starting before the rank's start address, gives no row
    // order.
    if (lRow == 0 || lFirstA < lStart || lFirstB < lStart) return false;
    // Example: with 64 data blocks a row and a start of 0, A = 60 + 8 covers rows 0 to 1 and B =
    // 70 + 2 lies in row 1, so B must follow A.
    const uint64_t lFirstRowA = (lFirstA - lStart) / lRow, lLastRowA = (lFirstA - lStart + dBlocksA - 1) / lRow;
    const uint64_t lFirstRowB = (lFirstB - lStart) / lRow, lLastRowB = (lFirstB - lStart + dBlocksB - 1) / lRow;
    return lFirstRowB <= lLastRowA && lFirstRowA <= lLastRowB;
}

// The other extent is older within the partner's 24-bit sequence space.
bool IsOlderPartnerSequence(uint32_t dOther, uint32_t dThis) {
    // The distance is taken modulo 2^24, so the order still holds after the counter wraps. Equal
    // sequences are never older.
    const uint32_t dDistance = (dThis - dOther) & SEQUENCE_MASK;
    return dDistance != 0 && dDistance < PARTNER_SEQUENCE_WINDOW;
}

bool IsBufferMemoryLost() {
    // Buffer contents count as lost when bank 0's option flag is not TRUE, or when a second bank
    // is present and its flag is not TRUE. StartNvramJournal then drops every data reference.
    if (fGetBankOptionFlag(0) != TRUE) return true;
    return fIsSecondBufferBankPresent() == TRUE && fGetBankOptionFlag(1) != TRUE;
}

void LogIgnoredPartnerMessage(uint16_t wSlot, uint32_t dFirst, uint32_t dCount) {
    // Only the low 32 bits of the first block are printed.
    ConsolePrintf("Partner journal update ignored: slot %04x range %x+%x\n", wSlot, dFirst, dCount);
}

// ---- partner records --------------------------------------------------------

void ClearPartnerRecord(uint16_t wSlot) {
    PARTNER_EXTENT_RECORD& s = s_asPartner[wSlot];
    // Counters are lowered only for a record in use, so clearing a record twice takes nothing off
    // twice.
    if (s.fInUse == TRUE) {
        DecrementCounter(&s_wDirtyExtents);
        if (s.wSegment < MAX_HOST_LUNS) DecrementCounter(&s_awSegmentExtents[s.wSegment]);
        if (s.wRank < MAX_RANKS) DecrementCounter(&s_awRankExtents[s.wRank]);
    }
    // The whole record is zeroed, mirror pages included. The links are then set to NO_RECORD_LINK,
    // so no counter is touched for it until it is filled again.
    std::memset(&s, 0, sizeof(s));
    s.wSegment = NO_RECORD_LINK;
    s.wRank = NO_RECORD_LINK;
    s.fInUse = FALSE;
    s.fHeld = FALSE;
    s.fIssued = FALSE;
}

void FillPartnerRecord(uint16_t wSlot, uint64_t lFirstBlock, uint16_t wBlocks, uint32_t dSequence, uint8_t bRank) {
    // The old extent's counts are removed before the new one's are added, so refilling a slot
    // keeps each counter equal to its records in use.
    ClearPartnerRecord(wSlot);
    PARTNER_EXTENT_RECORD& s = s_asPartner[wSlot];
    s.lFirstBlock = lFirstBlock;
    s.wBlocks = wBlocks;
    s.dSequence = dSequence;
    s.wSegment = wFindSegmentForAddress(lFirstBlock);
    // Rank 0xFF, the no-rank value also written by FormatSlot, becomes NO_RECORD_LINK, so no rank
    // counter is raised.
    s.wRank = bRank == 0xFF ? NO_RECORD_LINK : bRank;
    // The age, which runs from this tick, feeds the periodic priority step and the dump.
    s.lTimeCached = lGetTickCount();
    s.fInUse = TRUE;
    ++s_wDirtyExtents;
    if (s.wSegment < MAX_HOST_LUNS) ++s_awSegmentExtents[s.wSegment];
    if (s.wRank < MAX_RANKS) ++s_awRankExtents[s.wRank];
}

// Frees the mirror buffer of a partner slot and drops every reference to it.
void FreePartnerBuffer(uint16_t wSlot, bool fAnyRecorded) {
    // The handle, size and holds flag are read before ClearSlotData zeroes them, since the free
    // below needs them.
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(FALSE, wSlot);
    const BUFFER_HANDLE dHandle = dSlotHandle(ps);
    const uint16_t wBufferBlocks = wSlotBufferBlocks(ps);
    const bool fHeld = ps->fHoldsData == TRUE;
    // The holds flag is dropped before the data fields, so a cut never leaves a slot claiming a
    // buffer whose handle is gone.
    if (ps->fHoldsData != FALSE) PutSlotByte(FALSE, wSlot, F_HOLDS, FALSE);
    ClearSlotData(FALSE, wSlot);
    // Pages are freed by the buffer size, since a partner buffer is allocated whole. They are
    // freed when the slot held data, or when the caller says a recorded buffer must go even
    // without the flag.
    if (dHandle != NULL_BUFFER_HANDLE && wBufferBlocks != 0 && (fHeld || fAnyRecorded)) {
        (void)wFreeDataPages(dHandle, dPagesFor(wBufferBlocks));
    }
    PARTNER_EXTENT_RECORD& s = s_asPartner[wSlot];
    // The slot's pages are taken from the total, clamped, and the record's share is zeroed so a
    // second call takes nothing.
    s_wMirrorPages = s_wMirrorPages > s.wMirrorPages ? s_wMirrorPages - s.wMirrorPages : 0;
    s.wMirrorPages = 0;
    // Matches the raise in TryAllocateMirrorBuffer, which sets fHoldsData.
    if (fHeld) DecrementCounter(&s_wMirroredExtents);
}

bool TryAllocateMirrorBuffer(uint16_t wSlot, uint16_t wBlocks) {
    const uint32_t dPages = dPagesFor(wBlocks);
    BUFFER_HANDLE dHandle = NULL_BUFFER_HANDLE;
    // High buffer usage refuses the allocation even when pages could be found, leaving room for
    // other users.
    if (fIsBufferUsageHigh(BUFFER_BANK_EITHER) == TRUE ||
        bAllocDataPages(BUFFER_BANK_EITHER, dPages, &dHandle) != STATUS_OK) {
        return false;
    }
    // Clears only the bitmap words the extent covers. Example: 33 blocks clear (32 / 32) + 1 = 2
    // words.
    std::memset(s_aadBitmap[wSlot], 0, sizeof(uint32_t) * ((wBlocks - 1u) / 32 + 1));
    // Count, handle and size are written before the holds flag, so the slot only claims a buffer
    // once it is fully described.
    PutSlotLE(FALSE, wSlot, F_VALID_BLOCKS, 0, 2);
    PutSlotLE(FALSE, wSlot, F_HANDLE, static_cast<uint32_t>(dHandle), 4);
    PutSlotLE(FALSE, wSlot, F_BUFFER_BLOCKS, wBlocks, 2);
    PutSlotByte(FALSE, wSlot, F_HOLDS, TRUE);
    s_wMirrorPages = static_cast<uint16_t>(s_wMirrorPages + dPages);
    s_asPartner[wSlot].wMirrorPages = static_cast<uint16_t>(dPages);
    ++s_wMirroredExtents;
    return true;
}

}  // namespace

// Returns 0 for a bad slot, an oversized request or a slot with no buffer, and STATUS_OK when the
// buffer is already large enough. Otherwise the buffer grows in place or moves, keeping the blocks
// it holds.
uint8_t bGrowPartnerMirrorBuffer(uint16_t wSlot, uint32_t dBlocks) {
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS || dBlocks > MAX_PARTNER_EXTENT_BLOCKS) return 0;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(FALSE, wSlot);
    if (!IsValid(ps) || ps->fHoldsData != TRUE || dSlotHandle(ps) == NULL_BUFFER_HANDLE) return 0;
    const uint32_t dOld = wSlotBufferBlocks(ps);
    if (dBlocks <= dOld) return STATUS_OK;
    // The size at least doubles and is capped. Example: old 16 and request 20 give max(20, 32) =
    // 32 blocks; old 200 and request 300 give 400, or the cap if that is lower.
    const uint32_t dNew = std::min(std::max(dBlocks, 2 * dOld), MAX_PARTNER_EXTENT_BLOCKS);
    // The same guard as a first allocation: while usage is high no pages are taken, and the caller
    // gets STATUS_NO_PAGES.
    if (fIsBufferUsageHigh(BUFFER_BANK_EITHER) == TRUE) {
        CountMirrorCacheFull();
        return STATUS_NO_PAGES;
    }
    // Where the pages after it are free the buffer grows where it lies: a
    // long stream's extent then costs no copy of the data it already holds
    // (moving doubled what the mirror copied).
    BUFFER_HANDLE dHandle = dSlotHandle(ps);
    // Extending needs an existing buffer. With dOld of 0, or when the pages after it are taken, a
    // new buffer of the full size is allocated.
    if (dOld == 0 || bExtendDataPages(dHandle, dPagesFor(dOld), dPagesFor(dNew) - dPagesFor(dOld)) != STATUS_OK) {
        const BUFFER_HANDLE dOldHandle = dHandle;
        if (bAllocDataPages(BUFFER_BANK_EITHER, dPagesFor(dNew), &dHandle) != STATUS_OK) {
            CountMirrorCacheFull();
            return STATUS_NO_PAGES;
        }
        if (dOld != 0) {
            // Only the old buffer's blocks are copied; the old pages are freed afterwards, and the
            // new handle replaces the old one in the slot.
            std::memcpy(pBufferHandleToPointer(dHandle), pBufferHandleToPointer(dOldHandle), dOld * BLOCK_BYTES);
        }
        (void)wFreeDataPages(dOldHandle, dPagesFor(dOld));
    }
    // Blocks past the old end have not arrived in this buffer.
    uint32_t* pd = s_aadBitmap[wSlot];
    // The bitmap words reach MAX_PARTNER_EXTENT_BLOCKS, so every block up to dNew has a bit.
    for (uint32_t b = dOld; b < dNew; ++b) pd[b / 32] &= ~(1u << (b % 32));
    // The handle is written before the larger size, so a cut never pairs the old handle with the
    // new size.
    PutSlotLE(FALSE, wSlot, F_HANDLE, static_cast<uint32_t>(dHandle), 4);
    PutSlotLE(FALSE, wSlot, F_BUFFER_BLOCKS, dNew, 2);
    // Example: growing from 16 to 32 blocks adds 4 - 2 = 2 pages to both the total and the slot's
    // share.
    const uint16_t wAdded = static_cast<uint16_t>(dPagesFor(dNew) - dPagesFor(dOld));
    s_wMirrorPages = static_cast<uint16_t>(s_wMirrorPages + wAdded);
    s_asPartner[wSlot].wMirrorPages = static_cast<uint16_t>(s_asPartner[wSlot].wMirrorPages + wAdded);
    return STATUS_OK;
}

namespace {

// The size and the live flag are always updated. A new ring entry is added only when the slot has
// none between head and tail, so a repeated request reuses its old place.
void QueueMirrorAllocation(uint16_t wSlot, uint16_t wBlocks) {
    s_awMirrorBlocks[wSlot] = wBlocks;
    s_afMirrorQueued[wSlot] = TRUE;
    if (s_afMirrorInRing[wSlot] == TRUE) return;
    s_afMirrorInRing[wSlot] = TRUE;
    s_awMirrorQueue[s_wMirrorTail] = wSlot;
    s_wMirrorTail = static_cast<uint16_t>((s_wMirrorTail + 1) % MIRROR_QUEUE_SLOTS);
}

// The ring entry stays; the service step drops it when it reaches the head.
void DequeueMirrorAllocation(uint16_t wSlot) {
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS) return;
    s_afMirrorQueued[wSlot] = FALSE;
    s_awMirrorBlocks[wSlot] = NO_REQUESTED_BLOCKS;
}

// Writes the descriptor of a partner extent: fields first, valid last.
void WritePartnerSlot(uint16_t wSlot, uint64_t lFirstBlock, uint16_t wBlocks, uint8_t bRank) {
    // Kind, rank, extent and issued go before valid, so a torn write of a slot that was not valid
    // still reads as not valid.
    PutSlotByte(FALSE, wSlot, F_KIND, JOURNAL_KIND_WRITE16);
    PutSlotByte(FALSE, wSlot, F_RANK, bRank);
    PutSlotLE(FALSE, wSlot, F_FIRST, lFirstBlock, 8);
    PutSlotLE(FALSE, wSlot, F_COUNT, wBlocks, 2);
    PutSlotByte(FALSE, wSlot, F_ISSUED, FALSE);
    PutSlotByte(FALSE, wSlot, F_VALID, TRUE);
}

// The first run of arrived blocks of a partner slot at or after wFrom, below
// wLimit.
bool FindArrivedRun(uint16_t wSlot, uint32_t dFrom, uint32_t dLimit, uint32_t* pdFirst, uint32_t* pdCount) {
    // Example: with blocks 0 to 3 and 5 arrived, a search from 0 to a limit of 8 gives first 0 and
    // count 4; a search from 4 gives first 5 and count 1.
    const uint32_t* pd = s_aadBitmap[wSlot];
    uint32_t b = dFrom;
    while (b < dLimit && (pd[b / 32] & (1u << (b % 32))) == 0) ++b;
    if (b >= dLimit) return false;
    uint32_t e = b;
    while (e < dLimit && (pd[e / 32] & (1u << (e % 32))) != 0) ++e;
    *pdFirst = b;
    *pdCount = e - b;
    return true;
}

bool IsOwnSlotCached(const NVRAM_QUEUE_ENTRY* ps) {
    // Valid, not taken by a scan, and holding data in a buffer: data waiting to be written to the
    // drives.
    return IsValid(ps) && ps->fTaken != TRUE && wSlotValidBlocks(ps) != 0 && dSlotHandle(ps) != NULL_BUFFER_HANDLE;
}

bool IsPartnerSlotCached(const NVRAM_QUEUE_ENTRY* ps) {
    // A partner slot must also carry fHoldsData, since its handle alone is not taken as proof of a
    // mirror buffer.
    return IsValid(ps) && ps->fHoldsData == TRUE && ps->fTaken != TRUE && wSlotValidBlocks(ps) != 0;
}

// A write not issued to the drives whose slot holds no data: the host was
// never told it is safe, or its data went with the buffer banks (event
// 101).  Nothing is left to write of it, so at start of day its slot is
// freed at once rather than hold the host entry it belongs to.  A write that
// was issued stays: the flush sequencer resynchronises its stripes.
bool IsSlotWithNothingToWrite(uint8_t fOwn, const NVRAM_QUEUE_ENTRY* ps) {
    if (!IsValid(ps) || ps->fIssued == TRUE) return false;
    // An own slot's buffer is judged by its handle, a partner slot's by its holds flag.
    const bool fBuffer = fOwn == TRUE ? dSlotHandle(ps) != NULL_BUFFER_HANDLE : ps->fHoldsData == TRUE;
    return wSlotValidBlocks(ps) == 0 || !fBuffer;
}

// A host or internal write that was issued to the drives: the records that start of day keeps for
// a stripe resync.
bool IsJournalledWrite(const NVRAM_QUEUE_ENTRY* ps) {
    return IsValid(ps) && (ps->bKind == JOURNAL_KIND_WRITE16 || ps->bKind == JOURNAL_KIND_INTERNAL) &&
           ps->fIssued == TRUE;
}

// Journals a host entry's write in its own slot.  With fWithBuffer the slot
// also names the command's buffer, with nothing received yet.
void JournalEntry(KERNEL_ENTRY* psEntry, uint8_t bKind, bool fWithBuffer) {
    // The host entry's index is its slot, so each entry owns one own slot.
    const uint16_t n = psEntry->wIndex;
    if (n >= NVRAM_QUEUE_USED_SLOTS) return;
    psEntry->wJournalSlot = n;
    SetFlag(psEntry, KE_FLAG_JOURNALED);
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(TRUE, n);
    const bool fWasValid = IsValid(ps);
    SHADOW_RECORD* psRecord = psShadow(TRUE, n);
    // A slot not yet valid starts with no data, and its shadow count is zeroed, so nothing left
    // from an earlier use is counted. A slot still valid, being journalled again, keeps its data.
    if (!fWasValid) {
        ClearSlotData(TRUE, n);
        PutSlotByte(TRUE, n, F_HOLDS, FALSE);
        if (psRecord != nullptr) psRecord->wValidBlocks = 0;
    }
    PutSlotByte(TRUE, n, F_KIND, bKind);
    PutSlotByte(TRUE, n, F_RANK, psEntry->bRank);
    PutSlotLE(TRUE, n, F_COUNT, psEntry->wBlocks, 2);
    PutSlotLE(TRUE, n, F_FIRST, psEntry->lInternalAddress, 8);
    // Handle and buffer size are written before the holds flag, which claims the buffer.
    if (fWithBuffer) {
        PutSlotLE(TRUE, n, F_HANDLE, static_cast<uint32_t>(psEntry->dBufferHandle), 4);
        PutSlotLE(TRUE, n, F_BUFFER_BLOCKS, psCacheFields(psEntry)->wBufferBlocks, 2);
        PutSlotByte(TRUE, n, F_HOLDS, TRUE);
    }
    // Taken and issued are cleared before valid is set.
    PutSlotByte(TRUE, n, F_TAKEN, FALSE);
    PutSlotByte(TRUE, n, F_ISSUED, FALSE);
    PutSlotByte(TRUE, n, F_VALID, TRUE);
    const uint16_t wValid = wSlotValidBlocks(ps);
    // The shadow takes the entry's sequence and the larger of its blocks and the valid count,
    // which the flush ordering compares.
    SetShadow(TRUE, n, psEntry->alSequence[0], psEntry->lInternalAddress,
              psEntry->wBlocks > wValid ? psEntry->wBlocks : wValid);
    // A host writing the rank holds its initialisation back from bursts.
    NoteStripeInitHostActivity(psEntry->bRank);
}

}  // namespace

// Returns 0 when the slot no longer holds the extent with this sequence (freed, issued or
// replaced), so a late retry touches nothing. Returns STATUS_OK when a buffer is already held.
uint8_t bRetryPartnerMirrorBuffer(uint16_t wSlot, uint32_t dSequence) {
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS) return 0;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(FALSE, wSlot);
    const PARTNER_EXTENT_RECORD& sRecord = s_asPartner[wSlot];
    if (!IsValid(ps) || ps->fIssued == TRUE || sRecord.fInUse != TRUE || sRecord.dSequence != dSequence) return 0;
    if (ps->fHoldsData == TRUE) return STATUS_OK;
    if (!TryAllocateMirrorBuffer(wSlot, sRecord.wBlocks)) {
        CountMirrorCacheFull();
        return STATUS_NO_PAGES;
    }
    // A success also withdraws any queued request, so the service step will not allocate a second
    // buffer.
    DequeueMirrorAllocation(wSlot);
    return STATUS_OK;
}

// ---- slot access -------------------------------------------------------------

uint32_t dNvramQueueSlotOffset(uint8_t fOwn, uint16_t wSlot) {
    // The slot index is taken modulo NVRAM_QUEUE_SLOTS, so every index lands inside its table.
    const uint32_t dBase = fOwn == TRUE ? NVRAM_OFFSET(abJournal) : NVRAM_OFFSET(abPartnerJournal);
    return dBase + NVRAM_QUEUE_ENTRY_SIZE * (wSlot % NVRAM_QUEUE_SLOTS);
}

const NVRAM_QUEUE_ENTRY* psGetNvramQueueEntry(uint8_t fOwn, uint16_t wSlot) {
    // The entry points into mapped NVRAM, so every read sees the stored bytes directly.
    return reinterpret_cast<const NVRAM_QUEUE_ENTRY*>(pNvramBase() + dNvramQueueSlotOffset(fOwn, wSlot));
}

// ---- start of day -----------------------------------------------------------

void StartNvramJournal() {
    // The marker tells whether the tables were ever formatted. Without it, every slot is formatted
    // below and no loss is reported.
    const bool fMarked = fIsJournalFormatted() == TRUE;
    const bool fLost = IsBufferMemoryLost();
    if (fMarked) {
        uint32_t dOwnBlocks = 0;
        uint32_t dPartnerBlocks = 0;
        // Cached extents of both tables are counted before anything is cleared, so the event
        // reports what was lost.
        const uint32_t dEntries = wCountCachedOwnExtents(&dOwnBlocks) + wCountPartnerExtentsWithData(&dPartnerBlocks);
        const uint32_t dBlocks = dOwnBlocks + dPartnerBlocks;
        // The event is only posted if something was cached and the buffer memory was lost. Its
        // bytes carry the low 16 bits of the entry count and all 32 bits of the block count, low
        // byte first.
        if ((dEntries != 0 || dBlocks != 0) && fLost) {
            PostEvent(EVENT_CACHED_DATA_LOST, static_cast<uint8_t>(dEntries), static_cast<uint8_t>(dEntries >> 8),
                      static_cast<uint8_t>(dBlocks), static_cast<uint8_t>(dBlocks >> 8),
                      static_cast<uint8_t>(dBlocks >> 16), static_cast<uint8_t>(dBlocks >> 24));
        }
    }
    // The loop covers every table slot, not only the used ones.
    for (uint16_t n = 0; n < NVRAM_QUEUE_SLOTS; ++n) {
        // With memory lost or tables unformatted, every data reference goes: holds flag first,
        // then count, then handle.
        if (fLost || !fMarked) {
            for (uint8_t fOwn : {TRUE, FALSE}) {
                PutSlotByte(fOwn, n, F_HOLDS, FALSE);
                PutSlotLE(fOwn, n, F_VALID_BLOCKS, 0, 2);
                PutSlotLE(fOwn, n, F_HANDLE, 0, 4);
            }
        }
        // Own buffer sizes are zeroed. A partner buffer is cut to its valid count, the pages
        // replay marks in use, so a later free by buffer size releases only those.
        PutSlotLE(TRUE, n, F_BUFFER_BLOCKS, 0, 2);
        PutSlotLE(FALSE, n, F_BUFFER_BLOCKS, wSlotValidBlocks(psGetNvramQueueEntry(FALSE, n)), 2);
        for (uint8_t fOwn : {TRUE, FALSE}) {
            // Unformatted tables format every slot. Otherwise only slots with nothing left to
            // write are freed, while cached data and issued writes stay.
            if (!fMarked || IsSlotWithNothingToWrite(fOwn, psGetNvramQueueEntry(fOwn, n))) FormatSlot(fOwn, n);
        }
    }
    // Marked only after every slot has been written, so a cut during formatting repeats it at the
    // next start.
    if (!fMarked) MarkJournalFormatted();
}

void StartNvramJournalReplay() {
    s_dShadowHandle = NULL_BUFFER_HANDLE;
    const BUFFER_HANDLE dStored{dGetNvramJournalWord()};
    // The shadow is taken as kept when a handle was stored and bank 0's option flag is TRUE; its
    // pages are then claimed, not allocated.
    const bool fShadowKept = dStored != NULL_BUFFER_HANDLE && fGetBankOptionFlag(0) == TRUE;
    if (fShadowKept) {
        // Claiming the pages stops the allocator from handing out the shadow that replay is about
        // to read.
        MarkDataPagesInUse(dStored, NVRAM_SHADOW_PAGES);
        s_dShadowHandle = dStored;
    } else {
        BUFFER_HANDLE dHandle = NULL_BUFFER_HANDLE;
        // A new shadow starts zeroed and its handle goes to NVRAM for the next start. If
        // allocation fails, the shadow stays null and every shadow user skips.
        if (bAllocDataPages(0, NVRAM_SHADOW_PAGES, &dHandle) == STATUS_OK) {
            s_dShadowHandle = dHandle;
            std::memset(psShadow(TRUE, 0), 0, 2 * NVRAM_SHADOW_TABLE_BYTES);
            SetNvramJournalWord(static_cast<uint32_t>(dHandle));
        }
    }
    // Every own slot still valid at this point holds a write from before the restart;
    // ClearNvramQueueEntry and ReleaseKeptJournals end that hold.
    s_dJournalPages = 0;
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        s_afHeldSlot[n] = ToFlag(IsValid(psGetNvramQueueEntry(TRUE, n)));
    }
    if (s_dShadowHandle == NULL_BUFFER_HANDLE) return;
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        for (uint8_t fOwn : {TRUE, FALSE}) {
            const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(fOwn, n);
            if (!IsValid(ps)) continue;
            uint16_t wValid = wSlotValidBlocks(ps);
            // A count torn by a power cut reads above the last one the shadow
            // saw completed; the shadow's value is what arrived.
            const SHADOW_RECORD* psRecord = psShadow(fOwn, n);
            // Only own counts are checked, and only against a kept shadow. Example: shadow 0x0100
            // with NVRAM torn to 0x01FF, so the slot is set back to 0x0100.
            if (fOwn == TRUE && fShadowKept && psRecord->wValidBlocks < wValid) {
                wValid = psRecord->wValidBlocks;
                PutSlotLE(TRUE, n, F_VALID_BLOCKS, wValid, 2);
            }
            const BUFFER_HANDLE dHandle = dSlotHandle(ps);
            if (wValid == 0 || dHandle == NULL_BUFFER_HANDLE) continue;
            // The data pages still named are claimed, so the allocator keeps them. Own pages also
            // rebuild s_dJournalPages.
            MarkDataPagesInUse(dHandle, dPagesFor(wValid));
            if (fOwn == TRUE) s_dJournalPages += dPagesFor(wValid);
        }
    }
}

// Resets the RAM state only: the partner records, bitmaps, counters, ring and kept marks. NVRAM is
// left alone.
void InitNvramJournal() {
    std::memset(s_aadBitmap, 0, sizeof(s_aadBitmap));
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        std::memset(&s_asPartner[n], 0, sizeof(s_asPartner[n]));
        s_asPartner[n].wSegment = NO_RECORD_LINK;
        s_asPartner[n].wRank = NO_RECORD_LINK;
        s_asPartner[n].fInUse = FALSE;
        s_asPartner[n].fHeld = FALSE;
        s_asPartner[n].fIssued = FALSE;
        s_afMirrorQueued[n] = FALSE;
        s_afMirrorInRing[n] = FALSE;
        s_awMirrorBlocks[n] = NO_REQUESTED_BLOCKS;
    }
    s_wDirtyExtents = 0;
    s_wMirroredExtents = 0;
    s_wMirrorPages = 0;
    std::memset(s_awSegmentExtents, 0, sizeof(s_awSegmentExtents));
    std::memset(s_awRankExtents, 0, sizeof(s_awRankExtents));
    s_lLastPeriodicStep = 0;
    s_wMirrorHead = 0;
    s_wMirrorTail = 0;
    // Empty ring entries hold NO_RECORD_LINK, which the service step and the dump skip.
    for (uint16_t& w : s_awMirrorQueue) w = NO_RECORD_LINK;
    std::memset(s_abKept, KEPT_NONE, sizeof(s_abKept));
    s_fRecordsAreCopies = FALSE;
}

// ---- own journal ----------------------------------------------------------------

namespace {
uint8_t bKindOf(const KERNEL_ENTRY* psEntry) {
    // The kind is the first command byte, or the 16-byte write kind when there is no command.
    const uint8_t* pbCdb = pGetCommandCdb(psEntry);
    return pbCdb != nullptr ? pbCdb[0] : JOURNAL_KIND_WRITE16;
}
}  // namespace

void RecordNvramQueueEntry(KERNEL_ENTRY* psEntry) {
    // The slot names the command's buffer only for a write-back entry.
    JournalEntry(psEntry, bKindOf(psEntry), HasFlag(psEntry, KE_FLAG_WRITE_BACK));
}

// Journalling again without a buffer leaves a still-valid slot's data fields as they are.
void RejournalNvramQueueEntry(KERNEL_ENTRY* psEntry) { JournalEntry(psEntry, bKindOf(psEntry), false); }

void RejournalInternalNvramQueueEntry(KERNEL_ENTRY* psEntry) {
    // Uses the slot already recorded in the entry, not its index. No shadow record is updated.
    const uint16_t n = psEntry->wJournalSlot;
    if (n >= NVRAM_QUEUE_USED_SLOTS) return;
    PutSlotByte(TRUE, n, F_KIND, JOURNAL_KIND_INTERNAL);
    // The start of day resyncs the row on the rank the slot names.
    PutSlotByte(TRUE, n, F_RANK, psEntry->bRank);
    PutSlotLE(TRUE, n, F_COUNT, psEntry->wBlocks, 2);
    PutSlotLE(TRUE, n, F_FIRST, psEntry->lInternalAddress, 8);
    // Issued is cleared before valid is set, so the slot reads as an unissued internal write.
    PutSlotByte(TRUE, n, F_ISSUED, FALSE);
    PutSlotByte(TRUE, n, F_VALID, TRUE);
}

void AddNvramQueueValidBlocks(uint16_t wSlot, uint16_t wBlocks) {
    // Zero blocks add nothing; a slot outside the used range is ignored.
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS || wBlocks == 0) return;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(TRUE, wSlot);
    const uint16_t wOld = wSlotValidBlocks(ps);
    const uint32_t dNew = static_cast<uint32_t>(wOld) + wBlocks;
    // The count saturates. Example: 0xFFF0 + 0x20 gives 0xFFFF.
    const uint16_t wNew = dNew > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(dNew);
    SHADOW_RECORD* psRecord = psShadow(TRUE, wSlot);
    if (psRecord != nullptr) {
        // The shadow takes the new count before NVRAM does, so replay can tell a count torn above
        // the new value.
        psRecord->wValidBlocks = wNew;
        if (psRecord->wBlocks < wNew) psRecord->wBlocks = wNew;
    }
    PutGrowingLE16(SlotField(TRUE, wSlot, F_VALID_BLOCKS), wNew);
    // Only the page growth is added. Example: going from 7 to 9 blocks adds 2 - 1 = 1 page.
    if (IsValid(ps) && dSlotHandle(ps) != NULL_BUFFER_HANDLE) s_dJournalPages += dPagesFor(wNew) - dPagesFor(wOld);
}

uint16_t wGetNvramQueueValidBlocks(uint16_t wSlot) {
    return wSlot < NVRAM_QUEUE_USED_SLOTS ? wSlotValidBlocks(psGetNvramQueueEntry(TRUE, wSlot)) : 0;
}

void SetNvramQueueEntryFlag(uint16_t wSlot, uint8_t fIssued) {
    // Accepts any table slot, not only the used ones.
    if (wSlot >= NVRAM_QUEUE_SLOTS) return;
    PutSlotByte(TRUE, wSlot, F_ISSUED, fIssued);
}

void ClearNvramQueueEntry(uint16_t wSlot) {
    if (wSlot >= NVRAM_QUEUE_SLOTS) return;
    // The host chip interrupts are held off while the slot is freed. The lock is only released if
    // this call took it, so a caller already holding it keeps it.
    const uint8_t bLock = LockInterruptSource(INT_SOURCE_HOST_CHIPS);
    if (wSlot < NVRAM_QUEUE_USED_SLOTS) {
        // The page count and the held mark exist only for used slots.
        SubtractJournalPages(dOwnSlotPages(psGetNvramQueueEntry(TRUE, wSlot)));
        s_afHeldSlot[wSlot] = FALSE;
    }
    // Freed with first block 0 (formatting uses all ones). The holds flag, data and shadow follow.
    FreeSlot(TRUE, wSlot, JOURNAL_KIND_FREE, 0);
    PutSlotByte(TRUE, wSlot, F_HOLDS, FALSE);
    ClearSlotData(TRUE, wSlot);
    ZeroShadow(TRUE, wSlot);
    if (bLock != INT_LOCK_HELD) UnlockInterruptSource(INT_SOURCE_HOST_CHIPS);
}

// The slot stays valid and becomes an issued write with no data: at start of day it is kept for a
// resync rather than freed.
void ReleaseOwnNvramQueueEntry(uint16_t wSlot) {
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS) return;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(TRUE, wSlot);
    const BUFFER_HANDLE dHandle = dSlotHandle(ps);
    const uint16_t wValid = wSlotValidBlocks(ps);
    SubtractJournalPages(dOwnSlotPages(ps));
    // Issued is set before the data goes. A cut in between leaves an issued write, which start of
    // day keeps, not an unissued one with no data, which it frees.
    PutSlotByte(TRUE, wSlot, F_ISSUED, TRUE);
    PutSlotByte(TRUE, wSlot, F_HOLDS, FALSE);
    ClearSlotData(TRUE, wSlot);
    PutSlotByte(TRUE, wSlot, F_TAKEN, FALSE);
    ZeroShadow(TRUE, wSlot);
    // The pages are freed only after the slot no longer names them.
    if (dHandle != NULL_BUFFER_HANDLE && wValid != 0) (void)wFreeDataPages(dHandle, dPagesFor(wValid));
}

void DiscardNvramQueueEntry(uint8_t fOwn, uint16_t wSlot) {
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS) return;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(fOwn, wSlot);
    const BUFFER_HANDLE dHandle = dSlotHandle(ps);
    // A partner slot's buffer is as large as it was allocated, an own slot's
    // as the data it holds (the rest went back when the write was trimmed).
    const uint16_t wBlocks = fOwn == TRUE ? wSlotValidBlocks(ps) : wSlotBufferBlocks(ps);
    // The buffer is only freed if its range lies inside the banks.
    const bool fInBank = dHandle != NULL_BUFFER_HANDLE && wBlocks != 0 &&
                         fIsBufferRangeValid(dHandle, dPagesFor(wBlocks) * BUFFER_PAGE_SIZE) == TRUE;
    if (fOwn != TRUE) {
        // A buffer outside the banks names nothing to free: its reference
        // goes first.
        if (!fInBank) PutSlotLE(FALSE, wSlot, F_HANDLE, 0, 4);
        ReleasePartnerNvramQueueEntry(wSlot, TRUE);
        return;
    }
    // Validity and range are read before ClearNvramQueueEntry zeroes the fields; the pages are
    // freed after.
    const bool fFree = IsValid(ps) && fInBank;
    ClearNvramQueueEntry(wSlot);
    if (fFree) (void)wFreeDataPages(dHandle, dPagesFor(wBlocks));
}

void InitOwnNvramQueue() {
    // Every table slot is formatted, and its shadow zeroed, including slots beyond the used range.
    for (uint16_t n = 0; n < NVRAM_QUEUE_SLOTS; ++n) {
        FormatSlot(TRUE, n);
        ZeroShadow(TRUE, n);
    }
    std::memset(s_afHeldSlot, FALSE, sizeof(s_afHeldSlot));
    s_dJournalPages = 0;
}

void ClearOwnNvramQueueData() {
    // Only the data references are cleared; validity and extents stay.
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) ClearSlotData(TRUE, n);
    s_dJournalPages = 0;
}

void ClearPartnerNvramQueueData() {
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) ClearSlotData(FALSE, n);
}

uint8_t fIsNvramQueueSlotHeld(uint16_t wSlot) {
    return wSlot < NVRAM_QUEUE_USED_SLOTS ? s_afHeldSlot[wSlot] : FALSE;
}

// ---- partner journal ------------------------------------------------------------

uint8_t bRecordPartnerExtent(uint16_t wSlot, uint64_t lFirstBlock, uint16_t wBlocks, uint32_t dSequence,
                             uint8_t fWantBuffer) {
    // Rejected messages are logged and return 0, leaving the slot as it was.
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS || wBlocks == 0 || wBlocks > MAX_PARTNER_EXTENT_BLOCKS) {
        LogIgnoredPartnerMessage(wSlot, static_cast<uint32_t>(lFirstBlock), wBlocks);
        return 0;
    }
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(FALSE, wSlot);
    PARTNER_EXTENT_RECORD& sRecord = s_asPartner[wSlot];
    // A valid slot whose record already holds this first block is the same extent; only sequence,
    // count and shadow change.
    if (IsValid(ps) && sRecord.fInUse == TRUE && sRecord.lFirstBlock == lFirstBlock) {
        // The same extent again: a stream update or a resend.
        sRecord.dSequence = dSequence;
        // A descriptor-only update may change the count. With a buffer wanted, the recorded size
        // stays.
        if (fWantBuffer != TRUE && wBlocks != sRecord.wBlocks) {
            sRecord.wBlocks = wBlocks;
            PutSlotLE(FALSE, wSlot, F_COUNT, wBlocks, 2);
        }
        SetShadow(FALSE, wSlot, dSequence, lFirstBlock, sRecord.wBlocks);
        return STATUS_OK;
    }
    const uint8_t bRank = bFindRankForAddress(lFirstBlock);
    // A slot still holding an older extent gives it up first, its buffer
    // with it: that data is not this extent's.
    PutSlotByte(FALSE, wSlot, F_VALID, FALSE);
    FreePartnerBuffer(wSlot, true);
    DequeueMirrorAllocation(wSlot);
    FillPartnerRecord(wSlot, lFirstBlock, wBlocks, dSequence, bRank);
    // While copies are arriving, the slot is marked as a copy, with or without data to follow.
    s_abKept[wSlot] = s_fRecordsAreCopies != TRUE ? KEPT_NONE : fWantBuffer == TRUE ? KEPT_COPY_WITH_DATA : KEPT_COPY;
    uint8_t bResult = STATUS_OK;
    if (fWantBuffer == TRUE) {
        if (!TryAllocateMirrorBuffer(wSlot, wBlocks)) {
            CountMirrorCacheFull();
            // Only ranks with policy bit 6 set queue the request for later; otherwise the slot
            // keeps a descriptor with no buffer.
            if (bRank < MAX_RANKS && fIsRankPolicyBit6Set(bRank) == TRUE) QueueMirrorAllocation(wSlot, wBlocks);
            bResult = STATUS_NO_PAGES;
        }
    }
    // The descriptor is written even when no buffer was found. The caller learns that from
    // STATUS_NO_PAGES.
    WritePartnerSlot(wSlot, lFirstBlock, wBlocks, bRank);
    SetShadow(FALSE, wSlot, dSequence, lFirstBlock, wBlocks);
    return bResult;
}

void ReleasePartnerNvramQueueData(uint16_t wSlot) {
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS) return;
    // Issued is set before the buffer goes, so the slot remains an issued write, kept for a
    // resync.
    PutSlotByte(FALSE, wSlot, F_ISSUED, TRUE);
    s_asPartner[wSlot].fIssued = TRUE;
    // Frees pages only if the slot held data.
    FreePartnerBuffer(wSlot, false);
    PutSlotByte(FALSE, wSlot, F_TAKEN, FALSE);
    ZeroShadow(FALSE, wSlot);
}

void ReleasePartnerNvramQueueEntry(uint16_t wSlot, uint8_t fFreeRecordedBuffer) {
    // A slot past the used range but inside the table has no RAM state, so only its NVRAM form is
    // freed.
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS) {
        if (wSlot < NVRAM_QUEUE_SLOTS) FreeSlot(FALSE, wSlot, JOURNAL_KIND_FREE, ~0ull);
        return;
    }
    // The slot is made free before its buffer and records are dropped.
    FreeSlot(FALSE, wSlot, JOURNAL_KIND_FREE, ~0ull);
    FreePartnerBuffer(wSlot, fFreeRecordedBuffer == TRUE);
    DequeueMirrorAllocation(wSlot);
    ClearPartnerRecord(wSlot);
    ZeroShadow(FALSE, wSlot);
    s_abKept[wSlot] = KEPT_NONE;
}

void MarkPartnerExtentIssued(uint16_t wSlot, uint64_t lFirstBlock, uint16_t wBlocks, uint16_t wNewBufferBlocks,
                             uint8_t fTrim, uint8_t fCheckSameExtent) {
    // Bad slot numbers are logged and ignored.
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS) {
        LogIgnoredPartnerMessage(wSlot, static_cast<uint32_t>(lFirstBlock), wBlocks);
        return;
    }
    // Any queued mirror request is withdrawn first: the extent is going to the drives.
    DequeueMirrorAllocation(wSlot);
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(FALSE, wSlot);
    // A resend for an extent already issued with the same first block changes nothing.
    if (fCheckSameExtent == TRUE && IsValid(ps) && ps->fIssued == TRUE && lSlotFirstBlock(ps) == lFirstBlock) return;
    PARTNER_EXTENT_RECORD& sRecord = s_asPartner[wSlot];
    // The descriptor is kept when the slot is valid, unissued and of the same length; otherwise it
    // is rewritten for this extent.
    const bool fKeep = IsValid(ps) && ps->fIssued != TRUE && wSlotBlockCount(ps) == wBlocks;
    if (!fKeep) {
        const uint8_t bRank = bFindRankForAddress(lFirstBlock);
        WritePartnerSlot(wSlot, lFirstBlock, wBlocks, bRank);
        // The record is refilled only for a different extent. Its mirror pages are carried over,
        // since the buffer stays with the slot.
        if (sRecord.fInUse != TRUE || sRecord.lFirstBlock != lFirstBlock) {
            const uint16_t wMirrorPages = sRecord.wMirrorPages;
            FillPartnerRecord(wSlot, lFirstBlock, wBlocks, sRecord.dSequence, bRank);
            sRecord.wMirrorPages = wMirrorPages;
        }
    }
    PutSlotByte(FALSE, wSlot, F_ISSUED, TRUE);
    sRecord.fIssued = TRUE;
    // A slot without a buffer is done once issued.
    if (ps->fHoldsData != TRUE) return;
    const uint16_t wBufferBlocks = wSlotBufferBlocks(ps);
    if (fTrim == TRUE && wNewBufferBlocks != 0) {
        if (wNewBufferBlocks >= wBufferBlocks) return;
        // Example: 64 buffer blocks (8 pages) trimmed to 20 keep 3 pages, and 5 pages are freed
        // from handle + 3 pages.
        const uint32_t dKeep = dPagesFor(wNewBufferBlocks);
        const uint32_t dHad = dPagesFor(wBufferBlocks);
        // The valid count is lowered before the size, so it never exceeds the buffer.
        if (wSlotValidBlocks(ps) > wNewBufferBlocks) PutSlotLE(FALSE, wSlot, F_VALID_BLOCKS, wNewBufferBlocks, 2);
        PutSlotLE(FALSE, wSlot, F_BUFFER_BLOCKS, wNewBufferBlocks, 2);
        if (dHad > dKeep) {
            (void)wFreeDataPages(dSlotHandle(ps) + dKeep * BUFFER_PAGE_SIZE, dHad - dKeep);
            const uint16_t wFreed = static_cast<uint16_t>(dHad - dKeep);
            s_wMirrorPages = s_wMirrorPages > wFreed ? s_wMirrorPages - wFreed : 0;
            sRecord.wMirrorPages = sRecord.wMirrorPages > wFreed ? sRecord.wMirrorPages - wFreed : 0;
        }
        return;
    }
    // Without a trim size the whole buffer goes.
    FreePartnerBuffer(wSlot, false);
}

uint8_t bMarkPartnerBlocksReceived(uint16_t wSlot, uint32_t dByteOffset, uint32_t dByteLength) {
    const NVRAM_QUEUE_ENTRY* ps = wSlot < NVRAM_QUEUE_USED_SLOTS ? psGetNvramQueueEntry(FALSE, wSlot) : nullptr;
    const uint32_t dFirst = dByteOffset / BLOCK_BYTES;
    // Example: offset 1000 with length 1100 gives first block 1 and end (2099 / 512) + 1 = 5, so
    // blocks 1 to 4.
    const uint32_t dEnd = dByteLength == 0 ? dFirst : (dByteOffset + dByteLength - 1) / BLOCK_BYTES + 1;
    // The blocks must lie inside the mirror buffer the slot holds; anything
    // else would set bits, or count data, beyond it.
    if (ps == nullptr || !IsValid(ps) || ps->fHoldsData != TRUE || dByteLength == 0 ||
        dByteOffset + dByteLength < dByteOffset || dEnd > wSlotBufferBlocks(ps)) {
        // Logged and 0 returned for a slot without a buffer, an empty or wrapping range, or blocks
        // past the buffer.
        LogIgnoredPartnerMessage(wSlot, dByteOffset, dByteLength);
        return 0;
    }
    uint32_t* pd = s_aadBitmap[wSlot];
    // Returned TRUE when any block in the range had already arrived.
    uint8_t fAlready = FALSE;
    for (uint32_t b = dFirst; b < dEnd; ++b) {
        const uint32_t dBit = 1u << (b % 32);
        if ((pd[b / 32] & dBit) != 0) fAlready = TRUE;
        pd[b / 32] |= dBit;
    }
    // The valid count is the run of arrived blocks from the start.
    uint32_t dRunFirst = 0;
    uint32_t dRunCount = 0;
    // The count only grows. Example: with blocks 0 to 3 and 5 arrived, the count is 4; when block
    // 4 arrives, it becomes 6.
    if (FindArrivedRun(wSlot, 0, wSlotBufferBlocks(ps), &dRunFirst, &dRunCount) && dRunFirst == 0 &&
        dRunCount > wSlotValidBlocks(ps)) {
        PutGrowingLE16(SlotField(FALSE, wSlot, F_VALID_BLOCKS), static_cast<uint16_t>(dRunCount));
    }
    return fAlready;
}

void ResetNvramJournalsForPartner() {
    // The data references are zeroed first, so the partner release finds no handle and frees no
    // pages; only slots and RAM records are reset.
    ClearOwnNvramQueueData();
    ClearPartnerNvramQueueData();
    InitOwnNvramQueue();
    ReleasePartnerNvramQueue();
}

void ReleasePartnerNvramQueue() {
    // Every table slot is released, then the mirrored count is set to zero.
    for (uint16_t n = 0; n < NVRAM_QUEUE_SLOTS; ++n) ReleasePartnerNvramQueueEntry(n, TRUE);
    s_wMirroredExtents = 0;
}

uint8_t bGetPartnerNvramQueueEntry(uint16_t wSlot, BUFFER_HANDLE* pdHandle, uint16_t* pwBufferBlocks) {
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS) return FALSE;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(FALSE, wSlot);
    if (!IsValid(ps)) return FALSE;
    // The outputs are written only when the slot holds a buffer; the holds flag is returned.
    if (ps->fHoldsData == TRUE) {
        *pdHandle = dSlotHandle(ps);
        *pwBufferBlocks = wSlotBufferBlocks(ps);
    }
    return ps->fHoldsData;
}

uint8_t bGetJournalEntryStamp(uint16_t wSlot, uint32_t* pdStamp) {
    // Returns the recorded sequence; a slot with no record gives stamp 0 and a result of 0.
    if (wSlot < NVRAM_QUEUE_USED_SLOTS && s_asPartner[wSlot].fInUse == TRUE) {
        *pdStamp = s_asPartner[wSlot].dSequence;
        return STATUS_OK;
    }
    *pdStamp = 0;
    return 0;
}

uint8_t ServiceMirrorAllocationQueue() {
    // At most five entries are handled per call.
    for (uint16_t i = 0; i < MIRROR_SERVICE_BATCH && s_wMirrorHead != s_wMirrorTail; ++i) {
        const uint16_t wSlot = s_awMirrorQueue[s_wMirrorHead];
        if (wSlot < NVRAM_QUEUE_USED_SLOTS && s_afMirrorQueued[wSlot] == TRUE &&
            IsValid(psGetNvramQueueEntry(FALSE, wSlot))) {
            // A failed allocation stops the pass with the entry still at the head, so it is tried
            // first next time.
            if (!TryAllocateMirrorBuffer(wSlot, s_awMirrorBlocks[wSlot])) break;
            DequeueMirrorAllocation(wSlot);
        }
        // An entry leaving the ring clears its mark, so a later request for the slot adds a new
        // one.
        if (wSlot < NVRAM_QUEUE_USED_SLOTS) s_afMirrorInRing[wSlot] = FALSE;
        s_awMirrorQueue[s_wMirrorHead] = NO_RECORD_LINK;
        s_wMirrorHead = static_cast<uint16_t>((s_wMirrorHead + 1) % MIRROR_QUEUE_SLOTS);
    }
    // STATUS_RETRY while entries remain.
    return s_wMirrorHead == s_wMirrorTail ? STATUS_OK : STATUS_RETRY;
}

// ---- both journals ----------------------------------------------------------------

uint8_t bReadNvramQueueFirstBlock(uint8_t fOwn, uint16_t wSlot, uint64_t* plFirstBlock) {
    // Any table slot may be read; an invalid one returns 0 and leaves the output alone.
    if (wSlot >= NVRAM_QUEUE_SLOTS) return 0;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(fOwn, wSlot);
    if (!IsValid(ps)) return 0;
    *plFirstBlock = lSlotFirstBlock(ps);
    return STATUS_OK;
}

namespace {

// Drops all data and partner state. With fKeepIssuedWrites, own issued writes stay valid as
// descriptors for a resync, without data.
void DiscardBothTables(bool fKeepIssuedWrites) {
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        for (uint8_t fOwn : {TRUE, FALSE}) {
            const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(fOwn, n);
            const BUFFER_HANDLE dHandle = dSlotHandle(ps);
            const uint16_t wValid = wSlotValidBlocks(ps);
            // Whether to free is decided before the fields are zeroed.
            const bool fFree = IsValid(ps) && wValid != 0 && dHandle != NULL_BUFFER_HANDLE;
            const bool fKeepRecord = fKeepIssuedWrites && fOwn == TRUE && IsJournalledWrite(ps);
            // Valid is cleared before the slot changes, for every slot not kept.
            if (!fKeepRecord) PutSlotByte(fOwn, n, F_VALID, FALSE);
            ClearSlotData(fOwn, n);
            PutSlotByte(fOwn, n, F_TAKEN, FALSE);
            PutSlotByte(fOwn, n, F_HOLDS, FALSE);
            if (!fKeepRecord) {
                PutSlotByte(fOwn, n, F_ISSUED, FALSE);
                PutSlotByte(fOwn, n, F_KIND, JOURNAL_KIND_DISCARDED);
                PutSlotLE(fOwn, n, F_FIRST, ~0ull, 8);
            }
            // The pages are freed after the slot no longer names them.
            if (fFree) (void)wFreeDataPages(dHandle, dPagesFor(wValid));
            ZeroShadow(fOwn, n);
        }
        std::memset(s_aadBitmap[n], 0, sizeof(s_aadBitmap[n]));
        // The slot's share of the mirror pages is taken off before its record is zeroed.
        const uint16_t wMirrorPages = s_asPartner[n].wMirrorPages;
        s_wMirrorPages = s_wMirrorPages > wMirrorPages ? s_wMirrorPages - wMirrorPages : 0;
        std::memset(&s_asPartner[n], 0, sizeof(s_asPartner[n]));
        s_asPartner[n].wSegment = NO_RECORD_LINK;
        s_asPartner[n].wRank = NO_RECORD_LINK;
        s_asPartner[n].fInUse = FALSE;
        s_asPartner[n].fHeld = FALSE;
        s_asPartner[n].fIssued = FALSE;
        // The request is withdrawn; its ring entry is dropped later by the service step.
        DequeueMirrorAllocation(n);
    }
    s_wDirtyExtents = 0;
    s_wMirroredExtents = 0;
    std::memset(s_awSegmentExtents, 0, sizeof(s_awSegmentExtents));
    std::memset(s_awRankExtents, 0, sizeof(s_awRankExtents));
    std::memset(s_afHeldSlot, FALSE, sizeof(s_afHeldSlot));
    std::memset(s_abKept, KEPT_NONE, sizeof(s_abKept));
    s_dJournalPages = 0;
}

}  // namespace

void DiscardNvramQueues() { DiscardBothTables(false); }
void DiscardNvramQueuesKeepingIssuedWrites() { DiscardBothTables(true); }

void KeepPartnerSlots() {
    // Every valid partner slot is marked as held from before the restart.
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        if (IsValid(psGetNvramQueueEntry(FALSE, n))) s_abKept[n] = KEPT_FROM_BEFORE;
    }
    // From here on, recorded extents are the partner's copies until ReleaseKeptJournals or
    // StopTakingStartCopies.
    s_fRecordsAreCopies = TRUE;
}

void ReleaseKeptJournals() {
    s_fRecordsAreCopies = FALSE;
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        // Own writes still held from before the restart are discarded, with their buffers.
        if (s_afHeldSlot[n] == TRUE) DiscardNvramQueueEntry(TRUE, n);
        // Every kept partner slot, copies included, is released with its buffer.
        if (s_abKept[n] != KEPT_NONE) ReleasePartnerNvramQueueEntry(n, TRUE);
    }
}

void StopTakingStartCopies() { s_fRecordsAreCopies = FALSE; }

uint8_t fGetMissingStartCopyBlocks(uint16_t wSlot, uint8_t* pbRank, uint64_t* plFirst, uint16_t* pwBlocks) {
    // Only copies expecting data are asked about.
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS || s_abKept[wSlot] != KEPT_COPY_WITH_DATA) return FALSE;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(FALSE, wSlot);
    if (!IsValid(ps)) return FALSE;
    const uint16_t wBlocks = wSlotBlockCount(ps);
    const uint16_t wValid = ps->fHoldsData == TRUE && dSlotHandle(ps) != NULL_BUFFER_HANDLE ? wSlotValidBlocks(ps) : 0;
    // Example: 40 blocks with 16 arrived give first block + 16 and 24 missing blocks; once all
    // have arrived, FALSE.
    if (wValid >= wBlocks) return FALSE;
    *pbRank = ps->bRank;
    *plFirst = lSlotFirstBlock(ps) + wValid;
    *pwBlocks = static_cast<uint16_t>(wBlocks - wValid);
    return TRUE;
}

uint8_t fHasStartCopyDataCome() {
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        if (s_abKept[n] != KEPT_COPY_WITH_DATA) continue;
        const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(FALSE, n);
        // TRUE as soon as any copy that expects data holds some.
        if (IsValid(ps) && ps->fHoldsData == TRUE && wSlotValidBlocks(ps) != 0) return TRUE;
    }
    return FALSE;
}

uint8_t fGetStartCopyExtent(uint8_t fOwn, uint16_t wSlot, NVRAM_QUEUE_EXTENT* psExtent, uint32_t* pdSequence) {
    // An invalid or out-of-range slot gives FALSE.
    if (fGetNvramQueueExtent(fOwn, wSlot, psExtent) != TRUE) return FALSE;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(fOwn, wSlot);
    const bool fData = psExtent->wValidBlocks != 0 && psExtent->dHandle != NULL_BUFFER_HANDLE &&
                       (fOwn == TRUE || ps->fHoldsData == TRUE) && ps->fTaken != TRUE;
    if (!fData) {
        // Only a write issued to the drives needs its stripes made
        // consistent; one that holds no data and was never issued is nothing.
        if (fOwn != TRUE || !IsJournalledWrite(ps)) return FALSE;
        // An issued own write without data is returned with no data, so only its stripes are
        // resynced.
        psExtent->wValidBlocks = 0;
        psExtent->dHandle = NULL_BUFFER_HANDLE;
    } else {
        // With data, the extent shrinks to the blocks that arrived.
        psExtent->wBlocks = psExtent->wValidBlocks;
    }
    const SHADOW_RECORD* psRecord = psShadow(fOwn, wSlot);
    *pdSequence = psRecord != nullptr ? static_cast<uint32_t>(psRecord->lSequence) & SEQUENCE_MASK : 0;
    return TRUE;
}

uint8_t bGetFlushExtent(uint8_t fOwn, uint16_t wSlot, uint16_t wFromBlock, uint32_t* pdBufferAddress,
                        uint64_t* plFirstBlock, uint16_t* pwBlocks) {
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS) return FLUSH_NOTHING;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(fOwn, wSlot);
    const uint16_t wValid = wSlotValidBlocks(ps);
    const BUFFER_HANDLE dHandle = dSlotHandle(ps);
    // Nothing to flush without a valid slot, data and a handle.
    if (!IsValid(ps) || wValid == 0 || dHandle == NULL_BUFFER_HANDLE) return FLUSH_NOTHING;

    uint32_t dOffset = 0;
    uint32_t dCount = wValid;
    // Flushing piece by piece applies only to partner slots.
    const bool fPiecewise = fOwn != TRUE && fGetFlushPiecewiseMode() == TRUE;
    if (fOwn != TRUE) {
        const uint16_t wBufferBlocks = wSlotBufferBlocks(ps);
        if (wFromBlock >= wBufferBlocks) return FLUSH_NOTHING;
        // Piecewise, the next arrived run from wFromBlock is flushed. Otherwise the whole valid
        // count is flushed from block 0.
        if (fPiecewise && !FindArrivedRun(wSlot, wFromBlock, wBufferBlocks, &dOffset, &dCount)) return FLUSH_NOTHING;
    }
    const uint64_t lFirst = lSlotFirstBlock(ps);
    *pdBufferAddress = static_cast<uint32_t>(dHandle + dOffset * BLOCK_BYTES);
    *plFirstBlock = lFirst + dOffset;
    *pwBlocks = static_cast<uint16_t>(dCount);
    // A partner extent already started goes at once; ordering is checked only from its first
    // block.
    if (fOwn != TRUE && wFromBlock != 0) return FLUSH_NOW;

    const SHADOW_RECORD* psThis = psShadow(fOwn, wSlot);
    const uint64_t lThisSequence = psThis != nullptr ? psThis->lSequence : 0;
    if (!fPiecewise) {
        // Any other valid slot on the same rank that still holds data, must follow this one and is
        // older defers it.
        for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
            const SHADOW_RECORD* psOther = psShadow(fOwn, n);
            const NVRAM_QUEUE_ENTRY* psOtherEntry = psGetNvramQueueEntry(fOwn, n);
            if (n == wSlot || psOther == nullptr || !IsValid(psOtherEntry)) continue;
            // Empty shadow records take no part in the ordering.
            if (psOther->lSequence == 0 || psOther->wBlocks == 0) continue;
            // A slot without data is never written out here (a copy whose
            // data never came, a write only to be resynced): a newer write
            // waiting for it would wait for good.
            if (wSlotValidBlocks(psOtherEntry) == 0 || dSlotHandle(psOtherEntry) == NULL_BUFFER_HANDLE) continue;
            if (psOtherEntry->bRank != ps->bRank ||
                !MustFollow(ps->bRank, lFirst, dCount, psOther->lFirstBlock, psOther->wBlocks)) {
                continue;
            }
            // Own sequences are compared whole, partner ones within the 24-bit window.
            const bool fOlder = fOwn == TRUE ? psOther->lSequence < lThisSequence
                                             : IsOlderPartnerSequence(static_cast<uint32_t>(psOther->lSequence),
                                                                      static_cast<uint32_t>(lThisSequence));
            if (fOlder) return FLUSH_LATER;
        }
        return FLUSH_NOW;
    }
    // Piecewise ordering uses the RAM records; a slot without one goes now.
    PARTNER_EXTENT_RECORD& sThis = s_asPartner[wSlot];
    if (sThis.fInUse != TRUE) return FLUSH_NOW;
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        const PARTNER_EXTENT_RECORD& sOther = s_asPartner[n];
        if (n == wSlot || sOther.fInUse != TRUE || sOther.wBlocks == 0) continue;
        const NVRAM_QUEUE_ENTRY* psOther = psGetNvramQueueEntry(FALSE, n);
        if (!IsValid(psOther) || psOther->fHoldsData != TRUE || wSlotValidBlocks(psOther) == 0) continue;
        if (sOther.wRank == sThis.wRank &&
            MustFollow(static_cast<uint8_t>(sThis.wRank), sThis.lFirstBlock, sThis.wBlocks, sOther.lFirstBlock,
                       sOther.wBlocks) &&
            IsOlderPartnerSequence(sOther.dSequence, sThis.dSequence)) {
            // Marks the record as deferred behind an older conflicting extent.
            sThis.fHeld = TRUE;
            return FLUSH_LATER;
        }
    }
    return FLUSH_NOW;
}

// ---- counts and scans --------------------------------------------------------------

namespace {

using SLOT_TEST = bool (*)(const NVRAM_QUEUE_ENTRY* ps);

bool IsSlotValid(const NVRAM_QUEUE_ENTRY* ps) { return IsValid(ps); }
bool IsUntakenJournalledWrite(const NVRAM_QUEUE_ENTRY* ps) { return IsJournalledWrite(ps) && ps->fTaken != TRUE; }
bool IsUntakenSlot(const NVRAM_QUEUE_ENTRY* ps) { return IsValid(ps) && ps->fTaken != TRUE; }

// Slots of a table that pass a test: their number and their valid blocks.
uint16_t wCountSlots(uint8_t fOwn, SLOT_TEST pfnTest, uint32_t* pdBlocks) {
    // Counts the slots that pass the test and sums their valid blocks; the sum goes out only when
    // asked for.
    uint16_t wCount = 0;
    uint32_t dBlocks = 0;
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(fOwn, n);
        if (!pfnTest(ps)) continue;
        ++wCount;
        dBlocks += wSlotValidBlocks(ps);
    }
    if (pdBlocks != nullptr) *pdBlocks = dBlocks;
    return wCount;
}

uint16_t wFindSlot(uint8_t fOwn, SLOT_TEST pfnTest, uint16_t wFrom) {
    // Returns NVRAM_QUEUE_USED_SLOTS when no slot from wFrom on passes.
    for (uint16_t n = wFrom; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        if (pfnTest(psGetNvramQueueEntry(fOwn, n))) return n;
    }
    return NVRAM_QUEUE_USED_SLOTS;
}

bool HoldsData(const NVRAM_QUEUE_ENTRY* ps) {
    return IsValid(ps) && wSlotValidBlocks(ps) != 0 && dSlotHandle(ps) != NULL_BUFFER_HANDLE;
}

void ClearTakenMarks(uint8_t fOwn) {
    // Clears the taken marks of every used slot, valid or not.
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) PutSlotByte(fOwn, n, F_TAKEN, FALSE);
}

}  // namespace

uint16_t wCountCachedOwnExtents(uint32_t* pdBlocks) { return wCountSlots(TRUE, IsOwnSlotCached, pdBlocks); }
uint16_t wFindNextCachedOwnExtent(uint16_t wFrom) { return wFindSlot(TRUE, IsOwnSlotCached, wFrom); }

// A valid own slot that is neither an issued write nor holding cached data
// describes nothing a flush or resync needs and is cleared.  (Cached data is
// kept: clearing it here would lose writes the hosts were told are safe.)
uint16_t wCountJournalledWrites() {
    uint16_t wCount = 0;
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS; ++n) {
        const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(TRUE, n);
        // Valid slots that are neither issued writes nor holding data are freed during the count.
        if (!IsValid(ps)) continue;
        if (IsJournalledWrite(ps)) {
            ++wCount;
        } else if (wSlotValidBlocks(ps) == 0 || dSlotHandle(ps) == NULL_BUFFER_HANDLE) {
            // The clear takes the host interrupt lock itself.
            ClearNvramQueueEntry(n);
        }
    }
    return wCount;
}

uint16_t wFindNextWriteToFlush() { return wFindSlot(TRUE, IsUntakenJournalledWrite, 0); }
uint16_t wFindNextPartnerSlot() { return wFindSlot(FALSE, IsUntakenSlot, 0); }

void MarkNvramQueueEntryTaken(uint8_t fOwn, uint16_t wSlot) {
    // Marks a slot as taken by a scan, which hides it from the cached and untaken tests.
    if (wSlot < NVRAM_QUEUE_USED_SLOTS) PutSlotByte(fOwn, wSlot, F_TAKEN, TRUE);
}

uint8_t fNvramQueueHoldsData(uint8_t fOwn) {
    // TRUE when any used slot is valid and holds data with a handle.
    return ToFlag(wFindSlot(fOwn, HoldsData, 0) < NVRAM_QUEUE_USED_SLOTS);
}

uint8_t fGetNvramQueueExtent(uint8_t fOwn, uint16_t wSlot, NVRAM_QUEUE_EXTENT* psExtent) {
    if (wSlot >= NVRAM_QUEUE_USED_SLOTS) return FALSE;
    const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(fOwn, wSlot);
    if (!IsValid(ps)) return FALSE;
    // Copies the slot's descriptor and data fields unchanged.
    psExtent->bRank = ps->bRank;
    psExtent->lFirstBlock = lSlotFirstBlock(ps);
    psExtent->wBlocks = wSlotBlockCount(ps);
    psExtent->dHandle = dSlotHandle(ps);
    psExtent->wValidBlocks = wSlotValidBlocks(ps);
    return TRUE;
}
void ClearOwnTakenMarks() { ClearTakenMarks(TRUE); }
uint16_t wCountPartnerExtentsWithData(uint32_t* pdBlocks) { return wCountSlots(FALSE, IsPartnerSlotCached, pdBlocks); }
uint16_t wFindNextPartnerExtentWithData(uint16_t wFrom) { return wFindSlot(FALSE, IsPartnerSlotCached, wFrom); }
uint16_t wCountValidPartnerSlots() { return wCountSlots(FALSE, IsSlotValid, nullptr); }
void ClearPartnerTakenMarks() { ClearTakenMarks(FALSE); }

uint16_t wGetJournalInUseCount() { return wCountSlots(TRUE, IsSlotValid, nullptr); }

uint32_t dGetJournalPageCount() { return s_dJournalPages; }
uint16_t wGetDirtyExtentCount() { return s_wDirtyExtents; }
uint16_t wGetMirroredExtentCount() { return s_wMirroredExtents; }
uint16_t wGetSegmentExtentCount(uint16_t wSegment) {
    // Out-of-range indexes read as 0.
    return wSegment < MAX_HOST_LUNS ? s_awSegmentExtents[wSegment] : 0;
}
uint16_t wGetRankExtentCount(uint8_t bRank) { return bRank < MAX_RANKS ? s_awRankExtents[bRank] : 0; }
uint16_t wGetMirrorPagesInUse() { return s_wMirrorPages; }

// ---- periodic step and dumps ---------------------------------------------------------

void NvramJournalService() {
    const uint64_t lNow = lGetTickCount();
    // Runs at most once a second, and only while the cache setting is TRUE.
    if (lNow - s_lLastPeriodicStep < PERIODIC_STEP_MS || bGetCacheSetting20d() != TRUE) return;
    // The other-priority counts are rebuilt from zero at each step.
    ResetOtherPriorityCounts();
    s_lLastPeriodicStep = lNow;
    // Stops once every record in use has been seen.
    uint16_t wLeft = s_wDirtyExtents;
    for (uint16_t n = 0; n < NVRAM_QUEUE_USED_SLOTS && wLeft != 0; ++n) {
        const PARTNER_EXTENT_RECORD& s = s_asPartner[n];
        if (s.fInUse != TRUE) continue;
        --wLeft;
        // The first second is not counted. Example: cached at 5000 and now 8500 gives (8500 - 5000
        // - 1000) / 1000 = 2 seconds.
        const uint64_t lAge = lNow > s.lTimeCached + PERIODIC_STEP_MS ? (lNow - s.lTimeCached - PERIODIC_STEP_MS) / 1000 : 0;
        // Ages from 1 to 99 seconds raise the count of their rank.
        if (lAge != 0 && lAge < MAX_AGE_SECONDS && s.wRank < MAX_RANKS) {
            IncOtherPriorityCount(static_cast<uint8_t>(s.wRank), static_cast<uint16_t>(lAge));
        }
    }
}

namespace {

void PrintSlotHead(uint16_t wSlot, const NVRAM_QUEUE_ENTRY* ps) {
    const uint8_t* pb = ps->abFirstBlock;
    // The first block is printed as 16 hex digits, high byte first, then the 4-digit block count.
    ConsolePrintf("%03x %02x %02x%02x%02x%02x%02x%02x%02x%02x %02x%02x", wSlot, ps->bKind, pb[7], pb[6], pb[5], pb[4],
                  pb[3], pb[2], pb[1], pb[0], ps->abBlockCount[1], ps->abBlockCount[0]);
}

void PrintSequence(uint64_t lSequence) {
    // Prints bits 32 to 39 and then the low 32 bits.
    ConsolePrintf("SEQ: %02x%08x ", static_cast<uint32_t>((lSequence >> 32) & 0xFF), static_cast<uint32_t>(lSequence));
}

}  // namespace

void ShowNvramQueue() {
    ConsolePrintf("NVRAM queue:\n");
    // Lists every valid table slot. Slots past the used range have no shadow and print sequence 0;
    // WS marks an issued write.
    for (uint16_t n = 0; n < NVRAM_QUEUE_SLOTS; ++n) {
        const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(TRUE, n);
        if (!IsValid(ps)) continue;
        PrintSlotHead(n, ps);
        const uint8_t* pbH = ps->abBufferHandle;
        ConsolePrintf(" C:%02x%02x%02x%02x B:%02x%02x V:%02x%02x ", pbH[3], pbH[2], pbH[1], pbH[0],
                      ps->abBufferBlocks[1], ps->abBufferBlocks[0], ps->abValidBlocks[1], ps->abValidBlocks[0]);
        const SHADOW_RECORD* psRecord = psShadow(TRUE, n);
        PrintSequence(psRecord != nullptr ? psRecord->lSequence : 0);
        ConsolePrintf(ps->fIssued == TRUE ? "WS\n" : "\n");
    }
    ConsolePrintf("Done!\n");
}

void ShowPartnerNvramQueue() {
    ConsolePrintf("Other Controller NVRAM queue:%03x\n", s_wDirtyExtents);
    const uint64_t lNow = lGetTickCount();
    for (uint16_t n = 0; n < NVRAM_QUEUE_SLOTS; ++n) {
        const NVRAM_QUEUE_ENTRY* ps = psGetNvramQueueEntry(FALSE, n);
        if (!IsValid(ps)) continue;
        PrintSlotHead(n, ps);
        ConsolePrintf(ps->fIssued == TRUE ? " WS" : "   ");
        ConsolePrintf(ps->fHoldsData == TRUE ? " MC" : "   ");
        const uint8_t* pbH = ps->abBufferHandle;
        ConsolePrintf(" %02x%02x%02x%02x %02x%02x %02x%02x ", pbH[3], pbH[2], pbH[1], pbH[0], ps->abBufferBlocks[1],
                      ps->abBufferBlocks[0], ps->abValidBlocks[1], ps->abValidBlocks[0]);
        const SHADOW_RECORD* psRecord = psShadow(FALSE, n);
        PrintSequence(psRecord != nullptr ? psRecord->lSequence : 0);
        uint64_t lAge = 0;
        // Age is shown only for used slots with a record in use.
        if (n < NVRAM_QUEUE_USED_SLOTS && s_asPartner[n].fInUse == TRUE && lNow > s_asPartner[n].lTimeCached) {
            lAge = lNow - s_asPartner[n].lTimeCached;
        }
        // Age printed as seconds and milliseconds.
        ConsolePrintf(" %02d.%03ds\n", static_cast<int>(lAge / 1000), static_cast<int>(lAge % 1000));
    }
    for (uint8_t r = 0; r < MAX_RANKS; ++r) {
        // Nonzero rank counters, then nonzero segment counters.
        if (s_awRankExtents[r] != 0) ConsolePrintf("Rank:%02x:%03x\n", r, s_awRankExtents[r]);
    }
    for (uint16_t l = 0; l < MAX_HOST_LUNS; ++l) {
        if (s_awSegmentExtents[l] != 0) ConsolePrintf("LUN:%03x:%03x\n", l, s_awSegmentExtents[l]);
    }
    ConsolePrintf("Done!\n");
}

void ShowMirrorCacheAllocationQueue() {
    ConsolePrintf("Mirror Cache Allocation Queue\n");
    ConsolePrintf("Head %04x, Tail %04x\n", s_wMirrorHead, s_wMirrorTail);
    for (uint16_t i = s_wMirrorHead; i != s_wMirrorTail; i = static_cast<uint16_t>((i + 1) % MIRROR_QUEUE_SLOTS)) {
        const uint16_t wSlot = s_awMirrorQueue[i];
        // Entries whose request was withdrawn are not listed.
        if (wSlot >= NVRAM_QUEUE_USED_SLOTS || s_afMirrorQueued[wSlot] != TRUE) continue;
        ConsolePrintf("Entry %04x, Valid %02x, Blocks %04x\n", wSlot, psGetNvramQueueEntry(FALSE, wSlot)->fValid,
                      s_awMirrorBlocks[wSlot]);
    }
}

}  // namespace fw
