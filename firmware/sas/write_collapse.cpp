/*
 * Keeps one batch record per drive target for held SATA writes. Posting adds each WRITE(10) to its
 * target's batch and records a SYNCHRONIZE CACHE as the batch's flush. Answers are counted, and a
 * failed answer or a taken-back entry marks the batch failed. When the flush completes, each write
 * still listed is completed, reposted for another try, or parked for the failed-drive-command
 * task, and the batch is cleared. Recording, answering and flush completion run under the kernel
 * pool lock.
 */
#include "sas/write_collapse.h"

#include <cstring>

#include "executive/console_output.h"
#include "executive/kernel_queue.h"
#include "executive/tick.h"
#include "executive/types.h"
#include "hw/scsi.h"
#include "sas/sas_scsi_path.h"
#include "target/back_end_completion.h"

namespace fw {

namespace {

// Indexed by the low byte of the entry's target id, so every uint8_t target has its own record.
IWCQ_TARGET s_asQueue[256];
uint8_t s_fAdaptive = FALSE;

constexpr uint8_t DEFAULT_DEPTH = 16;
constexpr uint8_t DEFAULT_TIME_MS = 5;
constexpr uint8_t ADAPTIVE_TIME_MS = 1;
constexpr uint8_t MAX_RETRIES = 2;
// Cleared together whenever an entry leaves its batch, so neither the hold nor the answered mark
// outlives it.
constexpr uint64_t HOLD_BITS = KE_FLAG_WRITE_COLLAPSE | KE_FLAG_IWCQ_ANSWERED;

uint8_t TargetOf(const KERNEL_ENTRY* ps) { return static_cast<uint8_t>(ps->wTargetId); }

KERNEL_ENTRY* Entry(uint16_t w) {
    KERNEL_ENTRY* ps = nullptr;
    (void)GetKernelEntryAddress(w, &ps);
    return ps;
}

// Clears the batch but keeps IWCQ_FLUSH_ISSUED, bDepth, bTime and the history. The retry count
// climbs only for a failed batch that held writes, and it wraps: 0, 1, 2, then back to 0 at the
// failure on which RetryOrFail parks the writes.
void Reset(IWCQ_TARGET& q, bool fFailed, bool fEmpty) {
    q.dFlags &= ~(IWCQ_FLUSH_REQUESTED | IWCQ_BATCH_FAILED | IWCQ_DEPTH_REACHED | IWCQ_TIME_PASSED |
                  IWCQ_FLUSH_FORCED | IWCQ_DEADLINE_PASSED);
    q.wEntries = q.wResponses = 0;
    for (uint16_t& w : q.awEntry) w = IWCQ_EMPTY;
    q.wSyncEntry = IWCQ_EMPTY;
    if (!fFailed || fEmpty) {
        q.bRetries = 0;
    } else {
        q.bRetries = q.bRetries >= MAX_RETRIES ? 0 : static_cast<uint8_t>(q.bRetries + 1);
    }
}

// Without adaptive mode, or after a forced flush, the defaults come back. Otherwise the batch size
// (capped at 255) enters a 16-slot ring, and the depth becomes the largest size in it, at least 1
// and at most 128. For example, sizes 3 and 40 with the rest 0 give a depth of 40.
void Adapt(IWCQ_TARGET& q) {
    if (s_fAdaptive != TRUE || (q.dFlags & IWCQ_FLUSH_FORCED)) {
        q.bDepth = DEFAULT_DEPTH;
        q.bTime = DEFAULT_TIME_MS;
        return;
    }
    q.abHistory[q.bHistoryPos] = static_cast<uint8_t>(q.wEntries > 255 ? 255 : q.wEntries);
    q.bHistoryPos = static_cast<uint8_t>((q.bHistoryPos + 1) % sizeof q.abHistory);
    uint8_t bLargest = 1;
    for (uint8_t b : q.abHistory) bLargest = b > bLargest ? b : bLargest;
    q.bDepth = bLargest > IWCQ_BATCH_SLOTS ? IWCQ_BATCH_SLOTS : bLargest;
    q.bTime = ADAPTIVE_TIME_MS;
}

// A write of a failed batch: queued again while retries remain, else
// finished with the flush's sense.
void RetryOrFail(const IWCQ_TARGET& q, KERNEL_ENTRY* ps, KERNEL_ENTRY* psSync) {
    // bRetries still holds the count from before this failure, because the caller resets the batch
    // only afterwards.
    if (q.bRetries != MAX_RETRIES) {
        RepostSASEntry(ps);
        return;
    }
    ps->bPrimaryState = PS_PARKED_5B;
    if (psSync && (psSync->lFlags & KE_FLAG_SENSE_PRESENT)) {
        std::memcpy(psSasFields(ps), psSasFields(psSync), sizeof(SAS_ENTRY_FIELDS));
        ps->lFlags |= KE_FLAG_SENSE_PRESENT;
    }
    // The failed-drive-command task decides what becomes of it.
    RequestHostChipService();
}

}  // namespace

void InitIwcq() {
    for (IWCQ_TARGET& q : s_asQueue) {
        std::memset(&q, 0, sizeof q);
        Reset(q, false, true);
        q.bDepth = DEFAULT_DEPTH;
        q.bTime = DEFAULT_TIME_MS;
    }
}

IWCQ_TARGET* psGetIwcq(uint8_t bTarget) { return &s_asQueue[bTarget]; }
void SetIwcqAdaptive(uint8_t f) { s_fAdaptive = f; }

uint8_t fIwcqAdmitWrite(uint8_t bTarget) {
    const IWCQ_TARGET& q = s_asQueue[bTarget];
    // For example, 128 listed writes, or a flush issued or requested, refuse the next write.
    return ToFlag(q.wEntries < IWCQ_BATCH_SLOTS && !(q.dFlags & (IWCQ_FLUSH_ISSUED | IWCQ_FLUSH_REQUESTED)));
}

void IwcqRecordPosted(KERNEL_ENTRY* ps) {
    KernelPoolLock sLock;
    IWCQ_TARGET& q = s_asQueue[TargetOf(ps)];
    if (ps->abCdb[0] == SCSI_SYNCHRONIZE_CACHE10) {
        // From here admission refuses writes until the flush's completion resets the batch.
        q.dFlags = (q.dFlags | IWCQ_FLUSH_REQUESTED) & ~IWCQ_FLUSH_ISSUED;
        q.wSyncEntry = ps->wIndex;
        ps->lFlags |= KE_FLAG_WRITE_COLLAPSE;
        return;
    }
    // The batch holds 128 writes; admission keeps it there, so a write
    // beyond it is never held rather than written past the table.
    if (ps->abCdb[0] != SCSI_WRITE10 || q.wEntries >= IWCQ_BATCH_SLOTS) return;
    q.awEntry[q.wEntries++] = ps->wIndex;
    ps->lFlags |= KE_FLAG_WRITE_COLLAPSE;
    q.lLastWriteTime = lGetTickCount();
    // With the default depth of 16, the sixteenth listed write sets IWCQ_DEPTH_REACHED.
    if (q.wEntries >= q.bDepth) q.dFlags |= IWCQ_DEPTH_REACHED;
}

void IwcqWriteAnswered(KERNEL_ENTRY* ps, uint8_t fFailed) {
    KernelPoolLock sLock;
    IWCQ_TARGET& q = s_asQueue[TargetOf(ps)];
    // Its answer clears the answered bit with the hold: the state it leaves
    // says the write was answered, so that no later release counts it twice.
    const bool fAnswered = (ps->lFlags & KE_FLAG_IWCQ_ANSWERED) || ps->bPrimaryState == PS_AT_CHIP_ALTERNATE;
    // Counts one response per write, so wResponses reaches wEntries only once every listed write
    // has answered.
    if (ps->abCdb[0] == SCSI_WRITE10 && !fAnswered) {
        ++q.wResponses;
        ps->bPrimaryState = PS_AT_CHIP_ALTERNATE;
        ps->lFlags |= KE_FLAG_IWCQ_ANSWERED;
    }
    if (fFailed == TRUE) {
        q.dFlags |= IWCQ_BATCH_FAILED;
        // The failed write leaves its slot, so the flush's completion neither completes nor
        // reposts it, though wEntries still counts the slot.
        for (uint16_t i = 0; i < q.wEntries; ++i) {
            if (q.awEntry[i] == ps->wIndex) q.awEntry[i] = IWCQ_EMPTY;
        }
    }
    ps->lFlags &= ~HOLD_BITS;
    // A failed answer, and any answer to the flush, hand the target to IwcqAbortTarget.
    if (fFailed == TRUE || ps->abCdb[0] == SCSI_SYNCHRONIZE_CACHE10) IwcqAbortTarget(TargetOf(ps));
}

void IwcqReleaseEntry(KERNEL_ENTRY* ps) {
    // Held (sent, not yet answered) or answered and waiting for the flush.
    if (!(ps->lFlags & KE_FLAG_WRITE_COLLAPSE) && ps->bPrimaryState != PS_AT_CHIP_ALTERNATE) return;
    // Any held or answered entry that is taken back counts as a failed answer, which fails the
    // whole batch.
    IwcqWriteAnswered(ps, TRUE);
}

uint8_t fIwcqFlushCompleted(KERNEL_ENTRY* psSync) {
    KernelPoolLock sLock;
    IWCQ_TARGET& q = s_asQueue[TargetOf(psSync)];
    // A flush that completed before every write answered releases none of them. The initiator
    // total is raised before the flush is completed, and FALSE tells the caller not to free it.
    if (q.wResponses != q.wEntries) {
        q.dFlags |= IWCQ_BATCH_FAILED;
        IncrementTotalCommands(PORT_CODE_INITIATOR);
        CompleteSASEntry(psSync);
        return FALSE;
    }
    psSync->lFlags &= ~KE_FLAG_WRITE_COLLAPSE;
    // Error bits on the flush itself fail the batch, even when every write answered cleanly.
    if (psSync->lFlags & KE_FLAG_ERROR_BITS) q.dFlags |= IWCQ_BATCH_FAILED;
    const bool fFailed = (q.dFlags & IWCQ_BATCH_FAILED) != 0;
    for (uint16_t i = 0; i < q.wEntries; ++i) {
        if (q.awEntry[i] == IWCQ_EMPTY) continue;
        KERNEL_ENTRY* ps = Entry(q.awEntry[i]);
        if (!ps) continue;
        ps->lFlags &= ~HOLD_BITS;
        if (fFailed) {
            RetryOrFail(q, ps, psSync);
        } else {
            CompleteSASEntry(ps);
        }
    }
    // Adapt reads wEntries and RetryOrFail reads bRetries, so both must run before Reset clears
    // them.
    Adapt(q);
    Reset(q, fFailed, q.wEntries == 0);
    return TRUE;
}

void ShowIwcqInformation() {
    ConsolePrintf("Iwcq Information: \n");
    for (uint16_t t = 0; t < 256; ++t) {
        const IWCQ_TARGET& q = s_asQueue[t];
        // Only targets with writes listed are shown.
        if (q.wEntries == 0) continue;
        ConsolePrintf("Target %02x: %04x entries, %04x responses, %02x retries, %08x\n", t, q.wEntries, q.wResponses,
                    q.bRetries, q.dFlags);
        ConsolePrintf("Optimisation: %02x ms, %02x depth\n", q.bTime, q.bDepth);
        for (uint16_t i = 0; i < q.wEntries && i < IWCQ_BATCH_SLOTS; ++i) {
            const KERNEL_ENTRY* ps = q.awEntry[i] == IWCQ_EMPTY ? nullptr : Entry(q.awEntry[i]);
            if (ps == nullptr) {
                ConsolePrintf("----: --------\n");
                continue;
            }
            // The 64-bit flag word prints as its high 32 bits, then its low 32 bits.
            ConsolePrintf("%04x: f:%08x%08x ps:%02x\n", q.awEntry[i], static_cast<uint32_t>(ps->lFlags >> 32),
                        static_cast<uint32_t>(ps->lFlags), ps->bPrimaryState);
        }
        if (const KERNEL_ENTRY* ps = q.wSyncEntry == IWCQ_EMPTY ? nullptr : Entry(q.wSyncEntry)) {
            ConsolePrintf("%04x: f:%08x%08x (sync)\n", q.wSyncEntry, static_cast<uint32_t>(ps->lFlags >> 32),
                        static_cast<uint32_t>(ps->lFlags));
        }
        ConsolePrintf("H:");
        for (uint8_t b : q.abHistory) ConsolePrintf(" %02x", b);
        ConsolePrintf("\n");
    }
}

}  // namespace fw
