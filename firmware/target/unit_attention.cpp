// Unit attention tables and the host-port event latch.
#include "target/unit_attention.h"

#include <cstring>

#include "config/host_lun_tables.h"
#include "executive/port_codes.h"
#include "executive/types.h"
#include "fc/fc_driver.h"
#include "hw/isp_fc.h"
#include "target/stage_rings.h"
#include "target/task_management.h"

namespace fw {

namespace {

// Bits are indexed by the initiator number cast to uint8_t, so 32 bytes of 8 bits cover every
// value 0 to 255 that the cast can give.
constexpr uint32_t ROW_BYTES = 32;                 // 256 initiators
// SetLunUnitAttention fills only this many leading bytes of a row, so the bits of initiators 128
// to 255 keep whatever value they had.
constexpr uint32_t LUN_RESET_BYTES = 16;           // initiators 0 to 127
constexpr uint8_t NO_TABLE = 0xFF;
// These acknowledge values are sent as they stand: 14 only by ServeReset on an ISP24xx when every
// LUN was reset, 0x29 by every ISP2x00 acknowledge from ServeAck, and flag 32 when the latched
// word B is zero.
constexpr uint16_t ACK_STATUS_ALL_LUNS = 14;
constexpr uint16_t ACK_STATUS_LOGOUT = 0x29;
constexpr uint16_t ACK_FLAG_NO_SEQUENCE = 32;

// Laid out as [table][LUN][byte]; initiator i is bit i%8 of byte i/8, so initiator 19 is byte 2,
// mask 0x08.
uint8_t s_aabTable[2][LUN_COUNT][ROW_BYTES];

// The reset and acknowledge flags have one slot per port (bPortSlot), but the reset's code, LUN,
// initiator, exchange and words are stored once, so a later Set call overwrites what an earlier
// latched reset stored.
struct HOST_PORT_EVENTS {
    uint8_t fPending;
    uint8_t afReset[2];
    uint8_t afAck[2];
    uint8_t bResetPortCode;
    uint16_t wResetLun;
    uint16_t wResetInitiator;
    uint8_t fResetWithoutAttention;
    uint32_t dResetExchange;
    uint16_t wResetWordA;
    uint16_t wResetWordB;
    PORT_NOTIFY_2X00 asNotify2x00[2];
    PORT_NOTIFY_24XX asNotify24xx[2];
    // fFlushStep is not one of the flags RecomputePending reads, so it never raises fPending.
    uint8_t fFlushStep;
};
HOST_PORT_EVENTS s_sEvents;

// Any port code not listed here, known or not, falls to table 1.
uint8_t bTableOf(uint8_t bPortCode) {
    switch (bPortCode) {
    case PORT_CODE_FC_HOST_1:
    case PORT_CODE_HOST_VARIANT_1:
    case PORT_CODE_FC_TABLE_1:
    case PORT_CODE_SAS_HOST_1: return 0;
    case PORT_CODE_INTERNAL:
    case PORT_CODE_MODULE: return NO_TABLE;
    default: return 1;
    }
}

// A null row is returned for the internal codes and for LUNs of LUN_COUNT or more, ALL_LUNS
// (0xFFFF) among them, and every caller then does nothing.
uint8_t* pbRow(uint8_t bPortCode, uint16_t wLun) {
    const uint8_t bTable = bTableOf(bPortCode);
    if (bTable == NO_TABLE || wLun >= LUN_COUNT) return nullptr;
    return s_aabTable[bTable][wLun];
}

// Only port 1 maps to slot 0; every other value, 0 included, maps to slot 1.
uint8_t bPortSlot(uint8_t bPort) { return bPort == 1 ? 0 : 1; }

// The pending flag is raised only after the values it covers are stored.
void RecomputePending() {
    // Recomputing from all four flags keeps fPending set while any other slot's flag still stands
    // after one is cleared.
    s_sEvents.fPending = ToFlag(s_sEvents.afReset[0] == TRUE || s_sEvents.afReset[1] == TRUE ||
                                s_sEvents.afAck[0] == TRUE || s_sEvents.afAck[1] == TRUE);
}

// One reset is served from the shared values, and only the slot of the stored port code is
// cleared.
void ServeReset() {
    const uint16_t wLun = s_sEvents.wResetLun;
    const uint8_t bPortCode = s_sEvents.bResetPortCode;
    // Only a reset of the port's every LUN is told here: the end of a
    // unit's task set told each of its hosts on its own LUN as the tasks
    // ended, and an ABORT TASK SET ended only tasks its sender knows of.
    if (s_sEvents.fResetWithoutAttention != TRUE && wLun == ALL_LUNS) FillHostInterfaceBitmap(bPortCode, TRUE);
    if (fIsQL24xx() == TRUE) {
        PORT_NOTIFY_24XX sNotify = sGetPortNotify24xx(bPortCode);
        // The acknowledge reuses the port's stored notify but carries the reset's own exchange and
        // initiator handle.
        sNotify.dExchange = s_sEvents.dResetExchange;
        sNotify.wHandle = s_sEvents.wResetInitiator;
        SendNotifyAcknowledge24(bPortCode, wLun == ALL_LUNS ? ACK_STATUS_ALL_LUNS : 0, sNotify);
    } else {
        // An initiator of 255 or more (none) is sent as 0.
        const uint16_t wInitiator = s_sEvents.wResetInitiator >= NO_INITIATOR ? 0 : s_sEvents.wResetInitiator;
        // Word B goes out as the sequence and word A as the task flags.
        SendNotifyAcknowledge(bPortCode, 0, wInitiator, s_sEvents.wResetWordB == 0 ? ACK_FLAG_NO_SEQUENCE : 0,
                              s_sEvents.wResetWordB, s_sEvents.wResetWordA);
    }
    (void)bSendMarker(bPortCode, 0, wLun == ALL_LUNS ? 0 : wLun, MARKER_SYNC_ALL);
    // The flag is cleared last, so fPending stays up until the acknowledge and marker are sent.
    ClearPortResetEvent(bPortCode);
}

void ServeAck(uint8_t bPort) {
    if (fIsQL24xx() == TRUE) {
        SendNotifyAcknowledge24(bPort, 0, sGetPortNotify24xx(bPort));
    } else {
        const PORT_NOTIFY_2X00 s = sGetPortNotify2x00(bPort);
        SendNotifyAcknowledge(bPort, ACK_STATUS_LOGOUT, s.wLoopId, s.wFlags, s.wSequence, 0);
    }
    ClearPortAckEvent(bPort);
}

}  // namespace

// Only the low 8 bits of the initiator count: initiator 260 sets the same bit as initiator 4 (byte
// 0, mask 0x10).
void SetUnitAttention(uint8_t bPortCode, uint16_t wInitiator, uint16_t wLun, uint8_t f) {
    uint8_t* pb = pbRow(bPortCode, wLun);
    if (pb == nullptr) return;
    const uint8_t bInitiator = static_cast<uint8_t>(wInitiator);
    const uint8_t bBit = static_cast<uint8_t>(1u << (bInitiator % 8));
    if (f == TRUE) {
        pb[bInitiator / 8] |= bBit;
    } else {
        pb[bInitiator / 8] &= static_cast<uint8_t>(~bBit);
    }
}

// Every LUN row of the table is written, all ones for TRUE and all zeros otherwise.
void FillHostInterfaceBitmap(uint8_t bPortCode, uint8_t f) {
    const uint8_t bTable = bTableOf(bPortCode);
    if (bTable != NO_TABLE) std::memset(s_aabTable[bTable], f == TRUE ? 0xFF : 0, sizeof(s_aabTable[bTable]));
}

void SetLunUnitAttention(uint8_t bPortCode, uint16_t wLun, uint8_t f) {
    uint8_t* pb = pbRow(bPortCode, wLun);
    if (pb != nullptr) std::memset(pb, f == TRUE ? 0xFF : 0, LUN_RESET_BYTES);
}

// Each host's own LUN table says where it sees the unit: a mapping may show
// it under another LUN than the sender's, or not at all.  The tables and
// the attention bitmaps are kept by host port 1 and 2, whatever the kind of
// port, so the codes of the Fibre Channel ports name both on any board.
void SetUnitAttentionOfHosts(const HOST_UNIT& sUnit) {
    // These bounds keep the loop's LUN below LUN_COUNT and the copied bitmap within a row.
    static_assert(HOST_LUN_INITIATORS <= ROW_BYTES * 8 && HOST_LUN_ROWS <= LUN_COUNT);
    for (uint8_t bPortCode : {PORT_CODE_FC_HOST_1, PORT_CODE_FC_HOST_2}) {
        for (uint16_t wLun = 0; wLun < HOST_LUN_ROWS; wLun++) {
            uint8_t abSeeing[ROW_BYTES];
            GetInitiatorsSeeingUnit(bPortCode, wLun, sUnit.bLookup, sUnit.wUnit, abSeeing);
            uint8_t* pb = pbRow(bPortCode, wLun);
            // Bits are only ORed in, so attentions already set stay set.
            for (uint32_t b = 0; b < ROW_BYTES; b++) pb[b] |= abSeeing[b];
        }
    }
}

// This reads the same byte and bit that SetUnitAttention writes; a port code or LUN with no row
// answers FALSE.
uint8_t fGetUnitAttention(uint8_t bPortCode, uint16_t wInitiator, uint16_t wLun) {
    const uint8_t* pb = pbRow(bPortCode, wLun);
    if (pb == nullptr) return FALSE;
    const uint8_t bInitiator = static_cast<uint8_t>(wInitiator);
    return ToFlag((pb[bInitiator / 8] >> (bInitiator % 8)) & 1);
}

// Both tables are filled before the latch is cleared, so no event survives a start of day.
void ResetHostInterfaceBitmaps() {
    FillHostInterfaceBitmap(PORT_CODE_FC_HOST_1, TRUE);
    FillHostInterfaceBitmap(PORT_CODE_FC_HOST_2, TRUE);
    ResetHostPortEvents();
}

// Raising fPending here directly is enough, since a set flag can only make it true.
void SetPortResetEvent(uint8_t bPort) {
    s_sEvents.afReset[bPortSlot(bPort)] = TRUE;
    s_sEvents.fPending = TRUE;
}
void ClearPortResetEvent(uint8_t bPort) {
    s_sEvents.afReset[bPortSlot(bPort)] = FALSE;
    RecomputePending();
}
uint8_t fGetPortResetEvent(uint8_t bPort) { return s_sEvents.afReset[bPortSlot(bPort)]; }
void SetPortAckEvent(uint8_t bPort) {
    s_sEvents.afAck[bPortSlot(bPort)] = TRUE;
    s_sEvents.fPending = TRUE;
}
void ClearPortAckEvent(uint8_t bPort) {
    s_sEvents.afAck[bPortSlot(bPort)] = FALSE;
    RecomputePending();
}
uint8_t fGetPortAckEvent(uint8_t bPort) { return s_sEvents.afAck[bPortSlot(bPort)]; }
uint8_t fGetHostPortEventPending() { return s_sEvents.fPending; }

void ResetHostPortEvents() {
    // The memset zeroes every field, reset values and stored notifies included, before the flags
    // are given their FALSE values explicitly.
    std::memset(&s_sEvents, 0, sizeof(s_sEvents));
    s_sEvents.fPending = FALSE;
    s_sEvents.afReset[0] = s_sEvents.afReset[1] = FALSE;
    s_sEvents.afAck[0] = s_sEvents.afAck[1] = FALSE;
    s_sEvents.fFlushStep = FALSE;
}

void SetResetPortCode(uint8_t bPortCode) { s_sEvents.bResetPortCode = bPortCode; }
// When neither reset flag is set, FALSE is returned and *pbPortCode is left unwritten.
uint8_t bGetResetPortCode(uint8_t* pbPortCode) {
    if (s_sEvents.afReset[0] != TRUE && s_sEvents.afReset[1] != TRUE) return FALSE;
    *pbPortCode = s_sEvents.bResetPortCode;
    return TRUE;
}
void SetResetLun(uint16_t wLun) { s_sEvents.wResetLun = wLun; }
uint16_t wGetResetLun() { return s_sEvents.wResetLun; }
void SetResetInitiator(uint16_t wInitiator) { s_sEvents.wResetInitiator = wInitiator; }
uint16_t wGetResetInitiator() { return s_sEvents.wResetInitiator; }
void SetResetWithoutAttention(uint8_t f) { s_sEvents.fResetWithoutAttention = f; }
void SetResetExchange(uint32_t dExchange) { s_sEvents.dResetExchange = dExchange; }
uint32_t dGetResetExchange() { return s_sEvents.dResetExchange; }
void SetResetWords(uint16_t wWordA, uint16_t wWordB) {
    s_sEvents.wResetWordA = wWordA;
    s_sEvents.wResetWordB = wWordB;
}
uint16_t wGetResetWordA() { return s_sEvents.wResetWordA; }
uint16_t wGetResetWordB() { return s_sEvents.wResetWordB; }

void SetPortNotify2x00(uint8_t bPort, const PORT_NOTIFY_2X00& sNotify) {
    s_sEvents.asNotify2x00[bPortSlot(bPort)] = sNotify;
}
PORT_NOTIFY_2X00 sGetPortNotify2x00(uint8_t bPort) { return s_sEvents.asNotify2x00[bPortSlot(bPort)]; }
void SetPortNotify24xx(uint8_t bPort, const PORT_NOTIFY_24XX& sNotify) {
    s_sEvents.asNotify24xx[bPortSlot(bPort)] = sNotify;
}
PORT_NOTIFY_24XX sGetPortNotify24xx(uint8_t bPort) { return s_sEvents.asNotify24xx[bPortSlot(bPort)]; }

// Each call serves at most one event: any latched reset first, then port 1's acknowledge, then
// port 2's; the rest wait for later calls.
void ServiceHostPortEvents() {
    if (s_sEvents.afReset[0] == TRUE || s_sEvents.afReset[1] == TRUE) {
        ServeReset();
    } else if (s_sEvents.afAck[0] == TRUE) {
        ServeAck(PORT_CODE_FC_HOST_1);
    } else if (s_sEvents.afAck[1] == TRUE) {
        ServeAck(PORT_CODE_FC_HOST_2);
    }
}

// The flush step flag is only stored and read here and is cleared by ResetHostPortEvents.
void SetFlushStepFlag() { s_sEvents.fFlushStep = TRUE; }
void ClearFlushStepFlag() { s_sEvents.fFlushStep = FALSE; }
uint8_t fGetFlushStepFlag() { return s_sEvents.fFlushStep; }

}  // namespace fw
