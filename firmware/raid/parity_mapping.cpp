// RAID 5/50 mapping, its read and write builders and the completion steps
// of its groups: read-modify-write pairs, regeneration runs,
// reconstruct-write groups and full-row groups.
#include "raid/parity_mapping.h"

#include <cstring>

#include "cache/write_start.h"
#include "config/config_db.h"
#include "config/rank_table.h"
#include "console/option_settings.h"
#include "eventlog/statistics.h"
#include "executive/kernel_entry.h"
#include "executive/kernel_queue.h"
#include "executive/types.h"
#include "executive/work_flags.h"
#include "hw/scsi.h"
#include "partner/partner_link.h"
#include "raid/child_commands.h"
#include "raid/drive_error_recovery.h"
#include "raid/raid_engine.h"
#include "raid/striped_mapping.h"
#include "raid/xor_engine.h"
#include "target/back_end_completion.h"
#include "target/host_command_codes.h"

namespace fw {

namespace {

constexpr uint8_t PS_PAIR_XOR = 150;     // both reads in, the parity update runs
constexpr uint8_t PS_PRE_READ_DONE = 149;
constexpr uint8_t PS_PARTIAL_HEAD_DONE = 157;
constexpr uint8_t PS_GROUP_XOR_QUEUED = 154;
constexpr uint16_t NO_INDEX = 0xFFFF;

// How one chunk or row of a command is served; the builders pick a kind per group, and the kind
// decides the entry and page counts and which children are built and issued.
enum class Kind : uint8_t { Read, Regenerate, ReadModifyWrite, Reconstruct, DataOnly, FullRow, PartialRow };

// Filled only by GeometryOf: D drives split into G sub-ranks of P members each, S blocks per
// chunk, and W = S * (D - G) because each sub-rank gives one member per row to parity. For
// example, D = 8, G = 2, S = 128 gives P = 4 and W = 768.
struct Geometry {
    uint8_t bRank;
    uint8_t D;
    uint8_t G;
    uint8_t P;
    uint32_t S;
    uint64_t W;   // data blocks of a row
};

// Where one chunk of a command lies.
struct Chunk {
    uint64_t lRow;
    uint8_t bSubRank;
    uint8_t bParity;
    uint8_t bData;
    uint8_t bPosition;     // data chunk position among the sub-rank's data chunks
    uint32_t dOffset;      // first block's offset in the chunk
    uint32_t dBlocks;
    uint32_t dHostBlock;   // blocks of the command before it
};

// Maps a rank address to its row, sub-rank, data member and parity member; dBlocks and dHostBlock
// are left at zero for WalkChunks to fill. With D = 8, G = 2, S = 128 (W = 768), address 1000 lies
// in row 1, 232 blocks in, so k = 1, sub-rank 0, position 1. Parity is member 0*4 + 1%4 = 1, so
// data member 1 moves up to 2. The offset is 1000 % 128 = 104.
Chunk PlaceOf(const Geometry& g, uint64_t lAddress) {
    Chunk c{};
    c.lRow = lAddress / g.W;
    const uint32_t k = static_cast<uint32_t>((lAddress % g.W) / g.S);
    c.bSubRank = static_cast<uint8_t>(k / (g.P - 1u));
    c.bPosition = static_cast<uint8_t>(k % (g.P - 1u));
    // Parity rotates across the sub-rank's P members as the row number grows.
    c.bParity = static_cast<uint8_t>(c.bSubRank * g.P + c.lRow % g.P);
    c.bData = static_cast<uint8_t>(c.bSubRank * g.P + c.bPosition);
    // Data positions count only non-parity members, so any position at or past the parity member
    // is moved up by one.
    if (c.bData >= c.bParity) ++c.bData;
    // W is a multiple of S, so the address modulo S is the offset inside the chunk.
    c.dOffset = static_cast<uint32_t>(lAddress % g.S);
    return c;
}

// One unit of work of the command being mapped: a chunk or a row group.
struct Group {
    Kind eKind;
    Chunk sChunk;
    uint32_t dLead;          // full and partial rows: row data blocks before the write
    uint32_t dCovered;       // full and partial rows: blocks of the row written
    bool fHeld;
    uint32_t adSources[XOR_MAX_SOURCES];   // whole rows: the host data of each data chunk
};

// Per-command tables shared by both builders: each builder sets s_dGroups to 0 on entry, fills the
// tables while walking the chunks, then reserves and builds from them.
constexpr uint32_t MAX_GROUPS = KERNEL_ENTRY_COUNT;
Group s_asGroup[MAX_GROUPS];
GROUP_RUN s_asRun[MAX_GROUPS];
uint32_t s_dGroups;

// Saturating count of page-reservation failures, and the host entry index of the last command that
// starved. The write builder uses both to decide whether a command may take the reserved write
// buffer.
uint16_t s_wPageFailures;
uint16_t s_wFailedIndex = NO_INDEX;
uint8_t s_fShortageLatched = FALSE;

// A sub-rank count of 0 is taken as 1, so the P = D / G division below cannot divide by zero.
Geometry GeometryOf(uint8_t bRank) {
    Geometry g{};
    g.bRank = bRank;
    g.D = bGetRankDriveCount(bRank);
    g.G = bGetRankSubRankCount(bRank);
    if (g.G == 0) g.G = 1;
    g.P = static_cast<uint8_t>(g.D / g.G);
    g.S = wGetRankChunkSize(bRank);
    g.W = static_cast<uint64_t>(g.S) * static_cast<uint64_t>(g.D - g.G);
    return g;
}

// In an optimal rank no member counts as missing, whatever its flags say.
bool IsMissing(uint8_t bRank, uint8_t bMember) {
    return bGetRankOperationState(bRank) != RANK_STATE_OPTIMAL && bGetRankMemberFlags(bRank, bMember) != MEMBER_ON_LINE;
}

// The drive block where the row starts on every member, since each member holds one S-block chunk
// per row. It is truncated to 32 bits; bMapParityCommand refuses any command whose last row would
// end past 2^32.
uint32_t dRowBase(const Geometry& g, const Chunk& c) { return static_cast<uint32_t>(c.lRow * g.S); }

uint32_t dSlot(const KERNEL_ENTRY* psHead, uint32_t dIndex) { return dGroupSlot(psHead, dIndex); }

// Group heads are built with the host command as their mother, so the head's psMother leads back
// to the host.
KERNEL_ENTRY* HostOf(KERNEL_ENTRY* psHead) { return psHead->psMother; }

// ---------------------------------------------------------------------------
// Pages of the command's groups
// ---------------------------------------------------------------------------

// Takes every group's entries and pages; 255, 16 or 66, nothing kept on a
// failure.
uint8_t bReserveGroups(KERNEL_ENTRY* psHost, bool fReserved) {
    // Reserves entries and pages for all s_dGroups runs in one call, taking the bank's reserved
    // write buffer only when the caller asked for it.
    const uint8_t bBank = bGetCommandBank(psHost);
    return bReserveGroupRuns(s_asRun, s_dGroups, bBank,
                             fReserved ? dGetReservedWriteBuffer(bBank) : NULL_BUFFER_HANDLE,
                             RESERVED_WRITE_BUFFER_PAGES);
}

// Rounds up to whole pages: 2 * BLOCKS_PER_PAGE + 1 blocks need 3 pages.
uint32_t dPagesFor(uint32_t dBlocks) { return (dBlocks + BLOCKS_PER_PAGE - 1) / BLOCKS_PER_PAGE; }

// ---------------------------------------------------------------------------
// Completion steps
// ---------------------------------------------------------------------------

uint8_t bQueueGroupXor(KERNEL_ENTRY* psHead, uint8_t bOp, uint32_t dBytes, uint32_t dSources, uint32_t dDestination,
                       const uint32_t* pdSources) {
    // The request is queued under the head's entry index and the head's path, so its completion
    // comes back to that group.
    return QueueXorRequestSingleDest(psHead->wIndex, bOp, pRaidFields(psHead)->bPath, dBytes, dSources, dDestination,
                                     pdSources);
}

// A group whose parity cannot be computed ends in error rather than wait.
void FailGroupNow(KERNEL_ENTRY* psHead, uint16_t wEntries) {
    // The abort flag tells the group's completion steps that nothing more is issued; the host
    // command gets ABORTED COMMAND sense before the group's wEntries entries are finished.
    SetFlag(psHead, KE_FLAG_ABORTED);
    MarkHostCommandFailedWithSense(HostOf(psHead), SENSE_ABORTED_COMMAND, ASC_INTERNAL_TARGET_FAILURE, 0);
    FinishChildGroup(psHead, wEntries);
}

// The head is the parity entry (read, then write), and the data entry's mother is the head. The
// head starts at 2 outstanding for the two reads and is set to 2 again for the two writes. This
// function therefore runs through two countdowns, and it always returns FALSE.
uint8_t fReadModifyWriteDone(KERNEL_ENTRY* psChild) {
    const uint8_t bType = psChild->bCommandType;
    const bool fHeadRead = bType == CT_RMW_PARITY_READ || bType == CT_RMW_PARITY_READ_PARTNER;
    const bool fDataRead = bType == CT_RMW_DATA_READ || bType == CT_RMW_DATA_READ_PARTNER;
    KERNEL_ENTRY* psHead = fHeadRead || bType == CT_RMW_PARITY_WRITE || bType == CT_RMW_PARITY_WRITE_PARTNER
                               ? psChild
                               : psChild->psMother;
    NoteChildFailure(psHead, psChild);
    // Marks each read as in, so a read can be told from a write of the same pair.
    if (fHeadRead || fDataRead) psChild->bPrimaryState = PS_PAIR_READ_DONE;
    if (fCountDownGroup(psHead) != TRUE) return FALSE;
    // The second countdown (both writes done) or an aborted pair ends here with both entries
    // finished.
    if (HasFlag(psHead, KE_FLAG_ABORTED) || !(fHeadRead || fDataRead)) {
        // The row is written: the partner's copy of its old contents goes.
        ReleasePairDataAtPartner(psHead);
        FinishChildGroup(psHead, 2);
        return FALSE;
    }
    // Both reads are in: the data write and the parity write follow, each
    // counted on the head, so the pair ends only when both are done.
    psHead->wChildrenOutstanding = 2;
    psHead->bPrimaryState = PS_PAIR_XOR;
    // The XOR writes the new parity into slot 2; the parity write is not issued here.
    StartParityUpdate(psHead);
    KERNEL_ENTRY* psData = psHead->psLink;
    // A pair whose data read went through the partner first hands its data to the partner. The
    // data write is issued directly when the pair is not a partner pair, or when that hand-over
    // fails.
    if (psData->bCommandType != CT_RMW_DATA_READ_PARTNER || bSendPairDataToPartner(psHead) != STATUS_OK) {
        IssueDataWrite(psData);
    }
    return FALSE;
}

// The head is itself the first regeneration read. For a non-head child still counting, it returns
// TRUE, otherwise FALSE. When the last read completes, that child is freed and the head either
// regenerates the chunk or ends the group.
uint8_t fRegenerationReadDone(KERNEL_ENTRY* psChild) {
    KERNEL_ENTRY* psHead = psChild->bCommandType == CT_REGENERATE_HEAD ? psChild : psChild->psMother;
    NoteChildFailure(psHead, psChild);
    const bool fHead = psChild == psHead;
    if (fCountDownGroup(psHead) != TRUE) return ToFlag(!fHead);
    // The head entry stays, because RegenerateChunk queues the XOR under it and frees it
    // afterwards.
    if (!fHead) FreeGroupEntry(psChild);
    if (HasFlag(psHead, KE_FLAG_ABORTED)) {
        FinishChildGroup(psHead, pRaidFields(psHead)->wChildBuilt);
    } else {
        RegenerateChunk(psHead);
    }
    return FALSE;
}

// Reads of the other data members count down on the head. The last one frees itself and starts the
// parity XOR, whose result the head (the parity write) then writes. The head's own completion ends
// the whole group.
uint8_t fReconstructDone(KERNEL_ENTRY* psChild) {
    KERNEL_ENTRY* psHead = psChild->bCommandType == CT_RECONSTRUCT_HEAD ? psChild : psChild->psMother;
    NoteChildFailure(psHead, psChild);
    if (psChild->bCommandType == CT_RECONSTRUCT_HEAD) {
        // The parity write itself: the group is done.
        FinishChildGroup(psHead, pRaidFields(psHead)->wChildBuilt);
        return FALSE;
    }
    // Returns TRUE for a read that completes while others of its group are still outstanding.
    if (fCountDownGroup(psHead) != TRUE) return TRUE;
    FreeGroupEntry(psChild);
    if (HasFlag(psHead, KE_FLAG_ABORTED)) {
        FinishChildGroup(psHead, pRaidFields(psHead)->wChildBuilt);
    } else {
        StartFullRowParity(psHead);
    }
    return FALSE;
}

// Handles every child type that the dispatcher does not name, including partial-row heads, reads
// and writes. wEntries is read before any failure is noted, so the group is finished with the
// count it was built with.
uint8_t fPartialRowDone(KERNEL_ENTRY* psChild) {
    const uint8_t bType = psChild->bCommandType;
    KERNEL_ENTRY* psHead = bType == CT_PARTIAL_HEAD ? psChild : psChild->psMother;
    const uint16_t wEntries = pRaidFields(psHead)->wChildBuilt;
    // Once the head has left PS_PARTIAL_ROW_WAIT, a non-head completion is a data write rather
    // than a pre-read.
    if (psChild != psHead && psHead->bPrimaryState != PS_PARTIAL_ROW_WAIT) {
        // A data write failed after the reads: the parity goes out all the
        // same, the other data writes being on their way or on the drives.
        // The command done again could not mend a row left with its old
        // parity: its read-modify-write of a chunk already written takes
        // the new data for the old.
        NoteWriteFailure(psHead, psChild);
    } else {
        NoteChildFailure(psHead, psChild);
    }
    // The pre-read types are taken as the range from CT_PARTIAL_READ_BEFORE to
    // CT_PARTIAL_READ_TAIL_PART, so their codes must stay contiguous and in that order.
    const bool fRead = bType >= CT_PARTIAL_READ_BEFORE && bType <= CT_PARTIAL_READ_TAIL_PART;
    if (bType == CT_PARTIAL_READ_HEAD_PART || bType == CT_PARTIAL_READ_TAIL_PART) {
        psChild->bPrimaryState = PS_PRE_READ_DONE;
    } else if (bType == CT_PARTIAL_HEAD) {
        psChild->bPrimaryState = PS_PARTIAL_HEAD_DONE;
    }
    // The head and the two part-reads are kept after completing, because ContinueFullRowWrite uses
    // the head for parity and turns each part-read into a write.
    const bool fKeep = bType == CT_PARTIAL_HEAD || bType == CT_PARTIAL_READ_HEAD_PART ||
                       bType == CT_PARTIAL_READ_TAIL_PART;
    if (fCountDownGroup(psHead) != TRUE) return ToFlag(!fKeep);
    if (!fKeep) FreeGroupEntry(psChild);
    // Only the end of the read phase moves on to the writes. The end of the write phase, or an
    // aborted group, finishes it.
    if (fRead && !HasFlag(psHead, KE_FLAG_ABORTED)) {
        ContinueFullRowWrite(psHead);
    } else {
        FinishChildGroup(psHead, wEntries);
    }
    return FALSE;
}

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

// The members of the sub-rank that can be read, in member order, leaving
// out two (a missing member, the parity member); how many there are.
uint8_t bCollectSources(uint8_t bRank, uint8_t bSubRank, uint8_t P, uint8_t bSkipA, uint8_t bSkipB,
                        uint8_t* pbMembers) {
    uint8_t n = 0;
    for (uint8_t m = bFindUsableMember(bRank, bSubRank, static_cast<uint8_t>(bSubRank * P), FALSE); m != NO_MEMBER;
         m = bFindUsableMember(bRank, bSubRank, static_cast<uint8_t>(m + 1), FALSE)) {
        if (m != bSkipA && m != bSkipB) pbMembers[n++] = m;
    }
    return n;
}

// A plain read needs one child on the data member. The segment skips dOffset blocks at the front
// of the chunk and S - dOffset - dBlocks at the back. With S = 128, offset 104 and 24 blocks, the
// trail is 0.
void BuildRead(KERNEL_ENTRY* psHost, const Geometry& g, const Group& r, const GROUP_RUN& u, uint32_t dData) {
    const Chunk& c = r.sChunk;
    KERNEL_ENTRY* ps = u.psFirst;
    // The sub-rank argument is bData / P, which is the chunk's sub-rank.
    BuildChildCommand(psHost, ps, SCSI_READ10, g.bRank, static_cast<uint8_t>(c.bData / g.P), c.bData);
    ps->bCommandType = CT_RAID5_READ;
    (void)AddChildSegment(ps, dData + c.dHostBlock * BLOCK_BYTES, dRowBase(g, c), c.dBlocks, g.S, c.dOffset,
                          g.S - c.dOffset - c.dBlocks);
    pRaidFields(ps)->dDataAddress = dData + c.dHostBlock * BLOCK_BYTES;
}

// Writes dBlocks host blocks into the member's chunk of the row at c.dOffset; the mother and
// command type come from the caller.
void BuildDataWrite(KERNEL_ENTRY* psMother, KERNEL_ENTRY* ps, const Geometry& g, const Chunk& c, uint8_t bMember,
                    uint32_t dAddress, uint8_t bType) {
    BuildChildCommand(psMother, ps, SCSI_WRITE10, g.bRank, c.bSubRank, bMember);
    ps->bCommandType = bType;
    (void)AddChildSegment(ps, dAddress, dRowBase(g, c), c.dBlocks, g.S, c.dOffset, g.S - c.dOffset - c.dBlocks);
    pRaidFields(ps)->dDataAddress = dAddress;
}

// The pair has two entries. The head reads old parity into slot 0, and the second entry reads old
// data into slot 1. Slot 2 is kept as the head's dDataAddress for the new parity that
// IssueParityWrite sends, and the data entry keeps the host address for IssueDataWrite. Both read
// the same drive range that they later write.
void BuildReadModifyWrite(KERNEL_ENTRY* psHost, const Geometry& g, const Group& r, const GROUP_RUN& u, uint32_t dData) {
    const Chunk& c = r.sChunk;
    // Partner types are used only for mirrored commands whose sub-rank is not intact.
    const bool fPartner = HasFlag(psHost, KE_FLAG_MIRRORED) && fIsSubrankIntact(g.bRank, c.bSubRank) != TRUE;
    KERNEL_ENTRY* psHead = u.psFirst;
    KERNEL_ENTRY* psData = u.psFirst + 1;
    const uint32_t dLead = c.dOffset, dTrail = g.S - c.dOffset - c.dBlocks;
    BuildChildCommand(psHost, psHead, SCSI_READ10, g.bRank, c.bSubRank, c.bParity);
    SetGroupPages(psHead, u, c.dBlocks);
    psHead->bCommandType = fPartner ? CT_RMW_PARITY_READ_PARTNER : CT_RMW_PARITY_READ;
    (void)AddChildSegment(psHead, dSlot(psHead, 0), dRowBase(g, c), c.dBlocks, g.S, dLead, dTrail);
    psHead->wChildrenOutstanding = 2;
    psHead->wTotalChildren = 2;
    psHead->psLink = psData;
    pRaidFields(psHead)->dDataAddress = dSlot(psHead, 2);
    pRaidFields(psHead)->wRunBlocks = static_cast<uint16_t>(c.dBlocks);
    // The data read's mother is the head, so the completion steps count it on the pair, not on the
    // host.
    BuildChildCommand(psHead, psData, SCSI_READ10, g.bRank, c.bSubRank, c.bData);
    psData->bCommandType = fPartner ? CT_RMW_DATA_READ_PARTNER : CT_RMW_DATA_READ;
    (void)AddChildSegment(psData, dSlot(psHead, 1), dRowBase(g, c), c.dBlocks, g.S, dLead, dTrail);
    pRaidFields(psData)->dDataAddress = dData + c.dHostBlock * BLOCK_BYTES;
}

// The head writes new parity from slot 0, and the other entries read the sub-rank's remaining data
// members (not the written one, not parity) into slots 1 onward. With P = 4, wEntries is 3: the
// head plus two reads. The head waits in PS_RECONSTRUCT_WAIT, so the issue loop does not send it
// before its parity exists.
void BuildReconstruct(KERNEL_ENTRY* psHost, const Geometry& g, const Group& r, const GROUP_RUN& u, uint32_t dData) {
    const Chunk& c = r.sChunk;
    const uint32_t dLead = c.dOffset, dTrail = g.S - c.dOffset - c.dBlocks;
    KERNEL_ENTRY* psHead = u.psFirst;
    BuildChildCommand(psHost, psHead, SCSI_WRITE10, g.bRank, c.bSubRank, c.bParity);
    SetGroupPages(psHead, u, c.dBlocks);
    psHead->bCommandType = CT_RECONSTRUCT_HEAD;
    (void)AddChildSegment(psHead, dSlot(psHead, 0), dRowBase(g, c), c.dBlocks, g.S, dLead, dTrail);
    psHead->bPrimaryState = PS_RECONSTRUCT_WAIT;
    RAID_ENTRY_FIELDS* psRaid = pRaidFields(psHead);
    psRaid->dDataAddress = dData + c.dHostBlock * BLOCK_BYTES;
    psRaid->wRunBlocks = static_cast<uint16_t>(c.dBlocks);
    psRaid->wChildBuilt = u.wEntries;
    uint8_t abSource[16];
    const uint8_t n = bCollectSources(g.bRank, c.bSubRank, g.P, c.bData, c.bParity, abSource);
    for (uint16_t e = 1; e < u.wEntries && e <= n; ++e) {
        KERNEL_ENTRY* ps = u.psFirst + e;
        BuildChildCommand(psHead, ps, SCSI_READ10, g.bRank, c.bSubRank, abSource[e - 1]);
        ps->bCommandType = CT_RECONSTRUCT_READ;
        (void)AddChildSegment(ps, dSlot(psHead, e), dRowBase(g, c), c.dBlocks, g.S, dLead, dTrail);
    }
    // Only the reads count down on the head; its own completion is handled separately by
    // fReconstructDone.
    psHead->wChildrenOutstanding = static_cast<uint16_t>(u.wEntries - 1);
    psHead->wTotalChildren = static_cast<uint16_t>(u.wEntries - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Completion-side handlers of the RAID 5/50 groups
// ---------------------------------------------------------------------------

void StartParityUpdate(KERNEL_ENTRY* psHead) {
    // The new parity comes from the new host data, the old parity (slot 0) and the old data (slot
    // 1), and is written into slot 2.
    const uint32_t adSources[3] = {pRaidFields(psHead->psLink)->dDataAddress, dSlot(psHead, 0), dSlot(psHead, 1)};
    if (bQueueGroupXor(psHead, XOR_OP_RAID5_PARITY_UPDATE, pRaidFields(psHead)->dRunBytes, 3, dSlot(psHead, 2),
                       adSources) != STATUS_OK) {
        // The data write still goes out and counts down; the parity write
        // will not come.
        SetFlag(psHead, KE_FLAG_ABORTED);
        MarkHostCommandFailedWithSense(HostOf(psHead), SENSE_ABORTED_COMMAND, ASC_INTERNAL_TARGET_FAILURE, 0);
        // The parity write will never be issued, so the count drops from 2 to 1 and the data write
        // alone ends the pair.
        --psHead->wChildrenOutstanding;
    }
}

// Turns the data read into the write of the same range: segment 0 moves from slot 1 to the host
// data, and only the opcode and type change.
void IssueDataWrite(KERNEL_ENTRY* psData) {
    psChildSegment(psData, 0)->dAddress = pRaidFields(psData)->dDataAddress;
    SetChildOpcode(psData, SCSI_WRITE10);
    psData->bCommandType =
        psData->bCommandType == CT_RMW_DATA_READ_PARTNER ? CT_RMW_DATA_WRITE_PARTNER : CT_RMW_DATA_WRITE;
    IssueChild(psData);
}

void IssueParityWrite(KERNEL_ENTRY* psHead) {
    // Segment 0 moves from the old parity in slot 0 to the new parity in slot 2.
    psChildSegment(psHead, 0)->dAddress = pRaidFields(psHead)->dDataAddress;
    SetChildOpcode(psHead, SCSI_WRITE10);
    psHead->bCommandType =
        psHead->bCommandType == CT_RMW_PARITY_READ_PARTNER ? CT_RMW_PARITY_WRITE_PARTNER : CT_RMW_PARITY_WRITE;
    IssueChild(psHead);
}

// XORs the P-1 slots straight into the host's buffer, under the host's index. By then every read
// entry but the head has been freed.
void RegenerateChunk(KERNEL_ENTRY* psHead) {
    KERNEL_ENTRY* psHost = HostOf(psHead);
    const RAID_ENTRY_FIELDS* psRaid = pRaidFields(psHead);
    const uint32_t dSources = psRaid->wChildBuilt;
    uint32_t adSources[XOR_MAX_SOURCES];
    for (uint32_t i = 0; i < dSources; ++i) adSources[i] = dSlot(psHead, i);
    // The pages go with the request: its hand-over frees them and counts the
    // chunk down on the host command.
    if (QueueXorRequestSingleDest(psHost->wIndex, XOR_OP_RAID5_REGENERATE_READ, psRaid->bPath, psRaid->dRunBytes,
                                  dSources, psRaid->dDataAddress, adSources) != STATUS_OK) {
        // Only the head entry is left, so the group is finished with one entry.
        FailGroupNow(psHead, 1);
        return;
    }
    // Once queued, the XOR request owns the pages, so the head gives them up before it is freed.
    ClearFlag(psHead, KE_FLAG_OWNS_PAGES);
    FreeGroupEntry(psHead);
}

void FreeRowGroup(KERNEL_ENTRY* psHead) { FreeChildGroup(psHead, pRaidFields(psHead)->wChildBuilt); }

// Used for reconstruct groups. Source 0 is the host's new data and sources 1 onward are the slots
// read from the other members; the parity lands in slot 0. With wChildBuilt = 3, the XOR takes
// three sources.
void StartFullRowParity(KERNEL_ENTRY* psHead) {
    const RAID_ENTRY_FIELDS* psRaid = pRaidFields(psHead);
    uint32_t adSources[XOR_MAX_SOURCES];
    adSources[0] = psRaid->dDataAddress;
    for (uint16_t e = 1; e < psRaid->wChildBuilt; ++e) adSources[e] = dSlot(psHead, e);
    psHead->bPrimaryState = PS_ROW_PARITY_XOR;
    if (bQueueGroupXor(psHead, XOR_OP_RAID5_ROW_PARITY, psRaid->dRunBytes, psRaid->wChildBuilt, dSlot(psHead, 0),
                       adSources) != STATUS_OK) {
        FailGroupNow(psHead, psRaid->wChildBuilt);
    }
}

void IssueAfterXor(KERNEL_ENTRY* psEntry) { IssueChild(psEntry); }

// An aborted entry is not sent to a drive. Its completion is queued instead, so the handlers still
// count it down and the group ends.
void IssueOrFailAfterXor(KERNEL_ENTRY* psEntry) {
    if (!HasFlag(psEntry, KE_FLAG_ABORTED)) {
        IssueChild(psEntry);
        return;
    }
    psEntry->bPrimaryState = PS_COMPLETED;
    IncrementTotalCommands(psEntry->bPortCode);
    (void)QueueKernelEntryComplete(psEntry->bPortCode, psEntry->wIndex);
}

// Releases the data writes of a full row held for the parity. Only entries still in use, still
// held and still row data writes are touched.
void IssueFullRowWrites(KERNEL_ENTRY* psHead) {
    ClearFlag(psHead, KE_FLAG_HOLD_ROW_WRITES);
    for (uint16_t e = 1; e < pRaidFields(psHead)->wChildBuilt; ++e) {
        KERNEL_ENTRY* ps = psHead + e;
        if (ps->fUsed != TRUE || ps->bPrimaryState != PS_ROW_HELD || ps->bCommandType != CT_ROW_DATA_WRITE) continue;
        if (!HasFlag(ps, KE_FLAG_ABORTED)) {
            IssueChild(ps);
            continue;
        }
        // An aborted write goes through the completion queue as failed, so the host's count still
        // drops by one.
        ps->bPrimaryState = PS_DATA_WRITE_FAILED;
        IncrementTotalCommands(ps->bPortCode);
        (void)QueueKernelEntryComplete(ps->bPortCode, ps->wIndex);
    }
}

// Runs once the partial row's pre-reads are in. It builds the XOR sources: slots for chunks read,
// host data for chunks written whole. It merges the host's part into a part-read chunk and turns
// that child into a write, issues the writes, then queues the row parity into slot 0.
void ContinueFullRowWrite(KERNEL_ENTRY* psHead) {
    const RAID_ENTRY_FIELDS* psRaid = pRaidFields(psHead);
    const uint16_t wEntries = psRaid->wChildBuilt;
    const uint32_t dChunkBytes = psRaid->dRunBytes;
    uint32_t adSources[XOR_MAX_SOURCES];
    uint16_t wWrites = 0;
    for (uint16_t e = 1; e < wEntries; ++e) {
        KERNEL_ENTRY* ps = psHead + e;
        adSources[e - 1] = dSlot(psHead, e);
        // Entries freed at build time for a member with no drive, or given back, have other
        // mothers or are unused.
        if (ps->fUsed != TRUE || ps->psMother != psHead) continue;
        const uint8_t bType = ps->bCommandType;
        if (bType == CT_PARTIAL_DATA_WRITE) {
            // Written whole from the host: the parity reads it there.
            adSources[e - 1] = pRaidFields(ps)->dDataAddress;
        } else if (bType == CT_PARTIAL_READ_HEAD_PART || bType == CT_PARTIAL_READ_TAIL_PART) {
            // The part read and the host's part make the chunk in its slot;
            // the child turns into the write of the host's part.
            const uint32_t dRead = wGetChildBlocks(ps);
            // Example with S = 128 and the write starting at row block 200 (chunk 1 covers
            // 128..255): the head-part read took 72 blocks, so 56 host blocks are copied at slot +
            // 72 blocks and written at LBA + 72.
            const uint32_t dWrite = dChunkBytes / BLOCK_BYTES - dRead;
            const uint32_t dHostPart = pRaidFields(ps)->dDataAddress;
            const uint32_t dSlotPart = bType == CT_PARTIAL_READ_HEAD_PART ? dSlot(psHead, e) + dRead * BLOCK_BYTES
                                                                          : dSlot(psHead, e);
            std::memcpy(pbAtAddress(dSlotPart), pbAtAddress(dHostPart), dWrite * BLOCK_BYTES);
            // A tail-part read starts after the written part, so that part's write begins dWrite
            // blocks before the read's LBA.
            const uint32_t dLba = bType == CT_PARTIAL_READ_HEAD_PART ? dGetChildLba(ps) + dRead
                                                                     : dGetChildLba(ps) - dWrite;
            // The read's segment is dropped, and one segment of exactly the host's part is added
            // in its place.
            ps->wSegmentCount = 0;
            ps->dTotalByteCount = 0;
            SetChildBlocks(ps, 0);
            SetChildOpcode(ps, SCSI_WRITE10);
            (void)AddChildSegment(ps, dHostPart, dLba, dWrite, dWrite, 0, 0);
            ps->bCommandType = CT_PARTIAL_DATA_WRITE;
        } else {
            continue;
        }
        ++wWrites;
        IssueChild(ps);
    }
    // The writes and the parity write count down on the head.
    psHead->wChildrenOutstanding = static_cast<uint16_t>(wWrites + 1);
    psHead->bPrimaryState = PS_ROW_PARITY_XOR;
    if (bQueueGroupXor(psHead, XOR_OP_RAID5_ROW_PARITY, dChunkBytes, static_cast<uint32_t>(wEntries - 1),
                       dSlot(psHead, 0), adSources) != STATUS_OK) {
        SetFlag(psHead, KE_FLAG_ABORTED);
        MarkHostCommandFailedWithSense(HostOf(psHead), SENSE_ABORTED_COMMAND, ASC_INTERNAL_TARGET_FAILURE, 0);
        // A failed XOR means no parity write, so one count is dropped, and the group ends here
        // only if every write had already completed.
        if (--psHead->wChildrenOutstanding == 0) FinishChildGroup(psHead, wEntries);
    }
}

// Routes a RAID 5/50 child by type; anything not named, such as partial and full-row children,
// goes to fPartialRowDone.
uint8_t fRaid5ChildComplete(KERNEL_ENTRY* psChild) {
    switch (psChild->bCommandType) {
    case CT_RMW_PARITY_READ: case CT_RMW_PARITY_READ_PARTNER: case CT_RMW_DATA_READ: case CT_RMW_DATA_READ_PARTNER:
    case CT_RMW_PARITY_WRITE: case CT_RMW_PARITY_WRITE_PARTNER: case CT_RMW_DATA_WRITE: case CT_RMW_DATA_WRITE_PARTNER:
        return fReadModifyWriteDone(psChild);
    case CT_REGENERATE_HEAD: case CT_REGENERATE_READ:
        return fRegenerationReadDone(psChild);
    case CT_RECONSTRUCT_HEAD: case CT_RECONSTRUCT_READ:
        return fReconstructDone(psChild);
    default:
        return fPartialRowDone(psChild);
    }
}

// Called for a group chained behind another, with fFailed telling whether that earlier group
// failed. The chain link back is cleared first.
void ReleaseHeldGroup(KERNEL_ENTRY* psFirst, uint8_t fFailed) {
    if (psFirst == nullptr || psFirst->fUsed != TRUE) return;
    const uint16_t wEntries = pRaidFields(psFirst)->wChildBuilt;
    pRaidFields(psFirst)->psChainPrev = nullptr;
    if (fFailed == TRUE) {
        // Nothing of a group behind a failed one goes out; its own host
        // command, which did not fail, is done again rather than answered
        // as if its group had been written.
        SetFlag(psFirst, KE_FLAG_ABORTED);
        // The host's child-failed flag makes the host command be done again.
        if (KERNEL_ENTRY* psHost = psFirst->psMother; psHost != nullptr && !HasFlag(psHost, KE_FLAG_CHILD_FAILED)) {
            SetFlag(psHost, KE_FLAG_CHILD_FAILED);
        }
        FinishChildGroup(psFirst, wEntries);
        return;
    }
    for (uint16_t e = 0; e < wEntries; ++e) {
        KERNEL_ENTRY* ps = psFirst + e;
        // A group that built fewer entries than it took gave the rest back,
        // and another command's group, held behind its own, may hold them
        // now: only this group's entries go out.
        if (ps->fUsed != TRUE || (ps != psFirst && ps->psMother != psFirst)) continue;
        if (!HasFlag(ps, KE_FLAG_HELD_BEHIND_GROUP)) continue;
        ClearFlag(ps, KE_FLAG_HELD_BEHIND_GROUP);
        // A reconstruct head waits for its reads, not for the chain.
        if (ps->bCommandType == CT_RECONSTRUCT_HEAD) {
            ps->bPrimaryState = PS_RECONSTRUCT_WAIT;
            continue;
        }
        IssueChild(ps);
    }
    // A reconstruct group with no reads (P = 2, one entry) would never get a read completion, so
    // its parity is started here.
    if (psFirst->bCommandType == CT_RECONSTRUCT_HEAD && psFirst->wChildrenOutstanding == 0) {
        StartFullRowParity(psFirst);
    }
}

// ---------------------------------------------------------------------------
// Mapping
// ---------------------------------------------------------------------------

uint8_t fIsFullRowWrite(KERNEL_ENTRY* psHost, uint32_t* pdRowBlocks, uint32_t* pdLead, uint32_t* pdTrail,
                        uint32_t dRemaining, uint32_t dOffset, uint16_t wChunkSize, uint8_t bDataMember,
                        uint8_t bParityMember, uint8_t bMembersPerSubrank, uint8_t bRank, uint8_t bSubRank) {
    // Decides whether the write starting at this chunk is served as a whole-row group. On TRUE it
    // sets the row blocks covered and the lead and trail blocks. A row at offset 0 on its first
    // data chunk is full when at least S * (P - 1) blocks remain. Otherwise a partial row is taken
    // only when the option is set and the command is not a flush.
    const uint32_t S = wChunkSize;
    const uint32_t P = bMembersPerSubrank;
    const uint32_t dRow = S * (P - 1);
    const uint32_t dFirstMember = static_cast<uint32_t>(bSubRank) * P;
    // The first data chunk of a row is the sub-rank's first member, or the next one when the first
    // holds parity.
    const bool fCandidate = dOffset == 0 && (bDataMember == dFirstMember ||
                                             (bParityMember == dFirstMember && bDataMember == dFirstMember + 1));
    // Fewer than S blocks left never makes a row group.
    if (dRemaining < S) return FALSE;
    if (fCandidate && dRemaining >= dRow) {
        *pdRowBlocks = dRow;
        *pdLead = 0;
        *pdTrail = 0;
        return TRUE;
    }
    if (fGetPartialFullStripeWrite() != TRUE || psHost->bCommandType == CT_FLUSH_WRITE) return FALSE;
    // Position among the data chunks, found as in PlaceOf. With P = 4, S = 128, data member first
    // + 2 and parity at first + 1, position is 1. Offset 10 then gives dLead = 138, and 300 blocks
    // remaining leave dTrail = 0 and dCovered = 246.
    const uint32_t dPosition = bDataMember - dFirstMember - (bDataMember > bParityMember ? 1u : 0u);
    const uint32_t dLead = dOffset + dPosition * S;
    const uint32_t dTrail = dRemaining + dLead < dRow ? dRow - (dRemaining + dLead) : 0;
    const uint32_t dCovered = dRow - dLead - dTrail;
    const bool fAllowed = HasFlag(psHost, KE_FLAG_FULL_ROW_ALLOWED);
    // Without the host flag, the row must cover more than a quarter of P * S blocks. With P = 4, S
    // = 128, 246 covered passes (512 < 984), but 100 covered is refused (512 >= 400).
    if (P * S >= 4 * dCovered && !fAllowed) return FALSE;
    if (fIsSubrankIntact(bRank, bSubRank) != TRUE &&
        !(fIsSubrankRebuilding(bRank, bSubRank) == TRUE && fAllowed)) {
        return FALSE;
    }
    *pdRowBlocks = dCovered;
    *pdLead = dLead;
    *pdTrail = dTrail;
    return TRUE;
}

namespace {

// Walks the chunks of the command, asking `fn` for each (and letting it
// swallow the following blocks of a row group); false when fn refused.
template <typename FN>
bool WalkChunks(const Geometry& g, uint64_t L, uint32_t B, FN fn) {
    // fn returns how many blocks it took: the chunk's dBlocks, or a whole row's covered blocks for
    // a row group. The walk starts again at the first block after that. With offset 104, S = 128
    // and 300 blocks, the first chunk takes 24.
    uint64_t a = L;
    uint32_t dDone = 0;
    while (dDone < B) {
        Chunk c = PlaceOf(g, a);
        c.dBlocks = B - dDone < g.S - c.dOffset ? B - dDone : g.S - c.dOffset;
        c.dHostBlock = dDone;
        const uint32_t dTaken = fn(c, B - dDone);
        if (dTaken == 0) return false;
        a += dTaken;
        dDone += dTaken;
    }
    return true;
}

// The window of a member being rebuilt: 82 rebuilt (read or write it as
// healthy), 84 busy (retry the command), anything else: not yet rebuilt.
uint8_t bRebuildWindowOf(uint8_t bRank, uint8_t bMember, uint32_t dDone, uint32_t dBlocks, KERNEL_ENTRY* psHost) {
    // Only a member in MEMBER_REBUILDING asks the rebuild window; every other member is reported
    // as outside it.
    if (bGetRankMemberFlags(bRank, bMember) != MEMBER_REBUILDING) return REBUILD_WINDOW_OUTSIDE;
    const uint8_t b = bCheckRebuildWindow(bRank, static_cast<uint16_t>(dDone), static_cast<uint16_t>(dBlocks), psHost);
    if (b == REBUILD_WINDOW_BUSY) {
        // A busy window marks the rebuild and the host command, and the builder then returns
        // STATUS_RETRY.
        SetRebuildParFlag(TRUE);
        SetFlag(psHost, KE_FLAG_REBUILD_HELD);
    }
    return b;
}

bool AddGroup(const Group& r, uint16_t wEntries, uint32_t dPages) {
    // A full table stops the walk early. s_dGroups then equals MAX_GROUPS, and bTooLarge fails the
    // command.
    if (s_dGroups == MAX_GROUPS) return false;
    s_asRun[s_dGroups] = {nullptr, NULL_BUFFER_HANDLE, dPages, wEntries, FALSE};
    s_asGroup[s_dGroups++] = r;
    return true;
}

// The command can never be served at its size: it ends in error rather
// than being retried for ever.
uint8_t bTooLarge(KERNEL_ENTRY* psHost) {
    uint32_t dEntries = 0;
    for (uint32_t i = 0; i < s_dGroups; ++i) dEntries += s_asRun[i].wEntries;
    // Commands needing more groups than the table or more entries than exist can never be
    // reserved, so retrying would not help.
    if (s_dGroups < MAX_GROUPS && dEntries <= KERNEL_ENTRY_COUNT) return FALSE;
    s_dGroups = 0;
    FailHostCommand(psHost, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
    return TRUE;
}

void CountPageFailure(KERNEL_ENTRY* psHost) {
    CountRaid50WriteCacheFull();
    // The count saturates rather than wrapping to 0.
    if (s_wPageFailures != 0xFFFF) ++s_wPageFailures;
    s_wFailedIndex = psHost->wIndex;
    s_fShortageLatched = TRUE;
}

}  // namespace

// Builds the children of a RAID 5/50 read: one read per chunk, or P-1 regeneration reads when the
// data member is missing or silent. The position and size arguments it is given are not used: it
// re-walks the command from its mapped address.
uint8_t bBuildRaid5ReadChildren(KERNEL_ENTRY* psHost, uint8_t bRank, uint8_t /*bFirstDataMember*/, uint64_t lRowBase,
                                uint16_t wBlocks, uint32_t /*dTail*/, uint16_t wOffset, uint8_t /*bDrives*/,
                                uint16_t /*wChunkSize*/, uint32_t dDataAddress) {
    const Geometry g = GeometryOf(bRank);
    s_dGroups = 0;
    bool fBusy = false, fUnreadable = false;
    (void)lRowBase;
    (void)wOffset;
    (void)WalkChunks(g, lGetMappedAddress(psHost), wBlocks,
                     [&](const Chunk& c, uint32_t) -> uint32_t {
                         Group r{};
        uint16_t wEntries = 0;
        uint32_t dPages = 0;
                         r.sChunk = c;
                         r.eKind = Kind::Read;
                         wEntries = 1;
                         // A silent member's data comes from the others too.
                         if (IsMissing(bRank, c.bData) || fIsMemberSilent(bRank, c.bData) == TRUE) {
                             // A member already rebuilt over this window is read as healthy.
                             const uint8_t b = bRebuildWindowOf(bRank, c.bData, c.dHostBlock, c.dBlocks, psHost);
                             fBusy |= b == REBUILD_WINDOW_BUSY;
                             if (b != REBUILD_WINDOW_REBUILT) {
                                 uint8_t abSource[16];
                                 r.eKind = Kind::Regenerate;
                                 wEntries = static_cast<uint16_t>(g.P - 1);
                                 dPages = dPagesFor((g.P - 1u) * c.dBlocks);
                                 // Fewer than P-1 members to read means the chunk cannot be
                                 // regenerated.
                                 fUnreadable |= bCollectSources(bRank, c.bSubRank, g.P, c.bData, NO_MEMBER,
                                                                abSource) < g.P - 1u;
                             }
                         }
                         return AddGroup(r, wEntries, dPages) ? c.dBlocks : 0;
                     });
    // A busy rebuild window takes precedence over an unreadable chunk.
    if (fBusy) {
        s_dGroups = 0;
        return STATUS_RETRY;
    }
    if (fUnreadable) {
        s_dGroups = 0;
        FailHostCommand(psHost, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, 0);
        return STATUS_OK;
    }
    if (bTooLarge(psHost) == TRUE) return STATUS_OK;
    const uint8_t b = bReserveGroups(psHost, false);
    if (b != STATUS_OK) {
        if (b == STATUS_NO_PAGES) {
            CountPageFailure(psHost);
            // The writes held for followers keep pages a regenerated read
            // may wait for as long as their hold: they go on now.
            ReleaseHeldWritesForPages();
        }
        return STATUS_RETRY;
    }
    // The host counts one unit per group: a plain read, or a regeneration run that ends with one
    // XOR.
    psHost->wChildrenOutstanding = static_cast<uint16_t>(s_dGroups);
    psHost->wTotalChildren = static_cast<uint16_t>(s_dGroups);
    for (uint32_t i = 0; i < s_dGroups; ++i) {
        Group& r = s_asGroup[i];
        GROUP_RUN& u = s_asRun[i];
        if (r.eKind == Kind::Read) {
            BuildRead(psHost, g, r, u, dDataAddress);
            IssueChild(u.psFirst);
            continue;
        }
        // Page fields go onto the run's first entry before the reads are built, since
        // bIssueRegenerationReads carries them across its builds.
        SetGroupPages(u.psFirst, u, r.sChunk.dBlocks);
        (void)bIssueRegenerationReads(psHost, u.psFirst, bRank, r.sChunk.bData, g.P, dRowBase(g, r.sChunk), g.S,
                                      r.sChunk.dOffset, g.S - r.sChunk.dOffset - r.sChunk.dBlocks);
        pRaidFields(u.psFirst)->dDataAddress = dDataAddress + r.sChunk.dHostBlock * BLOCK_BYTES;
    }
    s_dGroups = 0;
    return STATUS_OK;
}

// Builds and issues the P-1 reads of a regeneration run, one per usable member of the failed
// member's sub-rank. Each read lands in its own slot: with 24 blocks and P = 4, at 0, 24 and 48
// blocks past the slot base. The first entry is the head, with the host as mother; the others have
// the head as mother.
uint8_t bIssueRegenerationReads(KERNEL_ENTRY* psHost, KERNEL_ENTRY* psRun, uint8_t bRank, uint8_t bFailedMember,
                                uint8_t bMembersPerSubrank, uint32_t dDriveBlock, uint32_t dChunkSize, uint32_t dLead,
                                uint32_t dTrail) {
    const uint8_t P = bMembersPerSubrank;
    // P < 2 leaves no member to read from, so nothing is built.
    if (P < 2) return STATUS_OK;
    const uint8_t g = static_cast<uint8_t>(bFailedMember / P);
    const uint32_t dBlocks = dChunkSize - dLead - dTrail;
    uint8_t abSource[16];
    // Fewer than P - 1 members to read: a run built anyway would read no
    // drive into a slot and XOR what it held into the host's data.  The
    // run is refused instead; the read path answers such a chunk with
    // MEDIUM ERROR before it gets here.
    if (bCollectSources(bRank, g, P, bFailedMember, NO_MEMBER, abSource) < P - 1u) return STATUS_RETRY;
    // The run's slot base, buffer handle, page count and page-ownership flag are copied before the
    // entries are built and written back afterwards, so the run keeps them whatever the build
    // sets.
    const RAID_ENTRY_FIELDS sPages = *pRaidFields(psRun);
    const BUFFER_HANDLE dHandle = psRun->dBufferHandle;
    const uint16_t wPages = psRun->wPageCount;
    const uint64_t lOwns = psRun->lFlags & KE_FLAG_OWNS_PAGES;
    for (uint8_t i = 0; i + 1u < P; ++i) {
        KERNEL_ENTRY* ps = psRun + i;
        BuildChildCommand(i == 0 ? psHost : psRun, ps, SCSI_READ10, bRank, g, abSource[i]);
        ps->bCommandType = i == 0 ? CT_REGENERATE_HEAD : CT_REGENERATE_READ;
        (void)AddChildSegment(ps, sPages.dSlotBase + i * dBlocks * BLOCK_BYTES, dDriveBlock, dBlocks, dChunkSize,
                              dLead, dTrail);
    }
    RAID_ENTRY_FIELDS* psRaid = pRaidFields(psRun);
    psRaid->dSlotBase = sPages.dSlotBase;
    psRaid->dRunBytes = dBlocks * BLOCK_BYTES;
    psRaid->wChildBuilt = static_cast<uint16_t>(P - 1);
    psRaid->wRunBlocks = static_cast<uint16_t>(dBlocks);
    psRun->dBufferHandle = dHandle;
    psRun->wPageCount = wPages;
    psRun->lFlags |= lOwns;
    psRun->wChildrenOutstanding = static_cast<uint16_t>(P - 1);
    psRun->wTotalChildren = static_cast<uint16_t>(P - 1);
    // Reads are issued only after all are built and the head's count is set, so an early
    // completion finds the group whole.
    for (uint8_t i = 0; i + 1u < P; ++i) IssueChild(psRun + i);
    return STATUS_OK;
}

// Builds the children of a RAID 5/50 write. It walks the chunks and picks a kind for each chunk or
// row, checks rebuild windows and lost chunks, and reserves pages, possibly from the reserved
// buffer. It then builds every group, chaining groups that may share parity, and only then issues
// what need not wait.
uint8_t bBuildRaid5WriteChildren(KERNEL_ENTRY* psHost, uint8_t bRank, uint8_t /*bFirstDataMember*/,
                                 uint64_t /*lRowBase*/, uint16_t wBlocks, uint32_t /*dTail*/, uint16_t /*wOffset*/,
                                 uint8_t /*bDrives*/, uint16_t /*wChunkSize*/, uint32_t dDataAddress) {
    const Geometry g = GeometryOf(bRank);
    const uint64_t L = lGetMappedAddress(psHost);
    s_dGroups = 0;
    bool fBusy = false, fAhead = false, fLost = false;
    (void)WalkChunks(g, L, wBlocks, [&](const Chunk& c, uint32_t dRemaining) -> uint32_t {
        Group r{};
        uint16_t wEntries = 0;
        uint32_t dPages = 0;
        r.sChunk = c;
        uint32_t dRow = 0, dLead = 0, dTrail = 0;
        if (fIsFullRowWrite(psHost, &dRow, &dLead, &dTrail, dRemaining, c.dOffset, static_cast<uint16_t>(g.S), c.bData,
                            c.bParity, g.P, bRank, c.bSubRank) == TRUE) {
            // A row group takes P entries: the parity head plus P-1 data members. A full row needs
            // one chunk of pages for parity, while a partial row needs slots for every chunk.
            r.eKind = dLead == 0 && dTrail == 0 ? Kind::FullRow : Kind::PartialRow;
            r.dLead = dLead;
            r.dCovered = dRow;
            wEntries = g.P;
            dPages = r.eKind == Kind::FullRow ? dPagesFor(g.S) : dPagesFor(g.P * g.S);
            return AddGroup(r, wEntries, dPages) ? dRow : 0;
        }
        const uint8_t bState = bGetRankOperationState(bRank);
        uint8_t bFd = bGetRankMemberFlags(bRank, c.bData);
        uint8_t bFp = bGetRankMemberFlags(bRank, c.bParity);
        if (bFd == MEMBER_REBUILDING || bFp == MEMBER_REBUILDING) {
            const uint8_t b = bRebuildWindowOf(bRank, bFd == MEMBER_REBUILDING ? c.bData : c.bParity, c.dHostBlock,
                                               c.dBlocks, psHost);
            fBusy |= b == REBUILD_WINDOW_BUSY;
            if (b == REBUILD_WINDOW_REBUILT) {
                // A rebuilt window lets both members be treated as on line for this chunk only.
                bFd = bFp = MEMBER_ON_LINE;
            } else {
                fAhead = true;
            }
        }
        if (bState == RANK_STATE_OPTIMAL || (bFd == MEMBER_ON_LINE && bFp == MEMBER_ON_LINE)) {
            r.eKind = Kind::ReadModifyWrite;
            wEntries = 2;
            // Three runs of pages: old parity, old data and new parity.
            dPages = dPagesFor(3 * c.dBlocks);
        } else if (bFp == MEMBER_ON_LINE) {
            uint8_t abSource[16];
            r.eKind = Kind::Reconstruct;
            wEntries = static_cast<uint16_t>(g.P - 1);
            dPages = dPagesFor((g.P - 1u) * c.dBlocks);
            // The reconstruct must read all P-2 other data members; fewer means the chunk's parity
            // cannot be rebuilt.
            fLost |= bCollectSources(bRank, c.bSubRank, g.P, c.bData, c.bParity, abSource) < g.P - 2u;
        } else if (bFd == MEMBER_ON_LINE) {
            // With the parity member gone, only the data is written, and no parity update is made.
            r.eKind = Kind::DataOnly;
            wEntries = 1;
        } else {
            fLost = true;   // data and parity of the chunk are both gone
        }
        return AddGroup(r, wEntries, dPages) ? c.dBlocks : 0;
    });
    if (fBusy) {
        s_dGroups = 0;
        return STATUS_RETRY;
    }
    if (fLost) {
        s_dGroups = 0;
        FailHostCommand(psHost, SENSE_HARDWARE_ERROR, ASC_LOGICAL_UNIT_FAILURE, 1);
        return STATUS_OK;
    }
    if (bTooLarge(psHost) == TRUE) return STATUS_OK;

    // The write that starved for pages takes the reserved buffer.
    uint32_t dPages = 0;
    for (uint32_t i = 0; i < s_dGroups; ++i) dPages += s_asRun[i].dPages;
    // Only the command that last starved, after enough failures, may take the reserved buffer. The
    // buffer must also be free, large enough and present for the command's bank.
    const bool fReserved = s_wPageFailures >= PAGE_FAILURES_BEFORE_RESERVE && s_wFailedIndex == psHost->wIndex &&
                           fGetReservedWriteBufferBusy() != TRUE && dPages <= RESERVED_WRITE_BUFFER_PAGES &&
                           dGetReservedWriteBuffer(bGetCommandBank(psHost)) != NULL_BUFFER_HANDLE;
    const uint8_t bReserve = bReserveGroups(psHost, fReserved);
    if (bReserve != STATUS_OK) {
        if (bReserve == STATUS_NO_PAGES) CountPageFailure(psHost);
        return STATUS_RETRY;
    }
    if (fReserved) {
        SetReservedWriteBufferBusy(TRUE);
        SetFlag(psHost, KE_FLAG_RAID5_ROW_BUFFER);
    }
    // The failure count restarts once the starving command gets its pages.
    if (fReserved || s_wFailedIndex == psHost->wIndex) {
        s_wPageFailures = 0;
        s_wFailedIndex = NO_INDEX;
    }
    s_fShortageLatched = FALSE;

    // Build: every child ready, then the issue, so that a chain of groups
    // is complete before its first group can finish.
    uint32_t dSum = 0;
    KERNEL_ENTRY* psPrevious = nullptr;
    // Units counted on the host: one per data-only write, read-modify-write pair, reconstruct
    // group or partial row. A full row counts one per data write plus one for the parity head when
    // there is one.
    uint32_t dUnits = 0;
    const bool fHoldData = fGetHoldFullRowDataWrites() == TRUE;
    for (uint32_t i = 0; i < s_dGroups; ++i) {
        Group& r = s_asGroup[i];
        GROUP_RUN& u = s_asRun[i];
        const Chunk& c = r.sChunk;
        const uint32_t dHost = dDataAddress + c.dHostBlock * BLOCK_BYTES;
        if (r.eKind == Kind::DataOnly) {
            BuildDataWrite(psHost, u.psFirst, g, c, c.bData, dHost, CT_RAID5_DATA_ONLY);
            ++dUnits;
            continue;
        }
        if (r.eKind == Kind::FullRow || r.eKind == Kind::PartialRow) {
            // A row group resets the running block count, so no chain crosses it.
            dSum = 0;
            KERNEL_ENTRY* psHead = u.psFirst;
            const bool fWhole = r.eKind == Kind::FullRow;
            const uint32_t dFirstMember = static_cast<uint32_t>(c.bSubRank) * g.P;
            const uint8_t bParityFlags = bGetRankMemberFlags(bRank, c.bParity);
            const bool fParityWritten = bParityFlags == MEMBER_ON_LINE || bParityFlags == MEMBER_REBUILDING;
            BuildChildCommand(psHost, psHead, SCSI_WRITE10, bRank, c.bSubRank, c.bParity);
            SetGroupPages(psHead, u, g.S);
            psHead->bCommandType = fWhole ? CT_ROW_PARITY_WRITE : CT_PARTIAL_HEAD;
            (void)AddChildSegment(psHead, dSlot(psHead, 0), dRowBase(g, c), g.S, g.S, 0, 0);
            RAID_ENTRY_FIELDS* psRaid = pRaidFields(psHead);
            psRaid->wChildBuilt = g.P;
            psRaid->dDataAddress = dSlot(psHead, 0);
            // dHost is where the write's first block lies; subtracting the lead gives the host
            // address that row block 0 would have. The data chunk j is then at j * S blocks past
            // it.
            const uint32_t dRowHost = dHost - r.dLead * BLOCK_BYTES;   // where row block 0 would lie
            // Full-row data writes are held for the parity only when the option is on and the
            // parity member can be written.
            const bool fHold = fWhole && fHoldData && fParityWritten;
            uint16_t wReads = 0, wWrites = 0;
            uint32_t adSources[XOR_MAX_SOURCES];
            for (uint32_t j = 0; j + 1 < g.P; ++j) {
                KERNEL_ENTRY* ps = psHead + 1 + j;
                // The j-th data member of the sub-rank, moved up by one at or past the parity
                // member.
                const uint8_t bMember = static_cast<uint8_t>(dFirstMember + j + (dFirstMember + j >= c.bParity ? 1 : 0));
                const uint8_t bFlags = bGetRankMemberFlags(bRank, bMember);
                const uint32_t dStart = j * g.S, dEnd = dStart + g.S;
                const uint32_t dWriteEnd = r.dLead + r.dCovered;
                adSources[j] = dRowHost + dStart * BLOCK_BYTES;
                if (bFlags != MEMBER_ON_LINE && bFlags != MEMBER_REBUILDING) {
                    FreeGroupEntry(ps);   // no drive to write
                    continue;
                }
                Chunk sPiece = c;
                sPiece.dOffset = 0;
                sPiece.dBlocks = g.S;
                if (fWhole || (dStart >= r.dLead && dEnd <= dWriteEnd)) {
                    // Full-row writes count on the host; partial-row writes count on the head.
                    BuildDataWrite(fWhole ? psHost : psHead, ps, g, sPiece, bMember, dRowHost + dStart * BLOCK_BYTES,
                                   fWhole ? CT_ROW_DATA_WRITE : CT_PARTIAL_DATA_WRITE);
                    if (!fWhole || fHold) ps->bPrimaryState = PS_ROW_HELD;
                    ++wWrites;
                    continue;
                }
                BuildChildCommand(psHead, ps, SCSI_READ10, bRank, c.bSubRank, bMember);
                uint32_t dFrom = 0, dTo = g.S;   // blocks of the chunk read
                uint8_t bType = dEnd <= r.dLead ? CT_PARTIAL_READ_BEFORE : CT_PARTIAL_READ_AFTER;
                // A chunk straddling the write's start reads only its first dLead - dStart blocks.
                // A chunk straddling the write's end reads from dWriteEnd - dStart to its end.
                // Each keeps the address of the host's part in that chunk for the merge.
                if (dStart < r.dLead && r.dLead < dEnd) {
                    bType = CT_PARTIAL_READ_HEAD_PART;
                    dTo = r.dLead - dStart;
                    pRaidFields(ps)->dDataAddress = dRowHost + r.dLead * BLOCK_BYTES;
                } else if (dStart < dWriteEnd && dWriteEnd < dEnd) {
                    bType = CT_PARTIAL_READ_TAIL_PART;
                    dFrom = dWriteEnd - dStart;
                    pRaidFields(ps)->dDataAddress = dRowHost + dStart * BLOCK_BYTES;
                }
                ps->bCommandType = bType;
                (void)AddChildSegment(ps, dSlot(psHead, j + 1) + dFrom * BLOCK_BYTES, dRowBase(g, c), g.S, g.S, dFrom,
                                      g.S - dTo);
                ++wReads;
            }
            if (fWhole) {
                dUnits += wWrites;
                if (!fParityWritten) {
                    // No parity member: the data alone is written.
                    ClearFlag(psHead, KE_FLAG_OWNS_PAGES);
                    // Pages from the reserved buffer are not given back through wFreeDataPages.
                    if (u.fReserved != TRUE) (void)wFreeDataPages(u.dHandle, u.dPages);
                    FreeGroupEntry(psHead);
                    continue;
                }
                ++dUnits;
                psHead->bPrimaryState = PS_ROW_HELD;
                if (fHold) SetFlag(psHead, KE_FLAG_HOLD_ROW_WRITES);
                std::memcpy(r.adSources, adSources, sizeof adSources);
            } else {
                ++dUnits;
                psHead->bPrimaryState = PS_PARTIAL_ROW_WAIT;
                // Only the pre-reads count on the head until ContinueFullRowWrite sets it for the
                // writes.
                psHead->wChildrenOutstanding = wReads;
                psHead->wTotalChildren = wReads;
                psRaid->dRunBytes = g.S * BLOCK_BYTES;
            }
            AddRaidFullStripeBlocks(static_cast<uint16_t>(r.dCovered));
            continue;
        }
        // Read-modify-write pairs and reconstruct-write groups.
        if (r.eKind == Kind::ReadModifyWrite) {
            BuildReadModifyWrite(psHost, g, r, u, dDataAddress);
        } else {
            BuildReconstruct(psHost, g, r, u, dDataAddress);
        }
        RAID_ENTRY_FIELDS* psRaid = pRaidFields(u.psFirst);
        psRaid->wChildBuilt = u.wEntries;
        ++dUnits;
        // A group is chained behind the one before it once the blocks since the last row group
        // exceed one chunk. With S = 128, a 24-block group followed by a 128-block group gives 152
        // > 128, so the second is held.
        r.fHeld = psPrevious != nullptr && dSum + c.dBlocks > g.S;
        if (r.fHeld) {
            // It may share its parity chunk with the group before it.
            SetFlag(psPrevious, KE_FLAG_GROUP_CHAINED);
            pRaidFields(psPrevious)->psChainNext = u.psFirst;
            psRaid->psChainPrev = psPrevious;
            for (uint16_t e = 0; e < u.wEntries; ++e) {
                SetFlag(u.psFirst + e, KE_FLAG_HELD_BEHIND_GROUP);
                u.psFirst[e].bPrimaryState = PS_GROUP_HELD;
            }
        }
        psPrevious = u.psFirst;
        dSum += c.dBlocks;
    }
    // The host is set as its own mother before its counts are set, and before anything is issued
    // below.
    psHost->psMother = psHost;
    psHost->wChildrenOutstanding = static_cast<uint16_t>(dUnits);
    psHost->wTotalChildren = static_cast<uint16_t>(dUnits);
    AddRaidWriteBlocks(wBlocks);

    // Issue what does not wait.
    for (uint32_t i = 0; i < s_dGroups; ++i) {
        Group& r = s_asGroup[i];
        GROUP_RUN& u = s_asRun[i];
        // Held groups wait for ReleaseHeldGroup.
        if (r.fHeld) continue;
        for (uint16_t e = 0; e < u.wEntries; ++e) {
            KERNEL_ENTRY* ps = u.psFirst + e;
            if (ps->fUsed != TRUE || ps->fValid == TRUE) continue;
            const uint8_t bType = ps->bCommandType;
            // Row heads, held full-row writes, partial-row heads, reconstruct heads and
            // partial-row writes all wait for a completion step.
            const bool fWaits = ps->bPrimaryState == PS_ROW_HELD || ps->bPrimaryState == PS_PARTIAL_ROW_WAIT ||
                                ps->bPrimaryState == PS_RECONSTRUCT_WAIT || bType == CT_PARTIAL_DATA_WRITE;
            if (fWaits) continue;
            if (HasFlag(ps, KE_FLAG_ABORTED) && bType == CT_RECONSTRUCT_READ) continue;
            IssueChild(ps);
        }
        KERNEL_ENTRY* psHead = u.psFirst;
        // The full-row parity is computed straight from the host data, one source per data chunk,
        // into slot 0. A failed queue aborts the head, completes it and releases any held data
        // writes.
        if (r.eKind == Kind::FullRow && psHead->fUsed == TRUE && psHead->bCommandType == CT_ROW_PARITY_WRITE &&
            bQueueGroupXor(psHead, XOR_OP_RAID5_FULL_ROW, g.S * BLOCK_BYTES, g.P - 1u, dSlot(psHead, 0),
                           r.adSources) != STATUS_OK) {
            SetFlag(psHead, KE_FLAG_ABORTED);
            IssueOrFailAfterXor(psHead);
            if (HasFlag(psHead, KE_FLAG_HOLD_ROW_WRITES)) IssueFullRowWrites(psHead);
        }
        // A reconstruct group with no other member to read goes on at once.
        if (r.eKind == Kind::Reconstruct && psHead->wChildrenOutstanding == 0) StartFullRowParity(psHead);
    }
    // A write that ran ahead of a rebuild in progress on this rank is noted, unless the window
    // says it is rebuilt or busy.
    if (fAhead ||
        (bGetRankOperationState(bRank) != RANK_STATE_OPTIMAL && bGetRebuildRank() == bRank &&
         fGetRebuildWork() == TRUE)) {
        const uint8_t b = fAhead ? REBUILD_WINDOW_AHEAD : bCheckRebuildWindow(bRank, 0, wBlocks, psHost);
        if (b != REBUILD_WINDOW_REBUILT && b != REBUILD_WINDOW_BUSY) NoteWriteAheadOfRebuild(psHost);
    }
    s_dGroups = 0;
    return STATUS_OK;
}

// Maps a host READ10 or WRITE10 on a parity rank to its children; any other folded opcode returns
// 0. STATUS_RETRY leaves the old layout; STATUS_OK covers both a built command and one failed with
// sense.
uint8_t bMapParityCommand(uint8_t bRank, KERNEL_ENTRY* psHost, uint32_t dDataAddress) {
    const uint8_t bOpcode = bFoldedOpcode(psHost);
    uint64_t L = lGetMappedAddress(psHost);
    const uint16_t B = wGetMappedBlocks(psHost);
    if (bOpcode != SCSI_READ10 && bOpcode != SCSI_WRITE10) return 0;
    // An expansion in progress may move the command to another rank and address.
    if (bApplyExpansionWindow(&bRank, psHost, bOpcode, &L, B) != STATUS_OK) return STATUS_RETRY;
    const Geometry g = GeometryOf(bRank);
    psHost->bRank = bRank;
    psHost->psMother = psHost;
    pRaidFields(psHost)->bPath = bGetCommandBank(psHost);
    ClearFlag(psHost, KE_FLAG_AHEAD_OF_REBUILD);
    // A zero chunk size, fewer than two members per sub-rank, or drives not divisible among
    // sub-ranks make the geometry unusable.
    if (g.S == 0 || g.P < 2 || g.D % g.G != 0) {
        FailHostCommand(psHost, SENSE_HARDWARE_ERROR, ASC_LOGICAL_UNIT_FAILURE, 1);
        return STATUS_OK;
    }
    // The old layout's address, as the builders read it.
    const uint64_t lSaved = psHost->lRankAddress;
    psHost->lRankAddress = L;
    const uint64_t lRow = L / g.W;
    // Drive blocks are 32-bit. With S = 128, rows up to 2^25 - 1 fit, because the row's last block
    // must stay below 2^32. Both the first and the last row of the command are checked.
    if ((lRow + 1) * g.S > (1ull << 32)) {
        psHost->lRankAddress = lSaved;
        FailHostCommand(psHost, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
        return STATUS_OK;
    }
    const uint64_t lLastRow = (L + (B == 0 ? 0 : B - 1u)) / g.W;
    if ((lLastRow + 1) * g.S > (1ull << 32)) {
        psHost->lRankAddress = lSaved;
        FailHostCommand(psHost, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
        return STATUS_OK;
    }
    const Chunk c = PlaceOf(g, L);
    const uint32_t dOff = c.dOffset;
    // Blocks left in the last chunk after the write: B = 300 at offset 104 with S = 128 ends 20
    // blocks into a chunk, so 108 blocks remain.
    const uint32_t dTail = (B + dOff) % g.S != 0 ? g.S - (B + dOff) % g.S : 0;
    const uint8_t b = bOpcode == SCSI_READ10
                          ? bBuildRaid5ReadChildren(psHost, bRank, c.bData, lRow * g.S, B, dTail,
                                                    static_cast<uint16_t>(dOff), g.D, static_cast<uint16_t>(g.S),
                                                    dDataAddress)
                          : bBuildRaid5WriteChildren(psHost, bRank, c.bData, lRow * g.S, B, dTail,
                                                     static_cast<uint16_t>(dOff), g.D, static_cast<uint16_t>(g.S),
                                                     dDataAddress);
    // The saved address is put back whatever the builder returned.
    psHost->lRankAddress = lSaved;
    if (b == STATUS_RETRY) LeaveOldLayout(psHost);
    return b;
}

uint16_t wGetParityPageFailures() { return s_wPageFailures; }

}  // namespace fw
