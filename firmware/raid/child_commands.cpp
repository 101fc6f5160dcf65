// Drive child commands: building, issuing and freeing runs of internal
// entries, the shared array operations, the mirror repair, the reserved
// write buffer and the child dump.
#include "raid/child_commands.h"

#include <cstring>

#include "config/config_state.h"
#include "config/drive_tables.h"
#include "config/rank_table.h"
#include "executive/console_output.h"
#include "executive/kernel_queue.h"
#include "executive/port_codes.h"
#include "executive/types.h"
#include "executive/work_flags.h"
#include "hw/addresses.h"
#include "hw/scsi.h"
#include "raid/raid_engine.h"
#include "sas/sas_scsi_path.h"
#include "target/back_end_completion.h"
#include "target/command_access.h"
#include "target/host_command_codes.h"

namespace fw {

namespace {


// One reserved page run per buffer bank, indexed by bank 0 or 1. InitReservedWriteBuffer fills it,
// and a slot holds NULL_BUFFER_HANDLE when bank 1 is absent or the allocation failed.
// bReserveGroupRuns carves these pages into slices, and ReleaseGroupRuns never returns them to the
// pool.
BUFFER_HANDLE s_adReservedBuffer[2];
// Read and written only through fGetReservedWriteBufferBusy and SetReservedWriteBufferBusy.
// InitReservedWriteBuffer clears it, and nothing else in this file sets it.
uint8_t s_fReservedBufferBusy = FALSE;

// Segments the child may carry: a group run holds one child per entry, so
// only a child whose run was taken for its own segments spills into the
// entries behind it.
uint32_t dSegmentCapacity(const KERNEL_ENTRY* psChild) {
    // The head entry carries CHILD_HEAD_SEGMENTS and each further entry of the run carries
    // CHILD_CONTINUATION_SEGMENTS. For example, bEntries 3 gives the head's segments plus two
    // continuation loads. A bEntries of 0 counts like 1.
    const uint32_t dEntries = pRaidFields(psChild)->bEntries;
    return CHILD_HEAD_SEGMENTS + (dEntries > 1 ? dEntries - 1 : 0) * CHILD_CONTINUATION_SEGMENTS;
}

}  // namespace

// Folds the 16-byte forms onto their 10-byte opcodes so callers test a single set of opcodes. A
// command without a CDB yields 0, and any other opcode passes through unchanged.
uint8_t bFoldedOpcode(const KERNEL_ENTRY* psHost) {
    const uint8_t* pbCdb = pGetCommandCdb(psHost);
    if (pbCdb == nullptr) return 0;
    switch (pbCdb[0]) {
    case SCSI_READ16: return SCSI_READ10;
    case SCSI_WRITE16: return SCSI_WRITE10;
    case SCSI_SEEK16_FORM: return SCSI_SEEK10;
    default: return pbCdb[0];
    }
}

// The bank of the host's own buffer, so a child's pages can be taken from the same bank.
uint8_t bGetCommandBank(const KERNEL_ENTRY* psHost) { return bGetBufferHandleBank(psHost->dBufferHandle); }

// Inverse of dSegmentCapacity, rounding up. With H head and C continuation segments, H segments
// need 1 entry, H+1 through H+C need 2, and H+C+1 needs 3.
uint16_t wChildEntries(uint32_t dSegments) {
    if (dSegments <= CHILD_HEAD_SEGMENTS) return 1;
    return static_cast<uint16_t>(1 + (dSegments - CHILD_HEAD_SEGMENTS + CHILD_CONTINUATION_SEGMENTS - 1) /
                                         CHILD_CONTINUATION_SEGMENTS);
}

// A contiguous run on the initiator port: the first entry becomes the child, and the rest are its
// continuation entries as AddChildSegment fills them.
uint8_t bAllocChildRun(uint16_t wEntries, KERNEL_ENTRY** ppsFirst) {
    return bAllocKernelEntries(PORT_CODE_INITIATOR, wEntries, ppsFirst);
}

// Same allocation as bAllocChildRun, but each entry gets bCount 1 so it can stand as a separate
// one-entry child. Only the first keeps a run length; FreeGroupEntry restores 1 on any entry
// before freeing it.
uint8_t bAllocGroupRun(uint16_t wEntries, KERNEL_ENTRY** ppsFirst) {
    const uint8_t b = bAllocKernelEntries(PORT_CODE_INITIATOR, wEntries, ppsFirst);
    if (b != STATUS_OK) return b;
    for (uint16_t i = 0; i < wEntries; ++i) {
        (*ppsFirst)[i].wRunLength = i == 0 ? 1 : 0;
        (*ppsFirst)[i].bCount = 1;
    }
    return STATUS_OK;
}

// Entries not in use are skipped, so a group freed twice, or with members never built, frees
// nothing a second time. A run length of 1 makes FreeChild release this entry alone, along with
// any pages it owns.
void FreeGroupEntry(KERNEL_ENTRY* psEntry) {
    if (psEntry->fUsed != TRUE) return;
    psEntry->wRunLength = 1;
    FreeChild(psEntry);
}

// CPU address of slot dIndex in the head's pages, from the base and stride SetGroupPages stored.
// Slot 2 is dSlotBase + 2 * dRunBytes.
uint32_t dGroupSlot(const KERNEL_ENTRY* psHead, uint32_t dIndex) {
    return pRaidFields(psHead)->dSlotBase + dIndex * pRaidFields(psHead)->dRunBytes;
}

// Pointers and handles are reset after release, so calling it again on the same runs frees
// nothing.
void ReleaseGroupRuns(GROUP_RUN* pasRun, uint32_t dRuns, uint8_t fReserved) {
    for (uint32_t i = 0; i < dRuns; ++i) {
        GROUP_RUN& r = pasRun[i];
        if (r.psFirst != nullptr) {
            for (uint16_t e = 0; e < r.wEntries; ++e) FreeGroupEntry(r.psFirst + e);
        }
        // With fReserved TRUE the handles are slices of the reserved buffer and must stay
        // allocated.
        if (r.dHandle != NULL_BUFFER_HANDLE && fReserved != TRUE) (void)wFreeDataPages(r.dHandle, r.dPages);
        r.psFirst = nullptr;
        r.dHandle = NULL_BUFFER_HANDLE;
    }
}

// All or nothing: either every run gets its entries and pages, or whatever the failed call took is
// released and the failing status returned.
uint8_t bReserveGroupRuns(GROUP_RUN* pasRun, uint32_t dRuns, uint8_t bBank, BUFFER_HANDLE dReserved,
                          uint32_t dReservedPages) {
    // A non-null reserved handle makes every run carve its pages from that buffer instead of the
    // bank's pool.
    const uint8_t fReserved = ToFlag(dReserved != NULL_BUFFER_HANDLE);
    for (uint32_t i = 0; i < dRuns; ++i) {
        GROUP_RUN& r = pasRun[i];
        r.psFirst = nullptr;
        r.dHandle = NULL_BUFFER_HANDLE;
        r.fReserved = fReserved;
        // A run with no entries still passes on to take pages.
        uint8_t b = r.wEntries == 0 ? STATUS_OK : bAllocGroupRun(r.wEntries, &r.psFirst);
        if (b != STATUS_OK) r.psFirst = nullptr;
        if (b == STATUS_OK && r.dPages != 0) {
            if (fReserved != TRUE) {
                b = bAllocDataPages(bBank, r.dPages, &r.dHandle);
            } else if (r.dPages <= dReservedPages) {
                r.dHandle = dReserved;
                dReserved = dReserved + r.dPages * BUFFER_PAGE_SIZE;
                dReservedPages -= r.dPages;
            } else {
                b = STATUS_NO_PAGES;
            }
            if (b != STATUS_OK) r.dHandle = NULL_BUFFER_HANDLE;
        }
        // Runs 0 through i are released, including this half-built one, whose null fields are then
        // skipped.
        if (b != STATUS_OK) {
            ReleaseGroupRuns(pasRun, i + 1, fReserved);
            return b;
        }
    }
    return STATUS_OK;
}

// Stores the run's base address and slot stride in the head. KE_FLAG_OWNS_PAGES is set only for
// pool pages, so FreeChild of the head returns them and leaves a reserved slice alone.
void SetGroupPages(KERNEL_ENTRY* psHead, const GROUP_RUN& sRun, uint32_t dSlotBlocks) {
    RAID_ENTRY_FIELDS* ps = pRaidFields(psHead);
    ps->dSlotBase = static_cast<uint32_t>(dBufferHandleToCpuAddress(sRun.dHandle));
    ps->dRunBytes = dSlotBlocks * BLOCK_BYTES;
    ps->fUsesReserve = sRun.fReserved;
    psHead->dBufferHandle = sRun.dHandle;
    psHead->wPageCount = static_cast<uint16_t>(sRun.dPages);
    if (sRun.fReserved != TRUE && sRun.dPages != 0) psHead->lFlags |= KE_FLAG_OWNS_PAGES;
}

// Members are freed only while still in use and still naming this head as mother; the head goes
// last.
void FreeChildGroup(KERNEL_ENTRY* psHead, uint16_t wEntries) {
    for (uint16_t e = 1; e < wEntries; ++e) {
        KERNEL_ENTRY* ps = psHead + e;
        if (ps->fUsed == TRUE && ps->psMother == psHead) FreeGroupEntry(ps);
    }
    FreeGroupEntry(psHead);
}

// The host pointer is read before the head is freed. The held chain is released with the head's
// aborted state, and only then is the host's count taken down.
void FinishChildGroup(KERNEL_ENTRY* psHead, uint16_t wEntries) {
    KERNEL_ENTRY* psHost = psHead->psMother;
    ReleaseHeldChain(psHead, ToFlag(HasFlag(psHead, KE_FLAG_ABORTED)));
    FreeChildGroup(psHead, wEntries);
    CountDownHostCommand(psHost);
}

// Only an aborted child counts as a failure. It marks the head aborted and fails the host command
// with this child's status.
void NoteChildFailure(KERNEL_ENTRY* psHead, KERNEL_ENTRY* psChild) {
    if (!HasFlag(psChild, KE_FLAG_ABORTED)) return;
    SetFlag(psHead, KE_FLAG_ABORTED);
    // A group head that is a transfer of its own ends aborted with its
    // group: when the group failed only to be done again, so does the head,
    // or the host would hear of an error nobody reported.
    if (HasFlag(psChild, KE_FLAG_REDO_WITHOUT_MEMBER)) SetFlag(psHead, KE_FLAG_REDO_WITHOUT_MEMBER);
    MarkHostCommandFailed(psHead->psMother, psChild);
}

void NoteWriteFailure(KERNEL_ENTRY* psHead, const KERNEL_ENTRY* psChild) {
    // The parity made from the reads and the host's data is the row's own
    // with the new data in every chunk, the failed drive's too.  Held back,
    // it would leave the row's other chunks beside a parity that no longer
    // adds up with them: a member lost would then read back as another
    // chunk's data.
    if (HasFlag(psChild, KE_FLAG_ABORTED)) MarkHostCommandFailed(psHead->psMother, psChild);
}

// Clears the entry up to abHeadExtension and builds a single-entry READ(10)/WRITE(10) child for
// one rank member, inheriting the mother's mark and path. It does not issue the child; IssueChild
// does that.
void BuildChildCommand(KERNEL_ENTRY* psMother, KERNEL_ENTRY* psChild, uint8_t bOpcode, uint8_t bRank,
                       uint8_t bSubRank, uint8_t bMember) {
    std::memset(psChild, 0, offsetof(KERNEL_ENTRY, abHeadExtension));
    psChild->bEntryType = CHILD_ENTRY_TYPE;
    psChild->bCount = 1;
    psChild->bMark = psMother->bMark;
    // The handle is the entry's own address word, so a completion can be matched back to this
    // entry.
    psChild->dHandle = dAddressWord(psChild);
    psChild->wTargetId = bGetRankMemberDrive(bRank, bMember);
    psChild->wControlFlags = bOpcode == SCSI_READ10 ? CHILD_CONTROL_READ : CHILD_CONTROL_WRITE;
    // The time-out word is the drive-loop chip's, in seconds.  The drive
    // side of this board is the SAS IOC, which gives every request its own
    // deadline by the kind of target and its load (15 s and more): eight
    // seconds there would time drives out under ordinary queues.
    psChild->wTimeout = CHILD_TIMEOUT;
    psChild->abCdb[0] = bOpcode;

    psChild->bPrimaryState = 0;
    psChild->bSecondaryState = 0;
    psChild->bPortCode = PORT_CODE_INITIATOR;
    // Starts as CT_WRITE whatever the opcode; callers such as the mirror repair read set their own
    // type afterwards.
    psChild->bCommandType = CT_WRITE;
    // Stays FALSE until IssueChild marks the entry valid and queues it.
    psChild->fValid = FALSE;
    psChild->bRank = bRank;
    psChild->bMember = bMember;
    psChild->lFlags = 0;
    psChild->psMother = psMother;
    psChild->psLink = nullptr;
    psChild->wChildrenOutstanding = 0;
    psChild->wTotalChildren = 0;
    psChild->bRetryCount = 0;
    psChild->dBufferHandle = NULL_BUFFER_HANDLE;
    psChild->wPageCount = 0;
    psChild->wBlocks = 0;
    RAID_ENTRY_FIELDS* psRaid = pRaidFields(psChild);
    // The RAID fields are cleared as well, so a previous user's entry count or slot data cannot
    // carry over; bEntries 1 limits the capacity to the head's segments until SetChildEntries
    // widens it.
    std::memset(psRaid, 0, sizeof *psRaid);
    psRaid->bSubRank = bSubRank;
    psRaid->bEntries = 1;
    psRaid->bPath = pRaidFields(psMother)->bPath;
    // The drive side's status of an earlier user of the entry must not
    // make this one look failed.
    std::memset(psChild->abSubsystemFields + KE_AREA_DRIVE_OFFSET, 0, KE_AREA_DRIVE_SIZE);
}

// bEntries is 8 bits wide, so larger runs are clamped to 255, which caps the capacity
// dSegmentCapacity reports.
void SetChildEntries(KERNEL_ENTRY* psChild, uint16_t wEntries) {
    pRaidFields(psChild)->bEntries = static_cast<uint8_t>(wEntries > 255 ? 255 : wEntries);
}

// Segments past the head's own live in continuation entries, starting 8 bytes into each entry.
// With H head and C continuation segments, segment H+C+1 is index 1 in entry psChild+2.
KERNEL_SEGMENT* psChildSegment(KERNEL_ENTRY* psChild, uint32_t dSegment) {
    if (dSegment < CHILD_HEAD_SEGMENTS) return &psChild->asSegment[dSegment];
    const uint32_t dRest = dSegment - CHILD_HEAD_SEGMENTS;
    KERNEL_ENTRY* psNext = psChild + 1 + dRest / CHILD_CONTINUATION_SEGMENTS;
    return reinterpret_cast<KERNEL_SEGMENT*>(reinterpret_cast<uint8_t*>(psNext) + 8) +
           dRest % CHILD_CONTINUATION_SEGMENTS;
}

// The 10-byte CDB keeps the LBA big-endian in bytes 2-5 and the block count in bytes 7-8.
uint32_t dGetChildLba(const KERNEL_ENTRY* psChild) { return dGetBe32(psChild->abCdb + 2); }
uint16_t wGetChildBlocks(const KERNEL_ENTRY* psChild) { return wGetBe16(psChild->abCdb + 7); }
void SetChildLba(KERNEL_ENTRY* psChild, uint32_t dLba) { PutBe32(psChild->abCdb + 2, dLba); }
void SetChildBlocks(KERNEL_ENTRY* psChild, uint16_t wBlocks) { PutBe16(psChild->abCdb + 7, wBlocks); }

// Keeps the control flags' transfer direction in step with the opcode.
void SetChildOpcode(KERNEL_ENTRY* psChild, uint8_t bOpcode) {
    psChild->abCdb[0] = bOpcode;
    psChild->wControlFlags = bOpcode == SCSI_READ10 ? CHILD_CONTROL_READ : CHILD_CONTROL_WRITE;
}

// Appends one chunk, trimmed by dLead blocks in front and dTrail behind. Every check comes before
// any write, so FALSE leaves the child unchanged.
uint8_t AddChildSegment(KERNEL_ENTRY* psChild, uint32_t dAddress, uint32_t dDriveBlock, uint32_t /*dChunkBlocks*/,
                        uint32_t dChunkSize, uint32_t dLead, uint32_t dTrail) {
    // For example, a 128-block chunk with lead 16 and trail 8 adds 104 blocks, and as the first
    // segment it sets the LBA to dDriveBlock + 16.
    if (dLead + dTrail > dChunkSize) return FALSE;
    const uint32_t dBlocks = dChunkSize - dLead - dTrail;
    const uint32_t dSegment = psChild->wSegmentCount;
    const uint32_t dCapacity = dSegmentCapacity(psChild);
    const uint32_t dTotal = static_cast<uint32_t>(wGetChildBlocks(psChild)) + dBlocks;
    if (dSegment >= dCapacity || dSegment >= CHILD_MAX_SEGMENTS || dTotal > MAX_CHILD_BLOCKS) return FALSE;
    // Only the first segment sets the drive address. Later segments extend the transfer past it,
    // so the caller must add drive-contiguous chunks.
    if (dSegment == 0) SetChildLba(psChild, dDriveBlock + dLead);
    // The first segment to land in a continuation entry clears that entry, ties it to the child
    // and raises the child's bCount. This is how DumpChildCommand and the queue learn the run's
    // length.
    if (dSegment >= CHILD_HEAD_SEGMENTS && (dSegment - CHILD_HEAD_SEGMENTS) % CHILD_CONTINUATION_SEGMENTS == 0) {
        KERNEL_ENTRY* psCont = psChild + 1 + (dSegment - CHILD_HEAD_SEGMENTS) / CHILD_CONTINUATION_SEGMENTS;
        std::memset(psCont, 0, offsetof(KERNEL_ENTRY, abHeadExtension));
        psCont->bEntryType = CHILD_CONTINUATION_TYPE;
        psCont->bMark = psChild->bMark;
        psCont->bPrimaryState = CHILD_STATE_CONTINUATION;
        psCont->psMother = psChild;
        psChild->bCount = static_cast<uint8_t>(psChild->bCount + 1);
    }
    KERNEL_SEGMENT* ps = psChildSegment(psChild, dSegment);
    ps->dAddress = dAddress;
    ps->dByteCount = dBlocks * BLOCK_BYTES;
    psChild->wSegmentCount = static_cast<uint16_t>(dSegment + 1);
    psChild->dTotalByteCount += dBlocks * BLOCK_BYTES;
    // The block total goes both into the CDB and into wBlocks.
    SetChildBlocks(psChild, static_cast<uint16_t>(dTotal));
    psChild->wBlocks = static_cast<uint16_t>(dTotal);
    return TRUE;
}

// RAID 6 counts as one group of all drives, and a rank with no subranks does too, which avoids a
// division by zero. For example, 8 drives in 2 subranks gives 4 members each.
uint8_t bMembersPerSubrank(uint8_t bRank) {
    const uint8_t bDrives = bGetRankDriveCount(bRank);
    const uint8_t bSubRanks = bGetRankSubRankCount(bRank);
    if (bGetRankRaidLevel(bRank) == RAID_LEVEL_6 || bSubRanks == 0) return bDrives;
    return static_cast<uint8_t>(bDrives / bSubRanks);
}

// Scans from bFirstMember to the end of the subrank, (bSubRank + 1) times the members per subrank.
// Empty slots are skipped, and rebuilding members too unless fTakeRebuilding is TRUE; NO_MEMBER is
// returned when nothing qualifies.
uint8_t bFindUsableMember(uint8_t bRank, uint8_t bSubRank, uint8_t bFirstMember, uint8_t fTakeRebuilding) {
    const uint32_t dEnd = (static_cast<uint32_t>(bSubRank) + 1) * bMembersPerSubrank(bRank);
    for (uint32_t m = bFirstMember; m < dEnd; ++m) {
        const uint8_t bMember = static_cast<uint8_t>(m);
        if (bGetRankMemberDrive(bRank, bMember) == NO_DRIVE) continue;
        if (bGetRankMemberFlags(bRank, bMember) == MEMBER_REBUILDING && fTakeRebuilding != TRUE) continue;
        return bMember;
    }
    return NO_MEMBER;
}

// Resets the state machine and the retry counts, then marks the entry valid before queueing it on
// its port.
void IssueChild(KERNEL_ENTRY* psChild) {
    psChild->bPrimaryState = PS_NEW_COMMAND;
    psChild->bSecondaryState = 0;
    psChild->bRetryCount = CHILD_RETRIES;
    psSasFields(psChild)->bTransportRetries = 0;
    psChild->fValid = TRUE;
    (void)QueueKernelEntry(psChild->bPortCode, psChild->wIndex);
}

// Pages are returned only when the entry owns them. The flag is cleared before the entries are
// freed, so a later free of the same entry does not release the pages again.
void FreeChild(KERNEL_ENTRY* psChild) {
    if ((psChild->lFlags & KE_FLAG_OWNS_PAGES) && psChild->wPageCount != 0) {
        (void)wFreeDataPages(psChild->dBufferHandle, psChild->wPageCount);
    }
    psChild->lFlags &= ~KE_FLAG_OWNS_PAGES;
    FreeKernelEntries(psChild);
}

// wPageCount is 16 bits, so 0 pages and more than 0xFFFF pages are refused. On failure the child
// is left as it was.
uint8_t bGiveChildPages(KERNEL_ENTRY* psChild, uint8_t bBank, uint32_t dPages) {
    if (dPages == 0 || dPages > 0xFFFF) return STATUS_NO_PAGES;
    BUFFER_HANDLE dHandle = NULL_BUFFER_HANDLE;
    const uint8_t b = bAllocDataPages(bBank, dPages, &dHandle);
    if (b != STATUS_OK) return b;
    psChild->dBufferHandle = dHandle;
    psChild->wPageCount = static_cast<uint16_t>(dPages);
    psChild->lFlags |= KE_FLAG_OWNS_PAGES;
    return STATUS_OK;
}

// An optimal rank reports TRUE for any subrank number without a range check. Otherwise every
// member of the subrank must be on line.
uint8_t fIsSubrankIntact(uint8_t bRank, uint8_t bSubRank) {
    if (bGetRankOperationState(bRank) == RANK_STATE_OPTIMAL) return TRUE;
    const uint8_t bSubRanks = bGetRankRaidLevel(bRank) == RAID_LEVEL_6 ? 1 : bGetRankSubRankCount(bRank);
    if (bSubRank >= bSubRanks) return FALSE;
    const uint8_t p = bMembersPerSubrank(bRank);
    for (uint32_t m = static_cast<uint32_t>(bSubRank) * p; m < static_cast<uint32_t>(bSubRank + 1) * p; ++m) {
        if (bGetRankMemberFlags(bRank, static_cast<uint8_t>(m)) != MEMBER_ON_LINE) return FALSE;
    }
    return TRUE;
}

// TRUE as soon as any member of the subrank is rebuilding. A subrank number out of range gives
// FALSE.
uint8_t fIsSubrankRebuilding(uint8_t bRank, uint8_t bSubRank) {
    const uint8_t bSubRanks = bGetRankRaidLevel(bRank) == RAID_LEVEL_6 ? 1 : bGetRankSubRankCount(bRank);
    if (bSubRank >= bSubRanks) return FALSE;
    const uint8_t p = bMembersPerSubrank(bRank);
    for (uint32_t m = static_cast<uint32_t>(bSubRank) * p; m < static_cast<uint32_t>(bSubRank + 1) * p; ++m) {
        if (bGetRankMemberFlags(bRank, static_cast<uint8_t>(m)) == MEMBER_REBUILDING) return TRUE;
    }
    return FALSE;
}

// The match key depends on the port. Drive loop 4 compares the alternate id, a drive-slot path
// compares the slot number (port code minus PORT_CODE_DRIVE_SLOT_FIRST), and other drive paths
// compare the drive id.
void RemoveHotSpare(uint8_t bPortCode, uint8_t bDriveId) {
    if (bDriveId == NO_DRIVE) return;
    const bool fSparePort = fIsDriveSlotPath(bPortCode);
    if (!fIsDrivePath(bPortCode)) return;
    HOT_SPARE_TABLE* ps = pGetHotSpareTable();
    // Clamped so a count larger than the table cannot index past it.
    const uint8_t bCount = ps->bCount < MAX_SPARES ? ps->bCount : static_cast<uint8_t>(MAX_SPARES);
    uint8_t i = 0;
    for (; i < bCount; ++i) {
        if (bPortCode == PORT_CODE_DRIVE_LOOP_4 ? ps->abDriveAlt[i] == bDriveId
            : fSparePort                         ? ps->abDrive[i] == bPortCode - PORT_CODE_DRIVE_SLOT_FIRST
                                                 : ps->abDrive[i] == bDriveId) {
            break;
        }
    }
    if (i == bCount) return;
    // All four parallel columns shift down one place over the whole table, and the last slot is
    // marked empty.
    for (; i + 1u < MAX_SPARES; ++i) {
        ps->abDrive[i] = ps->abDrive[i + 1];
        ps->abDriveAlt[i] = ps->abDriveAlt[i + 1];
        ps->abSpareIndex[i] = ps->abSpareIndex[i + 1];
        ps->abDedicatedRank[i] = ps->abDedicatedRank[i + 1];
    }
    ps->abDrive[MAX_SPARES - 1] = NO_DRIVE;
    ps->abDriveAlt[MAX_SPARES - 1] = NO_DRIVE;
    ps->bCount = static_cast<uint8_t>(ps->bCount - 1);
}

// ---------------------------------------------------------------------------
// Mirror repair
// ---------------------------------------------------------------------------

uint8_t bIssueMirrorRepairRead(KERNEL_ENTRY* psHost, uint8_t bRank, uint8_t bMember, uint32_t dLba,
                               uint16_t wBlocks) {
    KERNEL_ENTRY* ps = nullptr;
    // Failing to get an entry is reported as STATUS_RETRY, so the caller can try again later.
    if (bAllocChildRun(1, &ps) != STATUS_OK) return STATUS_RETRY;
    // Pages round up, and even 0 blocks takes one page; 3 pages' worth plus one block takes 4.
    const uint32_t dPages = wBlocks == 0 ? 1 : (static_cast<uint32_t>(wBlocks) - 1) / BLOCKS_PER_PAGE + 1;
    BuildChildCommand(psHost, ps, SCSI_READ10, bRank, 0, bMember);
    if (bGiveChildPages(ps, 0, dPages) != STATUS_OK) {
        // The entry owns no pages yet, so it is freed directly.
        FreeKernelEntries(ps);
        return STATUS_NO_PAGES;
    }
    (void)AddChildSegment(ps, static_cast<uint32_t>(dBufferHandleToCpuAddress(ps->dBufferHandle)), dLba, wBlocks, wBlocks,
                          0, 0);
    ps->bCommandType = CT_MIRROR_REPAIR_READ;
    // The host counts this child, so its completion counts it down like any other.
    ++psHost->wChildrenOutstanding;
    ++psHost->wTotalChildren;
    IssueChild(ps);
    return STATUS_OK;
}

// Turns the completed read into the write: the same entry and pages go to the mirror partner,
// bMember ^ 1 (0 with 1, 2 with 3). The read's aborted flag is cleared so it does not pass to the
// write.
void IssueMirrorRepairWrite(KERNEL_ENTRY* psRead) {
    const uint8_t bRank = psRead->bRank;
    const uint8_t bMember = static_cast<uint8_t>(psRead->bMember ^ 1);
    psRead->bCommandType = CT_MIRROR_REPAIR_WRITE;
    SetChildOpcode(psRead, SCSI_WRITE10);
    psRead->bMember = bMember;
    psRead->wTargetId = bGetRankMemberDrive(bRank, bMember);
    psRead->bPortCode = PORT_CODE_INITIATOR;
    psRead->lFlags &= ~KE_FLAG_ABORTED;
    IssueChild(psRead);
}

// ---------------------------------------------------------------------------
// Reserved write buffer
// ---------------------------------------------------------------------------

void InitReservedWriteBuffer() {
    // Bank 1 is tried only when present. A failed allocation leaves that bank's handle null, and
    // dGetReservedWriteBuffer then returns null for it.
    s_fReservedBufferBusy = FALSE;
    for (uint8_t b = 0; b < 2; ++b) {
        s_adReservedBuffer[b] = NULL_BUFFER_HANDLE;
        if (b == 1 && fIsSecondBufferBankPresent() != TRUE) continue;
        if (bAllocDataPages(b, RESERVED_WRITE_BUFFER_PAGES, &s_adReservedBuffer[b]) != STATUS_OK) {
            s_adReservedBuffer[b] = NULL_BUFFER_HANDLE;
        }
    }
}

// Start of day: the reserved buffers of the parity writes.
void AllocateRaidEngineTables() { InitReservedWriteBuffer(); }

uint8_t fGetReservedWriteBufferBusy() { return s_fReservedBufferBusy; }
void SetReservedWriteBufferBusy(uint8_t f) { s_fReservedBufferBusy = f; }
BUFFER_HANDLE dGetReservedWriteBuffer(uint8_t bBank) {
    // A bank beyond 1 gives NULL_BUFFER_HANDLE.
    return bBank < 2 ? s_adReservedBuffer[bBank] : NULL_BUFFER_HANDLE;
}

// The walks stop at their next step; one whose array still wants it starts
// again from its NVRAM progress, so no row a host wrote is zeroed.  A
// rebuild the NVRAM names as pending is forgotten, its record with it (the
// rebuild's array is read from the record: it must name none now), and the
// edit decides anew; one that only waits for its member to be saved keeps
// its record, the member being in the image the edit copies.  The cache
// flush sequencer is not started here: its run flag set without a run
// would end a run that never began (its events, the partner's notice).
void SuspendRaidJobsForConfigEdit() {
    if (fIsStripeInitInProgress(STRIPE_INIT_ALL_RANKS) == TRUE) SetStripeInitRestartAll();
    if (bGetNvramRebuildPendingFlag() == TRUE && fIsRebuildCommitWaiting() != TRUE) {
        ResetRebuildState();
        InitRebuildNvRecord();
    }
}

// ---------------------------------------------------------------------------
// Dump
// ---------------------------------------------------------------------------

void DumpChildCommand(KERNEL_ENTRY* psChild, uint8_t bDrive, uint8_t fShowState) {
    // Prints the head entry's fields, its 10-byte CDB and its head segments to the console.
    ConsolePrintf("SCSI CMD dump for drive no: %02x \n", bDrive);
    ConsolePrintf("Kernel cmd entry at: %04x\n", psChild->wIndex);
    ConsolePrintf("Entry type : %02x ", psChild->bEntryType);
    ConsolePrintf("Count: %02x ", psChild->bCount);
    ConsolePrintf("Status: %02x ", psChild->bStatus);
    ConsolePrintf("Mark: %02x ", psChild->bMark);
    ConsolePrintf(" Handle : %08x \n", psChild->dHandle);
    ConsolePrintf("Id: %02x ", psChild->wTargetId);
    ConsolePrintf("Cntrl Flags  : %04x ", psChild->wControlFlags);
    ConsolePrintf("Tot byte cnt : %08x  ", psChild->dTotalByteCount);
    ConsolePrintf("Segm Count   : %04x \n", psChild->wSegmentCount);
    const uint8_t* pb = psChild->abCdb;
    ConsolePrintf(" SCSI CDB : %02x %02x ", pb[0], pb[1]);
    ConsolePrintf("    %02x %02x ", pb[2], pb[3]);
    ConsolePrintf("%02x %02x ", pb[4], pb[5]);
    ConsolePrintf("   %02x   %02x ", pb[6], pb[7]);
    ConsolePrintf("%02x    %02x\n ", pb[8], pb[9]);
    ConsolePrintf("Data segment descriptors: \n");
    static const char* const apszSegment[3] = {"  Segm 0 Buf  Addr : %08x   ", "  Segm 1 Buf  Addr : %08x   ",
                                               "  Segm 2 Buf  Addr : %08x   "};
    for (uint32_t i = 0; i < CHILD_HEAD_SEGMENTS; ++i) {
        ConsolePrintf(apszSegment[i], psChild->asSegment[i].dAddress);
        ConsolePrintf("  Byte count: %08x \n", psChild->asSegment[i].dByteCount);
    }
    if (fShowState == TRUE) {
        // Queue and state fields are printed only when fShowState is TRUE.
        ConsolePrintf(psChild->fUsed == TRUE ? "Used = T" : "Used = F");
        ConsolePrintf(psChild->fValid == TRUE ? "Valid = T" : "Valid = F");
        ConsolePrintf("Tot child cnt: %02x \n", psChild->wTotalChildren);
        ConsolePrintf("PS: %02x  ", psChild->bPrimaryState);
        ConsolePrintf("SS: %02x  ", psChild->bSecondaryState);
        ConsolePrintf("CT: %02x  ", psChild->bCommandType);
        ConsolePrintf("Port no: %02x ", psChild->bPortCode);
        ConsolePrintf("CC:%04x \n", psChild->wChildrenOutstanding);
        // 0xFFFF marks a child with no mother.
        ConsolePrintf("Mother cmd pointer: %04x\n", psChild->psMother != nullptr ? psChild->psMother->wIndex : 0xFFFF);
    }
    // The address of the entry after the head is printed even when the child has no continuation
    // entries.
    ConsolePrintf("Continuation entry at: %08x   size = %02x \n",
                  dAddressWord(psChild + 1),
                  static_cast<uint32_t>(sizeof(KERNEL_ENTRY)));
    // Walks entries 1 through bCount - 1, reading their segments at the same 8-byte offset
    // psChildSegment uses.
    for (uint8_t c = 1; c < psChild->bCount; ++c) {
        KERNEL_ENTRY* psCont = psChild + c;
        ConsolePrintf("Continuation %02x: \n", c);
        ConsolePrintf("Entry type   : %02x  ", psCont->bEntryType);
        ConsolePrintf("Entry Count  : %02x  ", psCont->bCount);
        ConsolePrintf("Entry Status : %02x \n", psCont->bStatus);
        const KERNEL_SEGMENT* psSeg = reinterpret_cast<const KERNEL_SEGMENT*>(reinterpret_cast<uint8_t*>(psCont) + 8);
        for (uint32_t s = 0; s < CHILD_CONTINUATION_SEGMENTS; ++s) {
            ConsolePrintf("  Segm %1x Buf  Addr : %08x   ", s, psSeg[s].dAddress);
            ConsolePrintf("  Byte count: %08x \n", psSeg[s].dByteCount);
        }
    }
}

}  // namespace fw
