// The configuration dump, one section or record per call.
#include "eventlog/config_dump.h"

#include <algorithm>
#include <cstring>

#include "config/address_translation.h"
#include "config/apply_settings.h"
#include "config/config_image.h"
#include "config/drive_tables.h"
#include "config/host_lun_tables.h"
#include "config/ld_table.h"
#include "config/nvram_layout.h"
#include "config/nvram_records.h"
#include "config/rank_table.h"
#include "config/spares_wwn.h"
#include "console/console_menu.h"
#include "dataservices/data_services.h"
#include "enclosure/drive_list_display.h"
#include "eventlog/drive_id.h"
#include "eventlog/info_dump.h"
#include "executive/console_output.h"
#include "executive/date_time.h"
#include "executive/system_state.h"
#include "executive/types.h"
#include "executive/work_flags.h"
#include "fc/ql_chip.h"
#include "hw/host_interface.h"
#include "raid/raid_engine.h"
#include "sas/sas_drive.h"
#include "target/host_list.h"
#include "target/target_engine.h"
#include "target/target_queue_management.h"

namespace fw {

namespace {

// Under an OEM code equal to this, the logical drive availability byte is printed as one path
// choice, picked by its exact value.
constexpr uint32_t OEM_PATH_AVAILABILITY = 0x101;
// A member state with this value prints RG. Any other nonzero state prints FL.
constexpr uint8_t MEMBER_REBUILDING = 85;
// Initialisation progress shows for this state. State 0 is the only one that lets a rebuild line
// show.
constexpr uint8_t INIT_STATE_INITIALISING = 1;
// Expansion progress shows for this state, and only on redundant levels.
constexpr uint8_t INIT_STATE_EXPANDING = 3;
// Array, logical drive and mapping names print up to this many characters.
constexpr uint8_t NAME_CHARACTERS = 32;
constexpr uint8_t CONFIG_NAME_CHARACTERS = 64;
// Controller LUN values at or above this print as Disabled, both in the settings and in each SAN
// mapping.
constexpr uint16_t CONTROLLER_LUN_DISABLED = 512;
// An internal-use logical drive with this role also gets the duplication-only line.
constexpr uint8_t DUP_ROLE_DUPLICATION = 2;
// Data services sections try every ODA number from 0 to 255.
constexpr uint16_t ODA_COUNT = 256;
// Each ODA is probed for snapshot slots 0 to 63.
constexpr uint8_t SNAPSHOTS_PER_ODA = 64;
// For every LUN, host numbers 0 to 254 are probed on each port.
constexpr uint8_t HOSTS_PER_PORT = 255;

// Sections of the dump; 0 is the start.
enum : uint8_t {
    // Each value is also the index of its producer in SECTIONS, so the enum and that table must
    // stay in step.
    S_START = 0,
    S_ARRAY_TOTALS = 1,
    S_ARRAY = 2,
    S_MEMBER = 3,
    S_LD_TOTALS = 4,
    S_LD_ROW = 5,
    S_SAN_TOTALS = 6,
    S_MAPPING = 7,
    S_MAPPED_LUN = 8,
    S_SPARE_TOTALS = 9,
    S_SPARE = 10,
    S_UNUSED_TOTALS = 11,
    S_UNUSED_DRIVE = 12,
    S_FREE_TOTALS = 13,
    S_FREE_REGION = 14,
    S_SETTINGS = 15,
    S_FAILED_DRIVE = 16,
    S_BAD_BLOCK = 17,
    S_HOST_TOTALS = 18,
    S_HOST = 19,
    S_REGION_TOTALS = 20,
    S_REGION = 21,
    // S_END has no producer. Reaching it finishes a full dump.
    S_END = 22,
    S_SNAPSHOT_OVERVIEW = 23,
    S_SNAPSHOT_STATUS = 24,
    // No section has the value 25, and SECTIONS holds a null there.
    S_AVAILABLE_SNAPSHOTS = 26,
    S_INTERNAL_LDS = 27,
    S_VIRTUAL_LDS = 28,
    S_PORT_LUNS = 29,
};

// This is a dump type that covers only part of the configuration. bFirst is the section it begins
// at. bEnd is the section whose arrival finishes it, because ShowConfiguration finishes when the
// state equals the stored end state.
struct DUMP_TYPE_ROW {
    uint8_t bType;
    uint8_t bFirst;
    uint8_t bEnd;
};
// Every other type is the whole configuration, with its header.
constexpr DUMP_TYPE_ROW TYPES[] = {
    {CONFIG_DUMP_ARRAYS, S_ARRAY_TOTALS, S_LD_TOTALS},
    {CONFIG_DUMP_FIRST_ARRAY, S_ARRAY, S_LD_TOTALS},
    {CONFIG_DUMP_LDS, S_LD_TOTALS, S_SAN_TOTALS},
    {CONFIG_DUMP_LD_ROWS, S_LD_ROW, S_SAN_TOTALS},
    {CONFIG_DUMP_SAN_MAPPINGS, S_SAN_TOTALS, S_SPARE_TOTALS},
    {CONFIG_DUMP_SAN_ROWS, S_MAPPING, S_SPARE_TOTALS},
    {CONFIG_DUMP_SETTINGS, S_SETTINGS, S_BAD_BLOCK},
    {CONFIG_DUMP_FAILED_DRIVES, S_FAILED_DRIVE, S_BAD_BLOCK},
    {CONFIG_DUMP_SPARES, S_SPARE_TOTALS, S_SETTINGS},
    {CONFIG_DUMP_UNUSED_DRIVES, S_UNUSED_TOTALS, S_END},
    {CONFIG_DUMP_HOSTS, S_HOST_TOTALS, S_END},
    {CONFIG_DUMP_FREE_CAPACITY, S_FREE_TOTALS, S_END},
    {CONFIG_DUMP_REGIONS, S_REGION_TOTALS, S_END},
    {CONFIG_DUMP_SNAPSHOTS, S_SNAPSHOT_OVERVIEW, S_SAN_TOTALS},
    {CONFIG_DUMP_SNAPSHOT_STATUS, S_SNAPSHOT_STATUS, S_SAN_TOTALS},
    {CONFIG_DUMP_AVAILABLE_SNAPSHOTS, S_AVAILABLE_SNAPSHOTS, S_SAN_TOTALS},
    {CONFIG_DUMP_INTERNAL_LDS, S_INTERNAL_LDS, S_SAN_TOTALS},
    {CONFIG_DUMP_VIRTUAL_LDS, S_VIRTUAL_LDS, S_SAN_TOTALS},
    {CONFIG_DUMP_PORT_LUNS, S_PORT_LUNS, S_SAN_TOTALS},
};

// One position serves every section. wIndex and wSubIndex are the record and sub-record of
// whichever section runs, so sections reset them on entry or on leaving.
DUMP_POSITION s_sPosition;
// This is set on every ShowConfiguration call. Member reads it to stop after the first array.
uint8_t s_bType;

DUMP_POSITION& Pos() { return s_sPosition; }
// The scratch image, so that an edit shows as it will be committed; while
// the debug dump runs, the live image, which no edit touches.
bool ShowsLive() { return fGetDebugDumpWork() == TRUE; }
CONFIG_IMAGE& Image() { return ShowsLive() ? *pGetConfigImage() : *pGetScratchConfigImage(); }
const CONFIG_HEADER& Header() { return Image().sHeader; }
// The section is stored as the info dump state. It runs on the next ShowConfiguration call, not
// now.
void Next(uint8_t bSection) { SetInfoDumpState(bSection); }
// This jumps to the end state that Start set for the dump type. A partial dump therefore stops
// here instead of flowing on into the next section.
void End() { Next(static_cast<uint8_t>(Pos().wEndState)); }

// The detail lines: an advanced level above 1, or the debug dump.
bool Advanced() { return bGetAdvancedConfigModeLevel() > 1 || fGetDebugDumpWork() == TRUE; }
// Printable means ASCII space through tilde. A NUL is outside the range, so it also ends a name.
bool IsPrintable(char c) { return c >= 32 && c <= 126; }
// Addresses print as 40-bit values. High8 gives bits 32 to 39 as two hex digits and Low32 the rest
// as eight. For example, 0x123456789A prints as 12 and 3456789a.
uint32_t High8(uint64_t l) { return static_cast<uint32_t>(l >> 32) & 0xFF; }
uint32_t Low32(uint64_t l) { return static_cast<uint32_t>(l); }

const char* pszEnabled(uint8_t f) { return f == TRUE ? "Enabled\n" : "Disabled\n"; }
const char* pszYesNo(uint32_t dBit) { return dBit != 0 ? "Y" : "N"; }

// A name up to its first character outside the printable range.
void PrintName(const char* pc, uint32_t dMax) {
    for (uint32_t i = 0; i < dMax && IsPrintable(pc[i]); ++i) ConsolePrintf("%c", pc[i]);
}
// Every character of a fixed field, the unprintable ones as blanks.
void PrintField(const char* pc, uint32_t dLength) {
    for (uint32_t i = 0; i < dLength; ++i) ConsolePrintf("%c", IsPrintable(pc[i]) ? pc[i] : ' ');
}

// The array of the dumped image whose blocks hold an internal address; 255
// when none does.
uint8_t bArrayHolding(uint64_t lAddress) {
    const CONFIG_IMAGE& s = Image();
    const uint32_t dCount = std::min<uint32_t>(s.sHeader.wRankCount, MAX_RANKS);
    for (uint32_t r = 0; r < dCount; ++r) {
        const CONFIG_RANK_RECORD& sRank = s.asRank[r];
        // The range is inclusive, since lLastOffset is the offset of the array's last block. The
        // test subtracts rather than adds, so start plus offset cannot wrap. The first matching
        // array wins.
        if (lAddress >= sRank.lStartAddress && lAddress - sRank.lStartAddress <= sRank.lLastOffset) {
            return static_cast<uint8_t>(r);
        }
    }
    // An address in no array prints as Array:255 in the callers.
    return 0xFF;
}

// A count of records bounded by the table that holds them.
uint32_t dBounded(uint32_t dCount, uint32_t dTable) { return std::min(dCount, dTable); }

// ---- header and arrays ----

void PrintHeader() {
    const CONFIG_HEADER& h = Header();
    // A SAS host interface switches the labels to serial numbers. The two SN labels carry no
    // trailing space.
    const bool fScsi = bGetHostInterfaceType() == HOST_INTERFACE_SAS;
    ConsolePrintf("Configuration: ");
    PrintField(h.acConfigName, CONFIG_NAME_CHARACTERS);
    ConsolePrintf("\n");
    uint8_t abWwn[8];
    GetNvramControllerWwn(abWwn);
    ConsolePrintf(fScsi ? "Controller SN     :" : "Controller WWN    : ");
    PrintWwn(abWwn);
    ConsolePrintf("\n");
    ConsolePrintf(fScsi ? "Configuration SN  :" : "Configuration WWN : ");
    PrintWwn(h.abWriterWwn);
    ConsolePrintf("\n");
    // Only a SAS target interface lists port addresses. There are two ports, each address derived
    // from the configuration writer's WWN, this controller's number and the port.
    if (bGetHostInterfaceType() == HOST_INTERFACE_SAS_TARGET) {
        for (uint8_t p = 0; p < 2; ++p) {
            const uint64_t l = lGetSASHostPortAddress(h.abWriterWwn, bGetControllerNumber(), p);
            ConsolePrintf(p == 0 ? "SAS Addr. P0      : %08x%08x\n" : "SAS Addr. P1      : %08x%08x\n",
                          static_cast<uint32_t>(l >> 32), Low32(l));
        }
    }
    // The version and build fields are constants in this call, not read from the image.
    ConsolePrintf("\nFirmware Version: %02x.%02x Build %c%c%c%c ", 0x03, 0x09, '0', '0', '2', '1');
    ConsolePrintf("Firmware OEM: %s\n", "Dunra");
}

void ArrayTotals() {
    const CONFIG_HEADER& h = Header();
    const uint32_t dCount = dBounded(h.wRankCount, MAX_RANKS);
    // With no arrays the dump ends here, so logical drives and everything after are skipped even
    // in the full dump.
    if (dCount == 0) {
        ConsolePrintf("Unconfigured\n");
        End();
        return;
    }
    ConsolePrintf("Total Arrays: %02d, ", dCount);
    // A flushing array is named only when three things hold: the header flag is set, its index is
    // inside the array count, and that array's own record carries the flag too.
    if (h.fCacheFlushArraySet == TRUE && h.wCacheFlushArray < dCount &&
        Image().asRank[h.wCacheFlushArray].fCacheFlushArray == TRUE) {
        ConsolePrintf("Array %02d Used For Flushing Cache\n", h.wCacheFlushArray);
    } else {
        ConsolePrintf("No Arrays Used For Flushing Cache\n");
    }
    if (Advanced()) {
        for (uint32_t i = 0; i < dCount; ++i) {
            const CONFIG_RANK_RECORD& r = Image().asRank[i];
            // lLength is one more than the last offset, and lEnd is one past the last block. For
            // example, start 0x1000 with last offset 0xFFF prints
            // 0000001000->0000002000:0000001000.
            const uint64_t lLength = r.lLastOffset + 1;
            const uint64_t lEnd = r.lStartAddress + lLength;
            ConsolePrintf("Array:%02d %02x%08x->%02x%08x:%02x%08x\n", i, High8(r.lStartAddress), Low32(r.lStartAddress),
                          High8(lEnd), Low32(lEnd), High8(lLength), Low32(lLength));
        }
    }
    ConsolePrintf("\n");
    Next(S_ARRAY);
}

// These levels report a data and parity split and can show parity-check progress.
bool IsParityLevel(uint8_t bLevel) {
    return bLevel == RAID_LEVEL_5 || bLevel == RAID_LEVEL_6 || bLevel == RAID_LEVEL_50 || bLevel == RAID_LEVEL_N;
}

void PrintLevel(const CONFIG_RANK_RECORD& r) {
    switch (r.bRaidLevel) {
    case RAID_LEVEL_0: ConsolePrintf(" RAID 0"); break;
    case RAID_LEVEL_10: ConsolePrintf(" RAID 10"); break;
    case RAID_LEVEL_5: ConsolePrintf(" RAID 5"); break;
    case RAID_LEVEL_6: ConsolePrintf(" RAID 6"); break;
    // A RAID 50 record with at most one parity drive is shown as RAID 5. Levels not listed print
    // nothing.
    case RAID_LEVEL_50: ConsolePrintf(r.bParityCount > 1 ? " RAID 50" : " RAID 5"); break;
    case RAID_LEVEL_N: ConsolePrintf(" %s", "RAID n"); break;
    default: break;
    }
}

void PrintInitialisation(const CONFIG_RANK_RECORD& r, uint8_t bRank) {
    // Paused wins over the initialized flag. An already initialized array being initialised again
    // shows Re-Init.
    ConsolePrintf(r.fInitPaused == TRUE ? ", Paused" : r.fInitialized == TRUE ? ", Re-Init" : ", Init");
    ConsolePrintf(" (%d%%)", bGetStripeInitPercent(bRank));
}

void PrintArrayState(const CONFIG_RANK_RECORD& r, uint8_t bRank) {
    const uint8_t bLevel = r.bRaidLevel;
    // RAID 0 and any unlisted level only ever show initialisation progress.
    if (!IsParityLevel(bLevel) && bLevel != RAID_LEVEL_10) {
        if (r.bInitState == INIT_STATE_INITIALISING) PrintInitialisation(r, bRank);
        return;
    }
    // The order of this chain decides the single activity shown. Rebuild shows only for an array
    // in init state 0 that is the rebuild rank while rebuild work runs.
    if (r.bInitState == 0 && bGetRebuildRank() == bRank && fGetRebuildWork() == TRUE) {
        ConsolePrintf(", Rebuild (%d%%)", bGetRebuildPercent());
    } else if (r.bInitState == INIT_STATE_INITIALISING) {
        PrintInitialisation(r, bRank);
    } else if (r.bInitState == INIT_STATE_EXPANDING) {
        ConsolePrintf(", Expand (%d%%)", bGetExpansionPercent());
    } else if (bLevel == RAID_LEVEL_10) {
    } else if (fIsParityCheckInProgress() == TRUE && bGetParityCheckRank() == bRank) {
        ConsolePrintf(", Check (%d%%)", bGetParityCheckPercent());
    } else {
        // A RAID 10 array with no activity stops at the empty branch above. Only parity levels
        // reach the check or this Initialized or Trusted choice.
        ConsolePrintf(r.fInitialized == TRUE ? ", Initialized" : ", Trusted");
    }
}

// The state word above says how far the array's data is laid down; after
// it, whether the array has lost a member and serves on without the
// redundancy it was made with, or serves nothing, as the array table has
// it since that loss.  An array not saved yet has no table entry.
void PrintArrayHealth(uint8_t bRank) {
    if (bRank >= bGetRankCount()) return;
    switch (bGetRankOperationState(bRank)) {
    case RANK_STATE_DEGRADED: ConsolePrintf(", Critical"); break;
    case RANK_STATE_FAILED: ConsolePrintf(", Failed"); break;
    default: break;
    }
}

void PrintReserve(uint8_t bReserve) {
    // A value of 201 shows -99.9%. Values 0 to 100 show whole percent. Other values above 100 show
    // hundredths after 100 is taken away, so 125 shows -0.25%.
    if (bReserve == 201) {
        ConsolePrintf(" (-99.9%%),");
    } else if (bReserve <= 100) {
        ConsolePrintf(" (-%d%%),", bReserve);
    } else {
        ConsolePrintf(" (-0.%02d%%),", bReserve - 100);
    }
}

void PrintChunk(uint16_t wChunk) {
    // Sizes up to 1024 are halved, so 128 prints 64K. 2048 and 4096 print 1M and 2M. Any other
    // size prints just Chunk.
    if (wChunk <= 1024) {
        ConsolePrintf(" %dK", wChunk / 2);
    } else if (wChunk == 2048) {
        ConsolePrintf(" 1M");
    } else if (wChunk == 4096) {
        ConsolePrintf(" 2M");
    }
    ConsolePrintf(" Chunk");
}

void PrintCachePolicy(const CONFIG_RANK_RECORD& r) {
    const uint8_t b = r.bCachePolicy;
    ConsolePrintf("W/B Cache: ");
    // Bit 0x01 is write-back. Without it, no other cache bit is shown.
    if ((b & 0x01) == 0) {
        ConsolePrintf("No\n");
        return;
    }
    ConsolePrintf("Y");
    // Mirror (0x02) shows only outside single-controller mode. Fault tolerance (0x10) shows only
    // for non-RAID 0. Battery (0x08) shows only when neither line power nor NVRAM option bit 2
    // holds.
    if (Header().fSingleControllerMode != TRUE) ConsolePrintf("  Mirror:%s", pszYesNo(b & 0x02));
    if (r.bRaidLevel != RAID_LEVEL_0) ConsolePrintf("  Fault Tolerant:%s", pszYesNo(b & 0x10));
    if (fIsLinePowerMode() != TRUE && fGetNvramOptionBit2() != TRUE) ConsolePrintf("  Battery:%s", pszYesNo(b & 0x08));
    if (r.wWriteThreshold != 0) {
        // The threshold is an exponent: n shows 2^(n-1) MB, so 4 shows 8 MB. Capping at 31 keeps
        // the shift within 32 bits.
        ConsolePrintf("  Threshold: %d MB", 1u << (std::min<uint16_t>(r.wWriteThreshold, 31) - 1));
    } else {
        ConsolePrintf("  Threshold: 0 MB");
    }
    ConsolePrintf("\nDisable Writethrough Transition when Write Cache Full:%s", pszYesNo(b & 0x40));
    ConsolePrintf("\n");
}

void PrintReadAhead(uint16_t wSetting) {
    ConsolePrintf("R/A Cache: ");
    // 0 and any value not listed print Automatic.
    switch (wSetting) {
    case 1: ConsolePrintf("256 KB\n"); break;
    case 2: ConsolePrintf("512 KB\n"); break;
    case 3: ConsolePrintf("1 MB\n"); break;
    case 4: ConsolePrintf("2 MB\n"); break;
    case 15: ConsolePrintf("Disabled\n"); break;
    default: ConsolePrintf("Automatic\n"); break;
    }
}

void Array() {
    DUMP_POSITION& p = Pos();
    // After the last array the dump moves to logical drives. For the first-array type, Member ends
    // the dump before this point is reached.
    if (p.wIndex >= dBounded(Header().wRankCount, MAX_RANKS)) {
        Next(S_LD_TOTALS);
        return;
    }
    const uint8_t bRank = static_cast<uint8_t>(p.wIndex);
    const CONFIG_RANK_RECORD& r = Image().asRank[bRank];
    ConsolePrintf("Array:%02d", bRank);
    PrintLevel(r);
    PrintArrayState(r, bRank);
    PrintArrayHealth(bRank);
    // Only the plural format has a %02d, so a single drive prints 1 Drive and the argument goes
    // unused.
    ConsolePrintf(r.bDriveCount > 1 ? ", %02d Drives" : ", 1 Drive", r.bDriveCount);
    // This prints data plus parity drives. For example, 6 drives with 1 parity shows (5 + 1).
    if (IsParityLevel(r.bRaidLevel)) ConsolePrintf(" (%d + %d)", r.bDriveCount - r.bParityCount, r.bParityCount);
    PrintReserve(r.bCapacityReserve);
    PrintChunk(r.wChunkSize);
    ConsolePrintf(", %d GB\n", r.wCapacityGb);
    PrintCachePolicy(r);
    PrintReadAhead(r.wReadAhead);
    // An array whose first name byte is unprintable has no name line.
    if (IsPrintable(r.acArrayName[0])) {
        ConsolePrintf("Array Name: ");
        PrintName(r.acArrayName, NAME_CHARACTERS);
        ConsolePrintf("\n");
    }
    ShowDriveListHeader(FALSE);
    // Member numbering restarts for each array. The member section then runs once per member and
    // once more to leave.
    p.wSubIndex = 0;
    Next(S_MEMBER);
}

void Member() {
    DUMP_POSITION& p = Pos();
    // Array left wIndex on this array. It is advanced only after the last member.
    const CONFIG_RANK_RECORD& r = Image().asRank[p.wIndex];
    const uint32_t dMembers = dBounded(r.bDriveCount, MAX_RANK_MEMBERS);
    if (p.wSubIndex >= dMembers) {
        ConsolePrintf("\n");
        // For the first-array type the dump stops after that array's members.
        if (s_bType == CONFIG_DUMP_FIRST_ARRAY) {
            End();
        } else {
            ++p.wIndex;
            Next(S_ARRAY);
        }
        return;
    }
    const uint8_t bMember = static_cast<uint8_t>(p.wSubIndex++);
    ConsolePrintf("%02d  ", bMember);
    bool fFound = false;
    // An all-zero member WWN is an empty slot and prints dashes. Otherwise the drive list lookup
    // decides between OK and NA for a healthy member.
    if (fIsNonZeroWwn(r.aabMemberWwn[bMember]) == TRUE) {
        fFound = ShowDriveListEntry(r.aabMemberWwn[bMember], FALSE) == STATUS_OK;
    } else {
        ConsolePrintf("---- ---------------- ----------   ---- --- -------- --- -- --- -- -- --");
    }
    const uint8_t bState = r.abMemberState[bMember];
    // The member state overrides the lookup: rebuilding shows RG and any other nonzero state shows
    // FL.
    if (bState == MEMBER_REBUILDING) {
        ConsolePrintf(" RG\n");
    } else if (bState != 0) {
        ConsolePrintf(" FL\n");
    } else {
        ConsolePrintf(fFound ? " OK\n" : " NA\n");
    }
}

// ---- logical drives ----

void LdTotals() {
    DUMP_POSITION& p = Pos();
    // Both counters reset before LdRow, which uses wSubIndex as the line within one drive.
    p.wIndex = p.wSubIndex = 0;
    // This notice prints even when no logical drives exist.
    if (fIsConfigurationChangeBlocked() == TRUE) ConsolePrintf("Automatic Logical Drive Configuration\n");
    if (Header().wLdCount == 0) {
        ConsolePrintf("No Logical Drives Configured\n\n");
        Next(S_SAN_TOTALS);
        return;
    }
    ConsolePrintf("Total Logical Drives: %02d\n\n", Header().wLdCount);
    Next(S_LD_ROW);
}

// This prints a label formatted with up to three strings, then Enabled when bBit is set in the
// availability byte.
void PrintAvailability(const char* pszFormat, const char* psz1, const char* psz2, const char* psz3,
                       uint8_t bAvailability, uint8_t bBit) {
    ConsolePrintf(pszFormat, psz1, psz2, psz3);
    ConsolePrintText((bAvailability & bBit) != 0 ? "Enabled\n" : "Disabled\n");
}

void PrintLdAvailability(const CONFIG_LD_RECORD& l) {
    const uint8_t b = l.bAvailability;
    // Under this OEM code the byte must be exactly 0, 1, 2, 4 or 8. Any other value, including
    // several bits set, prints as invalid.
    if (dGetOemCode() == OEM_PATH_AVAILABILITY) {
        switch (b) {
        case 0: ConsolePrintf("No Availability Set\n\n"); break;
        case 1: ConsolePrintf("C0P0 Primary Path, C1P0 Secondary Path\n\n"); break;
        case 2: ConsolePrintf("C0P1 Primary Path, C1P1 Secondary Path\n\n"); break;
        case 4: ConsolePrintf("C1P0 Primary Path, C0P0 Secondary Path\n\n"); break;
        case 8: ConsolePrintf("C1P1 Primary Path, C0P1 Secondary Path\n\n"); break;
        default: ConsolePrintf("Invalid Availability (%02x)\n\n", b); break;
        }
        return;
    }
    // Bits 0x01 and 0x02 are ports 0 and 1, and port 1 is left out when NVRAM option 1 is set. The
    // board flag and host port mode only pick the label; in mode 1 it names both controllers.
    const bool fBoardB6 = fGetBoardFlagB6() == TRUE;
    const uint8_t bMode = bGetHostPortMode();
    for (uint8_t bPort = 0; bPort < 2; ++bPort) {
        if (bPort == 1 && fIsNvramOption1Set() == TRUE) break;
        const char* pszPort = bPort == 0 ? "0" : "1";
        const uint8_t bBit = static_cast<uint8_t>(1u << bPort);
        if (!fBoardB6) {
            PrintAvailability("Controller Port %s Availability: ", pszPort, "", "", b, bBit);
        } else if (bMode != 1) {
            PrintAvailability("Controller %s Port %s Availability: ", "0", pszPort, "", b, bBit);
        } else {
            PrintAvailability("Controller %s/%s Port %s Availability: ", "0", "1", pszPort, b, bBit);
        }
    }
    // Only the flagged board in port mode 0 lists controller 1's ports, taken from bits 0x04 and
    // 0x08.
    if (fBoardB6 && bMode == 0) {
        PrintAvailability("Controller %s Port %s Availability: ", "1", "0", "", b, 0x04);
        PrintAvailability("Controller %s Port %s Availability: ", "1", "1", "", b, 0x08);
    }
    // Any nonzero use flag marks an internal-use drive. The duplication line needs that and the
    // duplication role as well.
    if (l.bLdUseFlags != 0) {
        ConsolePrintf("LD Flagged For Internal Use Only   : Yes\n");
        if (l.bDupRole == DUP_ROLE_DUPLICATION) ConsolePrintf("LD Flagged For Duplication Use Only: Yes\n");
    } else {
        ConsolePrintf("LD Flagged For Internal Use Only  : No\n");
    }
    ConsolePrintf("\n");
}

void LdRow() {
    DUMP_POSITION& p = Pos();
    // LdRow stays in its section while rows remain and calls Next only at the end, so each call
    // prints one part. wSubIndex 0 prints the drive line and 1 to the region count print one
    // region each. The availability block then moves to the next drive.
    if (p.wIndex >= dBounded(Header().wLdCount, MAX_LDS)) {
        ConsolePrintf("\n");
        Next(S_SAN_TOTALS);
        return;
    }
    const CONFIG_LD_RECORD& l = Image().asLd[p.wIndex];
    const uint32_t dRegions = dBounded(l.bSegmentCount, MAX_LD_SEGMENTS);
    if (p.wSubIndex == 0) {
        ConsolePrintf("LD:%03d Capacity:%4dGB Regions:%02d Mapped to:%03d Ref:%03d", p.wIndex, l.wCapacityGb,
                      l.bSegmentCount, l.wDefaultLun, l.wLdId & 0x1FF);
        ConsolePrintf(" Blk:%d", l.wBlockSize);
        if (Advanced()) {
            ConsolePrintf(bGetLogicalDriveBothControllers(p.wIndex) == TRUE ? "  Shared\n" : "  Not Shared\n");
        } else {
            ConsolePrintf("\n");
        }
        if (IsPrintable(l.acLdName[0])) {
            ConsolePrintf("LD Name: ");
            PrintName(l.acLdName, NAME_CHARACTERS);
            ConsolePrintf("\n");
        }
        ++p.wSubIndex;
        return;
    }
    if (p.wSubIndex <= dRegions) {
        // The region number is the sub-index less one, because sub-index 0 was the drive line.
        const uint32_t r = p.wSubIndex - 1u;
        const LD_SEGMENT& s = l.asSegment[r];
        // The array is found from the region's start address.
        ConsolePrintf(" REG:%02d Capacity:%4dGB Array:%02d", r, s.wSizeGb, bArrayHolding(s.lStart));
        if (Advanced()) {
            uint32_t dLba = 0;
            // The region's LBA is the sum of the lengths of the regions before it, using low 32
            // bits only. For example, preceding regions with last offsets 0xFFF and 0x1FFF put
            // this one at 0x3000.
            for (uint32_t e = 0; e < r; ++e) dLba += Low32(l.asSegment[e].lLastOffset) + 1;
            ConsolePrintf(" LBA:%08x", dLba);
            ConsolePrintf(" (%02x%08x->%02x%08x:%08x)\n", High8(s.lStart), Low32(s.lStart), High8(s.lEnd), Low32(s.lEnd),
                          Low32(s.lLastOffset));
        } else {
            ConsolePrintf("\n");
        }
        ++p.wSubIndex;
        return;
    }
    PrintLdAvailability(l);
    p.wSubIndex = 0;
    ++p.wIndex;
}

// ---- SAN LUN mappings ----

void SanTotals() {
    Pos().wIndex = 0;
    // While configuration change is blocked, the SAN section is skipped without printing a line.
    if (fIsConfigurationChangeBlocked() == TRUE) {
        Next(S_SPARE_TOTALS);
        return;
    }
    if (Header().wSanMapCount == 0) {
        ConsolePrintf("No San Mappings Configured\n\n");
        Next(S_SPARE_TOTALS);
        return;
    }
    ConsolePrintf("Total SAN Mappings: %02d\n\n", Header().wSanMapCount);
    Next(S_MAPPING);
}

void Mapping() {
    DUMP_POSITION& p = Pos();
    // wIndex is the mapping. MappedLun advances it after the mapping's last used LUN.
    if (p.wIndex >= dBounded(Header().wSanMapCount, MAX_SAN_MAPS)) {
        ConsolePrintf("\n");
        Next(S_SPARE_TOTALS);
        return;
    }
    const SAN_LUN_MAP_ENTRY& m = Image().asSanMap[p.wIndex];
    const uint8_t bHostType = bGetHostInterfaceType();
    // The column header repeats for every mapping and depends on the host interface. Interfaces
    // other than FC and SAS target show only the first node WWN byte, as a decimal id.
    if (bHostType == HOST_INTERFACE_FC) {
        ConsolePrintf("Mapping Name                     Node Name        Port Name        Port\n");
    } else if (bHostType == HOST_INTERFACE_SAS_TARGET) {
        ConsolePrintf("Mapping Name                     SAS Address                       Port\n");
    } else {
        ConsolePrintf("Mapping Name                     Initiator ID                      Port\n");
    }
    ConsolePrintf("-----------------------------------------------------------------------\n");
    PrintField(m.acMapName, NAME_CHARACTERS);
    if (bHostType == HOST_INTERFACE_FC) {
        ConsolePrintf(" ");
        PrintWwn(m.abNodeWwn);
        ConsolePrintf(" ");
        PrintWwn(m.abPortWwn);
    } else if (bHostType == HOST_INTERFACE_SAS_TARGET) {
        ConsolePrintf(" ");
        PrintWwn(m.abNodeWwn);
    } else {
        ConsolePrintf(" %02d", m.abNodeWwn[0]);
    }
    ConsolePrintf("\n");
    if (m.wMapControllerLun < CONTROLLER_LUN_DISABLED) {
        ConsolePrintf("Controller LUN: %03d\n", m.wMapControllerLun);
    } else {
        ConsolePrintf("Controller LUN: Disabled\n");
    }
    // MappedLun scans from wSubIndex, so each mapping starts at LUN 0.
    p.wSubIndex = 0;
    Next(S_MAPPED_LUN);
}

// One controller's ports of a LUN map word: both, one, or neither.
void PrintControllerPorts(const char* pszController, uint16_t wWord, uint16_t wPort0, uint16_t wPort1) {
    // Both bits set prints 0&1. One bit prints that port padded with two spaces to the same width.
    // Neither prints dashes.
    const bool f0 = (wWord & wPort0) != 0;
    const bool f1 = (wWord & wPort1) != 0;
    if (f0 && f1) {
        ConsolePrintf("C%s:%s&%s", pszController, "0", "1");
    } else if (f0 || f1) {
        ConsolePrintf("C%s:%s  ", pszController, f0 ? "0" : "1");
    } else {
        ConsolePrintf("C%s:---", pszController);
    }
}

void MappedLun() {
    DUMP_POSITION& p = Pos();
    const SAN_LUN_MAP_ENTRY& m = Image().asSanMap[p.wIndex];
    // Unused entries are skipped inside one call, so each call prints the next mapped LUN. The
    // next call resumes one past it.
    uint32_t dLun = p.wSubIndex;
    while (dLun < MAX_HOST_LUNS && m.awLunMap[dLun] == LUN_MAP_NONE) ++dLun;
    // With no mapped LUN left, the dump goes to the next mapping.
    if (dLun >= MAX_HOST_LUNS) {
        ConsolePrintf("\n");
        ++p.wIndex;
        Next(S_MAPPING);
        return;
    }
    const uint16_t w = m.awLunMap[dLun];
    ConsolePrintf((w & LUN_MAP_VIRTUAL) != 0 ? "Snapshot Virtual LD %03d Presented to Host as LUN %03d   "
                                             : "Logical Drive %03d Presented to Host as LUN %03d   ",
                  w & LUN_MAP_LD_MASK, dLun);
    // Bit 0x8000 marks read-only access.
    ConsolePrintf((w & 0x8000) != 0 ? "Read Only Access   " : "Read/Write Access ");
    // In host port mode 1, bits 0x4000 and 0x2000 are ports 0 and 1 with no controller named. In
    // other modes, 0x4000 and 0x2000 belong to controller 0 and 0x1000 and 0x0800 to controller 1,
    // so 0x5000 prints C0:0, then C1:0.
    if (bGetHostPortMode() == 1) {
        const bool f0 = (w & 0x4000) != 0;
        const bool f1 = (w & 0x2000) != 0;
        if (f0 && f1) {
            ConsolePrintf(" %s&%s", "0", "1");
        } else if (f0 || f1) {
            ConsolePrintf("   %s", f0 ? "0" : "1");
        } else {
            ConsolePrintf(" None");
        }
    } else if ((w & 0x7800) == 0) {
        // None of the four port bits in 0x7800 is set.
        ConsolePrintf("None");
    } else {
        PrintControllerPorts("0", w, 0x4000, 0x2000);
        ConsolePrintf(",");
        PrintControllerPorts("1", w, 0x1000, 0x0800);
    }
    ConsolePrintf("\n");
    p.wSubIndex = static_cast<uint16_t>(dLun + 1);
}

// ---- spares, unused drives, free capacity ----

void SpareTotals() {
    // Spare starts at record 0 and resets wIndex again when it leaves for settings.
    Pos().wIndex = 0;
    if (Header().wSpareCount == 0) {
        ConsolePrintf("No Hot Spare Drives Configured\n\n");
        Next(S_SETTINGS);
        return;
    }
    ConsolePrintf("Total Hot Spare Drives: %02d\n", Header().wSpareCount);
    ShowDriveListHeader(FALSE);
    Next(S_SPARE);
}

void Spare() {
    DUMP_POSITION& p = Pos();
    if (p.wIndex >= dBounded(Header().wSpareCount, MAX_SPARES)) {
        ConsolePrintf("\n");
        p.wIndex = 0;
        Next(S_SETTINGS);
        return;
    }
    ConsolePrintf("%02d  ", p.wIndex);
    // A spare prints OK when the drive list finds its WWN, and NA otherwise.
    const uint8_t bFound = ShowDriveListEntry(Image().asSpare[p.wIndex].abWwn, FALSE);
    ConsolePrintf(bFound == STATUS_OK ? " OK\n" : " NA\n");
    ++p.wIndex;
}

void UnusedTotals() {
    Pos().wIndex = 0;
    // Unused drives come from the drive slot tables, not from either configuration image.
    const uint8_t bCount = pGetDriveSlotTables()->bCount;
    if (bCount == 0) {
        ConsolePrintf("No Unused Drives\n");
        End();
        return;
    }
    ConsolePrintf("Total Unused Drives: %02d\n\n", bCount);
    ShowDriveListHeader(FALSE);
    Next(S_UNUSED_DRIVE);
}

void UnusedDrive() {
    DUMP_POSITION& p = Pos();
    const DRIVE_SLOT_TABLES& t = *pGetDriveSlotTables();
    if (p.wIndex >= dBounded(t.bCount, DRIVE_SLOTS)) {
        ConsolePrintf("\n");
        End();
        return;
    }
    uint8_t abAddress[8];
    // The address is cleared first and the lookup's status is ignored. The drive list result then
    // gives NA, or FL or OK by the failed-drive check.
    FillWwn(abAddress, 0);
    ConsolePrintf("%03d ", p.wIndex);
    (void)bGetSASAddressOfTarget(abAddress, t.abDrive[p.wIndex]);
    if (ShowDriveListEntry(abAddress, FALSE) != STATUS_OK) {
        ConsolePrintf(" NA\n");
    } else {
        ConsolePrintf(fIsDriveWwnFailed(abAddress) == TRUE ? " FL\n" : " OK\n");
    }
    ++p.wIndex;
}

// Totals of a region table, or its emptiness.
bool PrintRegionTotals(const SEGMENT_MAP& t, const char* pszNone) {
    DUMP_POSITION& p = Pos();
    p.wIndex = p.wSubIndex = 0;
    // An empty table ends the dump with its message. Callers move on only when true comes back.
    if (t.dEntryCount == 0) {
        ConsolePrintText(pszNone);
        End();
        return false;
    }
    // The total is used plus free units.
    ConsolePrintf("Total Capacity : %05u GB\n", t.dUsedUnits + t.dFreeUnits);
    ConsolePrintf("Used Capacity  : %05u GB\n", t.dUsedUnits);
    ConsolePrintf("Unused Capacity: %05u GB\n", t.dFreeUnits);
    ConsolePrintf("\n");
    return true;
}

void PrintExtent(const SEGMENT_MAP_ENTRY& e) {
    ConsolePrintf(" (%02x%08x->%02x%08x %02x%08x)\n", High8(e.lStart), Low32(e.lStart), High8(e.lEnd), Low32(e.lEnd),
                  High8(e.lLastOffset), Low32(e.lLastOffset));
}

void FreeTotals() {
    if (PrintRegionTotals(*pGetLdWorkTableA(), "No Unused Capacity\n")) Next(S_FREE_REGION);
}

void FreeRegion() {
    DUMP_POSITION& p = Pos();
    const SEGMENT_MAP& t = *pGetLdWorkTableB();
    // Both region tables were built in Start for the free-capacity and regions types. Each call
    // prints one entry.
    if (p.wIndex >= dBounded(t.dEntryCount, SEGMENT_MAP_ENTRIES)) {
        ConsolePrintf("\n");
        End();
        return;
    }
    const SEGMENT_MAP_ENTRY& e = t.asEntry[p.wIndex];
    ConsolePrintf("Region:%03u Capacity:%04u GB Array:%02u", p.wIndex, e.wSizeUnits, e.wRank);
    if (Advanced()) {
        PrintExtent(e);
    } else {
        ConsolePrintf("\n");
    }
    ++p.wIndex;
}

void RegionTotals() {
    if (PrintRegionTotals(*pGetLdWorkTableA(), "No Regions Defined\n")) Next(S_REGION);
}

void Region() {
    DUMP_POSITION& p = Pos();
    const SEGMENT_MAP& t = *pGetLdWorkTableA();
    if (p.wIndex >= dBounded(t.dEntryCount, SEGMENT_MAP_ENTRIES)) {
        ConsolePrintf("\n");
        End();
        return;
    }
    const SEGMENT_MAP_ENTRY& e = t.asEntry[p.wIndex];
    ConsolePrintf("Reg:%03u Capacity:%04u GB Array:%02u", p.wIndex, e.wSizeUnits, e.wRank);
    // An LD field of 0xFFFF marks a region no logical drive uses. Other regions show the LD and
    // its segment number.
    if (static_cast<uint16_t>(e.wLd) == 0xFFFF) {
        ConsolePrintf(" Unused    ");
    } else {
        ConsolePrintf(" LUN:%03u:%02u", static_cast<uint16_t>(e.wLd), static_cast<uint16_t>(e.wSegment));
    }
    if (Advanced()) {
        PrintExtent(e);
    } else {
        ConsolePrintf("\n");
    }
    ++p.wIndex;
}

// ---- controller settings ----

void PrintFibrePort(const char* pszPort, uint8_t bPort) {
    // The header is writable here because an invalid data rate is reset in the image below.
    CONFIG_HEADER& h = Image().sHeader;
    const uint8_t bHard = h.abPortHardAddress[bPort];
    ConsolePrintf("Controller Port %s Hard Address:       ", pszPort);
    // Bit 0x80 enables a hard address held in the low 7 bits, valid up to 125. So 0x85 prints 005,
    // while 0x05 or 0xFF print Disabled.
    if ((bHard & 0x80) != 0 && (bHard & 0x7F) <= 125) {
        ConsolePrintf("%03d\n", bHard & 0x7F);
    } else {
        ConsolePrintf("Disabled\n");
    }
    ConsolePrintf("Controller Port %s Connection Options: ", pszPort);
    switch (h.abPortConnection[bPort]) {
    case 0: ConsolePrintf("Automatic\n"); break;
    case 1: ConsolePrintf("Point to Point Only\n"); break;
    case 2: ConsolePrintf("Loop Only\n"); break;
    default: break;
    }
    ConsolePrintf("Controller Port %s Data Rate:          ", pszPort);
    switch (h.abPortDataRate[bPort]) {
    case 0: ConsolePrintf("Automatic\n"); break;
    case 1: ConsolePrintf("1 Gb/s\n"); break;
    case 2: ConsolePrintf("2 Gb/s\n"); break;
    case 3:
        if (fIsQL24xx() == TRUE) {
            ConsolePrintf("4 Gb/s\n");
        } else {
            // Older chips cannot run 4 Gb/s: the edit goes back to automatic.
            ConsolePrintf("4 Gb/s INVALID - reset to Auto\n");
            // Only the scratch image is changed. The live image shown during the debug dump is
            // left as it is.
            if (!ShowsLive()) h.abPortDataRate[bPort] = 0;
        }
        break;
    default: break;
    }
}

void PrintScsiPort(const char* pszPort, uint8_t bPort) {
    const CONFIG_HEADER& h = Header();
    const uint8_t bId = h.abPortHardAddress[bPort];
    ConsolePrintf("Controller Port %s SCSI ID:       ", pszPort);
    // IDs 0 to 16 print as numbers. Higher values print as illegal.
    if (bId <= 16) {
        ConsolePrintf("%03d\n", bId);
    } else {
        ConsolePrintf("Illegal SCSI ID \n");
    }
    ConsolePrintf("Controller Port %s Data Rate:     ", pszPort);
    switch (h.abPortDataRate[bPort]) {
    case 0: ConsolePrintf("80 MB/sec \n"); break;
    case 1: ConsolePrintf("160 MB/sec \n"); break;
    case 2: ConsolePrintf(bPort == 0 ? "320 MB/sec\n" : "320 MB/sec \n"); break;
    default: break;
    }
}

void Settings() {
    const CONFIG_HEADER& h = Header();
    const uint8_t bHostType = bGetHostInterfaceType();
    if (bHostType == HOST_INTERFACE_FC) {
        PrintFibrePort("0", 0);
        // With NVRAM option 1 set, neither port 1 nor the node name setting is shown.
        if (fIsNvramOption1Set() != TRUE) {
            PrintFibrePort("1", 1);
            ConsolePrintf("Controller Port Different Node Name:  %s", pszEnabled(h.fDifferentNodeName));
        }
    } else if (bHostType == HOST_INTERFACE_SAS_TARGET) {
        PrintSASPortSettings("0", h.abPortConnection[0], h.abPortDataRate[0]);
        PrintSASPortSettings("1", h.abPortConnection[1], h.abPortDataRate[1]);
    } else {
        PrintScsiPort("0", 0);
        PrintScsiPort("1", 1);
    }
    if (h.wControllerLun < CONTROLLER_LUN_DISABLED) {
        ConsolePrintf("\nController LUN:                 %03d\n", h.wControllerLun);
    } else {
        ConsolePrintf("\nController LUN:                 Disabled\n");
    }
    ConsolePrintf("\nAuto Rebuild:                   %s", pszEnabled(h.fAutoRebuild));
    ConsolePrintf("Rebuild Priority:               %02d %%\n", h.bRebuildPriority);
    ConsolePrintf("Automatic Hot Spare:            %s", pszEnabled(h.fAutoHotSpare));
    ConsolePrintf("Initialization Priority:        %02d %%\n", h.bInitPriority);
    // The single controller mode line appears only on the flagged board.
    if (fGetBoardFlagB6() == TRUE) ConsolePrintf("\nSingle Controller Mode:         %s", pszEnabled(h.fSingleControllerMode));
    ConsolePrintf("Background Verification:        %s", pszEnabled(h.fBackgroundVerify));
    ConsolePrintf("Controller Monitor SES:         %s", pszEnabled(h.fControllerMonitorSes));
    // At an advanced level above 3, or in the debug dump, the next two settings always show.
    // Otherwise they show only when enabled.
    const bool fShowAll = bGetAdvancedConfigModeLevel() > 3 || fGetDebugDumpWork() == TRUE;
    if (fShowAll || h.fMultipleStripeAccess != 0) {
        ConsolePrintf("\n");
        ConsolePrintf("Multiple Stripe Access:         %s", pszEnabled(h.fMultipleStripeAccess));
    }
    if (fShowAll || h.fThreadBalance != 0) ConsolePrintf("Target Command Thread Balance:  %s", pszEnabled(h.fThreadBalance));
    PrintTqmSettings();
    ConsolePrintf("Sequential Write Support Level: ");
    // Values 0 and 2, and any other unlisted value, print Low.
    switch (h.bSequentialWriteLevel) {
    case 1: ConsolePrintf("Off\n"); break;
    case 3: ConsolePrintf("Medium\n"); break;
    case 4: ConsolePrintf("High\n"); break;
    default: ConsolePrintf("Low\n"); break;
    }
    ConsolePrintf("\n\n");
    // Both counters reset for FailedDrive.
    Pos().wIndex = Pos().wSubIndex = 0;
    Next(S_FAILED_DRIVE);
}

// ---- failed drives and bad blocks ----

void FailedDrive() {
    DUMP_POSITION& p = Pos();
    // Failed drives always come from the live image, whichever image the rest of the dump shows.
    // Start checks the same live count.
    const CONFIG_IMAGE& sLive = *pGetConfigImage();
    if (p.wIndex >= dBounded(sLive.sHeader.wFailedDriveCount, MAX_FAILED_DRIVES)) {
        ConsolePrintf("\n");
        p.wIndex = 0;
        Next(S_BAD_BLOCK);
        return;
    }
    const FAILED_DRIVE_ENTRY& f = sLive.asFailedDrive[p.wIndex];
    ConsolePrintf("Failed Drive:%02d ", p.wIndex);
    // Byte 4 of the failure record is passed along with the WWN.
    PrintDriveIdAndSlot(f.abWwn, f.abFailure[4]);
    ConsolePrintf("\n");
    // Zero command and sense key bytes mean nothing was recorded. The pair 0x99, 0x22 prints as a
    // timeout. Any other record prints its command, sense key and extended sense bytes.
    if (f.abFailure[0] == 0 && f.abFailure[1] == 0) {
        ConsolePrintf("No Failure Information\n\n");
    } else if (f.abFailure[0] == 0x99 && f.abFailure[1] == 0x22) {
        ConsolePrintf("Drive Timeout\n\n");
    } else {
        ConsolePrintf("Command: %02x Sense Key: %02x Ext Sense: %02x\n\n", f.abFailure[0], f.abFailure[1],
                      f.abFailure[2]);
    }
    ++p.wIndex;
}

void BadBlock() {
    DUMP_POSITION& p = Pos();
    // After the last bad block the dump ends. This holds for the full dump and for the settings
    // and failed-drive types.
    if (p.wIndex >= dBounded(Header().wBadBlockCount, MAX_BAD_BLOCKS)) {
        ConsolePrintf("\n");
        p.wIndex = 0;
        End();
        return;
    }
    // The list heading prints once, before the first entry.
    if (p.wIndex == 0) ConsolePrintf("\nBad Block List:\n");
    const BAD_BLOCK_ENTRY& b = Image().asBadBlock[p.wIndex];
    // The LBA prints as 16 hex digits: three zero bytes, then the five bytes of abStart.
    ConsolePrintf("%04d Array:%02d LBA:%02x%02x%02x%02x%02x%02x%02x%02x Block Count:%04x\n", p.wIndex, b.bRank, 0, 0, 0,
                  b.abStart[0], b.abStart[1], b.abStart[2], b.abStart[3], b.abStart[4], b.wLength);
    ++p.wIndex;
}

// ---- hosts ----

void HostTotals() {
    Pos().wIndex = 0;
    // Hosts come from the host list, not from a configuration image.
    const uint16_t wHosts = wGetHostListCount();
    if (wHosts == 0) {
        ConsolePrintf("No Logged-In Hosts\n");
        End();
        return;
    }
    ConsolePrintf("Total Logged-In Hosts: %02d\n\n", wHosts);
    PrintHostListHeader();
    Next(S_HOST);
}

void Host() {
    DUMP_POSITION& p = Pos();
    if (p.wIndex >= dBounded(wGetHostListCount(), HOST_LIST_MAX)) {
        ConsolePrintf("\n");
        End();
        return;
    }
    ConsolePrintf("%03d ", p.wIndex);
    // A failed entry ends the dump rather than being skipped.
    if (bPrintHostListEntry(p.wIndex) != STATUS_OK) {
        ConsolePrintf("Error displaying connected host list\n");
        End();
        return;
    }
    ++p.wIndex;
}

// ---- data services ----

void SnapshotOverview() {
    // Each data services section prints everything in one call and moves to S_SAN_TOTALS, which is
    // the end state of these types.
    PrintSnapshotOverview();
    Next(S_SAN_TOTALS);
}

void SnapshotStatus() {
    ConsolePrintf("Snapshot Status\n");
    PrintSnapshotStatus();
    ConsolePrintf("\n");
    Next(S_SAN_TOTALS);
}

// A share in tenths of a percent: what is left of the capacity, taken
// from 1000.  No capacity has no share.
uint32_t dTenthsUsed(uint64_t lCapacity, uint64_t lUsed) {
    // For example, capacity 1000 with 250 used leaves 750 free; 750*1000/1000 is 750, and 1000
    // less 750 gives 250, shown as 25.0%. Usage at or above capacity gives 1000.
    if (lCapacity == 0) return 0;
    const uint64_t lFree = lCapacity > lUsed ? lCapacity - lUsed : 0;
    return static_cast<uint32_t>(1000 - lFree * 1000 / lCapacity);
}

void PrintOdaSnapshots(uint16_t wOda, uint16_t wLd, uint16_t wInternalLun) {
    // Both statuses are ignored. Stripe size and capacity start at 0, and a zero capacity makes
    // every share 0.
    uint32_t dStripe = 0;
    (void)bGetOdaStripeSize(wInternalLun, &dStripe);
    uint64_t lCapacity = 0;
    (void)bGetLogicalDriveCapacity(wInternalLun, &lCapacity);
    for (uint8_t s = 0; s < SNAPSHOTS_PER_ODA; ++s) {
        DATE_TIME sTaken{};
        uint32_t adStripes[4] = {};
        // Slots without snapshot details are skipped.
        if (fGetSnapshotDetails(wInternalLun, s, &sTaken, adStripes) != TRUE) continue;
        ConsolePrintf("   %3d       %2d    ", wLd, s);
        PrintDateTime(&sTaken);
        ConsolePrintf(" %3d  ", wOda);
        if (fIsOdaInvalid(wOda) != TRUE) {
            // Space is stripe count times stripe size, widened to 64 bits before multiplying. The
            // first count is protected source data and the second is written snapshot data. Each
            // becomes tenths of a percent of the capacity.
            const uint32_t dProtected = dTenthsUsed(lCapacity, static_cast<uint64_t>(adStripes[0]) * dStripe);
            const uint32_t dWritten = dTenthsUsed(lCapacity, static_cast<uint64_t>(adStripes[1]) * dStripe);
            ConsolePrintf("   %3d.%d%%    ", dProtected / 10, dProtected % 10);
            ConsolePrintf("   %3d.%d%%      ", dWritten / 10, dWritten % 10);
            uint32_t dId = 0;
            if (fGetSnapshotId(wInternalLun, s, &dId) == TRUE) ConsolePrintf("  %d", dId);
            ConsolePrintf("\n");
        } else {
            ConsolePrintf(fIsOdaOutOfSpace(wOda) == TRUE ? "Invalid - ran out of space\n" : "Invalid\n");
        }
    }
    const uint16_t wRemaining = wGetOdaRemainingCapacity(wOda);
    // Remaining capacity arrives in tenths of a percent, so 875 prints 87.5%.
    ConsolePrintf("\n  Remaining ODA %d Storage Capacity %d.%d%% \n", wOda, wRemaining / 10, wRemaining % 10);
}

void AvailableSnapshots() {
    ConsolePrintf("Currently Available Snapshots:\n\n");
    ConsolePrintf("SnappedLD  SnapNo  Time_Snapshot_Taken       ODA  SrcProtected  SnapWritten  ID\n");
    ConsolePrintf("---------  ------  ------------------------  ---  ------------  -----------  --\n");
    for (uint16_t wOda = 0; wOda < ODA_COUNT; ++wOda) {
        uint16_t wLd = 0;
        // Each ODA with no assigned LD prints a line. Those that have one but no internal LUN
        // print nothing.
        if (fGetOdaAssignedLd(wOda, &wLd) != TRUE) {
            ConsolePrintf("     ODA %d not in use.\n", wOda);
            continue;
        }
        uint16_t wInternalLun = 0;
        if (fGetODLunNo(wOda, &wInternalLun) == TRUE) PrintOdaSnapshots(wOda, wLd, wInternalLun);
    }
    ConsolePrintf("\n");
    Next(S_SAN_TOTALS);
}

void InternalLds() {
    ConsolePrintf("Internally Used Logical Drives:\n\n");
    ConsolePrintf(" Log Drv    Capacity\n");
    bool fAny = false;
    for (uint32_t l = 0; l < dBounded(Header().wLdCount, MAX_LDS); ++l) {
        const CONFIG_LD_RECORD& r = Image().asLd[l];
        // Only drives with nonzero use flags are listed as internal.
        if (r.bLdUseFlags == 0) continue;
        fAny = true;
        ConsolePrintf("    %d     ", l);
        // One extra space pads single-digit drive numbers.
        if (l <= 9) ConsolePrintf(" ");
        ConsolePrintf("%4dGB \n", r.wCapacityGb);
    }
    if (!fAny) ConsolePrintf(" No Internally Used Logical Drives Defined\n");
    ConsolePrintf("\n");
    Next(S_SAN_TOTALS);
}

void VirtualLds() {
    ConsolePrintf("\nCurrently defined Virtual LDs:\n\n");
    ConsolePrintf(" ODA     Snapshotted LD     Snapshot No    Virt LD     Enabled   Read Only\n");
    for (uint16_t wOda = 0; wOda < ODA_COUNT; ++wOda) {
        uint16_t wInternalLun = 0;
        uint16_t wLd = 0;
        // ODAs lacking an internal LUN or an assigned LD are skipped silently.
        if (fGetODLunNo(wOda, &wInternalLun) != TRUE || fGetOdaAssignedLd(wOda, &wLd) != TRUE) continue;
        for (uint8_t s = 0; s < SNAPSHOTS_PER_ODA; ++s) {
            uint16_t wVirtual = 0;
            uint8_t fEnabled = FALSE;
            uint8_t fReadOnly = FALSE;
            // Only entries whose lookup succeeds and that are enabled appear, so the Enabled
            // column always prints Yes.
            if (bGetSnapshotEntryInfo(wLd, s, &wVirtual, &fEnabled, &fReadOnly) != STATUS_OK || fEnabled != TRUE) {
                continue;
            }
            ConsolePrintf("  %d", wOda);
            ConsolePrintf("           %d      ", wLd);
            ConsolePrintf("           %d      ", s);
            ConsolePrintf("       %02d   ", wVirtual);
            ConsolePrintf(fReadOnly == TRUE ? "       Yes  " : "       No   ");
            ConsolePrintf("    Yes\n");
        }
    }
    ConsolePrintf("\n");
    Next(S_SAN_TOTALS);
}

void PortLuns() {
    ConsolePrintf("  Logical Drive     Loop Id      Port     Mapped LUN\n");
    // One call covers every LUN on ports 1 and 2 for hosts 0 to 254. Lookup result 1 is a plain LD
    // and 2 a snapshot; any other result prints nothing.
    for (uint16_t wLun = 0; wLun < MAX_HOST_LUNS; ++wLun) {
        for (uint8_t bPort = 1; bPort <= 2; ++bPort) {
            for (uint16_t wHost = 0; wHost < HOSTS_PER_PORT; ++wHost) {
                uint16_t wLd = 0;
                const uint8_t bFound = bLookupPortLun(bPort, wLun, wHost, &wLd);
                if (bFound == 1) {
                    ConsolePrintf("       %03d           0x%02x        %03d          %03d\n", wLun, wHost, bPort, wLd);
                } else if (bFound == 2) {
                    ConsolePrintf("       %03d           0x%02x        %03d          %03d  (Snapshot)\n", wLun, wHost,
                                  bPort, wLd);
                }
            }
        }
    }
    ConsolePrintf("\n");
    Next(S_SAN_TOTALS);
}

// ---- start and end ----

void Start(uint8_t bType) {
    DUMP_POSITION& p = Pos();
    // Every dump starts from record 0, with the full-dump end state S_END as the default.
    p.wIndex = p.wSubIndex = 0;
    p.wEndState = S_END;
    // With no failed drives in the live image, this type jumps straight to S_END. Since that
    // equals the end state, the next call finishes.
    if (bType == CONFIG_DUMP_FAILED_DRIVES && pGetConfigImage()->sHeader.wFailedDriveCount == 0) {
        ConsolePrintf("No Failed Drives Listed\n");
        Next(S_END);
        return;
    }
    if (bType == CONFIG_DUMP_FREE_CAPACITY || bType == CONFIG_DUMP_REGIONS) {
        // The region tables as the scratch image stands now.
        BuildLdFreeSpaceMap(&Image(), TRUE, pGetLdWorkTableA());
        // Table A is built with TRUE and table B with FALSE.
        BuildLdFreeSpaceMap(&Image(), FALSE, pGetLdWorkTableB());
    }
    // A type found in TYPES sets its first section and end state. Any other type, the full dump
    // included, prints the header and walks from array totals until a section reaches S_END.
    for (const DUMP_TYPE_ROW& r : TYPES) {
        if (r.bType != bType) continue;
        p.wEndState = r.bEnd;
        Next(r.bFirst);
        return;
    }
    PrintHeader();
    Next(S_ARRAY_TOTALS);
}

void Finish(uint8_t bType) {
    // Only the full dump prints the closing line.
    ConsolePrintf(bType == CONFIG_DUMP_ALL ? "\nEnd Of Configuration\n\n" : "\n\n");
    // The debug dump does not return to the menu.
    if (fGetDebugDumpWork() != TRUE) ReturnToMenuAfterDump();
    // Clearing the request, type and state makes the next ShowConfiguration call begin at S_START.
    SetInfoDumpRequest(FALSE);
    SetInfoDumpType(0);
    SetInfoDumpState(0);
}

using SECTION = void (*)();
// The producers by section; a section no type reaches ends the dump.
constexpr SECTION SECTIONS[] = {
    nullptr,      ArrayTotals,      Array,        Member,       LdTotals,        LdRow,
    SanTotals,    Mapping,          MappedLun,    SpareTotals,  Spare,           UnusedTotals,
    UnusedDrive,  FreeTotals,       FreeRegion,   Settings,     FailedDrive,     BadBlock,
    HostTotals,   Host,             RegionTotals, Region,       nullptr,         SnapshotOverview,
    SnapshotStatus, nullptr,        AvailableSnapshots, InternalLds, VirtualLds, PortLuns,
};

}  // namespace

// This hands other code the single position shared by all sections.
DUMP_POSITION* psGetDumpPosition() { return &s_sPosition; }

void ShowConfiguration(uint8_t bType) {
    // Stored on each call so that producers see the running type.
    s_bType = bType;
    const uint8_t bSection = bGetInfoDumpState();
    // State 0 runs Start only. Start prints at most the header or the no-failed-drives line, then
    // sets the first section.
    if (bSection == S_START) {
        Start(bType);
        return;
    }
    // The dump finishes on the call after a section moved to the end state, or when the state has
    // no producer, such as 0-valued gaps, S_END or 25.
    if (bSection == Pos().wEndState || bSection >= sizeof SECTIONS / sizeof SECTIONS[0] ||
        SECTIONS[bSection] == nullptr) {
        Finish(bType);
        return;
    }
    // Each call runs exactly one producer. The dump advances only as ShowConfiguration is called
    // again, until Finish resets the state.
    SECTIONS[bSection]();
}

}  // namespace fw
