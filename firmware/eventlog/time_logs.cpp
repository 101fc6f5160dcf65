// The drive and host command time logs, and the command trace lines.
#include "eventlog/time_logs.h"

#include <cstring>

#include "cache/cache_entry.h"
#include "cache/cache.h"
#include "console/console_menu.h"
#include "console/option_settings.h"
#include "enclosure/drive_table.h"
#include "eventlog/statistics.h"
#include "eventlog/target_trace.h"
#include "executive/buffer_pages.h"
#include "executive/console_output.h"
#include "executive/date_time.h"
#include "executive/kernel_entry.h"
#include "executive/port_codes.h"
#include "executive/system_state.h"
#include "executive/tick.h"
#include "executive/types.h"
#include "fc/ql_chip.h"
#include "hw/fc_target_iocb.h"
#include "hw/scsi.h"
#include "target/command_access.h"
#include "target/host_command_codes.h"
#include "target/target_queue_management.h"

namespace fw {

namespace {

constexpr uint32_t NO_SAMPLE = 0xFFFFFFFF;
constexpr uint32_t DRIVE_SLOTS = 256;
constexpr uint32_t HOST_SIDES = 2;
constexpr uint8_t ENCLOSURES = 16;
constexpr uint8_t SLOTS_PER_ENCLOSURE = 32;
// Kinds of a drive command, and of a host command.
enum : uint32_t { KIND_READ, KIND_WRITE, KIND_OTHER, KINDS };
enum : uint32_t { HOST_READ, HOST_WRITE, HOST_CACHED_WRITE };
constexpr uint8_t DIAGNOSTICS_LEVEL_DATA = 4;
constexpr uint32_t TRACE_BYTES_PER_BLOCK = 16;

// Sum and count are 64-bit so long runs of samples do not wrap; the maximum and the per-sample
// times are milliseconds held in 32 bits.
struct TIME_SAMPLES {
    uint64_t lSum;
    uint64_t lCount;
    uint32_t dMax;   // NO_SAMPLE: none taken yet
};

// One row per drive target id below DRIVE_SLOTS, indexed by kind (read, write, other).
TIME_SAMPLES s_aasDrive[DRIVE_SLOTS][KINDS];
TIME_SAMPLES s_aasHostSide[HOST_SIDES][KINDS];
// Per host side and per LUN index below STATISTICS_LUNS, indexed by HOST_READ, HOST_WRITE and
// HOST_CACHED_WRITE. These share the values 0 to 2 with the drive kinds, so KINDS sizes both.
TIME_SAMPLES s_aaasHostLun[HOST_SIDES][STATISTICS_LUNS][KINDS];

// Callers pass multi-dimensional arrays flattened from their first element, which works because
// those arrays are laid out contiguously. Each slot returns to the empty state that every printout
// detects through dMax.
void ClearSamples(TIME_SAMPLES* ps, uint32_t dCount) {
    for (uint32_t i = 0; i < dCount; ++i) ps[i] = TIME_SAMPLES{0, 0, NO_SAMPLE};
}

// The interval is cut to 32 bits before it is summed. For example, samples of 200 and 300 ms give
// lSum 500, lCount 2 and dMax 300, which prints as an average of 250 ms.
void AddSample(TIME_SAMPLES* ps, uint64_t lElapsed) {
    const uint32_t dTime = static_cast<uint32_t>(lElapsed);
    ps->lSum += dTime;
    ++ps->lCount;
    // An interval too long for 32 bits always takes the maximum.
    if (ps->dMax == NO_SAMPLE || lElapsed > NO_SAMPLE || dTime > ps->dMax) ps->dMax = dTime;
}

// A command without a CDB yields opcode 0. That matches neither READ(16) nor WRITE(16), so the
// host log skips it and no data blocks are dumped for it.
uint8_t bHostOpcode(const KERNEL_ENTRY* psEntry) {
    const uint8_t* pbCdb = pGetCommandCdb(psEntry);
    return pbCdb != nullptr ? pbCdb[0] : 0;
}

// Unsigned difference between the current tick count and the entry's arrival time; the time logs
// treat it as milliseconds.
uint64_t lElapsedSince(const KERNEL_ENTRY* psEntry) { return lGetTickCount() - psEntry->lArrivalMs; }

// Divides by lCount, so every caller checks that lCount is not zero first.
uint32_t dAverage(const TIME_SAMPLES& s) { return static_cast<uint32_t>(s.lSum / s.lCount); }

// Splits milliseconds into seconds and a three-digit remainder; for example, 12345 ms prints as
// "12.345s" with "%02d.%03ds".
void PrintSeconds(const char* pszFormat, uint32_t dMs) { ConsolePrintf(pszFormat, dMs / 1000, dMs % 1000); }

// Host command sides: port 0's codes and port 1's; -1 for the others.
int iHostSide(uint8_t bPortCode) {
    // The module port counts as side 0. Any port code not listed returns -1, which makes
    // RecordHostCommandTime drop the command.
    switch (bPortCode) {
    case PORT_CODE_FC_HOST_1:
    case PORT_CODE_FC_TABLE_1:
    case PORT_CODE_SAS_HOST_1:
    case PORT_CODE_MODULE: return 0;
    case PORT_CODE_FC_HOST_2:
    case PORT_CODE_FC_TABLE_2:
    case PORT_CODE_SAS_HOST_2: return 1;
    default: return -1;
    }
}

// Each kind takes a 15-character column, blank when it has no sample. The three columns are parted
// by three spaces. The last column is the average over all kinds, weighted by count: reads summing
// 500 ms over 2 and writes summing 100 ms over 1 give 600/3 = "00.200s".
void PrintDriveSlot(uint8_t bEnclosure, uint8_t bSlot, const TIME_SAMPLES* ps) {
    ConsolePrintf("Encl:%02d Slot:%02d: ", bEnclosure, bSlot);
    uint64_t lSum = 0;
    uint64_t lCount = 0;
    for (uint32_t k = 0; k < KINDS; ++k) {
        if (ps[k].dMax == NO_SAMPLE) {
            ConsolePrintf("               ");
        } else {
            PrintSeconds("%02d.%03ds ", ps[k].dMax);
            if (ps[k].lCount == 0) {
                ConsolePrintf("       ");
            } else {
                PrintSeconds("%02d.%03ds", dAverage(ps[k]));
            }
        }
        if (k < KIND_OTHER) ConsolePrintf("   ");
        lSum += ps[k].lSum;
        lCount += ps[k].lCount;
    }
    // Printed only when some kind has a count, which avoids a division by zero.
    if (lCount != 0) PrintSeconds("   %02d.%03ds", static_cast<uint32_t>(lSum / lCount));
    ConsolePrintf("\n");
}

// Kinds without a sample are left out, so a side with no timed commands prints only the blank
// line.
void PrintHostSide(uint32_t dSide) {
    static const char* const apszLabel[KINDS] = {"Port %d Read        : Max: %03d.%03ds",
                                                 "Port %d Write       : Max: %03d.%03ds",
                                                 "Port %d Cached Write: Max: %03d.%03ds"};
    ConsolePrintf("\n");
    for (uint32_t k = 0; k < KINDS; ++k) {
        const TIME_SAMPLES& s = s_aasHostSide[dSide][k];
        if (s.dMax == NO_SAMPLE) continue;
        ConsolePrintf(apszLabel[k], dSide, s.dMax / 1000, s.dMax % 1000);
        if (s.lCount != 0) {
            const uint32_t dAvg = dAverage(s);
            // The 64-bit count is printed as two 32-bit halves because the format's %X takes 32
            // bits; a count of 0x100000002 prints as "0x100000002".
            ConsolePrintf(" Avg: %02d.%03ds, Cmds: 0x%X%08X", dAvg / 1000, dAvg % 1000,
                          static_cast<uint32_t>(s.lCount >> 32), static_cast<uint32_t>(s.lCount));
        }
        ConsolePrintf("\n");
    }
}

// One column of a LUN's row: its maximum and average, or the blanks of an
// empty column.
void PrintHostLunColumn(const char* pszMax, const TIME_SAMPLES& s, const char* pszBlank) {
    if (s.dMax == NO_SAMPLE) {
        ConsolePrintText(pszBlank);
        return;
    }
    PrintSeconds(pszMax, s.dMax);
    if (s.lCount == 0) {
        ConsolePrintf("        ");
    } else {
        PrintSeconds(" %02d.%03ds", dAverage(s));
    }
}

// A LUN with no sample of any kind prints no row.
void PrintHostLun(uint32_t dSide, uint16_t wLun) {
    const TIME_SAMPLES* ps = s_aaasHostLun[dSide][wLun];
    if (ps[HOST_READ].dMax == NO_SAMPLE && ps[HOST_WRITE].dMax == NO_SAMPLE && ps[HOST_CACHED_WRITE].dMax == NO_SAMPLE) {
        return;
    }
    ConsolePrintf("P%d L%03d ", dSide, wLun);
    PrintHostLunColumn("Read:%03d.%03ds", ps[HOST_READ], "                     ");
    ConsolePrintf("   ");
    PrintHostLunColumn("Write:%03d.%03ds", ps[HOST_WRITE], "                      ");
    ConsolePrintf("   ");
    // The cached column is printed only when it has a sample, so rows of LUNs without cached
    // writes end after the write column.
    if (ps[HOST_CACHED_WRITE].dMax != NO_SAMPLE) PrintHostLunColumn("Cached:%03d.%03ds", ps[HOST_CACHED_WRITE], "");
    ConsolePrintf("\n");
}

// ---- trace lines ----

const char* pszController() { return fIsControllerSlot1() == TRUE ? "0" : "1"; }

// Decides which of the two formats a new command's trace line takes; any other code is traced in
// the drive format.
bool IsHostPortCode(uint8_t b) {
    switch (b) {
    case PORT_CODE_FC_HOST_1:
    case PORT_CODE_FC_HOST_2:
    case PORT_CODE_HOST_VARIANT_1:
    case PORT_CODE_HOST_VARIANT_2:
    case PORT_CODE_FC_TABLE_1:
    case PORT_CODE_FC_TABLE_2:
    case PORT_CODE_SAS_HOST_1:
    case PORT_CODE_SAS_HOST_2:
    case PORT_CODE_INTERNAL:
    case PORT_CODE_MODULE: return true;
    default: return false;
    }
}

// Prints a letter and a number per port code; an unlisted code prints nothing.
void PrintPortTag(uint8_t bPortCode) {
    switch (bPortCode) {
    case PORT_CODE_FC_HOST_1: ConsolePrintf("T%s ", "0"); break;
    case PORT_CODE_FC_HOST_2: ConsolePrintf("T%s ", "1"); break;
    case PORT_CODE_HOST_VARIANT_1: ConsolePrintf("E%s ", "1"); break;
    case PORT_CODE_HOST_VARIANT_2: ConsolePrintf("E%s ", "2"); break;
    case PORT_CODE_FC_TABLE_1: ConsolePrintf("S%s ", "0"); break;
    case PORT_CODE_FC_TABLE_2: ConsolePrintf("S%s ", "1"); break;
    case PORT_CODE_SAS_HOST_1: ConsolePrintf("A%s ", "0"); break;
    case PORT_CODE_SAS_HOST_2: ConsolePrintf("A%s ", "1"); break;
    case PORT_CODE_INTERNAL: ConsolePrintf("N%s ", "0"); break;
    case PORT_CODE_MODULE: ConsolePrintf("P%s ", "0"); break;
    default: break;
    }
}

bool IsTenByteDataOpcode(uint8_t b) {
    return b == SCSI_READ10 || b == SCSI_WRITE10 || b == SCSI_WRITE_AND_VERIFY10 || b == SCSI_VERIFY10;
}
bool IsSixteenByteDataOpcode(uint8_t b) {
    return b == SCSI_READ16 || b == SCSI_WRITE16 || b == SCSI_WRITE_AND_VERIFY16 || b == SCSI_VERIFY16;
}

// The command block bytes the trace reads: the converted head, where the
// port's chip layout keeps the queue tag and the exchange identifiers.
const uint8_t* pbHead(const KERNEL_ENTRY* psEntry) { return reinterpret_cast<const uint8_t*>(psEntry); }

// Ten-byte data commands are grouped as opcode, byte 1, bytes 2–5, byte 6, bytes 7–8 and byte 9.
// Sixteen-byte data commands print only bytes 0, 1, 3–9, 12 and 13. Any other opcode prints its
// first 12 bytes raw.
void PrintCdbShort(const uint8_t* c) {
    if (IsTenByteDataOpcode(c[0])) {
        ConsolePrintf("%02x %02x %02x%02x%02x%02x %02x %02x%02x %02x", c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                      c[7], c[8], c[9]);
    } else if (IsSixteenByteDataOpcode(c[0])) {
        ConsolePrintf("%02x %02x %02x%02x%02x%02x%02x%02x%02x %02x%02x", c[0], c[1], c[3], c[4], c[5], c[6], c[7],
                      c[8], c[9], c[12], c[13]);
    } else {
        ConsolePrintf("%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x ", c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                      c[7], c[8], c[9], c[10], c[11]);
    }
}

// The CDB of a new command: whole, in the widths of its length.
void PrintCdbWhole(const uint8_t* c, const char* pszPrefix) {
    // The prefix comes first. Sixteen-byte data commands print all 16 bytes in groups of 2, 4, 4,
    // 4 and 2. Other opcodes that are not ten-byte data commands print 12 raw bytes.
    ConsolePrintText(pszPrefix);
    if (IsTenByteDataOpcode(c[0])) {
        ConsolePrintf("%02x %02x %02x%02x%02x%02x %02x %02x%02x %02x\n", c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                      c[7], c[8], c[9]);
    } else if (IsSixteenByteDataOpcode(c[0])) {
        ConsolePrintf("%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x\n", c[0], c[1], c[2],
                      c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
    } else {
        ConsolePrintf("%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x\n", c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                      c[7], c[8], c[9], c[10], c[11]);
    }
}

// Only READ(16) and WRITE(16) commands that hold a buffer are dumped. Block i starts at byte i*512
// of the buffer, and only its first TRACE_BYTES_PER_BLOCK bytes are shown, after the block index.
void PrintDataBlocks(const KERNEL_ENTRY* psEntry) {
    const uint8_t bOpcode = bHostOpcode(psEntry);
    if (bOpcode != SCSI_READ16 && bOpcode != SCSI_WRITE16) return;
    if (psEntry->dBufferHandle == NULL_BUFFER_HANDLE) return;
    const uint8_t* pb = static_cast<const uint8_t*>(pBufferHandleToPointer(psEntry->dBufferHandle));
    for (uint32_t i = 0; i < psEntry->wBlocks; ++i) {
        const uint8_t* p = pb + i * 512;
        ConsolePrintf("%04x: ", i);
        for (uint32_t b = 0; b < TRACE_BYTES_PER_BLOCK; ++b) {
            ConsolePrintf(b + 1 < TRACE_BYTES_PER_BLOCK ? "%02x " : "%02x\n", p[b]);
        }
    }
}

// Fibre Channel host ports print exchange, initiator, LUN and task fields from the chip's command
// layout, then the whole CDB without a prefix. All other host ports print index, handle,
// initiator, LUN and a "CDB:"-prefixed CDB.
void PrintNewHostCommand(const KERNEL_ENTRY* psEntry) {
    const uint8_t bPort = psEntry->bPortCode;
    PrintElapsedMs(psEntry->lArrivalMs);
    ConsolePrintf("C%s", pszController());
    PrintPortTag(bPort);
    ConsolePrintf("Q:%03x ", psEntry->wIndex);
    // An all-zero CDB stands in when the command has none, so printing never reads through a null
    // pointer. Its opcode 0 takes the 12-byte branch of PrintCdbWhole.
    static const uint8_t s_abNoCdb[16] = {};
    const uint8_t* c = pGetCommandCdb(psEntry) != nullptr ? pGetCommandCdb(psEntry) : s_abNoCdb;
    if (bPort == PORT_CODE_FC_HOST_1 || bPort == PORT_CODE_FC_HOST_2) {
        if (fIsQL24xx() == TRUE && psEntry->fValid != TRUE) {
            // Before dispatch the received frame is still at hand.
            const ATIO7_ENTRY* ps = reinterpret_cast<const ATIO7_ENTRY*>(psEntry->abHeadExtension);
            ConsolePrintf("O:%02x%02x ", ps->abOxId[0], ps->abOxId[1]);
            ConsolePrintf("R:%02x%02x ", ps->abRxId[0], ps->abRxId[1]);
            ConsolePrintf("I:NA ");
            // The LUN is built from its two bytes, high byte first; {0x00, 0x05} prints as
            // "L:005".
            ConsolePrintf("L:%03d ", (ps->abFcpLun[0] << 8) | ps->abFcpLun[1]);
            ConsolePrintf("K%01x ", ps->bTaskAttribute & FCP_TASK_ATTRIBUTE_MASK);
        } else {
            const ATIO2_ENTRY* ps = reinterpret_cast<const ATIO2_ENTRY*>(psEntry);
            ConsolePrintf("O:%04x ", ps->wOxId);
            ConsolePrintf("R:%04x ", ps->wRxId);
            ConsolePrintf("I:%02x ", ps->wInitiator);
            ConsolePrintf("L:%03d ", wGetCommandLun(psEntry));
            ConsolePrintf("K%01x ", ps->bTaskAttribute);
        }
        PrintCdbWhole(c, "");
        return;
    }
    ConsolePrintf("C:%03x ", psEntry->wIndex);
    // Only the low 16 bits of the handle are shown.
    ConsolePrintf("%04x ", static_cast<uint16_t>(psEntry->dHandle));
    ConsolePrintf("ID%02x LUN%03x ", wGetCommandInitiator(psEntry), wGetCommandLun(psEntry));
    PrintCdbWhole(c, "CDB:");
}

// Unlike the host format, this line has no elapsed-time prefix. Drive loops 3 and 4 print as I0
// and I1, other port codes below 16 as one hex digit, and higher codes get no tag.
void PrintNewDriveCommand(const KERNEL_ENTRY* psEntry) {
    const uint8_t bPort = psEntry->bPortCode;
    ConsolePrintf("C%s", pszController());
    if (bPort == PORT_CODE_DRIVE_LOOP_3) {
        ConsolePrintf("I%s ", "0");
    } else if (bPort == PORT_CODE_DRIVE_LOOP_4) {
        ConsolePrintf("I%s ", "1");
    } else if (bPort < 16) {
        ConsolePrintf("I%01x ", bPort);
    }
    ConsolePrintf("Q:%03x ", psEntry->wIndex);
    // Commands on the initiator port are identified by device handle in hex; all others by target
    // id in decimal.
    if (bPort == PORT_CODE_INITIATOR) {
        ConsolePrintf("ID:%02x ", psEntry->wDeviceHandle);
    } else {
        ConsolePrintf("ID:%03d ", psEntry->wTargetId);
    }
    ConsolePrintf("R:%02d:%02d ", psEntry->bRank, psEntry->bMember);
    ConsolePrintf("CT:%02x ", psEntry->bCommandType);
    const uint8_t* c = psEntry->abCdb;
    if (IsTenByteDataOpcode(c[0]) || IsSixteenByteDataOpcode(c[0])) {
        // The same byte offsets are printed for ten- and sixteen-byte opcodes: opcode, bytes 2–5
        // and bytes 7–8. They are followed by the address and byte count of the first data
        // segment.
        ConsolePrintf("CDB:%02x %02x%02x%02x%02x %02x%02x ", c[0], c[2], c[3], c[4], c[5], c[7], c[8]);
        ConsolePrintf("M:%08x:%08x\n", psEntry->asSegment[0].dAddress, psEntry->asSegment[0].dByteCount);
    } else {
        ConsolePrintf("CDB:%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x\n", c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                      c[7], c[8], c[9]);
    }
}

}  // namespace

// ---- recording ----

void RecordDriveCommandTime(const KERNEL_ENTRY* psRequest) {
    if (!COLLECT_COMMAND_STATISTICS) return;
    // Target ids at or above DRIVE_SLOTS have no row and are not timed.
    if (psRequest->wTargetId >= DRIVE_SLOTS) return;
    const uint8_t bOpcode = psRequest->abCdb[0];
    // Only READ(10) and WRITE(10) get their own columns; every other opcode, READ(16) included,
    // counts as "other".
    const uint32_t dKind = bOpcode == SCSI_READ10 ? KIND_READ : bOpcode == SCSI_WRITE10 ? KIND_WRITE : KIND_OTHER;
    AddSample(&s_aasDrive[psRequest->wTargetId][dKind], lElapsedSince(psRequest));
}

void RecordHostCommandTime(KERNEL_ENTRY* psEntry) {
    const int iSide = iHostSide(psEntry->bPortCode);
    const uint16_t wLun = psEntry->wLunIndex;
    // Ports outside the two sides and LUN indexes beyond the table are dropped before anything is
    // recorded, the rank latency update included.
    if (iSide < 0 || wLun >= STATISTICS_LUNS) return;
    const uint8_t bOpcode = bHostOpcode(psEntry);
    uint32_t dKind = HOST_READ;
    if (bOpcode == SCSI_WRITE16) {
        // A WRITE(16) flagged as counted by the cache is logged as a cached write; any other
        // WRITE(16) is logged as a plain write.
        dKind = HasFlag(psEntry, KE_FLAG_CACHE_COUNTED) ? HOST_CACHED_WRITE : HOST_WRITE;
    } else if (bOpcode != SCSI_READ16) {
        return;
    }
    // Each sample goes both to the side's totals and to the LUN's row, so the side figures cover
    // all of its LUNs.
    if (COLLECT_COMMAND_STATISTICS) {
        const uint64_t lElapsed = lElapsedSince(psEntry);
        AddSample(&s_aasHostSide[iSide][dKind], lElapsed);
        AddSample(&s_aaasHostLun[iSide][wLun][dKind], lElapsed);
    }
    // The rank latency update is not gated by COLLECT_COMMAND_STATISTICS, but it sees only the
    // READ(16)/WRITE(16) commands that passed the checks above.
    if (fGetTqmStatisticsEnabled() == TRUE) UpdateRankMaxLatency(psEntry);
}

void ClearDriveCommandTimeLog() { ClearSamples(&s_aasDrive[0][0], DRIVE_SLOTS * KINDS); }

void ClearHostCommandTimeLog() {
    ClearSamples(&s_aasHostSide[0][0], HOST_SIDES * KINDS);
    ClearSamples(&s_aaasHostLun[0][0][0], HOST_SIDES * STATISTICS_LUNS * KINDS);
}

// ---- printouts ----

void PrintDriveCommandTimeLog() {
    ConsolePrintf("\nDrive Command Time Log:\n");
    ConsolePrintf("Identifier       Rd. Max Rd. Avg   Wr. Max Wr. Avg   Mc. Max Mc. Avg   Tot Avg\n");
    // Rule of 78 underscores under the column heading.
    for (uint32_t i = 0; i < 78; ++i) ConsolePrintf("_");
    ConsolePrintf("\n");
    // Enclosures and slots are numbered from 1. Slots without a drive, and drives with no sample
    // of any kind, print no row.
    for (uint8_t e = 1; e <= ENCLOSURES; ++e) {
        for (uint8_t s = 1; s <= SLOTS_PER_ENCLOSURE; ++s) {
            DRIVE_INFO* psDrive = nullptr;
            if (fFindDriveByEnclosureSlot(e, s, &psDrive) != TRUE || psDrive == nullptr) continue;
            // The drive's row is found by its loop id, which is the same index that
            // RecordDriveCommandTime takes from wTargetId.
            const TIME_SAMPLES* ps = s_aasDrive[psDrive->bLoopID1];
            if (ps[KIND_READ].dMax == NO_SAMPLE && ps[KIND_WRITE].dMax == NO_SAMPLE && ps[KIND_OTHER].dMax == NO_SAMPLE) {
                continue;
            }
            PrintDriveSlot(e, s, ps);
        }
    }
    ConsolePrintf("\n");
    // The log is cleared even when no row was printed.
    ClearDriveCommandTimeLog();
}

void PrintHostCommandTimeLog() {
    ConsolePrintf("\nHost Command Time Log:");
    for (uint32_t dSide = 0; dSide < HOST_SIDES; ++dSide) {
        // For each side, the side summary comes first, then one row per LUN with samples.
        PrintHostSide(dSide);
        for (uint16_t l = 0; l < STATISTICS_LUNS; ++l) PrintHostLun(dSide, l);
    }
    ConsolePrintf("\n");
    ClearHostCommandTimeLog();
}

void PrintCommandTraceLine(const KERNEL_ENTRY* psEntry) {
    PrintElapsedMs(psEntry->lArrivalMs);
    ConsolePrintf("C%s", pszController());
    // The read-ahead slot is read for every command but is printed only for read-ahead command
    // types.
    const uint8_t bSlot = psCacheFields(psEntry)->bReadAheadSlot;
    if (psEntry->bCommandType == CT_READ_AHEAD_PREFETCH) {
        // A prefetch has no host port fields, so fixed padding stands in for them to keep the
        // following columns aligned.
        ConsolePrintf(" Streaming Readahead From Buffer %02x             ", bSlot);
    } else {
        const uint8_t bPort = psEntry->bPortCode;
        PrintPortTag(bPort);
        ConsolePrintf("Q:%03x ", psEntry->wIndex);
        ConsolePrintf("I:%02x L:%03d ", wGetCommandInitiator(psEntry), wGetCommandLun(psEntry));
        // The task attribute is read from a fixed byte of the head, byte 17 for Fibre Channel and
        // SAS ports and byte 40 for the other host ports. Unlisted ports print no attribute.
        const uint8_t* pb = pbHead(psEntry);
        switch (bPort) {
        case PORT_CODE_FC_HOST_1:
        case PORT_CODE_FC_HOST_2:
        case PORT_CODE_FC_TABLE_1:
        case PORT_CODE_FC_TABLE_2:
        case PORT_CODE_SAS_HOST_1:
        case PORT_CODE_SAS_HOST_2: ConsolePrintf("K%01x ", pb[17]); break;
        case PORT_CODE_HOST_VARIANT_1:
        case PORT_CODE_HOST_VARIANT_2:
        case PORT_CODE_INTERNAL:
        case PORT_CODE_MODULE: ConsolePrintf("K%02x ", pb[40]); break;
        default: break;
        }
        // A drive command (one run for the partner) carries its CDB in its
        // request.
        const uint8_t* pbCdb = fIsDrivePath(bPort) ? psEntry->abCdb : pGetCommandCdb(psEntry);
        if (pbCdb != nullptr) PrintCdbShort(pbCdb);
    }
    // Time from arrival to now, cut to 32 bits of milliseconds.
    PrintSeconds(" %02d.%03ds ", static_cast<uint32_t>(lElapsedSince(psEntry)));
    // The suffix shows how the command was served: RA for prefetch or fill, RC or RW for a
    // read-ahead hit depending on the hit flag, WB for write-back, WT for a WRITE(16) not written
    // back. Anything else gets no suffix.
    switch (psEntry->bCommandType) {
    case CT_READ_AHEAD_PREFETCH:
    case CT_READ_FILL: ConsolePrintf("RA:%02x\n", bSlot); break;
    case CT_READ_AHEAD_HIT: ConsolePrintf(HasFlag(psEntry, KE_FLAG_READ_AHEAD_HIT) ? "RC:%02x\n" : "RW:%02x\n", bSlot); break;
    default:
        if (HasFlag(psEntry, KE_FLAG_WRITE_BACK)) {
            ConsolePrintf("WB\n");
        } else if (bHostOpcode(psEntry) == SCSI_WRITE16) {
            ConsolePrintf("WT\n");
        } else {
            ConsolePrintf("\n");
        }
        break;
    }
    // Block data is dumped only at diagnostics level DIAGNOSTICS_LEVEL_DATA.
    if (bGetDiagnosticsModeLevel() == DIAGNOSTICS_LEVEL_DATA) PrintDataBlocks(psEntry);
}

void TraceCommandEnd(const KERNEL_ENTRY* psEntry) {
    if (fGetTargetCommandTimeTrace() == TRUE) PrintCommandTraceLine(psEntry);
}

void TraceHostCommandEnd(KERNEL_ENTRY* psEntry) {
    // The entry is added to the target command trace before the console line is printed.
    RecordTarCmdTrace(psEntry);
    TraceCommandEnd(psEntry);
}

void PrintNewCommandTraceLine(const KERNEL_ENTRY* psEntry) {
    // Host port codes take the host format; every other code, drive loops and the initiator port
    // included, takes the drive format.
    if (IsHostPortCode(psEntry->bPortCode)) {
        PrintNewHostCommand(psEntry);
    } else {
        PrintNewDriveCommand(psEntry);
    }
}

}  // namespace fw
