// Bad block lists: the run-time tables and the four operations on the list.
#include "config/bad_blocks.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "config/config_db.h"
#include "config/nvram_layout.h"
#include "config/rank_table.h"
#include "eventlog/event_log.h"
#include "executive/nvram_access.h"
#include "executive/types.h"

namespace fw {

namespace {

BAD_BLOCK_TABLES s_sTables;

constexpr uint8_t EVENT_MEDIUM_ERROR = 178;
constexpr uint64_t MAX_RANGE_LENGTH = 0xFFFF;

void FreeRange(BAD_BLOCK_RANGE* psRange) {
    psRange->lStart = ~0ull;
    psRange->wLength = 0;
    psRange->wRank = 0xFFFF;
}

void RecomputeFirstIndexes() {
    std::fill(std::begin(s_sTables.awRankFirstBadBlock), std::end(s_sTables.awRankFirstBadBlock), 0xFFFF);
    for (uint16_t i = 0; i < s_sTables.wBadBlockTotal; i++) {
        const uint16_t wRank = s_sTables.asBadBlock[i].wRank;
        if (wRank < MAX_RANKS && s_sTables.awRankFirstBadBlock[wRank] == 0xFFFF) s_sTables.awRankFirstBadBlock[wRank] = i;
    }
}

void CompactRanges() {
    uint16_t wOut = 0;
    for (uint32_t i = 0; i < MAX_BAD_BLOCKS; i++) {
        if (s_sTables.asBadBlock[i].wLength == 0) continue;
        s_sTables.asBadBlock[wOut++] = s_sTables.asBadBlock[i];
    }
    for (uint32_t i = wOut; i < MAX_BAD_BLOCKS; i++) FreeRange(&s_sTables.asBadBlock[i]);
    s_sTables.wBadBlockTotal = wOut;
}

void WriteBackToImage(CONFIG_IMAGE* psImage) {
    const uint32_t dOldCount = dClampedBadBlockCount(psImage);
    for (uint16_t i = 0; i < s_sTables.wBadBlockTotal; i++) {
        const BAD_BLOCK_RANGE& sRange = s_sTables.asBadBlock[i];
        SetBadBlockEntry(&psImage->asBadBlock[i], sRange.lStart, static_cast<uint8_t>(sRange.wRank), sRange.wLength);
    }
    for (uint32_t i = s_sTables.wBadBlockTotal; i < dOldCount; i++)
        std::memset(&psImage->asBadBlock[i], 0, sizeof(BAD_BLOCK_ENTRY));
    psImage->sHeader.wBadBlockCount = s_sTables.wBadBlockTotal;
}

// Image list editing.
void InsertImageEntry(CONFIG_IMAGE* psImage, uint32_t dAt, uint64_t lStart, uint8_t bRank, uint16_t wLength) {
    const uint32_t dCount = dClampedBadBlockCount(psImage);
    BAD_BLOCK_ENTRY* ps = psImage->asBadBlock;
    std::memmove(&ps[dAt + 1], &ps[dAt], (dCount - dAt) * sizeof(BAD_BLOCK_ENTRY));
    SetBadBlockEntry(&ps[dAt], lStart, bRank, wLength);
    psImage->sHeader.wBadBlockCount = static_cast<uint16_t>(dCount + 1);
}

void RemoveImageEntry(CONFIG_IMAGE* psImage, uint32_t dAt) {
    const uint32_t dCount = dClampedBadBlockCount(psImage);
    BAD_BLOCK_ENTRY* ps = psImage->asBadBlock;
    std::memmove(&ps[dAt], &ps[dAt + 1], (dCount - dAt - 1) * sizeof(BAD_BLOCK_ENTRY));
    std::memset(&ps[dCount - 1], 0, sizeof(BAD_BLOCK_ENTRY));
    psImage->sHeader.wBadBlockCount = static_cast<uint16_t>(dCount - 1);
}

uint64_t lEntryEnd(const BAD_BLOCK_ENTRY& sEntry) { return lGetBadBlockEntryStart(&sEntry) + sEntry.wLength; }

// Entry dAt now covers [lStart, lEnd): swallow the following entries of the
// array that it reaches, then store it in pieces of at most 65535 blocks so
// that no stored length wraps.
void MergeAt(CONFIG_IMAGE* psImage, uint32_t dAt, uint64_t lStart, uint64_t lEnd, uint8_t bRank) {
    while (dAt + 1 < dClampedBadBlockCount(psImage)) {
        const BAD_BLOCK_ENTRY& sNext = psImage->asBadBlock[dAt + 1];
        if (sNext.bRank != bRank || lGetBadBlockEntryStart(&sNext) > lEnd) break;
        lEnd = std::max(lEnd, lEntryEnd(sNext));
        RemoveImageEntry(psImage, dAt + 1);
    }
    const uint64_t lFirst = std::min(lEnd - lStart, MAX_RANGE_LENGTH);
    SetBadBlockEntry(&psImage->asBadBlock[dAt], lStart, bRank, static_cast<uint16_t>(lFirst));
    for (uint64_t lPos = lStart + lFirst; lPos < lEnd; lPos += MAX_RANGE_LENGTH) {
        const uint64_t lPiece = std::min(lEnd - lPos, MAX_RANGE_LENGTH);
        InsertImageEntry(psImage, ++dAt, lPos, bRank, static_cast<uint16_t>(lPiece));
    }
}

// ---- changes not yet on the drives ----
// The list is saved with the configuration, by a commit that follows each
// change within moments.  Cut in between, the next start would load the
// list as it stood before: blocks a host wrote again would answer a medium
// error (the write's journal slot went once it was on the drives, so
// nothing writes them out again), and blocks found lost would read back
// what the drives held before.  Each change is therefore kept in NVRAM,
// with the generation of the configuration it was made on, until a commit
// of a later generation has reached the drives; the start of day makes the
// changes again on the list it loaded when that list is no newer than they.
constexpr uint8_t CHANGE_MARKED = 1;
constexpr uint8_t CHANGE_CLEARED = 2;

struct CHANGE {
    uint32_t dGeneration;
    uint64_t lStart;
    uint16_t wLength;
    uint8_t bRank;
    uint8_t bKind;
};

uint32_t ChangeOffset(uint32_t i) { return NVRAM_OFFSET(abBadBlockChanges) + i * NVRAM_BAD_BLOCK_CHANGE_SIZE; }

uint32_t dKeptChanges() {
    return std::min<uint32_t>(bNvramRead8(NVRAM_OFFSET(bBadBlockChangeCount)), NVRAM_BAD_BLOCK_CHANGES);
}

CHANGE KeptChange(uint32_t i) {
    const uint32_t d = ChangeOffset(i);
    return {dNvramReadLE32(d), lNvramReadLE64(d + 4), wNvramReadLE16(d + 12), bNvramRead8(d + 14), bNvramRead8(d + 15)};
}

void PutChange(uint32_t i, const CHANGE& s) {
    const uint32_t d = ChangeOffset(i);
    NvramWriteLE32(d, s.dGeneration);
    NvramWriteLE64(d + 4, s.lStart);
    NvramWriteLE16(d + 12, s.wLength);
    NvramWrite8(d + 14, s.bRank);
    NvramWrite8(d + 15, s.bKind);
}

void KeepChange(uint8_t bKind, uint64_t lStart, uint16_t wLength, uint8_t bRank) {
    const uint32_t dCount = dKeptChanges();
    // Full, the change is safe once the commit is on the drives, as every
    // change was before it was kept.
    if (dCount >= NVRAM_BAD_BLOCK_CHANGES) return;
    PutChange(dCount, {pGetConfigImage()->sHeader.dGeneration, lStart, wLength, bRank, bKind});
    // Counted only once whole: cut before, the change is not there at all.
    NvramWrite8(NVRAM_OFFSET(bBadBlockChangeCount), static_cast<uint8_t>(dCount + 1));
}

}  // namespace

uint64_t lGetBadBlockEntryStart(const BAD_BLOCK_ENTRY* psEntry) {
    uint64_t l = 0;
    for (uint8_t b : psEntry->abStart) l = (l << 8) | b;
    return l;
}

void SetBadBlockEntry(BAD_BLOCK_ENTRY* psEntry, uint64_t lStart, uint8_t bRank, uint16_t wLength) {
    for (int i = 0; i < 5; i++) psEntry->abStart[i] = static_cast<uint8_t>(lStart >> (32 - 8 * i));
    psEntry->bRank = bRank;
    psEntry->wLength = wLength;
}

void BuildBadBlockTables(const CONFIG_IMAGE* psImage) {
    std::fill(std::begin(s_sTables.awRankBadBlockCount), std::end(s_sTables.awRankBadBlockCount), 0);
    std::fill(std::begin(s_sTables.awRankFirstBadBlock), std::end(s_sTables.awRankFirstBadBlock), 0xFFFF);
    for (BAD_BLOCK_RANGE& sRange : s_sTables.asBadBlock) FreeRange(&sRange);
    s_sTables.wBadBlockTotal = 0;
    const uint32_t dCount = dClampedBadBlockCount(psImage);
    for (uint32_t i = 0; i < dCount; i++) {
        const BAD_BLOCK_ENTRY& sEntry = psImage->asBadBlock[i];
        if (sEntry.bRank >= MAX_RANKS) continue;
        const uint16_t k = s_sTables.wBadBlockTotal++;
        s_sTables.asBadBlock[k] = {lGetBadBlockEntryStart(&sEntry), sEntry.wLength, sEntry.bRank};
        s_sTables.awRankBadBlockCount[sEntry.bRank]++;
        if (s_sTables.awRankFirstBadBlock[sEntry.bRank] == 0xFFFF) s_sTables.awRankFirstBadBlock[sEntry.bRank] = k;
    }
}

const BAD_BLOCK_TABLES* pGetBadBlockTables() { return &s_sTables; }

namespace {

// Makes [lStart, lStart + wLength) of the array good in the run-time tables
// (with fCheckOnly, only looks); TRUE when a range overlapped it, and
// *pfChanged when the tables changed.
uint8_t ClearInTables(uint64_t lStart, uint16_t wLength, uint8_t bRank, bool fCheckOnly, bool* pfChanged) {
    *pfChanged = false;
    if (bRank >= MAX_RANKS || s_sTables.awRankBadBlockCount[bRank] == 0) return FALSE;
    const uint64_t A = lStart;
    const uint64_t B = lStart + wLength;
    uint8_t fFound = FALSE;
    bool fChanged = false;
    bool fFreed = false;
    const uint32_t dFirst = s_sTables.awRankFirstBadBlock[bRank];
    const uint32_t dPositions = s_sTables.awRankBadBlockCount[bRank];
    for (uint32_t i = dFirst; i < dFirst + dPositions && i < MAX_BAD_BLOCKS; i++) {
        BAD_BLOCK_RANGE& sRange = s_sTables.asBadBlock[i];
        if (sRange.wRank != bRank || sRange.wLength == 0) continue;
        const uint64_t S = sRange.lStart;
        const uint64_t E = S + sRange.wLength;
        if (!(E > A && S < B)) continue;
        fFound = TRUE;
        if (fCheckOnly) break;
        if (A <= S && E <= B) {
            FreeRange(&sRange);
            s_sTables.wBadBlockTotal--;
            s_sTables.awRankBadBlockCount[bRank]--;
            fFreed = true;
        } else if (A <= S) {
            sRange.lStart = B;
            sRange.wLength = static_cast<uint16_t>(E - B);
        } else if (E <= B) {
            sRange.wLength = static_cast<uint16_t>(A - S);
        } else {
            if (s_sTables.wBadBlockTotal >= MAX_BAD_BLOCKS) continue;   // no room: stays whole
            // Close the gaps this scan left so that the entries after this
            // one end at the total and there is room behind them.
            if (fFreed) {
                uint32_t dFreedBefore = 0;
                for (uint32_t j = 0; j < i; j++)
                    if (s_sTables.asBadBlock[j].wLength == 0) dFreedBefore++;
                CompactRanges();
                i -= dFreedBefore;
                fFreed = false;
            }
            BAD_BLOCK_RANGE& sHole = s_sTables.asBadBlock[i];
            std::memmove(&s_sTables.asBadBlock[i + 2], &s_sTables.asBadBlock[i + 1],
                         (s_sTables.wBadBlockTotal - i - 1) * sizeof(BAD_BLOCK_RANGE));
            sHole.wLength = static_cast<uint16_t>(A - S);
            s_sTables.asBadBlock[i + 1] = {B, static_cast<uint16_t>(E - B), bRank};
            s_sTables.wBadBlockTotal++;
            s_sTables.awRankBadBlockCount[bRank]++;
            fChanged = true;
            break;
        }
        fChanged = true;
    }
    if (fFreed) CompactRanges();
    // Later arrays moved whenever an entry was split or dropped.
    if (fChanged) RecomputeFirstIndexes();
    *pfChanged = fChanged;
    return fFound;
}

}  // namespace

uint8_t UpdateBadBlockList(uint64_t lStart, uint16_t wLength, uint8_t bRank, uint8_t bOperationCode) {
    if (bRank >= bGetRankCount()) return FALSE;
    bool fChanged = false;
    const uint8_t fFound = ClearInTables(lStart, wLength, bRank, bOperationCode == BAD_BLOCK_CHECK_ONLY, &fChanged);
    if (fChanged) {
        WriteBackToImage(pGetConfigImage());
        // The partner's change is kept here too: cut together, either may
        // be the one whose save carries the list.
        KeepChange(CHANGE_CLEARED, lStart, wLength, bRank);
        if (bOperationCode != BAD_BLOCK_PARTNER_WROTE) RequestConfigUpdate(REQUESTER_BAD_BLOCKS);
    }
    return fFound;
}

uint16_t wCountRankBadBlocks(const CONFIG_IMAGE* psImage, uint8_t bRank) {
    const uint32_t dCount = dClampedBadBlockCount(psImage);
    uint16_t wFound = 0;
    for (uint32_t i = 0; i < dCount; i++) wFound += psImage->asBadBlock[i].bRank == bRank;
    return wFound;
}

void ClearRankBadBlocks(CONFIG_IMAGE* psImage, uint8_t bRank, uint8_t fRankDeleted) {
    const uint32_t dCount = dClampedBadBlockCount(psImage);
    uint32_t dOut = 0;
    for (uint32_t i = 0; i < dCount; i++) {
        BAD_BLOCK_ENTRY sEntry = psImage->asBadBlock[i];
        if (sEntry.bRank == bRank) continue;
        // Only a deletion moves the later arrays down a number; an array
        // that keeps its number keeps its entries.
        if (fRankDeleted == TRUE && sEntry.bRank > bRank) sEntry.bRank--;
        psImage->asBadBlock[dOut++] = sEntry;
    }
    for (uint32_t i = dOut; i < dCount; i++) std::memset(&psImage->asBadBlock[i], 0, sizeof(BAD_BLOCK_ENTRY));
    psImage->sHeader.wBadBlockCount = static_cast<uint16_t>(dOut);
}

namespace {

// A range just recorded is in the run-time tables at once, not only after
// the commit: a read of it until then would return what the drives hold
// (the old data of a cached write given up), and a write's trim would write
// the older run-time list back over the image's and drop it.
uint8_t Recorded(CONFIG_IMAGE* psImage) {
    BuildBadBlockTables(psImage);
    RequestConfigUpdate(REQUESTER_BAD_BLOCKS);
    return BAD_BLOCKS_RECORDED;
}

}  // namespace

namespace {

// Adds [lStart, lStart + wLength) of the array to the image's list; true
// when the list changed (false when the range was covered already).
bool AddToImage(CONFIG_IMAGE* psImage, uint64_t lStart, uint16_t wLength, uint8_t bRank) {
    const uint64_t A = lStart;
    const uint64_t B = lStart + wLength;
    const uint32_t dCount = dClampedBadBlockCount(psImage);
    uint32_t dInsertAt = dCount;
    for (uint32_t i = 0; i < dCount; i++) {
        const BAD_BLOCK_ENTRY& sEntry = psImage->asBadBlock[i];
        if (sEntry.bRank < bRank) continue;
        if (sEntry.bRank > bRank) {
            dInsertAt = i;
            break;
        }
        const uint64_t S = lGetBadBlockEntryStart(&sEntry);
        const uint64_t E = S + sEntry.wLength;
        if (B <= S) {
            dInsertAt = i;
            break;
        }
        if (S <= A && B <= E) return false;
        if (S <= A && A <= E) {
            MergeAt(psImage, i, S, B, bRank);
            return true;
        }
        if (A < S) {
            MergeAt(psImage, i, A, std::max(B, E), bRank);
            return true;
        }
    }
    InsertImageEntry(psImage, dInsertAt, A, bRank, wLength);
    return true;
}

}  // namespace

uint8_t AddMediaErrorRange(uint64_t lStart, uint16_t wLength, uint8_t bRank) {
    CONFIG_IMAGE* psImage = pGetConfigImage();
    if (psImage->sHeader.wBadBlockCount >= MAX_BAD_BLOCKS) return 0;
    // A stored start has 40 bits; a larger one would be recorded elsewhere.
    if (lStart >= BAD_BLOCK_ADDRESS_LIMIT) return 0;
    PostEvent(EVENT_MEDIUM_ERROR, bRank, static_cast<uint8_t>(lStart >> 56), static_cast<uint8_t>(lStart >> 48),
              static_cast<uint8_t>(lStart >> 40), static_cast<uint8_t>(lStart >> 32), static_cast<uint8_t>(lStart >> 24),
              static_cast<uint8_t>(lStart >> 16), static_cast<uint8_t>(lStart >> 8), static_cast<uint8_t>(lStart),
              static_cast<uint8_t>(wLength >> 8), static_cast<uint8_t>(wLength));
    if (wLength == 0) return 0xFF;   // nothing to record
    if (!AddToImage(psImage, lStart, wLength, bRank)) return 0xFF;
    KeepChange(CHANGE_MARKED, lStart, wLength, bRank);
    return Recorded(psImage);
}

uint8_t fMakeUnsavedBadBlockChangesAgain(CONFIG_IMAGE* psImage) {
    const uint32_t dCount = dKeptChanges();
    uint8_t fChanged = FALSE;
    for (uint32_t i = 0; i < dCount; i++) {
        const CHANGE s = KeptChange(i);
        if (s.dGeneration < psImage->sHeader.dGeneration || s.bRank >= dClampedRankCount(psImage) ||
            s.lStart >= BAD_BLOCK_ADDRESS_LIMIT || s.wLength == 0) {
            continue;
        }
        if (s.bKind == CHANGE_MARKED) {
            if (dClampedBadBlockCount(psImage) < MAX_BAD_BLOCKS && AddToImage(psImage, s.lStart, s.wLength, s.bRank)) {
                fChanged = TRUE;
            }
        } else if (s.bKind == CHANGE_CLEARED) {
            BuildBadBlockTables(psImage);
            bool fCleared = false;
            (void)ClearInTables(s.lStart, s.wLength, s.bRank, false, &fCleared);
            if (fCleared) {
                WriteBackToImage(psImage);
                fChanged = TRUE;
            }
        }
    }
    BuildBadBlockTables(psImage);
    return fChanged;
}

void ForgetSavedBadBlockChanges(uint32_t dSavedGeneration) {
    const uint32_t dCount = dKeptChanges();
    uint32_t dOut = 0;
    // Moved down in order: cut part way, the entries still counted repeat
    // later ones, whose last making again is still the newest.
    for (uint32_t i = 0; i < dCount; i++) {
        const CHANGE s = KeptChange(i);
        if (s.dGeneration < dSavedGeneration) continue;
        if (dOut != i) PutChange(dOut, s);
        ++dOut;
    }
    if (dOut != dCount) NvramWrite8(NVRAM_OFFSET(bBadBlockChangeCount), static_cast<uint8_t>(dOut));
}

}  // namespace fw
