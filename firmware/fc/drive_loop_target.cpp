/*
 * Answers a command that arrived as an ATIO type 2 entry by building one CTIO type 2 entry on its
 * exchange and posting it to the chip's request queue. Each call reads the initiator, RX_ID and
 * requested length again from the caller's ATIO image. Sending data also sends status in the same
 * entry. Receiving data does not, so the status call must follow it.
 */
#include "fc/drive_loop_target.h"

#include <cstring>

#include "executive/types.h"
#include "fc/ql_rings.h"
#include "fc/ql_target_entries.h"
#include "hw/fc_target_iocb.h"
#include "hw/isp_fc.h"

namespace fw {

namespace {

constexpr uint16_t CTIO_TIMEOUT = 0;   // the chip's own

// The exchange of the command: the initiator's loop ID and the RX_ID the
// chip gave it.
struct LOOP_EXCHANGE {
    uint16_t wInitiator;
    uint16_t wRxId;
    uint32_t dDataLength;
};

// Copying through memcpy lets pbAtio sit at any byte alignment.
LOOP_EXCHANGE sExchangeOf(const uint8_t* pbAtio) {
    ATIO2_ENTRY s;
    std::memcpy(&s, pbAtio, sizeof s);
    return {s.wInitiator, s.wRxId, s.dDataLength};
}

uint8_t bPost(uint8_t bChip, const uint8_t* pbEntry) {
    // Any other posting status becomes 0, so callers see only STATUS_OK or 0.
    return bPostRequestQueueEntries(bChip, 1, pbEntry) == STATUS_OK ? STATUS_OK : 0;
}

}  // namespace

uint8_t bSendDriveLoopTargetStatus(uint8_t bChip, const uint8_t* pbAtio, uint32_t dHandle, uint8_t bScsiStatus,
                                   const uint8_t* pbSense, uint16_t wSenseLength) {
    const LOOP_EXCHANGE s = sExchangeOf(pbAtio);
    // A null sense pointer forces the length to 0, so FCP_SENSE_VALID is never set without sense
    // bytes.
    if (pbSense == nullptr) wSenseLength = 0;
    const uint16_t wStatusWord = static_cast<uint16_t>(bScsiStatus | (wSenseLength != 0 ? FCP_SENSE_VALID : 0));
    uint8_t abEntry[CTIO_ENTRY_BYTES];
    (void)bBuildQlCtioEntry(dHandle, s.wInitiator, s.wRxId, CTIO2_FLAG_SEND_STATUS | CTIO2_FLAG_STATUS_MODE_1,
                            CTIO_TIMEOUT, wStatusWord, wSenseLength, 0, pbSense, abEntry);
    return bPost(bChip, abEntry);
}

uint8_t bSendDriveLoopTargetData(uint8_t bChip, const uint8_t* pbAtio, uint32_t dHandle, uint32_t dAddress,
                                 uint32_t dLength) {
    const LOOP_EXCHANGE s = sExchangeOf(pbAtio);
    // Less than the initiator asked for is an underrun it is told of.
    const uint32_t dResidual = s.dDataLength > dLength ? s.dDataLength - dLength : 0;
    // If 4096 bytes were asked for and 1024 are sent, the residual is 3072 and underrun is
    // flagged. Sending 8192 gives a residual of 0 and no flag.
    const uint16_t wStatusWord = dResidual != 0 ? FCP_RESIDUAL_UNDERRUN : 0;
    uint8_t abEntry[CTIO_ENTRY_BYTES];
    (void)QL2x_BuildCtio2(dHandle, s.wInitiator, s.wRxId, CTIO2_FLAG_DATA_IN | CTIO2_FLAG_SEND_STATUS, CTIO_TIMEOUT, 1,
                          wStatusWord, 0, dResidual, dLength, dAddress, dLength, abEntry);
    return bPost(bChip, abEntry);
}

// The status word and residual are 0 and no send-status flag is set, so this entry carries no
// status.
uint8_t bReceiveDriveLoopTargetData(uint8_t bChip, const uint8_t* pbAtio, uint32_t dHandle, uint32_t dAddress,
                                    uint32_t dLength) {
    const LOOP_EXCHANGE s = sExchangeOf(pbAtio);
    uint8_t abEntry[CTIO_ENTRY_BYTES];
    (void)QL2x_BuildCtio2(dHandle, s.wInitiator, s.wRxId, CTIO2_FLAG_DATA_OUT, CTIO_TIMEOUT, 1, 0, 0, 0, dLength,
                          dAddress, dLength, abEntry);
    return bPost(bChip, abEntry);
}

}  // namespace fw
